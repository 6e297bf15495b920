/*
 * Registration claims a collector's family names under the lock, all or none, and stores them
 * beside the collector. Gathering copies that list under the lock, runs the collectors without it,
 * and holds each one to the names it declared. The families are then sorted, which puts duplicates
 * next to each other so that one pass finds them.
 */
#include "internal/prom/registry.hpp"

#include <algorithm>

#include "internal/prom/metrics.hpp"
#include "internal/prom/names.hpp"
#include "internal/util/format.hpp"

namespace corvane::prom {

Result<void> Registry::Register(std::shared_ptr<const Collector> c) {
  if (c == nullptr) return Failf("cannot register a null collector");
  // Runs before the lock is taken, so no collector code executes while mu_ is held.
  auto described = c->Describe();
  if (!described) return Fail(described.error());
  std::vector<std::string> names = std::move(*described);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (!IsValidMetricName(n)) return Failf("invalid metric name {}", util::Quote(n));
    // The search through the earlier names catches a collector that declares one name twice;
    // names_ cannot show that, since nothing is inserted until the loop has passed.
    if (names_.contains(n) || std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), n) !=
                                  names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Failf("metric {} is already registered", util::Quote(n));
    }
  }
  names_.insert(names.begin(), names.end());
  entries_.push_back({std::move(c), std::move(names)});
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> c) {
  if (auto r = Register(std::move(c)); !r) detail::Fatal(r.error().message());
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // The copied shared pointers keep the collectors alive during the scrape; a collector
    // registered after this point appears in the next one.
    entries = entries_;
  }
  std::vector<MetricFamily> families;
  for (const Entry& e : entries) {
    // Collectors append to one shared vector, so the families from this index on belong to the
    // current collector.
    std::size_t first = families.size();
    e.collector->Collect(families);
    for (std::size_t i = first; i < families.size(); ++i) {
      if (std::find(e.names.begin(), e.names.end(), families[i].name) == e.names.end()) {
        return Failf("collector yielded metric family {} that it did not declare", util::Quote(families[i].name));
      }
    }
  }
  std::erase_if(families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < families.size(); ++i) {
    MetricFamily& f = families[i];
    if (i > 0 && families[i - 1].name == f.name) {
      return Failf("metric family {} was collected more than once", util::Quote(f.name));
    }
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    auto same = std::adjacent_find(f.metrics.begin(), f.metrics.end(),
                                   [](const Metric& a, const Metric& b) { return a.labels == b.labels; });
    if (same != f.metrics.end()) {
      return Failf("metric family {} has two metrics with the same labels", util::Quote(f.name));
    }
  }
  return families;
}

}  // namespace corvane::prom
