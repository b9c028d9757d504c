#include "local/http_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>

#include "common/build_config.h"
#include "local/connection_pool.h"
#include "local/redirect.h"
#include "local/round_trip.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

const std::string kUserAgent =
    "getquorvanel/" + std::string(build_config::kVersion);

bool IsTimeout(const Error& error) {
  return error.code ==
         std::error_code(boost::system::error_code(beast::error::timeout));
}

std::string LocalHost(int port) { return "localhost:" + std::to_string(port); }

void SetBody(LocalHttpRequest& message, std::string body) {
  // An empty body is stated only where a body is expected.
  const bool states_length =
      !body.empty() || (message.method() != http::verb::get &&
                        message.method() != http::verb::head);
  if (states_length) {
    message.content_length(body.size());
  } else {
    message.erase(http::field::content_length);
  }
  message.body() = std::move(body);
}

// The wire form of a request: Host first, the event's fields as they are,
// then what the client adds. The body is moved, not copied.
LocalHttpRequest ToMessage(LocalRequest& request) {
  LocalHttpRequest message;
  message.version(11);
  message.method_string(request.method);
  message.target(request.target);
  message.set(http::field::host, LocalHost(request.port));
  bool has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    message.insert(name, value);
    has_user_agent |= name == "User-Agent";
  }
  if (!has_user_agent) message.set(http::field::user_agent, kUserAgent);
  if (request.accept_gzip) message.set(http::field::accept_encoding, "gzip");
  SetBody(message, std::move(request.body));
  // The fields now live in the message; an exchange in flight keeps one copy.
  std::vector<std::pair<std::string, std::string>>().swap(request.headers);
  return message;
}

void FollowTo(LocalHttpRequest& message, const RedirectHop& hop) {
  const std::string_view host = message[http::field::host];
  // Credentials stay with the host name they were meant for.
  if (ChangesHostName(host, hop.host)) {
    for (const char* name :
         {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      message.erase(name);
    }
  }
  message.set(http::field::host, hop.host);
  message.target(hop.target);
  if (hop.becomes_get) {
    message.method(http::verb::get);
    SetBody(message, {});
  }
}

// One request on one connection: a pooled one when there is one, and once
// more on a new one when the pooled one turns out closed by the server
// before any byte of an answer came, provided that sending it again does no
// harm (see RoundTripFailure::may_resend): a POST the server may have acted
// on is never sent twice. A new connection is never retried.
net::awaitable<Result<RoundTripAnswer>> Send(LocalConnectionPool& pool,
                                             const LocalHttpRequest& message,
                                             int port, bool decode_gzip,
                                             Clock::time_point deadline) {
  std::shared_ptr<LocalConnection> connection = pool.Take(port);
  bool reused = connection != nullptr;
  while (true) {
    if (!connection) {
      auto opened = co_await pool.Open(port, deadline);
      if (!opened) co_return std::unexpected(opened.error());
      connection = std::move(*opened);
    }
    auto outcome =
        co_await RoundTrip(*connection, message, decode_gzip, deadline);
    if (outcome) {
      if (outcome->reusable) pool.Put(std::move(connection));
      co_return std::move(*outcome);
    }
    const bool retry = reused && outcome.error().before_answer &&
                       outcome.error().may_resend &&
                       !IsTimeout(outcome.error().error);
    if (!retry) co_return std::unexpected(std::move(outcome.error().error));
    connection.reset();
    reused = false;
  }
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
                                 std::size_t held_limit)
    : pool_(std::make_shared<LocalConnectionPool>(std::move(executor),
                                                  idle_limit)),
      held_(std::make_shared<InFlightBytes>(held_limit)),
      time_limit_(time_limit) {}

LocalHttpClient::~LocalHttpClient() = default;

std::size_t LocalHttpClient::idle_connections() const {
  return pool_->idle_count();
}

std::size_t LocalHttpClient::held_bytes() const { return held_->bytes(); }

net::awaitable<Result<LocalAnswer>> LocalHttpClient::Exchange(
    LocalRequest&& request) {
  // Copied: nothing of `this` is touched after the first suspension.
  const std::shared_ptr<LocalConnectionPool> pool = pool_;
  const std::chrono::milliseconds time_limit = time_limit_;
  const std::size_t held = HeldBy(request);
  if (!held_->Claim(held)) {
    co_return std::unexpected(
        Error{fmt::format("too many events in flight: {} MiB held",
                          held_->limit() >> 20),
              "", kInFlightFull});
  }
  const HeldClaim claim(held_, held);
  const int port = request.port;
  const bool decode_gzip = request.accept_gzip;
  const Clock::time_point deadline = request.started + time_limit;
  LocalHttpRequest message = ToMessage(request);
  for (int redirects = 0;; ++redirects) {
    auto answer = co_await Send(*pool, message, port, decode_gzip, deadline);
    if (!answer) {
      Error error = std::move(answer.error());
      if (IsTimeout(error)) {
        error.cause =
            fmt::format("timed out after {:g} s", time_limit.count() / 1000.0);
      }
      co_return std::unexpected(std::move(error));
    }
    const auto hop = FollowableRedirect(
        answer->status_code, answer->location, message.method_string(),
        message[http::field::host], message.target(), port);
    if (!hop) {
      co_return LocalAnswer{answer->status_code, std::move(answer->body),
                            answer->headers_at};
    }
    if (redirects == kMaxRedirects) {
      co_return std::unexpected(
          Error{"too many redirects",
                fmt::format("stopped after {} redirects from {}", kMaxRedirects,
                            LocalHost(port))});
    }
    FollowTo(message, *hop);
  }
}

net::awaitable<bool> IsLocalPortOpen(int port, Clock::duration limit) {
  const auto executor = co_await net::this_coro::executor;
  const auto pool = std::make_shared<LocalConnectionPool>(executor, limit);
  const auto connection = co_await pool->Open(port, Clock::now() + limit);
  co_return connection.has_value();
}

}  // namespace qv::local
