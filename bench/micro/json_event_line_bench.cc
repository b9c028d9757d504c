// display::JsonEventLine: one line per handled event in JSON mode, with the
// request and the answer as the load benchmark's events have them (4 header
// fields and a 499-byte body sent; a short answer).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "display/json_lines.h"
#include "harness/event_factory.h"

namespace qv {
namespace {

// The fields, views and time are all built before the loop, so the timed part is one JsonEventLine
// call and the destruction of the string it returned.
void BM_JsonEventLine(benchmark::State& state) {
  const bench::EventFactory factory;
  // Content-Length is a literal here, not computed from factory.body(), so a change to the size of
  // that body has to be repeated by hand.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Host", "localhost:3000"},
      {"X-Github-Event", "push"},
      {"X-Github-Delivery", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"User-Agent", "GitHub-Hookshot/abc123"},
      {"X-Request-Id", "bench"},
      {"Content-Type", "application/json"},
      {"Accept-Encoding", "gzip"},
      {"Content-Length", "499"}};
  const std::vector<std::string> added = {"Host", "Accept-Encoding",
                                          "Content-Length"};
  // The 11 is the length of {"ok":true}, the answer body set in `event` below; the two change
  // together.
  const std::vector<std::pair<std::string, std::string>> answered = {
      {"Content-Type", "application/json"}, {"Content-Length", "11"}};
  const display::RequestView request{.method = "POST",
                                     .path = "/bench",
                                     .fields = sent,
                                     .body = factory.body(),
                                     .added_fields = added};
  // The event holds the address of `request`, which therefore has to stay alive and in place for
  // as long as the event is used.
  const display::EventView event{
      .id = 12345,
      .request_id = "b1-12345",
      .event_type = "bench.event",
      .provider = "bench",
      .method = "POST",
      .path = "/bench",
      .latency = std::chrono::milliseconds(3),
      .request = &request,
      .answer = {.status = 200, .fields = answered, .body = R"({"ok":true})"}};
  // Read once, so that the cost of the clock stays out of the measurement and each iteration
  // formats the same time.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string line = display::JsonEventLine(now, event);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_JsonEventLine);

}  // namespace
}  // namespace qv
