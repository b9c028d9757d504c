#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace qv {

/// The kinds of failure that callers tell apart; every other failure is
/// only ever shown. Few on purpose: add one when a caller must branch on it.
enum class Errc {
  kBadTarget = 1,  // a request's method or path that cannot be sent
  kBadField,       // a header field that would break a request's framing
  kBadValue,       // a setting the user gave that cannot be read
  kInFlightFull,   // the events in flight hold as much memory as they may
  kTimedOut,       // a time limit passed
  kCancelled,      // the caller stopped waiting
  kTlsFailed,      // no TLS session with the local server
};

/// The category of Errc codes, named "getquorvanel".
const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Errc code) {
  return {static_cast<int>(code), ErrorCategory()};
}

}  // namespace qv

template <>
struct std::is_error_code_enum<qv::Errc> : std::true_type {};

namespace qv {

/// A failure as a value: what we were doing, and why it failed. Made with
/// the named constructors below; its message is for people, never parsed:
/// callers branch on `code`.
struct Error {
  std::string context;     // what we were doing
  std::string cause;       // why it failed (the inner failure's message)
  std::error_code code{};  // branch on this, never on the text

  /// A failure no caller tells apart from others.
  static Error Failure(std::string context, std::string cause = {}) {
    return {std::move(context), std::move(cause), {}};
  }
  /// A failure of a kind callers branch on.
  static Error Coded(Errc code, std::string context, std::string cause = {}) {
    return {std::move(context), std::move(cause), code};
  }
  /// A library's failure `code` while doing `context`: its message is the
  /// cause, and the code is kept.
  static Error FromCode(std::string context, std::error_code code) {
    return {std::move(context), code.message(), code};
  }

  std::string message() const {
    return cause.empty() ? context : context + ": " + cause;
  }
};

/// Adds context to a failure; the result reads "context: inner".
inline Error Wrap(std::string context, const Error& inner) {
  return {std::move(context), inner.message(), inner.code};
}

template <class T>
using Result = std::expected<T, Error>;

}  // namespace qv
