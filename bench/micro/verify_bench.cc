// signature::Verify on the typical event of the load benchmark: its Stripe
// signature over the 500-byte body, checked with the secret it was made
// with (what a client with QUORVANEL_WEBHOOK_SECRET does per event), and
// with no signature field at all (the scan alone).
#include <benchmark/benchmark.h>

#include <chrono>

#include "harness/event_factory.h"
#include "signature/verify.h"

namespace qv {
namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_Verify(benchmark::State& state) {
  const bench::EventFactory factory;
  const signature::Secrets secrets{std::string(bench::kBenchSecret)};
  auto fields = factory.headers();
  if (state.range(0) == 0)
    std::erase_if(fields,
                  [](const auto& f) { return f.first == "Stripe-Signature"; });
  const std::int64_t now = Now();
  for (auto _ : state) {
    auto verdict = signature::Verify(fields, factory.body(), secrets, now);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_Verify)->ArgName("signed")->Arg(1)->Arg(0);

}  // namespace
}  // namespace qv
