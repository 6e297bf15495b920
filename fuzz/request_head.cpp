// The caller's request head and the chunked body coding: where the relay decides what one
// request is. Finds crashes and checks the promises the relay's framing rests on.
#include <algorithm>
#include <utility>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "relay/headers.hpp"
#include "relay/httpparse.hpp"

namespace corvane::fuzz {

void setUp() {}

namespace {

enum class End { kDone, kError, kIncomplete };

// Decodes `in` arriving `piece` bytes at a time into a buffer the decoder's consumed bytes are
// dropped from, as the server feeds it.
std::pair<std::string, End> decodeChunked(std::string_view in, std::size_t piece, std::size_t maxData) {
  relay::ChunkedDecoder dec(256);
  std::string out;
  std::string buf;
  std::size_t fed = 0;
  for (std::size_t guard = 0; guard < 4 * in.size() + 8; ++guard) {
    const auto step = dec.Next(buf, maxData);
    check(step.consumed <= buf.size(), "chunked: consumed more than it was given");
    if (step.status == relay::ChunkedDecoder::Status::kError) return {out, End::kError};
    if (step.status == relay::ChunkedDecoder::Status::kData) {
      check(!step.data.empty() && step.data.size() <= maxData, "chunked: data step size");
      check(step.data.data() >= buf.data() && step.data.data() + step.data.size() <= buf.data() + buf.size(),
            "chunked: data outside the input");
      out.append(step.data);
    }
    if (step.status == relay::ChunkedDecoder::Status::kDone) {
      check(dec.done(), "chunked: done step but not done");
      return {out, End::kDone};
    }
    buf.erase(0, step.consumed);
    if (step.status == relay::ChunkedDecoder::Status::kNeedMore && step.consumed == 0) {
      if (fed == in.size()) return {out, End::kIncomplete};
      const std::size_t n = std::min(piece, in.size() - fed);
      buf.append(in.substr(fed, n));
      fed += n;
    }
  }
  check(false, "chunked: no end in sight");
  return {};
}

}  // namespace

void fuzzOne(std::string_view data) {
  // The first byte picks where the head is cut in two, as it may arrive in two reads.
  if (data.empty()) return;
  const auto cut = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);

  std::size_t scanned = 0;
  const std::size_t whole = relay::FindHeadEnd(data, scanned);
  std::size_t scanned2 = 0;
  const std::size_t firstPart = std::min<std::size_t>(cut, data.size());
  std::size_t split = relay::FindHeadEnd(data.substr(0, firstPart), scanned2);
  if (split == 0) split = relay::FindHeadEnd(data, scanned2);
  check(split == whole, "head end depends on how the bytes arrived");
  (void)relay::LeadingEmptyLines(data);
  if (whole == 0) return;
  check(whole <= data.size(), "head end past the data");

  relay::RequestHead head;
  relay::HeadError err;
  if (!relay::ParseRequestHead(data.substr(0, whole), head, err)) {
    check(err.status == 400 || err.status == 431 || err.status == 505 || err.status == 501, "unexpected refusal status");
    return;
  }
  check(head.version == 10 || head.version == 11, "version");
  check(relay::IsToken(head.method), "method is not a token");
  check(!head.target.empty() && relay::validFieldValue(head.target) && head.target.find(' ') == std::string::npos, "target");
  bool host = false;
  for (const auto& f : head.fields) {
    check(relay::validFieldValue(f.name_string()) && relay::validFieldValue(f.value()), "CR, LF or NUL in a field");
    if (f.name() == boost::beast::http::field::host) host = true;
  }
  if (head.version == 11) check(host, "HTTP/1.1 without Host accepted");
  if (!head.content_length) {
    const std::string_view body = data.substr(whole);
    const std::size_t maxData = std::max<std::size_t>(1, cut / 8);
    const auto once = decodeChunked(body, body.size() + 1, maxData);
    const auto pieces = decodeChunked(body, cut % 7 + 1, maxData);
    check(once == pieces, "chunked: the result depends on how the bytes arrived");
  }
}

}  // namespace corvane::fuzz
