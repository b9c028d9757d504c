#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/signature_verdict.h"
#include "local/delivery.h"
#include "local/exchange_watcher.h"
#include "local/http.h"
#include "local/local_server.h"
#include "tunnel/connection.h"
#include "tunnel/dial.h"
#include "tunnel/records.h"

namespace qv::tunnel {

/// The seam through which a Client reaches the local server.
using local::LocalHttp;

/// One tunnel session with the relay: its connection, the local port and what
/// the greeting said. Lives on the io_context thread, where every local
/// exchange runs too; the session loop owns it, and every exchange still
/// running holds a share of it, so a finished session's events still
/// complete (their answers are dropped, their reports made).
class Client : public std::enable_shared_from_this<Client> {
 public:
  /// Reports a handled event: the message (without its body and header
  /// fields, which went to the local server), how its delivery ended, and
  /// what the check of its signature found (none: no secret applies), and
  /// the ticket the watcher gave its request (0 when no watcher saw one).
  using EventCallback = std::function<void(
      const Message&, const local::Delivery&,
      const std::optional<SignatureVerdict>&, std::uint64_t ticket)>;
  /// Checks an event's signature over its fields and body as they arrived;
  /// none when no secret applies.
  using SignatureCheck = std::function<std::optional<SignatureVerdict>(
      const HeaderList& fields, std::string_view body)>;

  Client(boost::asio::any_io_executor executor,
         std::shared_ptr<Connection> conn, std::shared_ptr<LocalHttp> local,
         local::LocalServer local_server, ConnectedMsg greeting);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Reads until the connection fails and returns that failure; starts one
  /// local exchange per event without waiting for it. Call once.
  boost::asio::awaitable<Error> Listen();
  /// Closes the network connection at once, without a closing handshake.
  void Close();

  const local::LocalServer local_server;  // where events go, and how
  const int local_port;                   // local_server.port
  const std::string tunnel_url;
  const std::string token;
  const bool anonymous;
  EventCallback on_event;  // set before Listen, never changed afterwards
  /// Sees each event's exchange (the inspector); set before Listen, if at
  /// all.
  std::shared_ptr<local::ExchangeWatcher> watcher;
  /// Run once per event, before anything else sees it; the verdict goes to
  /// the watcher and the report. Set before Listen, if at all.
  SignatureCheck check_signature;

 private:
  void Forward(Message msg);
  void Fail(const std::exception_ptr& thrown);
  /// Delivers one relayed event to the local server, answers the relay and
  /// reports it.
  static boost::asio::awaitable<void> Deliver(std::shared_ptr<Client> self,
                                              Message msg);
  void Respond(std::string_view request_id, int status_code,
               std::string_view body);
  void Report(const Message& msg, const local::Delivery& delivery,
              const std::optional<SignatureVerdict>& signature,
              std::uint64_t ticket) const;

  boost::asio::any_io_executor executor_;  // the thread conn belongs to
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<LocalHttp> local_;  // shared by the sessions of one run
  std::optional<Error> failure_;      // what ended the session from inside
};

/// Time allowed for TCP, proxy, TLS and the WebSocket upgrade together.
inline constexpr std::chrono::seconds kDialLimit{45};

/// Opens a session: dials `server_url` (with `api_key` as the "api_key" query
/// parameter when not empty) through the proxy that `proxies` names for it,
/// if any, and waits for the greeting as long as the relay shows it is alive
/// (see Dial and `liveness`). `cancel` ends the attempt from outside, closing
/// what is open.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> Connect(
    std::string_view server_url, std::string_view api_key,
    local::LocalServer local_server,
    const std::shared_ptr<LocalHttp>& local, ProxyEnvironment proxies,
    Canceller& cancel,
    std::chrono::steady_clock::duration liveness = kLiveness);

}  // namespace qv::tunnel
