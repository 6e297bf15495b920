/*
 * Checks the text exposition byte for byte, from the form of single numbers to whole families.
 * Each writer case fills a fresh registry, which is then gathered and written by a helper, so the
 * expected text also depends on the order in which Gather returns families and series. A collector
 * that returns a fixed family covers the untyped kind, which the metric classes used here do not
 * produce.
 */
#include "internal/prom/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/prom/metrics.hpp"
#include "internal/prom/registry.hpp"

namespace corvane::prom {
namespace {

TEST(FormatFloatTest, ShortestFormWithExponentOutsideMinusFourToFive) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  };
  // The switch to an exponent lies between 0.0001 and 0.00001 at the low end and between 999999
  // and 1e6 at the high end, and the exponent has at least two digits. The digits are the fewest
  // that read back as the same double: 0.1 + 0.2 needs seventeen, while 18446744073709551615 is
  // first rounded to 2^64 and needs fewer. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {0.005, "0.005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1700000000.5, "1.7000000005e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << "value " << c.want;
}

// A collector that yields one untyped family as given, to reach the writer's other paths.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(MetricFamily f) : f_(std::move(f)) {}
  // Declares the name of the family it holds, so that Gather accepts what Collect yields.
  Result<std::vector<std::string>> Describe() const override { return std::vector<std::string>{f_.name}; }
  void Collect(std::vector<MetricFamily>& out) const override { out.push_back(f_); }

 private:
  MetricFamily f_;
};

// Uses a non-fatal check because the function returns a value; the test for families below then
// keeps a failed result from being dereferenced, and the caller sees an empty string.
std::string expose(const Registry& r) {
  auto families = r.Gather();
  EXPECT_TRUE(families.has_value()) << families.error().message();
  std::string out;
  if (families) WriteText(*families, out);
  return out;
}

TEST(WriteTextTest, EachKindOfMetric) {
  struct Case {
    const char* name;
    // Creates and registers the metrics. The local pointers are gone when it returns, so the
    // registry's shared ownership is what keeps the metrics alive until they are written.
    std::function<void(Registry&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"unlabelled counter",
       [](Registry& r) {
         // The three parts of the name are joined with underscores to ns_sub_events_total.
         auto c = Counter::New({.name_space = "ns", .subsystem = "sub", .name = "events_total", .help = "Events."});
         c->Inc();
         c->Add(2);
         ASSERT_TRUE(r.Register(c).has_value());
       },
       "# HELP ns_sub_events_total Events.\n"
       "# TYPE ns_sub_events_total counter\n"
       "ns_sub_events_total 3\n"},
      {"counter with a fraction",
       [](Registry& r) {
         auto c = Counter::New({.name = "cpu_seconds_total", .help = "CPU."});
         c->Add(1.25);
         c->Inc();
         ASSERT_TRUE(r.Register(c).has_value());
       },
       "# HELP cpu_seconds_total CPU.\n"
       "# TYPE cpu_seconds_total counter\n"
       "cpu_seconds_total 2.25\n"},
      {"gauge vector: labels in name order, series sorted, empty value kept",
       [](Registry& r) {
         // Labels are written by name, so room comes before zone although it was declared second.
         // The series follow that order too: sorted by room they are "", "x", "y", whereas sorting
         // by zone first would put the 1e+06 series second.
         auto g = GaugeVec::New({.name = "temp", .help = "Temperature."}, {"zone", "room"});
         g->WithLabelValues({"b", "x"}).Set(-1.5);
         g->WithLabelValues({"a", "y"}).Set(1e6);
         g->WithLabelValues({"a", ""}).Set(0.25);
         ASSERT_TRUE(r.Register(g).has_value());
       },
       "# HELP temp Temperature.\n"
       "# TYPE temp gauge\n"
       "temp{room=\"\",zone=\"a\"} 0.25\n"
       "temp{room=\"x\",zone=\"b\"} -1.5\n"
       "temp{room=\"y\",zone=\"a\"} 1e+06\n"},
      {"unlabelled histogram: cumulative buckets, bound itself counted in its bucket",
       [](Registry& r) {
         auto h = Histogram::New({.name = "latency_seconds", .help = "Latency.", .buckets = {0.5, 1, 2.5}});
         // 0.25 and 0.5 fall within 0.5, 1.0 within 1 and 1.5 within 2.5, while 3.0 is above the
         // last bound. Summed up, the buckets read 2, 3, 4 and 5, and the sum is 6.25.
         for (double v : {0.25, 0.5, 1.0, 1.5, 3.0}) h->Observe(v);
         ASSERT_TRUE(r.Register(h).has_value());
       },
       "# HELP latency_seconds Latency.\n"
       "# TYPE latency_seconds histogram\n"
       "latency_seconds_bucket{le=\"0.5\"} 2\n"
       "latency_seconds_bucket{le=\"1\"} 3\n"
       "latency_seconds_bucket{le=\"2.5\"} 4\n"
       "latency_seconds_bucket{le=\"+Inf\"} 5\n"
       "latency_seconds_sum 6.25\n"
       "latency_seconds_count 5\n"},
      {"histogram vector: le after the series' labels, NaN only in +Inf",
       [](Registry& r) {
         // The last bound is already +Inf, and the output must still have just one +Inf line for
         // each series.
         auto h = HistogramVec::New(
             {.name = "size_bytes", .help = "Sizes.", .buckets = {10, 100, std::numeric_limits<double>::infinity()}},
             {"kind"});
         h->WithLabelValues({"b"}).Observe(10);
         // NaN is not less than or equal to a finite bound, so it counts only in +Inf and in the
         // total, and it turns the sum of this series into NaN. The other series keeps its sum of
         // 10.
         h->WithLabelValues({"a"}).Observe(std::nan(""));
         ASSERT_TRUE(r.Register(h).has_value());
       },
       "# HELP size_bytes Sizes.\n"
       "# TYPE size_bytes histogram\n"
       "size_bytes_bucket{kind=\"a\",le=\"10\"} 0\n"
       "size_bytes_bucket{kind=\"a\",le=\"100\"} 0\n"
       "size_bytes_bucket{kind=\"a\",le=\"+Inf\"} 1\n"
       "size_bytes_sum{kind=\"a\"} NaN\n"
       "size_bytes_count{kind=\"a\"} 1\n"
       "size_bytes_bucket{kind=\"b\",le=\"10\"} 1\n"
       "size_bytes_bucket{kind=\"b\",le=\"100\"} 1\n"
       "size_bytes_bucket{kind=\"b\",le=\"+Inf\"} 1\n"
       "size_bytes_sum{kind=\"b\"} 10\n"
       "size_bytes_count{kind=\"b\"} 1\n"},
      {"gauge computed at scrape",
       [](Registry& r) {
         // Nothing is stored in this gauge; the 42 comes from calling the function.
         ASSERT_TRUE(r.Register(GaugeFunc::New({.name = "answer", .help = "A."}, [] { return 42.0; })).has_value());
       },
       "# HELP answer A.\n"
       "# TYPE answer gauge\n"
       "answer 42\n"},
      {"untyped family from a collector",
       [](Registry& r) {
         MetricFamily f{.name = "legacy", .help = "Old.", .type = MetricType::kUntyped, .metrics = {}};
         f.metrics.push_back(Metric{.labels = {{"k", "v"}}, .value = 7});
         ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(f)).has_value());
       },
       "# HELP legacy Old.\n"
       "# TYPE legacy untyped\n"
       "legacy{k=\"v\"} 7\n"},
      {"escaping: help keeps quotes, label values escape quote, backslash and newline",
       [](Registry& r) {
         // Help text and label values follow different rules: backslash and newline are escaped in
         // both, but a double quote only in the label value, where it would end the string. The
         // expected text has a second layer of backslashes from the C++ literal.
         auto c = CounterVec::New({.name = "odd_total", .help = "Say \"hi\" C:\\path\nnext line."}, {"v"});
         c->WithLabelValues({"a\"b\\c\nd"}).Inc();
         ASSERT_TRUE(r.Register(c).has_value());
       },
       "# HELP odd_total Say \"hi\" C:\\\\path\\nnext line.\n"
       "# TYPE odd_total counter\n"
       "odd_total{v=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {"families sorted by name, not by registration; empty vectors left out",
       [](Registry& r) {
         auto b = Gauge::New({.name = "b", .help = "B."});
         auto a = Gauge::New({.name = "a", .help = "A."});
         // Sorts between a and b but has no children, so not even its HELP and TYPE lines may
         // appear.
         auto unused = CounterVec::New({.name = "aa_total", .help = "Never used."}, {"x"});
         ASSERT_TRUE(r.Register(b).has_value());
         ASSERT_TRUE(r.Register(unused).has_value());
         ASSERT_TRUE(r.Register(a).has_value());
         // Set after registration, to show that values are read when gathering. The gauge a is
         // never set and still appears, with 0.
         b->Set(2);
       },
       "# HELP a A.\n"
       "# TYPE a gauge\n"
       "a 0\n"
       "# HELP b B.\n"
       "# TYPE b gauge\n"
       "b 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.setup(r);
    // The whole text is compared, so a change in order, spacing or the final newline also fails.
    EXPECT_EQ(expose(r), c.want);
  }
}

}  // namespace
}  // namespace corvane::prom
