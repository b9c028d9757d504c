#pragma once

// Internal to the local HTTP client (see connection_pool.h).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "common/error.h"
#include "local/connection_pool.h"
#include "local/request.h"

namespace qv::local {

/// One answer of the local server, read on one connection.
struct RoundTripAnswer {
  int status_code = 0;
  std::string location;  // the Location field, if any
  std::string body;      // at most kLocalBodyLimit bytes, decoded
  std::chrono::steady_clock::time_point headers_at;
  /// The answer was read whole and the server keeps the connection open.
  bool reusable = false;
};

/// Why a round trip failed, whether any byte of an answer had arrived (if
/// not, the server may have closed a reused connection just before), and
/// whether sending the request once more is harmless: it is replayable (GET,
/// HEAD, OPTIONS, TRACE or an Idempotency-Key field) or none of its bytes
/// were written.
struct RoundTripFailure {
  Error error;
  bool before_answer = false;
  bool may_resend = false;
};

/// Sends `request` on `connection` and reads the answer by `deadline`:
/// interim 1xx answers are skipped; HEAD, 204 and 304 answers have no body;
/// the body is read up to kLocalBodyLimit bytes (gzip decoded first when the
/// request accepts gzip and the answer says gzip), then reading stops.
/// Everything read of one answer, framing and trailers included, is bounded (64
/// KiB plus kLocalBodyLimit). A body that fails or stalls keeps what was read;
/// only a corrupt gzip body fails. The answer is `reusable` only when its
/// connection is in a known state: a final status of 200 or more, read
/// whole, kept alive by the server and nothing read past it.
boost::asio::awaitable<std::expected<RoundTripAnswer, RoundTripFailure>>
RoundTrip(LocalConnection& connection, const LocalRequest& request,
          std::chrono::steady_clock::time_point deadline);

}  // namespace qv::local
