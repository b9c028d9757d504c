// Preloaded into the client by the session tests: getaddrinfo for a name
// under "hang.test" does not answer for two minutes, as with a DNS server
// that never replies; every other name goes to the real resolver.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

extern "C" int getaddrinfo(const char* node, const char* service,
                           const addrinfo* hints, addrinfo** result) {
  const bool numeric = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST);
  if (!numeric && node != nullptr &&
      std::string_view(node).ends_with("hang.test")) {
    sleep(120);
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}
