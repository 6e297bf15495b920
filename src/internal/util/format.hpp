// The text forms the program's messages are made of: a double-quoted text with escapes, a list
// of texts in brackets, RFC 3339 times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::util {

/// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()): its code point and length in
/// bytes, or {-1, 1} when the byte does not start a complete, shortest-form sequence of a
/// scalar value (surrogates and code points beyond U+10FFFF are invalid too).
std::pair<int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

/// True when `s` is entirely valid UTF-8 in the sense of DecodeRune.
bool ValidUTF8(std::string_view s);

/// `s` with every byte that DecodeRune rejects replaced by U+FFFD (one per byte).
std::string ToValidUTF8(std::string_view s);

/// A text in double quotes with escapes: quotation mark and backslash escaped, \a \b \f \n \r \t
/// \v, other control and non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, bytes that are
/// not valid UTF-8 as \xHH. Printable characters, non-ASCII included, stand as they are.
std::string Quote(std::string_view s);

/// A list of texts as `["a" "b"]`: brackets, each item quoted, one blank between items.
std::string QuoteList(std::span<const std::string> items);

using SysTime = std::chrono::system_clock::time_point;

/// RFC 3339 in UTC with a "Z": "2026-12-15T04:06:53Z".
std::string RFC3339(SysTime t);
/// RFC 3339 in UTC with the fraction trimmed of trailing zeros: "2026-12-15T04:06:53.12Z".
std::string RFC3339Nano(SysTime t);
/// RFC 3339 in UTC with exactly three fraction digits: "2026-12-15T04:06:53.120Z".
std::string RFC3339Millis(SysTime t);

/// Parses an RFC 3339 time ("2026-12-15T04:06:53Z", "...53.5+01:00"); false when malformed or
/// outside what SysTime can hold (years 1678 to 2261 are safe).
bool ParseRFC3339(std::string_view s, SysTime& out);

/// A duration the way operators read it: "1.5s", "250ms", "2m0s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvane::util
