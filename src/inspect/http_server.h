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

/// What the server does with each request it has read.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  /// The answer to `request`; or nothing, when the handler took `stream`'s
  /// socket over (a stream of events).
  virtual boost::asio::awaitable<std::optional<HttpResponse>> Handle(
      HttpRequest& request, boost::beast::tcp_stream& stream) = 0;
};

/// A small HTTP/1.1 server on one loopback address, on the caller's event
/// loop: one coroutine per connection, keep-alive, every read bounded in
/// size (16 KiB of header, kMaxBody of body) and in time (an idle
/// connection is closed after 30 s).
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static constexpr std::size_t kMaxBody = std::size_t{40} << 20;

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
};

}  // namespace qv::inspect
