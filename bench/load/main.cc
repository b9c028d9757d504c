// Whole-program load benchmark. Plays the relay (a WebSocket server) and the
// local web server on loopback, runs the real client between them, and
// pushes events through it with a fixed number in flight; then sends the same
// requests straight to the local server with the same concurrency, the limit
// a relay client can approach; then pushes the same events to a stand-in
// client that answers each at once, the limit this driver's relay side
// allows. Prints the three and the ratios per concurrency, then the same
// rounds through clients with other settings, one of them delivering over
// HTTPS to a TLS local server.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/client_launch.h"
#include "harness/direct_client.h"
#include "harness/event_factory.h"
#include "harness/flags.h"
#include "harness/latency.h"
#include "harness/local_server.h"
#include "harness/proc_stats.h"
#include "harness/relay_server.h"
#include "harness/table.h"
#include "harness/watchdog.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRunDeadline = std::chrono::milliseconds(120s);

std::string Fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

std::string Problems(const qv::bench::RunStats& run) {
  std::string out;
  if (run.errors) out += fmt::format(" {} errors", run.errors);
  if (run.answered != run.sent)
    out += fmt::format(" {} of {} answered", run.answered, run.sent);
  if (run.timed_out) out += " timed out";
  if (run.broken) out += " connection broken";
  return out;
}

// A client started with other settings than the plain one and run with the
// same events in the same rounds, for what those settings cost: its figures
// per round, and a row of medians set against the plain client's CPU.
struct Variant {
  std::string name;  // "inspector on", as the tables and messages say it
  std::unique_ptr<qv::bench::ChildProcess> client;
  std::shared_ptr<qv::bench::RelaySession> session;
  std::vector<double> rate, p50, p99, cpu, output;  // one per round
  std::size_t errors = 0;

  // Runs `events` through it at concurrency `c`, keeping its figures.
  qv::bench::RunStats Measure(const qv::bench::EventFactory& factory,
                              std::size_t events, std::size_t c) {
    const double cpu_before =
        qv::bench::CpuSeconds(client->pid()).value_or(0);
    const std::size_t output_before = client->output_bytes();
    qv::bench::RunStats run = session->Run(factory, events, c, kRunDeadline);
    const double cpu_used =
        qv::bench::CpuSeconds(client->pid()).value_or(0) - cpu_before;
    const qv::bench::LatencySummary latency =
        qv::bench::Summarize(run.round_trips_ns);
    errors += run.errors;
    rate.push_back(run.PerSecond());
    p50.push_back(latency.p50_us);
    p99.push_back(latency.p99_us);
    const auto answered = static_cast<double>(run.answered);
    cpu.push_back(run.answered ? cpu_used * 1e6 / answered : 0);
    output.push_back(run.answered
                         ? static_cast<double>(client->output_bytes() -
                                               output_before) /
                               answered
                         : 0);
    return run;
  }

  // The medians of this level's rounds; `plain_cpu` is the plain client's.
  // `extra` columns go before the errors.
  std::vector<std::string> Row(
      std::size_t c, double plain_cpu, bool with_output,
      const std::vector<std::string>& extra = {}) const {
    using qv::bench::Median;
    std::vector<std::string> row{
        std::to_string(c), Fixed(Median(rate), 0), Fixed(Median(p50), 0),
        Fixed(Median(p99), 0), Fixed(Median(cpu), 1),
        Fixed(plain_cpu > 0 ? 100 * (Median(cpu) / plain_cpu - 1) : 0, 1)};
    if (with_output) row.push_back(Fixed(Median(output), 0));
    row.insert(row.end(), extra.begin(), extra.end());
    row.push_back(std::to_string(errors));
    return row;
  }

  void NextLevel() {
    for (std::vector<double>* figures : {&rate, &p50, &p99, &cpu, &output}) {
      figures->clear();
    }
    errors = 0;
  }
};

// Starts a variant: the client with `extra` arguments and `env`, forwarding
// to `local_port`, waited for until it printed `ready` and opened its
// session. None, said on stderr, when it did not.
std::optional<Variant> StartVariant(std::string name, const std::string& path,
                                    qv::bench::RelayServer& relay,
                                    int local_port,
                                    const std::vector<std::string>& extra,
                                    const qv::bench::ChildProcess::Env& env,
                                    std::string_view ready) {
  const std::size_t index = relay.sessions();
  Variant variant{.name = std::move(name),
                  .client = qv::bench::StartClient(path, relay.url(),
                                                   local_port, extra, env)};
  if (!variant.client->WaitForOutput(ready, 10s)) {
    fmt::print(stderr, "load: the client with {} printed nothing within 10 s\n",
               variant.name);
    return std::nullopt;
  }
  variant.session = relay.WaitForSession(index, 5s);
  if (!variant.session) {
    fmt::print(stderr, "load: the client with {} opened no session\n",
               variant.name);
    return std::nullopt;
  }
  return variant;
}

int Main(int argc, char** argv) {
  const qv::bench::Flags flags(argc, argv,
                               {"client", "standin", "events", "warmup",
                                "concurrency", "repeat", "timeout"});
  const std::string client_path =
      flags.String("client", qv::bench::DefaultClientPath());
  const std::string standin_path =
      flags.String("standin", qv::bench::DefaultStandInPath());
  const auto events = static_cast<std::size_t>(flags.Number("events", 20000));
  const auto warmup = static_cast<std::size_t>(flags.Number("warmup", 2000));
  const std::vector<long> levels = flags.Numbers("concurrency", {1, 16, 256});
  const long repeat = std::max(1L, flags.Number("repeat", 3));
  const std::chrono::seconds timeout(flags.Number("timeout", 900));
  const qv::bench::Watchdog watchdog(timeout);

  const long hard_limit = qv::bench::RaiseOpenFileLimit();
  const std::string load_before = qv::bench::LoadAverage();
  const qv::bench::EventFactory factory;
  qv::bench::LocalServer local;
  qv::bench::RelayServer relay{std::string(qv::bench::kGreeting)};

  auto client = qv::bench::StartClient(client_path, relay.url(), local.port());
  if (!client->WaitForOutput(qv::bench::kBannerLine, 10s)) {
    fmt::print(stderr, "load: the client printed no banner within 10 s\n");
    return 2;
  }
  auto session = relay.WaitForSession(0, 5s);
  if (!session) {
    fmt::print(stderr, "load: the client opened no session\n");
    return 2;
  }
  // The stand-in's session comes next; the client's stays open and idle
  // while the stand-in runs, and the other way round.
  auto standin = qv::bench::StartStandIn(standin_path, relay.url(), timeout);
  auto standin_session = relay.WaitForSession(relay.sessions(), 5s);
  if (!standin_session) {
    fmt::print(stderr, "load: the stand-in client opened no session\n");
    return 2;
  }

  // Three more clients with the same events: with `--format json` (each
  // event written as a JSON line with its request and answer, bodies
  // included), with the inspector on (no page open: what keeping the events
  // costs), and with a webhook secret set (each event's signature checked on
  // arrival).
  std::optional<Variant> json =
      StartVariant("json", client_path, relay, local.port(),
                   {"--format", "json"}, {}, R"("type":"session")");
  if (!json) return 2;
  std::optional<Variant> inspected = StartVariant(
      "inspector on", client_path, relay, local.port(),
      {fmt::format("--inspect=127.0.0.1:{}", qv::bench::FreeLoopbackPort())},
      {}, qv::bench::kBannerLine);
  if (!inspected) return 2;
  std::optional<Variant> checking = StartVariant(
      "secret set", client_path, relay, local.port(), {},
      {{"QUORVANEL_WEBHOOK_SECRET", std::string(qv::bench::kBenchSecret)}},
      qv::bench::kBannerLine);
  if (!checking) return 2;
  // And one delivering over HTTPS to a second local server, with TLS, whose
  // certificate a CA of this run signed; only that client trusts it. A
  // client without those options (a usage error, or plain HTTP to the TLS
  // server) is left out, said on stderr; the other tables still come.
  const qv::testing_support::TestCa ca;
  qv::bench::LocalServer tls_local(
      qv::bench::LocalServer::Tls{ca.server_cert_pem(), ca.server_key_pem()});
  std::optional<Variant> https =
      StartVariant("local https", client_path, relay, tls_local.port(),
                   {"--local-https", "--local-ca", ca.ca_file()}, {},
                   qv::bench::kBannerLine);
  std::string https_skipped;  // Why there is no https variant.
  if (!https) {
    https_skipped =
        "the client did not start with --local-https --local-ca FILE (its "
        "own message, if any, is above)";
  } else if (const qv::bench::RunStats first =
                 https->session->Run(factory, 1, 1, 10s);
             !first.Clean() || tls_local.tls_handshakes() == 0) {
    https_skipped = fmt::format(
        "a first event through the client with --local-https was not "
        "answered 200 over TLS ({} answered, {} errors; the TLS local server "
        "completed {} handshakes, {} failed)",
        first.answered, first.errors, tls_local.tls_handshakes(),
        tls_local.tls_failures());
    https->client->Stop(2s);
    https.reset();
  }
  if (!https) {
    fmt::print(stderr, "load: skipping the --local-https rows: {}\n",
               https_skipped);
  }
  std::vector<Variant*> variants{&*inspected, &*checking, &*json};
  if (https) variants.push_back(&*https);

  fmt::print(
      "getquorvanel load: {} events per run, median of {} runs, after "
      "{} warm-up; event body {} B, 4 header fields (one a Stripe "
      "signature)\n",
      events, repeat, warmup, factory.body().size());
  fmt::print(
      "client {} (pid {}), stand-in {} (pid {}),\nopen-file hard "
      "limit {}, {} at start\n\n",
      client_path, client->pid(), standin_path, standin->pid(), hard_limit,
      load_before);

  const std::string request = factory.HttpRequest(local.port());
  qv::bench::Table table({"C", "tunnel ev/s", "p50 us", "p99 us",
                          "direct req/s", "p50 us", "p99 us", "ceiling ev/s",
                          "p50 us", "p99 us", "ratio", "tunnel / ceiling",
                          "added p50 us", "client CPU us/ev",
                          "stand-in CPU us/ev", "driver CPU us/ev",
                          "busy % (others)", "new conns", "errors"});
  qv::bench::Table inspector_table({"C", "inspector on ev/s", "p50 us",
                                    "p99 us", "client CPU us/ev",
                                    "vs off CPU %", "errors"});
  qv::bench::Table secret_table({"C", "secret set ev/s", "p50 us", "p99 us",
                                 "client CPU us/ev", "vs no secret CPU %",
                                 "errors"});
  qv::bench::Table json_table({"C", "json ev/s", "p50 us", "p99 us",
                               "client CPU us/ev", "vs text CPU %",
                               "output B/ev", "errors"});
  qv::bench::Table https_table({"C", "local https ev/s", "p50 us", "p99 us",
                                "client CPU us/ev", "vs http CPU %",
                                "new TLS handshakes", "resumed", "errors"});
  bool clean = true;
  auto check = [&](std::size_t c, const char* name,
                   const qv::bench::RunStats& run) {
    if (run.Clean()) return;
    clean = false;
    fmt::print(stderr, "load: C={} {}:{}\n", c, name, Problems(run));
  };
  for (const long level : levels) {
    const auto c = static_cast<std::size_t>(level);
    const std::size_t warm = std::max(warmup, 4 * c);
    // Warm-up opens the connections and fills the allocators of both paths.
    check(c, "tunnel warm-up", session->Run(factory, warm, c, kRunDeadline));
    check(c, "direct warm-up",
          qv::bench::RunDirect(local.port(), request, warm, c, kRunDeadline));
    check(c, "ceiling warm-up",
          standin_session->Run(factory, warm, c, kRunDeadline));
    for (Variant* variant : variants) {
      variant->NextLevel();
      check(c, (variant->name + " warm-up").c_str(),
            variant->session->Run(factory, warm, c, kRunDeadline));
    }

    // Rounds alternate tunnel, direct and ceiling so that all see the same
    // machine; each figure is the median over the rounds.
    std::vector<double> t_rate, t_p50, t_p99, d_rate, d_p50, d_p99, c_rate,
        c_p50, c_p99, cpu, standin_cpu, own_cpu, busy, others, conns;
    std::size_t errors = 0;
    // Handshakes the TLS local server completed during the measured runs:
    // none while the client's keep-alive pool holds.
    std::uint64_t tls_new = 0;
    std::uint64_t tls_resumed = 0;
    for (long round = 0; round < repeat; ++round) {
      // Next to the tunnel run, before it in half of the rounds and after it
      // in the others, so that both see the machine alike: the difference is
      // what checking costs.
      const auto run_checking = [&] {
        check(c, "secret set", checking->Measure(factory, events, c));
      };
      if (round % 2 == 1) run_checking();
      local.ResetCounters();
      const double cpu_before =
          qv::bench::CpuSeconds(client->pid()).value_or(0);
      const double own_before = qv::bench::CpuSeconds(getpid()).value_or(0);
      const qv::bench::CpuTimes machine_before = qv::bench::MachineCpuTimes();
      const qv::bench::RunStats tunnel =
          session->Run(factory, events, c, kRunDeadline);
      const double cpu_used =
          qv::bench::CpuSeconds(client->pid()).value_or(0) - cpu_before;
      const double own_used =
          qv::bench::CpuSeconds(getpid()).value_or(0) - own_before;
      const qv::bench::CpuTimes machine_after = qv::bench::MachineCpuTimes();
      busy.push_back(100 * qv::bench::BusyShare(machine_before, machine_after));
      others.push_back(100 * qv::bench::OtherShare(machine_before,
                                                   machine_after,
                                                   cpu_used + own_used));
      // Connections the client opened to the local server during the run:
      // 0 when its keep-alive pool holds.
      conns.push_back(static_cast<double>(local.connections()));
      if (round % 2 == 0) run_checking();

      const qv::bench::RunStats direct =
          qv::bench::RunDirect(local.port(), request, events, c, kRunDeadline);
      const double standin_before =
          qv::bench::CpuSeconds(standin->pid()).value_or(0);
      const qv::bench::RunStats ceiling =
          standin_session->Run(factory, events, c, kRunDeadline);
      const double standin_used =
          qv::bench::CpuSeconds(standin->pid()).value_or(0) - standin_before;
      check(c, "tunnel", tunnel);
      check(c, "direct", direct);
      check(c, "ceiling", ceiling);
      errors += tunnel.errors + direct.errors + ceiling.errors;

      const qv::bench::LatencySummary t =
          qv::bench::Summarize(tunnel.round_trips_ns);
      const qv::bench::LatencySummary d =
          qv::bench::Summarize(direct.round_trips_ns);
      const qv::bench::LatencySummary e =
          qv::bench::Summarize(ceiling.round_trips_ns);
      t_rate.push_back(tunnel.PerSecond());
      t_p50.push_back(t.p50_us);
      t_p99.push_back(t.p99_us);
      d_rate.push_back(direct.PerSecond());
      d_p50.push_back(d.p50_us);
      d_p99.push_back(d.p99_us);
      c_rate.push_back(ceiling.PerSecond());
      c_p50.push_back(e.p50_us);
      c_p99.push_back(e.p99_us);
      cpu.push_back(tunnel.answered ? cpu_used * 1e6 / tunnel.answered : 0);
      own_cpu.push_back(tunnel.answered ? own_used * 1e6 / tunnel.answered : 0);
      standin_cpu.push_back(
          ceiling.answered ? standin_used * 1e6 / ceiling.answered : 0);

      check(c, "inspector on", inspected->Measure(factory, events, c));
      check(c, "json", json->Measure(factory, events, c));
      if (https) {
        const std::uint64_t shaken = tls_local.tls_handshakes();
        const std::uint64_t resumed = tls_local.tls_resumed();
        const std::uint64_t failed = tls_local.tls_failures();
        check(c, "local https", https->Measure(factory, events, c));
        tls_new += tls_local.tls_handshakes() - shaken;
        tls_resumed += tls_local.tls_resumed() - resumed;
        if (tls_local.tls_failures() != failed) {
          clean = false;
          fmt::print(stderr,
                     "load: C={} local https: {} TLS handshakes failed\n", c,
                     tls_local.tls_failures() - failed);
        }
      }
    }
    using qv::bench::Median;
    const double ratio =
        Median(d_rate) > 0 ? Median(t_rate) / Median(d_rate) : 0;
    const double of_ceiling =
        Median(c_rate) > 0 ? Median(t_rate) / Median(c_rate) : 0;
    table.AddRow(
        {std::to_string(c), Fixed(Median(t_rate), 0), Fixed(Median(t_p50), 0),
         Fixed(Median(t_p99), 0), Fixed(Median(d_rate), 0),
         Fixed(Median(d_p50), 0), Fixed(Median(d_p99), 0),
         Fixed(Median(c_rate), 0), Fixed(Median(c_p50), 0),
         Fixed(Median(c_p99), 0), Fixed(ratio, 2), Fixed(of_ceiling, 2),
         Fixed(Median(t_p50) - Median(d_p50), 0), Fixed(Median(cpu), 1),
         Fixed(Median(standin_cpu), 1), Fixed(Median(own_cpu), 1),
         fmt::format("{:.0f} ({:.0f})", Median(busy), Median(others)),
         Fixed(Median(conns), 0), std::to_string(errors)});
    inspector_table.AddRow(inspected->Row(c, Median(cpu), false));
    secret_table.AddRow(checking->Row(c, Median(cpu), false));
    json_table.AddRow(json->Row(c, Median(cpu), true));
    if (https) {
      https_table.AddRow(
          https->Row(c, Median(cpu), false,
                     {std::to_string(tls_new), std::to_string(tls_resumed)}));
    }
  }
  fmt::print("{}", table.Render());
  fmt::print(
      "\nThe same rounds through a client with its inspector on (no "
      "page open):\n{}",
      inspector_table.Render());
  fmt::print(
      "\nThe same rounds through a client with QUORVANEL_WEBHOOK_SECRET set "
      "(each event's\nStripe signature checked on arrival and shown on its "
      "line):\n{}",
      secret_table.Render());
  fmt::print(
      "\nThe same rounds through a client with --format json (each event a "
      "JSON line with its request and answer, bodies included; the text "
      "client writes one log line):\n{}",
      json_table.Render());
  if (https) {
    fmt::print(
        "\nThe same rounds through a client with --local-https (TLS with "
        "keep-alive to the local server):\n{}new TLS handshakes = those the "
        "TLS local server completed during the {} measured runs of the level, "
        "resumed = of them, those that resumed a session\n",
        https_table.Render(), repeat);
  } else {
    fmt::print("\nNo --local-https rows: {}.\n", https_skipped);
  }
  fmt::print(
      "\nceiling = the same events answered at once by a stand-in "
      "client (no local exchange);\nratio = tunnel ev/s / direct req/s; "
      "tunnel / ceiling = tunnel ev/s / ceiling ev/s;\nadded p50 = "
      "tunnel p50 - direct p50 (of the medians);\nCPU us/ev = CPU time per "
      "event of the client and of this driver (relay side + local server) "
      "during the tunnel run, and of the stand-in during the ceiling "
      "run;\nbusy % = share of all "
      "cores busy during the tunnel run (others: not by the client nor this "
      "driver); new conns = connections the "
      "client opened to the local\nserver during the measured run; {} at end\n",
      qv::bench::LoadAverage());
  standin->Stop(2s);
  for (Variant* variant : variants) variant->client->Stop(2s);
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
