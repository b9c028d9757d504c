/*
 * Drives servers from the outside, over loopback: a blocking WebSocket client, HTTP senders on
 * background threads, raw socket exchanges, and helpers that start a server process and learn its
 * port. TunnelClient's operations are coroutines that run on the client's own I/O thread, while
 * the calling thread blocks on a future until the result or the time-out. Time-outs and connection
 * failures come back as empty values (nullopt, false, status 0, an empty string, port 0), so a
 * test checks values instead of catching exceptions. Start a server and check its port before
 * pointing a client or sender at it.
 */
#include "relay/loopback_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "support/http_client.h"

namespace qv::relay_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct UrlParts {
  std::string host;  // Without brackets.
  // Kept when the URL names no port.
  int port = 80;
  std::string target;
};

// Splits "http://host[:port][/target]", the only URLs these tests send to.
std::optional<UrlParts> SplitHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  UrlParts parts;
  parts.target =
      slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The last colon starts the port unless a ']' follows it, which puts it inside an IPv6 literal:
  // "[::1]:81" gives port 81, while "[::1]" keeps 80.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (std::from_chars(port.data(), port.data() + port.size(), parts.port)
            .ec != std::errc()) {
      return std::nullopt;
    }
    authority = authority.substr(0, colon);
  }
  if (authority.starts_with('[') && authority.ends_with(']')) {
    authority = authority.substr(1, authority.size() - 2);
  }
  parts.host = authority;
  return parts;
}

}  // namespace

// The work guard keeps run() from returning while no operation is pending. thread_ is the last
// member, so all that the thread uses is constructed before it starts.
TunnelClient::TunnelClient()
    : work_(io_.get_executor()), ws_(io_), thread_([this] { io_.run(); }) {}

// stop() ends run() although the work guard is still held. The join has to come before the members
// are destroyed, since the thread uses them.
TunnelClient::~TunnelClient() {
  io_.stop();
  thread_.join();
}

// Runs `op` as a coroutine on the I/O thread and blocks the caller for its result. An exception
// thrown inside `op` is stored in the future and turns into nullopt, just like a time-out. Calling
// this from the I/O thread itself would block the thread that has to do the work.
template <class T, class Op>
std::optional<T> TunnelClient::Await(Op op, std::chrono::milliseconds timeout) {
  auto done = asio::co_spawn(io_, std::move(op), asio::use_future);
  if (done.wait_for(timeout) != std::future_status::ready) {
    // The close is posted because ws_ belongs to the I/O thread. It makes the pending operation
    // fail, so the coroutine ends; the connection is lost for later calls too.
    asio::post(io_, [this] { beast::get_lowest_layer(ws_).close(); });
    // Gives the cancelled coroutine time to unwind before the caller can start another one on the
    // same ws_ and buffer_.
    done.wait_for(5s);
    return std::nullopt;
  }
  try {
    return done.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> TunnelClient::Connect(int port, const std::string& target) {
  return Await<int>(
      [this, port, target]() -> asio::awaitable<int> {
        const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(port));
        co_await beast::get_lowest_layer(ws_).async_connect(
            relay, asio::use_awaitable);
        websocket::response_type response;
        // The error is taken as a value here, because a declined upgrade still fills `response`: a
        // 404 from the server is returned as 404, not as a failure.
        auto [ec] = co_await ws_.async_handshake(
            response, "127.0.0.1:" + std::to_string(port), target,
            asio::as_tuple(asio::use_awaitable));
        // Other errors mean that there is no usable answer; Await turns the exception into
        // nullopt.
        if (ec && ec != websocket::error::upgrade_declined)
          throw boost::system::system_error(ec);
        co_return response.result_int();
      },
      10s);
}

std::optional<std::string> TunnelClient::Read(
    std::chrono::milliseconds timeout) {
  return Await<std::string>(
      [this]() -> asio::awaitable<std::string> {
        // async_read appends to the buffer, so without this a second message would come back glued
        // to the first.
        buffer_.clear();
        co_await ws_.async_read(buffer_, asio::use_awaitable);
        co_return beast::buffers_to_string(buffer_.data());
      },
      timeout);
}

std::optional<boost::json::object> TunnelClient::ReadObject(
    std::chrono::milliseconds timeout) {
  const auto text = Read(timeout);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(*text, ec);
  // Invalid JSON and JSON that is no object, such as "[1]", look the same to the caller as a
  // time-out.
  if (ec || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.as_object());
}

// True means that the message was written to the connection, not that the peer has read it. The
// coroutine holds its own copy of `text`, so the buffer stays valid even if Await gives up first.
bool TunnelClient::Write(const std::string& text) {
  return Await<bool>(
             [this, text]() -> asio::awaitable<bool> {
               ws_.text(true);
               co_await ws_.async_write(asio::buffer(text),
                                        asio::use_awaitable);
               co_return true;
             },
             10s)
      .value_or(false);
}

// Goes through Await so that the close happens on the I/O thread and is normally done by the time
// this returns.
void TunnelClient::Drop() {
  Await<bool>(
      [this]() -> asio::awaitable<bool> {
        beast::get_lowest_layer(ws_).close();
        co_return true;
      },
      5s);
}

std::future<HttpResult> SendHttp(std::string method, std::string url,
                                 std::string body,
                                 std::vector<std::string> headers) {
  // The lambda copies its arguments, so the caller's strings may go away. A future from std::async
  // waits for its thread when destroyed, so a test that leaves early still waits for the sender.
  return std::async(std::launch::async, [=] {
    HttpResult result;
    const auto parts = SplitHttpUrl(url);
    if (!parts) return result;
    testing_support::FetchOptions options{.method = method,
                                          .target = parts->target,
                                          .body = body,
                                          .timeout = 20s};
    for (const std::string& header : headers) {
      const std::size_t colon = header.find(':');
      // Skips the blanks after the colon: "X-Event: push" gives "X-Event" and "push"; "X-Empty:"
      // gives an empty value.
      const std::size_t value = header.find_first_not_of(' ', colon + 1);
      options.headers.emplace_back(
          header.substr(0, colon),
          value == std::string::npos ? "" : header.substr(value));
    }
    const auto answer =
        testing_support::HttpClient(parts->host, parts->port).Fetch(options);
    // The body is kept even when ok() is false; status then stays 0.
    result.body = answer.body;
    if (answer.ok()) {
      result.status = answer.status;
      result.content_type = answer.Header("Content-Type").value_or("");
    }
    return result;
  });
}

HttpResult Finish(std::future<HttpResult>& sent) {
  // Longer than the sender's own 20 s limit, so a slow request normally ends by itself first.
  // get() uses up the future: call Finish once for each.
  if (sent.wait_for(30s) != std::future_status::ready) return {};
  return sent.get();
}

namespace {

// A socket connected to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port) {
  // Close-on-exec keeps the socket out of server processes started meanwhile, which would
  // otherwise hold the connection open.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds to `deadline` for poll(), at least 1.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  // poll() takes a negative time-out as "wait forever", and 0 would make the callers' loops spin
  // through the last fraction of a millisecond.
  return static_cast<int>(std::max<long>(left.count(), 1));
}

}  // namespace

FloodResult Flood(int port, const std::string& head, const std::string& piece,
                  std::size_t repeat, const std::string& tail,
                  std::chrono::milliseconds timeout) {
  FloodResult result;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return result;
  // With a blocking socket, send() could hang on a full buffer while the peer's answer waits to be
  // read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::size_t flood_bytes = piece.size() * repeat;
  const std::size_t total = head.size() + flood_bytes + tail.size();
  // The unsent rest of the part holding byte `at` of the request.
  const auto rest_from = [&](std::size_t at) -> std::string_view {
    // Maps an offset to its part without building the whole request in memory. With a 10-byte head
    // and a 4-byte piece sent 3 times, offset 17 is byte 7 of the flood, so the last byte of the
    // second piece is left; offset 22 starts the tail.
    if (at < head.size()) return std::string_view(head).substr(at);
    at -= head.size();
    if (at < flood_bytes)
      return std::string_view(piece).substr(at % piece.size());
    return std::string_view(tail).substr(at - flood_bytes);
  };
  bool answered = false;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // POLLOUT is requested only while there is something to send; a writable socket would
    // otherwise wake poll() at once, again and again.
    const bool sending = !answered && result.sent < total;
    pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, MillisecondsLeft(deadline)) <= 0) continue;
    // Reading goes before writing, so the first sign of an answer or a close stops the flood for
    // good.
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      answered = true;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero is an orderly close, a negative value a reset; what was received before is kept in
      // both cases.
      if (n <= 0) break;
      result.answer.append(chunk, static_cast<std::size_t>(n));
    } else if ((pfd.revents & POLLOUT) != 0) {
      const std::string_view part = rest_from(result.sent);
      const ssize_t n = send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n > 0) result.sent += static_cast<std::size_t>(n);
      // The peer is gone: read what it said before.
      if (n < 0 && errno != EAGAIN && errno != EINTR) answered = true;
    }
  }
  close(fd);
  return result;
}

std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string received;
  // One blocking send, meant for requests that are small. The write side stays open afterwards, so
  // a peer that keeps the connection alive makes this last until the time-out.
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(bytes.size())) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, MillisecondsLeft(deadline)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return received;
}

Server StartServer(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::string& prefix) {
  Server server;
  server.process =
      std::make_unique<testing_support::ChildProcess>(binary, args);
  const auto at = server.process->WaitForOutput(prefix + "127.0.0.1:", 10s);
  // `at` is the offset where the port starts. Waiting for the line's end keeps a half-written
  // port, say "43" of "43127", from being parsed.
  if (!at || !server.process->WaitForOutput("\n", 5s, *at)) return server;
  server.port = std::atoi(server.process->output().c_str() + *at);
  return server;
}

Server StartRelay(std::vector<std::string> extra_args) {
  // Port 0 lets the system pick a free port, so relays can run side by side; StartServer reads the
  // real one from the output.
  extra_args.insert(extra_args.begin(), {"--addr", "127.0.0.1:0"});
  return StartServer(QUORVANEL_RELAY_BINARY, extra_args, "relay listening on ");
}

}  // namespace qv::relay_testing
