/*
 * Pins the exact text the JSON encoder writes and the values and errors the decoder returns.
 * Numbers get the closest look: the encoder must give the shortest digits that read back as the
 * same double, and the decoder must turn every number into a double or fail on overflow. Strings
 * are escaped or repaired in both directions, so output stays valid UTF-8. Later tests join the
 * two halves, encoding what was decoded to compare whole documents as text, down to the nesting
 * limit.
 */
#include "internal/util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::util::json {
namespace {

// The append functions write at the end of a buffer the caller owns, so this helper and the next
// give each case an empty one.
std::string encodeNumber(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

std::string encodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

struct NumberCase {
  double in;
  const char* want;
};

// Whole microseconds in milliseconds, the numbers written most: the same text as the shortest
// round-trip form in positional notation, over the whole range such values take.
TEST(JSONEncode, MillisecondsWithThreeDecimalsAsTheShortestForm) {
  std::vector<double> values;
  // The step of 7 shares no factor with 1000, so every three-digit fraction turns up many times in
  // this range, including those that end in zeros and must be shortened.
  for (std::uint64_t k = 1; k < 200000; k += 7) values.push_back(static_cast<double>(k) / 1000.0);
  // This window runs from 999999994 to just under 1000000004, so it crosses the point where the
  // whole part grows from nine digits to ten.
  for (std::uint64_t k = 999999999000ULL - 5000; k < 999999999000ULL + 5000; k += 3) {
    values.push_back(static_cast<double>(k) / 1000.0);
  }
  for (double d : {0.001, 0.01, 0.1, 0.3, 0.7, 1.005, 2.675, 123.456, 999999999.999, 1e9, 4503599627370.497}) {
    values.push_back(d);
  }
  for (double d : values) {
    for (double v : {d, -d}) {
      char buf[64];
      // Without a precision argument, to_chars gives the fewest digits that read back exactly,
      // which makes it the reference here. The longest text, -4503599627370.497, is 18 characters,
      // well within the buffer.
      const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      ASSERT_EQ(encodeNumber(v), std::string(buf, r.ptr)) << v;
    }
  }
}

TEST(JSONEncode, NumbersInShortestRoundTripForm) {
  // Positional notation holds from 1e-6 up to but not including 1e21; outside that range an
  // exponent is used, with a plus sign when positive and no padding zero. The last row is 2^53 +
  // 1, which a double cannot hold: the literal itself already rounds to 9007199254740992.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3600, "3600"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e25, "1.2345e+25"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeNumber(c.in), c.want) << "for " << c.want;
    // The shortest form must read back as the very same double.
    auto back = Decode(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message();
    EXPECT_EQ(back->as_double(), c.in) << c.want;
    // -0.0 compares equal to 0.0, so the check above would miss a lost sign.
    EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.in)) << c.want;
  }
}

TEST(JSONEncode, PositionalFormNeverUsesAnExponent) {
  // The two extremes show the full length: the largest double is 17 digits and 292 zeros, and the
  // smallest has 323 zeros after the point before its 5. Non-finite values get words here, whereas
  // AppendNumber writes null for them.
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-1234.5, "-1234.5"},
      {3600, "3600"},
      {1e21, "1" + std::string(21, '0')},
      {123456789012345680000.0, "123456789012345680000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {1.5e-7, "0.00000015"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    // Starting with a character in the buffer shows that the number is appended and does not
    // replace what was there.
    std::string out = "x";
    AppendPositional(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(JSONEncode, NonFiniteNumbersHaveNoJSONFormAndBecomeNull) {
  EXPECT_EQ(encodeNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(encodeNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(encodeNumber(-std::numeric_limits<double>::infinity()), "null");
}

struct StringCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JSONEncode, StringEscapes) {
  const StringCase cases[] = {
      {"plain", "abc /:", R"("abc /:")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"non-ASCII stays raw", "caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence at end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid between escapes", "<\x80>", R"("\u003c\ufffd\u003e")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeString(c.in), c.want) << c.name;
  }
  // Appended after what the buffer holds, by the plain path and by the escaping one alike.
  std::string out = "{";
  AppendString(out, "ab");
  AppendString(out, "a<");
  AppendString(out, "");
  EXPECT_EQ(out, R"({"ab""a\u003c""")");
}

TEST(JSONEncode, CompactWithKeysSortedByBytes) {
  // The keys are listed out of order on purpose. By bytes the empty key comes first, then Z
  // (0x5A), a, aa, b, and last the accented letter, whose first byte is 0xC3. Nested objects are
  // sorted too, but arrays keep their order.
  Value v = {{"b", 1.0},
             {"a", Array{true, nullptr, "x", Object{}, Array{}}},
             {"\u00e9", 2.0},
             {"Z", Object{{"y", 1.5}, {"x", -1.0}}},
             {"", "empty key"},
             {"aa", 0.5}};
  EXPECT_EQ(Encode(v),
            R"({"":"empty key","Z":{"x":-1,"y":1.5},"a":[true,null,"x",{},[]],"aa":0.5,"b":1,)"
            "\"\u00e9\":2}");
}

TEST(JSONEncode, IntegerKindsMadeByHandStayIntegers) {
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal. Had these values gone through a double, the second would come out as
  // 18446744073709552000.
  Value v = Array{std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615u}, 7};
  EXPECT_EQ(Encode(v), "[-9223372036854775808,18446744073709551615,7]");
}

TEST(JSONEncode, ScalarsAtTopLevel) {
  EXPECT_EQ(Encode(Value(nullptr)), "null");
  EXPECT_EQ(Encode(Value(false)), "false");
  EXPECT_EQ(Encode(Value("<")), R"("\u003c")");
  EXPECT_EQ(Encode(Value(1e21)), "1e+21");
}

struct DecodeNumberCase {
  const char* in;
  double want;
};

TEST(JSONDecode, EveryNumberBecomesAnExactDouble) {
  // Integers past 2^53 go to the nearest double, so 9007199254740993 becomes 9007199254740992.
  // Underflow is no error: 1e-400 becomes 0. Nor is a huge exponent on a zero, as in 0e999999.
  const DecodeNumberCase cases[] = {
      {"0", 0},
      {"3600", 3600},
      {"-17", -17},
      {"9223372036854775807", 9223372036854775807.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"12345678901234567890123", 12345678901234567890123.0},
      {"9007199254740993", 9007199254740992.0},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1E2", 100},
      {"1e-400", 0},
      {"0e999999", 0},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    // Even "0" and "3600" must arrive as doubles, not integers. The check has to be fatal, because
    // get_double on the next line requires the value to hold a double.
    ASSERT_TRUE(v->is_double()) << c.in;
    EXPECT_EQ(v->get_double(), c.want) << c.in;
  }
}

TEST(JSONDecode, NegativeZeroKeepsItsSign) {
  // Read as an integer, "-0" would lose its sign, and "-1e-400" must keep it through the
  // underflow.
  for (const char* in : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    auto v = Decode(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(v->as_double(), 0) << in;
    EXPECT_TRUE(std::signbit(v->as_double())) << in;
  }
}

struct DecodeErrorCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JSONDecode, Errors) {
  // Input with nothing but blanks gives "EOF", while a document that breaks off gives "unexpected
  // EOF". Lines and columns count from 1 and the column restarts after a newline: in the
  // second-line case two blanks, the three characters of the key and one more blank put the 1 at
  // column 7. A very long number is cut in the message and ends in three dots.
  const DecodeErrorCase cases[] = {
      {"empty", "", "EOF"},
      {"blanks only", " \n\t\r ", "EOF"},
      {"truncated object", "{\"a\":", "unexpected EOF"},
      {"truncated array", "[1,2", "unexpected EOF"},
      {"truncated literal", "tru", "unexpected EOF"},
      {"trailing comma", "[1,]", "invalid character ']' at line 1, column 4"},
      {"missing colon on second line", "{\n  \"a\" 1}", "invalid character '1' at line 2, column 7"},
      {"single quotes", "{'a':1}", "invalid character '\\'' at line 1, column 2"},
      {"control byte", "[\x01]", "invalid character '\\x01' at line 1, column 2"},
      {"leading plus", "+1", "invalid character '+' at line 1, column 1"},
      {"trailing data", "{} x", "invalid character 'x' after top-level value at line 1, column 4"},
      {"second document", "{}\n{}", "invalid character '{' after top-level value at line 2, column 1"},
      {"stray brace", "{\"a\":1}}", "invalid character '}' after top-level value at line 1, column 8"},
      {"overflowing number", "[1e400]", "number 1e400 is out of the range of a double"},
      {"overflowing negative number", "{\"n\":-1.8e308}", "number -1.8e308 is out of the range of a double"},
      {"overflowing long number", "1" + std::string(400, '0'),
       "number 1000000000000000000000000000000000000... is out of the range of a double"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().message(), c.want) << c.name;
  }
}

TEST(JSONDecode, SentinelsAreFoundInTheErrors) {
  EXPECT_EQ(Decode("").error(), ErrEOF());
  EXPECT_EQ(Decode("  ").error(), ErrEOF());
  // This message also carries the offending character and its position, so the sentinel is looked
  // for with Is rather than by equality.
  EXPECT_TRUE(Decode("{}x").error().Is(ErrTrailingData()));
  EXPECT_FALSE(Decode("{").error().Is(ErrTrailingData()));
  // A cut-off document must not pass for an empty one, or a caller that accepts "no input" would
  // swallow broken data.
  EXPECT_FALSE(Decode("{").error().Is(ErrEOF()));
}

TEST(JSONDecode, WhiteSpaceAroundTheValueIsFine) {
  auto v = Decode(" \n {\"a\": [1, 2]} \n\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Encode(*v), R"({"a":[1,2]})");
}

TEST(JSONDecode, RepeatedKeyKeepsTheLaterValue) {
  // The later value replaces the earlier one whole: the two objects under "b" are not merged, so x
  // is gone.
  auto small = Decode(R"({"a":1,"b":{"x":1},"a":2,"b":{"y":2}})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(Encode(*small), R"({"a":2,"b":{"y":2}})");

  // Large objects are indexed differently inside Boost.JSON; the rule must hold there too.
  std::string doc = R"({"dup":"first")";
  for (int i = 0; i < 100; ++i) doc += fmt::format(R"(,"k{}":{})", i, i);
  doc += R"(,"dup":"second"})";
  auto large = Decode(doc);
  ASSERT_TRUE(large.has_value());
  // The 100 numbered keys and a single "dup" make 101, so the repeat left no second entry.
  EXPECT_EQ(large->as_object().size(), 101u);
  EXPECT_EQ(large->as_object().at("dup"), "second");
}

TEST(JSONDecode, TextsAreDecodedAndInvalidUTF8Replaced) {
  // Escapes are resolved first-hand, so a surrogate pair becomes one character, and raw invalid
  // bytes are replaced one by one, as on the encoding side.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"escapes", R"(["\u00e9\n\"\\\/\u2028"])", "\u00e9\n\"\\/\u2028"},
      {"surrogate pair", R"(["\ud83d\ude00"])", "\U0001F600"},
      {"raw non-ASCII", "[\"\u20ac\"]", "\u20ac"},
      {"invalid byte", "[\"a\xff" "b\"]", "a\uFFFDb"},
      {"truncated sequence", "[\"\xe2\x82\"]", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->as_array().at(0).as_string(), c.want) << c.name;
  }
  // Keys are repaired like values. Two keys that differ only in their invalid bytes could
  // therefore become the same key.
  auto key = Decode("{\"k\xc0\":1}");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->as_object().contains("k\uFFFD"));
}

TEST(JSONDecode, LongTextWithEscapesAndInvalidBytes) {
  // Long enough that the parser hands the text over in several pieces.
  std::string want;
  std::string doc = "\"";
  for (int i = 0; i < 5000; ++i) {
    // Each round adds a two-byte escape and a three-byte character, 25,000 bytes in all. If a
    // piece ended inside the character and were repaired on its own, the halves would turn into
    // replacement characters, which the comparison would show.
    doc += "\\n\xe2\x82\xac";
    want += "\n\u20ac";
  }
  doc += "\xff\"";
  want += "\uFFFD";
  auto v = Decode(doc);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->as_string(), want);
}

// Builds the openers, a 1 and the closers: depth 2 with brackets gives [[1]]. The extra byte in
// the reserve is for the 1.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONDecode, NestingUpToTheLimitWorksAndBeyondFailsWithoutCrashing) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    std::string atLimit = nested(kMaxDepth, open, close);
    {
      auto v = Decode(atLimit);
      ASSERT_TRUE(v.has_value()) << open << ": " << v.error().message();
      EXPECT_EQ(Encode(*v), atLimit);
      // Copying and destroying a deep value must not exhaust the stack either. (Boost's own
      // operator== takes time quadratic in the depth of objects, hence the comparison of texts.)
      Value copy = *v;
      EXPECT_EQ(Encode(copy), atLimit);
    }
    auto over = Decode(nested(kMaxDepth + 1, open, close));
    ASSERT_FALSE(over.has_value()) << open;
    // The position is that of the first opener beyond the limit: column 10001 for arrays, and
    // 50001 for objects, whose opener is five characters long.
    EXPECT_EQ(over.error().message(),
              fmt::format("exceeded max depth of 10000 at line 1, column {}", kMaxDepth * std::string_view(open).size() + 1));

    // Ten times the limit must give the same orderly error, reached at the limit instead of by
    // following the nesting down.
    auto huge = Decode(nested(100'000, open, close));
    ASSERT_FALSE(huge.has_value()) << open;
    EXPECT_TRUE(huge.error().message().starts_with("exceeded max depth of 10000")) << huge.error().message();

    // Only the first character of the opener is repeated. With [ this runs into the depth limit,
    // but with { the second brace is already wrong, since a key must stand there; the messages
    // differ, so just the failure is checked.
    std::string unclosed(100'000, open[0]);
    auto truncated = Decode(unclosed);
    ASSERT_FALSE(truncated.has_value());
  }
}

TEST(JSONRoundTrip, DecodeOfEncodeGivesTheSameValue) {
  // These documents are already in the form Encode writes: sorted keys, no blanks, lower-case
  // escapes and exponents with a sign. A document written otherwise would decode to an equal value
  // but fail this comparison of texts.
  for (const char* doc : {R"({"a":[1,2.5,-0,"x\u003cy",null,true,{"z":{}}],"b":"\u2028"})", R"([1e-7,1e+21,"\u0026"])",
                          R"("plain")", "[]"}) {
    auto v = Decode(doc);
    ASSERT_TRUE(v.has_value()) << doc;
    EXPECT_EQ(Encode(*v), doc);
  }
}

}  // namespace
}  // namespace corvane::util::json
