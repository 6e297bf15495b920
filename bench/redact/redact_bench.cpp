// String on a typical access-log line, with the registry as a long-running relay has it: a few
// dozen secrets from the configuration and secret managers and the sixteen most recent tokens.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "redact/redact.hpp"

namespace {

using corvane::redact::Registry;

std::string randomText(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(kAlphabet[pick(rng)]);
  return s;
}

const Registry& loadedRegistry() {
  static const Registry* reg = [] {
    auto* r = new Registry;
    std::mt19937 rng(42);
    for (int i = 0; i < 50; ++i) r->AddSecret(randomText(rng, 12 + static_cast<std::size_t>(i % 5) * 8));
    for (int i = 0; i < 16; ++i) r->AddToken("eyJ" + randomText(rng, 200));
    return r;
  }();
  return *reg;
}

// About 300 bytes, the shape of the relay's JSON access-log record.
const std::string kAccessLine =
    R"({"time":"2026-12-15T04:06:53.120Z","level":"INFO","msg":"Request relayed","request_id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
    R"("method":"POST","path":"/api/v2/orders/1234/items","status":200,"duration_ms":12.5,"bytes_in":512,)"
    R"("bytes_out":2048,"remote_addr":"10.1.2.3:54321","upstream":"https://api.example.com/v2"})"
    "\n";

const std::string kBearerLine =
    R"({"time":"2026-12-15T04:06:53.120Z","level":"DEBUG","msg":"Upstream request","request_id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
    R"("header":"Authorization: Bearer eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig",)"
    R"("method":"POST","path":"/api/v2/orders/1234/items","status":200})"
    "\n";

void BM_StringAccessLine(benchmark::State& state) {
  const Registry& reg = loadedRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::redact::String(kAccessLine, reg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAccessLine.size()));
  state.counters["line_bytes"] = static_cast<double>(kAccessLine.size());
}
BENCHMARK(BM_StringAccessLine);

void BM_StringBearerLine(benchmark::State& state) {
  const Registry& reg = loadedRegistry();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::redact::String(kBearerLine, reg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBearerLine.size()));
}
BENCHMARK(BM_StringBearerLine);

// The writer's path: buffers reused, nothing allocated when nothing matches.
void BM_RedactReusedBuffer(benchmark::State& state) {
  const Registry& reg = loadedRegistry();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(corvane::redact::Redact(kAccessLine, out, reg));
}
BENCHMARK(BM_RedactReusedBuffer);

}  // namespace

BENCHMARK_MAIN();
