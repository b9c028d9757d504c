#include "relay/http_front.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <exception>

#include "common/ascii.h"
#include "relay/log.h"
#include "relay/random_id.h"
#include "relay/text.h"
#include "relay/tunnel_session.h"

namespace qv::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBody = 10 * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
// Beast applies neither limit above to chunk-size lines, their extensions
// or trailers: it buffers each such line, and the trailer section, whole.
// The read buffer's cap bounds them in memory...
constexpr std::size_t kMaxBuffered = 64 * 1024;
// ...and this bounds the bytes of one request, framing included: room for
// 10 MiB in chunks of 64 bytes.
constexpr std::uint64_t kMaxFraming = 1024 * 1024;
constexpr std::uint64_t kMaxRequest = kMaxHeader + kMaxBody + kMaxFraming;
// After refusing a request, what the sender still sends is read and dropped
// for a moment, so that closing with unread bytes (a TCP reset) does not
// destroy the answer before the sender reads it.
constexpr std::size_t kMaxDrained = 1024 * 1024;
constexpr auto kDrainTime = 2s;
constexpr auto kDrainIdle = 250ms;
// An answer is at most 10 KiB of text; JSON escaping can multiply that.
constexpr std::size_t kMaxClientMessage = 1024 * 1024;
// Bounds how long a silent or slow sender may hold a connection.
constexpr auto kIoTimeout = 30s;

// Logs what escapes a connection's coroutine instead of ending the process.
void LogFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LogLine(fmt::format("{} connection failed: {}", ClockNow(), e.what()));
  }
}

// The answer to a request we could not read, or nullopt when the peer just
// went away (or stalled) and deserves no answer.
std::optional<std::pair<http::status, std::string_view>> AnswerToReadError(
    const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) {
    return {{http::status::payload_too_large, "request body over 10 MiB"}};
  }
  if (ec == http::error::header_limit) {
    return {{http::status::request_header_fields_too_large,
             "request header over 16 KiB"}};
  }
  // The header was read; what follows is the body's framing.
  if (ec == http::error::buffer_overflow) {
    return {{http::status::payload_too_large,
             "chunk-size line or trailer section over 64 KiB"}};
  }
  if (ec == boost::system::errc::message_size) {
    return {{http::status::payload_too_large,
             "request over 11 MiB with its framing"}};
  }
  if (ec.category() ==
          beast::http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return {{http::status::bad_request, "malformed HTTP request"}};
  }
  return std::nullopt;
}

http::response<http::string_body> JsonResponse(http::status status,
                                               std::string body) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// Answers with a JSON error and no keep-alive; the caller then closes.
asio::awaitable<void> AnswerAndClose(beast::tcp_stream& stream,
                                     http::status status,
                                     std::string_view why) {
  auto response = JsonResponse(status, ErrorBody(why));
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(kIoTimeout);
  co_await http::async_write(stream, response, kUseTuple);
}

// Reads one request into `parser`: the header, a "100 Continue" when the
// sender waits for one, then the body, keeping the request within
// kMaxRequest bytes (errc::message_size past it).
asio::awaitable<boost::system::error_code> ReadRequest(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser) {
  parser.body_limit(kMaxBody);
  parser.header_limit(kMaxHeader);
  stream.expires_after(kIoTimeout);
  auto [ec, parsed] =
      co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (ec) co_return ec;
  // Senders such as curl wait for this before a large body.
  if (ascii::EqualsIgnoringCase(parser.get()[http::field::expect],
                                "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    std::tie(ec, std::ignore) =
        co_await http::async_write(stream, go_on, kUseTuple);
    if (ec) co_return ec;
  }
  std::uint64_t total = parsed;
  while (!parser.is_done()) {
    // One socket read at most, parsed at once: the count stays within
    // kMaxBuffered of what was read.
    std::tie(ec, parsed) =
        co_await http::async_read_some(stream, buffer, parser, kUseTuple);
    if (ec) co_return ec;
    total += parsed;
    if (total > kMaxRequest) {
      co_return make_error_code(boost::system::errc::message_size);
    }
  }
  co_return boost::system::error_code{};
}

// Ends the sending side, then drops what still comes for a bounded time.
asio::awaitable<void> DrainAndClose(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> scratch;
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  for (std::size_t drained = 0; drained < kMaxDrained;) {
    stream.expires_at(
        std::min(deadline, std::chrono::steady_clock::now() + kDrainIdle));
    auto [ec, bytes] =
        co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    drained += bytes;
  }
  stream.socket().close(ignored);
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6()
             ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
             : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

HttpFront::HttpFront(asio::io_context& io, Options options,
                     std::unordered_set<std::string> api_keys, bool check_keys)
    : io_(io),
      options_(std::move(options)),
      api_keys_(std::move(api_keys)),
      check_keys_(check_keys),
      acceptor_(io) {}

Result<tcp::endpoint> HttpFront::Listen() {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  if (ec) {
    return std::unexpected(
        Error::Failure("--addr: '" + options_.host + "' is not an IP address"));
  }
  const tcp::endpoint endpoint(address,
                               static_cast<unsigned short>(options_.port));
  const auto failed = [&](const char* step) {
    return std::unexpected(Error::FromCode(
        fmt::format("{} {}", step, FormatEndpoint(endpoint)), ec));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed("opening a socket for");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("configuring a socket for");
  acceptor_.bind(endpoint, ec);
  if (ec) return failed("binding");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listening on");
  bound_ = acceptor_.local_endpoint(ec);
  if (ec) return failed("reading the address of");
  return bound_;
}

asio::awaitable<void> HttpFront::AcceptLoop() {
  asio::steady_timer backoff(io_);
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: pause rather than spin.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    asio::co_spawn(io_, Serve(beast::tcp_stream(std::move(socket))),
                   LogFailure);
  }
}

asio::awaitable<void> HttpFront::Serve(beast::tcp_stream stream) {
  // Holds what the parser has not taken yet: the header, a chunk-size line
  // or the trailers. Body bytes pass through it.
  beast::flat_buffer buffer(kMaxBuffered);
  while (true) {
    http::request_parser<http::string_body> parser;
    auto ec = co_await ReadRequest(stream, buffer, parser);
    if (ec) {
      if (const auto answer = AnswerToReadError(ec)) {
        co_await AnswerAndClose(stream, answer->first, answer->second);
        co_await DrainAndClose(stream);
        co_return;
      }
      break;
    }
    Request request = parser.release();
    if (websocket::is_upgrade(request)) {
      co_await OpenTunnel(std::move(stream), std::move(request));
      co_return;
    }
    stream.expires_never();  // the tunnel's answer has its own deadline
    Response response = co_await AnswerWebhook(request);
    stream.expires_after(kIoTimeout);
    if (request.method() == http::verb::head) {
      // The header tells the length of what GET would give; no body follows.
      http::response_serializer<http::string_body> serializer(response);
      std::tie(ec, std::ignore) =
          co_await http::async_write_header(stream, serializer, kUseTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await http::async_write(stream, response, kUseTuple);
    }
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpFront::OpenTunnel(beast::tcp_stream stream,
                                            Request request) {
  const Target target = SplitTarget(request.target());
  if (target.path != "/tunnel") {
    co_await AnswerAndClose(stream, http::status::not_found,
                            "WebSocket endpoint is /tunnel");
    co_return;
  }
  const auto key = QueryParam(target.query, "api_key");
  if (!key) {
    // Named first: GCC 12 may destroy temporaries of a co_await expression
    // twice.
    const std::string why = key.error().message();
    co_await AnswerAndClose(stream, http::status::bad_request, why);
    co_return;
  }
  const std::string api_key = key->value_or("");
  const bool anonymous = api_key.empty();
  const bool known_key = !check_keys_ || api_keys_.contains(api_key);

  WebSocket ws(std::move(stream));
  beast::get_lowest_layer(ws)
      .expires_never();  // the WebSocket's own timeouts rule
  // Beast pings after half the idle time without traffic, and drops the
  // client after the full idle time.
  ws.set_option(websocket::stream_base::timeout{
      kIoTimeout, 2 * options_.ping_interval, true});
  ws.read_message_max(kMaxClientMessage);
  auto [ec] = co_await ws.async_accept(request, kUseTuple);
  if (ec) co_return;
  ws.text(true);

  auto token = RandomHex(16);
  if ((!anonymous && !known_key) || !token) {
    const std::string why = token ? "unknown API key" : token.error().message();
    const std::string error = boost::json::serialize(
        boost::json::object{{"type", "error"}, {"message", why}});
    std::tie(ec, std::ignore) =
        co_await ws.async_write(asio::buffer(error), kUseTuple);
    if (!ec)
      co_await ws.async_close(websocket::close_code::policy_error, kUseTuple);
    LogLine(fmt::format("{} tunnel refused: {}", ClockNow(), why));
    co_return;
  }

  const std::string base = PublicBase(request) + "/t/";
  const std::string greeting =
      boost::json::serialize(boost::json::object{{"type", "connected"},
                                                 {"token", *token},
                                                 {"tunnel_url", base + *token},
                                                 {"anonymous", anonymous}});
  // The token is the tunnel's only credential: the log shows a prefix.
  const std::string logged_url = base + ShortToken(*token);
  LogLine(fmt::format("{} tunnel connected {} ({})", ClockNow(), logged_url,
                      anonymous ? "anonymous" : "authenticated"));
  const SessionLimits limits{options_.max_queued_bytes, options_.write_timeout};
  const auto session =
      std::make_shared<TunnelSession>(std::move(ws), *token, registry_, limits);
  const std::string dropped_because = co_await session->Run(greeting);
  LogLine(
      fmt::format("{} tunnel disconnected {}{}", ClockNow(), logged_url,
                  dropped_because.empty() ? "" : " (" + dropped_because + ")"));
}

asio::awaitable<Response> HttpFront::AnswerWebhook(const Request& request) {
  try {
    co_return co_await RelayWebhook(request);
  } catch (const std::exception& e) {
    LogLine(
        fmt::format("{} relaying a webhook failed: {}", ClockNow(), e.what()));
  }
  co_return BuildSenderResponse(
      {502, ErrorBody("the relay failed to pass this webhook on")},
      request.version(), false);
}

asio::awaitable<Response> HttpFront::RelayWebhook(const Request& request) {
  const unsigned version = request.version();
  const bool keep_alive = request.keep_alive();
  const auto target = ParseTunnelTarget(request.target());
  if (!target) {
    co_return BuildSenderResponse(
        {404, ErrorBody("webhooks go to /t/TOKEN/...")}, version, keep_alive);
  }
  const auto session = registry_.Find(target->token);
  if (!session) {
    co_return BuildSenderResponse({404, ErrorBody("unknown tunnel")}, version,
                                  keep_alive);
  }
  const auto start = std::chrono::steady_clock::now();
  Reply reply = co_await session->Forward(request, target->path,
                                          options_.response_timeout);
  Response response =
      BuildSenderResponse(std::move(reply), version, keep_alive);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The query may carry secrets: log the path only.
  LogLine(fmt::format("{} {} {} {} {}ms", ClockNow(), request.method_string(),
                      SplitTarget(target->path).path, response.result_int(),
                      ms.count()));
  co_return response;
}

std::string HttpFront::PublicBase(const Request& upgrade) const {
  if (!options_.public_url.empty()) return options_.public_url;
  if (bound_.address().is_unspecified()) {
    // Listening everywhere: the address the client used is the best guess.
    const std::string_view host = upgrade[http::field::host];
    if (!host.empty()) return fmt::format("http://{}", host);
    return fmt::format("http://127.0.0.1:{}", bound_.port());
  }
  return "http://" + FormatEndpoint(bound_);
}

}  // namespace qv::relay
