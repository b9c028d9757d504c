#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

#include "common/error.h"
#include "local/header_list.h"
#include "local/request.h"

namespace qv::local {

/// The local server's answer to one request, after any redirects.
struct LocalAnswer {
  int status_code = 0;
  std::string body;   // at most kLocalBodyLimit bytes, gzip decoded
  HeaderList fields;  // when the request asked to keep them
  /// When the final answer's status line and header fields had arrived.
  std::chrono::steady_clock::time_point headers_at;
};

/// The most of a local answer's body that is passed on; the rest is never
/// read.
inline constexpr std::size_t kLocalBodyLimit = 10240;

/// How the tunnel client reaches the developer's local server: one
/// awaitable exchange per event, any number at once, all on the caller's
/// io_context. A failure's message is the description that goes back to the
/// relay in the 502 answer.
class LocalHttp {
 public:
  virtual ~LocalHttp() = default;
  /// Sends `request` (its body is moved out) and reads the answer. The
  /// caller keeps `request` until the exchange ends, as it awaits it.
  virtual boost::asio::awaitable<Result<LocalAnswer>> Exchange(
      LocalRequest&& request) = 0;
};

}  // namespace qv::local
