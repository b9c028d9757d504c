// display::FormatEvent: one line per handled event, plain and coloured.
#include <benchmark/benchmark.h>

#include "display/palette.h"
#include "display/printer.h"

namespace qv {
namespace {

void BM_FormatEvent(benchmark::State& state) {
  const display::Palette palette =
      state.range(0) ? display::Palette::Ansi() : display::Palette::Plain();
  const display::ClockTime time{12, 34, 56};
  for (auto _ : state) {
    std::string line =
        display::FormatEvent(palette, time, "bench.event", "POST", 200, 3);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatEvent)->ArgName("ansi")->Arg(0)->Arg(1);

}  // namespace
}  // namespace qv
