#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace qv::relay_testing {

using namespace std::chrono_literals;

/// A tunnel client over a loopback WebSocket; every call returns within its
/// deadline. Its io_context runs on a thread of its own, so the test can
/// wait on an HTTP sender meanwhile.
class TunnelClient {
 public:
  TunnelClient();
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  /// The HTTP status of the handshake (101 when upgraded); nullopt when
  /// no answer came.
  std::optional<int> Connect(int port, const std::string& target);
  /// The next text message; nullopt when closed or nothing came in time.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 10s);
  /// The next message as a JSON object.
  std::optional<boost::json::object> ReadObject(
      std::chrono::milliseconds timeout = 10s);
  bool Write(const std::string& text);
  /// Closes the TCP connection without a closing handshake.
  void Drop();

 private:
  template <class T, class Op>
  std::optional<T> Await(Op op, std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
};

struct HttpResult {
  long status = 0;  // 0: no answer
  std::string body;
  std::string content_type;
};

/// Sends one request to an "http://host:port/target" URL with the test
/// HttpClient (20 s at most) on a thread of its own; `headers` are
/// "Name: value" lines.
std::future<HttpResult> SendHttp(std::string method, std::string url,
                                 std::string body = "",
                                 std::vector<std::string> headers = {});
/// The result of `sent`, or status 0 when it did not finish within 30 s.
HttpResult Finish(std::future<HttpResult>& sent);

/// Writes `bytes` to 127.0.0.1:`port` and returns what comes back until the
/// peer closes or `timeout` passes.
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = 10s);

/// What a sender that floods its peer got back.
struct FloodResult {
  std::string answer;    // what came back until the peer closed
  std::size_t sent = 0;  // bytes written before the peer answered
};
/// Writes `head`, `piece` `repeat` times, then `tail` to 127.0.0.1:`port`
/// in non-blocking pieces, but stops writing as soon as the peer answers or
/// closes; then reads until the peer closes. All within `timeout`.
FloodResult Flood(int port, const std::string& head, const std::string& piece,
                  std::size_t repeat, const std::string& tail,
                  std::chrono::milliseconds timeout);

/// Starts a server binary and reads the port from its "<prefix>127.0.0.1:PORT"
/// line; port 0 when the line did not come.
struct Server {
  std::unique_ptr<testing_support::ChildProcess> process;
  int port = 0;
};
Server StartServer(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::string& prefix);
Server StartRelay(std::vector<std::string> extra_args = {});

}  // namespace qv::relay_testing
