#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/local_harness.h"
#include "tunnel/client.h"

namespace qv::testing_support {

/// Tests whose relay connections go direct, whatever the environment of the
/// test run says: the proxy variables are cleared before each test.
class WithoutProxyVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
  }
};

/// Runs tunnel clients on the local harness's thread, as the session loop
/// would, and lets the test thread drive them with bounded waits.
class ClientHarness : public LocalHarness {
 public:
  using LocalHarness::LocalHarness;

  Result<std::shared_ptr<tunnel::Client>> Connect(
      const std::string& url, const std::string& key = "", int port = 1,
      std::chrono::milliseconds liveness = tunnel::kLiveness) {
    return Run(ConnectOn(url, key, port, liveness));
  }

  /// Starts Listen on the client thread; its result arrives in listen_result().
  void StartListen(std::shared_ptr<tunnel::Client> client) {
    boost::asio::co_spawn(
        io(),
        [this, client]() -> boost::asio::awaitable<void> {
          Error error = co_await client->Listen();
          const std::lock_guard lock(mu_);
          listen_result_ = error;
          cv_.notify_all();
        },
        boost::asio::detached);
  }

  std::optional<Error> WaitForListenEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return listen_result_.has_value(); });
    return listen_result_;
  }

  /// Closes and releases `client` on its own thread.
  void Close(std::shared_ptr<tunnel::Client>& client) {
    Run([](std::shared_ptr<tunnel::Client> c) -> boost::asio::awaitable<int> {
      c->Close();
      co_return 0;
    }(std::move(client)));
  }

  /// Sets on_event to record reports for WaitForEvent.
  struct Report {
    tunnel::Message msg;
    int status;
    std::int64_t latency_ms;
    std::string note;
  };
  void RecordEvents(tunnel::Client& client) {
    client.on_event = [this](const tunnel::Message& msg,
                             const local::Delivery& delivery,
                             const std::optional<SignatureVerdict>&,
                             std::uint64_t) {
      const std::lock_guard lock(mu_);
      reports_.push_back(
          {msg, delivery.status_code, delivery.latency.count(), delivery.note});
      cv_.notify_all();
    };
  }
  std::optional<Report> WaitForEvent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !reports_.empty(); }))
      return std::nullopt;
    Report report = std::move(reports_.front());
    reports_.pop_front();
    return report;
  }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<tunnel::Client>>> ConnectOn(
      std::string url, std::string key, int port,
      std::chrono::milliseconds liveness) {
    tunnel::Canceller cancel;
    const std::shared_ptr<local::LocalHttp> local = this->local();
    // Read at each attempt: tests set the proxy variables as they go.
    const auto proxies = tunnel::ProxyEnvironment::FromProcess();
    co_return co_await tunnel::Connect(url, key, local::LocalServerAt(port),
                                       local, proxies, cancel,
                                       liveness);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> listen_result_;
  std::deque<Report> reports_;
};

}  // namespace qv::testing_support
