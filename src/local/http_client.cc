#include "local/http_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>

#include "local/internal/connection_pool.h"
#include "local/internal/redirect.h"
#include "local/internal/round_trip.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

bool IsTimeout(const Error& error) { return error.code == Errc::kTimedOut; }


// A request goes once more, on a new connection, only when a pooled one
// turns out closed by the server before any byte of an answer came and
// sending it again does no harm (see RoundTripFailure::may_resend): a POST
// the server may have acted on is never sent twice. A new connection is
// never retried.
bool SendsAgain(const RoundTripFailure& failure, bool reused) {
  return reused && failure.before_answer && failure.may_resend &&
         !IsTimeout(failure.error);
}

// What an event's request holds while its exchange is in flight.
std::size_t HeldBy(const LocalRequest& request) {
  std::size_t bytes =
      request.method.size() + request.target.size() + request.body.size();
  for (const auto& [name, value] : request.headers)
    bytes += name.size() + value.size();
  return bytes;
}

}  // namespace

/// The bytes held by the requests in flight, against their limit.
class InFlightBytes {
 public:
  explicit InFlightBytes(std::size_t limit) : limit_(limit) {}
  std::size_t bytes() const { return bytes_; }
  std::size_t limit() const { return limit_; }
  bool Claim(std::size_t bytes) {
    if (bytes > limit_ - bytes_) return false;
    bytes_ += bytes;
    return true;
  }
  void Release(std::size_t bytes) { bytes_ -= bytes; }

 private:
  std::size_t bytes_ = 0;
  const std::size_t limit_;
};

namespace {

// A claim given back however the exchange ends (its frame destroyed with
// the io_context included).
class HeldClaim {
 public:
  HeldClaim(std::shared_ptr<InFlightBytes> held, std::size_t bytes)
      : held_(std::move(held)), bytes_(bytes) {}
  ~HeldClaim() { held_->Release(bytes_); }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;

 private:
  const std::shared_ptr<InFlightBytes> held_;
  const std::size_t bytes_;
};

}  // namespace

LocalHttpClient::LocalHttpClient(net::any_io_executor executor,
                                 std::chrono::milliseconds time_limit,
                                 std::chrono::milliseconds idle_limit,
                                 std::size_t held_limit,
                                 std::shared_ptr<LocalTls> tls)
    : pool_(std::make_shared<LocalConnectionPool>(std::move(executor),
                                                  idle_limit, std::move(tls))),
      held_(std::make_shared<InFlightBytes>(held_limit)),
      time_limit_(time_limit) {}

LocalHttpClient::~LocalHttpClient() = default;

std::size_t LocalHttpClient::idle_connections() const {
  return pool_->idle_count();
}

std::size_t LocalHttpClient::held_bytes() const { return held_->bytes(); }

// One coroutine for the exchange, every redirect and every connection: the
// round trip below it is the only other frame while an answer is awaited.
net::awaitable<Result<LocalAnswer>> LocalHttpClient::Exchange(
    LocalRequest&& request) {
  // Copied: nothing of `this` is touched after the first suspension.
  const std::shared_ptr<LocalConnectionPool> pool = pool_;
  const std::chrono::milliseconds time_limit = time_limit_;
  const std::size_t held = HeldBy(request);
  if (!held_->Claim(held)) {
    co_return std::unexpected(
        Error::Coded(Errc::kInFlightFull,
                     fmt::format("too many events in flight: {} MiB held",
                                 held_->limit() >> 20)));
  }
  const HeldClaim claim(held_, held);
  Deadline deadline(co_await net::this_coro::executor,
                    request.started + time_limit);
  for (int redirects = 0;; ++redirects) {
    std::shared_ptr<LocalConnection> connection =
        pool->Take(*pool->OriginOf(request.server));
    bool reused = connection != nullptr;
    std::expected<RoundTripAnswer, RoundTripFailure> answer;
    while (true) {
      if (!connection) {
        auto opened = co_await pool->Open(request.server, deadline);
        if (!opened) {
          answer = std::unexpected(RoundTripFailure{std::move(opened.error())});
          break;
        }
        connection = std::move(*opened);
      }
      answer = co_await RoundTrip(connection, request, deadline);
      if (answer && answer->reusable) pool->Put(std::move(connection));
      connection.reset();
      if (answer || !SendsAgain(answer.error(), reused)) break;
      reused = false;
    }
    if (!answer) {
      Error error = std::move(answer.error().error);
      if (IsTimeout(error)) {
        error.cause =
            fmt::format("timed out after {:g} s", time_limit.count() / 1000.0);
      }
      co_return std::unexpected(std::move(error));
    }
    const auto hop = FollowableRedirect(
        answer->status_code, answer->location, request.method,
        FieldValue(request, "Host"), request.target, request.server);
    if (!hop) {
      co_return LocalAnswer{answer->status_code, std::move(answer->body),
                            std::move(answer->fields), answer->headers_at};
    }
    if (redirects == kMaxRedirects) {
      co_return std::unexpected(
          Error::Failure("too many redirects",
                         fmt::format("stopped after {} redirects from {}",
                                     kMaxRedirects,
                                     HostField(request.server))));
    }
    FollowRedirect(request, *hop);
  }
}

net::awaitable<bool> IsLocalPortOpen(LocalServer server,
                                     Clock::duration limit) {
  const auto executor = co_await net::this_coro::executor;
  const auto pool = std::make_shared<LocalConnectionPool>(executor, limit);
  Deadline deadline(executor, Clock::now() + limit);
  LocalServer tcp_only = server;
  tcp_only.https = false;
  const auto connection = co_await pool->Open(tcp_only, deadline);
  co_return connection.has_value();
}

}  // namespace qv::local
