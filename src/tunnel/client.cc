#include "tunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/exception_error.h"
#include "local/request.h"
#include "tunnel/dial.h"

namespace qv::tunnel {
namespace net = boost::asio;

Client::Client(net::any_io_executor executor, std::shared_ptr<Connection> conn,
               std::shared_ptr<LocalHttp> local,
               local::LocalServer local_server, ConnectedMsg greeting)
    : local_server(std::move(local_server)),
      local_port(this->local_server.port),
      tunnel_url(std::move(greeting.tunnel_url)),
      token(std::move(greeting.token)),
      anonymous(greeting.anonymous),
      executor_(std::move(executor)),
      conn_(std::move(conn)),
      local_(std::move(local)) {}

net::awaitable<Result<std::shared_ptr<Client>>> Connect(
    std::string_view server_url, std::string_view api_key,
    local::LocalServer local_server,
    const std::shared_ptr<LocalHttp>& local, ProxyEnvironment proxies,
    Canceller& cancel, std::chrono::steady_clock::duration liveness) {
  // Named, not temporaries: GCC 12 may destroy the temporaries of an
  // expression that holds a co_await twice.
  const std::string url = DialUrl(server_url, api_key);
  auto dialed = co_await Dial(url, proxies, kDialLimit, cancel, liveness);
  if (!dialed) {
    co_return std::unexpected(
        Wrap("failed to connect to Quorvanel", dialed.error()));
  }
  std::shared_ptr<Connection> conn = std::move(*dialed);
  cancel.OnCancel([conn] { conn->Close(); });
  const Result<std::string> first = co_await conn->Read();
  cancel.Clear();
  if (!first) {
    conn->Close();
    co_return std::unexpected(
        Wrap("failed to read connection message", first.error()));
  }
  auto greeting = DecodeConnected(*first);
  if (!greeting) {
    conn->Close();
    co_return std::unexpected(
        Wrap("invalid connection message", greeting.error()));
  }
  if (greeting->type == "error") {
    conn->Close();
    co_return std::unexpected(Error::Failure("server error: " + *first));
  }
  const auto executor = co_await net::this_coro::executor;
  co_return std::make_shared<Client>(executor, std::move(conn), local,
                                     local_server,
                                     std::move(*greeting));
}

net::awaitable<Error> Client::Listen() {
  auto self = shared_from_this();
  while (true) {
    Result<std::string> text = co_await conn_->Read();
    if (!text) co_return failure_ ? *failure_ : text.error();
    // Messages that are no event (control messages, invalid ones) are dropped.
    if (std::optional<Message> event = TakeEvent(std::move(*text)))
      Forward(std::move(*event));
  }
}

void Client::Close() { conn_->Close(); }

void Client::Forward(Message msg) {
  net::co_spawn(executor_, Deliver(shared_from_this(), std::move(msg)),
                [self = shared_from_this()](std::exception_ptr thrown) {
                  if (thrown) self->Fail(thrown);
                });
}

// An event that could not even be answered (an allocation failure, say)
// ends the session, as a failure of the connection would: the loop then
// reconnects instead of leaving the relay waiting.
void Client::Fail(const std::exception_ptr& thrown) {
  if (!failure_) failure_ = ExceptionError("handling an event", thrown);
  Close();
}

namespace {

// The local request for an event: its method, path, header fields and body
// go through the local engine's rules. The body moves into the request and
// the fields are freed, so an event in flight holds one copy of each; the
// report carries the rest of the message.
Result<local::LocalRequest> LocalRequestFor(
    Message& msg, const local::LocalServer& server) {
  auto request = local::BuildLocalRequest(msg.method, msg.path, msg.headers,
                                          std::move(msg.body), server);
  msg.body.clear();
  HeaderList().swap(msg.headers);
  return request;
}

}  // namespace

net::awaitable<void> Client::Deliver(std::shared_ptr<Client> self,
                                     Message msg) {
  const auto started = std::chrono::steady_clock::now();
  // Over the fields and body exactly as they arrived, before the request
  // takes them; checking changes nothing of what is sent.
  std::optional<SignatureVerdict> signature;
  if (self->check_signature)
    signature = self->check_signature(msg.headers, msg.body);
  Result<local::LocalRequest> request = LocalRequestFor(msg, self->local_server);
  if (!request) {
    // An event whose method or path cannot be sent is answered, not
    // reported.
    const local::Delivery refused = local::NotSent(request.error(), started);
    self->Respond(msg.request_id, refused.status_code, refused.body);
    if (request.error().code != Errc::kBadTarget)
      self->Report(msg, refused, signature, 0);
    co_return;
  }
  std::uint64_t ticket = 0;  // the watcher's, when it saw the request
  if (self->watcher) {
    ticket = self->watcher->Sending(msg.event_type, msg.provider, signature,
                                    *request);
  }
  const auto sent = request->started;
  const local::Delivery delivery = local::DeliveryOf(
      co_await self->local_->Exchange(std::move(*request)), sent);
  self->Respond(msg.request_id, delivery.status_code, delivery.body);
  if (ticket != 0) self->watcher->Ended(ticket, delivery);
  self->Report(msg, delivery, signature, ticket);
}

void Client::Respond(std::string_view request_id, int status_code,
                     std::string_view body) {
  conn_->Send(EncodeResponse({request_id, status_code, body}));
}

void Client::Report(const Message& msg, const local::Delivery& delivery,
                    const std::optional<SignatureVerdict>& signature,
                    std::uint64_t ticket) const {
  if (on_event) on_event(msg, delivery, signature, ticket);
}

}  // namespace qv::tunnel
