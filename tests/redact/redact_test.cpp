#include "redact/redact.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.hpp"
#include "redact/replacer.hpp"

namespace corvane::redact {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void expectAll(const std::vector<Case>& cases, const Registry& reg) {
  for (const Case& c : cases) EXPECT_EQ(String(c.in, reg), c.want) << "input: " << c.in;
}

// The automata against a plain search, on many short inputs over an alphabet of the texts'
// bytes and a few others: matches overlap, restart inside one another, end the input, and mix
// a case-folding automaton with an exact one.
TEST(Replacer, FindsWhatAPlainSearchFinds) {
  const std::vector<std::pair<std::string, std::string>> texts = {{"abc", "X"}, {"bcd", "Y"}, {"cab", "Z"}, {"aab", "W"}};
  const std::vector<std::pair<std::string, std::string>> others = {{"Dd", "V"}, {"xyz", "U"}};
  const Replacer a(texts);
  const Replacer folded(others, true);
  const auto plain = [](const std::vector<std::pair<std::string, std::string>>& list, std::string in, bool fold) {
    if (fold) std::transform(in.begin(), in.end(), in.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(list.begin(), list.end(), [&](const auto& t) {
      std::string text = t.first;
      if (fold) std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return in.find(text) != std::string::npos;
    });
  };
  const std::string alphabet = "abcdDxyz-";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string in(rng() % 12, ' ');
    for (char& c : in) c = alphabet[rng() % alphabet.size()];
    const bool inA = plain(texts, in, false);
    const bool inFolded = plain(others, in, true);
    ASSERT_EQ(a.Contains(in), inA) << in;
    ASSERT_EQ(folded.Contains(in), inFolded) << in;
    ASSERT_EQ(Replacer::EitherContains(a, &folded, in), inA || inFolded) << in;
    ASSERT_EQ(Replacer::EitherContains(folded, &a, in), inA || inFolded) << in;
  }
}

TEST(Patterns, FormParameters) {
  const Registry empty;
  expectAll({
                {"grant_type=password&username=bob&password=s3cr3t&scope=read",
                 "grant_type=password&username=bob&password=[REDACTED]&scope=read"},
                {"PASSWORD=abc&x=1", "PASSWORD=[REDACTED]&x=1"},
                {"Client_Secret=xyz", "Client_Secret=[REDACTED]"},
                {"a=1&refresh_token=r1&id_token=i2&code_verifier=v3", "a=1&refresh_token=[REDACTED]&id_token=[REDACTED]&code_verifier=[REDACTED]"},
                {"client_assertion=eyJ.x.y", "client_assertion=[REDACTED]"},
                {"password=abc def", "password=[REDACTED] def"},
                {R"(refresh_token=abc"rest)", R"(refresh_token=[REDACTED]"rest)"},
                {"q?apikey=k&api_key=k2;secret_id=s jwt_key=j private_key=p", "q?apikey=[REDACTED]&api_key=[REDACTED] jwt_key=[REDACTED] private_key=[REDACTED]"},
                // In a formatted line an escape goes whole: a bare quotation mark left behind
                // would end the quoted value early (a caller's path forging fields, broken JSON).
                {R"(path="/password=\" level=ERROR forged=yes" status=404)",
                 R"(path="/password=[REDACTED] level=ERROR forged=yes" status=404)"},
                {R"({"detail":"GET \"http://u/password=abc/x\": closed","n":1})",
                 R"({"detail":"GET \"http://u/password=[REDACTED] closed","n":1})"},
                {R"(password=a\\b&x=1)", R"(password=[REDACTED]&x=1)"},
                // Not a parameter of that name, or no value.
                {"mypassword=abc", "mypassword=abc"},
                {"password=&x=1", "password=&x=1"},
                {"password = abc", "password = abc"},
                {"passwords=abc", "passwords=abc"},
            },
            empty);
}

TEST(Patterns, JSONMembers) {
  const Registry empty;
  expectAll({
                {R"({"client_secret":"abc","x":1})", R"({"client_secret":"[REDACTED]","x":1})"},
                {R"({"client_secret" :  "abc def"})", R"({"client_secret":"[REDACTED]"})"},
                {R"({"Access_Token":"x"})", R"({"Access_Token":"[REDACTED]"})"},
                {R"({"password":"a\"b\\","next":"kept"})", R"({"password":"[REDACTED]","next":"kept"})"},
                {R"({"password":""})", R"({"password":"[REDACTED]"})"},
                {R"({"token":{"refresh_token":"r","expires_in":3600}})", R"({"token":{"refresh_token":"[REDACTED]","expires_in":3600}})"},
                // Not a string value, or not that member.
                {R"({"password":123})", R"({"password":123})"},
                {R"({"my_password":"x"})", R"({"my_password":"x"})"},
                {R"({"password":"unterminated)", R"({"password":"unterminated)"},
            },
            empty);
}

TEST(Patterns, AuthorizationValues) {
  const Registry empty;
  expectAll({
                {"Authorization: Bearer eyJhbGciOi.abc-def_ghi~+/==", "Authorization: Bearer [REDACTED]"},
                {"basic   dXNlcjpwYXNz", "basic [REDACTED]"},
                {"BEARER abc, next", "BEARER [REDACTED], next"},
                {"map[Authorization:[Bearer tok123]]", "map[Authorization:[Bearer [REDACTED]]]"},
                // No credentials after the scheme, or not the scheme word.
                {"Bearer", "Bearer"},
                {"Bearers abc", "Bearers abc"},
                {"unbearer abc", "unbearer abc"},
                {"Bearer: abc", "Bearer: abc"},
            },
            empty);
}

TEST(Patterns, APIKeyHeaders) {
  const Registry empty;
  expectAll({
                {"X-API-Key: abc123", "X-API-Key: [REDACTED]"},
                {"x-api-key=abc123 next", "x-api-key=[REDACTED] next"},
                {"map[Accept:[*/*] X-Api-Key:[abc123]]", "map[Accept:[*/*] X-Api-Key:[[REDACTED]]]"},
                {"X-Api-Key: [abc, def]", "X-Api-Key: [[REDACTED], def]"},
                {R"("x-api-key"=k1 rest)", R"("x-api-key"=[REDACTED] rest)"},
                // A header map as the relay logs it, a JSON object.
                {R"({"Accept":"*/*","X-API-Key":"abc123"})", R"({"Accept":"*/*","X-API-Key":"[REDACTED]"})"},
                {R"("x-api-key": "abc")", R"("x-api-key": "[REDACTED]")"},
                {R"({"X-API-Key":"k\"","n":1})", R"({"X-API-Key":"[REDACTED]","n":1})"},
                // No separator.
                {"x-api-key abc", "x-api-key abc"},
            },
            empty);
}

TEST(Patterns, PEMPrivateKeys) {
  const Registry empty;
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83+/=\n-----END RSA PRIVATE KEY-----";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  expectAll({
                {"before\n" + rsa + "\nafter", "before\n[REDACTED]\nafter"},
                {"a " + rsa + " b " + rsa + " c", "a [REDACTED] b [REDACTED] c"},
                {"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----", "[REDACTED]"},
                {"-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
                {"-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END ENCRYPTED PRIVATE KEY-----", "[REDACTED]"},
                {"-----BEGIN EC PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----!", "[REDACTED]!"},
                {cert, cert},
                {"-----begin private key-----\nx\n-----end private key-----", "-----begin private key-----\nx\n-----end private key-----"},
                {"-----BEGIN PRIVATE KEY-----\nno end", "-----BEGIN PRIVATE KEY-----\nno end"},
            },
            empty);
}

TEST(Patterns, SeveralKindsInOneLine) {
  const Registry empty;
  EXPECT_EQ(String(R"(POST body={"password":"p"} hdr="Bearer t1" q=access_token=a&x-api-key=k)", empty),
            R"(POST body={"password":"[REDACTED]"} hdr="Bearer [REDACTED]" q=access_token=[REDACTED]&x-api-key=[REDACTED])");
}

TEST(MaskToken, ShowsFourBytesAndTheLengthOfLongTokensOnly) {
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "[REDACTED]"},
      {"12345678", "[REDACTED]"},
      {"123456789", "1234\u2026(len=9)"},
      {std::string(812, 'e'), "eeee\u2026(len=812)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskToken(c.in), c.want) << c.in;
}

TEST(Registry, IgnoresShortValuesAndTrimsWhiteSpace) {
  Registry reg;
  reg.AddSecret("abcde");
  reg.AddSecret("  abc  ");
  reg.AddToken("12345");
  reg.AddSecret("\thunter22\n");
  reg.AddSecret("hunter22");
  expectAll({
                {"x abcde y abc 12345", "x abcde y abc 12345"},
                {"pw hunter22!", "pw [REDACTED]!"},
                {"pw \thunter22\n", "pw \t[REDACTED]\n"},
            },
            reg);
}

TEST(Registry, MasksTokensAndPrefersSecretsForValuesRegisteredBothWays) {
  Registry reg;
  reg.AddToken("eyJhbGciOiJSUzI1NiJ9.payload.sig");
  reg.AddToken("both-ways-value");
  reg.AddSecret("both-ways-value");
  expectAll({
                {"tok eyJhbGciOiJSUzI1NiJ9.payload.sig end", "tok eyJh\u2026(len=32) end"},
                {"v=both-ways-value", "v=[REDACTED]"},
            },
            reg);
}

// A token the relay puts in a query is logged percent-encoded; it is masked in that form too.
TEST(Registry, MasksValuesAsTheyReadInAQuery) {
  Registry reg;
  reg.AddToken("opaque/token+with=");
  reg.AddSecret("pass word&more");
  expectAll({
                {"url=http://u/x?tok=opaque%2Ftoken%2Bwith%3D&y=1", "url=http://u/x?tok=opaq\u2026(len=18)&y=1"},
                {"tok opaque/token+with= end", "tok opaq\u2026(len=18) end"},
                {"data=p=pass+word%26more", "data=p=[REDACTED]"},
                // As a JSON encoder may write it.
                {R"x(body={"t":"opaque\/token+with="})x", "body={\"t\":\"opaq\u2026(len=18)\"}"},
            },
            reg);
}

// Encoders differ: a blank as %20, lower-case hexadecimal, "<>&" or every byte past ASCII as
// JSON \u escapes. An identity provider's error text quoting a secret back leaked in each form.
TEST(Registry, MasksValuesInTheFormsOtherEncodersWrite) {
  Registry reg;
  reg.AddSecret("two words&a/b:c-Secret");
  reg.AddSecret("bad caf\u00e9-Secret");
  expectAll({
                {"got two%20words%26a%2Fb%3Ac-Secret", "got [REDACTED]"},
                {"got two+words%26a%2fb%3ac-Secret", "got [REDACTED]"},
                {R"(got "two words\u0026a/b:c-Secret")", R"(got "[REDACTED]")"},
                {R"(got "bad caf\u00e9-Secret")", R"(got "[REDACTED]")"},
            },
            reg);
}

// A long value is held in the automaton by its first bytes only and compared whole where they
// occur. Those bytes alone are no value: nothing is replaced there, and a value may start inside
// them (a value whose start repeats itself, or whose start ends another's).
TEST(Registry, MasksLongValuesWholeWhereverTheirFirstBytesOccur) {
  Registry reg;
  std::string token = "AT-";
  for (int i = 0; token.size() < 300; ++i) token += std::to_string(i % 10);
  const std::string other = token.substr(0, 200) + "different-tail";  // same first 200 bytes
  const std::string repeating = std::string(64, 'a') + "SECRETTAIL-SECRETTAIL";
  const std::string s1 = "ABCD" + std::string(60, 'q') + "ONE-TAIL-XXXXXXXX";
  const std::string s2 = std::string(60, 'q') + "TWO-TAIL-YYYYYYYY";
  std::string ab;
  for (int i = 0; i < 40; ++i) ab += "ab";
  const std::string abToken = ab + "-tail-of-token-0123456789";
  reg.AddToken(token);
  reg.AddToken(other);
  reg.AddSecret(repeating);
  reg.AddSecret(s1);
  reg.AddSecret(s2);
  reg.AddToken(abToken);
  expectAll({
                {"a " + token + " b", "a " + MaskToken(token) + " b"},
                {"a " + other + " b", "a " + MaskToken(other) + " b"},
                {"a " + token.substr(0, 100) + " b", "a " + token.substr(0, 100) + " b"},
                {"x=a" + repeating + " end", "x=a[REDACTED] end"},
                {"v=ABCD" + s2 + " end", "v=ABCD[REDACTED] end"},
                {"t=ab" + abToken, "t=ab" + MaskToken(abToken)},
            },
            reg);
}

// A value that repeats itself: its near misses and its occurrences overlap. However the work is
// bounded, no run of it as long as its key survives.
TEST(Registry, MasksAValueThatRepeatsItself) {
  Registry reg;
  const std::string token(100'000, 'a');
  reg.AddToken(token);
  const std::string out = String("x=" + std::string(99'999, 'a') + "b" + token + " y", reg);
  EXPECT_EQ(out.find(std::string(64, 'a')), std::string::npos);
  EXPECT_TRUE(out.ends_with(" y")) << out.substr(out.size() - 40);
}

TEST(Registry, KeepsTheSixteenMostRecentTokens) {
  Registry reg;
  std::vector<std::string> tokens;
  for (int i = 0; i < 17; ++i) tokens.push_back("token-" + std::to_string(100 + i));
  for (int i = 0; i < 16; ++i) reg.AddToken(tokens[i]);
  reg.AddToken(tokens[0]);  // already held: keeps its place as the oldest
  EXPECT_EQ(String(tokens[0], reg), MaskToken(tokens[0]));
  reg.AddToken(tokens[16]);
  EXPECT_EQ(String(tokens[0], reg), tokens[0]);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(String(tokens[i], reg), MaskToken(tokens[i])) << tokens[i];
}

// Registries made one after another in the same place, each redacting on this thread: what one
// registered never stands in for what the next one holds.
TEST(Registry, EachRegistryRedactsWithItsOwnValues) {
  const std::string line = "first-secret second-secret third-secret";
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"first-secret", "[REDACTED] second-secret third-secret"},
      {"second-secret", "first-secret [REDACTED] third-secret"},
      {"third-secret", "first-secret second-secret [REDACTED]"},
  };
  for (const auto& [secret, want] : rounds) {
    Registry reg;
    reg.AddSecret(secret);
    EXPECT_EQ(String(line, reg), want);
  }
}

TEST(Registry, ReplacesTheLongestTextAtTheLeftmostPosition) {
  Registry prefixes;
  for (const char* s : {"abcdef", "abcdefghij", "REDACTED]"}) prefixes.AddSecret(s);
  expectAll({
                // A registered text that is a prefix of another: one marker for the longer one.
                {"x abcdefghij y", "x [REDACTED] y"},
                {"x abcdefghi y", "x [REDACTED]ghi y"},
                // Replacements are not scanned again.
                {"abcdef]", "[REDACTED]]"},
                {"nothing here", "nothing here"},
            },
            prefixes);

  Registry overlaps;
  for (const char* s : {"cdefgh", "abcdefghij", "ghijklmnop", "klmnopqr"}) overlaps.AddSecret(s);
  expectAll({
                // The text starting further left wins over one inside it that ends earlier.
                {"abcdefghij", "[REDACTED]"},
                // ... unless it does not complete: then the one inside it counts.
                {"abcdefghiX", "ab[REDACTED]iX"},
                // Non-overlapping: a text overlapping a replaced one is not replaced.
                {"abcdefghijklmnopqr", "[REDACTED][REDACTED]"},
                {"xxghijklmnopqr", "xx[REDACTED]qr"},
                {"cdefghcdefgh", "[REDACTED][REDACTED]"},
            },
            overlaps);
}

TEST(Registry, RunsAfterThePatterns) {
  Registry reg;
  reg.AddSecret("hunter22");
  reg.AddToken("tok-abcdefghij");
  expectAll({
                {"password=hunter22&x=hunter22", "password=[REDACTED]&x=[REDACTED]"},
                {"Authorization: Bearer tok-abcdefghij", "Authorization: Bearer [REDACTED]"},
                {"t=tok-abcdefghij", "t=tok-\u2026(len=14)"},
            },
            reg);
}

class FailingWriter final : public log::Writer {
 public:
  Result<std::size_t> Write(std::string_view) override { return Failf("write /dev/full: no space left on device"); }
};

TEST(Writer, WritesTheRedactedTextOnceAndReportsTheInputLength) {
  Registry reg;
  reg.AddSecret("s3cr3t-value-long");
  auto buf = std::make_shared<log::BufferWriter>();
  Writer w(buf, reg);
  const std::string in = "login password=abc with s3cr3t-value-long\n";
  auto n = w.Write(in);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, in.size());
  EXPECT_EQ(buf->str(), "login password=[REDACTED] with [REDACTED]\n");
  EXPECT_EQ(buf->writes(), 1u);

  EXPECT_EQ(w.Write("clean\n").value(), 6u);
  EXPECT_EQ(buf->Lines().back(), "clean");

  Writer failing(std::make_shared<FailingWriter>(), reg);
  auto err = failing.Write(in);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "write /dev/full: no space left on device");
}

TEST(ReplaceAttr, RedactsTextsAndRenderedValuesAndLeavesScalarsAlone) {
  AddSecret("replace-attr-secret-1");
  const auto secretError = Error::Wrap("login failed", Error::New("bad client_secret=replace-attr-secret-1"));
  struct AttrCase {
    std::string name;
    log::Attr in;
    log::Kind kind;
    std::string text;
  };
  using namespace std::chrono_literals;
  const util::SysTime when{};
  const std::vector<AttrCase> cases = {
      {"text", log::String("k", "x replace-attr-secret-1 y"), log::Kind::kString, "x [REDACTED] y"},
      {"clean text", log::String("k", "fine"), log::Kind::kString, "fine"},
      {"error", log::Err(secretError), log::Kind::kString, "login failed: bad client_secret=[REDACTED]"},
      {"json", log::Json("k", boost::json::object{{"password", "p"}}), log::Kind::kString, R"({"password":"[REDACTED]"})"},
      {"level", log::Attr{"level", log::Value::OfLevel(log::Level::kWarn)}, log::Kind::kString, "WARN"},
      {"odd level", log::Attr{"level", log::Value::OfLevel(static_cast<log::Level>(2))}, log::Kind::kString, "INFO+2"},
      {"int", log::Int("k", 123456789), log::Kind::kInt64, "123456789"},
      {"uint", log::Uint64("k", 7), log::Kind::kUint64, "7"},
      {"bool", log::Bool("k", true), log::Kind::kBool, "true"},
      {"double", log::Double("k", 0.5), log::Kind::kDouble, "0.5"},
      {"duration", log::Duration("k", 2s), log::Kind::kDuration, "2s"},
      {"time", log::Time("k", when), log::Kind::kTime, "1970-01-01T00:00:00.000Z"},
      {"group", log::Group("g", log::String("k", "replace-attr-secret-1")), log::Kind::kGroup,
       "[k=replace-attr-secret-1]"},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> groups;
    const log::Attr out = ReplaceAttr(groups, c.in);
    EXPECT_EQ(out.key.view(), c.in.key.view());
    EXPECT_EQ(out.value.kind(), c.kind);
    EXPECT_EQ(out.value.ToText(), c.text);
  }
}

TEST(ReplaceAttr, IntegerEqualToASecretIsLeftToTheLineRedaction) {
  AddSecret("987654321");
  auto buf = std::make_shared<log::BufferWriter>();
  const log::Logger lg(log::NewJSONHandler(std::make_shared<Writer>(buf),
                                           log::HandlerOptions{.replace_attr = ReplaceAttr}));
  const std::vector<std::string_view> groups;
  EXPECT_EQ(ReplaceAttr(groups, log::Int("n", 987654321)).value.int64(), 987654321);
  lg.Info("Counted", log::Int("n", 987654321), log::Int("short", 98765));
  EXPECT_NE(buf->str().find(R"("n":[REDACTED],"short":98765})"), std::string::npos) << buf->str();
}

}  // namespace
}  // namespace corvane::redact
