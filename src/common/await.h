#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <system_error>

#include "common/error.h"

namespace qv {

/// Awaits an Asio operation where failure is a normal outcome: it completes
/// with a tuple whose first element is the error code, instead of throwing.
inline constexpr auto kAwait =
    boost::asio::as_tuple(boost::asio::use_awaitable);

/// A failed operation's code as an Error: its message, and the code to
/// branch on.
[[nodiscard]] inline Error ErrorFromCode(const boost::system::error_code& ec) {
  Error error = Error::Failure(ec.message());
  error.code = ec;
  return error;
}

}  // namespace qv
