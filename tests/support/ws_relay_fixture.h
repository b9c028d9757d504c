#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/io_thread.h"

namespace qv::testing_support {

class TestCa;
class WsRelayFixture;
namespace internal {
class WsConnection;
}

/// One WebSocket session accepted by a WsRelayFixture, seen from the test
/// thread. Thread-safe. Commands are carried out on the fixture thread in the
/// order given, one write in flight at a time; after the fixture is destroyed
/// they do nothing, so a session may outlive its fixture.
class WsSession {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  WsSession(std::string target, Headers upgrade_headers);
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  /// The upgrade request target, e.g. "/tunnel?api_key=k".
  std::string target() const { return target_; }
  /// The upgrade request's headers as received, in order.
  Headers upgrade_headers() const { return upgrade_headers_; }

  void SendText(std::string text);
  void SendBinary(std::string data);
  void Ping(std::string payload);
  /// Starts the closing handshake; nullopt sends a close frame without code.
  void SendClose(std::optional<std::uint16_t> code);
  /// Closes the TCP connection without a close frame.
  void Drop();

  /// The next data message (text or binary) received from the client.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout);
  /// The payload of the next pong received from the client.
  std::optional<std::string> NextPong(std::chrono::milliseconds timeout);
  /// The close frame the client sent (its code, nullopt if it had none);
  /// nullopt when none arrived in time.
  std::optional<std::optional<std::uint16_t>> WaitForCloseFrame(
      std::chrono::milliseconds timeout);
  /// True once the connection is gone (the client closed it or reading from
  /// it failed).
  bool WaitForDisconnect(std::chrono::milliseconds timeout);

 private:
  friend class WsRelayFixture;
  friend class internal::WsConnection;

  enum class CommandKind { kText, kBinary, kPing, kClose, kDrop };
  struct Command {
    CommandKind kind;
    std::string payload;
    std::optional<std::uint16_t> code;
  };

  // Fixture side: links the session to its connection on the fixture
  // thread; Detach() cuts the link before the fixture's loop goes away.
  void Attach(boost::asio::io_context* io,
              std::weak_ptr<internal::WsConnection> connection);
  void Detach();
  void Post(Command command);

  void OnMessage(std::string message);
  void OnPong(std::string payload);
  void OnCloseFrame(std::optional<std::uint16_t> code);
  void OnDisconnect();

  const std::string target_;
  const Headers upgrade_headers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  boost::asio::io_context* io_ = nullptr;  // Null once detached.
  std::weak_ptr<internal::WsConnection> connection_;
  std::deque<std::string> messages_;
  std::deque<std::string> pongs_;
  std::optional<std::optional<std::uint16_t>> close_frame_;
  bool disconnected_ = false;
};

/// A WebSocket server on 127.0.0.1 playing the relay service (ws:// or, with
/// a TestCa, wss://). It greets each session as configured and then does only
/// what the test asks through the WsSession handles. No automatic pings.
/// The TestCa given in the options must outlive the constructor only.
class WsRelayFixture {
 public:
  struct Options {
    /// Sent as the first message after the upgrade; nullopt = never greet.
    std::optional<std::string> greeting =
        R"({"type":"connected","token":"tok","tunnel_url":"https://relay.test/t/tok","anonymous":true})";
    bool binary_greeting = false;
    enum class Handshake {
      kNormal,
      kNeverAnswer,  // Accept TCP, then read and answer nothing.
      kReject403,    // Answer the upgrade request with HTTP 403.
    };
    Handshake handshake = Handshake::kNormal;
    /// Serve wss:// with this CA's server certificate.
    const TestCa* tls = nullptr;
    /// With `tls`: speak only TLS 1.0 and 1.1, like an outdated server.
    bool tls_before_1_2 = false;
    /// Read after the upgrade (and so answer pings and close frames).
    /// False plays a relay gone silent: after the greeting, if any, it sends
    /// nothing and reads nothing, yet keeps the connection open.
    bool read = true;
  };

  WsRelayFixture();
  explicit WsRelayFixture(Options options);
  ~WsRelayFixture();
  WsRelayFixture(const WsRelayFixture&) = delete;
  WsRelayFixture& operator=(const WsRelayFixture&) = delete;

  int port() const { return port_; }
  /// "ws://127.0.0.1:P/tunnel", or "wss://localhost:P/tunnel" with TLS.
  std::string url() const;

  /// The index-th session (0-based, in the order upgrades completed) once
  /// its upgrade is done; nullptr on timeout.
  std::shared_ptr<WsSession> WaitForSession(std::size_t index,
                                            std::chrono::milliseconds timeout);
  std::size_t tcp_accepts() const;

 private:
  struct Impl;
  friend struct Impl;

  // Fixture thread: publishes a session whose upgrade is done.
  void AddSession(const std::shared_ptr<WsSession>& session,
                  const std::shared_ptr<internal::WsConnection>& connection);
  void CountAccept();

  const Options options_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WsSession>> sessions_;
  std::size_t tcp_accepts_ = 0;
  bool closing_ = false;  // Set by the destructor; no more sessions attach.
  std::unique_ptr<Impl> impl_;  // The TLS context, if any.
  IoThread io_;
};

}  // namespace qv::testing_support
