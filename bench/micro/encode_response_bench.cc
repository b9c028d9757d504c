// tunnel::EncodeResponse with the largest body the client forwards (10240
// bytes, the replay limit) and with a small one.
#include <benchmark/benchmark.h>

#include <string>

#include "local/http.h"
#include "tunnel/records.h"

namespace qv {
namespace {

// A JSON answer of `size` bytes: quotes to escape, as real answers have.
std::string JsonBody(std::size_t size) {
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() + 40 < size; ++i) {
    body += "{\"id\":" + std::to_string(i) + ",\"name\":\"item\",\"ok\":true},";
  }
  body += "{}]}";
  body.resize(size, ' ');
  return body;
}

void BM_EncodeResponse(benchmark::State& state) {
  const std::string body =
      state.range(0) ? JsonBody(static_cast<std::size_t>(state.range(0)))
                     : std::string("{\"ok\":true}");
  const tunnel::Response response{"b1-12345", 200, body};
  for (auto _ : state) {
    std::string out = tunnel::EncodeResponse(response);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncodeResponse)
    ->Arg(0)  // small: {"ok":true}
    ->Arg(local::kLocalBodyLimit);

}  // namespace
}  // namespace qv
