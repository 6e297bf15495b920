/*
 * Turns text, times and durations into the forms messages print, and reads RFC 3339 times back.
 * Validation, repair and quoting walk a text by the length DecodeRune returns; it is at least 1
 * even for a bad byte, so their loops always advance. The RFC 3339 writers share two steps, one
 * that breaks an instant into UTC calendar fields and nanoseconds and one that prints the fields
 * down to the second, and differ only in the fraction. Nothing is kept between calls.
 */
#include "internal/util/format.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace corvane::util {

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // The high bits of the lead byte give the length, its low bits the top of the code point, and
  // min is the smallest value that needs that length. A stray continuation byte or one from 0xF8
  // up fits no pattern and is rejected alone.
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Six bits come from each continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min test refuses overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      // U+FFFD in UTF-8. Here n is 1, so a sequence cut off after E2 82 yields two of them.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

namespace {

// A close approximation of "printable" for non-ASCII without the full Unicode tables: the
// C1 controls, the spaces other than U+0020, the format characters, the separators, private use
// and the non-characters are not.
bool printableNonASCII(int32_t cp) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},   {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores the plane and the lowest bit, so the last two code points of every plane
  // match, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII (nearly every quoted text) are copied whole, not a rune at a time.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\') ++plain;
    // A byte from 0x80 up ends the run whether char is signed (it is negative, below 0x20) or
    // unsigned (it is above 0x7F), and so reaches DecodeRune.
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      // Prints the raw byte, since cp is -1 here, and moves on by one so that the next byte is
      // decoded afresh.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x80 || printableNonASCII(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += Quote(items[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

struct Parts {
  std::tm tm{};
  int64_t nanos = 0;
};

Parts split(SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. Borrowing
  // a second keeps the fraction in 0 to 999,999,999: -1 ns becomes second -1 with 999,999,999 ns,
  // printed as 23:59:59 of the day before the epoch.
  if (frac < 0) { frac += 1'000'000'000; secs -= 1; }
  Parts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &p.tm);
  p.nanos = frac;
  return p;
}

std::string base(const Parts& p) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

}  // namespace

std::string RFC3339(SysTime t) { return base(split(t)) + "Z"; }

std::string RFC3339Nano(SysTime t) {
  Parts p = split(t);
  std::string s = base(p);
  if (p.nanos != 0) {
    // Padding to nine digits must come before trimming: 5,000,000 ns is "005000000" and then
    // "005", not "5".
    std::string f = fmt::format("{:09d}", p.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

std::string RFC3339Millis(SysTime t) {
  Parts p = split(t);
  // The division truncates, so 999,999,999 ns prints as .999 and never has to carry into the
  // seconds.
  return fmt::format("{}.{:03d}Z", base(p), p.nanos / 1'000'000);
}

bool ParseRFC3339(std::string_view s, SysTime& out) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // digits checks its own bounds, but the separators are indexed directly, so the length test has
  // to come before them. Twenty characters is the shortest form, without a fraction and ending in
  // Z.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  // Day 31 passes for any month here; the calendar check further down refuses dates such as 30
  // February. A leap second (60) is refused.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".5" adds 500,000,000. After nine digits scale
      // is 0, and further digits are accepted but dropped.
      if (scale > 0) { nanos += (s[pos] - '0') * scale; scale /= 10; }
      ++pos;
    }
    if (pos == start) return false;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  using namespace std::chrono;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return false;
  // The offset is subtracted to reach UTC: 05:06+01:00 is 04:06Z.
  auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  // The clock counts nanoseconds in 64 bits, about 1677 to 2262: a time outside that names no
  // instant it can hold, and converting it would overflow. One second of margin leaves room
  // for the fraction.
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const auto secs = tp.time_since_epoch().count();
  if (secs > kLimit || secs < -kLimit) return false;
  // out is written only here, so a failed parse leaves the caller's value as it was.
  out = time_point_cast<system_clock::duration>(tp) + duration_cast<system_clock::duration>(nanoseconds{nanos});
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, uint64_t unit) {
    // v / unit with the remainder as a trimmed fraction.
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      int width = 0;
      // width is the number of zeros in unit, which keeps leading zeros of the remainder: 1,050
      // over 1,000 gives "050", trimmed to "1.05".
      for (uint64_t x = unit; x > 1; x /= 10) ++width;
      std::string f = fmt::format("{:0{}d}", rem, width);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = frac(u, 1'000) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = frac(u, 1'000'000) + "ms";
  } else {
    uint64_t secsTotal = u / 1'000'000'000;
    uint64_t subNs = u % 1'000'000'000;
    uint64_t hoursPart = secsTotal / 3600;
    uint64_t minsPart = (secsTotal / 60) % 60;
    uint64_t secsPart = secsTotal % 60;
    // Whole seconds and the rest are joined again so that one call prints both: 5,400.5 s gives 1
    // h, 30 min and "0.5s", hence "1h30m0.5s".
    std::string secText = frac(secsPart * 1'000'000'000 + subNs, 1'000'000'000) + "s";
    if (hoursPart > 0) {
      out = fmt::format("{}h{}m{}", hoursPart, minsPart, secText);
    } else if (minsPart > 0) {
      out = fmt::format("{}m{}", minsPart, secText);
    } else {
      out = secText;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace corvane::util
