// What only our own HTTP/1.1 client decides: which requests it leaves to libcurl's, the
// "Expect: 100-continue" handshake, answers that come before the request is whole, interim
// answers, and when a connection is not kept for another request.
#include "relay/h1client.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "internal/util/format.hpp"
#include "support.hpp"

namespace corvane::relay::testing {
namespace {

using tcp = asio::ip::tcp;

/// Records what it is handed and fails it, without any network.
class RecordingClient final : public OutboundClient {
 public:
  explicit RecordingClient(asio::io_context& ioc) : ioc_(ioc) {}
  executor_type get_executor() const noexcept override { return ioc_.get_executor(); }
  std::vector<OutboundRequest> got;

 private:
  void startExchange(OutboundRequest&& request, ExchangeHandler handler) override {
    got.push_back(std::move(request));
    asio::post(ioc_, [h = std::move(handler)]() mutable { std::move(h)(Result<OutboundResponse>(Fail(Error::New("recorded")))); });
  }
  asio::io_context& ioc_;
};

TEST(Routing, OnlyDirectPlainHTTPStaysWithUs) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> { co_await c.write(response(200, "ours")); });
  auto fallback = std::make_shared<RecordingClient>(ioc);
  H1Client client(ioc, directSettings(), fallback);
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
    bool ours;
  };
  // Nothing here is ever connected to but the loopback upstream: the rest goes to the recorder.
  const Case cases[] = {
      {up.url("/direct"), std::nullopt, true},
      {fmt::format("HTTP://127.0.0.1:{}/upper", up.port()), std::nullopt, true},
      {"https://127.0.0.1:9/tls", std::nullopt, false},
      {"http://user:secret@127.0.0.1:9/credentials", std::nullopt, false},
      {"http://127.0.0.1:9/proxied", "http://127.0.0.1:9", false},
  };
  for (const Case& c : cases) {
    OutboundRequest req = request("GET", c.url);
    req.proxy = c.proxy;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, std::move(req));
      EXPECT_EQ(got.has_value(), c.ours) << c.url;
      if (got) {
        EXPECT_EQ(got->second, "ours");
      }
    });
  }
  ASSERT_EQ(fallback->got.size(), 3u);
  EXPECT_EQ(fallback->got[0].url, "https://127.0.0.1:9/tls");
  EXPECT_EQ(fallback->got[1].url, "http://user:secret@127.0.0.1:9/credentials");
  EXPECT_EQ(fallback->got[2].proxy, std::optional<std::string>("http://127.0.0.1:9"));
  EXPECT_EQ(up.log().requests.size(), 2u);

  // Without a fallback, what is not ours fails clearly instead of going anywhere.
  H1Client alone(ioc, directSettings(), nullptr);
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await alone.async_exchange(request("GET", "https://127.0.0.1:9/tls"), asio::use_awaitable);
    EXPECT_FALSE(got.has_value());
    if (got) co_return;
    EXPECT_NE(got.error().message().find("only plain http"), std::string::npos) << got.error().message();
  });
}

TEST(RequestTarget, EachURLIsSentAsWrittenWhateverCameBefore) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> { co_await c.write(response(200, "ok")); });
  H1Client client(ioc, directSettings(), nullptr);
  const std::string origin = fmt::format("http://127.0.0.1:{}", up.port());
  struct Case {
    std::string url;
    std::string target;  // what the upstream sees, or the error's text
    bool sent;
  };
  // In this order: each request follows one to the same upstream, so the client may take the
  // origin it parsed last; what it takes must change nothing.
  const Case cases[] = {
      {origin + "/first?a=1", "/first?a=1", true},
      {origin, "/", true},
      {origin + "?only=query", "/?only=query", true},
      {origin + "/a%20b/c:d@e;f=g?q=%2F&r=~", "/a%20b/c:d@e;f=g?q=%2F&r=~", true},
      {origin + "/frag#not-sent", "/frag", true},
      {origin + "/empty-query?", "/empty-query?", true},
      {origin + "/bad space", "invalid request URL", false},
      {origin + "/bad%zzescape", "invalid request URL", false},
      {origin + "/cut%2", "invalid request URL", false},
      // The last origin written out is a prefix of this one, whose port is another.
      {origin + "0/other-port", "invalid port", false},
      {fmt::format("HTTP://127.0.0.1:{}/upper-scheme", up.port()), "/upper-scheme", true},
      {origin + "/last", "/last", true},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, request("GET", c.url));
      EXPECT_EQ(got.has_value(), c.sent) << c.url;
      if (!got) {
        EXPECT_NE(got.error().message().find(c.target), std::string::npos) << c.url << ": " << got.error().message();
      }
    });
    if (!c.sent) continue;
    ASSERT_EQ(up.log().requests.size(), ++seen) << c.url;
    const SeenRequest& r = up.log().requests.back();
    EXPECT_EQ(r.target, c.target) << c.url;
    EXPECT_EQ(headerValue(r.headers, "Host"), std::optional<std::string>(fmt::format("127.0.0.1:{}", up.port()))) << c.url;
  }
  EXPECT_EQ(up.log().requests.size(), seen);
}

/// A loopback server that hands each request head on a connection to a script, with the bytes
/// read past it; the script reads the body from those and the socket, and answers.
class RawServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, std::string head, std::string& pending)>;

  RawServer(asio::io_context& ioc, Script script) : acc_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(
        ioc,
        [this, script = std::move(script)]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++connections;
            asio::co_spawn(
                acc_.get_executor(),
                [script, s = std::make_shared<tcp::socket>(std::move(sock))]() -> asio::awaitable<void> {
                  std::string pending;
                  while (s->is_open()) {
                    auto [rec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(pending), "\r\n\r\n",
                                                                   asio::as_tuple(asio::use_awaitable));
                    if (rec) co_return;
                    std::string head = pending.substr(0, n);
                    pending.erase(0, n);
                    co_await script(*s, std::move(head), pending);
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acc_.local_endpoint().port(), path);
  }

  int connections = 0;

 private:
  tcp::acceptor acc_;
};

/// Takes `n` body bytes from `pending`, reading more from the socket as needed.
asio::awaitable<std::string> readBody(tcp::socket& s, std::string& pending, std::size_t n) {
  if (pending.size() < n) {
    std::string more(n - pending.size(), '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    pending += more.substr(0, got);
  }
  std::string body = pending.substr(0, n);
  pending.erase(0, body.size());
  co_return body;
}

asio::awaitable<void> answer(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// A read that needs nothing from the upstream is answered at once, without a handler; one that
// would wait says so and leaves the body to the asynchronous read.
TEST(ImmediateRead, TakesOnlyWhatIsHeld) {
  asio::io_context ioc;
  RawServer server(ioc, [](tcp::socket& s, std::string head, std::string&) -> asio::awaitable<void> {
    if (head.starts_with("GET /whole ")) {
      co_await answer(s, response(200, "hello"));
    } else if (head.starts_with("GET /later ")) {
      co_await answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe");
      asio::steady_timer t(s.get_executor(), 50ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await answer(s, "llo");
    } else {
      co_await answer(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbroken\r\n");
    }
  });
  H1Client client(ioc, directSettings(), nullptr);
  // Each read's bytes, "end", "error", or "wait" where the immediate read declined.
  const auto steps = [&](const std::string& path) {
    std::vector<std::string> out;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto resp = co_await client.async_exchange(request("GET", server.url(path)), asio::use_awaitable);
      if (!resp) {
        out.push_back("exchange failed: " + resp.error().message());
        co_return;
      }
      // The head and what came with it are in before the headers are handed out.
      std::array<char, 64> buf{};
      for (int i = 0; i < 6; ++i) {
        auto now = resp->body->try_read_some(asio::buffer(buf));
        if (!now) {
          out.push_back("wait");
          Result<std::size_t> later = co_await resp->body->async_read_some(asio::buffer(buf), asio::use_awaitable);
          now = std::move(later);
        }
        if (!*now) {
          out.push_back("error");
          co_return;
        }
        if (**now == 0) {
          out.push_back("end");
          co_return;
        }
        out.emplace_back(buf.data(), **now);
      }
    });
    return out;
  };
  EXPECT_EQ(steps("/whole"), (std::vector<std::string>{"hello", "end"}));
  EXPECT_EQ(steps("/later"), (std::vector<std::string>{"he", "wait", "llo", "end"}));
  EXPECT_EQ(steps("/broken"), (std::vector<std::string>{"error"}));
}

// Answers read as they were written, whether the head is plain enough for the quick reading
// or needs the full parser; and a connection kept only when the answer lets it be.
TEST(AnswerHead, ReadAsWrittenAndKeptOnlyWhenAllowed) {
  struct Case {
    const char* name;
    std::string answer;  // sent for the request, whole; the connection stays open after it
    std::string want;    // "status|reason|X-A|body", or the start of the error
    bool reused;         // the next request on the same connection
  };
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  spaced value \t\r\n\r\nhello", "200|OK|spaced value|hello", true},
      {"empty body", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "201|Created|-|", true},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "200|OK|-|ok", false},
      {"keep-alive named", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", "200|OK|-|ok", true},
      {"connection list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", "200|OK|-|ok", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: c\r\n\r\n2\r\nok\r\n0\r\n\r\n", "200|OK|c|ok", true},
      {"reason with UTF-8", "HTTP/1.1 200 Gr\xc3\xbc\xc3\x9f\r\nContent-Length: 2\r\n\r\nok", "200|Gr\xc3\xbc\xc3\x9f|-|ok", true},
      {"odd status", "HTTP/1.1 599 Whatever It Says\r\nContent-Length: 2\r\n\r\nok", "599|Whatever It Says|-|ok", true},
      {"no content", "HTTP/1.1 204 No Content\r\nX-A: n\r\n\r\n", "204|No Content|n|", true},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", "malformed HTTP response", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "malformed HTTP response", false},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : v\r\nContent-Length: 2\r\n\r\nok", "malformed HTTP response", false},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a") + '\0' + "b\r\nContent-Length: 2\r\n\r\nok", "malformed HTTP response", false},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok", "malformed HTTP response", false},
      {"line without a colon", "HTTP/1.1 200 OK\r\nNo-Colon\r\nContent-Length: 2\r\n\r\nok", "malformed HTTP response", false},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", "200||-|ok", true},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\nok", "unsupported transfer encoding", false},
  };
  asio::io_context ioc;
  std::string current;
  RawServer server(ioc, [&](tcp::socket& s, std::string head, std::string&) -> asio::awaitable<void> {
    // g++ 12 frees a temporary chosen by a conditional twice when it sits in a co_await.
    std::string bytes = current;
    if (head.starts_with("GET /next ")) bytes = response(200, "next");
    co_await answer(s, bytes);
  });
  H1Client client(ioc, directSettings(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.answer;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, request("GET", server.url("/case")));
      if (!got) {
        EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
        co_return;
      }
      const auto xa = headerValue(got->first.headers, "X-A");
      EXPECT_EQ(fmt::format("{}|{}|{}|{}", got->first.status, got->first.reason, xa ? *xa : "-", got->second), c.want);
    });
    const int before = server.connections;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, request("GET", server.url("/next")));
      EXPECT_TRUE(got.has_value());
    });
    EXPECT_EQ(server.connections == before, c.reused);
  }
}

struct ExpectCase {
  const char* name;
  const char* server;  // "continue", "ignore" or "refuse"
  int wantStatus;
  std::string wantBody;
};

class ExpectContinue : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectContinue, SendsTheBodyOnlyWhenTheUpstreamWantsIt) {
  const ExpectCase& c = GetParam();
  asio::io_context ioc;
  bool sawExpect = false;
  RawServer server(ioc, [&](tcp::socket& s, std::string head, std::string& pending) -> asio::awaitable<void> {
    if (head.starts_with("GET ")) {
      co_await answer(s, response(200, "next"));
      co_return;
    }
    sawExpect = head.find("\r\nExpect: 100-continue\r\n") != std::string::npos;
    const std::string kind = c.server;
    if (kind == "refuse") {
      co_await answer(s, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    if (kind == "continue") co_await answer(s, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string body = co_await readBody(s, pending, 7);
    co_await answer(s, response(200, "got " + body));
  });
  TransportSettings settings = directSettings();
  // Only the interim answer can release the body in the "continue" case: the wait is far longer
  // than the test's patience. Where the upstream ignores the expectation, the wait ends it.
  settings.expectContinueTimeout = std::string_view(c.server) == "continue" ? 600s : 50ms;
  H1Client client(ioc, settings, nullptr);
  OutboundRequest req = request("PUT", server.url("/upload"), {{"Expect", "100-continue"}});
  req.body = std::string("payload");
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->first.status, c.wantStatus);
    EXPECT_EQ(got->second, c.wantBody);
  });
  EXPECT_TRUE(sawExpect);
  // A refused body was never sent, so the connection cannot carry another request.
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> { (void)co_await fetch(client, request("GET", server.url("/next"))); });
  EXPECT_EQ(server.connections, std::string_view(c.server) == "refuse" ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ExpectContinue,
                         ::testing::Values(ExpectCase{"InterimAnswerReleasesTheBody", "continue", 200, "got payload"},
                                           ExpectCase{"SilenceReleasesItAfterTheWait", "ignore", 200, "got payload"},
                                           ExpectCase{"AFinalAnswerKeepsIt", "refuse", 417, ""}),
                         [](const ::testing::TestParamInfo<ExpectCase>& info) { return info.param.name; });

TEST(EarlyAnswer, EndsAStreamedUploadThatTheUpstreamWillNotRead) {
  asio::io_context ioc;
  RawServer server(ioc, [](tcp::socket& s, std::string, std::string&) -> asio::awaitable<void> {
    co_await answer(s, "HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
    s.close();
  });
  H1Client client(ioc, directSettings(), nullptr);
  // The source gives one piece and then never ends: only the answer can end the exchange.
  auto source = std::make_shared<ScriptedSource>(ioc.get_executor(), std::deque<std::string>{"first piece"},
                                                 ScriptedSource::End::kStall);
  OutboundRequest req = request("POST", server.url("/upload"));
  req.body = StreamedBody{source, std::nullopt};
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->first.status, 413);
    EXPECT_EQ(got->second, "too big!");
  });
  // Once the answer is whole, no further piece is asked for, and one already asked for is
  // cancelled: nothing is left waiting on the source.
  runFor(ioc, 100ms);
  EXPECT_TRUE(source->reads == 1 || source->cancelled) << source->reads << " reads, none cancelled";
  EXPECT_EQ(client.stats().exchanges, 0u);
}

class Reuse : public ClientTest {
 protected:
  Reuse()
      : ClientTest([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          if (r.target == "/interim") {
            co_await c.write("HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n" + response(200, "final"));
          } else if (r.target == "/trailing-bytes") {
            co_await c.write(response(200, "ok") + "HTTP/1.1 200 OK\r\n");
          } else {
            co_await c.write(response(200, "ok"));
          }
        }) {}

  /// The connection numbers the upstream saw for `paths`, fetched one after another.
  std::vector<std::size_t> connectionsFor(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
        auto got = co_await fetch(*client_, request("GET", up_.url(p)));
        EXPECT_TRUE(got.has_value()) << p << ": " << got.error().message();
      });
    }
    std::vector<std::size_t> out;
    for (const SeenRequest& r : up_.log().requests) out.push_back(r.connection);
    return out;
  }
};

TEST_F(Reuse, AnInterimAnswerIsSkippedAndTheConnectionKept) {
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(*client_, request("GET", up_.url("/interim")));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->first.status, 200);
    EXPECT_EQ(headerValue(got->first.headers, "Link"), std::nullopt);
    EXPECT_EQ(got->second, "final");
  });
  EXPECT_EQ(connectionsFor({"/after"}), (std::vector<std::size_t>{1, 1}));
}

TEST_F(Reuse, BytesBeyondTheAnswerRetireTheConnection) {
  EXPECT_EQ(connectionsFor({"/trailing-bytes", "/after", "/again"}), (std::vector<std::size_t>{1, 2, 2}));
}

// Answers that no further byte can make whole, from an upstream that keeps its connection open
// as if it had answered: each is refused as soon as it is seen, not waited on until the time
// limit and then called a timeout. The big cases once spun the loop for the whole wait too.
TEST(OpenConnection, AnAnswerThatCannotBeCompletedIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok", "malformed HTTP response: bad status"},
      {"chunk lines ended by a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
       "bad chunk line ending"},
      {"trailer ended by a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: v\n\r\n",
       "bad chunk line ending"},
      {"chunk extension over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(200 * 1024, 'x') + "\r\nhello\r\n0\r\n\r\n",
       "chunk line or trailers exceed 131072 bytes"},
      {"trailers over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + std::string(200 * 1024, 'y') +
           "\r\n\r\n",
       "chunk line or trailers exceed 131072 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    FakeUpstream up(ioc, [&tc](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
      co_await c.write(tc.answer);
      co_await c.waitForPeerClose();
      c.close();
    });
    TransportSettings settings = directSettings();
    settings.maxResponseHeaderBytes = 128 * 1024;
    ClientUnderTest client(ioc, settings);
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      OutboundRequest req = request("GET", up.url("/"));
      req.deadline = Clock::now() + 5s;
      auto got = co_await fetch(client, std::move(req));
      if (got) {
        ADD_FAILURE() << "accepted as status " << got->first.status << " with body " << util::Quote(got->second);
        co_return;
      }
      EXPECT_FALSE(isTimeout(got.error())) << got.error().message();
      EXPECT_NE(got.error().message().find(tc.want), std::string::npos) << got.error().message();
    });
  }
}

// Trailers and a chunk extension longer than the read buffer but within the limit are read whole.
TEST(OpenConnection, ALongChunkLineWithinTheLimitIsRead) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(300 * 1024, 'x') +
                     "\r\nhello\r\n0\r\nX-T: " + std::string(300 * 1024, 'y') + "\r\n\r\n");
    co_await c.waitForPeerClose();
    c.close();
  });
  ClientUnderTest client(ioc);
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    OutboundRequest req = request("GET", up.url("/"));
    req.deadline = Clock::now() + 5s;
    auto got = co_await fetch(client, std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->second, "hello");
  });
}

// An upstream that resets the connection right after more of its body: the reset ends the
// body read at once, not at the exchange's time limit. Nobody reads while the bytes and the
// reset arrive, so the read after them is the one that must not wait for an event.
TEST(UpstreamReset, RightAfterMoreOfTheBodyIsSeenAtOnce) {
  asio::io_context ioc;
  bool go = false;
  FakeUpstream up(ioc, [&go](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart1");
    while (!go) co_await c.sleep(5ms);
    co_await c.write("part2");
    c.socket().set_option(asio::socket_base::linger(true, 0));
    c.socket().close();
    c.close();
  });
  ClientUnderTest client(ioc);
  OutboundRequest req = request("GET", up.url("/"));
  req.deadline = Clock::now() + 3s;
  std::optional<Result<OutboundResponse>> resp;
  client.async_exchange(std::move(req), [&](Result<OutboundResponse> r) { resp = std::move(r); });
  ASSERT_TRUE(runUntil(ioc, [&] { return resp.has_value(); }));
  ASSERT_TRUE(resp->has_value()) << resp->error().message();
  ResponseBody& body = *(*resp)->body;
  std::string buf(64, '\0');
  std::optional<Result<std::size_t>> first;
  body.async_read_some(asio::buffer(buf), [&](Result<std::size_t> r) { first = std::move(r); });
  ASSERT_TRUE(runUntil(ioc, [&] { return first.has_value(); }));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(buf.substr(0, **first), "part1");
  go = true;
  runFor(ioc, 100ms);
  std::optional<Result<std::string>> rest;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { rest = co_await readAll(body, 64); }, asio::detached);
  ASSERT_TRUE(runUntil(ioc, [&] { return rest.has_value(); }));
  ASSERT_FALSE(rest->has_value());
  EXPECT_FALSE(isTimeout(rest->error())) << rest->error().message();
  EXPECT_NE(rest->error().message().find("reset"), std::string::npos) << rest->error().message();
}

TEST(IdleTimeout, AKeptConnectionIsClosedWhenItHasWaitedTooLong) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> { co_await c.write(response(200, "ok")); });
  TransportSettings settings = directSettings();
  settings.idleConnTimeout = 1s;
  H1Client client(ioc, settings, nullptr);
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await fetch(client, request("GET", up.url("/")))).has_value()); });
  EXPECT_EQ(client.stats().idle, 1u);
  // Closed by the client on its own, without another request coming.
  EXPECT_TRUE(runUntil(ioc, [&] { return up.log().ended == 1; }));
  EXPECT_EQ(client.stats().idle, 0u);
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await fetch(client, request("GET", up.url("/")))).has_value()); });
  EXPECT_EQ(client.stats().opened, 2u);
}

// A coroutine of its own, not a lambda: a spawned lambda's captures die with the lambda.
asio::awaitable<void> fetchCounted(H1Client& client, std::string url, int& done) {
  auto got = co_await fetch(client, request("GET", url));
  EXPECT_TRUE(got.has_value()) << got.error().message();
  ++done;
}

// Two hosts whose answers come late enough that the requests of one batch each need their own
// connection, and a client with the given idle limits.
struct IdlePool {
  IdlePool(int maxIdle, int maxPerHost) : settings(limits(maxIdle, maxPerHost)) {}
  static TransportSettings limits(int maxIdle, int maxPerHost) {
    TransportSettings s = directSettings();
    s.maxIdleConns = maxIdle;
    s.maxIdleConnsPerHost = maxPerHost;
    return s;
  }
  void batch(const FakeUpstream& up, int n) {
    int done = 0;
    for (int i = 0; i < n; ++i) asio::co_spawn(ioc, fetchCounted(client, up.url("/"), done), asio::detached);
    EXPECT_TRUE(runUntil(ioc, [&] { return done == n; }));
    runFor(ioc, 50ms);  // the closed connections' ends reach the upstreams
  }

  asio::io_context ioc;
  Responder slow = [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.sleep(50ms);
    co_await c.write(response(200, "ok"));
  };
  FakeUpstream a{ioc, slow}, b{ioc, slow};
  TransportSettings settings;  // before the client, which copies it
  H1Client client{ioc, settings, nullptr};
};

TEST(IdleLimits, EachHostKeepsAtMostItsShareAndThePoolItsTotal) {
  IdlePool p(3, 2);
  p.batch(p.a, 4);
  EXPECT_EQ(p.a.log().connections, 4u);
  EXPECT_EQ(p.client.stats().idle, 2u);  // two of host a's four were closed, not kept
  EXPECT_EQ(p.a.log().ended, 2u);
  p.batch(p.b, 2);
  EXPECT_EQ(p.client.stats().idle, 3u);  // the pool's total: the older of host a's goes
  EXPECT_EQ(p.a.log().ended, 3u);
  EXPECT_EQ(p.b.log().ended, 0u);
}

// One idle connection per host: parking a second one of a host replaces the first, and the
// host's count stays right through repeated rounds.
TEST(IdleLimits, OnePerHostReplacesTheOlderEachRound) {
  IdlePool p(3, 1);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    p.batch(p.a, 2);  // one reuses the kept connection (after the first round), one opens another
    EXPECT_EQ(p.client.stats().idle, 1u);
    EXPECT_EQ(p.a.log().connections, static_cast<std::size_t>(round + 1));
    EXPECT_EQ(p.a.log().ended, static_cast<std::size_t>(round));
  }
  p.batch(p.b, 1);
  EXPECT_EQ(p.client.stats().idle, 2u);
  EXPECT_EQ(p.a.log().ended, 3u);
}

}  // namespace
}  // namespace corvane::relay::testing
