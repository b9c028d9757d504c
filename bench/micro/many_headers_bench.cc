// What an event with very many header fields costs the event loop: reading
// it and turning it into the local request, every field validated and
// de-duplicated by canonical name.
#include <benchmark/benchmark.h>

#include <string>

#include "local/request.h"
#include "tunnel/records.h"

namespace qv {
namespace {

std::string EventWithHeaders(std::int64_t count) {
  std::string text =
      R"({"request_id":"many","method":"POST","path":"/h","headers":{)";
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    // Every tenth name repeats an earlier one apart from letter case.
    const std::int64_t n = i % 10 == 9 ? i - 9 : i;
    text += "\"" + std::string(i % 10 == 9 ? "X-FIELD-" : "x-field-") +
            std::to_string(n) + "\":\"value " + std::to_string(i) + "\"";
  }
  return text + R"(},"body":"{}"})";
}

void BM_EventWithManyHeaders(benchmark::State& state) {
  const std::string text = EventWithHeaders(state.range(0));
  for (auto _ : state) {
    auto event = tunnel::DecodeEvent(text);
    auto request = local::BuildLocalRequest(event->method, event->path,
                                            event->headers, event->body, 3000);
    benchmark::DoNotOptimize(request);
  }
  state.counters["message_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EventWithManyHeaders)
    ->Arg(4)
    ->Arg(1000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
