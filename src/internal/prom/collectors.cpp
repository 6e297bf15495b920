/*
 * Reads facts about the process from /proc, the C library and the allocator at scrape time and
 * appends each as a family with a single metric. The parsing helpers return an empty optional for
 * anything missing or malformed, and add drops such a value, so one unreadable number costs only
 * its own family. The process start time is the exception to the fresh reading: it is computed
 * once in New and kept. The names in Describe and Collect come from the same constants, and a
 * family added to one must be added to the other.
 */
#include "internal/prom/collectors.hpp"

#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace corvane::prom {

namespace {

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// commonly report a size of zero.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// Splits at runs of blanks, tabs and line feeds, so no field is empty. The results are views into
// the argument's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(" \t\n", i);
    if (i == std::string_view::npos) break;
    std::size_t j = s.find_first_of(" \t\n", i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

// Accepts plain decimal digits only: an empty text, a sign, a fraction, a trailing unit or a
// number beyond 64 bits gives nothing.
std::optional<double> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Without the check of the end position, "12kB" would pass as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

// The value after `key` at the start of a line of `text` ("btime 1700000000", "Threads: 4").
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The key is a bare prefix and the first matching line decides, even when no value follows it.
    if (line.starts_with(key)) {
      auto f = fields(line.substr(key.size()));
      if (!f.empty()) return f.front();
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// A soft limit from a limits file; "unlimited" is the largest value the kernel can report.
std::optional<double> softLimit(std::string_view limits, std::string_view name) {
  // The soft limit is the first column after the name: "Max open files 1024 4096 files" yields
  // 1024.
  auto v = lineValue(limits, name);
  if (!v) return std::nullopt;
  // As a double this becomes 2^64, the nearest value that can be represented.
  if (*v == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return parseNumber(*v);
}

// The fields of a stat file after the command name, which is in parentheses and may itself
// contain blanks and parentheses: the first of them is field 3 (the state).
std::vector<std::string_view> statFields(std::string_view stat) {
  // The search runs from the end because the name may contain ")". For "7 (a) b) S 1" the fields
  // are "S" and "1"; the first ")" would have given "b)" as the state.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return fields(stat.substr(close + 1));
}

void add(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type, std::optional<double> v,
         std::vector<LabelPair> labels = {}) {
  // Callers pass parse results straight in and rely on this to leave out a family that has no
  // value.
  if (!v) return;
  Metric m;
  m.labels = std::move(labels);
  m.value = *v;
  out.push_back(MetricFamily{.name = std::move(name), .help = std::move(help), .type = type, .metrics = {m}});
}

constexpr std::string_view kCPU = "process_cpu_seconds_total";
constexpr std::string_view kOpenFDs = "process_open_fds";
constexpr std::string_view kMaxFDs = "process_max_fds";
constexpr std::string_view kVirtual = "process_virtual_memory_bytes";
constexpr std::string_view kVirtualMax = "process_virtual_memory_max_bytes";
constexpr std::string_view kResident = "process_resident_memory_bytes";
constexpr std::string_view kStart = "process_start_time_seconds";
constexpr std::string_view kReceive = "process_network_receive_bytes_total";
constexpr std::string_view kTransmit = "process_network_transmit_bytes_total";

}  // namespace

// --- ProcessCollector

std::shared_ptr<ProcessCollector> ProcessCollector::New(ProcessCollectorOptions opts) {
  std::optional<double> start;
  auto stat = readFile(opts.self_dir + "/stat");
  auto system = readFile(opts.system_stat);
  if (stat && system) {
    auto f = statFields(*stat);
    std::optional<double> boot = lineValue(*system, "btime").and_then(parseNumber);
    // Index 19 is field 22, the start time in clock ticks since boot. With a boot time of
    // 1700000000 and 12345 ticks at 100 per second, the process started at 1700000123.45.
    if (f.size() > 19 && boot) {
      if (auto ticks = parseNumber(f[19])) start = *boot + *ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<ProcessCollector>(new ProcessCollector(std::move(opts), start));
}

Result<std::vector<std::string>> ProcessCollector::Describe() const {
  // Lists all nine names whether or not their sources can be read now, because the set must stay
  // fixed while a scrape may yield fewer.
  return std::vector<std::string>{std::string(kCPU),     std::string(kOpenFDs),    std::string(kMaxFDs),
                                  std::string(kVirtual), std::string(kVirtualMax), std::string(kResident),
                                  std::string(kStart),   std::string(kReceive),    std::string(kTransmit)};
}

void ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  if (auto stat = readFile(opts_.self_dir + "/stat")) {
    // Fields 14 and 15 (CPU ticks), 23 (vsize) and 24 (rss pages), counted from 3 here.
    auto f = statFields(*stat);
    // Index 21 is the highest one used below, so this one check covers them all.
    if (f.size() > 21) {
      auto utime = parseNumber(f[11]);
      auto stime = parseNumber(f[12]);
      // The counter needs both parts; one alone would look like a drop in CPU time. At 100 ticks
      // per second, 250 user and 50 system ticks make 3 seconds.
      if (utime && stime) {
        add(out, std::string(kCPU), "Total user and system CPU time spent by the process, in seconds.",
            MetricType::kCounter, (*utime + *stime) / static_cast<double>(sysconf(_SC_CLK_TCK)));
      }
      // The virtual size is already in bytes, whereas the resident size below is in pages: 2560
      // pages of 4096 bytes are 10485760 bytes.
      add(out, std::string(kVirtual), "Virtual memory size of the process, in bytes.", MetricType::kGauge,
          parseNumber(f[20]));
      if (auto rss = parseNumber(f[21])) {
        add(out, std::string(kResident), "Resident memory size of the process, in bytes.", MetricType::kGauge,
            *rss * static_cast<double>(sysconf(_SC_PAGESIZE)));
      }
    }
  }

  std::error_code ec;
  // The error code overload keeps a missing or unreadable directory from throwing out of the
  // scrape.
  std::filesystem::directory_iterator it(opts_.self_dir + "/fd", ec);
  if (!ec) {
    double open = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // When the directory is the process's own, the descriptor opened for this listing is counted
      // too.
      ++open;
    }
    // A listing that failed part way would give too low a count, so it is dropped.
    if (!ec) add(out, std::string(kOpenFDs), "Number of open file descriptors.", MetricType::kGauge, open);
  }

  if (auto limits = readFile(opts_.self_dir + "/limits")) {
    add(out, std::string(kMaxFDs), "Maximum number of open file descriptors.", MetricType::kGauge,
        softLimit(*limits, "Max open files"));
    add(out, std::string(kVirtualMax), "Maximum amount of virtual memory available to the process, in bytes.",
        MetricType::kGauge, softLimit(*limits, "Max address space"));
  }

  // Empty when New could not work it out, in which case no family is appended.
  add(out, std::string(kStart), "Start time of the process since the Unix epoch, in seconds.", MetricType::kGauge,
      start_time_);

  if (auto dev = readFile(opts_.self_dir + "/net/dev")) {
    // Two header lines, then "iface: rx_bytes ... (8 receive fields) tx_bytes ...".
    double rx = 0;
    double tx = 0;
    // Tells "no interface could be read", which yields no families, from a true total of zero.
    bool any = false;
    std::istringstream lines(*dev);
    std::string line;
    while (std::getline(lines, line)) {
      std::size_t colon = line.find(':');
      // This is what skips the two header lines, which contain no colon.
      if (colon == std::string::npos) continue;
      auto f = fields(std::string_view(line).substr(colon + 1));
      // Index 8, the first transmit field, must exist.
      if (f.size() < 9) continue;
      auto r = parseNumber(f[0]);
      auto t = parseNumber(f[8]);
      // An interface counts in both sums or in neither.
      if (!r || !t) continue;
      rx += *r;
      tx += *t;
      any = true;
    }
    if (any) {
      add(out, std::string(kReceive), "Number of bytes received by the process over the network.", MetricType::kCounter,
          rx);
      add(out, std::string(kTransmit), "Number of bytes sent by the process over the network.", MetricType::kCounter,
          tx);
    }
  }
}

// --- RuntimeCollector

namespace {

constexpr std::string_view kInfo = "cxx_info";
constexpr std::string_view kThreads = "cxx_threads";
constexpr std::string_view kSystem = "cxx_malloc_system_bytes";
constexpr std::string_view kInUse = "cxx_malloc_in_use_bytes";
constexpr std::string_view kFree = "cxx_malloc_free_bytes";

}  // namespace

// mimalloc's entry points, weak so that this library links into programs without it (the tests,
// sanitizer builds): there they stay null and the C library's allocator is the one reported.
extern "C" {
// C linkage carries no parameter types, so a mismatch between these declarations and mimalloc's
// own would go unnoticed by the linker.
__attribute__((weak)) int mi_version();
__attribute__((weak)) void mi_process_info(std::size_t* elapsed_msecs, std::size_t* user_msecs,
                                           std::size_t* system_msecs, std::size_t* current_rss,
                                           std::size_t* peak_rss, std::size_t* current_commit,
                                           std::size_t* peak_commit, std::size_t* page_faults);
}

std::string AllocatorName() {
  if (mi_version != nullptr && mi_process_info != nullptr) {
    const int v = mi_version();  // major * 100 + minor * 10 + patch
    // For example, 209 splits into 2, 0 and 9, giving "2.0.9".
    return fmt::format("mimalloc {}.{}.{}", v / 100, v / 10 % 10, v % 10);
  }
  return fmt::format("glibc {}", gnu_get_libc_version());
}

std::string CompilerVersion() {
#if defined(__clang__)
  // Clang has to be tested first because it defines __GNUC__ as well.
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::shared_ptr<RuntimeCollector> RuntimeCollector::New() {
  return std::shared_ptr<RuntimeCollector>(new RuntimeCollector());
}

Result<std::vector<std::string>> RuntimeCollector::Describe() const {
  // Tests the same condition as Collect, so that the two families Collect omits under mimalloc are
  // not announced either.
  if (mi_process_info != nullptr) {
    return std::vector<std::string>{std::string(kInfo), std::string(kThreads), std::string(kSystem)};
  }
  return std::vector<std::string>{std::string(kInfo), std::string(kThreads), std::string(kSystem), std::string(kInUse),
                                  std::string(kFree)};
}

void RuntimeCollector::Collect(std::vector<MetricFamily>& out) const {
  // The facts are in the labels; the constant 1 only gives them a sample to hang on. The labels
  // are written in name order by hand, since no Desc sorts them here.
  add(out, std::string(kInfo),
      "Facts about how the executable was built: compiler, C library and C++ standard. Always 1.", MetricType::kGauge,
      1.0,
      {{"allocator", AllocatorName()},
       {"compiler", CompilerVersion()},
       {"libc", fmt::format("glibc {}", gnu_get_libc_version())},
       {"standard", std::to_string(__cplusplus)}});
  if (auto status = readFile("/proc/self/status")) {
    add(out, std::string(kThreads), "Number of threads of the process.", MetricType::kGauge,
        lineValue(*status, "Threads:").and_then(parseNumber));
  }
  if (mi_process_info != nullptr) {
    // mimalloc keeps no count of the bytes in use unless built with statistics; what it has
    // committed is what it holds from the system.
    std::size_t elapsed = 0, user = 0, sys = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
    // Only the committed size is used, but the function reports everything through its out
    // parameters.
    mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    add(out, std::string(kSystem), "Bytes the memory allocator holds from the system, heap and mapped.",
        MetricType::kGauge, static_cast<double>(commit));
    return;
  }
  // The fields here are size_t; those of the older mallinfo are int and wrap on large heaps.
  struct mallinfo2 mi = mallinfo2();
  // The arena figure leaves out blocks mapped individually with mmap, which hblkhd counts. With
  // arena 100, hblkhd 50, uordblks 70 and fordblks 30, the three gauges read 150 held, 120 in use
  // and 30 free.
  add(out, std::string(kSystem), "Bytes the memory allocator holds from the system, heap and mapped.",
      MetricType::kGauge, static_cast<double>(mi.arena + mi.hblkhd));
  add(out, std::string(kInUse), "Bytes the memory allocator has handed out and not taken back.", MetricType::kGauge,
      static_cast<double>(mi.uordblks + mi.hblkhd));
  add(out, std::string(kFree), "Bytes the memory allocator keeps free for reuse.", MetricType::kGauge,
      static_cast<double>(mi.fordblks));
}

}  // namespace corvane::prom
