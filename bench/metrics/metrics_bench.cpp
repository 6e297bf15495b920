// The cost of recording one relayed request, the operation every request pays, and of a scrape.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "relay/metrics.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::array<int, 4> kStatuses = {200, 200, 404, 502};
constexpr std::array<std::string_view, 3> kUpstreams = {"api.example.com", "billing.internal.example", ""};

// Shared by all threads of a run, as one server's set is shared by its request handlers.
std::shared_ptr<corvane::relay::metrics>& set() {
  static std::shared_ptr<corvane::relay::metrics> m = corvane::relay::newMetrics("bench");
  return m;
}

// Through the lock-free table of resolved series, as the relay records requests.
void BM_ObserveRequest(benchmark::State& state) {
  auto& m = set();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    m->observeRequest(kStatuses[i % kStatuses.size()], kUpstreams[i % kUpstreams.size()], 12ms);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveRequest)->Threads(1)->Threads(2)->UseRealTime();

// The same work resolving the children through the vectors on every request: what the table
// saves.
void BM_ObserveRequestResolvingEachTime(benchmark::State& state) {
  auto& m = set();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    std::string code = std::to_string(kStatuses[i % kStatuses.size()]);
    std::string_view upstream = kUpstreams[i % kUpstreams.size()];
    m->requestsTotal->WithLabelValues({code, upstream}).Inc();
    m->requestDuration->WithLabelValues({upstream}).Observe(0.012);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveRequestResolvingEachTime)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  auto& m = set();
  for (std::size_t i = 0; i < 100; ++i) m->observeRequest(200, "host" + std::to_string(i), 5ms);
  const bool gzip = state.range(0) != 0;
  // What Prometheus sends with native histograms on: the protocol-buffer exposition.
  const char* accept = state.range(1) != 0
                           ? "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"
                           : "";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = m->scrape(accept, gzip ? "gzip" : "");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"gzip", "proto"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
