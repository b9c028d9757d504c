#pragma once

#include <string>
#include <string_view>

namespace qv {

/// What checking an event's signature on arrival found. Made once per event
/// (signature::Verify) and shown as it is by the terminal line, the
/// inspector and the JSON output; a plain value, so that the modules that
/// show it need nothing of the one that makes it.
struct SignatureVerdict {
  enum class Kind {
    kValid,     // a signature value matches
    kInvalid,   // none matches, or a field is malformed
    kStale,     // one matches, but its timestamp is outside the tolerance
    kUnsigned,  // no signature field of a known scheme
  };

  std::string scheme;  // "github", "stripe", ...; empty when unsigned
  Kind verdict = Kind::kUnsigned;
  /// Why, briefly ("does not match the body", "timestamp 412 s old"); empty
  /// when valid or unsigned. Never holds a secret.
  std::string reason;

  bool operator==(const SignatureVerdict&) const = default;
};

/// "valid", "invalid", "stale" or "unsigned", as the API writes it.
[[nodiscard]] std::string_view VerdictName(SignatureVerdict::Kind kind);

}  // namespace qv
