// Footprint benchmark of the client: start-up time to the banner, memory
// when idle, memory and threads with thousands of events in flight against a
// slow local server (plain, then over TLS with --local-https), and CPU per
// event in a fast run. Plays the relay and the local server on loopback
// around the real client, as the load driver does.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "harness/client_launch.h"
#include "harness/event_factory.h"
#include "harness/flags.h"
#include "harness/latency.h"
#include "harness/local_server.h"
#include "harness/proc_stats.h"
#include "harness/relay_server.h"
#include "harness/sampler.h"
#include "harness/table.h"
#include "harness/watchdog.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;

// Takes KiB, the unit of the /proc memory figures: 9216 gives "9.0 MiB".
std::string MiB(long kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); }
std::string Verdict(bool met) { return met ? "met" : "NOT met"; }

// Times over the runs that showed a banner, with the others counted in failures. When no run
// succeeds the times stay 0, which is why the verdict in Main also asks for zero failures.
struct Startup {
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  int failures = 0;
};

// Start to banner: fork until the banner line reaches our end of the pipe.
Startup MeasureStartup(const std::string& program,
                       qv::bench::RelayServer& relay, int local_port,
                       int runs) {
  std::vector<double> times;
  Startup out;
  for (int i = 0; i < runs; ++i) {
    // The child is destroyed at the end of each pass, which kills and reaps it, so the runs do not
    // overlap.
    auto child = qv::bench::StartClient(program, relay.url(), local_port);
    const auto banner = child->WaitForOutput(qv::bench::kBannerLine, 5s);
    // No banner within 5 s, or output that ended without one, counts as a failure and adds no
    // time.
    if (!banner) {
      ++out.failures;
      continue;
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(*banner - child->started())
            .count());
  }
  // Without this guard, min_element would return the end iterator of an empty vector and it would
  // be dereferenced.
  if (!times.empty()) {
    out.median_ms = qv::bench::Median(times);
    out.min_ms = *std::min_element(times.begin(), times.end());
    out.max_ms = *std::max_element(times.begin(), times.end());
  }
  return out;
}

// The slow run over HTTPS, in a client of its own so that its peak is its
// own.
struct TlsSlowRun {
  std::string not_run;  // Why it did not run; empty when it did.
  qv::bench::RunStats run;
  long sampled_max_rss_kib = 0;
  // The kernel's own high-water mark over the client's whole life. It includes start-up and the
  // probe event, and it catches peaks that fall between two samples, so it can be above
  // sampled_max_rss_kib.
  long peak_hwm_kib = 0;
  double cpu_seconds = 0;
  // Starts below any real count, so an unset value cannot pass for a measured one.
  std::int64_t requests_at_first_answer = -1;
  // This and the two counts below cover the measured run only, since the server's counters are
  // reset after the probe event.
  std::uint64_t handshakes = 0;
  std::uint64_t resumed = 0;
  std::uint64_t failures = 0;
};

// Starts a client with --local-https and a CA file of this run, forwarding
// to a TLS local server that answers after `delay`, and puts `events` in
// flight at once; stops it afterwards. When it could not (no such options,
// or no TLS to the local server), says why on stderr and in not_run.
TlsSlowRun MeasureTlsSlowRun(const std::string& program,
                             qv::bench::RelayServer& relay,
                             const qv::bench::EventFactory& factory,
                             std::size_t events,
                             std::chrono::milliseconds delay) {
  TlsSlowRun out;
  // Declared before the server and the client so that it outlives both; the client is given the
  // path of its file.
  const qv::testing_support::TestCa ca;
  qv::bench::LocalServer local(
      qv::bench::LocalServer::Tls{ca.server_cert_pem(), ca.server_key_pem()});
  // The number of sessions before the start serves as the index at which to wait for the new
  // client's session. Read after the start, it might already include that session.
  const std::size_t index = relay.sessions();
  auto client =
      qv::bench::StartClient(program, relay.url(), local.port(),
                             {"--local-https", "--local-ca", ca.ca_file()});
  // Declared outside the chain below because the measured run uses it again. The chain tries the
  // banner, then the session, then one event; the first step that fails sets not_run and the later
  // ones are not tried.
  std::shared_ptr<qv::bench::RelaySession> session;
  if (!client->WaitForOutput(qv::bench::kBannerLine, 10s)) {
    out.not_run =
        "the client did not start with --local-https --local-ca FILE (its "
        "own message, if any, is above)";
  } else if (session = relay.WaitForSession(index, 5s); !session) {
    out.not_run = "the client with --local-https opened no session";
  } else if (const qv::bench::RunStats first = session->Run(factory, 1, 1, 10s);
             !first.Clean() || local.tls_handshakes() == 0) {
    // A client that ignores the options talks plain HTTP to the TLS server.
    out.not_run = fmt::format(
        "a first event was not answered 200 over TLS ({} answered, {} "
        "errors; the TLS local server completed {} handshakes, {} failed)",
        first.answered, first.errors, local.tls_handshakes(),
        local.tls_failures());
  }
  if (!out.not_run.empty()) {
    // Skipping is not an error: the caller still prints its table, with this part marked as not
    // run.
    fmt::print(stderr, "footprint: skipping the slow run over TLS: {}\n",
               out.not_run);
    client->Stop(2s);
    return out;
  }
  // Counted from here: the first event's connection stays in the pool.
  local.ResetCounters();
  // Set only now, so that the probe event above was not held back by the delay.
  local.set_delay(delay);
  const pid_t pid = client->pid();
  // CPU time is cumulative, so what start-up and the probe event used is taken off by subtraction.
  const double cpu_before = qv::bench::CpuSeconds(pid).value_or(0);
  qv::bench::Sampler sampler(pid, 10ms);
  // The total and the number in flight are the same, so no event waits for another's answer before
  // it is sent. The run may take 90 s beyond the delay: 95 s with the default of 5000 ms.
  out.run = session->Run(factory, events, events, delay + 90s);
  sampler.Stop();
  // These readings come before Stop, because the client's /proc entries go away with the process.
  out.cpu_seconds = qv::bench::CpuSeconds(pid).value_or(0) - cpu_before;
  out.sampled_max_rss_kib = sampler.max_rss_kib();
  out.peak_hwm_kib = qv::bench::PeakRssKiB(pid).value_or(0);
  out.requests_at_first_answer = local.requests_at_first_answer();
  out.handshakes = local.tls_handshakes();
  out.resumed = local.tls_resumed();
  out.failures = local.tls_failures();
  client->Stop(2s);
  return out;
}

// Returns 0 once the table is printed, even when targets are not met, and 2 when the run cannot be
// set up. The order of the steps matters: idle figures are taken before any event is sent, the
// fast run's memory is read before the slow run can raise it, and the TLS run gets a new client
// because a process's VmHWM would still show the earlier peak.
int Main(int argc, char** argv) {
  const qv::bench::Flags flags(argc, argv,
                               {"client", "runs", "events", "tls-events",
                                "delay-ms", "fast-c", "settle-s", "timeout"});
  const std::string client_path =
      flags.String("client", qv::bench::DefaultClientPath());
  const int runs = static_cast<int>(flags.Number("runs", 20));
  const auto events = static_cast<std::size_t>(flags.Number("events", 10000));
  // In flight at once in the slow run over TLS.
  const auto tls_events =
      static_cast<std::size_t>(flags.Number("tls-events", 10000));
  const auto delay = std::chrono::milliseconds(flags.Number("delay-ms", 5000));
  const auto fast_c = static_cast<std::size_t>(flags.Number("fast-c", 16));
  // How long after the slow run the idle connections are counted again.
  const auto settle = std::chrono::seconds(flags.Number("settle-s", 60));
  // Created before the servers and clients, so its time limit spans the whole run, including the
  // settling time.
  const qv::bench::Watchdog watchdog(
      std::chrono::seconds(flags.Number("timeout", 600)));

  // Done before any client is started, because a child process inherits the limits of its parent.
  const long hard_limit = qv::bench::RaiseOpenFileLimit();
  // Each side of every local connection needs a descriptor in its process.
  const long needed = static_cast<long>(std::max(events, tls_events)) + 64;
  fmt::print("getquorvanel footprint: {} at start\n", qv::bench::LoadAverage());
  fmt::print("open-file hard limit (ulimit -Hn) {}; {} needed per process\n",
             hard_limit, needed);
  // With the default counts this needs 10000 + 64 = 10064 descriptors; a lower hard limit ends the
  // program before a client is started.
  if (hard_limit < needed) {
    fmt::print(stderr, "footprint: raise the hard limit on open files to {}\n",
               needed);
    return 2;
  }

  const qv::bench::EventFactory factory;
  // The servers are declared before the client, so on an early return the client is destroyed, and
  // thereby killed, while they still exist.
  qv::bench::LocalServer local;
  qv::bench::RelayServer relay{std::string(qv::bench::kGreeting)};

  const Startup startup =
      MeasureStartup(client_path, relay, local.port(), runs);

  // Read after the start-up runs, whose clients used the same relay and may have opened sessions
  // of their own.
  const std::size_t index = relay.sessions();
  auto client = qv::bench::StartClient(client_path, relay.url(), local.port());
  if (!client->WaitForOutput(qv::bench::kBannerLine, 10s)) {
    fmt::print(stderr, "footprint: the client printed no banner within 10 s\n");
    return 2;
  }
  auto session = relay.WaitForSession(index, 5s);
  if (!session) {
    fmt::print(stderr, "footprint: the client opened no session\n");
    return 2;
  }
  const pid_t pid = client->pid();
  // A quiet second lets start-up work finish, so that the readings below describe an idle client.
  std::this_thread::sleep_for(1s);
  const long idle_rss = qv::bench::RssKiB(pid).value_or(0);
  const qv::bench::MemorySplit idle_split =
      qv::bench::MemoryOf(pid).value_or(qv::bench::MemorySplit{});
  const long idle_threads = qv::bench::ThreadCount(pid).value_or(0);
  const long idle_fds = qv::bench::OpenFdCount(pid).value_or(0);
  const long client_limit = qv::bench::OpenFileLimit(pid).value_or(0);

  // Fast run: CPU per event with the local server answering at once.
  const qv::bench::RunStats warm = session->Run(factory, 1000, fast_c, 60s);
  // Read after the warm-up of 1000 events, so that first-use costs stay out of the figure per
  // event.
  const double cpu_before = qv::bench::CpuSeconds(pid).value_or(0);
  const qv::bench::RunStats fast = session->Run(factory, events, fast_c, 120s);
  const double cpu_fast = qv::bench::CpuSeconds(pid).value_or(0) - cpu_before;
  // Has to be read before the slow run, which puts far more events in flight and can leave the
  // process larger.
  const long rss_after_fast = qv::bench::RssKiB(pid).value_or(0);

  // Slow run: every event in flight at once, each answered after `delay`.
  local.set_delay(delay);
  // Clears what the fast run left behind; the connection count and the requests at the first
  // answer are reported for the slow run alone.
  local.ResetCounters();
  const double cpu_before_slow = qv::bench::CpuSeconds(pid).value_or(0);
  qv::bench::Sampler sampler(pid, 10ms);
  const qv::bench::RunStats slow =
      session->Run(factory, events, events, delay + 90s);
  // Stopped right after the run, so its minimum and maximum describe only the time the events were
  // in flight.
  sampler.Stop();
  const double cpu_slow =
      qv::bench::CpuSeconds(pid).value_or(0) - cpu_before_slow;
  local.set_delay(0ms);
  const long peak_hwm = qv::bench::PeakRssKiB(pid).value_or(0);
  // Read straight after the run, to compare with fds_settled, which shows how many remain once the
  // idle connections have had time to close.
  const long fds_after = qv::bench::OpenFdCount(pid).value_or(0);
  std::this_thread::sleep_for(2s);
  const long rss_after_slow = qv::bench::RssKiB(pid).value_or(0);
  // Two seconds of the settling time have already passed: the default of 60 leaves 58. A setting
  // of 2 or less adds no further wait.
  std::this_thread::sleep_for(settle - 2s);
  const long fds_settled = qv::bench::OpenFdCount(pid).value_or(0);
  const long threads_settled = qv::bench::ThreadCount(pid).value_or(0);
  // Stopped before the TLS part so that the two clients do not compete for the machine.
  client->Stop(2s);

  const TlsSlowRun tls =
      MeasureTlsSlowRun(client_path, relay, factory, tls_events, delay);

  // The view from the relay's side: the last send must come before the first answer. Without any
  // answer there would be no first one to compare with, hence the test on answered.
  const bool all_sent_first = slow.sent == events && slow.answered > 0 &&
                              slow.last_send < slow.first_answer;
  // The same question asked at the other end: when the first answer was due, the local server must
  // have held every request, 10000 by default. A lower count means that some were still on their
  // way or held back.
  const bool all_in_flight =
      local.requests_at_first_answer() == static_cast<std::int64_t>(events);
  const qv::bench::LatencySummary slow_rtt =
      qv::bench::Summarize(slow.round_trips_ns);

  qv::bench::Table table({"figure", "measured", "target", "verdict"});
  // A median of 15 ms still fails if a single start showed no banner.
  table.AddRow({"start to banner, median of " + std::to_string(runs),
                fmt::format("{:.1f} ms (min {:.1f}, max {:.1f}, {} failed)",
                            startup.median_ms, startup.min_ms, startup.max_ms,
                            startup.failures),
                "<= 20 ms",
                Verdict(startup.failures == 0 && startup.median_ms <= 20)});
  table.AddRow({"idle RSS after banner", MiB(idle_rss), "<= 9 MiB",
                Verdict(idle_rss <= 9 * 1024)});
  table.AddRow({"  of which anonymous / file-backed; PSS",
                fmt::format("{} / {}; {}", MiB(idle_split.anon_kib),
                            MiB(idle_split.file_kib), MiB(idle_split.pss_kib)),
                "", ""});
  table.AddRow({"idle threads / open fds",
                fmt::format("{} / {}", idle_threads, idle_fds), "", ""});
  // Shows the sampled maximum but judges by VmHWM, which cannot miss a short peak between samples.
  // VmHWM also covers the start-up and the fast run of this client.
  table.AddRow(
      {fmt::format("peak RSS, {} in flight", events),
       fmt::format("{} (VmHWM {})", MiB(sampler.max_rss_kib()), MiB(peak_hwm)),
       "<= 64 MiB", Verdict(peak_hwm <= 64 * 1024)});
  // Both ends of the range must be 1, so a single sample with a second thread is enough to fail
  // this row.
  table.AddRow(
      {"threads while in flight",
       fmt::format("{}..{} ({} samples)", sampler.min_threads(),
                   sampler.max_threads(), sampler.samples()),
       "1", Verdict(sampler.min_threads() == 1 && sampler.max_threads() == 1)});
  table.AddRow(
      {"answered 200, slow run",
       fmt::format("{} of {}, {} errors", slow.answered, events, slow.errors),
       "all", Verdict(slow.Clean() && slow.answered == events)});
  table.AddRow({"all sent before first answer", all_sent_first ? "yes" : "no",
                "yes", Verdict(all_sent_first)});
  table.AddRow({"requests at local server at first answer",
                fmt::format("{}", local.requests_at_first_answer()),
                std::to_string(events), Verdict(all_in_flight)});
  table.AddRow({"local connections opened, slow run",
                std::to_string(local.connections()), "", ""});
  // The summary is in microseconds, so 6e6 is 6000 ms. The limit is fixed: the default delay of
  // 5000 ms leaves 1000 ms for everything else, and a --delay-ms above 6000 cannot meet it.
  table.AddRow({"slow run round trip p50 / max",
                fmt::format("{:.0f} / {:.0f} ms", slow_rtt.p50_us / 1000,
                            slow_rtt.max_us / 1000),
                "max <= 6000 ms", Verdict(slow_rtt.max_us <= 6e6)});
  table.AddRow({"client CPU, slow run",
                fmt::format("{:.2f} s per {}", cpu_slow, events), "<= 1 s",
                Verdict(cpu_slow <= 1.0)});
  // Seconds to microseconds, divided by the events answered: 0.5 s over 10000 is 50 us. The floor
  // of 1 avoids a division by zero when none was answered, and UNCLEAN marks the figure when
  // either the warm-up or the fast run was not Clean().
  table.AddRow(
      {fmt::format("client CPU, fast run (C={})", fast_c),
       fmt::format("{:.2f} s per {} ({:.0f} us/event){}", cpu_fast, events,
                   cpu_fast * 1e6 / std::max<std::size_t>(1, fast.answered),
                   fast.Clean() && warm.Clean() ? "" : " UNCLEAN"),
       "", ""});
  table.AddRow(
      {"RSS after fast run / after slow run",
       fmt::format("{} / {}", MiB(rss_after_fast), MiB(rss_after_slow)), "",
       ""});
  table.AddRow({"open fds after slow run", std::to_string(fds_after), "", ""});
  table.AddRow(
      {fmt::format("open fds / threads {} s after slow run", settle.count()),
       fmt::format("{} / {}", fds_settled, threads_settled), "fds <= 20",
       Verdict(fds_settled <= 20)});
  table.AddRow(
      {"client soft open-file limit", std::to_string(client_limit), "", ""});
  // An empty not_run means the TLS part was measured; otherwise its figures are still at their
  // initial values and must not be judged.
  if (tls.not_run.empty()) {
    table.AddRow({fmt::format("peak RSS, {} in flight over TLS", tls_events),
                  fmt::format("{} (VmHWM {})", MiB(tls.sampled_max_rss_kib),
                              MiB(tls.peak_hwm_kib)),
                  "<= 256 MiB", Verdict(tls.peak_hwm_kib <= 256 * 1024)});
    table.AddRow({"answered 200, slow run over TLS",
                  fmt::format("{} of {}, {} errors", tls.run.answered,
                              tls_events, tls.run.errors),
                  "all",
                  Verdict(tls.run.Clean() && tls.run.answered == tls_events)});
    table.AddRow({"requests at TLS local server at first answer",
                  std::to_string(tls.requests_at_first_answer),
                  std::to_string(tls_events),
                  Verdict(tls.requests_at_first_answer ==
                          static_cast<std::int64_t>(tls_events))});
    table.AddRow(
        {"TLS handshakes (resumed) / failed, slow run over TLS",
         fmt::format("{} ({}) / {}", tls.handshakes, tls.resumed, tls.failures),
         "", ""});
    table.AddRow({"client CPU, slow run over TLS",
                  fmt::format("{:.2f} s per {}", tls.cpu_seconds, tls_events),
                  "", ""});
  } else {
    // One row is kept so that the table itself shows the measurement is absent.
    table.AddRow({fmt::format("peak RSS, {} in flight over TLS", tls_events),
                  "not run (why: on stderr)", "<= 256 MiB", "not run"});
  }
  fmt::print("\n{}", table.Render());
  fmt::print("\n{} at end\n", qv::bench::LoadAverage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    // By the time this runs, unwinding has destroyed the locals of Main, so a client that was
    // running has been killed.
    fmt::print(stderr, "footprint: {}\n", e.what());
    return 2;
  }
}
