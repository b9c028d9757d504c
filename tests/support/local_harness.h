#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "local/http_client.h"

namespace qv::testing_support {

/// Runs the local HTTP client on an io_context of its own thread, as the
/// client's event loop would, and lets the test thread drive it with
/// bounded waits.
class LocalHarness {
 public:
  explicit LocalHarness(
      std::chrono::milliseconds exchange_limit = std::chrono::seconds(30),
      std::chrono::milliseconds idle_limit = local::LocalHttpClient::kIdleLimit,
      std::size_t held_limit = local::LocalHttpClient::kHeldLimit,
      std::shared_ptr<local::LocalTls> tls = nullptr)
      : local_(std::make_shared<local::LocalHttpClient>(
            io_.get_executor(), exchange_limit, idle_limit, held_limit,
            std::move(tls))),
        thread_([this] { io_.run(); }) {}
  ~LocalHarness() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  LocalHarness(const LocalHarness&) = delete;
  LocalHarness& operator=(const LocalHarness&) = delete;

  boost::asio::io_context& io() { return io_; }
  const std::shared_ptr<local::LocalHttpClient>& local() const {
    return local_;
  }

  /// Runs `work` on the harness's thread and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> work,
        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto future =
        boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("work on the harness did not finish in time");
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<local::LocalHttpClient> local_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace qv::testing_support
