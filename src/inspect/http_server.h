#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace qv::inspect {

using HttpRequest =
    boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse =
    boost::beast::http::response<boost::beast::http::string_body>;

/// What a handler says of a request whose header has been read, before
/// any of its body is.
struct Admission {
  /// The answer, when the request is refused: its body is never read.
  std::optional<HttpResponse> refusal;
  /// The route takes a body: it is read (up to kMaxBody) before Handle. A
  /// body that is not read is left unread, and the connection is closed
  /// after the answer.
  bool reads_body = false;
  /// Kept until the request is answered (a slot the handler counts).
  std::shared_ptr<void> hold;
};

/// What the server does with each request.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  /// Checks `request`, of which only the header has been read.
  virtual Admission Admit(const HttpRequest& request) = 0;
  /// The answer to an admitted `request`; or nothing, when the handler took
  /// `stream`'s socket over (a stream of events).
  virtual boost::asio::awaitable<std::optional<HttpResponse>> Handle(
      HttpRequest& request, boost::beast::tcp_stream& stream) = 0;
};

/// A small HTTP/1.1 server on one loopback address, on the caller's event
/// loop: one coroutine per connection, keep-alive, every read bounded in
/// size (16 KiB of header, kMaxBody of body, read only once the handler
/// admitted the header) and in time (an idle connection is closed after
/// 30 s). At most kMaxConnections are open at once: one more is answered
/// 503 at once and closed, so that whatever its clients do, the server
/// holds only so many of the process's descriptors.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static constexpr std::size_t kMaxBody = std::size_t{40} << 20;
  static constexpr std::size_t kMaxConnections = 32;

  /// Listens on `ip` at the first port of `first_port`..`last_port` that is
  /// free.
  static Result<std::shared_ptr<HttpServer>> Listen(
      boost::asio::any_io_executor executor, std::string_view ip,
      int first_port, int last_port);

  /// Starts taking connections; `handler` must outlive the server's tasks
  /// (it is held by them).
  void Serve(std::shared_ptr<RequestHandler> handler);
  /// Stops taking connections; those open end after their current request.
  void Close();
  int port() const { return port_; }
  /// Connections being conversed with (streams handed over not counted).
  std::size_t connections() const { return connections_; }

  explicit HttpServer(boost::asio::ip::tcp::acceptor acceptor, int port);

 private:
  static boost::asio::awaitable<void> Accept(
      std::shared_ptr<HttpServer> self,
      std::shared_ptr<RequestHandler> handler);
  static boost::asio::awaitable<void> Converse(
      std::shared_ptr<HttpServer> self, boost::asio::ip::tcp::socket socket,
      std::shared_ptr<RequestHandler> handler);

  boost::asio::ip::tcp::acceptor acceptor_;
  const int port_;
  bool closed_ = false;
  std::size_t connections_ = 0;
};

}  // namespace qv::inspect
