/*
 * Tests the HTTP server over real loopback sockets, with RawConn sending exact bytes and reading
 * answers back. Most tests start a server through ServerFixture with a handler of their own, then
 * check the answer, the state of the connection and what the handler saw. Handlers run on the loop
 * threads while the test body runs on its own, so the two share atomics and meet through promises.
 * The tests after the fixture's build server and loops themselves, to control the address, the
 * order of Listen and Start, or a second server on the same port.
 */
#include "relay/httpserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/log/writer.hpp"
#include "internal/util/context.hpp"
#include "relay_server/raw_client.hpp"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PortOf;
using testing::RawConn;

// Waits on the calling coroutine's own executor, so the loop stays free for other connections.
// as_tuple turns a cancelled wait into an error code instead of an exception, and the result is
// then false.
asio::awaitable<bool> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

/// One server on 127.0.0.1, port 0, on its own loops.
class ServerFixture : public ::testing::Test {
 protected:
  // Listens before the loops run and reads the port afterwards, because port 0 lets the kernel
  // choose it. The failure callback reports a listener that breaks later as a test failure. A
  // failed assertion in here leaves Start only, not the test that called it.
  void Start(Handler h, HTTPSettings st = {}, unsigned loops = 2) {
    loops_ = std::make_unique<LoopGroup>(loops);
    srv_ = std::make_unique<HTTPServer>("127.0.0.1:0", st, std::move(h));
    auto r = srv_->Listen(*loops_, 0, [](const Error& e) { ADD_FAILURE() << "listener failed: " << e.message(); });
    ASSERT_TRUE(r) << r.error().message();
    loops_->Start();
    port_ = PortOf(*srv_->LocalAddress());
  }
  // Closes the server first, then ends the loops while the server object still exists, and
  // destroys that last. The null check lets a test call this itself between two servers, since
  // gtest calls it once more at the end.
  void TearDown() override {
    if (srv_) srv_->Close();
    loops_.reset();
    srv_.reset();
  }

  std::unique_ptr<LoopGroup> loops_;
  std::unique_ptr<HTTPServer> srv_;
  // Set by Start from the bound address; 0 until then.
  unsigned short port_ = 0;
};

/// Answers "<method> <path> <body>" after reading the whole body.
Handler echoHandler(std::atomic<int>& calls) {
  // The counter is held by reference and must outlive the server. It goes up before the body is
  // read, so a request whose body fails still counts; such a request is answered with "ERR" in
  // place of the body.
  return [&calls](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ++calls;
    auto body = co_await r.ReadAll();
    std::string out = std::string(r.Method()) + " " + std::string(r.Path()) + " " + (body ? *body : "ERR");
    (void)co_await w.Write(out);
  };
}

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  std::atomic<int> calls{0};
  Start(echoHandler(calls));
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  // Three requests in one write: the second carries a body that must not bleed into the third.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
                     "GET /c%20d HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Answers must come in request order. The path arrives decoded, "%20" as a blank, and an empty
  // body leaves the trailing blank of the echo format.
  for (const char* want : {"GET /a ", "POST /b xyz", "GET /c d "}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    // Staying open is the default in HTTP/1.1, so the answer says nothing about it.
    EXPECT_FALSE(r->has("connection"));
  }
  // The connection stays usable after the burst, until the caller asks to close it.
  ASSERT_TRUE(c.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto later = c.Read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "GET /later ");
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  // Three in the burst, one later and the last one make five.
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(ServerFixture, HTTP10ClosesUnlessKeptAlive) {
  std::atomic<int> calls{0};
  Start(echoHandler(calls));
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    // Without a keep-alive request an HTTP/1.0 caller gets one answer, and the close is both
    // announced and carried out.
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // HTTP/1.0 closes by default, so keeping the connection has to be stated in the answer. The
  // second request then proves that it was kept.
  EXPECT_EQ(r->header("connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /b ");
}

// One refused request: a label for the trace, the exact bytes sent and the expected status. raw is
// a std::string because some cases contain a NUL byte.
struct FramingCase {
  const char* name;
  std::string raw;
  int status;
};

// Each case gets a connection of its own, since a refusal ends the connection: bytes after a
// doubtful head cannot be attributed to a body or to a next request.
TEST_F(ServerFixture, RefusesAmbiguousFramingBeforeTheHandler) {
  std::atomic<int> calls{0};
  Start(echoHandler(calls));
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Cases with a NUL pass their length explicitly, as a C string would end there: "X-A: a", NUL,
  // "b" and two CRLFs are 12 bytes. Literals such as "\x7f" "b" are split because the hex escape
  // would otherwise take the b as a digit.
  const std::vector<FramingCase> cases = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice in a list", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"other coding", post + "Transfer-Encoding: identity\r\n\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"repeated coding lines", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"plus sign", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"negative", post + "Content-Length: -1\r\n\r\n", 400},
      {"hexadecimal", post + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"two to the 64", post + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"list of equal lengths", post + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"repeated length lines", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"empty length", post + "Content-Length: \r\n\r\n", 400},
      {"blank inside length", post + "Content-Length: 1 0\r\n\r\n", 400},
      {"obs-fold", get + "X-A: one\r\n two\r\n\r\n", 400},
      {"obs-fold with tab", get + "X-A: one\r\n\ttwo\r\n\r\n", 400},
      {"bare CR in value", get + "X-A: one\rtwo\r\n\r\n", 400},
      {"NUL in value", get + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"DEL in value", get + "X-A: a\x7f" "b\r\n\r\n", 400},
      {"DEL in name", get + "X\x7f" "A: b\r\n\r\n", 400},
      {"NUL in name", get + std::string("X\0A: b\r\n\r\n", 10), 400},
      {"control byte in value", get + "X-A: a\x01" "b\r\n\r\n", 400},
      {"blank before colon", get + "X-A : b\r\n\r\n", 400},
      {"no colon", get + "X-A b\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", 400},
      {"repeated Host", get + "Host: y\r\n\r\n", 400},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"request line without version", "GET /\r\nHost: x\r\n\r\n", 400},
      {"double blank in request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"extra word in request line", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 400},
      {"bad method token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape in target", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"unknown expectation", get + "Expect: magic\r\n\r\n", 417},
      // The answer to a HEAD has no body, only its length, refused or not.
      {"HEAD with an unknown expectation", "HEAD / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
      {"HEAD with a bad escape in target", "HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HEAD with a repeated Host", "HEAD / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(tc.raw));
    // An answer to HEAD states a length but carries no body, so Read must be told not to wait for
    // one.
    const bool head = tc.raw.starts_with("HEAD ");
    auto r = c.Read(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    // Checked after the close, when nothing more can arrive, so a stray body sent late would still
    // show up.
    if (head) {
      EXPECT_EQ(c.buffered(), "") << "a body after the head of an answer to HEAD";
    }
  }
  // The server gave all these answers itself; the counter proves that no refused request reached
  // the handler.
  EXPECT_EQ(calls.load(), 0);
}

// The counterpart of the refusals: unusual heads that have just one reading must get through to
// the handler.
TEST_F(ServerFixture, AcceptsTheFramingsThatAreUnambiguous) {
  std::atomic<int> calls{0};
  Start(echoHandler(calls));
  // The coding name matches in any case, and "005" is a length of 5. Blank lines before a request
  // are skipped, an absolute target gives its path without the query, an empty Host passes, and so
  // do bytes above 0x7f in a value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\ntransfer-encoding:  Chunked \r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "POST / abc"},
      {"POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 005\r\n\r\nhello", "POST / hello"},
      {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\nHost: x\r\n\r\n", "GET /after-blank-lines "},
      {"GET http://example.test/abs?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", "GET /abs "},
      {"GET / HTTP/1.1\r\nHost:\r\nX-Obs: caf\xc3\xa9\r\n\r\n", "GET / "},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(raw));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerFixture, HeadOverTheLimitIs431) {
  std::atomic<int> calls{0};
  HTTPSettings st;
  st.max_header_bytes = 1024;
  Start(echoHandler(calls), st);
  const std::string prefix = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  // Builds a head of exactly total bytes. The prefix has 32 and the closing line breaks 4, so 1024
  // needs 988 letters of padding. total must be at least 36, or the unsigned subtraction wraps.
  auto headOf = [&](std::size_t total) {
    return prefix + std::string(total - prefix.size() - 4, 'a') + "\r\n\r\n";
  };
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(headOf(1024)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawConn c(port_);
    // One byte over is enough for a refusal, so together with the case above this pins the limit
    // as inclusive.
    ASSERT_TRUE(c.Send(headOf(1025)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A head that never ends is cut off at the limit, not buffered without bound.
    RawConn c(port_);
    // 4032 bytes without an empty line: the answer has to come from the size alone, as no end of
    // head ever arrives.
    ASSERT_TRUE(c.Send(prefix + std::string(4000, 'a')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.WaitClosed());
  }
  // Only the head of exactly 1024 bytes got through.
  EXPECT_EQ(calls.load(), 1);
}

// Heads past the first read chunk grow the connection's buffer through storage of another kind;
// what the head held, the bytes behind it, and the small heads after it all come through whole.
// A single field longer than the field container holds (65,533 bytes) is refused with 431.
TEST_F(ServerFixture, LargeHeadsAndWhatFollowsThemArriveWhole) {
  std::atomic<int> calls{0};
  Start([&calls](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ++calls;
    auto body = co_await r.ReadAll();
    const std::string pad(r.Header()["X-Pad"]);
    std::size_t sum = 0;
    // Size and sum together reveal a lost or altered byte without sending the whole value back.
    // The cast keeps each byte non-negative whatever the sign of char.
    for (char c : pad) sum += static_cast<unsigned char>(c);
    std::string out = fmt::format("{} {} {}", r.Path(), pad.size(), sum);
    if (body && !body->empty()) out += " " + *body;
    (void)co_await w.Write(out);
  });
  std::string pad;
  for (std::size_t i = 0; i < 65'533; ++i) pad.push_back(static_cast<char>('a' + i % 26));
  // Spreads size bytes over fields of at most 60,000, each below the limit for a single field.
  // 600,000 gives ten, X-Pad0 to X-Pad540000. None is named plain X-Pad, so the handler reports 0
  // for this case.
  const auto padded = [&](std::size_t size) {
    std::string fields;
    for (std::size_t done = 0; done < size; done += 60'000) {
      fields += fmt::format("X-Pad{}: {}\r\n", done, std::string_view(pad).substr(0, std::min<std::size_t>(60'000, size - done)));
    }
    return fields;
  };
  // The fields put into the head, and the size of the X-Pad value the handler should find in it.
  struct Case {
    std::string fields;
    std::size_t padSize;
  };
  const Case cases[] = {
      {"X-Pad: " + pad.substr(0, 20'000) + "\r\n", 20'000},
      {"X-Pad: " + pad.substr(0, 40'000) + "\r\n", 40'000},
      {"X-Pad: " + pad + "\r\n", pad.size()},
      {padded(600'000), 0},  // ten fields, 600 KB of head
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.size());
    std::size_t sum = 0;
    for (char ch : std::string_view(pad).substr(0, c.padSize)) sum += static_cast<unsigned char>(ch);
    RawConn conn(port_);
    // Head, body and a second request go out in one send, so the bytes behind the large head may
    // already be in the buffer when it has to grow.
    ASSERT_TRUE(conn.Send("POST /big HTTP/1.1\r\nHost: x\r\n" + c.fields +
                          "Content-Length: 4\r\n\r\nbody"
                          "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, fmt::format("/big {} {} body", c.padSize, sum));
    r = conn.Read();
    ASSERT_TRUE(r);
    // No X-Pad here: a value left over from the large head before it would show as a size other
    // than 0.
    EXPECT_EQ(r->body, "/after 0 0");
  }
  {
    RawConn conn(port_);
    // The extra letter makes the value 65,534 bytes, one more than a field can hold.
    ASSERT_TRUE(conn.Send("GET /long HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "z\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Four cases with two requests each; the refused one adds nothing.
  EXPECT_EQ(calls.load(), 8);
}

TEST_F(ServerFixture, ReadHeaderTimeoutClosesASlowHeadWhileOthersAreServed) {
  std::atomic<int> calls{0};
  HTTPSettings st;
  // The read timeout is far longer than the waits below, so a close within three seconds has to
  // come from the header timeout.
  st.read_header_timeout = 300ms;
  st.read_timeout = 10s;
  // One loop: the stalled connection must not hold up the loop that serves the other one.
  Start(echoHandler(calls), st, 1);
  RawConn slow(port_);
  // The empty line is missing, so this head stays unfinished.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  RawConn fast(port_);
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /fast ");
  EXPECT_TRUE(slow.WaitClosed(3000ms));
  // The slow caller is cut off without any answer.
  EXPECT_EQ(slow.buffered(), "");
  // Trickling bytes does not extend the deadline: it runs from the first byte.
  RawConn trickle(port_);
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  // Twenty lines at 100 ms would take two seconds, well past the 300 ms. The loop ends early once
  // a send fails because the server has closed.
  for (int i = 0; i < 20 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = !trickle.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(trickle.WaitClosed(3000ms));
  // Only the fast request was ever complete.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerFixture, IdleTimeoutAppliesBetweenRequests) {
  std::atomic<int> calls{0};
  HTTPSettings st;
  // The read timeout is set far above the three seconds waited below, so only the idle timeout can
  // explain the close.
  st.idle_timeout = 400ms;
  st.read_timeout = 10s;
  Start(echoHandler(calls), st);
  RawConn c(port_);
  // Requests closer together than the idle timeout keep the connection for longer than it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.Read()) << i;
    // Five pauses of 150 ms add up to 750 ms, beyond the 400 ms timeout, while each single pause
    // stays below it. The connection lasts only if every request starts the idle time anew.
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(c.WaitClosed(3000ms));
  EXPECT_EQ(calls.load(), 5);
}

// body is the expected answer, not the request's body; closed says whether the server ends the
// connection after it.
struct LimitCase {
  const char* name;
  std::string raw;
  int status;
  std::string body;
  bool closed;
};

TEST_F(ServerFixture, BodyLimiter) {
  Start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // The limit has to be set before the first read to cover the whole body.
    r.LimitBody(10);
    auto body = co_await r.ReadAll();
    if (!body) {
      // As finds the error type behind a generic error: a hit means the limit was passed, null
      // means the body failed otherwise, here through bad chunks.
      const MaxBytesError* m = body.error().As<MaxBytesError>();
      w.WriteHeader(m != nullptr ? 413 : 400);
      // Into a local first: g++ 12 mishandles a conditional's temporary across co_await.
      std::string text = body.error().message();
      if (m != nullptr) text = "limit " + std::to_string(m->Limit);
      (void)co_await w.Write(text);
      co_return;
    }
    (void)co_await w.Write("got " + *body);
  });
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // The limit is inclusive and counts body bytes, not chunk framing: 5 + 5 = 10 passes, 6 + 5 = 11
  // does not, although each chunk alone would fit.
  const std::vector<LimitCase> cases = {
      {"length at the limit", post + "Content-Length: 10\r\n\r\n0123456789", 200, "got 0123456789", false},
      {"length over the limit", post + "Content-Length: 11\r\n\r\n0123456789a", 413, "limit 10", true},
      {"chunked at the limit", post + "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200,
       "got 0123456789", false},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", 413,
       "limit 10", true},
      {"malformed chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "malformed chunked encoding: malformed chunk size", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.raw));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.closed) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      // A body read to its end leaves the connection at a request boundary, so a second request
      // must work on it.
      ASSERT_TRUE(c.Send(post + "Content-Length: 1\r\n\r\nz"));
      auto again = c.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "got z");
    }
  }
}

// Chunks that arrived together are read together: read one by one, a caller's small chunks
// each cost a write upstream.
TEST_F(ServerFixture, ChunksHeldTogetherAreReadTogether) {
  std::atomic<int> reads{0};
  Start([&reads](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = co_await r.ReadSome(buf);
      // Zero marks the end of the body. An error ends the loop too and shows up as a body that is
      // too short.
      if (!n || *n == 0) break;
      ++reads;
      body.append(buf.data(), *n);
    }
    (void)co_await w.Write(body);
  });
  std::string raw = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk takes six bytes on the wire for one byte of data, about 6000 in all, so the whole
  // body can arrive in very few reads.
  for (int i = 0; i < 1000; ++i) raw += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
  raw += "0\r\n\r\n";
  RawConn c(port_);
  ASSERT_TRUE(c.Send(raw));
  auto r = c.Read();
  ASSERT_TRUE(r);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += static_cast<char>('a' + i % 26);
  EXPECT_EQ(r->body, want);
  // The allowance of five leaves room for TCP delivering the request in several pieces.
  EXPECT_LE(reads.load(), 5);  // one per arrival, not one per chunk
}

TEST_F(ServerFixture, UnreadBodyIsDrainedOrTheConnectionClosed) {
  std::atomic<int> calls{0};
  HTTPSettings st;
  // The two requests lie on either side of this: 100 unread bytes are drained, 100,000 are not.
  st.max_body_drain = 1000;
  Start([&calls](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ++calls;
    (void)co_await w.Write(std::string(r.Path()));
  }, st);
  RawConn c(port_);
  // A small unread body is read and dropped; the next request on the connection is intact.
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b') +
                     "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  // The second answer is intact only if exactly the 100 body bytes were dropped before the next
  // head was parsed.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/a");
  EXPECT_EQ(b->body, "/b");
  // A large one is not worth reading: the connection ends after the answer.
  RawConn big(port_);
  // Only 5000 of the announced bytes are ever sent, so a server that waited for the rest could not
  // close in time.
  ASSERT_TRUE(big.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b')));
  auto r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/big");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(big.WaitClosed());
}

// What a handler noticed when it was cut short, passed to the test through a promise: the timer's
// error, the request's flag and the state of its context. The flags start as false, so one that a
// handler does not fill in reads as not seen.
struct DepartureRecord {
  bool aborted = false;
  bool cancelled = false;
  bool ctx_done = false;
  std::string body;
};

// Runs once without a body and once after a body was read, because the server must watch for the
// caller leaving in both states. The handler writes nothing, so only that watch can end its wait.
TEST_F(ServerFixture, CallerDepartureCancelsTheHandler) {
  for (const bool with_body : {false, true}) {
    SCOPED_TRACE(with_body ? "after reading a body" : "without a body");
    std::promise<DepartureRecord> done;
    std::promise<void> started;
    // The promises belong to this pass of the loop and are captured by reference, so the server
    // has to be gone before the pass ends.
    Start([&](Request& r, ResponseWriter&) -> asio::awaitable<void> {
      DepartureRecord rec;
      const util::Context& ctx = r.Context();
      auto body = co_await r.ReadAll();
      rec.body = body ? *body : "ERR";
      started.set_value();
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      // The ten seconds exceed the five the test waits, so a timer that simply runs out cannot
      // pass. The error arrives as a value, which lets the handler go on and fill in the record.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      rec.aborted = ec == asio::error::operation_aborted;
      rec.cancelled = r.Cancelled();
      rec.ctx_done = ctx.Done();
      done.set_value(rec);
    });
    RawConn c(port_);
    ASSERT_TRUE(c.Send(with_body ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                                 : "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The caller leaves only after the handler has its body; closing earlier would test a failed
    // read instead.
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    c.Close();
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    const DepartureRecord rec = fut.get();
    EXPECT_TRUE(rec.aborted);
    EXPECT_TRUE(rec.cancelled);
    EXPECT_TRUE(rec.ctx_done);
    EXPECT_EQ(rec.body, with_body ? "body" : "");
    // Stops this server and its loops before the promises go out of scope and before Start builds
    // the next pair.
    TearDown();
  }
}

TEST_F(ServerFixture, CallerLeavingInsideItsBodyIsADeparture) {
  std::promise<std::pair<std::string, bool>> done;
  Start([&done](Request& r, ResponseWriter&) -> asio::awaitable<void> {
    auto body = co_await r.ReadAll();
    // One value carries both findings: the text of the read error and whether the request counts
    // as cancelled.
    done.set_value({body ? "read " + *body : body.error().message(), r.Cancelled()});
  });
  RawConn c(port_);
  // Three of ten announced bytes are sent. The pause after it lets them arrive first, so that the
  // end of the stream falls inside the body.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(50ms);
  c.Close();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const auto [what, cancelled] = fut.get();
  EXPECT_EQ(what, "unexpected EOF");
  EXPECT_TRUE(cancelled);
}

// A caller that resets its connection in the same breath as its last body bytes: the reset is
// seen at once, not when the read's time limit runs out. The handler holds off its second read
// until both have arrived, so the two reach the server as one readiness event.
TEST_F(ServerFixture, CallerResettingRightAfterItsLastBytesIsSeenAtOnce) {
  // The steps are chained by promises: firstRead lets the test send the last bytes and the reset,
  // bytesAndResetSent lets the handler read on, and outcome brings back what it saw.
  std::promise<void> firstRead;
  std::promise<void> bytesAndResetSent;
  std::promise<std::string> outcome;
  HTTPSettings st;
  // If the reset went unnoticed, the read would end after these three seconds with an error that
  // does not mention a reset.
  st.read_timeout = 3s;
  Start(
      [&](Request& r, ResponseWriter&) -> asio::awaitable<void> {
        std::array<char, 64> buf{};
        (void)co_await r.ReadSome(buf);
        firstRead.set_value();
        // Blocks the loop's thread on purpose. The server has a single loop, so nothing can look
        // at the socket until both the bytes and the reset are there.
        bytesAndResetSent.get_future().wait();
        std::string got;
        for (;;) {
          auto n = co_await r.ReadSome(buf);
          if (!n) {
            // Whatever was read before the error is kept in front of it, so the test can tell that
            // no bytes were lost to the reset.
            outcome.set_value(got + " | " + n.error().message());
            co_return;
          }
          got.append(buf.data(), *n);
        }
      },
      st, 1);
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  ASSERT_EQ(firstRead.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(c.Send("defgh"));
  // Linger switched on with a time of zero makes close send a reset instead of an orderly end of
  // stream.
  const linger reset{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.Close();
  // Gives the bytes and the reset time to cross the loopback before the handler goes on.
  std::this_thread::sleep_for(50ms);
  bytesAndResetSent.set_value();
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const std::string what = fut.get();
  // Bytes that arrived before the reset still have to be delivered, and the error comes after
  // them.
  EXPECT_TRUE(what.starts_with("defgh | ")) << what;
  EXPECT_NE(what.find("reset"), std::string::npos) << what;
}

// Bytes of the next request arrive while the first handler runs. The server sees a readable
// socket, as it would when a caller leaves, and must tell the two apart.
TEST_F(ServerFixture, PipelinedRequestIsNotADeparture) {
  Start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/slow") {
      // The sleep leaves the server 300 ms in which to mistake the waiting request for a
      // departure; a cancelled wait returns false and changes the answer.
      const bool slept = co_await sleepFor(300ms);
      (void)co_await w.Write(slept && !r.Cancelled() ? "slept" : "cancelled");
      co_return;
    }
    (void)co_await w.Write("fast");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "slept");
  EXPECT_EQ(b->body, "fast");
}

// One handler picks a way of answering by path, and the table says how each must be framed. A path
// that matches no branch, such as /empty, returns without writing and must still produce a
// complete answer.
TEST_F(ServerFixture, ResponseFraming) {
  Start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string_view p = r.Path();
    if (p == "/small") {
      (void)co_await w.Write("hello");
    } else if (p == "/big") {
      // 12,000 bytes in three writes without a declared length: the head leaves before the total
      // is known, so HTTP/1.1 needs chunks.
      for (int i = 0; i < 3; ++i) (void)co_await w.Write(std::string(4000, static_cast<char>('a' + i)));
    } else if (p == "/declared") {
      // Three writes of 3000 add up to the declared 9000, so no chunks are needed.
      w.Header().set("Content-Length", "9000");
      for (int i = 0; i < 3; ++i) (void)co_await w.Write(std::string(3000, 'd'));
    } else if (p == "/flushed") {
      (void)co_await w.Write("part");
      (void)co_await w.Flush();
      (void)co_await w.Write("rest");
    } else if (p == "/nocontent") {
      w.WriteHeader(204);
      // A 204 has no body, so Write must report an error, and a field set afterwards must not be
      // sent. The throw makes the case fail should the write be accepted.
      auto res = co_await w.Write("ignored");
      w.Header().set("X-Late", "1");
      if (res.ok()) throw std::logic_error("a 204 took a body");
    } else if (p == "/injection") {
      // Each of CR and LF must become a blank, leaving one field with the value "a  Injected: 1"
      // and no second field.
      w.Header().set("X-Evil", "a\r\nInjected: 1");
      w.WriteHeader(202);
    } else if (p == "/throw") {
      throw std::runtime_error("handler bug");
    } else if (p == "/status-twice") {
      // The first status wins; the table expects 201.
      w.WriteHeader(201);
      w.WriteHeader(500);
    }
    co_return;
  });
  // One request and its expected framing. chunked and a non-empty length exclude each other, and
  // an empty length means that the field must be absent.
  struct Want {
    std::string raw;
    int status;
    std::string body;
    bool chunked;
    std::string length;  // expected Content-Length ("" = none)
    bool head = false;
  };
  const std::string h = " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Want> cases = {
      {"GET /small" + h, 200, "hello", false, "5"},
      {"GET /big" + h, 200, std::string(4000, 'a') + std::string(4000, 'b') + std::string(4000, 'c'), true, ""},
      {"GET /declared" + h, 200, std::string(9000, 'd'), false, "9000"},
      {"GET /flushed" + h, 200, "partrest", true, ""},
      {"GET /empty" + h, 200, "", false, "0"},
      {"GET /nocontent" + h, 204, "", false, ""},
      {"GET /injection" + h, 202, "", false, "0"},
      {"GET /status-twice" + h, 201, "", false, "0"},
      {"HEAD /small" + h, 200, "", false, "5", true},
      {"HEAD /declared" + h, 200, "", false, "9000", true},
  };
  RawConn c(port_);
  // All on one connection: a framing mistake in one answer would corrupt the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    ASSERT_TRUE(c.Send(tc.raw));
    // For the HEAD cases only the head is read. If the server sent a body all the same, it would
    // be taken for the start of the next answer.
    auto r = c.Read(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->header("content-length"), tc.length);
    EXPECT_FALSE(r->has("injected"));
    EXPECT_FALSE(r->has("x-late"));
    EXPECT_FALSE(r->header("date").empty());
    if (tc.raw.starts_with("GET /injection")) {
      EXPECT_EQ(r->header("x-evil"), "a  Injected: 1");
    }
  }
  // HTTP/1.0 knows no chunks: the body ends with the connection.
  {
    RawConn old(port_);
    ASSERT_TRUE(old.Send("GET /big HTTP/1.0\r\n\r\n"));
    auto r = old.Read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->header("connection"), "close");
    // All 12,000 bytes arrive unchunked, with the close as the only mark of their end.
    EXPECT_EQ(r->body.size(), 12000u);
  }
  // A handler that throws gets a 500 and the connection is closed.
  {
    RawConn t(port_);
    ASSERT_TRUE(t.Send("GET /throw" + h));
    auto r = t.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(t.WaitClosed());
  }
}

// Fields handed over as a vector (a relayed answer's) go out after the handler's own, under
// canonical names, with the same rules as the others: the framing and the connection fields are
// the server's, a name that is not a token is dropped, a line break cannot start a field.
TEST_F(ServerFixture, FieldsHandedOverAsAVector) {
  // The handler sets X-Own in the usual way and passes the other fields as a vector, so the
  // expected heads show both sources and their order.
  Start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string_view p = r.Path();
    w.Header().set("X-Own", "1");
    if (p == "/mixed") {
      // Of these, the transfer coding, keep-alive and the name with a blank are dropped. The
      // length moves to the end of the head, repeated names stay separate and in place, and CR and
      // LF turn into one blank each. Other bytes, even 0x01, pass unchanged.
      w.WriteHeaderWith(203, {{"x-upstream", "a"},
                              {"content-length", "5"},
                              {"Transfer-Encoding", "chunked"},
                              {"keep-alive", "timeout=5"},
                              {"bad name", "x"},
                              {"x-split", "a\r\nInjected: 1"},
                              {"date", "Tue, 01 Dec 2026 00:00:00 GMT"},
                              {"X-UPSTREAM", "b"},
                              {"x-long", "0123456789abcdefgh\nij\rklmnop"},
                              {"x-text", "caf\xc3\xa9 \x01 ~ ok"}});
      (void)co_await w.Write("hello");
    } else if (p == "/bad-length") {
      w.WriteHeaderWith(200, {{"content-length", "-1"}, {"Content-Length", "3"}, {"date", "x"}});
      (void)co_await w.Write("abc");
    } else if (p == "/close") {
      // A close asked for through the vector takes effect: it is announced at the end of the head
      // and the connection really ends.
      w.WriteHeaderWith(200, {{"connection", "close"}, {"date", "x"}});
    } else if (p == "/late") {
      w.WriteHeader(200);
      w.WriteHeaderWith(500, {{"x-late", "1"}, {"date", "x"}});
    }
    co_return;
  });
  // head is the complete expected head without its final line breaks; closes says whether the
  // connection must end after the answer.
  struct Case {
    std::string path;
    std::string head;
    std::string body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"/mixed",
       "HTTP/1.1 203 Non-Authoritative Information\r\nX-Own: 1\r\nX-Upstream: a\r\nX-Split: a  Injected: 1\r\n"
       "Date: Tue, 01 Dec 2026 00:00:00 GMT\r\nX-Upstream: b\r\nX-Long: 0123456789abcdefgh ij klmnop\r\n"
       "X-Text: caf\xc3\xa9 \x01 ~ ok\r\nContent-Length: 5",
       "hello", false},
      // A length that does not parse is dropped, and with it every other length: the body's
      // own size frames it.
      {"/bad-length", "HTTP/1.1 200 OK\r\nX-Own: 1\r\nDate: x\r\nContent-Length: 3", "abc", false},
      {"/close", "HTTP/1.1 200 OK\r\nX-Own: 1\r\nDate: x\r\nContent-Length: 0\r\nConnection: close", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    RawConn c(port_);
    ASSERT_TRUE(c.Send("GET " + tc.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    // Comparing the whole head also checks order and spelling and catches any extra field. This
    // works because each handler branch supplies its own date; the server's would change with the
    // clock.
    EXPECT_EQ(r->head, tc.head);
    EXPECT_EQ(r->body, tc.body);
    if (tc.closes) {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
  // Once the status is fixed, fields handed over later go nowhere.
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // WriteHeader fixed the status at 200, so both the 500 and its fields come too late.
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("x-late"));
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  std::atomic<int> calls{0};
  Handler echo = echoHandler(calls);
  // The echo handler is copied into this one, while the counter inside it is still the test's own.
  Start([echo](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/noread") {
      (void)co_await w.Write("declined");
      co_return;
    }
    co_await echo(r, w);
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // An interim answer has no body and no length, so it is read as a head alone. It arrives before
  // any body byte was sent, which shows that the handler's read triggered it.
  auto interim = c.Read(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /up data");
  EXPECT_FALSE(r->has("connection"));

  // Answered without reading: no "100 Continue", and the connection ends with the answer since
  // the caller may or may not send the body it announced.
  RawConn d(port_);
  ASSERT_TRUE(d.Send("PUT /noread HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The first answer on this connection is the final one; an interim 100 before it would fail the
  // status check.
  auto declined = d.Read();
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(declined->body, "declined");
  EXPECT_EQ(declined->header("connection"), "close");
  EXPECT_TRUE(d.WaitClosed());
}

// Covers the three kinds of connection a shutdown meets: an idle one is closed, a new one is
// refused and a busy one may finish. release holds the busy handler until the first two have been
// checked.
TEST_F(ServerFixture, GracefulShutdownFinishesInFlightRequests) {
  std::promise<void> started;
  std::atomic<bool> release{false};
  Start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.Path() == "/slow") {
      started.set_value();
      // Polls in short sleeps, so the loop stays free. A cancelled sleep ends the polling and is
      // reported as "cancelled", which the test would notice.
      bool slept = true;
      while (slept && !release.load()) slept = co_await sleepFor(10ms);
      (void)co_await w.Write(slept ? "done" : "cancelled");
      co_return;
    }
    (void)co_await w.Write("fast");
  });
  // One finished request leaves this connection open and waiting between requests.
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  // Shutdown blocks until the requests are done, so it runs on a thread of its own. launch::async
  // matters: a deferred call would not start before get.
  auto stopped = std::async(std::launch::async, [this] { return srv_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  // While the slow request is still running: the idle connection is closed and new
  // connections are refused.
  EXPECT_TRUE(idle.WaitClosed(3000ms));
  bool refused = false;
  // The listener closes at some moment after Shutdown begins, so a connection may still succeed at
  // first. Up to 300 tries with 10 ms between them allow about three seconds.
  for (int i = 0; i < 300 && !refused; ++i) {
    RawConn late(port_);
    refused = !late.ok() && late.error() == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The slow request is still held, so Shutdown must not have returned yet.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  release.store(true);
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The caller did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  auto res = stopped.get();
  EXPECT_TRUE(res) << res.error().message();
  EXPECT_EQ(srv_->ConnectionCount(), 0u);
}

// The handler ignores the shutdown and would sleep for 30 seconds. Once the deadline passes,
// Shutdown has to cancel it and report the timeout.
TEST_F(ServerFixture, ShutdownPastItsDeadlineCancelsWhatIsLeft) {
  std::promise<void> started;
  std::promise<DepartureRecord> done;
  Start([&](Request& r, ResponseWriter&) -> asio::awaitable<void> {
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    DepartureRecord rec;
    rec.aborted = ec == asio::error::operation_aborted;
    rec.cancelled = r.Cancelled();
    done.set_value(rec);
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // Called directly on the test's thread: it has to come back by itself soon after the 300 ms.
  auto res = srv_->Shutdown(std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrDeadlineExceeded()));
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const DepartureRecord rec = fut.get();
  EXPECT_TRUE(rec.aborted);
  EXPECT_TRUE(rec.cancelled);
  EXPECT_TRUE(c.WaitClosed());
  // Even a shutdown that ran out of time leaves no connection behind.
  EXPECT_EQ(srv_->ConnectionCount(), 0u);
}

// The port of a socket address of either family.
unsigned short portOfAddress(const sockaddr_storage& a) {
  // Ports are stored in network byte order, so both branches convert. Whatever is not AF_INET is
  // read as IPv6.
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// Whether the server's end of the connection from `callerPort` is closed on exec; the handler
// finds it among the process's descriptors by its peer's port.
std::string serverEndCloseOnExec(unsigned short callerPort) {
  // Caller and server share this process, so both ends of the connection are in the table. Only
  // the server's end has the caller's port as its peer; the caller's own socket has the listening
  // port there. Numbers that are not connected sockets fail getpeername and are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (portOfAddress(peer) != callerPort) continue;
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "cloexec" : "inherited";
  }
  return "not found";
}

// The handler sees the caller's address and port as the caller's own socket has them, in the
// form of each family (an IPv4 caller of a listener on every interface, which the kernel shows
// as ::ffff:a.b.c.d, included); the accepted socket is never inherited by a program the
// process starts.
TEST(HTTPServerPeer, RemoteAddrIsTheCallersEndpoint) {
  // The address to listen on, and the family of the caller that connects to it.
  struct Case {
    std::string listen;
    int family;
  };
  // The last case listens on every interface but is called over IPv4, and the handler must still
  // see plain 127.0.0.1.
  for (const Case& c : {Case{"127.0.0.1:0", AF_INET}, Case{"[::1]:0", AF_INET6}, Case{":0", AF_INET}}) {
    LoopGroup loops(1);
    HTTPServer s(c.listen, {}, [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      const std::string_view addr = r.RemoteAddr();
      // Searches for the last colon because an IPv6 address has colons of its own: "[::1]:4242"
      // gives 4242.
      const auto port = static_cast<unsigned short>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
      (void)co_await w.Write(fmt::format("{} {}", addr, serverEndCloseOnExec(port)));
    });
    auto listening = s.Listen(loops, 0, {});
    if (!listening && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback: " << listening.error().message();
    ASSERT_TRUE(listening) << listening.error().message();
    loops.Start();
    const unsigned short port = PortOf(*s.LocalAddress());

    // The socket is made by hand, since the family varies and the test needs the port on the
    // caller's side.
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      toLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      toLen = sizeof *a;
    }
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen), 0) << c.listen;
    // The kernel picks the caller's port during connect, so it can be read only after that.
    sockaddr_storage mine{};
    socklen_t mineLen = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen), 0);
    const unsigned short myPort = portOfAddress(mine);
    RawConn conn = RawConn::Adopt(fd);
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.listen;
    // The answer joins the address the handler saw and the descriptor's state, so a single
    // comparison covers both.
    EXPECT_EQ(r->body, (c.family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(myPort) + " cloexec");
    s.Close();
  }
}

// A loop holds its log lines for one pass; the flush it queues needs no one else to run it.
TEST(LoopGroupLog, ALineWrittenOnALoopReachesItsFileAfterThePass) {
  // A pipe stands in for the log file, so the test can wait for the lines to come out at the other
  // end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto out = std::make_shared<log::FdWriter>(fds[1], "pipe", true);
  LoopGroup loops(1);
  loops.Start();
  ASSERT_TRUE(loops.RunOnEach([&](Loop&) {
    (void)out->Write("first\n");
    (void)out->Write("second\n");
  }));
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  // 13 is the size of both lines, 6 + 7. A wait of five seconds without data ends the loop, and
  // the comparison then shows what is missing.
  while (got.size() < 13 && ::poll(&p, 1, 5000) == 1) {
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "first\nsecond\n");
  // The loops stop only after the lines were read, so the flush cannot be owed to stopping.
  loops.Stop();
  ::close(fds[0]);
}

TEST(HTTPServerListen, AddressInUseIsAListenError) {
  // Keeps a port occupied for as long as the object lives, which makes the conflict certain.
  auto holder = std::make_unique<testing::PortHolder>();
  const std::string addr = "127.0.0.1:" + std::to_string(holder->port());

  LoopGroup loops(2);
  HTTPServer s(addr, {}, [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  auto r = s.Listen(loops, 0, {});
  // Released only after Listen has returned, so the port was taken during the whole attempt.
  holder.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // A failed Listen must not leave a local address behind.
  EXPECT_FALSE(s.LocalAddress());
}

// Our own listeners share their port with each other, never with a second relay: one started on
// a port another serves must fail, not split the callers with it. The first server may sit on
// every interface, which holds the loopback port too.
TEST(HTTPServerListen, APortAnotherRelayServesIsInUse) {
  auto handler = [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; };
  // An empty host means every interface.
  for (const std::string firstHost : {"127.0.0.1", ""}) {
    SCOPED_TRACE("first on \"" + firstHost + "\"");
    LoopGroup loops(2);
    loops.Start();
    HTTPServer first(firstHost + ":0", {}, handler);
    ASSERT_TRUE(first.Listen(loops, 0, {}));
    const std::string local = *first.LocalAddress();
    // Takes what follows the last colon, which is right for bracketed IPv6 forms too.
    const std::string port = local.substr(local.rfind(':') + 1);
    const std::string addr = "127.0.0.1:" + port;
    HTTPServer second(addr, {}, handler);
    auto r = second.Listen(loops, 0, {});
    // Must fail although both servers live in one process and use the same loops: sharing is
    // allowed among the listeners of one server only.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "listen tcp " + addr + ": bind: Address already in use");
    EXPECT_FALSE(second.LocalAddress());
    // Once the first is gone the port is free again, with every loop listening on it.
    first.Close();
    HTTPServer third(addr, {}, handler);
    EXPECT_TRUE(third.Listen(loops, 0, {}));
    third.Close();
  }
}

TEST(HTTPServerListen, MalformedAddresses) {
  LoopGroup loops(1);
  loops.Start();
  // The port has to be a number: a service name such as "http" is not looked up, and 70000 exceeds
  // the highest port, 65535. The error repeats the address as it was given.
  for (const auto& [addr, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
           {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
           {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
       }) {
    HTTPServer s(addr, {}, [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    auto r = s.Listen(loops, 0, {});
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message(), want);
  }
  // IPv6 literals are accepted with or without brackets.
  for (const std::string addr : {"[::1]:0", "::1:0"}) {
    HTTPServer s(addr, {}, [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    auto r = s.Listen(loops, 0, {});
    if (!r) GTEST_SKIP() << "no IPv6 loopback: " << r.error().message();
    // Whichever form was given, the reported address has brackets.
    EXPECT_TRUE(s.LocalAddress()->starts_with("[::1]:")) << *s.LocalAddress();
    s.Close();
  }
}

}  // namespace
}  // namespace corvane::relay
