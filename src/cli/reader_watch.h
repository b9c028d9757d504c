#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>

namespace qv::cli {

/// Tells once the reader of standard output has gone: the reading end of a
/// pipe was closed (`| head -n 1` has read its line), or a socket was shut
/// down. A terminal or a file has no reader that could go; for them it
/// never tells. Lives on the event loop; cancels its wait when destroyed.
class ReaderWatch {
 public:
  ReaderWatch(boost::asio::any_io_executor executor,
              std::function<void()> on_gone);
  ReaderWatch(const ReaderWatch&) = delete;
  ReaderWatch& operator=(const ReaderWatch&) = delete;

 private:
  // An epoll set that watches standard output (see the constructor).
  boost::asio::posix::stream_descriptor watch_;
};

}  // namespace qv::cli
