// Every way a relayed request can end, ten thousand times over: afterwards the process holds
// the descriptors it held before, apart from the connections the outbound pool keeps on
// purpose.
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "relay_faults/support.hpp"
#include "relay_server/raw_client.hpp"
#include "support/refused_port.hpp"

namespace corvane::relay::faults {
namespace {

namespace asio = boost::asio;
using corvane::testing::RawConn;

constexpr int kThreads = 8;
constexpr int kRequests = 10'000;
constexpr unsigned kLoops = 2;  // RunningRelay's

// The upstream's answers by path.
asio::awaitable<void> answer(relay::testing::Conn& c, const relay::testing::SeenRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/ok") {
    co_await c.write(relay::testing::response(200, "ok"));
  } else if (path == "/echo") {
    co_await c.write(relay::testing::response(200, r.body));
  } else if (path == "/cut") {
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    c.close();
  } else if (path == "/stall") {
    co_await c.waitForPeerClose();
    c.close();
  } else if (path == "/long") {
    // More than the relay buffers, so the head reaches the caller, then nothing until the
    // relay lets go.
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(64 * 1024, 'x'));
    co_await c.waitForPeerClose();
    c.close();
  } else {
    co_await c.write(relay::testing::response(404, "no such thing"));
  }
}

enum class Kind { kGet, kPost, kMissing, kMalformed, kTooLarge, kRefused, kCut, kStall, kLeave };

// One stall per thread (each costs relay.timeout); the rest in a fixed pattern.
Kind kindOf(int i) {
  if (i == 0) return Kind::kStall;
  static constexpr Kind pattern[20] = {
      Kind::kGet,     Kind::kPost,      Kind::kGet,      Kind::kMissing, Kind::kGet,  Kind::kPost,   Kind::kGet,
      Kind::kTooLarge, Kind::kGet,      Kind::kRefused,  Kind::kGet,     Kind::kCut,  Kind::kPost,   Kind::kGet,
      Kind::kMalformed, Kind::kGet,     Kind::kLeave,    Kind::kGet,     Kind::kPost, Kind::kGet};
  return pattern[i % 20];
}

// Sends requests from one caller over kept-alive connections, reconnecting whenever the relay
// closes one or the kind of request ends it; returns the failures it saw.
class Caller {
 public:
  explicit Caller(unsigned short port) : port_(port) {}

  void run(int first, int count, std::vector<std::string>& failures) {
    for (int i = first; i < first + count; ++i) {
      if (auto err = one(i - first == 0 ? 0 : i, i)) failures.push_back(fmt::format("request {}: {}", i, *err));
    }
    conn_.reset();
  }

 private:
  RawConn& conn() {
    if (!conn_ || !conn_->ok()) conn_ = std::make_unique<RawConn>(port_);
    return *conn_;
  }

  std::optional<std::string> one(int slot, int i) {
    const Kind kind = kindOf(slot);
    RawConn& c = conn();
    if (!c.ok()) return fmt::format("cannot connect: errno {}", c.error());
    const std::string body = fmt::format("payload-{}", i);
    std::string req;
    switch (kind) {
      case Kind::kGet: req = fmt::format("GET /ok?i={} HTTP/1.1\r\nHost: r\r\n\r\n", i); break;
      case Kind::kPost:
        req = fmt::format("POST /echo HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body);
        break;
      case Kind::kMissing: req = "GET /missing HTTP/1.1\r\nHost: r\r\n\r\n"; break;
      case Kind::kMalformed:
        req = "POST /echo HTTP/1.1\r\nHost: r\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc";
        break;
      case Kind::kTooLarge:
        req = "POST /echo HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: 2048\r\n\r\n" +
              std::string(2048, 'b');
        break;
      case Kind::kRefused: req = "GET /refused/x HTTP/1.1\r\nHost: r\r\n\r\n"; break;
      case Kind::kCut: req = "GET /cut HTTP/1.1\r\nHost: r\r\n\r\n"; break;
      case Kind::kStall: req = "GET /stall HTTP/1.1\r\nHost: r\r\n\r\n"; break;
      case Kind::kLeave: req = "GET /long HTTP/1.1\r\nHost: r\r\n\r\n"; break;
    }
    if (!c.Send(req)) {
      conn_.reset();
      return "send failed";
    }
    if (kind == Kind::kLeave) {
      // Leave once the answer has started.
      while (c.buffered().find("\r\n\r\n") == std::string::npos) {
        if (!c.Fill(5000ms)) break;
      }
      const bool started = c.buffered().starts_with("HTTP/1.1 200");
      conn_.reset();
      if (!started) return "the long answer did not start";
      return std::nullopt;
    }
    auto res = c.Read(false, 10'000ms);
    if (kind == Kind::kCut) {
      // A body cut by the upstream must never reach the caller as a whole answer.
      conn_.reset();
      if (res) return fmt::format("cut answer delivered whole: status {} body \"{}\"", res->status, res->body);
      return std::nullopt;
    }
    if (!res) {
      conn_.reset();
      return "no complete answer";
    }
    if (res->header("connection") == "close") conn_.reset();
    auto expect = [&](int status, std::string_view inBody) -> std::optional<std::string> {
      if (res->status != status || res->body.find(inBody) == std::string::npos) {
        return fmt::format("want {} with \"{}\", got {} \"{}\"", status, inBody, res->status, res->body);
      }
      return std::nullopt;
    };
    switch (kind) {
      case Kind::kGet: return expect(200, "ok");
      case Kind::kPost: return expect(200, body);
      case Kind::kMissing: return expect(404, "no such thing");
      case Kind::kMalformed: return expect(400, "");
      case Kind::kTooLarge: return expect(413, "request_too_large");
      case Kind::kRefused: return expect(502, "upstream_error");
      case Kind::kStall: return expect(504, "upstream_timeout");
      default: return std::nullopt;
    }
  }

  unsigned short port_;
  std::unique_ptr<RawConn> conn_;
};

// Runs `total` requests on kThreads callers at once; returns every failure.
std::vector<std::string> load(unsigned short port, int total) {
  std::mutex mu;
  std::vector<std::string> all;
  std::vector<std::thread> threads;
  const int each = total / kThreads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> failures;
      Caller(port).run(t * each, t == kThreads - 1 ? total - t * each : each, failures);
      std::lock_guard lock(mu);
      all.insert(all.end(), failures.begin(), failures.end());
    });
  }
  for (auto& th : threads) th.join();
  return all;
}

bool isTCP(int fd);

// What may differ between two looks at the descriptor table. The relay keeps connections to
// the upstream open for reuse (libcurl's pool, up to 90 s idle), and the upstream runs in this
// process, so it holds the other end of each. Waiting those out would make the test slow and
// still leave the question open; instead every socket that is one end of a loopback
// connection with the upstream's port is set aside and checked on its own: it must be
// established, its other end must be here too (a pair), and there may be no more of them than
// the callers could have had in flight on each loop. Everything else (listeners, inbound
// connections, pipes, event and timer descriptors, files) must be as it was, number for
// number: nothing new, nothing replaced.
struct Census {
  std::map<int, std::string> fixed;
  std::map<int, std::string> about;  // ports and state of the TCP sockets among them, for messages
  int pooled = 0;         // relay ends of connections to the upstream
  int upstreamEnds = 0;   // the upstream's ends
  std::vector<std::string> unsettled;  // pool sockets that are not established

  static Census take(unsigned short upstreamPort) {
    Census c;
    const auto fds = openDescriptors();
    const auto tcp = tcpSockets();
    for (const auto& [fd, link] : fds) {
      const std::uint64_t inode = socketInode(link);
      const auto it = inode != 0 ? tcp.find(inode) : tcp.end();
      if (inode != 0 && it == tcp.end() && isTCP(fd) && !corvane::testing::isRefusedPortSocket(fd)) {
        // Reset by its peer (or not connected yet): the kernel has dropped it from its tables
        // and its owner has yet to close it.
        c.unsettled.push_back(fmt::format("fd {} TCP socket without a connection", fd));
        continue;
      }
      if (it == tcp.end() || (it->second.localPort != upstreamPort && it->second.remotePort != upstreamPort) ||
          it->second.state == 10) {
        c.fixed[fd] = link;
        if (it != tcp.end()) {
          c.about[fd] = fmt::format(" ({}->{} state {})", it->second.localPort, it->second.remotePort, it->second.state);
        }
        continue;
      }
      if (it->second.state != 1) {
        c.unsettled.push_back(fmt::format("fd {} {}->{} state {}", fd, it->second.localPort, it->second.remotePort,
                                          it->second.state));
      }
      (it->second.remotePort == upstreamPort ? c.pooled : c.upstreamEnds) += 1;
    }
    return c;
  }

  std::string differenceFrom(const Census& base) const {
    std::string out;
    for (const auto& [fd, link] : base.fixed) {
      auto it = fixed.find(fd);
      // One that has gone is no leak: the baseline may hold a connection the relay was still
      // finishing when it was taken.
      const std::string was = link + (base.about.contains(fd) ? base.about.at(fd) : "");
      if (it != fixed.end() && it->second != link) {
        out += fmt::format("replaced: fd {} {} -> {}\n", fd, was, it->second);
      }
    }
    for (const auto& [fd, link] : fixed) {
      if (!base.fixed.contains(fd)) {
        out += fmt::format("opened: fd {} {}{}\n", fd, link, about.contains(fd) ? about.at(fd) : "");
      }
    }
    for (const auto& u : unsettled) out += "not settled: " + u + "\n";
    if (pooled != upstreamEnds) out += fmt::format("{} pooled relay ends but {} upstream ends\n", pooled, upstreamEnds);
    if (pooled > kThreads * static_cast<int>(kLoops)) out += fmt::format("{} pooled connections\n", pooled);
    return out;
  }
};

bool isTCP(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  return (domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM;
}

// Polls until the table matches the baseline (closing is asynchronous), up to `limit`.
std::string settle(const Census& base, unsigned short upstreamPort, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string diff;
  do {
    diff = Census::take(upstreamPort).differenceFrom(base);
    if (diff.empty()) return diff;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return diff;
}

TEST(Descriptors, TenThousandMixedRequestsLeaveNoDescriptorBehind) {
  QuietLog quiet;
  UpstreamThread upstream(answer);
  auto main = relayConfig(fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","method":"inherit",)"
                                      R"("timeout":1)",
                                      upstream.url()),
                          R"("max_request_body_bytes":1024,"access_log":false)");
  auto refused = relayConfig(
      fmt::format(R"("mode":"passthrough","url":"http://127.0.0.1:{}","fixedtoken":"t","timeout":1)", closedPort()));
  ASSERT_TRUE(main && refused);
  RunningRelay relay(main, std::make_shared<TwoRoutes>(main, refused));
  ASSERT_TRUE(relay.ok());

  // Warm-up: whatever the relay makes once and keeps (per-loop clients, their wake-up
  // descriptors, the timer thread) exists before the baseline is taken.
  const auto warm = load(relay.port(), 400);
  ASSERT_TRUE(warm.empty()) << warm.size() << " failures: " << fmt::format("{}", fmt::join(warm, "; "));
  Census base;
  {
    // The relay closes a caller's connection when it sees the caller's end of stream; wait
    // for the inbound side to be empty before the baseline.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      base = Census::take(upstream.port());
      int inbound = 0;
      const auto tcp = tcpSockets();
      for (const auto& [fd, link] : base.fixed) {
        const auto it = tcp.find(socketInode(link));
        if (it != tcp.end() && it->second.localPort == relay.port() && it->second.state != 10) ++inbound;
      }
      if ((inbound == 0 && base.unsettled.empty()) || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(base.unsettled.empty()) << base.unsettled.front();

  const auto started = std::chrono::steady_clock::now();
  const auto failures = load(relay.port(), kRequests);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures; first: " << failures.front();

  const std::string diff = settle(base, upstream.port(), 10s);
  const Census after = Census::take(upstream.port());
  std::cout << fmt::format("{} requests in {} ms; descriptors outside the pool: {} before, {} after; pooled "
                           "connections: {} before, {} after\n",
                           kRequests, took.count(), base.fixed.size(), after.fixed.size(), base.pooled, after.pooled);
  EXPECT_EQ(diff, "") << "the descriptor table did not return to its baseline";
}

}  // namespace
}  // namespace corvane::relay::faults
