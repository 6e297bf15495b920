// One client per event loop, loops on their own threads, as the server runs them: the clients
// share nothing, so transfers on several loops at once must neither interfere nor race.
#include "relay/curl_multi.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "support.hpp"

namespace corvane::relay::testing {
namespace {

/// A loop with its upstream and client, driving `transfers` exchanges at once: gzip answers and
/// streamed uploads, each checked against what was sent.
struct Loop {
  static constexpr int kTransfers = 40;

  asio::io_context ioc;
  FakeUpstream up{ioc, [](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
                    const std::string answer = response(200, gzipped(r.method + " " + r.target + " " + r.body),
                                                        {{"Content-Encoding", "gzip"}});
                    co_await c.write(answer);
                  }};
  ClientUnderTest client{ioc, directSettings()};
  std::vector<std::string> got = std::vector<std::string>(kTransfers);
  int finished = 0;

  void run(int loop) {
    for (int i = 0; i < kTransfers; ++i) {
      asio::co_spawn(
          ioc,
          [this, loop, i]() -> asio::awaitable<void> {
            OutboundRequest req = request("PUT", up.url(fmt::format("/loop/{}/{}", loop, i)));
            auto source = std::make_shared<ScriptedSource>(
                ioc.get_executor(), std::deque<std::string>{fmt::format("body {}", i), fmt::format(" of {}", loop)});
            req.body = StreamedBody{source, std::nullopt};
            auto r = co_await fetch(client, std::move(req));
            got[i] = r ? r->second : r.error().message();
            ++finished;
          },
          asio::detached);
    }
    runUntil(ioc, [this] { return finished == kTransfers; });
  }
};

TEST(Loops, ClientsOnSeveralThreadsWorkSideBySide) {
  constexpr int kLoops = 3;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<Loop>());
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) threads.emplace_back([&loops, l] { loops[l]->run(l); });
  for (std::thread& t : threads) t.join();
  for (int l = 0; l < kLoops; ++l) {
    for (int i = 0; i < Loop::kTransfers; ++i) {
      EXPECT_EQ(loops[l]->got[i], fmt::format("PUT /loop/{}/{} body {} of {}", l, i, i, l));
    }
    EXPECT_EQ(loops[l]->client.stats().transfers, 0u);
  }
}

}  // namespace
}  // namespace corvane::relay::testing
