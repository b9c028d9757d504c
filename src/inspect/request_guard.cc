/*
 * Turns away a request whose Host is not a loopback name with this server's own port, and a
 * request other than GET or HEAD whose Origin is another site.
 */
#include "inspect/internal/request_guard.h"

#include <array>
#include <string>

#include "common/ascii.h"

namespace qv::inspect {
namespace {

bool IsOwnHost(std::string_view host, int port) {
  constexpr std::array<std::string_view, 3> kNames = {"127.0.0.1", "localhost",
                                                      "[::1]"};
  // The port must be written out: with port 8080, "LOCALHOST:8080" passes, while "localhost" and
  // "localhost:80" do not.
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  for (const std::string_view name : kNames) {
    if (ascii::EqualsIgnoringCase(host, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<Refusal> CheckSource(std::string_view method,
                                   std::string_view host,
                                   std::string_view origin, int port) {
  if (!IsOwnHost(host, port)) {
    return Refusal{403, "this inspector answers only to its own address"};
  }
  const bool changes = method != "GET" && method != "HEAD";
  if (changes && !origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    // A short Origin such as "null" fails this first test, so the second substr, which throws past
    // the end, never runs.
    if (!ascii::EqualsIgnoringCase(origin.substr(0, kScheme.size()), kScheme) ||
        !IsOwnHost(origin.substr(kScheme.size()), port)) {
      return Refusal{403, "requests from other origins are refused"};
    }
  }
  return std::nullopt;
}

}  // namespace qv::inspect
