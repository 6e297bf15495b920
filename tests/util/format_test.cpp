#include "internal/util/format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a NUL byte when it is built with
  // an explicit length.
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "relay.url", R"("relay.url")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable non-ASCII stays", "caf\u00e9 \u20ac \u4e2d \U0001F600", "\"caf\u00e9 \u20ac \u4e2d \U0001F600\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero-width space", "\u200b", R"("\u200b")"},
      {"right-to-left override", "\u202e", R"("\u202e")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte-order mark", "\ufeff", R"("\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"non-character", "\U0010ffff", R"("\U0010ffff")"},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"continuation byte alone", "\x80", R"("\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

TEST(QuoteList, Table) {
  EXPECT_EQ(QuoteList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(QuoteList(std::vector<std::string>{"GET"}), R"(["GET"])");
  // Items are separated by one blank without commas, and an empty item still shows as a pair of
  // quotes.
  EXPECT_EQ(QuoteList(std::vector<std::string>{"GET", "", "a b", "x\"y"}), R"(["GET" "" "a b" "x\"y"])");
}

TEST(UTF8, ValidityAndReplacement) {
  // Repair works per byte, not per broken sequence: the two bytes of a cut-off euro sign become
  // two replacement characters, and the four bytes of a code point above U+10FFFF become four.
  const struct {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"\u00e9\u20ac\U0001F600", true, "\u00e9\u20ac\U0001F600"},
      {"a\xff", false, "a\uFFFD"},
      {"\xe2\x82", false, "\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80x", false, "\uFFFD\uFFFD\uFFFDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.replaced) << Quote(c.in);
  }
  EXPECT_EQ(DecodeRune("\U0001F600", 0), (std::pair<int32_t, std::size_t>{0x1F600, 4}));
  // A failed decode reports -1 with a width of 1, so a caller that advances by the width moves on
  // by one byte and cannot get stuck.
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98", 0), (std::pair<int32_t, std::size_t>{-1, 1}));
}

// The arguments must name a real date, as nothing here checks them. The casts bring the sum to the
// system clock's own tick, so the cases with nine decimals need a clock that counts nanoseconds.
SysTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::chrono::nanoseconds frac = 0ns) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} +
                                                 seconds{ss} + duration_cast<system_clock::duration>(frac));
}

TEST(RFC3339, Formats) {
  // The nano form drops trailing zeros and, with no fraction left, the point too; the millis form
  // keeps three digits. The 1969 row is a negative count of half a second: it must round down to
  // 23:59:59 plus .5, where rounding toward zero would print the first second of 1970.
  const struct {
    SysTime t;
    const char* plain;
    const char* nano;
    const char* millis;
  } cases[] = {
      {at(2026, 12, 15, 4, 6, 53), "2026-12-15T04:06:53Z", "2026-12-15T04:06:53Z", "2026-12-15T04:06:53.000Z"},
      {at(2026, 12, 15, 4, 6, 53, 120ms), "2026-12-15T04:06:53Z", "2026-12-15T04:06:53.12Z",
       "2026-12-15T04:06:53.120Z"},
      {at(2024, 2, 29, 23, 59, 59, 123456789ns), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123456789Z",
       "2024-02-29T23:59:59.123Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {at(1969, 12, 31, 23, 59, 59, 500ms), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RFC3339(c.t), c.plain);
    EXPECT_EQ(RFC3339Nano(c.t), c.nano);
    EXPECT_EQ(RFC3339Millis(c.t), c.millis);
  }
}

TEST(RFC3339, Parse) {
  const struct {
    const char* in;
    SysTime want;
  } good[] = {
      {"2026-12-15T04:06:53Z", at(2026, 12, 15, 4, 6, 53)},
      {"2026-12-15T04:06:53.5Z", at(2026, 12, 15, 4, 6, 53, 500ms)},
      {"2026-12-15T04:06:53.123456789Z", at(2026, 12, 15, 4, 6, 53, 123456789ns)},
      {"2026-12-15T05:06:53.5+01:00", at(2026, 12, 15, 4, 6, 53, 500ms)},
      {"2026-12-14T23:36:53-04:30", at(2026, 12, 15, 4, 6, 53)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2262-04-11T23:47:15Z", at(2262, 4, 11, 23, 47, 15)},
  };
  for (const auto& c : good) {
    SysTime got;
    ASSERT_TRUE(ParseRFC3339(c.in, got)) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(RFC3339Nano(got), RFC3339Nano(c.want)) << c.in;
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15T04:06:53", "2026-12-15 04:06:53Z", "2026-12-15T04:06:53.Z",
                          "2026-12-15T04:06:53+0100", "2026-12-15T04:06:53+01", "2026-12-15T04:06:53Zjunk",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T04:60:00Z", "2026-12-15T04:06:60Z", "1e9",
                          "2026-12-15T04:06:53+24:00", "1027-01-04T12:00:00Z", "9999-12-31T23:59:59Z",
                          "1677-09-21T00:12:43Z"}) {
    SysTime got;
    EXPECT_FALSE(ParseRFC3339(bad, got)) << bad;
  }
}

TEST(FormatDuration, Table) {
  // Below one second a single unit carries the fraction; from one minute on, the smaller units are
  // written even when zero, as in 1h0m0s. Hours are the largest unit, so 25 hours stay 25h. The
  // minimum has a magnitude one larger than the maximum, so negating it in the same type would
  // overflow; hence the last digits 808 against 807.
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {2min + 30s, "2m30s"},
      {1h, "1h0m0s"},
      {25h + 1min + 1500ms, "25h1m1.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace corvane::util
