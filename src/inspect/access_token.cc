/*
 * Creates, validates, extracts and compares the inspector's access token. The expected token is
 * either drawn by NewAccessToken or chosen by the developer and put through CheckAccessToken; for
 * a request, PresentedToken finds what was sent and TokensMatch compares the two. Either kind of
 * token consists of characters that need no escaping in a URL, so the query value can be compared
 * without percent-decoding.
 */
#include "inspect/access_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "common/ascii.h"
#include "common/hex.h"

namespace qv::inspect {
namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// The value of the query parameter `name` in a request target, as written.
std::string_view QueryValue(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  // For "/e?a=1&token=xy" the first pair is "a=1"; dropping four characters leaves "token=xy",
  // which gives "xy". The first match wins, and a pair without "=" is skipped.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return pair.substr(equals + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

Result<std::string> NewAccessToken() {
  std::array<unsigned char, 16> bytes{};
  // Anything but 1 means the bytes are not random; the zeros in the array must then never become a
  // token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(
        Error::Failure("cannot make the inspector's access token",
                       "the system's random generator failed"));
  }
  return hex::Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()),
                       bytes.size()),
      hex::Case::kLower);
}

Result<void> CheckAccessToken(std::string_view token) {
  if (token.size() < kMinTokenLength) {
    return std::unexpected(
        Error::Failure("Invalid inspector token in QUORVANEL_INSPECT_TOKEN",
                       "it must have at least 16 characters"));
  }
  for (const char c : token) {
    if (!IsTokenChar(c)) {
      return std::unexpected(
          Error::Failure("Invalid inspector token in QUORVANEL_INSPECT_TOKEN",
                         "use only letters, digits and - . _ ~"));
    }
  }
  return {};
}

// The result is a view into one of the arguments, so it must not outlive them.
std::string_view PresentedToken(std::string_view authorization,
                                std::string_view target) {
  constexpr std::string_view kBearer = "Bearer ";
  // The size must exceed the prefix: a bare "Bearer " falls through to the query, while "Bearer"
  // followed by several spaces yields an empty token.
  if (authorization.size() > kBearer.size() &&
      ascii::EqualsIgnoringCase(authorization.substr(0, kBearer.size()),
                                kBearer)) {
    std::string_view token = authorization.substr(kBearer.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return token;
  }
  return QueryValue(target, "token");
}

bool TokensMatch(std::string_view expected, std::string_view given) {
  // The length is no secret (the banner shows it); the bytes are compared
  // all the way through.
  if (expected.empty() || expected.size() != given.size()) return false;
  // The size check above must come first, because this reads expected.size() bytes from both. An
  // empty expected token matches nothing, not even an empty one.
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace qv::inspect
