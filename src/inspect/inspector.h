#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "inspect/event_store.h"
#include "inspect/event_stream.h"
#include "inspect/http_server.h"
#include "inspect/replay_request.h"
#include "local/exchange_watcher.h"
#include "local/http.h"

namespace qv::inspect {

/// Where the inspector listens and how it reaches the local server.
struct InspectorSettings {
  std::string ip = "127.0.0.1";  // a loopback address
  int first_port = 4040;         // the first port tried
  int last_port = 4049;          // the last one (== first_port: only it)
  int local_port = 0;            // the local server's, for replays
  /// Re-signs replays when a replay names no secret of its own (see
  /// Resign); empty: replays go as stored.
  std::string webhook_secret;
  /// Every API call must carry it (see PresentedToken); never empty.
  std::string access_token;
};

/// The inspector: keeps the events the tunnel sends to the local server (as
/// their ExchangeWatcher) and serves them to a page and a JSON API on a
/// loopback address, where they can be replayed. Everything runs on the
/// caller's event loop; nothing of it waits for a page.
class Inspector : public local::ExchangeWatcher,
                  public RequestHandler,
                  public std::enable_shared_from_this<Inspector> {
 public:
  /// Pages that follow the stream at once, and replays in flight at once:
  /// past these a request is refused (503, 429) before its body is read.
  static constexpr std::size_t kMaxFollowers = 8;
  static constexpr std::size_t kMaxReplays = 8;

  /// Told of each replay once it has ended, to write its event line.
  using ReplayReport = std::function<void(const SeenEvent& event)>;

  /// Listens and starts serving; fails when no port of the settings is free.
  static Result<std::shared_ptr<Inspector>> Start(
      boost::asio::any_io_executor executor, const InspectorSettings& settings,
      std::shared_ptr<local::LocalHttp> local, ReplayReport on_replay = {});

  Inspector(std::shared_ptr<HttpServer> server,
            const InspectorSettings& settings,
            std::shared_ptr<local::LocalHttp> local, ReplayReport on_replay);

  /// Stops listening and closes the pages' streams.
  void Stop();
  int port() const { return server_->port(); }
  /// For the banner's address only: it is shown nowhere else.
  const std::string& access_token() const { return access_token_; }
  const EventStore& store() const { return store_; }

  // local::ExchangeWatcher
  std::uint64_t Sending(std::string_view event_type, std::string_view provider,
                        local::LocalRequest& request) override;
  void Ended(std::uint64_t ticket, const local::Delivery& delivery) override;

  // RequestHandler
  Admission Admit(const HttpRequest& request) override;
  boost::asio::awaitable<std::optional<HttpResponse>> Handle(
      HttpRequest& request, boost::beast::tcp_stream& stream) override;

 private:
  std::shared_ptr<SeenEvent> Record(std::string_view event_type,
                                    std::string_view provider,
                                    std::optional<std::uint64_t> replay_of,
                                    local::LocalRequest& request);
  const SeenEvent* Finish(std::uint64_t id, const local::Delivery& delivery);
  void Tell(const SeenEvent& event);
  boost::asio::awaitable<HttpResponse> Replay(std::uint64_t id,
                                              const HttpRequest& request);

  std::shared_ptr<HttpServer> server_;
  const int local_port_;
  const std::string webhook_secret_;
  const std::string access_token_;
  std::shared_ptr<local::LocalHttp> local_;
  ReplayReport on_replay_;
  EventStore store_;
  EventStream stream_;
  std::shared_ptr<std::size_t> replays_in_flight_ =
      std::make_shared<std::size_t>(0);
};

}  // namespace qv::inspect
