// The upstream pool's idle limits, set through the configuration: after a burst of concurrent
// requests to one upstream, the relay keeps open only as many connections as the host may keep.
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_faults/support.hpp"

namespace corvane::relay::faults {
namespace {

namespace asio = boost::asio;

// The relay's established connections to `upstreamPort` (the upstream's own ends, also in this
// process, have it as their local port).
int keptTo(unsigned short upstreamPort) {
  int n = 0;
  for (const auto& [inode, s] : tcpSockets()) n += s.remotePort == upstreamPort && s.state == 1 ? 1 : 0;
  return n;
}

TEST(UpstreamPool, TheConfiguredPerHostLimitBoundsTheConnectionsKept) {
  QuietLog quiet;
  // Slow enough that the burst's requests each need a connection of their own.
  UpstreamThread upstream([](relay::testing::Conn& c, const relay::testing::SeenRequest&) -> asio::awaitable<void> {
    co_await c.sleep(std::chrono::milliseconds(300));
    co_await c.write(relay::testing::response(200, "ok"));
  });
  constexpr int kBurst = 6;
  const struct {
    std::string server;
    int least, most;  // connections kept after the burst, over the relay's two loops
  } cases[] = {
      {"", kBurst, kBurst},  // the default (20 per host) keeps them all
      {R"("server":{"upstream_max_idle_conns_per_host":1})", 1, 2},
      {R"("server":{"upstream_max_idle_conns":1})", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto cfg = relayConfig(fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t")", upstream.url()), c.server);
    RunningRelay relay(cfg);
    ASSERT_TRUE(relay.ok());
    std::vector<std::thread> callers;
    std::vector<std::string> answers(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      callers.emplace_back([&, i] { answers[i] = rawGet(relay.port(), "/burst", 5000ms); });
    }
    for (auto& t : callers) t.join();
    for (const auto& a : answers) ASSERT_TRUE(a.starts_with("HTTP/1.1 200")) << a;
    int kept = -1;
    // Closing the surplus takes the loops a moment after the last answer.
    for (int tries = 0; tries < 50; ++tries) {
      kept = keptTo(upstream.port());
      if (kept >= c.least && kept <= c.most) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(kept, c.least);
    EXPECT_LE(kept, c.most);
    relay.stop();
  }
}

}  // namespace
}  // namespace corvane::relay::faults
