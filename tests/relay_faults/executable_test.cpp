// The built executable under attack on loopback: a flood of connections past its descriptor
// limit, and callers that send or read as slowly as they can.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "relay_faults/support.hpp"

namespace corvane::relay::faults {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// "/big" is more than a slow reader's socket and the relay can hold between them. Both answers
// are built once: the attack asks for /big hundreds of times, and building 4 MiB per request
// (slow under the sanitizers) kept the upstream's one thread too busy to answer anyone else.
asio::awaitable<void> answerOK(relay::testing::Conn& c, const relay::testing::SeenRequest& r) {
  static const std::string big = relay::testing::response(200, std::string(4 << 20, 'b'));
  static const std::string ok = relay::testing::response(200, "upstream-ok");
  const std::string_view answer = r.target == "/big" ? big : ok;
  co_await c.write(answer);
}

// The CPUs the child may use, which it inherits from this process: it runs a loop on each.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The descriptors the child holds, -1 when it is gone.
int descriptorsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A configuration in front of `upstream` on `port`; `extra` adds top-level members.
// The caller's method is relayed, so that a slow body is read before anything goes upstream.
std::string configFor(unsigned short port, const UpstreamThread& upstream, const std::string& extra = "") {
  return fmt::format(R"({{"port":{},"host":"127.0.0.1","access_log":false,"log_level":"warn",
      "relay":{{"mode":"passthrough","url":"{}","fixedtoken":"t","timeout":1,"method":"inherit"}}{}}})",
                     port, upstream.url(), extra.empty() ? "" : "," + extra);
}

bool relayedOK(unsigned short port, std::chrono::milliseconds timeout = 3000ms) {
  const std::string got = rawGet(port, "/fresh", timeout);
  return got.starts_with("HTTP/1.1 200") && got.find("upstream-ok") != std::string::npos;
}

// Connections opened without waiting for the handshake: past the server's descriptor limit
// they stay in its listen queue, or wait for a place in it.
std::vector<int> flood(unsigned short port, int n) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  return fds;
}

TEST(Executable, OutlivesAFloodPastItsDescriptorLimitWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The executable of this build carries the sanitizers, whose vtable checks need free
  // descriptors: with the table full they report every virtual call as invalid.
  GTEST_SKIP() << "needs free descriptors in sanitizer builds";
#endif
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 600) GTEST_SKIP() << "the test itself needs 600 descriptors; its limit is " << own.rlim_cur;
  UpstreamThread upstream(answerOK);
  e2e::TempDir dir;
  const unsigned short port = freePort();
  dir.Write("relay.json", configFor(port, upstream));
  Corvane child(dir.path(), "relay.json", {.maxFiles = 128});
  ASSERT_TRUE(waitServing(port, "/healthz", 30s)) << child.output();
  ASSERT_TRUE(relayedOK(port)) << child.output();

  std::vector<int> conns = flood(port, 400);
  ASSERT_EQ(conns.size(), 400u);
  std::this_thread::sleep_for(500ms);  // the flood lands before the measured hold
  const long ticksBefore = child.cpuTicks();
  const auto holdStart = Clock::now();
  std::this_thread::sleep_for(3s);
  const long ticksAfter = child.cpuTicks();
  const double hold = std::chrono::duration<double>(Clock::now() - holdStart).count();
  ASSERT_GE(ticksBefore, 0);
  ASSERT_GE(ticksAfter, ticksBefore);
  const double cpuShare = static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / hold;
  EXPECT_TRUE(child.alive()) << child.output();
  // The flood did exhaust the table (the listener said so), or the test proved nothing.
  EXPECT_NE(child.output().find("Accept failed; retrying"), std::string::npos) << child.output();

  for (int fd : conns) ::close(fd);
  const auto floodEnd = Clock::now();
  bool served = false;
  while (!served && Clock::now() - floodEnd < 5s) {
    served = relayedOK(port, 1000ms);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  const auto toServe = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodEnd);
  std::cout << fmt::format("flood of 400 under a limit of 128: CPU {:.1f}% of the {:.1f} s hold; served {} ms after "
                           "the flood ended\n",
                           cpuShare * 100, hold, toServe.count());
  // A listener that spins on EMFILE burns a whole core; a generous bound still tells.
  EXPECT_LT(cpuShare, 0.5);
  EXPECT_TRUE(served) << "no relayed answer within 5 s of the flood's end\n" << child.output();
  EXPECT_TRUE(child.alive()) << child.output();
}

// slowhttptest's CSV (-g): seconds,closed,pending,connected,service available.
struct SlowRow {
  int seconds = 0, closed = 0, pending = 0, connected = 0;
};

std::vector<SlowRow> readStats(const std::filesystem::path& csv) {
  std::vector<SlowRow> rows;
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    SlowRow r;
    char sep;
    std::istringstream f(line);
    if (f >> r.seconds >> sep >> r.closed >> sep >> r.pending >> sep >> r.connected) rows.push_back(r);
  }
  return rows;
}

// slowhttptest's report without its terminal colours.
std::string plainReport(const std::filesystem::path& out) {
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str(), plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    plain.push_back(text[i]);
  }
  return plain;
}

TEST(Executable, SlowCallersAreCutByTheirTimeoutsWhileOthersAreServed) {
  const std::string tool = "/usr/bin/slowhttptest";
  if (::access(tool.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "slowhttptest is not installed (CORVANE_TEST_DEPS=1 scripts/install-deps.sh installs it)";
  }
  UpstreamThread upstream(answerOK);
  e2e::TempDir dir;
  const unsigned short port = freePort();
  // write_timeout may not be below token_wait_timeout + relay.timeout.
  dir.Write("relay.json", configFor(port, upstream,
                                    R"("token_wait_timeout":1,"server":{"read_header_timeout":2,"read_timeout":3,)"
                                    R"("write_timeout":2,"idle_timeout":2})"));
  Corvane child(dir.path(), "relay.json");
  ASSERT_TRUE(waitServing(port, "/healthz", 30s)) << child.output();

  // Slow head (one more header line every second), slow body (a byte of a long body every
  // second), slow read (pipelined requests read through a tiny window).
  const struct {
    std::string name, args, path;
  } attacks[] = {
      {"head", "-H -i 1 -x 10", "/slow"},
      {"body", "-B -i 1 -s 100000 -x 10", "/slow"},
      {"read", "-X -k 2 -n 1 -w 1 -y 2 -z 1", "/big"},
  };
  const int baseline = descriptorsOf(child.pid());
  std::vector<pid_t> pids;
  for (const auto& a : attacks) {
    const std::string cmd = fmt::format("exec {} {} -c 200 -r 200 -l 12 -p 3 -g -o {}/{} -u http://127.0.0.1:{}{} >{}/{}.out 2>&1",
                                        tool, a.args, dir.path().string(), a.name, port, a.path, dir.path().string(), a.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }

  // Normal callers during the attack.
  int normal = 0, normalOK = 0;
  const auto attackEnd = Clock::now() + 11s;
  std::this_thread::sleep_for(1500ms);  // the attack's connections are open by now
  int peakDescriptors = baseline;
  while (Clock::now() < attackEnd) {
    ++normal;
    normalOK += relayedOK(port, 3000ms) ? 1 : 0;
    peakDescriptors = std::max(peakDescriptors, descriptorsOf(child.pid()));
    std::this_thread::sleep_for(250ms);
  }
  // A slow reader's end stays open on its side as long as the kernel still holds data for it,
  // so the server's side tells whether the server let go: its descriptors, near the end of the
  // attack, are those it had before, a few more for a normal caller, and up to one kept upstream
  // connection for each of its loops (one per CPU it may use, and the normal callers land on
  // any of them).
  const int lateDescriptors = descriptorsOf(child.pid());
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::cout << fmt::format("normal requests during the attack: {} of {} served; the server's descriptors: {} "
                           "before, {} at the peak, {} near the end\n",
                           normalOK, normal, baseline, peakDescriptors, lateDescriptors);
  // The attack really reached the server: it held many of the 600 connections at once (over 500
  // in a plain build; a sanitizer build accepts more slowly while the slow heads already time
  // out, so the bound is the attack's lower range, not its usual peak).
  EXPECT_GE(peakDescriptors, baseline + 150);
  EXPECT_LE(lateDescriptors, baseline + 10 + usableCPUs());
  EXPECT_GT(normal, 10);
  EXPECT_EQ(normalOK, normal);
  EXPECT_TRUE(child.alive());

  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    const auto rows = readStats(dir.path() / (a.name + ".csv"));
    const std::string report = plainReport(dir.path() / (a.name + ".out"));
    int peak = 0;
    for (const auto& r : rows) peak = std::max(peak, r.connected);
    int endedAt = -1;
    if (const auto at = report.rfind("Test ended on "); at != std::string::npos) {
      endedAt = std::atoi(report.c_str() + at + 14);
    }
    const bool allClosed = report.find("Exit status: No open connections left") != std::string::npos;
    if (a.name == "read") {
      std::cout << fmt::format("slow read: peak {} connected\n", peak);
      EXPECT_GE(peak, 100) << report;
      continue;
    }
    std::cout << fmt::format("slow {}: peak {} connected; all closed by the server: {}, at second {}\n", a.name, peak,
                             allClosed, endedAt);
    // The connections were held open at once, then the server closed every one of them
    // well before the attack would have ended by itself (12 s, against timeouts of 2 to 3 s).
    EXPECT_GE(peak, 100) << report;
    EXPECT_TRUE(allClosed) << report;
    EXPECT_GE(endedAt, 0) << report;
    EXPECT_LT(endedAt, 10) << report;
  }
}

}  // namespace
}  // namespace corvane::relay::faults
