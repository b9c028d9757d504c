#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>

namespace qv {

/// The outgoing messages of one WebSocket connection and the one writer
/// that sends them: whole messages, in order, one write at a time (the
/// stream allows one write in flight; its own control frames go between
/// whole frames). Knows no stream: the writer is handed the function that
/// writes one message. Belongs to the connection's strand; the owner keeps
/// itself, and so the queue, alive while Drain runs.
class WriteQueue {
 public:
  /// Writes one whole message; an error ends the writing.
  using WriteFn =
      std::function<boost::asio::awaitable<boost::system::error_code>(
          const std::string& message)>;

  enum class PushResult {
    kQueued,       // the running writer takes it
    kStartWriter,  // queued; no writer runs: the caller starts Drain
    kClosed,       // dropped: the queue is closed
    kOverLimit,    // dropped: it would put the queue over its byte limit
  };

  /// `max_queued_bytes` bounds the messages waiting, the one being written
  /// included.
  explicit WriteQueue(
      std::size_t max_queued_bytes = std::numeric_limits<std::size_t>::max())
      : max_queued_bytes_(max_queued_bytes) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  [[nodiscard]] PushResult Push(std::string message);

  /// The writer: writes the queued messages with `write` until none is left
  /// or the queue is closed. A failed write closes the queue; its error is
  /// returned. Start it only when Push says so; `write` must outlive it.
  boost::asio::awaitable<boost::system::error_code> Drain(const WriteFn& write);

  /// Takes no more messages. The one being written stays until its write
  /// ends (the stream reads from it); the writer then drops the rest.
  void Close();

  bool closed() const { return closed_; }
  std::size_t queued_bytes() const { return queued_bytes_; }
  std::size_t size() const { return messages_.size(); }

 private:
  void Clear();

  const std::size_t max_queued_bytes_;
  std::deque<std::string> messages_;
  std::size_t queued_bytes_ = 0;  // sum of the sizes in messages_
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace qv
