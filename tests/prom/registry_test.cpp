/*
 * Checks what a registry refuses and when it does so. Names are checked on registration, against
 * those already taken and against each other, and a refused collector must leave nothing behind.
 * The families a collector yields are checked later, in Gather, against the names it declared. A
 * scripted collector whose declared names and yielded families are set independently produces the
 * mismatches that ordinary metrics would not.
 */
#include "internal/prom/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/prom/metrics.hpp"

namespace corvane::prom {
namespace {

// Declares `names` and yields `families`, whatever they are.
class ScriptedCollector final : public Collector {
 public:
  // The two lists are not compared here; a mismatch between them is what some tests need.
  ScriptedCollector(std::vector<std::string> names, std::vector<MetricFamily> families)
      : names_(std::move(names)), families_(std::move(families)) {}
  Result<std::vector<std::string>> Describe() const override { return names_; }
  void Collect(std::vector<MetricFamily>& out) const override {
    // Appends copies, so what out already holds stays in place and a second gather would yield the
    // same families again.
    out.insert(out.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<std::string> names_;
  std::vector<MetricFamily> families_;
};

// Builds one metric for each label set and leaves its value at the default. A series of {{}} means
// one metric without labels, not an empty family.
MetricFamily gaugeFamily(std::string name, std::vector<std::vector<LabelPair>> series) {
  MetricFamily f{.name = std::move(name), .help = "H.", .type = MetricType::kGauge, .metrics = {}};
  for (auto& labels : series) f.metrics.push_back(Metric{.labels = std::move(labels)});
  return f;
}

TEST(RegistryTest, RefusesNamesThatAreTakenAndAddsNothingOnFailure) {
  Registry r;
  auto requests = CounterVec::New({.name = "requests_total", .help = "R."}, {"code"});
  ASSERT_TRUE(r.Register(requests).has_value());

  struct Case {
    const char* name;
    // Declared as the base type so that a null pointer can be a case too.
    std::shared_ptr<const Collector> collector;
    const char* want;
  };
  const Case cases[] = {
      {"same collector again", requests, "metric \"requests_total\" is already registered"},
      {"same name, other kind", Gauge::New({.name = "requests_total", .help = "G."}),
       "metric \"requests_total\" is already registered"},
      {"taken name after a free one",
       std::make_shared<ScriptedCollector>(std::vector<std::string>{"free", "requests_total"},
                                           std::vector<MetricFamily>{}),
       "metric \"requests_total\" is already registered"},
      {"one name declared twice",
       std::make_shared<ScriptedCollector>(std::vector<std::string>{"twice", "twice"}, std::vector<MetricFamily>{}),
       "metric \"twice\" is already registered"},
      {"invalid declared name",
       std::make_shared<ScriptedCollector>(std::vector<std::string>{"bad name"}, std::vector<MetricFamily>{}),
       "invalid metric name \"bad name\""},
      {"null", nullptr, "cannot register a null collector"},
  };
  // The cases share one registry on purpose: names left behind by a refused collector would show
  // up in the checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Register(c.collector);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The failed registrations took no names.
  EXPECT_TRUE(r.Register(Gauge::New({.name = "free", .help = "F."})).has_value());
  // "twice" clashed only with itself inside one collector, so its first occurrence must not have
  // been kept. "free" above is the same check for a name that was accepted before a later one
  // failed.
  EXPECT_TRUE(r.Register(Gauge::New({.name = "twice", .help = "T."})).has_value());
}

TEST(RegistryDeathTest, MustRegisterAbortsOnAFailure) {
  Registry r;
  r.MustRegister(Gauge::New({.name = "g", .help = "G."}));
  // The abort happens in a child process, so the test process goes on.
  EXPECT_DEATH(r.MustRegister(Gauge::New({.name = "g", .help = "G."})), "metric \"g\" is already registered");
}

// In the second case the labels differ, yet the repeated family name alone is refused. In the
// third the equal label sets are first and last with another between them, so comparing neighbours
// in the yielded order would not find them.
TEST(RegistryTest, GatherRefusesInconsistentCollectors) {
  struct Case {
    const char* name;
    std::vector<std::string> declared;
    std::vector<MetricFamily> yielded;
    const char* want;
  };
  const Case cases[] = {
      {"undeclared family",
       {"a"},
       {gaugeFamily("b", {{}})},
       "collector yielded metric family \"b\" that it did not declare"},
      {"family twice",
       {"a"},
       {gaugeFamily("a", {{{"k", "1"}}}), gaugeFamily("a", {{{"k", "2"}}})},
       "metric family \"a\" was collected more than once"},
      {"same labels twice",
       {"a"},
       {gaugeFamily("a", {{{"k", "1"}}, {{"k", "2"}}, {{"k", "1"}}})},
       "metric family \"a\" has two metrics with the same labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    // Registration has to succeed even for these collectors, because it looks at the declared
    // names and not at the families.
    ASSERT_TRUE(r.Register(std::make_shared<ScriptedCollector>(c.declared, c.yielded)).has_value());
    auto got = r.Gather();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::prom
