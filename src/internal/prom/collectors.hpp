// Collectors of facts about the process itself, registered beside a program's own metrics.
//
// ProcessCollector (names without a namespace, as scrapers' dashboards expect them):
//   process_cpu_seconds_total             counter  user plus system CPU time
//   process_open_fds                      gauge    entries of <self>/fd
//   process_max_fds                       gauge    soft limit "Max open files"
//   process_virtual_memory_bytes          gauge    vsize
//   process_virtual_memory_max_bytes      gauge    soft limit "Max address space"
//   process_resident_memory_bytes         gauge    rss pages times the page size
//   process_start_time_seconds            gauge    Unix time the process started
//   process_network_receive_bytes_total   counter  <self>/net/dev, summed over interfaces
//   process_network_transmit_bytes_total  counter  likewise
// Limits without a bound ("unlimited") are exposed as 2^64-1. A value that cannot be read is
// left out of the scrape rather than failing it.
//
// RuntimeCollector (the C++ run time has no collector pauses or tasks to report):
//   cxx_info                 gauge  always 1; labels allocator, compiler, libc and standard
//                                   (__cplusplus)
//   cxx_threads              gauge  threads of the process
//   cxx_malloc_system_bytes  gauge  memory the allocator holds from the system (heap and mmap;
//                                   under mimalloc, what it has committed)
//   cxx_malloc_in_use_bytes  gauge  memory handed out by the allocator and not yet freed
//   cxx_malloc_free_bytes    gauge  freed memory the allocator keeps for reuse
//                                   (these two only under the C library's allocator: mimalloc
//                                   counts neither unless built with statistics)
//
// Thread safety: both collectors are immutable after New; Collect reads the files afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/prom/collector.hpp"

namespace corvane::prom {

struct ProcessCollectorOptions {
  /// The process's own directory: stat, limits, fd/ and net/dev are read below it.
  std::string self_dir = "/proc/self";
  /// The system statistics file that holds the boot time ("btime").
  std::string system_stat = "/proc/stat";
};

class ProcessCollector final : public Collector {
 public:
  [[nodiscard]] static std::shared_ptr<ProcessCollector> New(ProcessCollectorOptions opts = {});

  [[nodiscard]] Result<std::vector<std::string>> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  ProcessCollector(ProcessCollectorOptions opts, std::optional<double> start_time)
      : opts_(std::move(opts)), start_time_(start_time) {}

  ProcessCollectorOptions opts_;
  // Read once: the start time never changes, and /proc/stat is large on big machines.
  std::optional<double> start_time_;
};

class RuntimeCollector final : public Collector {
 public:
  [[nodiscard]] static std::shared_ptr<RuntimeCollector> New();

  [[nodiscard]] Result<std::vector<std::string>> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  RuntimeCollector() = default;
};

/// The compiler that built this program and its version: "gcc 12.2.0", "clang 15.0.6".
[[nodiscard]] std::string CompilerVersion();

/// The memory allocator the process runs with: "mimalloc 2.0.9" or "glibc 2.36".
[[nodiscard]] std::string AllocatorName();

}  // namespace corvane::prom
