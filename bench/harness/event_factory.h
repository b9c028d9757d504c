#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::bench {

/// The secret the events are signed with, for a client told to check them.
inline constexpr std::string_view kBenchSecret = "whsec_bench-signing-secret";

/// The typical webhook event of the benchmarks: POST /bench with four header
/// fields, one a Stripe signature made with kBenchSecret when the factory
/// was made, and a JSON body of about 500 bytes. Builds the relay's message
/// for it and, for the direct baseline, the HTTP/1.1 request the client
/// would send for it.
class EventFactory {
 public:
  EventFactory();

  /// The relay's text message carrying this event under `request_id`.
  std::string Message(std::string_view request_id) const;
  /// The request for http://localhost:`port`/bench, as the client sends it.
  std::string HttpRequest(int port) const;

  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }

 private:
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string prefix_;  // the message up to the request id's value
  std::string suffix_;  // the message after it
};

}  // namespace qv::bench
