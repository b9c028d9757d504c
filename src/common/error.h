#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace qv {

/// A failure as a value: what we were doing, and why it failed.
struct Error {
  std::string context;     // what we were doing
  std::string cause;       // why it failed (the inner failure's message)
  std::error_code code{};  // branch on this, never on the text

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
