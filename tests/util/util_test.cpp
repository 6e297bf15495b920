/*
 * Tests placeholder substitution, the conversion of JSON values to text and to numbers, and random
 * IDs. Substitution is checked twice, first against a table and then against a regular expression
 * that serves as a second implementation on random templates. The conversions run over tables that
 * fix both results and error texts. The ID tests look for repeats, first within one thread and
 * then across several, where the results are compared only after the threads have ended.
 */
#include "internal/util/util.hpp"

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace corvane::util {
namespace {

struct SubstituteCase {
  const char* name;
  std::string tmpl;
  std::string want;
};

TEST(Substitute, Table) {
  // A name may hold anything but a closing brace, hence the keys with blanks, a line break or just
  // a dollar sign.
  const Values values = {
      {"IP", "10.0.0.7"},
      {"ACCESSTOKEN", "${IP}"},  // a value that looks like a placeholder stays literal
      {"FIXEDTOKEN", ""},
      {" IP ", "blanks"},
      {"A\nB", "newline"},
      {"$", "dollar"},
  };
  // A name runs from the opener to the first closing brace. In "x${a${IP}y${IP}" the first name is
  // therefore "a${IP", which is unknown and stays as written, and the scan goes on after its brace
  // to replace the last placeholder. Empty braces are no placeholder, because a name needs at
  // least one character.
  const SubstituteCase cases[] = {
      {"no placeholder", "plain text", "plain text"},
      {"empty template", "", ""},
      {"one", "ip=${IP}", "ip=10.0.0.7"},
      {"same name twice side by side", "${IP}${IP}", "10.0.0.710.0.0.7"},
      {"unknown name stays", "${USER}@${IP}", "${USER}@10.0.0.7"},
      {"names are case-sensitive", "${ip}", "${ip}"},
      {"blanks are part of the name", "${ IP }", "blanks"},
      {"dollar without braces", "$IP and $ {IP}", "$IP and $ {IP}"},
      {"empty braces", "${}", "${}"},
      {"empty braces then a placeholder", "${}${IP}", "${}10.0.0.7"},
      {"unclosed", "a ${IP", "a ${IP"},
      {"unclosed after a placeholder", "${IP} ${IP", "10.0.0.7 ${IP"},
      {"nested opener runs to the first closing brace", "${a${IP}", "${a${IP}"},
      {"nested opener then a good one", "x${a${IP}y${IP}", "x${a${IP}y10.0.0.7"},
      {"double dollar", "$${IP}", "$10.0.0.7"},
      {"replacement is not scanned again", "Bearer ${ACCESSTOKEN}", "Bearer ${IP}"},
      {"empty value", "[${FIXEDTOKEN}]", "[]"},
      {"name spanning a line break", "${A\nB}", "newline"},
      {"name that is a dollar", "${$}", "dollar"},
      {"stray closing braces", "}${IP}{", "}10.0.0.7{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Substitute(c.tmpl, values), c.want) << c.name;
  }
}

TEST(Substitute, EmptyTableLeavesEverythingAsWritten) {
  EXPECT_EQ(Substitute("${IP} ${ACCESSTOKEN}", {}), "${IP} ${ACCESSTOKEN}");
}

// The placeholder syntax is defined by the regular expression \$\{([^}]+)\}; the scan must agree
// with it on every template, which a seeded random search over the interesting characters checks.
std::string substituteByRegex(std::string_view tmpl, const Values& values) {
  static const RE2 re(R"(\$\{([^}]+)\})");
  std::string out;
  std::size_t pos = 0;
  // The first entry receives the whole match, the second the name between the braces.
  re2::StringPiece groups[2];
  while (pos <= tmpl.size() &&
         re.Match(re2::StringPiece(tmpl.data(), tmpl.size()), pos, tmpl.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into tmpl's own memory, so the difference of the pointers is the offset of
    // the match.
    auto start = static_cast<std::size_t>(groups[0].data() - tmpl.data());
    out.append(tmpl.substr(pos, start - pos));
    auto it = values.find(std::string_view(groups[1].data(), groups[1].size()));
    if (it != values.end()) {
      out += it->second;
    } else {
      // An unknown name is copied with its dollar sign and braces, so the template text survives
      // unchanged.
      out.append(groups[0].data(), groups[0].size());
    }
    // Going on behind the match keeps inserted values from being scanned. A match is at least four
    // characters long, so each round moves forward and the loop ends.
    pos = start + groups[0].size();
  }
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
  return out;
}

TEST(Substitute, AgreesWithThePlaceholderExpression) {
  // The key "a}" cannot be reached, since a name stops at the first closing brace; its value would
  // appear only if a scan ran too far. The value "${a}" would show a second pass over replaced
  // text.
  const Values values = {{"a", "<A>"}, {"b", "${a}"}, {"a}", "never"}, {"$", "<D>"}, {"{", "<B>"}, {"a b", "<AB>"}};
  const char alphabet[] = {'$', '{', '}', 'a', 'b', ' ', '\n'};
  // A fixed seed makes a failing template come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> len(0, 14);
  // The bound is inclusive, and the array holds single characters without a terminator, so its
  // size less one is the last index.
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string tmpl;
    for (int n = len(rng); n > 0; --n) tmpl.push_back(alphabet[pick(rng)]);
    ASSERT_EQ(Substitute(tmpl, values), substituteByRegex(tmpl, values)) << "template: " << tmpl;
  }
}

TEST(ToString, Table) {
  // The flag tells an empty text, which converts, from a null or a list, which gives the same
  // empty string but does not. Numbers come out in positional form even where the JSON encoder
  // would use an exponent, as for 1e21 and 1e-7.
  const struct {
    const char* name;
    json::Value in;
    std::string want;
    bool ok;
  } cases[] = {
      {"text", "abc", "abc", true},
      {"empty text", "", "", true},
      {"whole number", 3600.0, "3600", true},
      {"fraction", 0.5, "0.5", true},
      {"negative", -2.25, "-2.25", true},
      {"ten to the 21", 1e21, "1" + std::string(21, '0'), true},
      {"small", 1e-7, "0.0000001", true},
      {"integer made by hand", std::int64_t{-7}, "-7", true},
      {"true", true, "", false},
      {"null", nullptr, "", false},
      {"list", json::Array{1.0}, "", false},
      {"object", json::Object{{"a", 1.0}}, "", false},
  };
  for (const auto& c : cases) {
    auto [text, ok] = ToString(c.in);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(ToString, DecodedNumbersComeOutAsWritten) {
  // Decode stores these numbers as doubles, so ToString works from the value and not from the
  // digits in the document: 1e21 comes out as a 1 with 21 zeros.
  auto v = json::Decode(R"([3600, 0.5, 1e21, 123456789012345678901234567890])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(ToString(a[0]).first, "3600");
  EXPECT_EQ(ToString(a[1]).first, "0.5");
  EXPECT_EQ(ToString(a[2]).first, "1000000000000000000000");
  // Beyond 2^53 only the double's shortest digits survive.
  EXPECT_EQ(ToString(a[3]).first, "123456789012345680000000000000");
}

TEST(ToFloat64, Table) {
  const struct {
    const char* name;
    json::Value in;
    double want;
  } ok[] = {
      {"number", 3600.0, 3600},
      {"integer made by hand", std::int64_t{42}, 42},
      {"text", "3600", 3600},
      {"text with fraction", "-12.5", -12.5},
      {"explicit plus", "+1.5", 1.5},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5},
      {"exponent", "1E3", 1000},
      {"negative exponent", "25e-1", 2.5},
      {"leading zeros", "007", 7},
      {"underflow becomes zero", "1e-400", 0},
      {"largest double", "1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : ok) {
    auto r = ToFloat64(c.in);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto negZero = ToFloat64("-0");
  ASSERT_TRUE(negZero.has_value());
  EXPECT_TRUE(std::signbit(*negZero));

  // There are three kinds of failure: malformed text, a number beyond the range of a double, and a
  // value that is neither text nor number. The first two quote the input in full, even all 400
  // digits, with invalid bytes shown as escapes. Blanks are not trimmed, and the words inf and NaN
  // are refused, so no non-finite result comes from them.
  const struct {
    const char* name;
    json::Value in;
    std::string want;
  } bad[] = {
      {"leading blank", " 3600", R"(ParseFloat: parsing " 3600": invalid syntax)"},
      {"trailing blank", "3600 ", R"(ParseFloat: parsing "3600 ": invalid syntax)"},
      {"empty", "", R"(ParseFloat: parsing "": invalid syntax)"},
      {"word", "abc", R"(ParseFloat: parsing "abc": invalid syntax)"},
      {"sign only", "-", R"(ParseFloat: parsing "-": invalid syntax)"},
      {"point only", ".", R"(ParseFloat: parsing ".": invalid syntax)"},
      {"exponent without digits", "1e", R"(ParseFloat: parsing "1e": invalid syntax)"},
      {"exponent sign without digits", "1e+", R"(ParseFloat: parsing "1e+": invalid syntax)"},
      {"exponent only", "e5", R"(ParseFloat: parsing "e5": invalid syntax)"},
      {"two signs", "--1", R"(ParseFloat: parsing "--1": invalid syntax)"},
      {"infinity word", "inf", R"(ParseFloat: parsing "inf": invalid syntax)"},
      {"not-a-number word", "NaN", R"(ParseFloat: parsing "NaN": invalid syntax)"},
      {"hexadecimal", "0x10", R"(ParseFloat: parsing "0x10": invalid syntax)"},
      {"digit separator", "1_000", R"(ParseFloat: parsing "1_000": invalid syntax)"},
      {"invalid UTF-8 is quoted", "1\xff", R"(ParseFloat: parsing "1\xff": invalid syntax)"},
      {"overflow", "1e400", R"(ParseFloat: parsing "1e400": value out of range)"},
      {"negative overflow", "-1.8e308", R"(ParseFloat: parsing "-1.8e308": value out of range)"},
      {"overflow by digits", std::string(400, '9').c_str(),
       "ParseFloat: parsing \"" + std::string(400, '9') + "\": value out of range"},
      {"true", true, "cannot convert to float64"},
      {"null", nullptr, "cannot convert to float64"},
      {"list", json::Array{}, "cannot convert to float64"},
      {"object", json::Object{{"expires_in", 3600.0}}, "cannot convert to float64"},
  };
  for (const auto& c : bad) {
    auto r = ToFloat64(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(RandomID, ThirtyTwoLowerCaseHexDigitsAndNoRepeats) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 1000; ++i) {
    auto id = RandomID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_EQ(id->size(), 32u) << *id;
    for (char c : *id) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      digits.insert(c);
    }
    // insert reports false in second when the ID was already there, which marks a repeat.
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
  }
  EXPECT_EQ(digits.size(), 16u);  // 32,000 random digits that miss one of 16 would be a broken source
}

// Each thread draws from its own pool: threads never hand out the same ID.
TEST(RandomID, ThreadsNeverShareIDs) {
  constexpr int kThreads = 4;
  constexpr int kEach = 600;  // past two refills of a thread's pool
  // The outer vector gets its full size before the threads start, so each one appends to its own
  // list and no lock is needed. Growing it while they run would move the lists under them.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop changes t while the thread runs; ids can be taken by
    // reference since it outlives the joins below.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = RandomID();
        // A failed draw is left out here and shows up after the joins as a list shorter than 600.
        if (id) ids[t].push_back(*id);
      }
    });
  }
  // The lists may be read only once every thread is done, so the joins come before the comparison.
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kEach));
    // One set covers all the lists, so an ID repeated within a thread or shared between two is
    // caught alike.
    for (const auto& id : list) EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace corvane::util
