#pragma once

// Internal to the local HTTP client (see connection_pool.h).
#include <boost/asio/awaitable.hpp>
#include <expected>

#include "common/error.h"
#include "local/internal/answer_reader.h"
#include "local/internal/connection_pool.h"
#include "local/request.h"

namespace qv::local {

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

/// Sends `request` on `connection` and reads the answer (see AnswerReader)
/// by `deadline`, which guards `connection` meanwhile. The answer is waited
/// for without a buffer; one is made when bytes have come, sized to them.
boost::asio::awaitable<std::expected<RoundTripAnswer, RoundTripFailure>>
RoundTrip(std::shared_ptr<LocalConnection> connection,
          const LocalRequest& request, Deadline& deadline);

}  // namespace qv::local
