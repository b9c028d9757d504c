/*
 * Supplies the texts behind Errc codes and the one category object that make_error_code attaches
 * to them.
 */
#include "common/error.h"

namespace qv {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getquorvanel"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::kBadTarget:
        return "bad request target";
      case Errc::kBadField:
        return "bad header field";
      case Errc::kBadValue:
        return "bad value";
      case Errc::kInFlightFull:
        return "too many events in flight";
      case Errc::kTimedOut:
        return "timed out";
      case Errc::kCancelled:
        return "cancelled";
      case Errc::kTlsFailed:
        return "TLS failed";
    }
    // Reached by a number outside Errc, since an error_code can carry any int.
    return "unknown failure";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Categories compare by address, so every code must refer to this one object.
  static const Category category;
  return category;
}

}  // namespace qv
