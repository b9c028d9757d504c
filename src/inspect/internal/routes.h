#pragma once

// Internal to the inspector: only src/inspect/ and its tests include it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "inspect/http_server.h"
#include "inspect/inspector.h"

namespace qv::inspect {

/// The inspector's HTTP side: the page's files and the JSON API, in and
/// out. Each request is checked from its header (Host, the access token,
/// Origin, room for it) before any of its body is read; the events
/// themselves are the Inspector's.
class Routes : public RequestHandler {
 public:
  /// Pages that follow the stream at once, and replays in flight at once:
  /// past these a request is refused (503, 429) before its body is read.
  static constexpr std::size_t kMaxFollowers = 8;
  static constexpr std::size_t kMaxReplays = 8;

  explicit Routes(std::shared_ptr<Inspector> inspector);

  Admission Admit(const HttpRequest& request) override;
  boost::asio::awaitable<std::optional<HttpResponse>> Handle(
      HttpRequest& request, boost::beast::tcp_stream& stream) override;

 private:
  boost::asio::awaitable<HttpResponse> Replay(std::uint64_t id,
                                              const HttpRequest& request);

  std::shared_ptr<Inspector> inspector_;
  std::shared_ptr<std::size_t> replays_in_flight_ =
      std::make_shared<std::size_t>(0);
};

}  // namespace qv::inspect
