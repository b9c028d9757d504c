// Whole-program load benchmark. Plays the relay (a WebSocket server) and the
// local web server on loopback, runs the real client between them, and
// pushes events through it with a fixed number in flight; then sends the same
// requests straight to the local server with the same concurrency, the limit
// a relay client can approach; then pushes the same events to a stand-in
// client that answers each at once, the limit this driver's relay side
// allows. Prints the three and the ratios per concurrency.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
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

  // A client with `--format json`: the same events, each written as a JSON
  // line with its request and answer, bodies included.
  const std::size_t json_index = relay.sessions();
  auto json_client = qv::bench::StartClient(client_path, relay.url(),
                                            local.port(), {"--format", "json"});
  if (!json_client->WaitForOutput(R"("type":"session")", 10s)) {
    fmt::print(stderr, "load: the JSON client printed no session line\n");
    return 2;
  }
  auto json_session = relay.WaitForSession(json_index, 5s);
  if (!json_session) {
    fmt::print(stderr, "load: the JSON client opened no session\n");
    return 2;
  }

  // A second client with its inspector on (no page open): the same events,
  // for what keeping them costs.
  const std::size_t inspected_index = relay.sessions();
  auto inspected = qv::bench::StartClient(
      client_path, relay.url(), local.port(),
      {fmt::format("--inspect=127.0.0.1:{}", qv::bench::FreeLoopbackPort())});
  if (!inspected->WaitForOutput(qv::bench::kBannerLine, 10s)) {
    fmt::print(stderr, "load: the inspected client printed no banner\n");
    return 2;
  }
  auto inspected_session = relay.WaitForSession(inspected_index, 5s);
  if (!inspected_session) {
    fmt::print(stderr, "load: the inspected client opened no session\n");
    return 2;
  }

  // A third client with a webhook secret set: the same events, each one's
  // signature checked on arrival, for what checking costs.
  const std::size_t secret_index = relay.sessions();
  auto checking = qv::bench::StartClient(
      client_path, relay.url(), local.port(), {},
      {{"QUORVANEL_WEBHOOK_SECRET", std::string(qv::bench::kBenchSecret)}});
  if (!checking->WaitForOutput(qv::bench::kBannerLine, 10s)) {
    fmt::print(stderr, "load: the client with a secret printed no banner\n");
    return 2;
  }
  auto checking_session = relay.WaitForSession(secret_index, 5s);
  if (!checking_session) {
    fmt::print(stderr, "load: the client with a secret opened no session\n");
    return 2;
  }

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
    check(c, "inspector on warm-up",
          inspected_session->Run(factory, warm, c, kRunDeadline));
    check(c, "secret set warm-up",
          checking_session->Run(factory, warm, c, kRunDeadline));
    check(c, "json warm-up", json_session->Run(factory, warm, c, kRunDeadline));

    // Rounds alternate tunnel, direct and ceiling so that all see the same
    // machine; each figure is the median over the rounds.
    std::vector<double> t_rate, t_p50, t_p99, d_rate, d_p50, d_p99, c_rate,
        c_p50, c_p99, cpu, standin_cpu, own_cpu, busy, others, conns, i_rate,
        i_p50, i_p99, i_cpu, s_rate, s_p50, s_p99, s_cpu, j_rate, j_p50, j_p99,
        j_cpu, j_bytes;
    std::size_t errors = 0;
    std::size_t inspected_errors = 0;
    std::size_t secret_errors = 0;
    std::size_t json_errors = 0;
    for (long round = 0; round < repeat; ++round) {
      // Next to the tunnel run, before it in half of the rounds and after it
      // in the others, so that both see the machine alike: the difference is
      // what checking costs.
      const auto run_checking = [&] {
        const double checking_before =
            qv::bench::CpuSeconds(checking->pid()).value_or(0);
        const qv::bench::RunStats checked =
            checking_session->Run(factory, events, c, kRunDeadline);
        const double checking_used =
            qv::bench::CpuSeconds(checking->pid()).value_or(0) -
            checking_before;
        check(c, "secret set", checked);
        secret_errors += checked.errors;
        const qv::bench::LatencySummary s =
            qv::bench::Summarize(checked.round_trips_ns);
        s_rate.push_back(checked.PerSecond());
        s_p50.push_back(s.p50_us);
        s_p99.push_back(s.p99_us);
        s_cpu.push_back(
            checked.answered ? checking_used * 1e6 / checked.answered : 0);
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

      const double inspected_before =
          qv::bench::CpuSeconds(inspected->pid()).value_or(0);
      const qv::bench::RunStats on =
          inspected_session->Run(factory, events, c, kRunDeadline);
      const double inspected_used =
          qv::bench::CpuSeconds(inspected->pid()).value_or(0) -
          inspected_before;
      check(c, "inspector on", on);
      inspected_errors += on.errors;
      const qv::bench::LatencySummary i =
          qv::bench::Summarize(on.round_trips_ns);
      i_rate.push_back(on.PerSecond());
      i_p50.push_back(i.p50_us);
      i_p99.push_back(i.p99_us);
      i_cpu.push_back(on.answered ? inspected_used * 1e6 / on.answered : 0);

      const double json_before =
          qv::bench::CpuSeconds(json_client->pid()).value_or(0);
      const std::size_t json_bytes_before = json_client->output_bytes();
      const qv::bench::RunStats json =
          json_session->Run(factory, events, c, kRunDeadline);
      const double json_used =
          qv::bench::CpuSeconds(json_client->pid()).value_or(0) - json_before;
      check(c, "json", json);
      json_errors += json.errors;
      const qv::bench::LatencySummary j =
          qv::bench::Summarize(json.round_trips_ns);
      j_rate.push_back(json.PerSecond());
      j_p50.push_back(j.p50_us);
      j_p99.push_back(j.p99_us);
      j_cpu.push_back(json.answered ? json_used * 1e6 / json.answered : 0);
      j_bytes.push_back(json.answered
                            ? static_cast<double>(json_client->output_bytes() -
                                                  json_bytes_before) /
                                  static_cast<double>(json.answered)
                            : 0);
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
    inspector_table.AddRow(
        {std::to_string(c), Fixed(Median(i_rate), 0), Fixed(Median(i_p50), 0),
         Fixed(Median(i_p99), 0), Fixed(Median(i_cpu), 1),
         Fixed(Median(cpu) > 0 ? 100 * (Median(i_cpu) / Median(cpu) - 1) : 0,
               1),
         std::to_string(inspected_errors)});
    secret_table.AddRow(
        {std::to_string(c), Fixed(Median(s_rate), 0), Fixed(Median(s_p50), 0),
         Fixed(Median(s_p99), 0), Fixed(Median(s_cpu), 1),
         Fixed(Median(cpu) > 0 ? 100 * (Median(s_cpu) / Median(cpu) - 1) : 0,
               1),
         std::to_string(secret_errors)});
    json_table.AddRow(
        {std::to_string(c), Fixed(Median(j_rate), 0), Fixed(Median(j_p50), 0),
         Fixed(Median(j_p99), 0), Fixed(Median(j_cpu), 1),
         Fixed(Median(cpu) > 0 ? 100 * (Median(j_cpu) / Median(cpu) - 1) : 0,
               1),
         Fixed(Median(j_bytes), 0), std::to_string(json_errors)});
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
  inspected->Stop(2s);
  checking->Stop(2s);
  json_client->Stop(2s);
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
