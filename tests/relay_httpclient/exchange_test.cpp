// What the outbound client sends and how it reads answers: request shapes, streamed bodies both
// ways with back-pressure, transparent gzip, hostile answers, timeouts and proxies.
#include "relay/curl_multi.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "internal/util/format.hpp"
#include "support.hpp"
#include "support/refused_port.hpp"
#include "support/scoped_env.hpp"

namespace corvane::relay::testing {
namespace {

// Collects the values of one header in the order they arrived, ignoring the case of the name.
// Repeated fields stay separate entries, and a missing header gives an empty vector, unlike a
// present but empty field, which gives one empty string.
std::vector<std::string> valuesOf(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // name as h.name has. The casts to unsigned char are needed since tolower is undefined for
    // negative values.
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(h.value);
    }
  }
  return out;
}

using Values = std::vector<std::string>;

// ---- request shapes

class Echo : public ClientTest {
 protected:
  // Sends the request body back, so a test can check both directions at once. A HEAD answer
  // announces 100 bytes that do not follow, which would leave a client waiting if it expected a
  // body.
  Echo()
      : ClientTest([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          const std::string answer = r.method == "HEAD" ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                                                        : response(200, r.body);
          co_await c.write(answer);
        }) {}
};

struct ShapeCase {
  const char* name;
  const char* method;
  // With nullopt the test leaves the body of the request untouched, which is a different case from
  // sending an empty string.
  std::optional<std::string> body;
  Values wantLength;  // the Content-Length fields the upstream saw
};

class RequestShape : public Echo, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RequestShape, SendsTheMethodBodyAndHeadersAsGiven) {
  const ShapeCase& c = GetParam();
  // The caller's Host must lose against the address in the URL, and the two X-A fields must stay
  // separate and in order although other fields stand between them.
  OutboundRequest req = request(c.method, up_.url("/shape?x=1"),
                                {{"X-A", "1"}, {"X-Empty", ""}, {"Host", "evil.example"}, {"X-A", "2"}});
  if (c.body) req.body = *c.body;
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(*client_, std::move(req));
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(got.has_value()) << got.error().message();
  });
  ASSERT_EQ(up_.log().requests.size(), 1u);
  const SeenRequest& seen = up_.log().requests[0];
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.target, "/shape?x=1");
  EXPECT_EQ(seen.body, c.body.value_or(""));
  EXPECT_EQ(valuesOf(seen.headers, "Content-Length"), c.wantLength);
  EXPECT_EQ(valuesOf(seen.headers, "X-A"), (Values{"1", "2"}));
  // The field must arrive with an empty value: Values{""} is one empty field, while Values{} would
  // mean it was dropped.
  EXPECT_EQ(valuesOf(seen.headers, "X-Empty"), (Values{""}));
  EXPECT_EQ(valuesOf(seen.headers, "Host"), (Values{fmt::format("127.0.0.1:{}", up_.port())}));
  // None of libcurl's own defaults that the request did not ask for.
  EXPECT_EQ(valuesOf(seen.headers, "Accept"), Values{});
  EXPECT_EQ(valuesOf(seen.headers, "Expect"), Values{});
  EXPECT_EQ(valuesOf(seen.headers, "Content-Type"), Values{});
  EXPECT_EQ(valuesOf(seen.headers, "User-Agent"), Values{});
}

// Without a body, POST, PUT and PATCH announce a length of 0, while GET, DELETE and PROPFIND send
// no length at all. With a body the length is its byte count whatever the method, so "id=7" gives
// 4. The table also feeds the handle reuse test below, so a new row is exercised in both.
const ShapeCase kShapes[] = {
    {"Get", "GET", std::nullopt, {}},
    {"PostWithoutBody", "POST", std::nullopt, {"0"}},
    {"PutWithoutBody", "PUT", std::nullopt, {"0"}},
    {"PatchWithoutBody", "PATCH", std::nullopt, {"0"}},
    {"DeleteWithoutBody", "DELETE", std::nullopt, {}},
    {"DeleteWithBody", "DELETE", "id=7", {"4"}},
    {"GetWithBody", "GET", "q", {"1"}},
    {"PostWithBody", "POST", "a=1&b=2", {"7"}},
    {"OtherMethod", "PROPFIND", std::nullopt, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, RequestShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// The client reuses the handles of finished exchanges: nothing of one request (method, body,
// HEAD's "no body" rule, headers) may reach the next.
TEST_F(Echo, NothingOfAnEarlierExchangeCarriesOver) {
  // Each shape is sent right after a HEAD request that carries its own header, so a leftover from
  // the HEAD would show up in the request that follows it.
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    for (const ShapeCase& c : kShapes) {
      SCOPED_TRACE(c.name);
      // Built before the co_await: g++ 12 cannot keep a braced list alive across one.
      OutboundRequest head0 = request("HEAD", up_.url("/head"), {{"X-Only-Head", "1"}});
      auto head = co_await fetch(*client_, std::move(head0));
      EXPECT_TRUE(head.has_value());
      OutboundRequest req = request(c.method, up_.url("/shape"));
      if (c.body) req.body = *c.body;
      auto got = co_await fetch(*client_, std::move(req));
      // The ASSERT macros contain a plain return, which a coroutine may not use. Coroutine bodies
      // in these tests therefore report the failure and leave by hand before touching a missing
      // value.
      if (!got) {
        ADD_FAILURE() << got.error().message();
        continue;
      }
      EXPECT_EQ(got->second, c.body.value_or(""));
    }
  });
  const auto& seen = up_.log().requests;
  // Two requests per shape make 18 entries for the nine rows. The loop below indexes by that
  // layout, so a wrong count has to stop the test here.
  ASSERT_EQ(seen.size(), 2 * std::size(kShapes));
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    const ShapeCase& c = kShapes[i];
    SCOPED_TRACE(c.name);
    // Even entries are the HEAD requests and odd ones the shapes: row 2, PutWithoutBody, is entry
    // 5.
    const SeenRequest& r = seen[2 * i + 1];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(valuesOf(r.headers, "Content-Length"), c.wantLength);
    EXPECT_EQ(valuesOf(r.headers, "X-Only-Head"), Values{});
  }
}

TEST_F(Echo, HeadEndsWithoutABody) {
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(*client_, request("HEAD", up_.url("/head")));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->first.status, 200);
    // The announced length is passed on as the upstream sent it although the body is empty, so it
    // must not be treated as a truncated answer.
    EXPECT_EQ(valuesOf(got->first.headers, "Content-Length"), (Values{"100"}));
    EXPECT_EQ(got->second, "");
  });
}

// A line break in a value would start a header of its own, and a NUL byte or a malformed name is
// refused in the same way. The refusal has to come before anything is sent, which the empty
// upstream log confirms at the end.
TEST_F(Echo, RefusesHeadersThatWouldSplitTheRequest) {
  struct Case {
    Header header;
    std::string want;
  };
  // The value with the NUL byte is built with an explicit length of 3. From a plain literal the
  // string would end at the NUL and hold just "a", which is a valid value.
  const Case cases[] = {
      {{"X-Bad", "a\r\nInjected: 1"}, "invalid header field value for \"X-Bad\""},
      {{"X-Bad", std::string("a\0b", 3)}, "invalid header field value for \"X-Bad\""},
      {{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {{"", "v"}, "invalid header field name \"\""},
  };
  for (const Case& c : cases) {
    // The query is there to be left out: the expected error text names the URL as "/x" without it,
    // so the token does not end up in messages.
    OutboundRequest req = request("GET", up_.url("/x?token=secret"), {c.header});
    spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
      auto got = co_await client_->async_exchange(std::move(req), asio::use_awaitable);
      if (got) {
        ADD_FAILURE() << "sent a request with " << c.want;
        co_return;
      }
      EXPECT_EQ(got.error().message(), fmt::format("GET \"{}\": {}", up_.url("/x"), c.want));
    });
  }
  EXPECT_TRUE(up_.log().requests.empty());
}

// ---- streamed request bodies

struct UploadCase {
  const char* name;
  const char* method;
  // When a length is given it is announced as Content-Length; with nullopt the body goes out
  // chunked.
  std::optional<std::uint64_t> length;
  Values wantLength;
  Values wantEncoding;
  int wantReads;  // a known length needs no read that finds the end
};

class Upload : public Echo, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, StreamsTheSourceWithOrWithoutALength) {
  const UploadCase& c = GetParam();
  // The test keeps its own shared pointer to the source, because the request is moved away and the
  // number of reads is checked after the exchange.
  auto source = std::make_shared<ScriptedSource>(ioc_.get_executor(), std::deque<std::string>{"alpha-", "beta-", "gamma"});
  OutboundRequest req = request(c.method, up_.url("/upload"));
  req.body = StreamedBody{source, c.length};
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(*client_, std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->second, "alpha-beta-gamma");
  });
  ASSERT_EQ(up_.log().requests.size(), 1u);
  const SeenRequest& seen = up_.log().requests[0];
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.body, "alpha-beta-gamma");
  EXPECT_EQ(valuesOf(seen.headers, "Content-Length"), c.wantLength);
  EXPECT_EQ(valuesOf(seen.headers, "Transfer-Encoding"), c.wantEncoding);
  EXPECT_EQ(valuesOf(seen.headers, "Expect"), Values{});
  EXPECT_EQ(source->reads, c.wantReads);  // each chunk pulled once, when it could be sent
}

// The three chunks hold 6 + 5 + 5 = 16 bytes. With that length declared, three reads are enough;
// without it a fourth read has to report the end before the final chunk can be sent.
INSTANTIATE_TEST_SUITE_P(Table, Upload,
                         ::testing::Values(UploadCase{"KnownLength", "POST", 16, {"16"}, {}, 3},
                                           UploadCase{"UnknownLengthIsChunked", "PUT", std::nullopt, {}, {"chunked"}, 4}),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return info.param.name; });

// The source delivers ten bytes in one chunk. Declared as 100 it ends too early, and declared as 4
// it runs over; both must fail the exchange, because the upstream would otherwise wait for more or
// take the surplus as the start of another request.
TEST_F(Echo, ASourceThatFailsOrMisstatesItsLengthEndsTheExchange) {
  const Error tooLarge = Error::New("request body too large");
  struct Case {
    const char* name;
    ScriptedSource::End end;
    std::optional<std::uint64_t> length;
    std::string want;
  };
  const Case cases[] = {
      {"SourceError", ScriptedSource::End::kFail, std::nullopt, "request body too large"},
      {"Shorter", ScriptedSource::End::kClean, 100, "request body ended after 10 of its 100 declared bytes"},
      {"Longer", ScriptedSource::End::kClean, 4, "request body is longer than its declared 4 bytes"},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<ScriptedSource>(ioc_.get_executor(), std::deque<std::string>{"0123456789"}, c.end, tooLarge);
    OutboundRequest req = request("POST", up_.url("/upload"));
    req.body = StreamedBody{source, c.length};
    spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(*client_, std::move(req));
      if (got) {
        ADD_FAILURE() << c.name << ": succeeded";
        co_return;
      }
      EXPECT_EQ(got.error().message(), fmt::format("POST \"{}\": {}", up_.url("/upload"), c.want)) << c.name;
      // Only this case ends with an error made by the source itself, and callers must still be
      // able to recognise it by identity beneath the method and URL that the client adds.
      if (c.end == ScriptedSource::End::kFail) {
        EXPECT_TRUE(got.error().Is(tooLarge)) << c.name;
      }
    });
  }
  // Whatever reached the upstream was never a whole request, and never more than declared.
  for (const SeenRequest& seen : up_.log().requests) ADD_FAILURE() << "the upstream got a request: " << seen.body;
}

// ---- responses streamed with back-pressure

constexpr std::size_t kBig = 32 << 20;

// Gives the expected byte at any offset without keeping a copy of the body. The period of 251
// shares no factor with buffer sizes that are powers of two, so a lost or repeated block shifts
// the pattern: dropping 1024 bytes moves it by 20.
char patternAt(std::size_t i) { return static_cast<char>(i % 251); }

class BigBody : public ClientTest {
 protected:
  BigBody()
      : ClientTest([](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
          const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kBig);
          // A write that yields false ends the handler, so it does not keep producing data once
          // the connection can take no more.
          if (!co_await c.write(head)) co_return;
          std::string piece(256 << 10, '\0');
          // 32 MiB is exactly 128 pieces of 256 KiB, so the loop ends at the announced length. A
          // piece size that does not divide kBig would send more than Content-Length says.
          for (std::size_t off = 0; off < kBig; off += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(off + i);
            if (!co_await c.write(piece)) co_return;
          }
        }) {}
};

// Reads a little, stops, and then reads the rest. The exchange is driven through callbacks instead
// of one coroutine, so the test can halt between steps and inspect the body while nobody is
// reading.
TEST_F(BigBody, IsPulledByTheReaderNotBufferedWhole) {
  std::optional<Result<OutboundResponse>> resp;
  // Naming an encoding keeps the client from asking for gzip itself, so the bytes counted here are
  // those on the wire.
  client_->async_exchange(request("GET", up_.url("/big"), {{"Accept-Encoding", "identity"}}),
                          [&](Result<OutboundResponse> r) { resp = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return resp.has_value(); }));
  ASSERT_TRUE(resp->has_value()) << resp->error().message();
  // The body belongs to the response held in resp, which therefore has to stay in place until the
  // last read is done.
  ResponseBody& body = *(*resp)->body;

  std::string first(1024, '\0');
  std::optional<Result<std::size_t>> read;
  body.async_read_some(asio::buffer(first), [&](Result<std::size_t> r) { read = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return read.has_value(); }));
  ASSERT_TRUE(read->has_value());
  // A single read may deliver fewer than the 1024 bytes asked for, so the count it reports is
  // where the rest begins.
  std::size_t total = **read;

  // Nobody reads now: the transfer must stop taking bytes, and the upstream must stall.
  ASSERT_TRUE(runUntil(ioc_, [&] { return body.paused(); }));
  // Running on for a while shows that the pause lasts: a transfer that resumed by itself would
  // fill the buffer further during this time.
  runFor(ioc_, 200ms);
  EXPECT_TRUE(body.paused());
  EXPECT_LE(body.buffered(), std::size_t{80 << 10});  // the hold limit plus one write from libcurl
  // With the client no longer taking bytes, the socket buffers fill up and the handler's writes
  // stall well before the end of the body.
  EXPECT_LT(up_.log().bytesWritten, kBig);

  // Reading on resumes it, and every byte arrives in order.
  bool intact = true;
  for (std::size_t i = 0; i < total; ++i) intact = intact && first[i] == patternAt(i);
  std::optional<Result<std::string>> rest;
  // The lambda is passed to co_spawn uncalled, so Asio keeps it, and with it the captured
  // references, for as long as the coroutine runs.
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { rest = co_await readAll(body, 64 << 10); }, asio::detached);
  ASSERT_TRUE(runUntil(ioc_, [&] { return rest.has_value(); }));
  ASSERT_TRUE(rest->has_value()) << rest->error().message();
  // Here total still holds the size of the first read, which is the offset of the rest. It must
  // not be increased until this comparison is done.
  for (std::size_t i = 0; i < (*rest)->size() && intact; ++i) intact = (**rest)[i] == patternAt(total + i);
  total += (*rest)->size();
  EXPECT_EQ(total, kBig);
  EXPECT_TRUE(intact);
}

// ---- transparent gzip

const std::string kPlain = "hello, compressed world; hello, compressed world";

/// kPlain, gzip-encoded when the request accepts gzip.
std::string gzipAnswer(const SeenRequest& r) {
  const auto ae = headerValue(r.headers, "Accept-Encoding");
  const bool gzip = ae && ae->find("gzip") != std::string_view::npos;
  Headers extra{{"X-Kept", "1"}};
  if (gzip) extra.push_back({"Content-Encoding", "gzip"});
  std::string answer = response(200, gzip ? gzipped(kPlain) : kPlain, extra);
  // A HEAD answer is cut right after the blank line; the 4 keeps the line breaks that end the
  // headers. The headers still describe the body that a GET would have received.
  if (r.method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
  return answer;
}

class GzipUpstream : public ClientTest {
 protected:
  GzipUpstream()
      : ClientTest([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> { co_await c.write(gzipAnswer(r)); }) {}
};

struct GzipCase {
  const char* name;
  const char* method;
  Headers headers;
  bool wantAsked;    // the client asked for gzip itself
  bool wantDecoded;  // and delivered the decoded body without the encoding headers
};

class Gzip : public GzipUpstream, public ::testing::WithParamInterface<GzipCase> {};

// The client adds its own gzip request and hides the encoding only if the caller expressed no
// wish. A caller who asked for gzip gets the compressed bytes and their headers untouched.
TEST_P(Gzip, AskedForOnlyWhenTheRequestLeavesItOpen) {
  const GzipCase& c = GetParam();
  spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(*client_, request(c.method, up_.url("/doc"), c.headers));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    const OutboundResponse& resp = got->first;
    EXPECT_EQ(resp.uncompressed, c.wantDecoded);
    EXPECT_EQ(valuesOf(resp.headers, "X-Kept"), (Values{"1"}));
    if (c.wantDecoded) {
      EXPECT_EQ(got->second, kPlain);
      EXPECT_EQ(valuesOf(resp.headers, "Content-Encoding"), Values{});
      // The length counted the compressed bytes, so keeping it would contradict the decoded body
      // that the caller reads.
      EXPECT_EQ(valuesOf(resp.headers, "Content-Length"), Values{});
    } else if (std::string_view(c.method) != "HEAD") {
      const bool encoded = !valuesOf(resp.headers, "Content-Encoding").empty();
      // Comparing with a fresh gzipped(kPlain) needs the helper to give the same bytes for the
      // same input.
      EXPECT_EQ(got->second, encoded ? gzipped(kPlain) : kPlain);
      EXPECT_EQ(valuesOf(resp.headers, "Content-Length"), (Values{std::to_string(got->second.size())}));
    }
  });
  ASSERT_EQ(up_.log().requests.size(), 1u);
  const Values asked = valuesOf(up_.log().requests[0].headers, "Accept-Encoding");
  if (c.wantAsked) {
    EXPECT_EQ(asked, (Values{"gzip"}));
  } else {
    // This covers both remaining situations: a value set by the caller arrives unchanged, and
    // where the caller set none, as for Range and HEAD, none is added.
    EXPECT_EQ(asked, valuesOf(c.headers, "Accept-Encoding"));
  }
}

// A range would select bytes of the compressed form, and a slice of a gzip stream cannot be
// decoded alone, so such a request is sent without asking for gzip.
INSTANTIATE_TEST_SUITE_P(
    Table, Gzip,
    ::testing::Values(GzipCase{"PlainGet", "GET", {}, true, true},
                      GzipCase{"PostToo", "POST", {}, true, true},
                      GzipCase{"CallerAcceptEncodingPassesThrough", "GET", {{"accept-encoding", "gzip"}}, false, false},
                      GzipCase{"CallerIdentity", "GET", {{"Accept-Encoding", "identity"}}, false, false},
                      GzipCase{"RangeIsLeftAlone", "GET", {{"Range", "bytes=0-4"}}, false, false},
                      GzipCase{"HeadIsLeftAlone", "HEAD", {}, false, false}),
    [](const ::testing::TestParamInfo<GzipCase>& info) { return info.param.name; });

// Two Content-Encoding fields are two codings: the body passes on as it came, labelled, rather
// than decoded once and called plain.
TEST(GzipTwice, PassesThroughWithItsFields) {
  asio::io_context ioc;
  const std::string wire = gzipped(gzipped(kPlain));
  FakeUpstream up(ioc, [&wire](Conn& conn, const SeenRequest&) -> asio::awaitable<void> {
    const Headers twice{{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}};
    co_await conn.write(response(200, wire, twice));
  });
  ClientUnderTest client(ioc, directSettings());
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, request("GET", up.url("/z")));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_FALSE(got->first.uncompressed);
    EXPECT_EQ(valuesOf(got->first.headers, "Content-Encoding"), (Values{"gzip", "gzip"}));
    EXPECT_EQ(got->second, wire);
  });
}

// An answer without a body has nothing to decode: its encoding and length stay as they came.
TEST(GzipWithoutBody, KeepsTheFieldsOf204And304AndAnEmptyBody) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
    if (r.target == "/204") co_await c.write("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n");
    if (r.target == "/304") {
      co_await c.write("HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n");
    }
    if (r.target == "/empty") co_await c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n");
  });
  ClientUnderTest client(ioc, directSettings());
  for (const auto& [path, length] : {std::pair{"/204", ""}, std::pair{"/304", "12"}, std::pair{"/empty", "0"}}) {
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, request("GET", up.url(path)));
      if (!got) {
        ADD_FAILURE() << path << ": " << got.error().message();
        co_return;
      }
      EXPECT_FALSE(got->first.uncompressed) << path;
      EXPECT_EQ(valuesOf(got->first.headers, "Content-Encoding"), (Values{"gzip"})) << path;
      EXPECT_EQ(valuesOf(got->first.headers, "Content-Length"), std::string_view(length).empty() ? Values{} : Values{length})
          << path;
      EXPECT_EQ(got->second, "") << path;
    });
  }
  ASSERT_EQ(up.log().requests.size(), 3u);
  EXPECT_EQ(valuesOf(up.log().requests[0].headers, "Accept-Encoding"), (Values{"gzip"}));
}

struct GzipBodyCase {
  const char* name;
  std::string wire;  // the body as sent with "Content-Encoding: gzip"
  std::string want;  // the decoded body, or the end of the read error
  bool fails;
};

// The caller must not cut more than the string holds, since the unsigned subtraction would wrap
// and return the whole string.
std::string withoutTail(std::string s, std::size_t n) { return s.substr(0, s.size() - n); }
// Counts from the end, with 1 as the last byte; 0 would address the position after it. The XOR
// with a nonzero mask guarantees that the byte really changes.
std::string withFlippedByte(std::string s, std::size_t fromEnd) {
  s[s.size() - fromEnd] = static_cast<char>(s[s.size() - fromEnd] ^ 0x55);
  return s;
}

// Does not build on ClientTest, because the handler depends on the parameter and is set up inside
// the test.
class GzipBody : public ::testing::TestWithParam<GzipBodyCase> {};

TEST_P(GzipBody, DecodesOrFailsTheRead) {
  const GzipBodyCase& c = GetParam();
  asio::io_context ioc;
  // The handler holds a reference to the parameter, which GoogleTest keeps for the whole test.
  FakeUpstream up(ioc, [&c](Conn& conn, const SeenRequest&) -> asio::awaitable<void> {
    const std::string answer = response(200, c.wire, {{"Content-Encoding", "gzip"}});
    co_await conn.write(answer);
  });
  ClientUnderTest client(ioc, directSettings());
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, request("GET", up.url("/z")));
    if (c.fails) {
      // A bad body must fail the read even if some of it was decoded before the fault was found.
      EXPECT_FALSE(got.has_value()) << "decoded a bad body as " << util::Quote(got ? got->second : "");
      if (!got) {
        EXPECT_EQ(got.error().message(), fmt::format("GET \"{}\": {}", up.url("/z"), c.want));
      }
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got) {
        EXPECT_EQ(got->second, c.want);
      }
    }
  });
}

// A gzip member ends with a four byte checksum and a four byte length. Cutting 8 bytes removes
// exactly that trailer, and flipping the sixth byte from the end lands in the checksum. Bytes
// after a complete member are read as the start of another one, which is why trailing garbage
// fails with a header error while a second real member is simply appended.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipBody,
    ::testing::Values(GzipBodyCase{"TwoMembersAreOneBody", gzipped("abc") + gzipped("def"), "abcdef", false},
                      GzipBodyCase{"EmptyBody", "", "", false},
                      GzipBodyCase{"NotGzip", "plain text", "gzip: incorrect header check", true},
                      GzipBodyCase{"Truncated", withoutTail(gzipped(kPlain), 8), "gzip: unexpected EOF", true},
                      GzipBodyCase{"BadChecksum", withFlippedByte(gzipped(kPlain), 6), "gzip: incorrect data check", true},
                      GzipBodyCase{"TrailingGarbage", gzipped("abc") + "garbage!", "gzip: incorrect header check", true}),
    [](const ::testing::TestParamInfo<GzipBodyCase>& info) { return info.param.name; });

// A kept connection that the upstream closes after reading the request, without answering: a
// request that may be repeated goes again on a new connection, any other fails rather than
// reach the upstream twice (libcurl, left to itself, sends again whatever it can rewind).
TEST(Retry, OnlyAnIdempotentRequestIsSentAgainAfterACloseWithoutAnswer) {
  for (const std::string method : {"GET", "PUT", "POST", "PATCH"}) {
    SCOPED_TRACE(method);
    const bool again = method == "GET" || method == "PUT";
    asio::io_context ioc;
    FakeUpstream up(ioc, [](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
      if (r.target == "/second" && r.connection == 1) {
        c.close();
        co_return;
      }
      co_await c.write(response(200, "ok"));
    });
    ClientUnderTest client(ioc);
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await fetch(client, request("GET", up.url("/first")))).has_value());
      OutboundRequest req = request(method, up.url("/second"));
      if (method != "GET") req.body = std::string("payload");
      auto got = co_await fetch(client, std::move(req));
      EXPECT_EQ(got.has_value(), again) << (got ? "answered" : got.error().message());
      if (!got) {
        EXPECT_NE(got.error().message().find("without an answer"), std::string::npos) << got.error().message();
      }
    });
    std::size_t seen = 0;
    for (const SeenRequest& r : up.log().requests) seen += r.target == "/second" ? 1 : 0;
    EXPECT_EQ(seen, again ? 2u : 1u);
  }
}

// ---- hostile answers

struct HostileCase {
  const char* name;
  std::string answer;  // written raw, then the connection is closed
  std::string want;    // a part of the error that ends the exchange or its body: libcurl's words
  std::string wantOwn;  // and ours
  std::size_t maxHeaderBytes = 10 << 20;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// The upstream sends raw bytes and closes, and the exchange must end in an error either before the
// headers are delivered or while the body is read. Since fetch covers both, the test does not
// depend on which of the two happens.
TEST_P(Hostile, EndsInAnErrorNeverACleanBody) {
  const HostileCase& c = GetParam();
  asio::io_context ioc;
  FakeUpstream up(ioc, [&c](Conn& conn, const SeenRequest&) -> asio::awaitable<void> {
    co_await conn.write(c.answer);
    // Closing is part of several cases: the empty reply and the truncated bodies can be recognised
    // only by the end of the connection.
    conn.close();
  });
  TransportSettings settings = directSettings();
  settings.maxResponseHeaderBytes = c.maxHeaderBytes;
  ClientUnderTest client(ioc, settings);
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, request("GET", up.url("/")));
    if (got) {
      ADD_FAILURE() << "accepted as status " << got->first.status << " with body " << util::Quote(got->second);
      co_return;
    }
    const std::string prefix = fmt::format("GET \"{}\": ", up.url("/"));
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
    EXPECT_NE(got.error().message().find(kOwnHTTP1 ? c.wantOwn : c.want), std::string::npos) << got.error().message();
    // These failures must not look like timeouts, because callers tell the two apart.
    EXPECT_FALSE(isTimeout(got.error()));
  });
  // A failed exchange must not leave its transfer behind in the client.
  EXPECT_EQ(client.stats().transfers, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        HostileCase{"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/0.9", "malformed HTTP response: bad version"},
        HostileCase{"EmptyReply", "", "Empty reply from server",
                    "the upstream closed the connection without an answer"},
        HostileCase{"BadStatusCode", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "Unsupported response code",
                    "malformed HTTP response: bad status"},
        HostileCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n",
                    "Header without colon", "malformed HTTP response: bad field"},
        HostileCase{"BlankInFieldName", "HTTP/1.1 200 OK\r\nBad Name: v\r\nContent-Length: 0\r\n\r\n",
                    "malformed MIME header line \"Bad Name: v\"", "malformed HTTP response: bad field"},
        HostileCase{"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                    "chunk", "bad chunk"},
        HostileCase{"UnknownTransferEncoding",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    "unsupported transfer encoding: \"gzip, chunked\"",
                    "unsupported transfer encoding: \"gzip, chunked\""},
        HostileCase{"TwoTransferEncodings",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    "unsupported transfer encoding: \"chunked, chunked\"",
                    "malformed HTTP response: bad Transfer-Encoding"},
        HostileCase{"LengthBesideChunks",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    "Content-Length beside Transfer-Encoding", "malformed HTTP response: bad Transfer-Encoding"},
        HostileCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                    "multiple Content-Length headers with different values",
                    "malformed HTTP response: multiple Content-Length"},
        HostileCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "bad Content-Length \"5x\"",
                    "malformed HTTP response: bad Content-Length"},
        HostileCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", "Invalid Content-Length",
                    "malformed HTTP response: bad Content-Length"},
        HostileCase{"TruncatedLength", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten!!", "90 bytes remaining",
                    "the upstream closed the connection before the end of the body"},
        HostileCase{"TruncatedChunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                    "outstanding read data",
                    "the upstream closed the connection before the end of the body"},
        HostileCase{"UnaskedSwitch",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: evil\r\nConnection: Upgrade\r\n\r\nRAW-BYTES",
                    "101 Switching Protocols to a request that asked for no upgrade",
                    "101 Switching Protocols to a request that asked for no upgrade"},
        HostileCase{"HeadersOverTheLimit",
                    "HTTP/1.1 200 OK\r\nX-Big: " + std::string(6000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
                    "response headers exceed 4096 bytes", "response headers exceed 4096 bytes", 4096}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---- kept connections

// A kept connection that the upstream closed, or spoke on unasked, while it sat idle never
// carries the next request's answer, however soon the next request comes: bytes taken for its
// answer would leave its own answer in the pipe for the caller after it.
TEST(KeptConnection, ClosedOrSpokenOnWhileIdle) {
  struct Case {
    std::string first;
    std::string method;
  };
  const Case cases[] = {{"/close-after", "GET"}, {"/close-after", "POST"}, {"/unasked", "POST"},
                        {"/unasked", "GET"},     {"/unasked-open", "GET"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.first + " then " + tc.method);
    asio::io_context ioc;
    FakeUpstream up(ioc, [](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
      co_await c.write(response(200, "ok"));
      if (r.target == "/unasked") {
        co_await c.sleep(20ms);
        co_await c.write("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
      } else if (r.target == "/unasked-open") {
        co_await c.sleep(20ms);
        co_await c.write(response(200, "EVIL"));
        co_return;  // and the connection stays open
      }
      if (r.target != "/after") c.close();
    });
    ClientUnderTest client(ioc);
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, request("GET", up.url(tc.first)));
      EXPECT_TRUE(got.has_value());
    });
    runFor(ioc, 100ms);
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      OutboundRequest req = request(tc.method, up.url("/after"));
      if (tc.method == "POST") req.body = std::string("payload");
      auto got = co_await fetch(client, std::move(req));
      if (!got) {
        ADD_FAILURE() << got.error().message();
        co_return;
      }
      EXPECT_EQ(got->first.status, 200);
      EXPECT_EQ(got->second, "ok");
    });
    if (up.log().requests.size() != 2u) {
      ADD_FAILURE() << up.log().requests.size() << " requests reached the upstream";
      continue;
    }
    EXPECT_EQ(up.log().requests[1].connection, 2u);
  }
}

// ---- timeouts

class Slow : public ClientTest {
 protected:
  // "/stall-body" sends headers and half of its body; everything else never answers.
  Slow()
      : ClientTest([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          // Five of the ten announced bytes are sent, so the client gets its headers and then
          // waits in the body.
          if (r.target == "/stall-body") co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
          // The handler goes on only after the client has hung up, which lets the tests use the
          // count of ended connections as proof that a timed out exchange dropped its connection.
          co_await c.waitForPeerClose();
          c.close();
        }) {}
};

TEST_F(Slow, TheTimeLimitCoversWaitingForHeadersAndReadingTheBody) {
  for (const char* path : {"/no-answer", "/stall-body"}) {
    OutboundRequest req = request("GET", up_.url(path));
    // The deadline is a point in time, so it is set anew for each path; one shared value would
    // already have passed when the second request starts.
    req.deadline = Clock::now() + 300ms;
    spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(*client_, std::move(req));
      if (got) {
        ADD_FAILURE() << path << ": completed";
        co_return;
      }
      EXPECT_TRUE(isTimeout(got.error())) << got.error().message();
      EXPECT_NE(got.error().message().find("Operation timed out"), std::string::npos) << got.error().message();
    });
  }
  EXPECT_TRUE(runUntil(ioc_, [&] { return up_.log().ended == 2; }));
}

// Exchanges that run together share the client's watch over their limits: a later exchange with
// an earlier limit, and one whose limit falls between two others, must each end at their own.
TEST_F(Slow, EachExchangeEndsAtItsOwnLimitWhateverTheOthersHold) {
  const auto start = Clock::now();
  // The second limit is earlier than the one already being watched, and the third falls between
  // them. A watch that kept to the first limit would end the others late.
  const std::vector<std::chrono::milliseconds> limits = {1200ms, 250ms, 600ms};  // in the order started
  std::vector<std::size_t> order;
  // Sized in advance because the coroutines finish out of order and store their time by index.
  std::vector<Clock::duration> took(limits.size());
  for (std::size_t i = 0; i < limits.size(); ++i) {
    OutboundRequest req = request("GET", up_.url("/no-answer"));
    req.deadline = start + limits[i];
    // The index is captured by value since the loop variable changes before the coroutine ends.
    // The lambda is mutable so that it can move out of the request it owns.
    asio::co_spawn(ioc_, [&, i, req = std::move(req)]() mutable -> asio::awaitable<void> {
      auto got = co_await fetch(*client_, std::move(req));
      took[i] = Clock::now() - start;
      order.push_back(i);
      if (got) {
        ADD_FAILURE() << i << ": completed";
        co_return;
      }
      EXPECT_TRUE(isTimeout(got.error())) << got.error().message();
    }, asio::detached);
  }
  ASSERT_TRUE(runUntil(ioc_, [&] { return order.size() == limits.size(); }));
  // Sorted by limit, 250 ms, 600 ms and 1200 ms belong to indexes 1, 2 and 0.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));
  // The elapsed times are checked only against ending too early, so a slow machine does not fail
  // the test; ending in the right sequence is covered by the order.
  for (std::size_t i = 0; i < limits.size(); ++i) EXPECT_GE(took[i], limits[i]) << i;
  EXPECT_TRUE(runUntil(ioc_, [&] { return up_.log().ended == 3; }));
}

TEST(Timeouts, ConnectTimeoutIsATimeoutAndARefusalIsNot) {
  asio::io_context ioc;
  // A listener whose accept queue is full: the kernel drops further connection attempts, so a
  // connect to it neither succeeds nor fails until the connect timeout.
  asio::ip::tcp::acceptor full(ioc);
  full.open(asio::ip::tcp::v4());
  full.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The smallest backlog lets a few connections fill the queue, and since nothing here accepts
  // them it stays full.
  full.listen(0);
  const auto fullEndpoint = full.local_endpoint();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 3; ++i) {
    // The sockets live on the heap so that growing the vector does not move one with a connect
    // under way. They have to stay open until the end, because closing them could free places in
    // the queue.
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
    // The result is ignored since some of these attempts may be among those the kernel drops.
    fillers.back()->async_connect(fullEndpoint, [](const boost::system::error_code&) {});
  }
  // Gives the filling connections time to reach the queue before the client tries its own.
  runFor(ioc, 100ms);

  // A port where nothing listens: refused at once.
  const unsigned short closedPort = corvane::testing::refusedPort();

  TransportSettings settings = directSettings();
  // Far below the 10 s deadline set on each request, so a timeout seen here comes from the connect
  // limit and not from the limit of the whole exchange.
  settings.connectTimeout = 300ms;
  ClientUnderTest client(ioc, settings);
  struct Case {
    std::string url;
    bool timeout;
    std::vector<std::string> wantAny;  // libcurl words a connect timeout differently by where it notices it
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/", fullEndpoint.port()), true,
       {"Timeout was reached", "Connection timeout after 300 ms", "Connection timed out after"}},
      {fmt::format("http://127.0.0.1:{}/", closedPort), false, {"Couldn't connect to server", "Connection refused"}},
  };
  for (const Case& c : cases) {
    OutboundRequest req = request("GET", c.url);
    req.deadline = Clock::now() + 10s;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await client.async_exchange(std::move(req), asio::use_awaitable);
      if (got) {
        ADD_FAILURE() << c.url << ": connected";
        co_return;
      }
      // A refused connection is an immediate answer, so it must not be reported as a timeout
      // although both cases fail while connecting.
      EXPECT_EQ(isTimeout(got.error()), c.timeout) << got.error().message();
      const std::string msg = got.error().message();
      EXPECT_TRUE(std::any_of(c.wantAny.begin(), c.wantAny.end(),
                              [&](const std::string& w) { return msg.find(w) != std::string::npos; }))
          << msg;
    });
  }
}

// ---- the connect guard

TEST(ConnectGuard, IsAskedBeforeEachConnectionAndItsRefusalIsTheError) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> { co_await c.write(response(200, "ok")); });
  const Error notAllowed = Error::New("destination address not allowed");
  std::vector<std::string> asked;
  bool allow = false;
  TransportSettings settings = directSettings();
  // The guard refers to asked, allow and notAllowed, which are declared before the client and
  // therefore outlive it. It notes the address even when it refuses, so the test can count how
  // often it was consulted.
  settings.connectGuard = [&](const asio::ip::address& a, unsigned short port) -> Result<void> {
    asked.push_back(fmt::format("{}:{}", a.to_string(), port));
    if (allow) return {};
    return Fail(notAllowed);
  };
  ClientUnderTest client(ioc, settings);
  const std::string where = fmt::format("127.0.0.1:{}", up.port());
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto refused = co_await fetch(client, request("GET", up.url("/guarded")));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(notAllowed));
      EXPECT_EQ(refused.error().message(),
                fmt::format("GET \"{}\": destination address not allowed", up.url("/guarded")));
    }
    // Flipping the flag between two otherwise equal requests shows that a refusal is not
    // remembered and that the guard is asked again.
    allow = true;
    auto allowed = co_await fetch(client, request("GET", up.url("/guarded")));
    EXPECT_TRUE(allowed.has_value()) << allowed.error().message();
  });
  // Two questions but a single request upstream: the refused attempt ended before anything was
  // sent.
  EXPECT_EQ(asked, (std::vector<std::string>{where, where}));
  EXPECT_EQ(up.log().requests.size(), 1u);
}

// ---- proxies

TEST(Proxy, TheChosenProxyGetsTheRequestAndLoopbackBypassesIt) {
  asio::io_context ioc;
  FakeUpstream proxy(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write(response(200, "via proxy"));
  });
  FakeUpstream upstream(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write(response(200, "direct"));
  });
  TransportSettings settings;
  // The proxy address is given here without a scheme, while the explicit proxy of the third case
  // is a full URL; both forms have to work.
  settings.proxyEnv = ProxyEnv{fmt::format("127.0.0.1:{}", proxy.port()), "", ""};
  ClientUnderTest client(ioc, settings);
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
    const char* want;
  };
  // upstream.invalid is never resolved here: an HTTP proxy is handed the name.
  const Case cases[] = {
      {"http://upstream.invalid/path?q=1", std::nullopt, "via proxy"},
      {upstream.url("/loopback"), std::nullopt, "direct"},
      {upstream.url("/explicit"), fmt::format("http://127.0.0.1:{}", proxy.port()), "via proxy"},
  };
  for (const Case& c : cases) {
    OutboundRequest req = request("GET", c.url);
    // With nullopt the choice is left to the proxy settings of the client, which skip loopback
    // addresses. A proxy named on the request is used even for a loopback URL, as the third case
    // shows.
    req.proxy = c.proxy;
    spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
      auto got = co_await fetch(client, std::move(req));
      if (!got) {
        ADD_FAILURE() << got.error().message();
        co_return;
      }
      EXPECT_EQ(got->second, c.want) << c.url;
    });
  }
  ASSERT_EQ(proxy.log().requests.size(), 2u);
  // A proxy needs the absolute URL as the request target to know where to go, while the direct
  // request to the upstream carries just its path.
  EXPECT_EQ(proxy.log().requests[0].target, "http://upstream.invalid/path?q=1");
  EXPECT_EQ(valuesOf(proxy.log().requests[0].headers, "Host"), (Values{"upstream.invalid"}));
  EXPECT_EQ(proxy.log().requests[1].target, upstream.url("/explicit"));
  ASSERT_EQ(upstream.log().requests.size(), 1u);
  EXPECT_EQ(upstream.log().requests[0].target, "/loopback");
}

// The proxy chosen here is the one used: libcurl does not apply the process's no_proxy to it
// a second time.
TEST(Proxy, TheProcessNoProxyDoesNotOverrideTheChosenProxy) {
  asio::io_context ioc;
  FakeUpstream proxy(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write(response(200, "via proxy"));
  });
  FakeUpstream upstream(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write(response(200, "direct"));
  });
  const corvane::testing::ScopedEnv lower("no_proxy", "127.0.0.1");
  const corvane::testing::ScopedEnv upper("NO_PROXY", "127.0.0.1");
  ClientUnderTest client(ioc, directSettings());
  OutboundRequest req = request("GET", upstream.url("/x"));
  req.proxy = fmt::format("http://127.0.0.1:{}", proxy.port());
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error().message();
      co_return;
    }
    EXPECT_EQ(got->second, "via proxy");
  });
  EXPECT_EQ(proxy.log().requests.size(), 1u);
  EXPECT_TRUE(upstream.log().requests.empty());
}


// A proxy that cannot be reached is named as such: libcurl's own text names only an address,
// which an operator would take for the upstream's.
TEST(Proxy, AnUnreachableProxyIsNamedInTheError) {
  asio::io_context ioc;
  ClientUnderTest client(ioc, directSettings());
  OutboundRequest req = request("GET", "http://upstream.invalid/x");
  req.proxy = fmt::format("http://127.0.0.1:{}", corvane::testing::refusedPort());
  spawnAndRun(ioc, [&]() -> asio::awaitable<void> {
    auto got = co_await fetch(client, std::move(req));
    if (got) {
      ADD_FAILURE() << "an unreachable proxy answered";
      co_return;
    }
    EXPECT_TRUE(got.error().message().starts_with("GET \"http://upstream.invalid/x\": proxyconnect tcp: "))
        << got.error().message();
  });
}

// More exchanges in flight than the idle limit: a finished exchange's connection goes back to
// the pool instead of being closed, and only idle connections beyond the limit are closed.
TEST(Pool, ConnectionsInUseDoNotCountAgainstTheIdleLimit) {
  asio::io_context ioc;
  FakeUpstream up(ioc, [](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
    co_await c.write(response(200, "ok"));
  });
  TransportSettings settings = directSettings();
  // The limit lies well below the eight callers, so a pool that counted connections in use against
  // it would close nearly all that come back.
  settings.maxIdleConns = 2;
  ClientUnderTest client(ioc, settings);
  constexpr int kCallers = 8;
  constexpr int kEach = 10;
  int finished = 0;
  int failed = 0;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // A caller sends its requests one after another, so at most eight are in flight although
          // 80 are made in total.
          for (int j = 0; j < kEach; ++j) {
            auto got = co_await fetch(client, request("GET", up.url("/")));
            // Failures are counted and the loop goes on, so the caller still reaches the end and
            // the wait below does not hang on a failed request. The plain counters need no lock
            // because the coroutines run on the one thread that drives the io_context.
            if (!got) ++failed;
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(ioc, [&] { return finished == kCallers; }));
  EXPECT_EQ(failed, 0);
  // One connection per caller, give or take the moments when callers are between requests;
  // closing on every return would have opened close to one per request.
  EXPECT_LE(up.log().connections, static_cast<std::size_t>(2 * kCallers));
  // Once all are idle, no more than the limit stays open.
  EXPECT_TRUE(runUntil(ioc, [&] { return up.log().connections - up.log().ended <= 2; }))
      << up.log().connections - up.log().ended << " connections still open";
}
}  // namespace
}  // namespace corvane::relay::testing
