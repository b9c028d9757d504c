/*
 * Queues messages up to a byte limit for a single writer that sends them in order. A Push that
 * finds no writer returns kStartWriter, and its caller must then run Drain, which alone resets
 * writing_.
 */
#include "common/write_queue.h"

namespace qv {

WriteQueue::PushResult WriteQueue::Push(std::string message) {
  if (closed_) return PushResult::kClosed;
  // Subtracting avoids overflow, as queued_bytes_ never exceeds the limit.
  if (message.size() > max_queued_bytes_ - queued_bytes_) {
    return PushResult::kOverLimit;
  }
  queued_bytes_ += message.size();
  messages_.push_back(std::move(message));
  if (writing_) return PushResult::kQueued;
  writing_ = true;
  return PushResult::kStartWriter;
}

boost::asio::awaitable<boost::system::error_code> WriteQueue::Drain(
    const WriteFn& write) {
  boost::system::error_code failure;
  while (!messages_.empty() && !closed_) {
    // Stays put until popped: the write reads from it.
    const std::string& message = messages_.front();
    const boost::system::error_code ec = co_await write(message);
    if (ec) {
      failure = ec;
      closed_ = true;
      break;
    }
    // The size is read before the pop destroys the message.
    queued_bytes_ -= message.size();
    messages_.pop_front();
  }
  // Whatever is left can no longer be sent.
  if (closed_) Clear();
  writing_ = false;
  co_return failure;
}

void WriteQueue::Close() {
  closed_ = true;
  // A write in progress still reads the front message, so Drain clears the queue afterwards.
  if (!writing_) Clear();
}

void WriteQueue::Clear() {
  messages_.clear();
  queued_bytes_ = 0;
}

}  // namespace qv
