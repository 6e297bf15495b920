// Callers whose request body the relay will not read to its end: the connection ends after the
// answer, and the answer says so, or a keep-alive caller would send its next request into a
// connection that is closing.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_faults/support.hpp"
#include "relay_server/raw_client.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::relay::faults {
namespace {

namespace asio = boost::asio;

TEST(Callers, UnreadBodiesEndTheConnectionAndTheAnswerSaysSo) {
  QuietLog quiet;
  UpstreamThread upstream([](relay::testing::Conn& c, const relay::testing::SeenRequest& r) -> asio::awaitable<void> {
    co_await c.write(relay::testing::response(200, r.body));
  });
  auto cfg = relayConfig(
      fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","method":"inherit")", upstream.url()),
      R"("max_request_body_bytes":1024)");
  RunningRelay relay(cfg);
  ASSERT_TRUE(relay.ok());
  const std::string over(2048, 'b');
  const struct {
    std::string name, request;
    int status;
  } cases[] = {
      {"over the limit, declared",
       fmt::format("POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                   over.size(), over),
       413},
      {"over the limit, chunked",
       "POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
           relay::testing::chunk(over) + "0\r\n\r\n",
       413},
      {"over the limit, read whole as JSON",
       fmt::format("POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   over.size(), over),
       413},
      {"broken chunk framing",
       "POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::RawConn conn(relay.port());
    ASSERT_TRUE(conn.Send(c.request));
    const auto res = conn.Read(false, 10'000ms);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->header("connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(5'000ms));
  }
  // A body within the limit keeps the connection.
  corvane::testing::RawConn conn(relay.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send("POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
    const auto res = conn.Read(false, 10'000ms);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "hello");
    EXPECT_NE(res->header("connection"), "close");
  }
}

// A body that stops short: past the read timeout the caller is still there and is answered,
// whether the handler reads the body whole or streams it upstream. One that ends with the
// caller's sending side is answered when the handler reads it whole; streamed, the end reads as
// the caller leaving (the exchange is cancelled and nothing is written).
TEST(Callers, ABodyThatStopsShortIsAnsweredWhileTheCallerListens) {
  QuietLog quiet;
  UpstreamThread upstream([](relay::testing::Conn& c, const relay::testing::SeenRequest& r) -> asio::awaitable<void> {
    co_await c.write(relay::testing::response(200, r.body));
  });
  auto cfg = relayConfig(
      fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","method":"inherit")", upstream.url()),
      R"("server":{"read_timeout":1})");
  RunningRelay relay(cfg);
  ASSERT_TRUE(relay.ok());
  const struct {
    std::string type;
    bool closeSending;
    bool answered;
  } cases[] = {
      {"application/x-www-form-urlencoded", false, true},
      {"text/plain", false, true},
      {"application/x-www-form-urlencoded", true, true},
      {"text/plain", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.closeSending ? ", sending side closed" : ", past the read timeout"));
    corvane::testing::RawConn conn(relay.port());
    ASSERT_TRUE(conn.Send(fmt::format("POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: {}\r\nContent-Length: 100\r\n\r\na=1",
                                      c.type)));
    if (c.closeSending) conn.ShutdownWrite();
    const auto res = conn.Read(false, 10'000ms);
    if (!c.answered) {
      EXPECT_FALSE(res.has_value()) << res->status;
      continue;
    }
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find(R"("error":"bad_request","message":"Error reading request body")"), std::string::npos)
        << res->body;
    EXPECT_TRUE(conn.WaitClosed(5'000ms));
  }
}

/// An upstream that answers each request as soon as its head is in, before reading its body,
/// then reads on until the connection ends (HTTP/1.1 allows an early answer).
class EarlyAnswerUpstream {
 public:
  EarlyAnswerUpstream() {
    thread_ = std::thread([this] {
      const int fd = listener_.accept();
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nearly\n";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~EarlyAnswerUpstream() {
    listener_.shutdown();
    thread_.join();
  }
  EarlyAnswerUpstream(const EarlyAnswerUpstream&) = delete;
  EarlyAnswerUpstream& operator=(const EarlyAnswerUpstream&) = delete;
  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

 private:
  corvane::testing::LoopbackListener listener_;
  std::thread thread_;
};

// A caller that stalls its streamed upload gets its answer when the exchange ends, not at the
// read timeout: nobody wants the rest of its body any more. The exchange ends by the relay's
// time limit, or by an upstream that answered without waiting for the body.
TEST(Callers, AStalledUploadIsAnsweredWhenTheExchangeEnds) {
  QuietLog quiet;
  UpstreamThread silent([](relay::testing::Conn& c, const relay::testing::SeenRequest& r) -> asio::awaitable<void> {
    co_await c.write(relay::testing::response(200, r.body));  // never reached: the body never ends
  });
  EarlyAnswerUpstream early;
  const struct {
    std::string name, url;
    int status;
    std::string body;
  } cases[] = {
      {"the time limit", silent.url(), 504, ""},
      {"an early answer", early.url(), 200, "early\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = relayConfig(
        fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","method":"inherit","timeout":1)", c.url),
        R"("server":{"read_timeout":60})");
    RunningRelay relay(cfg);
    ASSERT_TRUE(relay.ok());
    corvane::testing::RawConn conn(relay.port());
    ASSERT_TRUE(
        conn.Send("POST /p HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc"));
    const auto res = conn.Read(false, 20'000ms);  // the read timeout is 60 s
    ASSERT_TRUE(res.has_value()) << "no answer before the read timeout";
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_TRUE(conn.WaitClosed(5'000ms));
  }
}

// An answer the upstream breaks off ends its connection; a caller with more pipelined behind it
// must still be able to read the whole answers before it. Closed with the caller's bytes unread,
// the socket answered them with a reset, and the caller's kernel dropped what it had not read.
TEST(Callers, ACutAnswerLeavesTheWholeAnswersBeforeItReadable) {
  QuietLog quiet;
  const std::string big(600'000, 'x');
  UpstreamThread upstream([&big](relay::testing::Conn& c, const relay::testing::SeenRequest& r) -> asio::awaitable<void> {
    if (r.target.ends_with("/cut")) {
      co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'y'));
      c.close();
      co_return;
    }
    co_await c.write(relay::testing::response(200, big));
  });
  auto cfg = relayConfig(fmt::format(R"("mode":"passthrough","url":"{}","fixedtoken":"t","method":"inherit")", upstream.url()));
  RunningRelay relay(cfg);
  ASSERT_TRUE(relay.ok());
  corvane::testing::RawConn conn(relay.port());
  const std::string tail(2'000'000, 'z');
  std::thread sender([&] {
    conn.Send("GET /big HTTP/1.1\r\nHost: r\r\n\r\nGET /cut HTTP/1.1\r\nHost: r\r\n\r\n" +
              fmt::format("POST /more HTTP/1.1\r\nHost: r\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n",
                          tail.size()) +
              tail);
  });
  std::this_thread::sleep_for(1s);  // the caller reads late: everything has been answered or cut
  const auto first = conn.Read(false, 10'000ms);
  sender.join();
  ASSERT_TRUE(first.has_value()) << "the first answer was lost";
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body.size(), big.size());
}

}  // namespace
}  // namespace corvane::relay::faults
