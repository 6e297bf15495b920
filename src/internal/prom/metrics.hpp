// Counters, gauges, histograms, their labelled vectors and gauges computed at scrape time.
//
// Ownership: metrics are created with New and shared by std::shared_ptr; a Registry keeps the
// collectors it serves alive. A vector owns its children: the Counter&, Gauge& or Histogram&
// that WithLabelValues returns stays valid for as long as the vector lives, so callers resolve
// a child once and keep the reference.
//
// Thread safety: every operation is safe from any number of threads. Updates of a value (Inc,
// Add, Set, Observe) are lock-free atomics; WithLabelValues takes a readers-writer lock (a
// writer only when a child is created), which is why hot paths keep the child.
//
// Invalid names, labels or bucket bounds do not fail construction: the metric works but its
// Describe reports the error, so that Registry::Register refuses it with a clear message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/prom/collector.hpp"

namespace corvane::prom {

/// How a metric is named and described. The full name joins the non-empty parts of
/// name_space, subsystem and name with "_".
struct Opts {
  std::string name_space{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
};

/// The conventional latency buckets, in seconds: 0.005 to 10.
std::vector<double> DefaultBuckets();

struct HistogramOpts {
  std::string name_space{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  /// Upper bounds, strictly increasing; a final +Inf may be given or left out (it is implied).
  std::vector<double> buckets = DefaultBuckets();
};

/// "ns_sub_name" without the empty parts; empty when `name` is empty.
std::string FullName(std::string_view name_space, std::string_view subsystem, std::string_view name);

namespace detail {

/// What every series of one family shares. Immutable once made.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
  /// Indices into label_names in name order: the order labels are exposed in.
  std::vector<std::size_t> label_order;
  /// Histograms only: the finite upper bounds.
  std::vector<double> bounds;
  /// Set when a name, label or bound is invalid.
  std::optional<Error> error;

  [[nodiscard]] std::vector<LabelPair> Labels(const std::vector<std::string>& values) const;
  [[nodiscard]] MetricFamily EmptyFamily() const;
};

[[nodiscard]] std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help, MetricType type,
                                                   std::vector<std::string> label_names,
                                                   std::vector<double> bounds = {});

/// Aborts the process with `message`: for broken invariants in the caller's code only.
[[noreturn]] void Fatal(std::string_view message);

/// One series (one set of label values) of a family; on its own also a collector of that
/// family, which is how an unlabelled metric is registered.
class Series : public Collector {
 public:
  [[nodiscard]] Result<std::vector<std::string>> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

  /// The series' current state with its labels.
  [[nodiscard]] Metric Snapshot() const;
  [[nodiscard]] const std::vector<std::string>& label_values() const noexcept { return values_; }

 protected:
  Series(std::shared_ptr<const Desc> desc, std::vector<std::string> values)
      : desc_(std::move(desc)), values_(std::move(values)) {}
  /// Writes the value part (not the labels) of `m`.
  virtual void Fill(Metric& m) const = 0;
  [[nodiscard]] const Desc& desc() const noexcept { return *desc_; }

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<std::string> values_;
};

}  // namespace detail

template <class M>
class MetricVec;

/// A value that only goes up.
class Counter final : public detail::Series {
 public:
  using Options = Opts;

  /// An unlabelled counter, starting at 0; it is exposed from the start.
  [[nodiscard]] static std::shared_ptr<Counter> New(Opts opts);

  void Inc() noexcept { whole_.fetch_add(1, std::memory_order_relaxed); }
  /// Adds `v`; a negative or NaN amount is ignored, since a counter never decreases.
  void Add(double v) noexcept;
  [[nodiscard]] double Value() const noexcept;

 private:
  friend class MetricVec<Counter>;
  Counter(std::shared_ptr<const detail::Desc> desc, std::vector<std::string> values)
      : Series(std::move(desc), std::move(values)) {}
  [[nodiscard]] static std::shared_ptr<const detail::Desc> DescFor(const Opts& o, std::vector<std::string> labels);
  void Fill(Metric& m) const override { m.value = Value(); }

  // Whole increments are the common case: a plain integer add is cheaper and exact.
  std::atomic<std::uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

/// A value that goes up and down.
class Gauge final : public detail::Series {
 public:
  using Options = Opts;

  /// An unlabelled gauge, starting at 0; it is exposed from the start.
  [[nodiscard]] static std::shared_ptr<Gauge> New(Opts opts);

  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  /// Sets the gauge to the current Unix time in seconds, with fractions.
  void SetToCurrentTime() noexcept;
  [[nodiscard]] double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  friend class MetricVec<Gauge>;
  Gauge(std::shared_ptr<const detail::Desc> desc, std::vector<std::string> values)
      : Series(std::move(desc), std::move(values)) {}
  [[nodiscard]] static std::shared_ptr<const detail::Desc> DescFor(const Opts& o, std::vector<std::string> labels);
  void Fill(Metric& m) const override { m.value = Value(); }

  std::atomic<double> value_{0};
};

/// Counts observations into buckets and keeps their sum.
class Histogram final : public detail::Series {
 public:
  using Options = HistogramOpts;

  /// An unlabelled histogram; it is exposed from the start.
  [[nodiscard]] static std::shared_ptr<Histogram> New(HistogramOpts opts);

  /// Records `v`: it lands in the first bucket whose bound is at least `v` (NaN only in +Inf).
  void Observe(double v) noexcept;

 private:
  friend class MetricVec<Histogram>;
  Histogram(std::shared_ptr<const detail::Desc> desc, std::vector<std::string> values);
  [[nodiscard]] static std::shared_ptr<const detail::Desc> DescFor(const HistogramOpts& o,
                                                                   std::vector<std::string> labels);
  void Fill(Metric& m) const override;

  // Per bucket, not cumulative, the last one for +Inf; the total count is their sum, so a
  // scrape always sees a count that agrees with its buckets.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

/// A family of series of one kind, told apart by label values; a series exists (and is
/// exposed) only from its first WithLabelValues on.
template <class M>
class MetricVec final : public Collector {
 public:
  using Options = typename M::Options;

  [[nodiscard]] static std::shared_ptr<MetricVec> New(Options opts, std::vector<std::string> label_names);

  /// The series for `values`, one per label name in order, created on first use. Values that
  /// are not valid UTF-8 have the bad bytes replaced by U+FFFD. Passing the wrong number of
  /// values is a programming error and aborts the process.
  [[nodiscard]] M& WithLabelValues(std::span<const std::string_view> values);
  [[nodiscard]] M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }

  [[nodiscard]] Result<std::vector<std::string>> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  explicit MetricVec(std::shared_ptr<const detail::Desc> desc) : desc_(std::move(desc)) {}

  std::shared_ptr<const detail::Desc> desc_;
  mutable std::shared_mutex mu_;
  // Keyed by the values joined with 0xFF, a byte that valid UTF-8 never contains.
  std::unordered_map<std::string, std::unique_ptr<M>> children_;
};

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

/// An unlabelled gauge whose value `fn` computes at each scrape. `fn` runs on the scraping
/// thread, concurrently with everything else, and must be safe for that.
class GaugeFunc final : public detail::Series {
 public:
  [[nodiscard]] static std::shared_ptr<GaugeFunc> New(Opts opts, std::function<double()> fn);

  [[nodiscard]] Result<std::vector<std::string>> Describe() const override;

 private:
  GaugeFunc(std::shared_ptr<const detail::Desc> desc, std::function<double()> fn)
      : Series(std::move(desc), {}), fn_(std::move(fn)) {}
  void Fill(Metric& m) const override { m.value = fn_(); }

  std::function<double()> fn_;
};

}  // namespace corvane::prom
