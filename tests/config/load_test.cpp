/*
 * Exercises the way from configuration text or file to a Config: the JSON reader with its error
 * messages, the decoding rules for keys, nulls and numbers, the secrets manager entries, and
 * ReadFile. Parse receives text and an optional override callback; it decodes, runs the callback,
 * then checks and fills in defaults, and the tests observe each of these stages from outside.
 * Error texts are compared in full, since they include paths and byte offsets that a user relies
 * on. The file tests use a temporary directory and do not involve Parse.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/decode.hpp"
#include "helpers.hpp"

namespace corvane::config {
namespace {

using testing::kMinimal;
using testing::LoadError;
using testing::Patched;

// The name is printed on failure in place of the data, which can be 200000 characters long or hold
// bytes that are not valid text.
struct LoadCase {
  const char* name;
  std::string data;
  std::string error;  // full text of Parse's error
};

// Builds a vault entry with more members at its end. The extra text has to begin with a comma or
// be empty, as it is pasted right after the address. The doubled braces are fmt's way of writing
// single ones.
std::string vaultEntry(std::string_view extra) {
  return fmt::format(R"({{"type": "hashicorp_vault", "address": "http://vault:8200"{}}})", extra);
}

// Everything the reader rejects, with the exact text the operator sees.
TEST(LoadTest, RejectsWithReaderErrors) {
  // Far above the limit of 10000 levels, so the reader must stop by count before the end. The
  // expected offsets follow from what precedes the brackets: under jwt_claims the first one is at
  // offset 31 and three objects are open, so the 9998th, at 31 + 9997 = 10028, is level 10001.
  // Under "bogus" it starts at 10 with one level open: 10 + 9999 = 10009.
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  // The rows also settle which error wins. Syntax is judged for the complete first value before
  // its fields are decoded, so a broken "port" hides an earlier unknown key. Decoding errors are
  // reported in file order and come before complaints about trailing data. Text after the object
  // gets the same message whether or not it is valid JSON. An integer field refuses 1e3 although
  // its value is whole, and an unknown key is reported by its bare name, while type errors give
  // the full path.
  const LoadCase cases[] = {
      {"empty file", "", "failed to parse config: EOF"},
      {"blank file", " \n\t\r\n", "failed to parse config: EOF"},
      {"cut short", R"({"port": 8080, "relay": {)", "failed to parse config: unexpected EOF"},
      {"array at top", "[]", "failed to parse config: json: cannot unmarshal array into a value of type object"},
      {"number at top", "42", "failed to parse config: json: cannot unmarshal number 42 into a value of type object"},
      // null decodes as an empty object, so the rules report what is missing.
      {"null at top", "null", R"(invalid relay configuration: relay.url is required in "passthrough" mode)"},
      {"string at top", R"("x")", "failed to parse config: json: cannot unmarshal string into a value of type object"},
      {"unknown root key", Patched(R"({"prot": 1})"), R"(failed to parse config: json: unknown field "prot")"},
      {"unknown relay key", Patched(R"({"relay": {"urll": "x"}})"), R"(failed to parse config: json: unknown field "urll")"},
      {"unknown login key", Patched(R"({"login": {"url": "http://idp", "user_name": "a"}})"),
       R"(failed to parse config: json: unknown field "user_name")"},
      {"unknown server key", Patched(R"({"server": {"timeout": 1}})"), R"(failed to parse config: json: unknown field "timeout")"},
      {"unknown token key", Patched(R"({"token": {"lifetime": 1}})"), R"(failed to parse config: json: unknown field "lifetime")"},
      {"unknown tls key", Patched(R"({"tls": {"ca": "x"}})"), R"(failed to parse config: json: unknown field "ca")"},
      {"unknown health key", Patched(R"({"health": {"path": "/h"}})"), R"(failed to parse config: json: unknown field "path")"},
      {"unknown key of another manager kind", Patched(R"({"secrets_managers": {"v": )" + vaultEntry(R"(, "region": "eu")") + "}}"),
       R"(failed to parse config: json: unknown field "region")"},
      {"unknown key in vault auth",
       Patched(R"({"secrets_managers": {"v": )" + vaultEntry(R"(, "auth": {"type": "token", "bogus": 1})") + "}}"),
       R"(failed to parse config: json: unknown field "bogus")"},
      {"nested kind record", Patched(R"({"secrets_managers": {"a": {"type": "aws_secrets_manager", "aws_config": {"region": "eu"}}}})"),
       R"(failed to parse config: json: unknown field "aws_config")"},
      {"manager kind in capitals", Patched(R"({"secrets_managers": {"a": {"type": "AWS_SECRETS_MANAGER"}}})"),
       "failed to parse config: unknown secret manager type: AWS_SECRETS_MANAGER"},
      {"manager without kind", Patched(R"({"secrets_managers": {"a": {"region": "eu"}}})"),
       "failed to parse config: unknown secret manager type: "},
      {"manager entry not an object", Patched(R"({"secrets_managers": {"a": "aws"}})"),
       "failed to parse config: json: cannot unmarshal string into field secrets_managers.a of type object"},
      {"manager kind not a text", Patched(R"({"secrets_managers": {"a": {"type": 1}}})"),
       "failed to parse config: json: cannot unmarshal number 1 into field secrets_managers.a.type of type text"},
      {"text for integer", R"({"port": "8080"})", "failed to parse config: json: cannot unmarshal string into field port of type integer"},
      {"fraction for integer", R"({"port": 2.5})", "failed to parse config: json: cannot unmarshal number 2.5 into field port of type integer"},
      {"exponent for integer", R"({"relay": {"timeout": 1e3}})",
       "failed to parse config: json: cannot unmarshal number 1e3 into field relay.timeout of type integer"},
      {"above int64", R"({"port": 9223372036854775808})",
       "failed to parse config: json: cannot unmarshal number 9223372036854775808 into field port of type integer"},
      {"below int64", R"({"admin_port": -9223372036854775809})",
       "failed to parse config: json: cannot unmarshal number -9223372036854775809 into field admin_port of type integer"},
      {"huge number", R"({"token": {"refresh_at": 1e400}})",
       "failed to parse config: json: cannot unmarshal number 1e400 into field token.refresh_at of type number"},
      {"huge number in claims", R"({"login": {"jwt_claims": {"n": [1, -1e400]}}})",
       "failed to parse config: json: cannot unmarshal number -1e400 into field login.jwt_claims.n[1] of type number"},
      {"text for bool", R"({"relay": {"pushheaders": "yes"}})",
       "failed to parse config: json: cannot unmarshal string into field relay.pushheaders of type bool"},
      {"bool for optional bool is fine, number is not", R"({"health": {"enabled": 1}})",
       "failed to parse config: json: cannot unmarshal number 1 into field health.enabled of type bool"},
      {"text for list", R"({"trusted_proxies": "10.0.0.1"})",
       "failed to parse config: json: cannot unmarshal string into field trusted_proxies of type list of texts"},
      {"number in list", R"({"trusted_proxies": ["10.0.0.1", 7]})",
       "failed to parse config: json: cannot unmarshal number 7 into field trusted_proxies[1] of type text"},
      {"number in header map", R"({"relay": {"headers": {"X-Count": 1}}})",
       "failed to parse config: json: cannot unmarshal number 1 into field relay.headers.X-Count of type text"},
      {"list for section", R"({"login": []})", "failed to parse config: json: cannot unmarshal array into field login of type object"},
      {"object for text", R"({"host": {}})", "failed to parse config: json: cannot unmarshal object into field host of type text"},
      {"first error wins", R"({"port": "x", "bogus": 1})",
       "failed to parse config: json: cannot unmarshal string into field port of type integer"},
      {"syntax error beats an earlier unknown key", R"({"bogus": 1, "port": })",
       "failed to parse config: invalid JSON at offset 21: syntax error"},
      {"invalid UTF-8 in a text", "{\"host\": \"a\xff\"}",
       "failed to parse config: invalid JSON at offset 11: invalid UTF-8 or misplaced byte 0xff"},
      {"truncated UTF-8 sequence", "{\"host\": \"\xc3(\"}",
       "failed to parse config: invalid JSON at offset 10: invalid UTF-8 or misplaced byte 0xc3"},
      {"garbage bytes", "\x89PNG\r\n", "failed to parse config: invalid JSON at offset 0: invalid UTF-8 or misplaced byte 0x89"},
      {"byte order mark", "\xEF\xBB\xBF{}", "failed to parse config: invalid JSON at offset 0: invalid UTF-8 or misplaced byte 0xef"},
      {"raw line break in a text", "{\"host\": \"a\nb\"}",
       "failed to parse config: invalid JSON at offset 11: unexpected control character 0x0a"},
      {"bad literal", R"({"debug": tru})", "failed to parse config: invalid JSON at offset 10: syntax error"},
      {"comment", "{/* no */}", "failed to parse config: invalid JSON at offset 1: syntax error"},
      {"deep nesting", R"({"login": {"jwt_claims": {"x": )" + deepArray + "}}}",
       "failed to parse config: invalid JSON at offset 10028: nesting deeper than 10000 levels"},
      {"deep nesting under an unknown key", R"({"bogus": )" + deepArray + "}",
       "failed to parse config: invalid JSON at offset 10009: nesting deeper than 10000 levels"},
      {"deep nesting at top", deepArray, "failed to parse config: invalid JSON at offset 10000: nesting deeper than 10000 levels"},
      {"two objects", std::string(kMinimal) + "{}", "failed to parse config: unexpected data after the configuration object"},
      {"stray brace", std::string(kMinimal) + "\n}", "failed to parse config: unexpected data after the configuration object"},
      {"syntax error after the object", std::string(kMinimal) + " ,,", "failed to parse config: unexpected data after the configuration object"},
      {"garbage after the object", std::string(kMinimal) + "\n\xff", "failed to parse config: unexpected data after the configuration object"},
      {"bad first value beats trailing data", R"({"bogus": 1} {)", R"(failed to parse config: json: unknown field "bogus")"},
  };
  for (const LoadCase& c : cases) {
    // EXPECT lets the remaining rows run. An input that loads by mistake yields "" from LoadError
    // and so fails against the expected text.
    EXPECT_EQ(LoadError(c.data), c.error) << c.name;
  }
}

// The outer message carries the "failed to parse config" prefix, while the reader's own message
// stays available as a cause, without it.
TEST(LoadTest, ParseErrorKeepsTheReaderErrorWrapped) {
  auto r = Parse(R"({"bogus": 1})", {});
  ASSERT_FALSE(r);
  // Fatal, because the next line takes the first cause.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), R"(json: unknown field "bogus")");
}

// Blanks and line breaks after the object are skipped, where any of the non-blank endings in the
// table of rejected inputs is an error.
TEST(LoadTest, TrailingBlankLinesLoad) {
  auto r = Parse(std::string(kMinimal) + "\n\n \t\r\n", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Port, 8080);
}

// Keys match exactly first, then without regard to case; the later of two values wins, and a
// repeated section is decoded over the earlier one.
TEST(LoadTest, KeyMatchingAndRepetition) {
  // Holds each kind of repetition once: a number, a section in two spellings, a map inside a
  // section, a list, and a text followed by null.
  auto r = Parse(R"({
    "PORT": 1, "Port": 8080,
    "APIKEY": "k",
    "Relay": {"URL": "http://first.example", "FixedToken": "t"},
    "relay": {"url": "http://second.example", "headers": {"A": "1", "B": "2"}},
    "relay": {"headers": {"A": "3"}},
    "trusted_proxies": ["10.0.0.1", "10.0.0.2"],
    "trusted_proxies": ["10.0.0.3"],
    "host": "a", "host": null
  })",
                 {});
  ASSERT_TRUE(r) << r.error().message();
  // "PORT" and "Port" both match the key port, and the later one counts.
  EXPECT_EQ(r->Port, 8080);
  EXPECT_EQ(r->APIKey, "k");
  EXPECT_EQ(r->Relay.URL, "http://second.example");
  // Comes from the first "Relay" section. The two later sections do not mention it, so decoding
  // over the earlier result leaves it in place.
  EXPECT_EQ(r->Relay.FixedToken, "t");
  // Maps merge by key across repeated sections: A is overwritten by the last one and B survives
  // from the one before.
  EXPECT_EQ(r->Relay.Headers, (StringMap{{"A", "3"}, {"B", "2"}}));
  // Lists are replaced as a whole, unlike maps, so the first two addresses are gone.
  EXPECT_EQ(r->TrustedProxies, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(r->Host, "a");  // null leaves a text as it is
}

// A null is treated as if the key had not been written, so defaults still apply afterwards.
// Patched keeps nulls in the text and does not delete the key, which means that the reader really
// sees them.
TEST(LoadTest, NullLeavesZeroValues) {
  auto r = Parse(Patched(R"({"login": null, "refresh": null, "access_log": null, "trusted_proxies": null,
                              "health": {"enabled": null}, "token": {"expiry_buffer": null, "background_refresh": null},
                              "server": null, "secrets_managers": null, "relay": {"headers": null, "timeout": null}})"),
                 {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Login.has_value());
  EXPECT_FALSE(r->Refresh.has_value());
  // No value at all is stored, and an absent switch means enabled.
  EXPECT_TRUE(r->AccessLogEnabled());
  EXPECT_TRUE(r->Health.IsEnabled());
  // Null gives the default of 10 seconds, whereas an explicit 0 would be kept as 0.
  EXPECT_EQ(r->Token.ExpiryBufferDuration(), std::chrono::seconds(10));
  EXPECT_TRUE(r->Token.BackgroundRefreshEnabled());
  EXPECT_TRUE(r->TrustedProxies.empty());
  // The null leaves the timeout at zero, and the later default turns that into 60.
  EXPECT_EQ(r->Relay.Timeout, 60);

  // null after a value empties optional values, lists and maps.
  auto t = Parse(R"({"port": 8080, "relay": {"url": "http://u", "fixedtoken": "t", "headers": {"A": "1"}, "headers": null},
                     "login": {"url": "http://idp"}, "login": null,
                     "access_log": false, "access_log": null,
                     "trusted_proxies": ["10.0.0.1"], "trusted_proxies": null})",
                 {});
  // This input still has its fixed token and url, because the nulls empty only the header map, the
  // login section, the switch and the list.
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->Relay.Headers.empty());
  EXPECT_FALSE(t->Login.has_value());
  // The earlier false is forgotten, so the switch is back to its default of enabled. A plain text
  // such as host behaves differently and keeps its earlier value when null follows.
  EXPECT_TRUE(t->AccessLogEnabled());
  EXPECT_TRUE(t->TrustedProxies.empty());
}

TEST(LoadTest, IntegerBounds) {
  // The largest signed 64-bit value. One more, 9223372036854775808, is refused in the table of
  // rejected inputs.
  auto r = Parse(Patched(R"({"max_request_body_bytes": 9223372036854775807, "token": {"default_lifetime": 0}})"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MaxRequestBodyBytes, INT64_MAX);
  // -0 is a whole number.
  auto z = Parse(R"({"port": 8080, "admin_port": -0, "relay": {"url": "http://u", "fixedtoken": "t"}})", {});
  ASSERT_TRUE(z) << z.error().message();
  // The minus sign must not make it count as a fraction or as a negative port.
  EXPECT_EQ(z->AdminPort, 0);
}

// Claims have no fixed shape, so they are kept as generic JSON values. Each number in them is
// stored as a double, whether or not it was written with a fraction.
TEST(LoadTest, ClaimsKeepGenericValuesWithDoubles) {
  auto r = Parse(Patched(R"({"login": {"url": "http://idp", "grant_type": "jwt",
      "jwt_claims": {"n": 5, "big": 12345678901234567890, "f": 0.1, "tiny": 1e-400, "sub": 5e-324, "o": {"k": [true, null, "s", {"d": 1}], "k": [2]}}}})"),
                 {});
  ASSERT_TRUE(r) << r.error().message();
  const auto& claims = r->Login->JWTClaims;
  // Fatal, since at() throws on a missing key and would end the test with a less useful message.
  ASSERT_EQ(claims.size(), 6u);
  EXPECT_TRUE(claims.at("n").is_double());
  EXPECT_EQ(claims.at("n").as_double(), 5.0);
  // Above the signed 64-bit range, but a double can hold it after rounding. The literal on the
  // right is rounded in the same way, so exact comparison works.
  EXPECT_EQ(claims.at("big").as_double(), 12345678901234567890.0);
  EXPECT_EQ(claims.at("f").as_double(), 0.1);
  // Too small for a double becomes 0 and is accepted, while too large, such as 1e400, is an error.
  EXPECT_EQ(claims.at("tiny").as_double(), 0.0);
  // The smallest positive double; flushing tiny numbers to zero would lose it.
  EXPECT_EQ(claims.at("sub").as_double(), std::numeric_limits<double>::denorm_min());
  // Inside a claim a repeated key replaces the earlier value, so nothing of the first, mixed list
  // remains. The expected text says 2.0 because boost would parse 2 as an integer, which does not
  // equal a double value.
  EXPECT_EQ(claims.at("o"), boost::json::parse(R"({"k": [2.0]})"));
}

// A claim nested as deep as the reader allows loads, and the configuration holding it can be
// copied and destroyed.
TEST(LoadTest, DeepestAcceptedClaim) {
  // With a limit of 10000 this makes 9997 nested arrays, so the innermost one sits exactly on the
  // last permitted level.
  const size_t depth = internal::kMaxDepth - 3;  // root, login and jwt_claims take three levels
  std::string data = R"({"port": 8080, "relay": {"url": "http://u", "fixedtoken": "t"}, "login": {"url": "http://idp", "grant_type": "jwt", "jwt_claims": {"x": )";
  data += std::string(depth, '[') + std::string(depth, ']') + "}}}";
  auto r = Parse(data, {});
  ASSERT_TRUE(r) << r.error().message();
  // Copying walks the whole nested value, and so does destroying both objects at the end of the
  // test; either would show a stack problem here.
  Config copy = *r;
  const boost::json::value* v = &copy.Login->JWTClaims.at("x");
  size_t seen = 0;
  // Steps down through first elements in a loop and stops at the innermost array, which is empty.
  while (v->is_array() && !v->as_array().empty()) {
    v = &v->as_array()[0];
    ++seen;
  }
  // One less than the number of arrays, because the last has nothing to step into: [[[]]] has
  // three arrays and two steps.
  EXPECT_EQ(seen, depth - 1);
}

// The type of an entry decides which of the three kind-specific records is created and which keys
// are allowed; the other two records stay unset. Keys inside an entry ignore case too, as
// "PROFILE" shows.
TEST(LoadTest, SecretsManagerEntries) {
  auto r = Parse(Patched(R"({"secrets_managers": {
      "aws": {"type": "aws_secrets_manager", "region": "eu-west-1", "PROFILE": "ops"},
      "vault": {"type": "hashicorp_vault", "address": "http://vault:8200", "kv_version": 2, "namespace": "ns", "mount": "kv",
                "auth": {"type": "approle", "mount": "ar", "role_id": "r", "secret_id_env": "SID"}},
      "az": {"type": "azure_key_vault", "vault_url": "https://kv.vault.azure.net", "client_id": "c"},
      "again": {"type": "azure_key_vault", "vault_url": "https://one"},
      "again": {"type": "aws_secrets_manager"}}})"),
                 {});
  ASSERT_TRUE(r) << r.error().message();
  const auto& m = r->SecretsManagers;
  // Five entries in the text but four aliases, since "again" occurs twice.
  ASSERT_EQ(m.size(), 4u);

  // The map holds pointer-like entries, and at() throws for an unknown alias, so the dereference
  // is reached only for one that was decoded.
  const auto& aws = *m.at("aws");
  EXPECT_EQ(aws.Type, "aws_secrets_manager");
  ASSERT_TRUE(aws.AWSConfig);
  EXPECT_EQ(aws.AWSConfig->Region, "eu-west-1");
  EXPECT_EQ(aws.AWSConfig->Profile, "ops");
  // True if either record exists, so a single check rules out both.
  EXPECT_FALSE(aws.VaultConfig || aws.AzureConfig);

  const auto& vault = *m.at("vault");
  ASSERT_TRUE(vault.VaultConfig);
  EXPECT_FALSE(vault.AWSConfig || vault.AzureConfig);
  EXPECT_EQ(vault.VaultConfig->Address, "http://vault:8200");
  EXPECT_EQ(vault.VaultConfig->KVVersion, 2);
  EXPECT_EQ(vault.VaultConfig->Namespace, "ns");
  EXPECT_EQ(vault.VaultConfig->Mount, "kv");
  // The auth block is optional within the vault record and has to be present before its fields are
  // read.
  ASSERT_TRUE(vault.VaultConfig->Auth);
  EXPECT_EQ(vault.VaultConfig->Auth->Type, "approle");
  EXPECT_EQ(vault.VaultConfig->Auth->Mount, "ar");
  EXPECT_EQ(vault.VaultConfig->Auth->RoleID, "r");
  // Holds the name of an environment variable as written; it is not looked up while loading.
  EXPECT_EQ(vault.VaultConfig->Auth->SecretIDEnv, "SID");

  const auto& az = *m.at("az");
  ASSERT_TRUE(az.AzureConfig);
  EXPECT_EQ(az.AzureConfig->VaultURL, "https://kv.vault.azure.net");
  EXPECT_EQ(az.AzureConfig->ClientID, "c");

  // A repeated alias is decoded afresh: nothing of the earlier entry remains.
  const auto& again = *m.at("again");
  // Differs from a repeated section like relay, which keeps what the later one leaves out. Mixing
  // two kinds would leave an entry with records of both.
  EXPECT_EQ(again.Type, "aws_secrets_manager");
  EXPECT_TRUE(again.AWSConfig);
  EXPECT_FALSE(again.AzureConfig);
}

// Calls the decoder of a single entry directly. Its messages lack the prefix that Parse adds. The
// kind is found wherever it stands in the object, so "region" may come before "type", and of
// "type" and "Type" the later one decides.
TEST(LoadTest, SecretsManagerUnmarshalJSON) {
  struct Case {
    std::string_view data;
    // Empty when the entry must decode.
    std::string error;
  };
  const Case cases[] = {
      {R"({"region": "eu", "type": "aws_secrets_manager"})", ""},
      {R"({"type": "azure_key_vault", "Type": "aws_secrets_manager"})", ""},
      {R"({"type": "hashicorp_vault", "vault_url": "x"})", R"(json: unknown field "vault_url")"},
      {R"({"type": "aws_secrets_manager"} x)", "unexpected data after the entry"},
      {R"({"type": "aws_secrets_manager",)", "unexpected EOF"},
      {R"({"type": "gcp"})", "unknown secret manager type: gcp"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const Case& c : cases) {
    // Starts empty for each row, so a record left by an earlier row cannot satisfy the checks.
    SecretsManagerConfig s;
    auto r = s.UnmarshalJSON(c.data);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.data;
    if (r) {
      // Both accepted rows end as this kind; the second one does so although it names
      // azure_key_vault first.
      EXPECT_EQ(s.Type, "aws_secrets_manager");
      EXPECT_TRUE(s.AWSConfig && !s.AzureConfig);
    }
  }
}

TEST(LoadTest, OverridesRunBeforeCheck) {
  // The override turns an invalid file into a valid one, and its changes see the defaults.
  auto r = Parse(R"({"port": 0, "relay": {"url": "http://u", "fixedtoken": "t"}})", [](Config& c) {
    // Still empty because defaults are filled in after the callback. An override therefore cannot
    // tell a default from a missing value, and anything it sets takes part in normalising.
    EXPECT_EQ(c.LogLevel, "");
    c.Port = 9000;
    c.LogLevel = "DEBUG";
  });
  ASSERT_TRUE(r) << r.error().message();
  // The file's port 0 was not judged before the callback replaced it.
  EXPECT_EQ(r->Port, 9000);
  EXPECT_EQ(r->LogLevel, "debug");
  // Follows from the overridden level, as Debug is set to agree with LogLevel during the check.
  EXPECT_TRUE(r->Debug);
}

// Gives each test its own directory, so runs at the same time do not share files.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place; a pointer to a
    // literal would not do.
    char tmpl[] = "/tmp/corvane-config-XXXXXX";
    // A fatal failure in SetUp makes the test framework skip the test body.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The contents go first, since rmdir removes only empty directories. Results are ignored,
  // because a test that stopped early may not have created the file or the subdirectory.
  void TearDown() override {
    std::remove((dir_ + "/cfg.json").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsWholeFileOrNamesPathAndCause) {
  const std::string path = dir_ + "/cfg.json";
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  // The file does not exist yet at this point; it is written further down, so the order of the
  // parts matters.
  EXPECT_EQ(missing.error().message(), "failed to open config file: open " + path + ": no such file or directory");

  // A directory can be opened for reading, and the failure comes with the first read. That is why
  // the message says "read" here and "open" for the missing file.
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  auto dir = ReadFile(dir_ + "/sub");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to open config file: read " + dir_ + "/sub: is a directory");

  // Long enough that a reader working in modest blocks needs several of them. The different text
  // at the end shows whether the last part arrived.
  std::string content(200000, 'x');
  content += "\n{\"end\": true}";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadFile opens it.
  std::ofstream(path, std::ios::binary) << content;
  auto ok = ReadFile(path);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, content);
}

// /dev/zero never reports an end and its size says nothing useful, so the limit has to be enforced
// while reading. Without it this test would not return but use up memory.
TEST(ReadFileLimit, EndlessSourceEndsInAnError) {
  auto endless = ReadFile("/dev/zero");
  ASSERT_FALSE(endless);
  // Built from kMaxConfigFileBytes, so raising the limit needs no change here.
  EXPECT_EQ(endless.error().message(),
            fmt::format("failed to open config file: read /dev/zero: file is larger than {} bytes",
                        kMaxConfigFileBytes));
}

}  // namespace
}  // namespace corvane::config
