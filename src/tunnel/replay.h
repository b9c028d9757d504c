#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/local_request.h"

namespace tunnel {

/// The local server's answer to one request, or why the exchange failed.
struct ReplayResult {
  bool ok = false;
  int status_code = 0;  // when ok
  std::string body;     // when ok: at most kBodyLimit bytes, decoded
  std::string error;    // when not ok: the HTTP client's description
  std::chrono::milliseconds latency{0};  // start to final header, or failure
};

/// Runs every local HTTP exchange on one thread with one libcurl multi
/// handle, whatever the number in flight: connections are kept alive and
/// reused, each exchange has a 30-second limit over all of it, redirects are
/// followed here (at most 10), bodies are cut at kBodyLimit bytes. Requests
/// never go through a proxy.
class ReplayEngine {
 public:
  static constexpr std::size_t kBodyLimit = 10240;
  static constexpr int kMaxRedirects = 10;

  /// Called on the engine's thread when an exchange ends; never called for
  /// exchanges still running when the engine is destroyed.
  using Completion = std::function<void(ReplayResult)>;

  explicit ReplayEngine(
      std::chrono::milliseconds time_limit = std::chrono::seconds(30));
  ~ReplayEngine();  // abandons exchanges in flight
  ReplayEngine(const ReplayEngine&) = delete;
  ReplayEngine& operator=(const ReplayEngine&) = delete;

  /// Starts an exchange; safe from any thread.
  void Submit(LocalRequest request, Completion done);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// Lifts the soft limit on open files to the hard limit, so that many
/// exchanges can be in flight at once.
void RaiseOpenFileLimit();

}  // namespace tunnel
