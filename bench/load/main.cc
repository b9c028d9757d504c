// Whole-program load benchmark. Plays the relay (a WebSocket server) and the
// local web server on loopback, runs the real client between them, and
// pushes events through it with a fixed number in flight; then sends the same
// requests straight to the local server with the same concurrency, the limit
// a relay client can approach. Prints both and their ratio per concurrency.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/client_launch.h"
#include "common/direct_client.h"
#include "common/event_factory.h"
#include "common/flags.h"
#include "common/latency.h"
#include "common/local_server.h"
#include "common/proc_stats.h"
#include "common/relay_server.h"
#include "common/table.h"
#include "common/watchdog.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRunDeadline = std::chrono::milliseconds(120s);

std::string Fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

std::string Problems(const bench::RunStats& run) {
  std::string out;
  if (run.errors) out += fmt::format(" {} errors", run.errors);
  if (run.answered != run.sent)
    out += fmt::format(" {} of {} answered", run.answered, run.sent);
  if (run.timed_out) out += " timed out";
  if (run.broken) out += " connection broken";
  return out;
}

int Main(int argc, char** argv) {
  const bench::Flags flags(
      argc, argv, {"client", "events", "warmup", "concurrency", "timeout"});
  const std::string client_path =
      flags.String("client", bench::DefaultClientPath());
  const auto events = static_cast<std::size_t>(flags.Number("events", 20000));
  const auto warmup = static_cast<std::size_t>(flags.Number("warmup", 2000));
  const std::vector<long> levels = flags.Numbers("concurrency", {1, 16, 256});
  const bench::Watchdog watchdog(std::chrono::seconds(flags.Number("timeout", 900)));

  const long hard_limit = bench::RaiseOpenFileLimit();
  const std::string load_before = bench::LoadAverage();
  const bench::EventFactory factory;
  bench::LocalServer local;
  bench::RelayServer relay{std::string(bench::kGreeting)};

  auto client = bench::StartClient(client_path, relay.url(), local.port());
  if (!client->WaitForOutput(bench::kBannerLine, 10s)) {
    fmt::print(stderr, "load: the client printed no banner within 10 s\n");
    return 2;
  }
  auto session = relay.WaitForSession(0, 5s);
  if (!session) {
    fmt::print(stderr, "load: the client opened no session\n");
    return 2;
  }

  fmt::print("getquorvanel load: {} events per run after {} warm-up, "
             "event body {} B, 4 header fields\n",
             events, warmup, factory.body().size());
  fmt::print("client {} (pid {}), open-file hard limit {}, {} at start\n\n",
             client_path, client->pid(), hard_limit, load_before);

  const std::string request = factory.HttpRequest(local.port());
  bench::Table table({"C", "tunnel ev/s", "p50 us", "p99 us", "direct req/s",
                      "p50 us", "p99 us", "ratio", "added p50 us",
                      "client CPU us/ev", "errors"});
  bool clean = true;
  for (const long level : levels) {
    const auto c = static_cast<std::size_t>(level);
    const std::size_t warm = std::max(warmup, 4 * c);
    // Warm-up opens the connections and fills the allocators of both paths.
    const bench::RunStats tunnel_warm = session->Run(factory, warm, c, kRunDeadline);
    const bench::RunStats direct_warm =
        bench::RunDirect(local.port(), request, warm, c, kRunDeadline);

    const double cpu_before = bench::CpuSeconds(client->pid()).value_or(0);
    const bench::RunStats tunnel = session->Run(factory, events, c, kRunDeadline);
    const double cpu_used = bench::CpuSeconds(client->pid()).value_or(0) - cpu_before;
    const bench::RunStats direct =
        bench::RunDirect(local.port(), request, events, c, kRunDeadline);

    const bench::LatencySummary t = bench::Summarize(tunnel.round_trips_ns);
    const bench::LatencySummary d = bench::Summarize(direct.round_trips_ns);
    const std::size_t errors = tunnel.errors + direct.errors +
                               tunnel_warm.errors + direct_warm.errors;
    table.AddRow({std::to_string(c), Fixed(tunnel.PerSecond(), 0),
                  Fixed(t.p50_us, 0), Fixed(t.p99_us, 0),
                  Fixed(direct.PerSecond(), 0), Fixed(d.p50_us, 0),
                  Fixed(d.p99_us, 0),
                  Fixed(direct.PerSecond() > 0
                            ? tunnel.PerSecond() / direct.PerSecond()
                            : 0,
                        2),
                  Fixed(t.p50_us - d.p50_us, 0),
                  Fixed(tunnel.answered ? cpu_used * 1e6 / tunnel.answered : 0, 1),
                  std::to_string(errors)});
    for (const auto& [name, run] :
         {std::pair{"tunnel warm-up", &tunnel_warm}, {"direct warm-up", &direct_warm},
          {"tunnel", &tunnel}, {"direct", &direct}}) {
      if (!run->Clean()) {
        clean = false;
        fmt::print(stderr, "load: C={} {}:{}\n", c, name, Problems(*run));
      }
    }
  }
  fmt::print("{}", table.Render());
  fmt::print("\nratio = tunnel ev/s / direct req/s; added p50 = tunnel p50 - "
             "direct p50; {} at end\n",
             bench::LoadAverage());
  client->Stop(2s);
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "load: {}\n", e.what());
    return 2;
  }
}
