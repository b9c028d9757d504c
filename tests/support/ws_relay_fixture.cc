/*
 * Runs a WebSocket server on a fixture thread and lets the test thread drive the upgraded
 * connections. Serve performs the TLS handshake if configured; Upgrade answers the HTTP request,
 * pairs a WsSession with a WsConnectionImpl and publishes the session through AddSession. Commands
 * travel through Post to Enqueue, Drain and Write, while what the client sends comes back through
 * ReadLoop and the control callback into the session, where waiting test calls are woken. The
 * connection shares ownership of its session, but the session holds the connection weakly.
 * Sessions must be detached before the loop stops.
 */
#include "support/ws_relay_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/net_util.h"
#include "support/test_ca.h"

namespace qv::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoError = asio::as_tuple(use_awaitable);

constexpr internal::LogFailure kLog{"WsRelayFixture"};

}  // namespace

namespace internal {

// The fixture-thread side of one session: owns the WebSocket stream and
// carries out the session's commands one at a time.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Command = WsSession::Command;
  using Kind = WsSession::CommandKind;

  WsConnection(asio::any_io_executor executor,
               std::shared_ptr<WsSession> session)
      : executor_(std::move(executor)), session_(std::move(session)) {}
  virtual ~WsConnection() = default;

  // Fixture thread only.
  void Enqueue(Command command) {
    if (command.kind == Kind::kDrop) {
      // Not queued: a write stuck on a client that does not read must not
      // hold the drop back.
      CloseSocket();
      return;
    }
    queue_.push_back(std::move(command));
    // A running Drain will pick the command up; a second one would start overlapping writes, which
    // Beast does not allow on one stream. The flag needs no lock because it is touched on the
    // fixture thread alone.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor_, Drain(shared_from_this()), kLog);
  }

 protected:
  virtual awaitable<void> Write(const Command& command) = 0;
  virtual void CloseSocket() = 0;

  // The session's recorders are private; the derived streams report here.
  void OnMessage(std::string message) {
    session_->OnMessage(std::move(message));
  }
  void OnPong(std::string payload) { session_->OnPong(std::move(payload)); }
  void OnCloseFrame(std::optional<std::uint16_t> code) {
    session_->OnCloseFrame(code);
  }
  void OnDisconnect() { session_->OnDisconnect(); }

  const asio::any_io_executor executor_;
  const std::shared_ptr<WsSession> session_;

 private:
  // `self` is held by value in the coroutine frame, so the connection lives until the queue is
  // empty. Nothing suspends between the last empty() check and clearing `writing_`, so Enqueue
  // cannot add a command in between that nobody writes.
  static awaitable<void> Drain(std::shared_ptr<WsConnection> self) {
    while (!self->queue_.empty()) {
      Command command = std::move(self->queue_.front());
      self->queue_.pop_front();
      try {
        co_await self->Write(command);
      } catch (const boost::system::system_error&) {
        // The connection is going away; the reader notices.
      }
    }
    self->writing_ = false;
  }

  std::deque<Command> queue_;
  bool writing_ = false;
};

}  // namespace internal

namespace {

// Stream is tcp::socket or asio::ssl::stream<tcp::socket>.
template <class Stream>
class WsConnectionImpl final : public internal::WsConnection {
 public:
  // The base is initialised before `ws_`, so the executor is read while `stream` has not yet been
  // moved from.
  WsConnectionImpl(Stream stream, std::shared_ptr<WsSession> session)
      : WsConnection(stream.get_executor(), std::move(session)),
        ws_(std::move(stream)) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    // Without an idle timeout a silent client stays connected. The ten seconds above bound the
    // opening and closing handshakes.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger message makes the read fail, which ends
    // ReadLoop as a disconnect.
    ws_.read_message_max(64 << 20);
    // The stream owns the callback and this owns the stream.
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view payload) {
          // Beast calls this from within a read, so nothing is recorded here unless ReadLoop runs.
          // Pings are not reported; Beast answers them itself.
          if (kind == websocket::frame_type::pong) {
            OnPong(std::string(payload));
          } else if (kind == websocket::frame_type::close) {
            RecordCloseFrame();
          }
        });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  // Each pass reads one whole message into a fresh buffer. The first error ends the loop, whether
  // the client completed a closing handshake, vanished or was dropped through CloseSocket.
  awaitable<void> ReadLoop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, kNoError);
      if (ec) break;
      OnMessage(beast::buffers_to_string(buffer.data()));
    }
    OnDisconnect();
    CloseSocket();
  }

 protected:
  awaitable<void> Write(const Command& command) override {
    switch (command.kind) {
      case Kind::kText:
      case Kind::kBinary:
        // The message type is a stream setting that stays in force, so it is set anew for each
        // message.
        ws_.binary(command.kind == Kind::kBinary);
        co_await ws_.async_write(asio::buffer(command.payload), use_awaitable);
        break;
      case Kind::kPing: {
        // A control frame carries at most 125 bytes, so a payload of 200 bytes is cut to its first
        // 125.
        websocket::ping_data payload(
            command.payload.substr(0, websocket::ping_data::static_capacity));
        co_await ws_.async_ping(payload, use_awaitable);
        break;
      }
      case Kind::kClose: {
        // A close already sent or answered cannot be sent again.
        if (!ws_.is_open()) break;
        websocket::close_reason reason;
        if (command.code) reason.code = *command.code;
        co_await ws_.async_close(reason, use_awaitable);
        // Beast reads the client's answering close frame itself here, without
        // the control callback.
        RecordCloseFrame();
        break;
      }
      case Kind::kDrop:
        CloseSocket();
        break;
    }
  }

  // Closing the lowest layer aborts pending operations: a waiting read ends ReadLoop and a stuck
  // write throws into Drain. With TLS no close_notify is sent, so the client sees an abrupt end.
  void CloseSocket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  void RecordCloseFrame() {
    const auto code = ws_.reason().code;
    OnCloseFrame(code == websocket::close_code::none
                     ? std::nullopt
                     : std::optional<std::uint16_t>(code));
  }

  websocket::stream<Stream> ws_;
};

}  // namespace

// ---------------------------------------------------------------- WsSession

WsSession::WsSession(std::string target, Headers upgrade_headers)
    : target_(std::move(target)),
      upgrade_headers_(std::move(upgrade_headers)) {}

void WsSession::Attach(asio::io_context* io,
                       std::weak_ptr<internal::WsConnection> connection) {
  std::lock_guard lock(mu_);
  io_ = io;
  connection_ = std::move(connection);
}

// Takes the same lock as Post, so once this returns no Post is still using the io_context and
// later commands are dropped.
void WsSession::Detach() {
  std::lock_guard lock(mu_);
  io_ = nullptr;
}

void WsSession::Post(Command command) {
  // The lock is held across the post so that Detach cannot run between the null check and the use
  // of `io_`. post() does not run the handler inline, so Enqueue is not called under this lock.
  // The weak pointer lets a queued command lapse with its connection.
  std::lock_guard lock(mu_);
  if (io_ == nullptr) return;
  asio::post(*io_, [connection = connection_, command = std::move(command)] {
    if (auto c = connection.lock()) c->Enqueue(std::move(command));
  });
}

void WsSession::SendText(std::string text) {
  Post({CommandKind::kText, std::move(text), std::nullopt});
}
void WsSession::SendBinary(std::string data) {
  Post({CommandKind::kBinary, std::move(data), std::nullopt});
}
void WsSession::Ping(std::string payload) {
  Post({CommandKind::kPing, std::move(payload), std::nullopt});
}
void WsSession::SendClose(std::optional<std::uint16_t> code) {
  Post({CommandKind::kClose, {}, code});
}
void WsSession::Drop() { Post({CommandKind::kDrop, {}, std::nullopt}); }

namespace {

// An item already queued is returned at once, even with a zero timeout. The condition variable is
// shared with other events, so the predicate decides whether a wakeup counts.
template <class T>
std::optional<T> PopWithin(std::mutex& mu, std::condition_variable& cv,
                           std::deque<T>& queue,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) {
    return std::nullopt;
  }
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

std::optional<std::string> WsSession::NextMessage(
    std::chrono::milliseconds timeout) {
  // Only the queue is examined: messages received before a disconnect can still be taken, and a
  // disconnect does not cut the wait short.
  return PopWithin(mu_, cv_, messages_, timeout);
}

std::optional<std::string> WsSession::NextPong(
    std::chrono::milliseconds timeout) {
  return PopWithin(mu_, cv_, pongs_, timeout);
}

std::optional<std::optional<std::uint16_t>> WsSession::WaitForCloseFrame(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // On timeout the outer optional is still empty, so the wait's result is not needed. A frame
  // without a code fills the outer optional with an inner nullopt. The value is not consumed;
  // later calls return it again.
  cv_.wait_for(lock, timeout, [&] { return close_frame_.has_value(); });
  return close_frame_;
}

bool WsSession::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return disconnected_; });
}

void WsSession::OnMessage(std::string message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
  cv_.notify_all();
}

void WsSession::OnPong(std::string payload) {
  std::lock_guard lock(mu_);
  pongs_.push_back(std::move(payload));
  cv_.notify_all();
}

void WsSession::OnCloseFrame(std::optional<std::uint16_t> code) {
  std::lock_guard lock(mu_);
  if (!close_frame_) close_frame_ = code;  // Only the first one counts.
  cv_.notify_all();
}

void WsSession::OnDisconnect() {
  std::lock_guard lock(mu_);
  disconnected_ = true;
  cv_.notify_all();
}

// ----------------------------------------------------------- WsRelayFixture

struct WsRelayFixture::Impl {
  using Handshake = Options::Handshake;

  // Accepts are counted before the TLS and HTTP steps, so a connection that later fails or is
  // refused counts too.
  static awaitable<void> Serve(WsRelayFixture* fixture, tcp::socket socket) {
    fixture->CountAccept();
    if (fixture->options_.handshake == Handshake::kNeverAnswer) {
      // Hold the connection, silent, until the fixture goes away.
      asio::steady_timer forever(socket.get_executor(),
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoError);
      co_return;
    }
    if (fixture->impl_->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket),
                                            *fixture->impl_->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      use_awaitable);
      co_await Upgrade(fixture, std::move(stream));
    } else {
      co_await Upgrade(fixture, std::move(socket));
    }
  }

  template <class Stream>
  static awaitable<void> Refuse(Stream& stream, unsigned version,
                                http::status status) {
    http::response<http::string_body> response(status, version);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.keep_alive(false);
    // Comes after the body is set, since it derives Content-Length from it: for 403 the body is
    // "Forbidden" and a newline, 10 bytes.
    response.prepare_payload();
    co_await http::async_write(stream, response, use_awaitable);
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send,
                                             ignored);
  }

  template <class Stream>
  static awaitable<void> Upgrade(WsRelayFixture* fixture, Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, use_awaitable);
    if (fixture->options_.handshake == Handshake::kReject403) {
      co_await Refuse(stream, request.version(), http::status::forbidden);
      co_return;
    }
    if (!websocket::is_upgrade(request)) {
      co_await Refuse(stream, request.version(), http::status::bad_request);
      co_return;
    }
    WsSession::Headers headers;
    for (const auto& field : request) {
      headers.emplace_back(std::string(field.name_string()),
                           std::string(field.value()));
    }
    auto session = std::make_shared<WsSession>(std::string(request.target()),
                                               std::move(headers));
    auto connection =
        std::make_shared<WsConnectionImpl<Stream>>(std::move(stream), session);
    co_await connection->ws().async_accept(request, use_awaitable);
    const auto& greeting = fixture->options_.greeting;
    // Queued before the session is published, so the greeting precedes whatever the test sends.
    if (greeting) {
      connection->Enqueue({fixture->options_.binary_greeting
                               ? WsSession::CommandKind::kBinary
                               : WsSession::CommandKind::kText,
                           *greeting, std::nullopt});
    }
    fixture->AddSession(session, connection);
    if (fixture->options_.read) {
      // `connection` is the strong reference behind the session's weak one; once ReadLoop has
      // returned and no Drain is running, the connection is destroyed and later commands do
      // nothing.
      co_await connection->ReadLoop();
    } else {
      // Held open until the fixture's loop stops and frees this frame.
      asio::steady_timer forever(connection->ws().get_executor(),
                                 std::chrono::steady_clock::time_point::max());
      co_await forever.async_wait(kNoError);
    }
  }

  std::optional<asio::ssl::context> tls;
};

WsRelayFixture::WsRelayFixture() : WsRelayFixture(Options{}) {}

WsRelayFixture::WsRelayFixture(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (options_.tls != nullptr) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    options_.tls->ConfigureServer(*impl_->tls);
    if (options_.tls_before_1_2) {
      SSL_CTX* const context = impl_->tls->native_handle();
      // A client that insists on TLS 1.2 or later fails the handshake: its accept is counted, but
      // no session appears.
      SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
      // Those versions sign with SHA-1, allowed only at level 0.
      SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    }
  }
  port_ = internal::ServeOnLoopback(
      io_.context(),
      [this](tcp::socket socket) {
        return Impl::Serve(this, std::move(socket));
      },
      kLog);
  io_.Start();
}

WsRelayFixture::~WsRelayFixture() {
  {
    // Setting the flag and detaching under one lock leaves no gap: a session finishing its upgrade
    // is either in the list and detached here, or sees `closing_` and is not attached. The lock is
    // released before Stop() because the fixture thread may need it in AddSession or CountAccept.
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& session : sessions_) session->Detach();
  }
  io_.Stop();
}

std::string WsRelayFixture::url() const {
  return options_.tls != nullptr
             ? "wss://localhost:" + std::to_string(port_) + "/tunnel"
             : "ws://127.0.0.1:" + std::to_string(port_) + "/tunnel";
}

std::shared_ptr<WsSession> WsRelayFixture::WaitForSession(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Index 1 needs two sessions. Sessions stay in the list after they disconnect, so an index keeps
  // its meaning.
  if (!cv_.wait_for(lock, timeout, [&] { return sessions_.size() > index; })) {
    return nullptr;
  }
  return sessions_[index];
}

std::size_t WsRelayFixture::tcp_accepts() const {
  std::lock_guard lock(mu_);
  return tcp_accepts_;
}

void WsRelayFixture::AddSession(
    const std::shared_ptr<WsSession>& session,
    const std::shared_ptr<internal::WsConnection>& connection) {
  std::lock_guard lock(mu_);
  // Attached before it is listed, so a session returned by WaitForSession already takes commands.
  // The fixture's lock is taken before the session's, as in the destructor; the reverse order
  // could deadlock.
  if (!closing_) session->Attach(&io_.context(), connection);
  sessions_.push_back(session);
  cv_.notify_all();
}

void WsRelayFixture::CountAccept() {
  std::lock_guard lock(mu_);
  ++tcp_accepts_;
  cv_.notify_all();
}

}  // namespace qv::testing_support
