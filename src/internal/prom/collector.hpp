// What a registry gathers: metric families in a plain data form, and the Collector interface
// through which anything (a counter, a vector, a reader of /proc) contributes families to a
// scrape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/util/error.hpp"

namespace corvane::prom {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct LabelPair {
  std::string name{};
  std::string value{};

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
  friend auto operator<=>(const LabelPair&, const LabelPair&) = default;
};

/// One histogram bucket: how many observations were less than or equal to `upper_bound`.
struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

/// One labelled member of a family. Counters, gauges and untyped metrics use `value`;
/// histograms use `buckets` (finite bounds, ascending; the +Inf bucket is `sample_count`),
/// `sample_count` and `sample_sum`.
struct Metric {
  std::vector<LabelPair> labels{};
  double value = 0;
  std::vector<Bucket> buckets{};
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics{};
};

/// A source of metric families for a Registry.
///
/// Thread safety: Collect is called by concurrent scrapes, concurrently with whatever updates
/// the collector's values, so implementations must be safe for that.
class Collector {
 public:
  virtual ~Collector() = default;

  /// The names of every family this collector may yield, fixed for its life; the registry
  /// refuses a name that is already taken. An error here (an invalid name or label, say) makes
  /// registration fail with it.
  [[nodiscard]] virtual Result<std::vector<std::string>> Describe() const = 0;

  /// Appends the current state of the collector's families to `out`. A family may be appended
  /// with no metrics; the registry leaves such families out of the exposition.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

}  // namespace corvane::prom
