#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/await.h"
#include "tunnel/connection.h"

namespace qv::testing_support {

/// A relay connection for the tests of what sits above it (the client's
/// event handling, the session loop): hands out the messages pushed to it,
/// keeps those sent, and waits for more until the test drops it or the code
/// under test closes it. Belongs to the io_context of `executor`; call it
/// only from there.
class FakeConnection : public tunnel::Connection {
 public:
  explicit FakeConnection(boost::asio::any_io_executor executor)
      : wake_(executor) {}

  /// Queues a message for Read.
  void Push(std::string text) {
    inbox_.push_back(std::move(text));
    wake_.cancel();
  }
  /// The relay goes away: once the queued messages are read, reads fail.
  void Drop() {
    dropped_ = true;
    wake_.cancel();
  }

  boost::asio::awaitable<Result<std::string>> Read() override {
    while (inbox_.empty() && !closed_ && !dropped_) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(kAwait);
    }
    if (closed_ || inbox_.empty())
      co_return std::unexpected(
          Error::Failure("reading", closed_ ? "closed" : "eof"));
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    co_return text;
  }
  void Send(std::string text) override {
    if (!closed_) sent_.push_back(std::move(text));
  }
  void Close() override {
    closed_ = true;
    wake_.cancel();
  }

  bool closed() const { return closed_; }
  /// The messages sent before Close, in order.
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  std::deque<std::string> inbox_;
  std::vector<std::string> sent_;
  bool closed_ = false;
  bool dropped_ = false;
  boost::asio::steady_timer wake_;
};

}  // namespace qv::testing_support
