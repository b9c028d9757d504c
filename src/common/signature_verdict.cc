/*
 * Maps verdict kinds to string literals, so the returned views stay valid for the whole run.
 */
#include "common/signature_verdict.h"

namespace qv {

std::string_view VerdictName(SignatureVerdict::Kind kind) {
  switch (kind) {
    case SignatureVerdict::Kind::kValid:
      return "valid";
    case SignatureVerdict::Kind::kInvalid:
      return "invalid";
    case SignatureVerdict::Kind::kStale:
      return "stale";
    case SignatureVerdict::Kind::kUnsigned:
      return "unsigned";
  }
  // Only a value outside the enumeration gets here.
  return "unsigned";
}

}  // namespace qv
