// Updates from many threads at once, while scrapes read: every increment must count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/prom/metrics.hpp"
#include "internal/prom/registry.hpp"
#include "internal/prom/text_format.hpp"

namespace corvane::prom {
namespace {

// Eight workers run 20,000 rounds of updates each while one scraper thread gathers and formats,
// and then the totals are compared exactly. Exact comparison of doubles works because the amounts
// are 1, 0.5, -1 and small whole numbers, so no partial sum is rounded.
TEST(ConcurrencyTest, IncrementsFromManyThreadsAddUpExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Registry r;
  auto counter = Counter::New({.name = "plain_total", .help = "P."});
  auto counters = CounterVec::New({.name = "labelled_total", .help = "L."}, {"k"});
  auto gauge = Gauge::New({.name = "level", .help = "G."});
  auto histograms = HistogramVec::New({.name = "h_seconds", .help = "H.", .buckets = {1, 2}}, {"k"});
  for (std::shared_ptr<const Collector> c :
       std::initializer_list<std::shared_ptr<const Collector>>{counter, counters, gauge, histograms}) {
    // A fatal assertion returns from the test, so registration has to be finished before a thread
    // starts: destroying a std::thread that is still joinable ends the process.
    ASSERT_TRUE(r.Register(c).has_value());
  }

  std::atomic<bool> done{false};
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      auto families = r.Gather();
      ASSERT_TRUE(families.has_value());
      std::string text;
      WriteText(*families, text);
      double now = counter->Value();
      ASSERT_GE(now, last) << "a counter never goes back";
      last = now;
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    workers.emplace_back([&, t] {
      // Half the threads resolve children on every update, half keep the handle: both race
      // on creating the same children.
      Counter& mine = counters->WithLabelValues({std::to_string(t % 2)});
      for (int i = 0; i < kPerThread; ++i) {
        counter->Inc();
        counter->Add(0.5);
        if (t < kThreads / 2) {
          counters->WithLabelValues({std::to_string(t % 2)}).Inc();
        } else {
          mine.Inc();
        }
        gauge->Add(1);
        gauge->Add(-1);
        histograms->WithLabelValues({"shared"}).Observe(static_cast<double>(i % 3));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so the scraper keeps reading for as long as updates
  // arrive.
  done = true;
  scraper.join();

  const double total = double{kThreads} * kPerThread;
  EXPECT_EQ(counter->Value(), total * 1.5);
  EXPECT_EQ(counters->WithLabelValues({"0"}).Value() + counters->WithLabelValues({"1"}).Value(), total);
  EXPECT_EQ(counters->WithLabelValues({"0"}).Value(), total / 2);
  EXPECT_EQ(gauge->Value(), 0);
  Metric h = histograms->WithLabelValues({"shared"}).Snapshot();
  std::uint64_t at_most_one = 0;
  double sum = 0;
  for (int i = 0; i < kPerThread; ++i) {
    // Over 20,000 rounds i % 3 runs through 6,666 full cycles of 0, 1, 2 and then gives 0 and 1,
    // so at_most_one is 13,334 and sum is 19,999 for one thread; eight threads make 106,672 and
    // 159,992.
    at_most_one += (i % 3 <= 1) ? 1 : 0;
    sum += i % 3;
  }
  EXPECT_EQ(h.sample_count, static_cast<std::uint64_t>(total));
  EXPECT_EQ(h.buckets[0].cumulative_count, at_most_one * kThreads);
  EXPECT_EQ(h.buckets[1].cumulative_count, static_cast<std::uint64_t>(total));
  EXPECT_EQ(h.sample_sum, sum * kThreads);
}

}  // namespace
}  // namespace corvane::prom
