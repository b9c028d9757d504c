#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "inspect/event_store.h"
#include "inspect/event_stream.h"
#include "inspect/http_server.h"
#include "inspect/replay_request.h"
#include "local/exchange_watcher.h"
#include "local/http.h"
#include "local/local_server.h"
#include "signature/resign.h"
#include "signature/secrets.h"

namespace qv::inspect {

/// Where the inspector listens and how it reaches the local server.
struct InspectorSettings {
  std::string ip = "127.0.0.1";  // a loopback address
  int first_port = 4040;         // the first port tried
  int last_port = 4049;          // the last one (== first_port: only it)
  local::LocalServer local_server;  // where replays go, by the same rules
  /// How the page's curl command reaches an https server as the client does:
  /// without a certificate check, or trusting this CA file too.
  bool local_tls_unchecked = false;
  std::string local_ca;
  /// Re-sign and check replays when a replay names no secret of its own
  /// (see signature::Resign); none: replays go as stored.
  signature::Secrets secrets;
  /// Every API call must carry it (see PresentedToken); never empty.
  std::string access_token;
};

/// A replay once its exchange has ended.
struct ReplayDone {
  std::shared_ptr<const SeenEvent> event;
  bool stored = true;  // false: dropped from the list meanwhile
  std::optional<signature::Resigning> resigning;
};

/// The inspector: keeps the events the tunnel sends to the local server (as
/// their ExchangeWatcher), tells the pages that follow them, and sends them
/// again. Its HTTP side is Routes, served on a loopback address. Everything
/// runs on the caller's event loop; nothing of it waits for a page.
class Inspector : public local::ExchangeWatcher,
                  public std::enable_shared_from_this<Inspector> {
 public:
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
  const local::LocalServer& local_server() const { return local_server_; }
  bool local_tls_unchecked() const { return local_tls_unchecked_; }
  const std::string& local_ca() const { return local_ca_; }
  /// For the banner's address only: it is shown nowhere else.
  const std::string& access_token() const { return access_token_; }
  const EventStore& store() const { return store_; }
  EventStream& stream() { return stream_; }

  /// Forgets every event and tells the pages.
  void Clear();
  /// Sends `original` again with `overrides` through the same local client
  /// as the tunnel's events, records it and reports it; the relay is not
  /// involved. Fails only when the request cannot be made.
  boost::asio::awaitable<Result<ReplayDone>> Replay(
      std::shared_ptr<const SeenEvent> original, ReplayOverrides overrides);

  // local::ExchangeWatcher
  std::uint64_t Sending(std::string_view event_type, std::string_view provider,
                        const std::optional<SignatureVerdict>& signature,
                        local::LocalRequest& request) override;
  void Ended(std::uint64_t ticket, const local::Delivery& delivery) override;

 private:
  std::shared_ptr<SeenEvent> Record(std::string_view event_type,
                                    std::string_view provider,
                                    std::optional<std::uint64_t> replay_of,
                                    std::optional<SignatureVerdict> signature,
                                    local::LocalRequest& request);
  const SeenEvent* Finish(std::uint64_t id, const local::Delivery& delivery);
  void Tell(const SeenEvent& event);

  std::shared_ptr<HttpServer> server_;
  const local::LocalServer local_server_;
  const bool local_tls_unchecked_;
  const std::string local_ca_;
  const signature::Secrets secrets_;
  const std::string access_token_;
  std::shared_ptr<local::LocalHttp> local_;
  ReplayReport on_replay_;
  EventStore store_;
  EventStream stream_;
};

}  // namespace qv::inspect
