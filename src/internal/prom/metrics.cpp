/*
 * Records counter and histogram updates in atomics and turns metrics into families when scraped.
 * MakeDesc builds an immutable description that a vector shares with its children; a mistake in it
 * is stored, not raised, and comes out of Describe, so it surfaces at registration. For a
 * snapshot, Series pairs the sorted labels with whatever the concrete type's Fill adds. MetricVec
 * finds or creates children under a reader-writer lock, while updates to a counter or histogram
 * take no lock.
 */
#include "internal/prom/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>

#include "internal/prom/names.hpp"
#include "internal/util/format.hpp"

namespace corvane::prom {

std::vector<double> DefaultBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

std::string FullName(std::string_view name_space, std::string_view subsystem, std::string_view name) {
  // Without this, a missing name would yield the bare prefix, which could pass as a metric name.
  // Empty prefixes are skipped: "app", "" and "hits" give "app_hits".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {name_space, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace detail {

namespace {

// Reports the first problem found, or nothing when the description is sound.
std::optional<Error> validate(const Desc& d) {
  if (!IsValidMetricName(d.name)) return Error::New(fmt::format("invalid metric name {}", util::Quote(d.name)));
  for (std::size_t i = 0; i < d.label_names.size(); ++i) {
    const std::string& l = d.label_names[i];
    // Prometheus reserves label names that start with two underscores for internal use.
    if (!IsValidLabelName(l) || l.starts_with("__")) {
      return Error::New(fmt::format("metric {}: invalid label name {}", d.name, util::Quote(l)));
    }
    if (d.type == MetricType::kHistogram && l == "le") {
      return Error::New(fmt::format("metric {}: label name \"le\" is reserved for histogram buckets", d.name));
    }
    // Searches only the names before position i, so a label is never compared with itself.
    if (std::find(d.label_names.begin(), d.label_names.begin() + static_cast<std::ptrdiff_t>(i), l) !=
        d.label_names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Error::New(fmt::format("metric {}: duplicate label name {}", d.name, util::Quote(l)));
    }
  }
  for (std::size_t i = 0; i < d.bounds.size(); ++i) {
    // Observe's binary search needs this order. The NaN test matters for a lone bound, which has
    // no neighbour to be compared with.
    if (std::isnan(d.bounds[i]) || (i > 0 && !(d.bounds[i - 1] < d.bounds[i]))) {
      return Error::New(fmt::format("metric {}: histogram bucket bounds must be strictly increasing", d.name));
    }
  }
  return std::nullopt;
}

// Invalid bytes become U+FFFD, so that every value can be written into the exposition.
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = util::DecodeRune(s, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, n);
    }
    // Progress depends on DecodeRune reporting a length of at least 1 for invalid input too.
    i += n;
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are valid on their own and skip the decoder.
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto [cp, n] = util::DecodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Takes values in the order the label names were declared and returns pairs sorted by name. Names
// "method", "code" have the order {1, 0}, so values "get", "200" become code=200, method=get.
// There must be a value for every name.
std::vector<LabelPair> Desc::Labels(const std::vector<std::string>& values) const {
  std::vector<LabelPair> out;
  out.reserve(label_order.size());
  for (std::size_t i : label_order) out.push_back({label_names[i], values[i]});
  return out;
}

MetricFamily Desc::EmptyFamily() const { return MetricFamily{.name = name, .help = help, .type = type, .metrics = {}}; }

std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help, MetricType type,
                                     std::vector<std::string> label_names, std::vector<double> bounds) {
  auto d = std::make_shared<Desc>();
  d->name = std::move(name);
  d->help = std::move(help);
  d->type = type;
  d->label_names = std::move(label_names);
  d->label_order.resize(d->label_names.size());
  std::iota(d->label_order.begin(), d->label_order.end(), std::size_t{0});
  std::sort(d->label_order.begin(), d->label_order.end(),
            [&](std::size_t a, std::size_t b) { return d->label_names[a] < d->label_names[b]; });
  // An explicit +Inf bound is redundant, as the histogram keeps one slot beyond its bounds: {1, 2,
  // +Inf} is stored as {1, 2}.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  d->bounds = std::move(bounds);
  // Must come last, since it checks the fields set above.
  d->error = validate(*d);
  return d;
}

void Fatal(std::string_view message) {
  // The precision argument is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "corvane: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

Result<std::vector<std::string>> Series::Describe() const {
  if (desc_->error) return Fail(*desc_->error);
  return std::vector<std::string>{desc_->name};
}

void Series::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = desc_->EmptyFamily();
  f.metrics.push_back(Snapshot());
  out.push_back(std::move(f));
}

Metric Series::Snapshot() const {
  Metric m;
  m.labels = desc_->Labels(values_);
  Fill(m);
  return m;
}

}  // namespace detail

// --- Counter

std::shared_ptr<const detail::Desc> Counter::DescFor(const Opts& o, std::vector<std::string> labels) {
  return detail::MakeDesc(FullName(o.name_space, o.subsystem, o.name), o.help, MetricType::kCounter, std::move(labels));
}

std::shared_ptr<Counter> Counter::New(Opts opts) {
  return std::shared_ptr<Counter>(new Counter(DescFor(opts, {}), {}));
}

void Counter::Add(double v) noexcept {
  // Written as a negation so that NaN is ignored along with negative amounts; a counter must not
  // go down.
  if (!(v >= 0)) return;
  // Whole amounts below 2^53 convert exactly and take the integer path.
  if (v < 9007199254740992.0 && v == std::trunc(v)) {
    whole_.fetch_add(static_cast<std::uint64_t>(v), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(v, std::memory_order_relaxed);
  }
}

double Counter::Value() const noexcept {
  // The two loads are not one atomic step, so a concurrent reader may see one of two recent
  // additions without the other.
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

// --- Gauge

std::shared_ptr<const detail::Desc> Gauge::DescFor(const Opts& o, std::vector<std::string> labels) {
  return detail::MakeDesc(FullName(o.name_space, o.subsystem, o.name), o.help, MetricType::kGauge, std::move(labels));
}

std::shared_ptr<Gauge> Gauge::New(Opts opts) { return std::shared_ptr<Gauge>(new Gauge(DescFor(opts, {}), {})); }

void Gauge::SetToCurrentTime() noexcept {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

// --- Histogram

std::shared_ptr<const detail::Desc> Histogram::DescFor(const HistogramOpts& o, std::vector<std::string> labels) {
  return detail::MakeDesc(FullName(o.name_space, o.subsystem, o.name), o.help, MetricType::kHistogram,
                          std::move(labels), o.buckets);
}

std::shared_ptr<Histogram> Histogram::New(HistogramOpts opts) {
  return std::shared_ptr<Histogram>(new Histogram(DescFor(opts, {}), {}));
}

// One slot per bound plus one for what lies above the last, all starting at zero. The size is read
// through this->desc() because the parameter of that name has already been moved from.
Histogram::Histogram(std::shared_ptr<const detail::Desc> desc, std::vector<std::string> values)
    : Series(std::move(desc), std::move(values)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(this->desc().bounds.size() + 1)) {}

void Histogram::Observe(double v) noexcept {
  const std::vector<double>& bounds = desc().bounds;
  std::size_t i = bounds.size();
  if (!std::isnan(v)) {
    // Finds the first bound not less than v, which makes upper bounds inclusive. With bounds {1,
    // 2, 5}, 2 goes to slot 1, 2.5 to slot 2 and 9 to the extra slot 3. NaN keeps the extra slot;
    // the search would have put it in slot 0.
    i = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Fill(Metric& m) const {
  const std::vector<double>& bounds = desc().bounds;
  m.buckets.reserve(bounds.size());
  // Slots hold separate counts and are summed here: {2, 3, 0, 1} gives buckets 2, 5, 5 and a
  // sample count of 6. Deriving the total from the same loads keeps it from falling below the last
  // bucket during concurrent updates.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({bounds[i], cumulative});
  }
  m.sample_count = cumulative + counts_[bounds.size()].load(std::memory_order_relaxed);
  // Read separately from the counts, so it may differ from them by observations in progress.
  m.sample_sum = sum_.load(std::memory_order_relaxed);
}

// --- MetricVec

template <class M>
std::shared_ptr<MetricVec<M>> MetricVec<M>::New(Options opts, std::vector<std::string> label_names) {
  return std::shared_ptr<MetricVec>(new MetricVec(M::DescFor(opts, std::move(label_names))));
}

template <class M>
M& MetricVec<M>::WithLabelValues(std::span<const std::string_view> values) {
  // A wrong number of values ends the process through Fatal.
  if (values.size() != desc_->label_names.size()) {
    detail::Fatal(fmt::format("metric {}: {} label values given for {} label names", desc_->name, values.size(),
                              desc_->label_names.size()));
  }
  std::string key;
  bool clean = true;
  for (std::string_view v : values) {
    if (!detail::isValidUTF8(v)) {
      clean = false;
      // The key uses the repaired text, so values that become equal after repair share one child.
      key += detail::sanitizeUTF8(v);
    } else {
      key += v;
    }
    // The byte 0xFF never occurs in UTF-8, so it separates values unambiguously: "ab", "c" and
    // "a", "bc" get different keys.
    key += '\xFF';
  }
  {
    // Existing children need only the shared lock, so concurrent lookups do not block each other.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  std::vector<std::string> owned;
  owned.reserve(values.size());
  for (std::string_view v : values) owned.push_back(clean ? std::string(v) : detail::sanitizeUTF8(v));
  std::unique_lock lock(mu_);
  // Another thread may have added the same key between the two locks; then its child is returned
  // and the strings prepared here go unused.
  auto [it, inserted] = children_.try_emplace(std::move(key));
  if (inserted) it->second.reset(new M(desc_, std::move(owned)));
  return *it->second;
}

template <class M>
Result<std::vector<std::string>> MetricVec<M>::Describe() const {
  if (desc_->error) return Fail(*desc_->error);
  return std::vector<std::string>{desc_->name};
}

template <class M>
void MetricVec<M>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = desc_->EmptyFamily();
  {
    std::shared_lock lock(mu_);
    f.metrics.reserve(children_.size());
    // The shared lock keeps children from being added during the walk, while their values may
    // still change.
    for (const auto& [key, child] : children_) f.metrics.push_back(child->Snapshot());
  }
  out.push_back(std::move(f));
}

// The member templates are defined in this source file, so each metric type used with MetricVec
// needs an instantiation here to link.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

// --- GaugeFunc

std::shared_ptr<GaugeFunc> GaugeFunc::New(Opts opts, std::function<double()> fn) {
  auto desc = detail::MakeDesc(FullName(opts.name_space, opts.subsystem, opts.name), opts.help, MetricType::kGauge, {});
  return std::shared_ptr<GaugeFunc>(new GaugeFunc(std::move(desc), std::move(fn)));
}

Result<std::vector<std::string>> GaugeFunc::Describe() const {
  auto names = Series::Describe();
  // A missing function is reported only when the description itself is valid; otherwise that error
  // is returned.
  if (names && !fn_) return Failf("metric {}: no function to compute the value", desc().name);
  return names;
}

}  // namespace corvane::prom
