// Upstream answers the relay cannot pass on faithfully, seen from the caller's side of the
// relay: an answer refused before anything was relayed is a 502, and one that breaks after its
// head went out is cut, never ended as if it were whole.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_faults/support.hpp"
#include "relay_server/raw_client.hpp"

namespace corvane::relay::faults {
namespace {

namespace asio = boost::asio;
using corvane::testing::RawConn;

// More than the relay's inbound server buffers before it sends the head, so that a failure
// after it comes once the head is on the wire.
const std::string kPastTheBuffer(64 * 1024, 'x');

std::string chunked(std::string_view body) {
  std::string out;
  for (std::size_t off = 0; off < body.size(); off += 8192) out += relay::testing::chunk(body.substr(off, 8192));
  return out;
}

std::string hugeHead() {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 2700; ++i) h += fmt::format("X-Filler-{}: {}\r\n", i, std::string(4000, 'f'));
  return h + "\r\nok";
}

enum class Want { k502, kCut };

struct HostileCase {
  std::string name;
  std::string answer;  // written raw, then the upstream closes
  Want want;
};

const std::vector<HostileCase>& cases() {
  static const std::vector<HostileCase> all = {
      // Refused at the head: nothing reaches the caller but the relay's own error.
      {"GzipThenChunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Want::k502},
      {"Brotli", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\nhello", Want::k502},
      {"HeadOverTenMebibytes", hugeHead(), Want::k502},
      // Broken before the first body byte: still nothing relayed.
      {"BadFirstChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       Want::k502},
      {"LengthWithoutBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", Want::k502},
      // Broken inside the body.
      {"BadChunkAfterAFewBytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       Want::kCut},
      {"BadChunkAfterTheHeadWentOut",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kPastTheBuffer) + "zz\r\nmore\r\n", Want::kCut},
      {"ChunksEndWithoutTheLastChunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kPastTheBuffer), Want::kCut},
      {"LengthLongerThanTheBody",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + kPastTheBuffer, Want::kCut},
  };
  return all;
}

class HostileUpstream : public ::testing::Test {
 protected:
  HostileUpstream()
      : upstream_([](relay::testing::Conn& c, const relay::testing::SeenRequest& r) -> asio::awaitable<void> {
          for (const auto& hc : cases()) {
            if (r.target == "/" + hc.name) co_await c.write(hc.answer);
          }
          c.close();
        }) {}

  QuietLog quiet_;
  UpstreamThread upstream_;
};

TEST_F(HostileUpstream, RefusedBeforeAnythingIsRelayedOrCutAfter) {
  auto cfg = relayConfig(fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","timeout":5)", upstream_.url()));
  RunningRelay relay(cfg);
  ASSERT_TRUE(relay.ok());
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RawConn conn(relay.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(fmt::format("GET /{} HTTP/1.1\r\nHost: relay\r\n\r\n", c.name)));
    const auto res = conn.Read(false, 10'000ms);
    if (c.want == Want::k502) {
      if (!res) {
        ADD_FAILURE() << "no complete answer";
        continue;
      }
      EXPECT_EQ(res->status, 502);
      EXPECT_NE(res->body.find(R"("error":"upstream_error")"), std::string::npos) << res->body;
      EXPECT_EQ(res->header("x-filler-0"), "");
      continue;
    }
    // Whatever arrived, the caller must be unable to read it as a whole answer, and the
    // relay must end the connection rather than leave the caller waiting.
    EXPECT_FALSE(res.has_value()) << "status " << res->status << ", " << res->body.size() << " body bytes";
    EXPECT_TRUE(conn.WaitClosed(10'000ms));
  }
}

}  // namespace
}  // namespace corvane::relay::faults
