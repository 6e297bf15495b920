/*
 * Checks HTTP/1.x request heads byte by byte and undoes chunked transfer coding, working on views
 * of a buffer the caller owns. The caller first finds the length of the head with FindHeadEnd,
 * which can resume as bytes arrive, and then passes exactly that slice to ParseRequestHead, which
 * refuses leftover bytes. A chunked body goes through ChunkedDecoder::Next, called repeatedly with
 * the bytes it has not yet consumed; its state lives in the decoder between calls. Both parsers
 * share the strict line and field helpers, so a bare LF or a malformed name fails in a trailer
 * just as in a head.
 */
#include "relay/httpparse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace corvane::relay {

namespace {

constexpr std::array<bool, 256> kToken = AlnumAnd("!#$%&'*+-.^_`|~");
// Without '/', '?', '#' and '@', so a Host value cannot smuggle in a path or user information;
// "[::1]:80" passes.
constexpr std::array<bool, 256> kHostByte = AlnumAnd("!$%&'()*+,-.:;=[]_~");

// Field values may hold blanks, tabs, visible ASCII and obs-text; never CR, LF, NUL, DEL or
// another control byte, which different parsers treat differently.
bool isFieldValue(std::string_view s) noexcept {
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool isTargetByte(unsigned char c) noexcept { return c > 0x20 && c < 0x7f; }

std::string_view trimOWS(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal length: digits only (no sign, no blank, no list), within a signed 64-bit integer.
bool parseLength(std::string_view s, std::uint64_t& out) noexcept {
  // Nineteen digits stay below 2^64, so `v` cannot wrap in the loop; the check after it then
  // narrows the range to the signed maximum. Leading zeros count as digits here.
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = v;
  return true;
}

// Splits off one line ending in CRLF at `pos`; false when the line ends in a bare LF.
bool nextLine(std::string_view data, std::size_t& pos, std::string_view& line) noexcept {
  const std::size_t nl = data.find('\n', pos);
  // The `nl == pos` test comes before `data[nl - 1]`, which would otherwise read the previous
  // line's LF or a byte before the buffer.
  if (nl == std::string_view::npos || nl == pos || data[nl - 1] != '\r') return false;
  // For "GET / HTTP/1.1\r\n" at 0 the LF is at 15, the line is the 14 bytes before the CR, and
  // `pos` becomes 16.
  line = data.substr(pos, nl - 1 - pos);
  pos = nl + 1;
  return true;
}

// "name: value" with a token name directly before the colon; the value trimmed.
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) noexcept {
  // Splits at the first colon, so a value may hold more of them, as in "Host: a:80". "Host : a"
  // fails because the blank becomes part of the name.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trimOWS(line.substr(colon + 1));
  return IsToken(name) && isFieldValue(value);
}

}  // namespace

bool IsToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Returns the length of the head with its empty line, or 0 while it is incomplete. `scanned`
// carries the resume point between calls on the same growing data and starts at 0 for a new head.
// An end made of bare LFs is found too, and left for ParseRequestHead to refuse.
std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned) noexcept {
  std::size_t i = scanned;
  while (i < data.size()) {
    const void* p = std::memchr(data.data() + i, '\n', data.size() - i);
    if (p == nullptr) break;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(p) - data.data());
    // An empty line follows either as "\n" or "\r\n"; decide only once both bytes are here.
    if (nl + 1 >= data.size()) {
      // Resumes at this LF, not after it, because what follows it is still undecided. With
      // "a\r\n\r" `scanned` becomes 2; once the last "\n" arrives, the next call starts there and
      // returns 5.
      scanned = nl;
      return 0;
    }
    if (data[nl + 1] == '\n') return nl + 2;
    if (data[nl + 1] == '\r') {
      if (nl + 2 >= data.size()) {
        scanned = nl;
        return 0;
      }
      if (data[nl + 2] == '\n') return nl + 3;
    }
    i = nl + 1;
  }
  scanned = data.size();
  return 0;
}

// Counts whole CRLF pairs only: "\r\n\r\nGET" gives 4, and a lone CR at the end is not counted.
std::size_t LeadingEmptyLines(std::string_view data) noexcept {
  std::size_t n = 0;
  while (n + 1 < data.size() && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}

namespace {
constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;
}  // namespace

// On false, `err` holds the status and reason, and `out` may be partly filled, so it must not be
// used.
bool ParseRequestHead(std::string_view head, RequestHead& out, HeadError& err) {
  auto fail = [&err](std::string_view reason, int status = 400) {
    err = HeadError{status, reason};
    return false;
  };
  std::size_t pos = 0;
  std::string_view line;
  if (!nextLine(head, pos, line)) return fail("malformed request line");

  // method SP request-target SP HTTP-version, single blanks, nothing else.
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail("malformed request line");
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  // Only the first two blanks split the line. A doubled blank leaves an empty target, and a third
  // one ends up in `version`; both are refused below.
  if (sp2 == std::string_view::npos) return fail("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return fail("malformed request line");
  if (target.empty() || !std::all_of(target.begin(), target.end(),
                                     [](char c) { return isTargetByte(static_cast<unsigned char>(c)); })) {
    return fail("malformed request line");
  }
  if (version == "HTTP/1.1") {
    out.version = 11;
  } else if (version == "HTTP/1.0") {
    out.version = 10;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    // A well-formed but different version such as "HTTP/2.0" gets 505, while "HTTP/1.10" is
    // malformed and gets 400.
    return fail("unsupported HTTP version", 505);
  } else {
    return fail("malformed HTTP version");
  }
  out.method.assign(method);
  out.target.assign(target);
  out.fields.clear();

  int hosts = 0, lengths = 0, codings = 0;
  std::uint64_t length = 0;
  bool close = false, keep_alive_token = false;
  for (;;) {
    if (!nextLine(head, pos, line)) {
      // The head is delimited by an empty line, so reaching here means a bare LF somewhere.
      return fail("malformed header line ending");
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return fail("obsolete line folding");
    std::string_view name, value;
    if (!splitField(line, name, value)) return fail("malformed header field");
    if (iequals(name, "host")) {
      ++hosts;
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return kHostByte[static_cast<unsigned char>(c)]; })) {
        return fail("malformed Host header");
      }
    } else if (iequals(name, "content-length")) {
      // Even an identical repeat is refused, so that there is never a choice between two lengths.
      if (++lengths > 1) return fail("repeated Content-Length");
      if (!parseLength(value, length)) return fail("malformed Content-Length");
    } else if (iequals(name, "transfer-encoding")) {
      if (++codings > 1) return fail("repeated Transfer-Encoding");
      // The whole value must be "chunked"; a list such as "gzip, chunked" is refused.
      if (!iequals(value, "chunked")) return fail("unsupported Transfer-Encoding");
    } else if (iequals(name, "connection")) {
      // Walks the comma-separated list. The flags live outside the field loop, so tokens from
      // several Connection fields add up.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view tok = trimOWS(rest.substr(0, comma));
        if (iequals(tok, "close")) close = true;
        if (iequals(tok, "keep-alive")) keep_alive_token = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (iequals(name, "expect")) {
      if (iequals(value, "100-continue")) {
        // The version is already known from the request line; an HTTP/1.0 peer does not get an
        // interim answer.
        out.expect_continue = out.version >= 11;
      } else if (!value.empty()) {
        out.expect_unsupported = true;
      }
    }
    // The field container keeps a name or a value of at most 65,533 bytes (its offsets are 16
    // bits) and throws past that; a longer one is refused like a head over the limit.
    if (name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) return fail("", 431);
    out.fields.insert(name, value);
  }
  // Bytes after the empty line mean the caller passed more than the head.
  if (pos != head.size()) return fail("malformed request head");
  if (hosts > 1) return fail("repeated Host header");
  if (hosts == 0 && out.version >= 11) return fail("missing required Host header");
  if (codings > 0 && lengths > 0) return fail("both Content-Length and Transfer-Encoding");
  // HTTP/1.0 has no chunked coding; a peer that honours it anyway would frame differently.
  if (codings > 0 && out.version < 11) return fail("Transfer-Encoding on HTTP/1.0");
  if (codings > 0) {
    // An unset length stands for a chunked body; 0 stands for no body.
    out.content_length.reset();
  } else {
    out.content_length = lengths > 0 ? length : 0;
  }
  // An unset length does not compare equal to 0, so a chunked request keeps its expectation.
  if (out.content_length == std::uint64_t{0}) out.expect_continue = false;
  // "close" wins over "keep-alive"; without either, HTTP/1.1 stays open and HTTP/1.0 closes.
  out.keep_alive = !close && (out.version >= 11 || keep_alive_token);
  return true;
}

// The caller drops `consumed` bytes after each call and passes the rest again with whatever has
// arrived. `data` is a view into `in`, valid only as long as that buffer. For
// "4\r\nWiki\r\n0\r\n\r\n" the first call yields "Wiki" and consumes 7 bytes; the second consumes
// the other 7 and reports kDone.
ChunkedDecoder::Step ChunkedDecoder::Next(std::string_view in, std::size_t max_data) noexcept {
  constexpr std::size_t kMaxSizeLine = 4096;
  Step step;
  std::size_t pos = 0;
  auto fail = [&](std::string_view why) {
    // Failure is permanent: later calls end in kFailed with a general message, so the specific
    // reason is reported once.
    state_ = State::kFailed;
    step.status = Status::kError;
    step.error = why;
    step.consumed = pos;
    return step;
  };
  for (;;) {
    switch (state_) {
      case State::kSize: {
        const std::size_t nl = in.find('\n', pos);
        if (nl == std::string_view::npos) {
          if (in.size() - pos > kMaxSizeLine) return fail("chunk size line too long");
          // An incomplete line is not consumed and must be presented again from its start.
          step.consumed = pos;
          return step;
        }
        // The same limit for a line that came whole as for one still coming.
        if (nl - pos > kMaxSizeLine) return fail("chunk size line too long");
        if (nl == pos || in[nl - 1] != '\r') return fail("malformed chunk size line");
        std::string_view line = in.substr(pos, nl - 1 - pos);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size()) {
          const char c = line[digits];
          int v;
          if (c >= '0' && c <= '9') {
            v = c - '0';
          } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
          } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
          } else {
            break;
          }
          // Checked before multiplying: a size of at most max >> 4, times 16 plus 15, still fits
          // the signed 64-bit maximum.
          if (size > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 4)) {
            return fail("chunk size too large");
          }
          size = size * 16 + static_cast<std::uint64_t>(v);
          ++digits;
        }
        if (digits == 0) return fail("malformed chunk size");
        // For "1A;x=y" the size is 26 and the extension ";x=y" is checked, then dropped. "5 6"
        // fails, since the rest does not start with ';'.
        std::string_view ext = trimOWS(line.substr(digits));
        if (!ext.empty() && (ext.front() != ';' || !isFieldValue(ext))) return fail("malformed chunk extension");
        pos = nl + 1;
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size;
          state_ = State::kData;
        }
        break;
      }
      case State::kData: {
        if (pos == in.size()) {
          step.consumed = pos;
          return step;
        }
        // A `max_data` of 0 counts as 1, so a call with input always makes progress. With 10 bytes
        // remaining, 6 at hand and a limit of 4, it hands out 4 and keeps 6 for later.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({remaining_, in.size() - pos, std::max<std::size_t>(max_data, 1)}));
        step.status = Status::kData;
        step.data = in.substr(pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        step.consumed = pos;
        return step;
      }
      case State::kDataEnd:
        if (in.size() - pos < 2) {
          // A wrong first byte fails at once instead of waiting for a second; a lone CR stays
          // unconsumed.
          if (pos < in.size() && in[pos] != '\r') return fail("missing CRLF after chunk data");
          step.consumed = pos;
          return step;
        }
        if (in[pos] != '\r' || in[pos + 1] != '\n') return fail("missing CRLF after chunk data");
        pos += 2;
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        const std::size_t nl = in.find('\n', pos);
        if (nl == std::string_view::npos) {
          // Pending bytes are tested against the limit but not added, because they come again with
          // the next call.
          if (trailer_bytes_ + (in.size() - pos) > max_trailer_) return fail("trailer too large");
          step.consumed = pos;
          return step;
        }
        if (nl == pos || in[nl - 1] != '\r') return fail("malformed trailer line ending");
        std::string_view line = in.substr(pos, nl - 1 - pos);
        // Counts the line ending too, so "a: b\r\n" adds 6, and the total covers all trailer lines
        // across calls.
        trailer_bytes_ += nl + 1 - pos;
        if (trailer_bytes_ > max_trailer_) return fail("trailer too large");
        pos = nl + 1;
        if (line.empty()) {
          state_ = State::kDone;
          break;
        }
        std::string_view name, value;
        // Trailer fields are checked but not passed on.
        if (line.front() == ' ' || line.front() == '\t' || !splitField(line, name, value)) {
          return fail("malformed trailer field");
        }
        break;
      }
      case State::kDone:
        step.status = Status::kDone;
        // Bytes after the final empty line are left unconsumed, as they belong to whatever follows
        // the body.
        step.consumed = pos;
        return step;
      case State::kFailed:
        return fail("malformed chunked encoding");
    }
  }
}

}  // namespace corvane::relay
