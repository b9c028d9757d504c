// tunnel::DecodeEvent on the typical event of the load benchmark: a 500-byte
// JSON body and four header fields.
#include <benchmark/benchmark.h>

#include "harness/event_factory.h"
#include "tunnel/records.h"

namespace qv {
namespace {

void BM_DecodeEvent(benchmark::State& state) {
  const bench::EventFactory factory;
  const std::string text = factory.Message("b1-12345");
  for (auto _ : state) {
    auto event = tunnel::DecodeEvent(text);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["message_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeEvent);

}  // namespace
}  // namespace qv
