/*
 * Checks the arithmetic of counters and gauges, how label values map to children of a vector, and
 * which metric definitions are refused. The value tests work on the metric objects directly,
 * without a registry. The validation test goes through Registry::Register, because constructing a
 * metric from a bad definition reports nothing and the error appears only on registration. Tables
 * of cases drive the counter and validation tests, with the case name traced into failures.
 */
#include "internal/prom/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/prom/registry.hpp"

namespace corvane::prom {
namespace {

TEST(CounterTest, AddsWholeAndFractionalAmountsAndNeverDecreases) {
  struct Case {
    const char* name;
    std::vector<double> adds;
    double want;
  };
  const Case cases[] = {
      {"whole amounts", {1, 2, 3}, 6},
      {"fractions", {0.5, 0.25, 1}, 1.75},
      {"negative and NaN ignored", {5, -2, std::nan(""), 1}, 6},
      {"beyond exact integers", {1e20, 1}, 1e20 + 1},
      {"infinity", {1, std::numeric_limits<double>::infinity()}, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = Counter::New({.name = "c_total", .help = "C."});
    for (double v : c.adds) counter->Add(v);
    // Compares within a few units in the last place. In the 1e20 case adding 1 is below the
    // precision of a double, so the expected 1e20 + 1 is itself 1e20.
    EXPECT_DOUBLE_EQ(counter->Value(), c.want);
  }
}

// The steps give 10 - 2.5 = 7.5, then 8.5 after Inc, then 6.5 after two Decs.
TEST(GaugeTest, SetAddIncDecAndCurrentTime) {
  auto g = Gauge::New({.name = "g", .help = "G."});
  g->Set(10);
  g->Add(-2.5);
  g->Inc();
  g->Dec();
  g->Dec();
  EXPECT_DOUBLE_EQ(g->Value(), 6.5);

  using namespace std::chrono;
  // Clock readings on both sides bracket the value, so the test needs no tolerance; the gauge has
  // to hold seconds since the epoch with their fraction.
  double before = duration<double>(system_clock::now().time_since_epoch()).count();
  g->SetToCurrentTime();
  double after = duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(g->Value(), before);
  EXPECT_LE(g->Value(), after);
}

// Children are compared by address, since callers may keep the returned reference and update
// through it. Plain joining of the values would turn both "200", "x" and "20", "0x" into "200x",
// which is the collision ruled out below.
TEST(MetricVecTest, ResolvesEachSetOfLabelValuesToOneChild) {
  auto vec = CounterVec::New({.name = "r_total", .help = "R."}, {"code", "host"});
  Counter& a = vec->WithLabelValues({"200", "x"});
  Counter& b = vec->WithLabelValues({"200", "y"});
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&vec->WithLabelValues({"200", "x"}), &a);
  // The separator between values must not let two different pairs collide.
  EXPECT_NE(&vec->WithLabelValues({"20", "0x"}), &a);
  // One increment goes through the kept reference and one through a new lookup; a total of 2 shows
  // that both reach the same child, and b stays at 0.
  a.Inc();
  vec->WithLabelValues({"200", "x"}).Inc();
  EXPECT_EQ(a.Value(), 2);
  EXPECT_EQ(b.Value(), 0);
  EXPECT_THAT(a.label_values(), testing::ElementsAre("200", "x"));
}

TEST(MetricVecTest, ReplacesInvalidUTF8InLabelValues) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  // The byte is appended as a separate char because a hex escape takes in as many hex digits as
  // follow, so "\xFFb" would be read as one escape. Neither 0xFF nor 0xFE can occur in valid
  // UTF-8.
  const std::string ff = std::string("a") + '\xFF' + "b";
  const std::string fe = std::string("a") + '\xFE' + "b";
  auto vec = GaugeVec::New({.name = "g", .help = "G."}, {"v"});
  Gauge& bad = vec->WithLabelValues({ff});
  EXPECT_THAT(bad.label_values(), testing::ElementsAre("a" + replacement + "b"));
  // Both invalid spellings stand for the same exposed series.
  EXPECT_EQ(&vec->WithLabelValues({fe}), &bad);
  EXPECT_EQ(&vec->WithLabelValues({"a" + replacement + "b"}), &bad);
  // C3 A9 is a valid two-byte sequence and has to come through unchanged.
  EXPECT_THAT(vec->WithLabelValues({"caf\xC3\xA9"}).label_values(), testing::ElementsAre("caf\xC3\xA9"));
}

TEST(MetricVecDeathTest, WrongNumberOfLabelValuesAborts) {
  auto vec = CounterVec::New({.name = "r_total", .help = "R."}, {"code", "host"});
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr before it dies.
  EXPECT_DEATH((void)vec->WithLabelValues({"200"}), "r_total: 1 label values given for 2 label names");
}

TEST(MetricValidationTest, RegistrationRefusesInvalidDefinitions) {
  struct Case {
    const char* name;
    // A factory rather than a finished object, so that construction happens inside the traced loop
    // and the different metric types share one return type.
    std::function<std::shared_ptr<const Collector>()> make;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid names",
       [] {
         // Here "le" is an ordinary label name; the same name is refused further down when the
         // metric is a histogram.
         return CounterVec::New({.name = "a:b_c1_total", .help = "H."}, {"_x", "y9", "le"});
       },
       ""},
      {"empty name", [] { return Counter::New({.name = "", .help = "H."}); }, "invalid metric name \"\""},
      {"name starts with a digit", [] { return Gauge::New({.name = "1x", .help = "H."}); },
       "invalid metric name \"1x\""},
      {"name with a dash", [] { return Gauge::New({.name_space = "my-app", .name = "x", .help = "H."}); },
       "invalid metric name \"my-app_x\""},
      {"label with a colon", [] { return GaugeVec::New({.name = "g", .help = "H."}, {"a:b"}); },
       "metric g: invalid label name \"a:b\""},
      {"reserved label prefix", [] { return GaugeVec::New({.name = "g", .help = "H."}, {"__name"}); },
       "metric g: invalid label name \"__name\""},
      {"duplicate label",
       [] {
         // The two equal names are not neighbours, so comparing adjacent labels in the given order
         // would miss them.
         return GaugeVec::New({.name = "g", .help = "H."}, {"a", "b", "a"});
       },
       "metric g: duplicate label name \"a\""},
      {"le on a histogram", [] { return HistogramVec::New({.name = "h", .help = "H.", .buckets = {1}}, {"le"}); },
       "metric h: label name \"le\" is reserved for histogram buckets"},
      {"buckets not increasing",
       [] {
         return Histogram::New({.name = "h", .help = "H.", .buckets = {1, 1}});
       },
       "metric h: histogram bucket bounds must be strictly increasing"},
      {"NaN bucket",
       [] {
         // NaN compares false with every number, so it can never count as greater than the bound
         // before it.
         return Histogram::New({.name = "h", .help = "H.", .buckets = {1, std::nan("")}});
       },
       "metric h: histogram bucket bounds must be strictly increasing"},
      {"only +Inf bucket",
       [] { return Histogram::New({.name = "h", .help = "H.", .buckets = {std::numeric_limits<double>::infinity()}}); },
       ""},
      {"gauge func without function", [] { return GaugeFunc::New({.name = "f", .help = "H."}, nullptr); },
       "metric f: no function to compute the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so a refusal can come only from the definition and not from a
    // name registered by an earlier case.
    Registry r;
    auto got = r.Register(c.make());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Fatal, so that error() is not called on a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::prom
