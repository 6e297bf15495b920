// The exposition must satisfy the Prometheus project's own checker (parser and linter).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "internal/prom/collectors.hpp"
#include "internal/prom/metrics.hpp"
#include "internal/prom/registry.hpp"
#include "internal/prom/text_format.hpp"

namespace corvane::prom {
namespace {

namespace fs = std::filesystem;

struct Checked {
  // Exit code of the command, or -1 if the shell did not exit normally, for instance when a signal
  // ended it.
  int status;
  std::string output;
};

// Pipes `exposition` into "promtool check metrics" and returns its exit status and output.
Checked promtoolCheck(const std::string& exposition) {
  fs::path dir = fs::temp_directory_path();
  // The process id keeps test processes that run side by side apart. Calls within one process
  // reuse the same two names, so they have to run one after another.
  std::string stem = "prom-check-" + std::to_string(getpid());
  fs::path in = dir / (stem + ".txt");
  fs::path out = dir / (stem + ".out");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it. Binary mode keeps the bytes as given.
  std::ofstream(in, std::ios::binary) << exposition;
  // 2>&1 comes after the redirection of stdout, so that stderr goes to the same file and
  // complaints on either stream are captured.
  std::string cmd = "promtool check metrics < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream output;
  // If the command printed nothing, inserting the empty buffer sets the fail bit on output, but
  // str() still returns the empty string.
  output << std::ifstream(out).rdbuf();
  fs::remove(in);
  fs::remove(out);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, output.str()};
}

// The shell's command -v exits with 0 only if it finds the name, so nothing of promtool itself is
// run here.
bool havePromtool() { return std::system("command -v promtool > /dev/null 2>&1") == 0; }

TEST(PromtoolTest, AcceptsAnExpositionWithEveryKindOfMetric) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";

  Registry r;
  auto counter = Counter::New({.name_space = "app", .name = "events_total", .help = "Events seen."});
  // Large enough to be written with an exponent, as 1.234567e+06.
  counter->Add(1234567);
  auto counters = CounterVec::New({.name_space = "app",
                                   .name = "requests_total",
                                   .help = "Requests with \"quotes\", C:\\back\\slashes\nand a newline."},
                                  {"code", "upstream_host"});
  counters->WithLabelValues({"200", "api.example"}).Inc();
  counters->WithLabelValues({"401", ""}).Add(3);
  // One value combines what the writer must escape (quote, backslash, newline) with a valid
  // four-byte UTF-8 character and an invalid byte that has to be replaced.
  counters->WithLabelValues({"502", "quote\" back\\slash\nnewline \xF0\x9F\x90\xA6 bad\xFF"}).Inc();
  auto gauge = Gauge::New({.name_space = "app", .name = "temperature_celsius", .help = "A gauge."});
  gauge->Set(-0.00001);
  auto gauges = GaugeVec::New({.name_space = "app", .name = "queue_length", .help = "Per queue."}, {"queue"});
  gauges->WithLabelValues({"a"}).Set(std::numeric_limits<double>::infinity());
  gauges->WithLabelValues({"b"}).Set(std::nan(""));
  auto histogram = Histogram::New({.name_space = "app", .name = "latency_seconds", .help = "Latency."});
  for (double v : {0.001, 0.2, 3.0, 60.0}) histogram->Observe(v);
  auto histograms = HistogramVec::New(
      {.name_space = "app", .name = "response_size_bytes", .help = "Sizes.", .buckets = {100, 1e4, 1e6}}, {"route"});
  histograms->WithLabelValues({"/x"}).Observe(5e5);
  // Above the last bound of 1e6, so it counts only in the +Inf bucket, while the 5e5 of the other
  // series falls in the 1e6 bucket.
  histograms->WithLabelValues({"/y\"z"}).Observe(1e7);
  // Has no children, so it covers a vector that is registered but has no series to show.
  auto unused = HistogramVec::New({.name_space = "app", .name = "unused_seconds", .help = "Never observed."}, {"k"});
  auto computed =
      GaugeFunc::New({.name_space = "app", .name = "uptime_seconds", .help = "Computed."}, [] { return 1.5e9; });

  for (std::shared_ptr<const Collector> c : std::initializer_list<std::shared_ptr<const Collector>>{
           counter, counters, gauge, gauges, histogram, histograms, unused, computed, ProcessCollector::New(),
           RuntimeCollector::New()}) {
    // Registration also fails if two collectors declare the same name, so the metrics above must
    // not clash with those of the process and runtime collectors.
    ASSERT_TRUE(r.Register(c).has_value());
  }
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value()) << families.error().message();
  std::string text;
  WriteText(*families, text);

  Checked got = promtoolCheck(text);
  EXPECT_EQ(got.status, 0) << got.output << "\n--- exposition ---\n" << text;
  // Empty output is required as well as status 0, so a remark that leaves the exit status alone
  // still fails the test.
  EXPECT_EQ(got.output, "");
}

TEST(PromtoolTest, TheCheckItselfRejectsBrokenExpositions) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";
  // Without these the test above could pass by the checker not running at all.
  EXPECT_NE(promtoolCheck("# HELP x_total X.\n# TYPE x_total counter\nx_total{a=\"b\n\"} 1\n").status, 0);
  // This one parses; it is the linter that objects, because the counter's name lacks the _total
  // suffix. The case before it has a raw newline inside a label value and fails in the parser.
  EXPECT_NE(promtoolCheck("# HELP x X.\n# TYPE x counter\nx 1\n").status, 0);
}

}  // namespace
}  // namespace corvane::prom
