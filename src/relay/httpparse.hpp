// Strict HTTP/1.1 request framing: the request head and the chunked transfer coding.
//
// A relay sits between a caller and an upstream; when the two ends disagree about where one
// request stops and the next begins, a request can be smuggled past the relay. So the head is
// parsed here from its raw bytes and every framing a peer could read differently is refused:
// Content-Length beside Transfer-Encoding, any coding but a single "chunked", repeated or
// malformed lengths, obs-fold, bare CR, control bytes, a missing or repeated Host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace corvane::relay {

/// A table indexed by byte, true for the ASCII letters and digits and the bytes of `extra`.
constexpr std::array<bool, 256> AlnumAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

/// A request head that parsed.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;  ///< 10 or 11
  boost::beast::http::fields fields;
  /// The declared length; 0 without a body; nullopt for the chunked coding.
  std::optional<std::uint64_t> content_length = 0;
  bool keep_alive = true;
  /// "Expect: 100-continue" on HTTP/1.1.
  bool expect_continue = false;
  /// An expectation other than 100-continue (answered 417).
  bool expect_unsupported = false;
};

/// Why a head was refused: the status to answer and a short reason for the body and logs.
struct HeadError {
  int status = 400;
  std::string_view reason;
};

/// True for a non-empty token (the characters of a method or a field name).
[[nodiscard]] bool IsToken(std::string_view s) noexcept;

/// Finds the end of a request head in `data` (which starts at the request line): the offset
/// just past the empty line, or 0 when the head is not complete yet. `scanned` carries the
/// position reached between calls on a growing buffer (start with 0).
[[nodiscard]] std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned) noexcept;

/// The number of empty lines (CRLF) at the start of `data`, which a server skips before a
/// request line; stops at a partial one.
[[nodiscard]] std::size_t LeadingEmptyLines(std::string_view data) noexcept;

/// Parses a complete head (as delimited by FindHeadEnd). On failure `err` says why (400, or
/// 505 for an HTTP version other than 1.0 and 1.1) and `out` is unspecified.
[[nodiscard]] bool ParseRequestHead(std::string_view head, RequestHead& out, HeadError& err);

/// Decodes the chunked transfer coding incrementally from a buffer that grows at its end.
/// Chunk extensions are checked and ignored; trailer fields are checked and dropped.
class ChunkedDecoder {
 public:
  /// `max_trailer_bytes` bounds the trailer section, like the head.
  explicit ChunkedDecoder(std::size_t max_trailer_bytes) : max_trailer_(max_trailer_bytes) {}

  enum class Status {
    kData,      ///< `data` holds body bytes (a view into the input)
    kNeedMore,  ///< the input ends inside the framing; call again with more
    kDone,      ///< the last chunk and the trailer have been read
    kError,     ///< malformed; `error` says why
  };
  struct Step {
    Status status = Status::kNeedMore;
    /// Input bytes consumed (framing and data); the caller drops them from its buffer.
    std::size_t consumed = 0;
    std::string_view data;
    std::string_view error;
  };

  /// Consumes framing from `in` and returns at most `max_data` (at least 1) body bytes.
  [[nodiscard]] Step Next(std::string_view in, std::size_t max_data) noexcept;

  bool done() const noexcept { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t max_trailer_;
};

}  // namespace corvane::relay
