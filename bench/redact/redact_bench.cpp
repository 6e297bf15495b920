// String on a typical access-log line, with the registry as a long-running relay has it: a few
// dozen secrets from the configuration and secret managers and the sixteen most recent tokens.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "internal/log/log.hpp"
#include "redact/redact.hpp"

// Counts heap allocations, to show what a logged record costs beyond time.
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// Registering the tokens of an identity provider that hands out large ones: each registration
// rebuilds the automaton over the sixteen newest tokens in all their encodings.
void BM_AddLargeToken(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(7);
  Registry reg;
  for (int i = 0; i < 16; ++i) reg.AddToken("AT-" + std::to_string(i) + "-" + randomText(rng, size));
  int n = 100;
  for (auto _ : state) reg.AddToken("AT-" + std::to_string(n++) + "-" + randomText(rng, size));
}
BENCHMARK(BM_AddLargeToken)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A token that repeats itself and a line with a near miss of it before more of the same: the
// occurrences of its first bytes overlap, and each would be compared up to the miss.
void BM_StringPeriodicTokenRun(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Registry reg;
  reg.AddToken(std::string(size, 'a'));
  const std::string line = "body=" + std::string(size - 1, 'a') + "b" + std::string(size, 'a') + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::redact::String(line, reg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_StringPeriodicTokenRun)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Discards output, as a fast destination would.
class NullWriter final : public corvane::log::Writer {
 public:
  corvane::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

void logAccessRecords(benchmark::State& state, const corvane::log::Logger& lg) {
  namespace log = corvane::log;
  const log::Logger req = lg.With(log::String("request_id", "4bf92f3577b34da6a3ce929d0e0e4736"));
  const std::string path = "/api/v2/orders/1234/items";
  const long before = allocations.load();
  for (auto _ : state) {
    req.Info("Request relayed", log::String("method", "POST"), log::String("path", path), log::Int("status", 200),
             log::Double("duration_ms", 12.5), log::Int("bytes_in", 512), log::Int("bytes_out", 2048),
             log::String("remote_addr", "10.1.2.3:54321"), log::String("upstream", "https://api.example.com/v2"));
  }
  state.counters["allocs_per_record"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

// The access-log path redacted twice: attributes rewritten by ReplaceAttr, the record formatted
// as JSON, the line redacted by the Writer.
void BM_AccessRecordThroughRedactingJSONLogger(benchmark::State& state) {
  namespace log = corvane::log;
  const Registry& reg = loadedRegistry();
  logAccessRecords(state, log::Logger(log::NewJSONHandler(
                              std::make_shared<corvane::redact::Writer>(std::make_shared<NullWriter>(), reg),
                              log::HandlerOptions{.replace_attr = corvane::redact::ReplaceAttr})));
}
BENCHMARK(BM_AccessRecordThroughRedactingJSONLogger);

// The same record as the configured logger writes it: the line tested once, and the attributes
// and the line redacted only when the test finds something.
void BM_AccessRecordTestedOnce(benchmark::State& state) {
  namespace log = corvane::log;
  const Registry& reg = loadedRegistry();
  const log::HandlerOptions o{
      .replace_attr = corvane::redact::ReplaceAttr,
      .rewrite_line = [&reg](std::string_view line, std::string& out) { return corvane::redact::Redact(line, out, reg); },
      .untouched = [&reg](std::string_view text) { return corvane::redact::Untouched(text, reg); },
  };
  logAccessRecords(state, log::Logger(log::NewJSONHandler(std::make_shared<NullWriter>(), o)));
}
BENCHMARK(BM_AccessRecordTestedOnce);

// A record below the minimum level: the check alone.
void BM_DisabledDebugRecord(benchmark::State& state) {
  namespace log = corvane::log;
  const log::Logger lg(log::NewJSONHandler(std::make_shared<NullWriter>()));
  for (auto _ : state) lg.Debug("Relaying request", log::String("method", "POST"), log::Int("status", 200));
}
BENCHMARK(BM_DisabledDebugRecord);

}  // namespace

BENCHMARK_MAIN();
