/*
 * Plays the relay end of WebSocket connections on loopback and times how fast a client answers
 * events. An accept coroutine starts one coroutine per connection, which upgrades it, sends the
 * greeting, publishes a session under the mutex and then feeds it the incoming messages. The
 * caller's thread waits for that session and blocks in Run on a future, while the work is posted
 * to the server's executor. There an answer is matched to its event by request id, and the run
 * ends on the last answer, a closed connection or the timer.
 */
#include "harness/relay_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <future>

#include "common/await.h"

namespace qv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;

struct RelaySession::Stream {
  explicit Stream(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
};

// Shared by active_, the posted start and the timer handler, so it lives until the last of them
// lets go. Sequence numbers below next are valid indexes into sent_at and answered.
struct RelaySession::ActiveRun {
  ActiveRun(const EventFactory& factory, asio::any_io_executor executor)
      : events(factory), deadline(std::move(executor)) {}

  const EventFactory& events;
  std::string id_prefix;  // "b<run>-": tells this run's answers apart
  std::size_t count = 0;
  std::size_t next = 0;  // the next event to send
  std::vector<Clock::time_point> sent_at;
  std::vector<char> answered;
  Clock::time_point started{};
  Clock::time_point last_answer{};
  RunStats stats;
  std::promise<RunStats> done;
  asio::steady_timer deadline;
};

RelaySession::RelaySession(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

RunStats RelaySession::Run(const EventFactory& events, std::size_t count,
                           std::size_t in_flight,
                           std::chrono::milliseconds deadline) {
  auto run = std::make_shared<ActiveRun>(events, executor_);
  run->count = count;
  run->sent_at.resize(count);
  run->answered.resize(count);
  run->stats.round_trips_ns.reserve(count);
  run->deadline.expires_after(deadline);
  std::future<RunStats> result = run->done.get_future();
  // Reads, writes and the timer use the session on this executor too, so the run state needs no
  // lock. With count 1000 and in_flight 16, 16 events open the run and the other 984 follow one
  // per accepted answer.
  asio::post(executor_, [self = shared_from_this(), run, in_flight] {
    self->Start(run);
    const std::size_t first = std::min(in_flight, run->count);
    // Start finishes the run at once when the connection is gone; active_ then differs from run
    // and nothing is sent.
    for (std::size_t i = 0; i < first && self->active_ == run; ++i) {
      self->SendEvent(*run);
    }
  });
  // The server's own deadline ends the run; this one only guards a stuck
  // server thread.
  if (result.wait_for(deadline + std::chrono::seconds(5)) !=
      std::future_status::ready) {
    RunStats stuck;
    stuck.timed_out = true;
    return stuck;
  }
  return result.get();
}

void RelaySession::Start(std::shared_ptr<ActiveRun> run) {
  run->id_prefix = fmt::format("b{}-", ++run_number_);
  run->started = Clock::now();
  active_ = run;
  if (!stream_) {
    run->stats.broken = true;
    Finish();
    return;
  }
  run->deadline.async_wait(
      [self = shared_from_this(), run](boost::system::error_code ec) {
        // Finish cancels the timer, which arrives here as an error. An expiry already queued by
        // then carries none, so comparing with active_ keeps it from ending a later run.
        if (ec || self->active_ != run) return;
        run->stats.timed_out = true;
        self->Finish();
      });
}

void RelaySession::SendEvent(ActiveRun& run) {
  const std::size_t seq = run.next++;
  std::string text = run.events.Message(run.id_prefix + std::to_string(seq));
  // Taken after the message is built but before it is queued, so a round trip includes time spent
  // in the outbox.
  run.sent_at[seq] = Clock::now();
  run.stats.last_send = run.sent_at[seq];
  ++run.stats.sent;
  Enqueue(std::move(text));
}

void RelaySession::Enqueue(std::string text) {
  // A Beast stream allows one outstanding write at a time, so a writer is spawned only when the
  // queue asks for one.
  if (outbox_.Push(std::move(text)) == WriteQueue::PushResult::kStartWriter) {
    asio::co_spawn(executor_, WriteQueued(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> RelaySession::WriteQueued(
    std::shared_ptr<RelaySession> self) {
  const WriteQueue::WriteFn write = [&self](const std::string& message)
      -> asio::awaitable<boost::system::error_code> {
    if (!self->stream_) co_return asio::error::not_connected;
    const asio::const_buffer buffer = asio::buffer(message);
    const auto written = co_await self->stream_->ws.async_write(buffer, kAwait);
    co_return std::get<0>(written);
  };
  // A failed write closes the queue; the read side notices the broken
  // connection.
  co_await self->outbox_.Drain(write);
}

void RelaySession::OnMessage(std::string_view text) {
  // Read before parsing, which keeps JSON decoding out of the round trip.
  const Clock::time_point now = Clock::now();
  if (!active_) {
    ++strays_;
    return;
  }
  ActiveRun& run = *active_;
  boost::system::error_code ec;
  const json::value answer = json::parse(text, ec);
  const json::object* object = ec ? nullptr : answer.if_object();
  const json::value* id = object ? object->if_contains("request_id") : nullptr;
  const json::value* status =
      object ? object->if_contains("status_code") : nullptr;
  if (!id || !id->is_string() || !status || !status->is_int64()) {
    ++run.stats.errors;
    return;
  }
  const std::string_view request_id = id->get_string();
  // The dash in the prefix matters: in run 1, "b12-7" does not start with "b1-". A late answer to
  // an earlier run is a stray, not an error of this one.
  if (!request_id.starts_with(run.id_prefix)) {
    ++strays_;
    return;
  }
  // from_chars leaves seq untouched when digits are missing or overflow, so it stays at count,
  // which is never below next and fails the check below. That check also rejects events not sent
  // yet and second answers, so indexing stays in range and an event counts once.
  std::size_t seq = run.count;
  const std::string_view digits = request_id.substr(run.id_prefix.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (seq >= run.next || run.answered[seq]) {
    ++run.stats.errors;
    return;
  }
  run.answered[seq] = 1;
  if (run.stats.answered++ == 0) run.stats.first_answer = now;
  run.last_answer = now;
  run.stats.round_trips_ns.push_back(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now -
                                                           run.sent_at[seq])
          .count());
  // Another status is an error but still an answer, so it keeps its round trip and lets the next
  // event go.
  if (status->as_int64() != 200) ++run.stats.errors;
  if (run.next < run.count) SendEvent(run);
  // Last, because Finish releases active_, which run refers to.
  if (run.stats.answered == run.count) Finish();
}

// Called while the stream still exists in the Session frame; with the pointer cleared, a later Run
// ends as broken.
void RelaySession::OnClosed() {
  stream_ = nullptr;
  outbox_.Close();
  if (active_) {
    active_->stats.broken = true;
    Finish();
  }
}

void RelaySession::Finish() {
  std::shared_ptr<ActiveRun> run = std::move(active_);
  active_.reset();
  run->deadline.cancel();
  // Time stops at the last answer, so waiting out a deadline does not lower the rate: last answer
  // at 2 s, timeout at 120 s, gives 2 seconds.
  const Clock::time_point end =
      run->stats.answered ? run->last_answer : Clock::now();
  run->stats.seconds =
      std::chrono::duration<double>(end - run->started).count();
  run->done.set_value(std::move(run->stats));
}

struct RelayServer::Impl {
  // One client connection: upgrade, greeting, then reading answers until the
  // connection goes. The stream lives in this frame.
  static asio::awaitable<void> Session(RelayServer& server,
                                       tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    RelaySession::Stream stream(std::move(socket));
    stream.ws.text(true);
    auto upgraded = co_await stream.ws.async_accept(kAwait);
    if (std::get<0>(upgraded)) co_return;
    auto greeted =
        co_await stream.ws.async_write(asio::buffer(server.greeting_), kAwait);
    if (std::get<0>(greeted)) co_return;

    auto session =
        std::make_shared<RelaySession>(co_await asio::this_coro::executor);
    // Set before the session is published, since a waiting thread may start a run right away.
    session->stream_ = &stream;
    {
      const std::lock_guard lock(server.mu_);
      server.sessions_.push_back(session);
    }
    server.cv_.notify_all();

    beast::flat_buffer buffer;
    while (true) {
      auto read = co_await stream.ws.async_read(buffer, kAwait);
      if (std::get<0>(read)) break;
      session->OnMessage(std::string_view(
          static_cast<const char*>(buffer.data().data()), buffer.size()));
      buffer.consume(buffer.size());
    }
    session->OnClosed();
  }

  static asio::awaitable<void> Accept(RelayServer& server,
                                      tcp::acceptor acceptor) {
    while (true) {
      auto accepted = co_await acceptor.async_accept(kAwait);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(acceptor.get_executor(),
                     Session(server, std::move(std::get<1>(accepted))),
                     asio::detached);
    }
  }
};

RelayServer::RelayServer(std::string greeting)
    : greeting_(std::move(greeting)) {
  tcp::acceptor acceptor(io_.context());
  // Port 0 lets the system pick a free port, read back after the bind.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_.context(), Impl::Accept(*this, std::move(acceptor)),
                 asio::detached);
  io_.Start();
}

RelayServer::~RelayServer() { io_.Stop(); }

std::string RelayServer::url() const {
  return fmt::format("ws://127.0.0.1:{}/tunnel", port_);
}

std::size_t RelayServer::sessions() {
  const std::lock_guard lock(mu_);
  return sessions_.size();
}

// Closed sessions stay in the list, so an index keeps naming the same session.
std::shared_ptr<RelaySession> RelayServer::WaitForSession(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return sessions_.size() > index; })) {
    return nullptr;
  }
  return sessions_[index];
}

}  // namespace qv::bench
