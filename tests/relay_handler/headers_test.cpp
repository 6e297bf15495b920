/*
 * Pins the helpers that decide which header fields pass through the relay and how names and values
 * are compared. The first tests cover single names, values and keys: canonical spelling, forbidden
 * bytes, case folding and list lookup. The later ones build on those rules over whole header
 * lists, where hop-by-hop fields are dropped, the caller's fields are copied under the forward and
 * strip lists, and a field is replaced. Expected lists are compared as a whole, so order and
 * duplicates count as well as content.
 */
#include "relay/headers.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// A letter at the start or after a hyphen becomes upper case and the others lower case. An
// underscore starts no new word, and a digit after a hyphen uses up the place, so "x-1a" gives
// "X-1a".
TEST(CanonicalHeaderKey, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"te", "Te"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"x-1a", "X-1a"},
      {"accept_language", "Accept_language"},
      // Common names, which are looked up before their bytes are classified, and near misses.
      {"Content-Length", "Content-Length"},
      {"Content-length", "Content-Length"},
      {"content-length", "Content-Length"},
      {"Accept-Encoding", "Accept-Encoding"},
      {"Accept-EncodinG", "Accept-Encoding"},
      {"ETag", "Etag"},
      // Not tokens: left exactly as given, so they never merge with a real name.
      {"x request", "x request"},
      {"x:y", "x:y"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
  }
}

// Values are scanned 16 and 64 bytes at a time, their tail by an overlapping last block, with
// a closer look only when some byte is low: a forbidden byte must be found at every edge of
// those blocks, and a tab or a byte of 11 or 14 must not be taken for one.
TEST(ValidFieldValue, FindsCRLFAndNULAnywhere) {
  EXPECT_TRUE(validFieldValue(""));
  // The lengths lie on and next to the block sizes of 16 and 64, and 907 leaves a tail after many
  // full blocks.
  for (const std::size_t len : {1, 15, 16, 17, 40, 64, 65, 127, 128, 907}) {
    const std::string clean(len, 'a');
    EXPECT_TRUE(validFieldValue(clean)) << len;
    for (const std::size_t at : {std::size_t{0}, len / 2, len - 17, len - 16, len - 15, std::size_t{63},
                                 std::size_t{64}, len - 1}) {
      // For short values the unsigned subtractions above wrap to huge numbers: with a length of 1,
      // len - 17 is far beyond the end and is skipped here.
      if (at >= len) continue;
      for (const char bad : {'\r', '\n', '\0'}) {
        std::string v = clean;
        v[at] = bad;
        EXPECT_FALSE(validFieldValue(v)) << "byte " << int(bad) << " at " << at << " of " << len;
      }
      // \xff is negative where char is signed, so a signed "is it low" comparison would wrongly
      // treat it like a control byte.
      for (const char fine : {'\t', '\x0e', '\x0b', '\x7f', '\xff'}) {
        std::string v = clean;
        v[at] = fine;
        EXPECT_TRUE(validFieldValue(v)) << "byte " << int(static_cast<unsigned char>(fine)) << " at " << at;
      }
    }
  }
  // A tab early sends the scan to its closer look, which must still find a CR at the end.
  std::string v(907, 'a');
  v[3] = '\t';
  v[906] = '\r';
  EXPECT_FALSE(validFieldValue(v));
}

TEST(EqualFold, OnlyASCIILettersFold) {
  EXPECT_TRUE(equalFold("X-Request-ID", "x-request-id"));
  EXPECT_FALSE(equalFold("X-Request-ID", "x-request-i"));
  EXPECT_FALSE(equalFold("a-b", "a_b"));
  // The last bytes, 0xa9 and 0x89, differ just in the bit that separates ASCII cases, so a fold
  // that ignores whether the byte is a letter would call them equal.
  EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));  // é and É differ outside ASCII
}

// The near misses differ in the case of the last letter, by one byte more and by one byte less.
// Two empty strings match, so the comparison alone does not tell whether a key is configured.
TEST(APIKeyMatches, OnlyTheSameKeyMatches) {
  const std::string key = "k3y-0f-the-relay";
  const struct {
    std::string got;
    std::string want;
    bool match;
  } cases[] = {
      {key, key, true},
      {"k3y-0f-the-relaY", key, false},
      {key + "x", key, false},
      {key.substr(0, key.size() - 1), key, false},
      {"", key, false},
      {key, "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiKeyMatches(c.got, c.want), c.match) << '"' << c.got << "\" vs \"" << c.want << '"';
  }
}

TEST(ContainsFold, TrimsEntriesAndIgnoresCase) {
  const std::vector<std::string> list = {"Accept", "  x-request-id\t"};
  EXPECT_TRUE(containsFold(list, "X-Request-ID"));
  EXPECT_TRUE(containsFold(list, "accept"));
  // A list entry has to match as a whole; a common beginning is not enough.
  EXPECT_FALSE(containsFold(list, "X-Request"));
  EXPECT_FALSE(containsFold({}, "Accept"));
}

TEST(HasHeader, ComparesConfiguredNamesIgnoringCase) {
  const config::StringMap m = {{"x-request-id", "${IP}"}, {"Authorization", "Bearer ${ACCESSTOKEN}"}};
  EXPECT_TRUE(hasHeader(m, "X-Request-ID"));
  EXPECT_TRUE(hasHeader(m, "authorization"));
  EXPECT_FALSE(hasHeader(m, "Cookie"));
  EXPECT_FALSE(hasHeader({}, "Cookie"));
}

TEST(IsHopByHop, EveryListedNameInAnyCaseAndNoNearMiss) {
  for (std::string_view name : hopByHopHeaders) {
    std::string lower(name), upper(name);
    // The detour through unsigned char is needed because tolower and toupper are undefined for
    // negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(isHopByHop(name)) << name;
    EXPECT_TRUE(isHopByHop(lower)) << lower;
    EXPECT_TRUE(isHopByHop(upper)) << upper;
  }
  // Most of these have the length of a real name and differ from it in the last letter, so a check
  // that stops at the length or the first letters fails here.
  for (std::string_view name : {"", "T", "Tf", "Trailers", "Upgradf", "Connectioo", "Keep-Alivf", "Proxy-Connectiom",
                                "Transfer-Encodinh", "Proxy-Authenticatf", "Proxy-Authorizatioo", "Content-Length",
                                "Server", "Date"}) {
    EXPECT_FALSE(isHopByHop(name)) << name;
  }
}

TEST(RemoveHopByHop, DropsFixedNamesAndThoseConnectionNames) {
  // The two Connection lines name X-Internal and X-Other besides "close", and the empty piece
  // before the comma names nothing. Both fields go, whatever their spelling, along with the fixed
  // names.
  Headers h = {{"Connection", "close, X-Internal"}, {"X-Internal", "secret"}, {"keep-alive", "timeout=5"},
               {"Content-Type", "text/plain"}, {"TE", "trailers"},         {"connection", " ,x-other "},
               {"X-Other", "1"},                {"Transfer-Encoding", "chunked"}, {"X-Kept", "2"}};
  removeHopByHop(h);
  EXPECT_EQ(h, (Headers{{"Content-Type", "text/plain"}, {"X-Kept", "2"}}));
}

// A head may list far more names in "Connection" than the usual one or two: they are looked up
// another way then, and must all still count, in any case.
TEST(RemoveHopByHop, ManyConnectionNamesAllCount) {
  // The list names X-N0 to X-N99. X-N100 must stay although the listed X-N10 is its beginning, and
  // X-LATE must go although the line naming it comes after other fields.
  std::string listed = "close";
  for (int i = 0; i < 100; ++i) listed += fmt::format(", X-N{}", i);
  Headers h = {{"Connection", listed}, {"x-n5", "a"}, {"X-Kept", "1"}, {"X-N99", "b"}, {"Connection", "x-late"},
               {"X-LATE", "c"}, {"X-N100", "2"}};
  removeHopByHop(h);
  EXPECT_EQ(h, (Headers{{"X-Kept", "1"}, {"X-N100", "2"}}));
}

boost::beast::http::fields incoming(std::initializer_list<std::pair<const char*, const char*>> fields) {
  boost::beast::http::fields f;
  // insert keeps earlier fields of the same name, where set would replace them; the X-Multi rows
  // need both values.
  for (const auto& [name, value] : fields) f.insert(name, value);
  return f;
}

TEST(PushIncomingHeaders, Table) {
  const auto everything = incoming({{"Authorization", "Bearer caller"},
                                    {"Cookie", "c=1"},
                                    {"X-API-Key", "k"},
                                    {"Connection", "Upgrade, X-Trace"},
                                    {"Upgrade", "websocket"},
                                    {"TE", "trailers"},
                                    {"X-Trace", "t"},
                                    {"Host", "relay.test"},
                                    {"Content-Length", "3"},
                                    {"accept-language", "de"},
                                    {"User-Agent", "ua"},
                                    {"X-Multi", "1"},
                                    {"x-multi", "2"}});
  // An empty forward list lets through what is not held back by default. A filled one takes just
  // its own names, which may include credentials such as Authorization, each copied once even if
  // listed twice. The strip list wins over both.
  const struct {
    std::string label;
    std::vector<std::string> forward, strip;
    Headers configured;
    Headers want;
  } cases[] = {
      {"no lists: credentials, key, hop-by-hop, host and length stay behind",
       {},
       {},
       {},
       {{"Accept-Language", "de"}, {"User-Agent", "ua"}, {"X-Multi", "1"}, {"X-Multi", "2"}}},
      {"strip list", {}, {"user-agent", "X-MULTI"}, {}, {{"Accept-Language", "de"}}},
      {"list entries are taken without surrounding blanks",
       {" x-multi", "accept-language\t"},
       {"X-Multi ", " accept-language"},
       {},
       {}},
      {"forward list entries too", {" User-Agent "}, {}, {}, {{"User-Agent", "ua"}}},
      {"forward list picks names in list order",
       {"x-multi", "authorization", "X-Multi"},
       {},
       {},
       {{"X-Multi", "1"}, {"X-Multi", "2"}, {"Authorization", "Bearer caller"}}},
      {"configured header wins over a forwarded one",
       {"authorization"},
       {},
       {{"Authorization", "Bearer relay"}},
       {{"Authorization", "Bearer relay"}}},
      {"a configured empty value does not count", {"Cookie"}, {}, {{"Cookie", ""}}, {{"Cookie", ""}, {"Cookie", "c=1"}}},
      {"stripped beats forwarded", {"Cookie", "User-Agent"}, {"cookie"}, {}, {{"User-Agent", "ua"}}},
      {"the API key and Connection-named headers are never forwarded",
       {"X-API-Key", "X-Trace", "Upgrade", "Host", "Content-Length"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    config::RelayConfig rc;
    rc.PushHeaders = true;
    rc.ForwardHeaders = c.forward;
    rc.StripHeaders = c.strip;
    // The output starts out holding the configured headers, because the function appends to it and
    // also looks there to see which names are already taken.
    Headers out = c.configured;
    pushIncomingHeaders(out, everything, rc);
    EXPECT_EQ(out, c.want) << c.label;
  }
}

TEST(SetHeader, ReplacesEveryValueUnderTheCanonicalName) {
  // Both spellings of the name are removed and the new value goes to the end, so X-Other moves to
  // the front.
  Headers h = {{"content-type", "a"}, {"X-Other", "1"}, {"Content-Type", "b"}};
  setHeader(h, "CONTENT-TYPE", "application/json");
  EXPECT_EQ(h, (Headers{{"X-Other", "1"}, {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace corvane::relay
