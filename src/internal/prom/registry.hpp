// A registry of collectors and the gathering of their families for one scrape. Each server owns
// its own registry; there is no process-wide default.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/prom/collector.hpp"

namespace corvane::prom {

/// Thread safety: Register and Gather may be called from any threads at once. Gather does not
/// hold the registry's lock while collectors run, so a slow collector delays only its scrape.
class Registry final {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Adds `c`, which the registry then keeps alive. Fails, and adds nothing, when `c` is null,
  /// when its Describe fails, or when one of its family names is invalid or already registered.
  [[nodiscard]] Result<void> Register(std::shared_ptr<const Collector> c);

  /// Register for collectors whose names are fixed in the program: a failure there is a
  /// programming error, so it aborts the process with the error's message.
  void MustRegister(std::shared_ptr<const Collector> c);

  /// The current state of every registered family that has at least one metric, sorted by
  /// name, each family's metrics sorted by their labels. Fails when a collector yields a family
  /// it did not declare, the same family twice, or two metrics with the same labels.
  [[nodiscard]] Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<std::string> names;
  };

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace corvane::prom
