#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/write_queue.h"
#include "harness/event_factory.h"
#include "harness/latency.h"
#include "support/io_thread.h"

namespace qv::bench {

class RelayServer;

/// One WebSocket session of the client with the relay side, already greeted.
/// Everything but Run happens on the server's thread.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  explicit RelaySession(boost::asio::any_io_executor executor);

  /// Pushes `count` events, keeping at most `in_flight` unanswered: a new one
  /// goes out when an answer comes. Returns when every event was answered,
  /// the connection failed or `deadline` passed. Call from one thread, one
  /// run at a time.
  RunStats Run(const EventFactory& events, std::size_t count,
               std::size_t in_flight, std::chrono::milliseconds deadline);

 private:
  friend class RelayServer;
  struct ActiveRun;
  struct Stream;  // the WebSocket stream, owned by the session's coroutine

  void Start(std::shared_ptr<ActiveRun> run);
  void SendEvent(ActiveRun& run);
  void Enqueue(std::string text);
  static boost::asio::awaitable<void> WriteQueued(
      std::shared_ptr<RelaySession> self);
  void OnMessage(std::string_view text);
  void OnClosed();
  void Finish();

  const boost::asio::any_io_executor executor_;
  Stream* stream_ = nullptr;  // null once the connection is gone
  WriteQueue outbox_;
  std::shared_ptr<ActiveRun> active_;
  std::size_t run_number_ = 0;
  std::size_t strays_ = 0;  // answers to no event of the current run
};

/// The relay side of the protocol on 127.0.0.1: accepts WebSocket upgrades
/// on any target, greets each session with `greeting`, then leaves the
/// session to its RelaySession.
class RelayServer {
 public:
  explicit RelayServer(std::string greeting);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int port() const { return port_; }
  std::string url() const;

  /// Sessions greeted so far.
  std::size_t sessions();
  /// The index-th session (0-based, in greeting order); nullptr on timeout.
  std::shared_ptr<RelaySession> WaitForSession(
      std::size_t index, std::chrono::milliseconds timeout);

 private:
  struct Impl;  // the accept and session coroutines

  const std::string greeting_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RelaySession>> sessions_;
  testing_support::IoThread io_;
};

}  // namespace qv::bench
