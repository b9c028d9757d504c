#include "inspect/http_server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "common/ascii.h"
#include "common/await.h"

namespace qv::inspect {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::chrono::seconds kIdleLimit{30};

// The answer to a request that could not be read whole.
HttpResponse UnreadableAnswer(const beast::error_code& ec) {
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) {
    status = http::status::request_header_fields_too_large;
  } else if (ec == http::error::body_limit) {
    status = http::status::payload_too_large;
  }
  HttpResponse answer(status, 11);
  answer.set(http::field::content_type, "application/json");
  answer.set(http::field::connection, "close");
  answer.body() =
      fmt::format(R"({{"error":"{}"}})", status == http::status::bad_request
                                             ? "malformed request"
                                             : "request too large");
  answer.prepare_payload();
  return answer;
}

// A connection past the limit: a short answer written at once (it fits a
// new socket's buffer), then closed, so that it holds no descriptor.
void TurnAway(tcp::socket& socket) {
  constexpr std::string_view kBody =
      R"({"error":"too many connections to the inspector"})";
  static const std::string kBusy = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: {}\r\n"
      "Retry-After: 1\r\n"
      "Connection: close\r\n"
      "\r\n{}",
      kBody.size(), kBody);
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(net::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The peer went away or said nothing in time: nothing to answer.
bool IsGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == beast::error::timeout || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted;
}

net::awaitable<void> WriteLast(beast::tcp_stream& stream, HttpResponse answer) {
  stream.expires_after(kIdleLimit);
  co_await http::async_write(stream, answer, kAwait);
}

bool ExpectsContinue(const HttpRequest& request) {
  return ascii::EqualsIgnoringCase(request[http::field::expect],
                                   "100-continue");
}

// Tells a client that waits before sending its body (curl does, for large
// ones) to go on.
net::awaitable<void> Continue(beast::tcp_stream& stream) {
  http::response<http::empty_body> go_on(http::status::continue_, 11);
  stream.expires_after(kIdleLimit);
  co_await http::async_write(stream, go_on, kAwait);
}

// Counts a connection down when its coroutine ends, however it ends.
struct CountedUntilReturn {
  std::size_t& count;
  ~CountedUntilReturn() { --count; }
};

}  // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, int port)
    : acceptor_(std::move(acceptor)), port_(port) {}

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(
    net::any_io_executor executor, std::string_view ip, int first_port,
    int last_port) {
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(ip, ec);
  if (ec)
    return std::unexpected(Error::Failure("bad address", std::string(ip)));
  for (int port = first_port; port <= last_port; ++port) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      // Port 0 (tests) takes any free one: the port is the one bound.
      const int bound = acceptor.local_endpoint().port();
      return std::make_shared<HttpServer>(std::move(acceptor), bound);
    }
    if (port == last_port) {
      const std::string where =
          first_port == last_port
              ? fmt::format("{}:{}", ip, port)
              : fmt::format("{}:{}-{}", ip, first_port, last_port);
      return std::unexpected(
          Error::FromCode(fmt::format("cannot listen on {}", where), ec));
    }
  }
  return std::unexpected(Error::Failure("no port to listen on"));
}

void HttpServer::Serve(std::shared_ptr<RequestHandler> handler) {
  net::co_spawn(acceptor_.get_executor(),
                Accept(shared_from_this(), std::move(handler)), net::detached);
}

void HttpServer::Close() {
  closed_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
}

net::awaitable<void> HttpServer::Accept(
    std::shared_ptr<HttpServer> self, std::shared_ptr<RequestHandler> handler) {
  while (!self->closed_) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(kAwait);
    if (self->closed_) break;
    if (ec) {
      // Out of descriptors, say: wait a little instead of spinning.
      net::steady_timer pause(self->acceptor_.get_executor(),
                              std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (self->connections_ >= kMaxConnections) {
      TurnAway(socket);
      continue;
    }
    // Counted here, not when the coroutine first runs, so that the next
    // accept already sees it.
    ++self->connections_;
    net::co_spawn(self->acceptor_.get_executor(),
                  Converse(self, std::move(socket), handler), net::detached);
  }
}

net::awaitable<void> HttpServer::Converse(
    std::shared_ptr<HttpServer> self, tcp::socket socket,
    std::shared_ptr<RequestHandler> handler) {
  const CountedUntilReturn counted{self->connections_};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kMaxHeader + 1024);
  while (!self->closed_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdleLimit);
    auto [ec, n] =
        co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (IsGone(ec)) break;
    if (ec) {
      co_await WriteLast(stream, UnreadableAnswer(ec));
      break;
    }
    // Checked before any of the body is read: a refused request costs no
    // more than its header.
    Admission admission = handler->Admit(parser.get());
    if (!parser.is_done()) {
      const bool wanted = admission.reads_body && !admission.refusal;
      const auto length = parser.content_length();
      // A small body that nobody wants is read all the same and dropped: a
      // socket closed with bytes unread is reset, and the reset can
      // overtake the answer.
      if (wanted || (length && *length <= kSmallBody)) {
        if (wanted && ExpectsContinue(parser.get())) co_await Continue(stream);
        stream.expires_after(kIdleLimit);
        auto [body_ec, body_n] =
            co_await http::async_read(stream, buffer, parser, kAwait);
        if (IsGone(body_ec)) break;
        if (body_ec) {
          co_await WriteLast(stream, UnreadableAnswer(body_ec));
          break;
        }
      }
    }
    const bool body_unread = !parser.is_done();
    HttpRequest request = parser.release();
    std::optional<HttpResponse> answer = std::move(admission.refusal);
    if (!answer) {
      stream.expires_never();
      answer = co_await handler->Handle(request, stream);
      if (!answer) co_return;  // the socket is the handler's now
    }
    answer->keep_alive(request.keep_alive() && !body_unread);
    stream.expires_after(kIdleLimit);
    auto [write_ec, written] =
        co_await http::async_write(stream, *answer, kAwait);
    if (write_ec || !answer->keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace qv::inspect
