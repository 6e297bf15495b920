/*
 * Runs the process and runtime collectors through a real Registry and checks the families that
 * come out. The live tests gather once, do a known amount of work such as opening files or
 * starting a thread, gather again and compare the two results. Exact values are checked against a
 * made-up proc directory, where the inputs are fixed. Most live checks are lower bounds, because
 * the rest of the process or machine can add to the same counters.
 */
#include "internal/prom/collectors.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/prom/registry.hpp"

namespace corvane::prom {
namespace {

namespace fs = std::filesystem;

// Result of one gathering, keyed by family name so tests can look families up without depending on
// their order.
struct Gathered {
  std::map<std::string, MetricFamily> families;

  // Gives nullopt when the family is absent or does not hold exactly one sample, so a value is
  // never picked from several.
  std::optional<double> value(const std::string& name) const {
    auto it = families.find(name);
    if (it == families.end() || it->second.metrics.size() != 1) return std::nullopt;
    return it->second.metrics[0].value;
  }
};

// Uses a new Registry for each call, so the same collector can be gathered before and after some
// work without being registered twice in one registry.
Gathered gather(std::shared_ptr<const Collector> c) {
  Registry r;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(r.Register(std::move(c)).has_value());
  Gathered g;
  auto families = r.Gather();
  EXPECT_TRUE(families.has_value());
  // A failed EXPECT does not stop the function, so the result is tested again before it is
  // dereferenced.
  if (families) {
    for (auto& f : *families) g.families[f.name] = f;
  }
  return g;
}

// Seconds since the Unix epoch with the fraction kept, the same scale as
// process_start_time_seconds.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ProcessCollectorTest, DescribesTheStandardProcessMetricsWithTheirTypes) {
  Gathered g = gather(ProcessCollector::New());
  const std::map<std::string, MetricType> want = {
      {"process_cpu_seconds_total", MetricType::kCounter},
      {"process_open_fds", MetricType::kGauge},
      {"process_max_fds", MetricType::kGauge},
      {"process_virtual_memory_bytes", MetricType::kGauge},
      {"process_virtual_memory_max_bytes", MetricType::kGauge},
      {"process_resident_memory_bytes", MetricType::kGauge},
      {"process_start_time_seconds", MetricType::kGauge},
      {"process_network_receive_bytes_total", MetricType::kCounter},
      {"process_network_transmit_bytes_total", MetricType::kCounter},
  };
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(g.families.contains(name));
    EXPECT_EQ(g.families.at(name).type, type);
    EXPECT_FALSE(g.families.at(name).help.empty());
  }
  // With each wanted name already found, equal sizes mean that no extra family is reported.
  EXPECT_EQ(g.families.size(), want.size());
}

TEST(ProcessCollectorTest, ReportsThisProcessPlausibly) {
  auto collector = ProcessCollector::New();
  Gathered before = gather(collector);

  std::vector<std::ifstream> files;
  // The streams stay open until the test ends, so the second gathering has to count five more
  // descriptors.
  for (int i = 0; i < 5; ++i) files.emplace_back("/proc/self/status");

  // Burn a known amount of CPU time.
  timespec start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Spins until the process has used 200,000,000 ns, or 0.2 s, of CPU time. The check below asks
  // for 0.1 s, which leaves room for a counter that advances in coarse clock ticks.
  for (timespec t = start; (t.tv_sec - start.tv_sec) * 1000000000L + (t.tv_nsec - start.tv_nsec) < 200000000L;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  }

  // Send 64 KiB over loopback, to ourselves.
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the kernel chose a free port. This call writes it back
  // into addr, which then serves as the destination for sendto.
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string payload(1024, 'x');
  // 64 datagrams of 1024 bytes make 65536 bytes of payload. Nothing reads them from rx: the
  // collector takes its numbers from the interface counters, not from the socket.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(payload.size()));
  }
  close(rx);
  close(tx);

  Gathered after = gather(collector);
  EXPECT_GE(*after.value("process_open_fds"), *before.value("process_open_fds") + 5);
  EXPECT_GE(*after.value("process_cpu_seconds_total") - *before.value("process_cpu_seconds_total"), 0.1);
  EXPECT_GE(*after.value("process_network_transmit_bytes_total"),
            *before.value("process_network_transmit_bytes_total") + 64 * 1024);
  EXPECT_GE(*after.value("process_network_receive_bytes_total"),
            *before.value("process_network_receive_bytes_total") + 64 * 1024);

  double started = *after.value("process_start_time_seconds");
  EXPECT_LE(started, nowSeconds());
  EXPECT_GT(started, nowSeconds() - 3600) << "this test process started within the hour";

  rlimit files_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files_limit), 0);
  // An unlimited value is the largest rlim_t, and both sides turn it into the same double, so the
  // comparison holds with or without a limit.
  EXPECT_EQ(*after.value("process_max_fds"), static_cast<double>(files_limit.rlim_cur));
  rlimit as_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as_limit), 0);
  EXPECT_EQ(*after.value("process_virtual_memory_max_bytes"), static_cast<double>(as_limit.rlim_cur));

  double rss = *after.value("process_resident_memory_bytes");
  // At least 1 MiB must be resident, which rules out a page count reported as bytes by mistake for
  // a small process. Resident pages are part of the address space, hence the upper bound.
  EXPECT_GT(rss, 1 << 20);
  EXPECT_LT(rss, *after.value("process_virtual_memory_bytes"));
}

// A fake /proc with the files the collector reads, written from the case's texts.
class FakeProc {
 public:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for instances within one process.
  FakeProc()
      : root_(fs::temp_directory_path() / ("prom-proc-" + std::to_string(getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(root_ / "self");
  }
  ~FakeProc() { fs::remove_all(root_); }

  // Creates the parent directories first, so a nested path such as self/net/dev needs no
  // preparation. Writing the same path again replaces its content.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // There are two different stat files: self/stat describes the process, while stat at the root
  // describes the system and carries the boot time.
  ProcessCollectorOptions options() const {
    return {.self_dir = (root_ / "self").string(), .system_stat = (root_ / "stat").string()};
  }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

TEST(ProcessCollectorTest, ParsesProcFiles) {
  // Both units depend on the machine, so expected values are computed from them. At 100 ticks per
  // second, 300 ticks are 3 seconds.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields 3 to 24 after the command name: utime (14) 250, stime (15) 50, starttime (22) 1234,
  // vsize (23) 4096000, rss (24) 300.
  const std::string stat_tail =
      " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 1234 4096000 300 18446744073709551615\n";
  // The soft limit is the one expected: 1024 open files, not 524288. "unlimited" has to become a
  // number, the largest 64-bit value.
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n"
      "Max address space         unlimited            unlimited            bytes     \n";
  // After the colon, the first number is the bytes received and the ninth the bytes sent. The two
  // header lines hold no counters.
  const std::string netdev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
      "         0\n"
      "  eth0: 5000000    4000    0    0    0     0          0         0   250000    2000    0    0    0     0       0 "
      "         0\n";

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // A negative count means that no fd directory is created, which differs from 0, an existing
    // but empty one.
    int fds;
    std::map<std::string, double> want;  // families not listed must be absent
  };
  // CPU time is utime plus stime, 250 + 50 ticks. Start time is the boot time plus 1234 ticks,
  // 1700000012.34 at 100 per second. Traffic is summed over the interfaces, loopback included:
  // 1000 + 5000000 received and 1000 + 250000 sent.
  const std::map<std::string, double> all = {
      {"process_cpu_seconds_total", 300 / tick},
      {"process_virtual_memory_bytes", 4096000},
      {"process_resident_memory_bytes", 300 * page},
      {"process_start_time_seconds", 1700000000 + 1234 / tick},
      {"process_open_fds", 3},
      {"process_max_fds", 1024},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_network_receive_bytes_total", 5001000},
      {"process_network_transmit_bytes_total", 251000},
  };
  // In the first case the name itself contains ") (", so fields can be counted only after the last
  // parenthesis. With just the stat file, the start time is missing because there is no boot time
  // to add to. In the last case the line ends at field 6, before utime, so nothing can be taken
  // from it.
  const Case cases[] = {
      {"command name with blanks and parentheses",
       {{"self/stat", "4242 (we) (ird x)" + stat_tail},
        {"stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"},
        {"self/limits", limits},
        {"self/net/dev", netdev}},
       3,
       all},
      {"only the stat file",
       {{"self/stat", "4242 (corvane)" + stat_tail}},
       -1,
       {{"process_cpu_seconds_total", 300 / tick},
        {"process_virtual_memory_bytes", 4096000},
        {"process_resident_memory_bytes", 300 * page}}},
      {"truncated stat, no boot time, empty fd directory",
       {{"self/stat", "4242 (corvane) S 1 1 1"}, {"stat", "cpu 1 2 3\n"}, {"self/limits", limits}},
       0,
       {{"process_open_fds", 0},
        {"process_max_fds", 1024},
        {"process_virtual_memory_max_bytes", 18446744073709551615.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    for (const auto& [path, text] : c.files) proc.write(path, text);
    // An empty directory must report zero open descriptors, whereas a missing one must drop the
    // family altogether.
    if (c.fds >= 0) fs::create_directories(fs::path(proc.options().self_dir) / "fd");
    for (int i = 0; i < c.fds; ++i) proc.write("self/fd/" + std::to_string(i), "");
    Gathered g = gather(ProcessCollector::New(proc.options()));
    for (const auto& [name, value] : c.want) {
      ASSERT_TRUE(g.value(name).has_value()) << name;
      EXPECT_DOUBLE_EQ(*g.value(name), value) << name;
    }
    // Rejects a family whose source was missing or cut short but which was still reported, for
    // example as zero.
    EXPECT_EQ(g.families.size(), c.want.size());
  }
}

TEST(RuntimeCollectorTest, ReportsBuildFactsAndThreads) {
  auto collector = RuntimeCollector::New();
  Gathered before = gather(collector);
  ASSERT_TRUE(before.families.contains("cxx_info"));
  const Metric& info = before.families.at("cxx_info").metrics.at(0);
  EXPECT_EQ(info.value, 1);
  // ElementsAre also fixes the order, which here is alphabetical by label name. For libc only the
  // name is checked, since its value depends on the system.
  EXPECT_THAT(info.labels,
              testing::ElementsAre(LabelPair{"allocator", AllocatorName()}, LabelPair{"compiler", CompilerVersion()},
                                   testing::Field(&LabelPair::name, "libc"),
                                   LabelPair{"standard", std::to_string(__cplusplus)}));
  EXPECT_THAT(CompilerVersion(), testing::MatchesRegex("(gcc|clang) [0-9]+\\.[0-9]+\\.[0-9]+"));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Parks a thread so that it is certain to be alive during the second gathering. The predicate
  // covers spurious wakeups and a release that is set before the wait begins.
  std::thread extra([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  Gathered during = gather(collector);
  {
    // Setting the flag under the lock keeps it from changing between the waiter's check and its
    // sleep, where the notification would be lost and join would hang.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_one();
  extra.join();
  // Compared after the join, so a failure here cannot leave a running thread behind.
  EXPECT_EQ(*during.value("cxx_threads"), *before.value("cxx_threads") + 1);
  EXPECT_GE(*before.value("cxx_threads"), 1);
}

TEST(RuntimeCollectorTest, ReportsAllocatorMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers replace the allocator whose statistics this reads";
#else
  auto collector = RuntimeCollector::New();
  Gathered before = gather(collector);
  // 64 << 20 is 67108864 bytes, large enough to stand out from other allocations made between the
  // two gatherings.
  constexpr std::size_t kBlock = 64 << 20;
  // The volatile pointer keeps the compiler from removing the malloc and free pair as unused.
  char* volatile block = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  block[0] = 1;
  // Must come before the free, while the block still counts as in use.
  Gathered during = gather(collector);
  std::free(block);
  EXPECT_GE(*during.value("cxx_malloc_in_use_bytes"), *before.value("cxx_malloc_in_use_bytes") + kBlock);
  EXPECT_GE(*during.value("cxx_malloc_system_bytes"), *during.value("cxx_malloc_in_use_bytes"));
  EXPECT_TRUE(during.value("cxx_malloc_free_bytes").has_value());
#endif
}

}  // namespace
}  // namespace corvane::prom
