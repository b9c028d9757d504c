#include "cli/session.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cli/reader_watch.h"
#include "cli/session_loop.h"
#include "cli/shown_event.h"
#include "common/env.h"
#include "common/exception_error.h"
#include "inspect/access_token.h"
#include "inspect/inspector.h"
#include "local/http_client.h"
#include "signature/secrets.h"
#include "signature/verify.h"
#include "tunnel/client.h"
#include "tunnel/proxy_selection.h"
#include "tunnel/relay_url.h"

namespace qv::cli {
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Without a port named, the inspector takes the first free one from 4040
// to this.
constexpr int kLastDefaultPort = 4049;

// Lifts the soft limit on open files to the hard limit, so that many local
// exchanges can be in flight at once.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Gives large blocks (a message of up to 32 MiB and its copies) pages of
// their own, handed back to the system when freed. By default glibc raises
// that threshold after the first large block is freed, and then keeps up to
// twice as much in its heap for good.
void ReturnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// The wall clock in seconds, as signature timestamps count.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The inspector, when asked for and its address is free; a taken address is
// said, and the tunnel runs without it.
std::shared_ptr<inspect::Inspector> StartInspector(
    const ListenSettings& settings, const signature::Secrets& secrets,
    net::any_io_executor executor, std::shared_ptr<local::LocalHttp> local,
    const display::Output& output) {
  if (!settings.inspect) return nullptr;
  const inspect::InspectAddress& address = *settings.inspect;
  Result<std::string> token = settings.inspect_token.empty()
                                  ? inspect::NewAccessToken()
                                  : settings.inspect_token;
  if (!token) {
    output.Warning("Inspector not started: " + token.error().message(),
                   display::WarningLook::kError);
    return nullptr;
  }
  inspect::InspectorSettings inspector{
      .ip = address.host == "localhost" ? "127.0.0.1" : address.host,
      .first_port = address.port,
      .last_port = address.port_named ? address.port : kLastDefaultPort,
      .local_server = LocalServerOf(settings),
      .local_tls_unchecked = settings.local_insecure,
      .local_ca = settings.local_ca,
      .secrets = secrets,
      .access_token = std::move(*token)};
  auto started = inspect::Inspector::Start(
      std::move(executor), inspector, std::move(local),
      [&output](const inspect::SeenEvent& replay) {
        ShowReplay(output, replay);
      });
  if (!started) {
    output.Warning("Inspector not started: " + started.error().message(),
                   display::WarningLook::kError);
    return nullptr;
  }
  return *started;
}

// The page's address with the token, which the page passes on to the API.
std::string InspectorUrl(const ListenSettings& settings,
                         const inspect::Inspector& inspector) {
  inspect::InspectAddress bound = *settings.inspect;
  bound.port = inspector.port();
  return inspect::InspectUrl(bound) + "/?token=" + inspector.access_token();
}

}  // namespace

bool SendsKeyUnencrypted(const ListenSettings& settings) {
  if (settings.api_key.empty()) return false;
  const auto endpoint = tunnel::ParseEndpoint(settings.server_endpoint);
  return endpoint && !endpoint->tls && !tunnel::IsLoopbackHost(endpoint->host);
}

net::awaitable<bool> IsPortOpen(local::LocalServer server) {
  return local::IsLocalPortOpen(std::move(server), 2s);
}

local::LocalServer LocalServerOf(const ListenSettings& settings) {
  return {.host = settings.local_host,
          .port = settings.port,
          .https = settings.local_https,
          .keep_content_type = settings.keep_content_type};
}

Result<std::shared_ptr<local::LocalTls>> LocalTlsOf(
    const ListenSettings& settings) {
  if (!settings.local_https) return nullptr;
  return local::LocalTls::Make(
      {.ca_file = settings.local_ca, .insecure = settings.local_insecure});
}

bool Run(const ListenSettings& settings,
         std::shared_ptr<local::LocalTls> local_tls,
         const display::Output& output) {
  RaiseOpenFileLimit();
  ReturnLargeBlocksWhenFreed();
  // A program reads the JSON lines: when it goes away, the write fails with
  // EPIPE instead of killing the client, and the loop stops on its own.
  const bool for_a_program = output.shows_exchanges();
  if (for_a_program) std::signal(SIGPIPE, SIG_IGN);
  if (SendsKeyUnencrypted(settings)) {
    output.Warning(
        "Your API key travels unencrypted: the relay URL is ws://, not wss://",
        display::WarningLook::kInfo);
  }
  net::io_context io(1);
  bool stopped_by_signal = true;
  {
    // Read once, like the rest of the environment; they stay here (the
    // checks refer to them) and in the inspector, and go nowhere but into
    // signatures.
    const signature::Secrets secrets = signature::Secrets::FromEnvironment();
    // Shared by the sessions of this run. The connect function keeps it as
    // a LocalHttp: Connect holds a reference to it while it runs.
    const local::LocalServer local_server = LocalServerOf(settings);
    const std::shared_ptr<local::LocalHttp> local =
        std::make_shared<local::LocalHttpClient>(
            io.get_executor(), local::LocalHttpClient::kTimeLimit,
            local::LocalHttpClient::kIdleLimit,
            local::LocalHttpClient::kHeldLimit, std::move(local_tls));
    // The environment is read once: it does not change while we run.
    const tunnel::ProxyEnvironment proxies =
        tunnel::ProxyEnvironment::FromProcess();
    ConnectFunction connect = [&settings, &local_server, local,
                               proxies](tunnel::Canceller& cancel) {
      return tunnel::Connect(settings.server_endpoint, settings.api_key,
                             local_server, local, proxies, cancel);
    };
    SessionLoop loop(
        io.get_executor(), settings.port, std::move(connect),
        [&local_server](int) { return IsPortOpen(local_server); }, output);
    if (local_server.https || !local::IsDefaultHost(local_server)) {
      loop.NameLocalServer(local::OriginUrl(local_server),
                           local::HostField(local_server),
                           settings.local_insecure);
    }
    if (!secrets.empty()) {
      loop.CheckSignatures(
          [&secrets](const local::HeaderList& fields, std::string_view body) {
            return signature::Verify(fields, body, secrets, UnixNow());
          });
    }
    const std::shared_ptr<inspect::Inspector> inspector =
        StartInspector(settings, secrets, io.get_executor(), local, output);
    std::optional<ReaderWatch> reader;
    if (for_a_program) {
      reader.emplace(io.get_executor(), [&loop] { loop.RequestStop(SIGPIPE); });
    }
    if (inspector) loop.Inspect(inspector, InspectorUrl(settings, *inspector));
    net::co_spawn(io, loop.Run(), [&](std::exception_ptr thrown) {
      // Nothing should reach this; if something does, say so, never a
      // silent exit 0.
      if (thrown) {
        output.Warning(ExceptionError("Stopped", thrown).message(),
                       display::WarningLook::kError);
        stopped_by_signal = false;
      }
      io.stop();
    });
    while (true) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        loop.FailCurrentSession(e.what());
      } catch (...) {
        loop.FailCurrentSession("unknown exception");
      }
      io.restart();
    }
    if (inspector) inspector->Stop();
    if (loop.abandoned_attempt()) {
      // Tearing the loop down would wait for the lookup thread; the goodbye
      // is written (straight to the descriptor) and nothing else needs
      // saving.
      std::_Exit(0);
    }
  }
  // The goodbye is written, and the loop's signal set, now gone, restored
  // the default actions: a later SIGINT or SIGTERM (a second Ctrl+C, or the
  // copy that npx forwards of the terminal's) would kill the process on its
  // way out, with a status other than 0. Any thread may take it (Asio's
  // resolver thread does not block signals), so ignore them process-wide.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  return stopped_by_signal;
}

}  // namespace qv::cli
