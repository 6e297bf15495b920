// Requests recorded from many threads at once, racing on the first use of each pair, while
// scrapes read: every request must be counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/metrics.hpp"

namespace corvane::relay {
namespace {

TEST(RelayMetricsConcurrencyTest, ConcurrentRequestsAreCountedExactly) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  const std::vector<int> statuses = {200, 401, 502};
  const std::vector<std::string> upstreams = {"", "a.example", "b.example", "c.example"};
  auto m = newMetrics("dev");

  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      prom::ScrapeResponse r = m->scrape("", "gzip");
      ASSERT_EQ(r.status, 200);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        for (int s : statuses) {
          m->observeRequest(s, upstreams[static_cast<std::size_t>(i + t) % upstreams.size()],
                            std::chrono::milliseconds(i % 20));
        }
        if (i % 100 == 0) m->ObserveRenewal(t % 2 == 0 ? "login" : "refresh", nullptr);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();

  // Every thread spreads its rounds evenly over the upstreams (kRounds is a multiple of 4).
  const double per_pair = double{kThreads} * kRounds / static_cast<double>(upstreams.size());
  for (int s : statuses) {
    for (const std::string& u : upstreams) {
      EXPECT_EQ(m->requestsTotal->WithLabelValues({std::to_string(s), u}).Value(), per_pair) << s << " " << u;
    }
  }
  for (const std::string& u : upstreams) {
    EXPECT_EQ(m->requestDuration->WithLabelValues({u}).Snapshot().sample_count,
              static_cast<std::uint64_t>(per_pair * static_cast<double>(statuses.size())));
  }
  EXPECT_EQ(m->tokenRenewals->WithLabelValues({"login", "success"}).Value(), 3 * kRounds / 100);
}

}  // namespace
}  // namespace corvane::relay
