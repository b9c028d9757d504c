#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace bench {

/// An io_context run by one dedicated thread. The owner calls Stop() in its
/// destructor before anything the pending handlers refer to goes away: the
/// context is destroyed there, freeing every suspended coroutine.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return *context_; }
  /// Starts the thread; call once everything the handlers use is set up.
  void Start();
  /// Idempotent.
  void Stop();

 private:
  std::optional<boost::asio::io_context> context_;
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_;
  std::thread thread_;
};

}  // namespace bench
