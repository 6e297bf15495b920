/*
 * Runs the chunked body decoder, the head-end scanner and the request head parser on strings in
 * memory, without a socket. The decoder tests go through decodeAll, which plays the connection's
 * part: it appends bytes, calls Next, erases what was consumed and stops on done, error or end of
 * input. The scanner and parser tests call their functions directly and compare offsets and parsed
 * fields.
 */
#include "relay/httpparse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

/// Feeds `wire` to a decoder the way a connection does: the buffer grows at its end by
/// `step` bytes at a time and consumed bytes leave at its front.
ChunkedDecoder::Step decodeAll(std::string_view wire, std::size_t step, std::string& body,
                               std::size_t max_data = 3, std::size_t max_trailer = 64) {
  // One decoder serves the whole message, so its state has to survive the erasing and growing of
  // buf between calls.
  ChunkedDecoder d(max_trailer);
  std::string buf;
  std::size_t fed = 0;
  for (;;) {
    // Data is appended to body before the erase, so the order stays right even where s.data points
    // into buf.
    auto s = d.Next(buf, max_data);
    switch (s.status) {
      case ChunkedDecoder::Status::kData:
        body.append(s.data);
        buf.erase(0, s.consumed);
        continue;
      case ChunkedDecoder::Status::kNeedMore:
        buf.erase(0, s.consumed);
        // A wire that ends early comes back as kNeedMore, which the callers' status assertions
        // turn into a failure instead of an endless loop.
        if (fed == wire.size()) return s;
        buf.append(wire.substr(fed, step));
        // The cap keeps fed inside the wire, since substr throws for a start past the end. Ten
        // bytes at step 4 give 4, 8, 10.
        fed = std::min(wire.size(), fed + step);
        continue;
      case ChunkedDecoder::Status::kDone:
      case ChunkedDecoder::Status::kError:
        buf.erase(0, s.consumed);
        // Bytes after the body belong to the next request.
        body.append("|rest=").append(buf).append(wire.substr(fed));
        return s;
    }
  }
}

TEST(ChunkedDecoder, DecodesAtEverySplit) {
  const std::string wire = "4;name=\"v\"\r\nWiki\r\n5\r\npedia\r\nE  ;x\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: 1\r\n\r\nNEXT";
  // Step 1 cuts inside each CRLF, size line and trailer; the last step delivers everything at
  // once. With max_data at 3, "Wiki" needs more than one kData step at any split. The third
  // chunk's size E is 14, the length of " in", two line breaks and "chunks.".
  for (std::size_t step = 1; step <= wire.size(); ++step) {
    std::string body;
    auto s = decodeAll(wire, step, body);
    ASSERT_EQ(s.status, ChunkedDecoder::Status::kDone) << step << " " << s.error;
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.|rest=NEXT") << step;
  }
}

TEST(ChunkedDecoder, RefusesMalformedFraming) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zz\r\n", "malformed chunk size"},
      {"\r\n", "malformed chunk size"},
      {"-1\r\n", "malformed chunk size"},
      {"0x5\r\nhello\r\n0\r\n\r\n", "malformed chunk extension"},
      {"5 x\r\nhello\r\n0\r\n\r\n", "malformed chunk extension"},
      {"5;a\x01\r\nhello\r\n0\r\n\r\n", "malformed chunk extension"},
      {"5\nhello\r\n0\r\n\r\n", "malformed chunk size line"},
      {"5\r\nhelloXY0\r\n\r\n", "missing CRLF after chunk data"},
      {"5\r\nhello\n0\r\n\r\n", "missing CRLF after chunk data"},
      {"10000000000000000\r\n", "chunk size too large"},
      {"8000000000000000\r\n", "chunk size too large"},
      {std::string(5000, '0'), "chunk size line too long"},
      // Refused whole as it is in pieces: the limit must not depend on how the bytes arrive.
      {"5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n", "chunk size line too long"},
      {"0\r\n folded: x\r\n\r\n", "malformed trailer field"},
      {"0\r\nX-A: a\rb\r\n\r\n", "malformed trailer field"},
      {"0\r\nX-A: b\n\r\n", "malformed trailer line ending"},
      {"0\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n", "trailer too large"},
      {"0\r\nX-Endless: " + std::string(100, 'a'), "trailer too large"},
  };
  // Each wire is fed in one piece here, and the message is compared as well as the status, so a
  // case refused for another reason fails.
  for (const auto& [wire, why] : cases) {
    SCOPED_TRACE(wire.substr(0, 40));
    std::string body;
    auto s = decodeAll(wire, wire.size(), body);
    ASSERT_EQ(s.status, ChunkedDecoder::Status::kError);
    EXPECT_EQ(s.error, why);
  }
  // The largest size within a signed 64-bit length is still a size.
  ChunkedDecoder d(64);
  // Two bytes of the announced 2^63 - 1 are present and are handed out without waiting for more.
  // One higher, 8000000000000000, is in the refused table above.
  auto s = d.Next("7fffffffffffffff\r\nab", 10);
  ASSERT_EQ(s.status, ChunkedDecoder::Status::kData);
  EXPECT_EQ(s.data, "ab");
}

TEST(FindHeadEnd, FindsTheEmptyLineIncrementally) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
  // The blank line starts at 23, so the head ends at 27, the offset of "body".
  const std::size_t want = head.find("\r\n\r\n") + 4;
  std::size_t scanned = 0;
  // scanned carries the search position from one prefix to the next, so a terminator split between
  // calls must still be found; 0 means no end yet.
  for (std::size_t n = 0; n <= head.size(); ++n) {
    const std::size_t end = FindHeadEnd(std::string_view(head).substr(0, n), scanned);
    if (n < want) {
      ASSERT_EQ(end, 0u) << n;
    } else {
      ASSERT_EQ(end, want) << n;
      // A head was found, so the next, longer prefix is searched from its start again.
      scanned = 0;
    }
  }
  std::size_t s2 = 0;
  // The scanner also ends a head at bare line feeds: 15 + 8 + 1 = 24.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nHost: x\n\nrest", s2), 24u);
  EXPECT_EQ(LeadingEmptyLines("\r\n\r\nGET"), 4u);
  EXPECT_EQ(LeadingEmptyLines("\r\n\rGET"), 2u);
  EXPECT_EQ(LeadingEmptyLines("\n\r\n"), 0u);
}

TEST(ParseRequestHead, ConnectionAndBodyOutcomes) {
  // A length of nullopt stands for a chunked body, whose size is unknown up front; 0 means no body
  // at all.
  struct Case {
    std::string head;
    bool keep_alive;
    std::optional<std::uint64_t> length;
    bool expect_continue;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, 0, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false, 0, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", false, 0, false},
      {"GET / HTTP/1.0\r\n\r\n", false, 0, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, 0, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, std::nullopt, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nExpect: 100-Continue\r\n\r\n", true, 12, true},
      // Nothing to wait for without a body, and HTTP/1.0 has no interim answers.
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", true, 0, false},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", false, 3, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    RequestHead h;
    HeadError err;
    ASSERT_TRUE(ParseRequestHead(tc.head, h, err)) << err.reason;
    EXPECT_EQ(h.keep_alive, tc.keep_alive);
    EXPECT_EQ(h.content_length, tc.length);
    EXPECT_EQ(h.expect_continue, tc.expect_continue);
    EXPECT_FALSE(h.expect_unsupported);
  }
}

TEST(ParseRequestHead, KeepsFieldsAsReceived) {
  RequestHead h;
  HeadError err;
  ASSERT_TRUE(ParseRequestHead(
      "PATCH /p?q HTTP/1.1\r\nhost: a.test:8080\r\nX-Multi:  one \r\nx-multi: two\r\nX-Empty:\r\n\r\n", h, err));
  EXPECT_EQ(h.method, "PATCH");
  EXPECT_EQ(h.target, "/p?q");
  EXPECT_EQ(h.version, 11u);
  std::vector<std::pair<std::string, std::string>> got;
  // The list is compared in order and with the received spelling, so merging the two X-Multi
  // fields or changing their case would fail; blanks around a value are gone.
  for (const auto& f : h.fields) got.emplace_back(f.name_string(), f.value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"host", "a.test:8080"}, {"X-Multi", "one"}, {"x-multi", "two"}, {"X-Empty", ""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::relay
