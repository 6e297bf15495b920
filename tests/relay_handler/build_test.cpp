/*
 * Checks the steps that turn an incoming request into the outbound one, calling them directly with
 * fixed inputs and no sockets. The tests follow the order of that work: method and body kind,
 * query parsing and encoding, finding and resolving the target URL, then filling the body or the
 * target's query. Most are tables whose rows name an input and the exact text expected, so a
 * change in ordering or escaping shows up as a failing row. The body, query and substitution tests
 * share one set of template values, and the URL tests share a small host matcher.
 */
#include "relay/handlers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

namespace json = util::json;

// The configured method is trimmed and matched without regard to case. The word inherit takes the
// caller's method in upper case, so " InHeRiT " with patch gives PATCH. A blank setting means GET
// whatever the caller sent, and a name outside the usual set, such as PURGE, passes through.
TEST(RelayMethod, Table) {
  const struct {
    std::string configured, incoming, want;
  } cases[] = {
      {"inherit", "delete", "DELETE"}, {" InHeRiT ", "patch", "PATCH"}, {"", "POST", "GET"},
      {"  \t", "PUT", "GET"},          {"post", "GET", "POST"},         {" put ", "GET", "PUT"},
      {"PURGE", "GET", "PURGE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayMethod(c.configured, c.incoming), c.want) << '"' << c.configured << "\" / " << c.incoming;
  }
}

// The type matters only for the methods that carry a body here: POST, PUT and PATCH rows can give
// kJSON or kForm, while GET and DELETE give kOther even for application/json. A charset suffix
// does not change the kind.
TEST(BodyKind, DecidedOnTheOutboundMethodAndExactType) {
  const struct {
    std::string method, type;
    BodyKind want;
  } cases[] = {
      {"POST", "application/json", BodyKind::kJSON},
      {"PUT", "application/json; charset=utf-8", BodyKind::kJSON},
      {"PATCH", "application/x-www-form-urlencoded", BodyKind::kForm},
      {"POST", "application/x-www-form-urlencoded; charset=utf-8", BodyKind::kForm},
      {"GET", "application/json", BodyKind::kOther},  // the incoming method plays no part
      {"DELETE", "application/json", BodyKind::kOther},
      {"POST", "Application/JSON", BodyKind::kOther},  // substring test with exact case
      {"POST", "text/plain", BodyKind::kOther},
      {"POST", "", BodyKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyKind(c.method, c.type), c.want) << c.method << " " << c.type;
  }
}

// A false result does not mean an empty map: the malformed pair is dropped and parsing goes on.
// For "a=%zz&b=1" the bad escape costs the pair a, yet b=1 is stored. A semicolon spoils its whole
// pair, empty pieces between ampersands are skipped, and a name without an equals sign gets one
// empty value.
TEST(ParseQuery, PairsAndMalformedPairs) {
  const struct {
    std::string raw;
    FormValues want;
    bool ok;
  } cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, true},
      {"a+b=c+d%20e%2B", {{"a b", {"c d e+"}}}, true},
      {"&&flag&=x", {{"flag", {""}}, {"", {"x"}}}, true},
      {"a=%zz&b=1", {{"b", {"1"}}}, false},
      {"a=1%2&b=1", {{"b", {"1"}}}, false},
      {"a=%", {}, false},
      {"a;b=1&c=2", {{"c", {"2"}}}, false},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    FormValues got;
    EXPECT_EQ(parseQuery(c.raw, got), c.ok) << c.raw;
    // The map is compared for failing rows too, which is what pins down that good pairs survive a
    // bad neighbour.
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

TEST(EncodeQuery, SortedNamesAndQueryEscaping) {
  // The hex escape \xa9 ends at the tilde because that is not a hex digit. Putting a digit or a
  // letter from a to f there would change the byte.
  const FormValues v = {{"b", {"1"}}, {"a b", {"x&y=z", "\xc3\xa9~-_."}}, {"c", {""}}};
  // Names come out sorted while the values of one name keep their order, so both "a b" values
  // precede b and c. A space becomes a plus, the ampersand and equals sign inside a value are
  // escaped so they cannot split the pair, and an empty value still writes "c=".
  EXPECT_EQ(encodeQuery(v), "a+b=x%26y%3Dz&a+b=%C3%A9~-_.&b=1&c=");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(TakeTargetParam, PrecedenceAndRemoval) {
  // Query over form over JSON; the parameter leaves every source that had it.
  FormValues query = {{"external_url", {"https://q.example", "https://q2.example"}}, {"keep", {"1"}}};
  FormValues form = {{"external_url", {"https://f.example"}}, {"other", {"2"}}};
  json::Object obj = {{"external_url", "https://j.example"}, {"n", 3}};
  // The sources are edited in place. The form and the object are passed as pointers, since a
  // request may have neither kind of body.
  auto [value, found] = takeTargetParam("external_url", query, &form, &obj);
  // The query held two values for the name: the first is returned, and the check on query below
  // shows that both are gone.
  EXPECT_EQ(value, "https://q.example");
  EXPECT_TRUE(found);
  EXPECT_EQ(query, (FormValues{{"keep", {"1"}}}));
  EXPECT_EQ(form, (FormValues{{"other", {"2"}}}));
  EXPECT_EQ(obj, (json::Object{{"n", 3}}));

  FormValues q2;
  FormValues f2 = {{"u", {"https://f.example"}}};
  EXPECT_EQ(takeTargetParam("u", q2, &f2, nullptr), std::make_pair(std::string("https://f.example"), true));
  EXPECT_TRUE(f2.empty());

  FormValues q3;
  json::Object j3 = {{"u", "https://j.example"}};
  EXPECT_EQ(takeTargetParam("u", q3, nullptr, &j3), std::make_pair(std::string("https://j.example"), true));
  EXPECT_TRUE(j3.empty());

  // A JSON member that is not a string counts as present but blank.
  json::Object j4 = {{"u", 42}};
  // Present but blank differs from absent: the second member stays true here and is false when no
  // source has the name. The value 42 is not turned into text, but the member is still removed.
  EXPECT_EQ(takeTargetParam("u", q3, nullptr, &j4), std::make_pair(std::string(), true));
  EXPECT_TRUE(j4.empty());

  // Absent everywhere.
  FormValues q5 = {{"x", {"1"}}};
  FormValues f5;
  json::Object j5;
  EXPECT_EQ(takeTargetParam("u", q5, &f5, &j5), std::make_pair(std::string(), false));
  // A name that is not found leaves the other entries alone.
  EXPECT_EQ(q5.size(), 1u);
}

// A stand-in for the egress package's host matching: exact host[:port], case-insensitive.
std::pair<std::string, bool> matchExact(const boost::urls::url_view& u, std::span<const std::string> patterns) {
  // The port is part of this text when the URL has one, as in "api.example.com:8443", so a pattern
  // may name a port.
  std::string host(u.encoded_host_and_port());
  // The cast to unsigned char is required: tolower has undefined behaviour for a negative char,
  // which a byte above 127 can be.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& p : patterns) {
    // Returns the pattern and not the host, because the pattern is what callers report as the
    // upstream.
    if (p == host || p == std::string(u.encoded_host_address())) return {p, true};
  }
  return {"", false};
}

// The parameter name set here reappears in the expected error texts, so the two must change
// together.
config::RelayConfig parameterRelay() {
  config::RelayConfig rc;
  rc.Mode = "parameter";
  rc.URLParam = "external_url";
  rc.AllowedHosts = {"api.example.com"};
  return rc;
}

// The rows fix the order of the checks. A missing or blank value comes first, then parsing, then
// scheme, host and user info, all with status 400; the allow list comes last with 403. So
// "/just/a/path" is refused for its form and not for its host, and an allowed host does not rescue
// an ftp URL.
TEST(ResolveTargetURL, ParameterModeChecks) {
  const config::RelayConfig rc = parameterRelay();
  const struct {
    std::string label, target;
    bool found;
    int status;
    std::string message;  // or the URL when status is 0
  } cases[] = {
      {"absent", "", false, 400, R"(missing required parameter "external_url")"},
      {"blank", " \t ", true, 400, R"(missing required parameter "external_url")"},
      {"unparsable", "http://exa mple.com/", true, 400, R"(parameter "external_url" is not a valid URL)"},
      {"bad escape", "http://api.example.com/%zz", true, 400, R"(parameter "external_url" is not a valid URL)"},
      {"ftp", "ftp://api.example.com/x", true, 400,
       R"(parameter "external_url" must be an absolute http or https URL)"},
      {"relative", "/just/a/path", true, 400, R"(parameter "external_url" must be an absolute http or https URL)"},
      {"no host", "http:///x", true, 400, R"(parameter "external_url" must be an absolute http or https URL)"},
      {"user info", "https://user:pw@api.example.com/", true, 400,
       R"(parameter "external_url" must be an absolute http or https URL)"},
      {"host not allowed", "https://Evil.example.net:8443/x", true, 403,
       R"(host "Evil.example.net:8443" is not in relay.allowed_hosts)"},
      {"allowed, trimmed, fragment dropped", "  HTTPS://API.example.com/v1?a=1#frag ", true, 0,
       "https://API.example.com/v1?a=1"},
  };
  for (const auto& c : cases) {
    // The incoming path "/ignored" appears in no expected URL, which shows that parameter mode
    // uses the target alone.
    auto got = resolveTargetURL(rc, c.target, c.found, "/ignored", matchExact);
    if (c.status == 0) {
      // An ASSERT leaves the whole test at the first bad row, which keeps the reads of got below
      // from touching a missing value. The text after the macro is evaluated only on failure, so
      // error() is not called on a success.
      ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().err.message();
      EXPECT_EQ(got->url, c.message) << c.label;
      EXPECT_EQ(got->upstream, "api.example.com") << c.label;  // the pattern that allowed it
    } else {
      ASSERT_FALSE(got.has_value()) << c.label << ": " << got->url;
      EXPECT_EQ(got.error().status, c.status) << c.label;
      EXPECT_EQ(got.error().err.message(), c.message) << c.label;
    }
  }
}

// Single mode returns the configured URL untouched and ignores the incoming path. Passthrough
// cleans the incoming path as a rooted one before joining it: "/x/../../y" becomes "/y" and then
// "/api/y", whereas joining first would give "/y" and escape the prefix. The incoming path counts
// as already decoded, so its percent sign is escaped again ("/%41" gives "/%2541"). The configured
// query and fragment stay in place.
TEST(ResolveTargetURL, SingleAndPassthrough) {
  const struct {
    std::string mode, url, inPath, want;
  } cases[] = {
      {"single", "http://up.test:8080/api?q=0#f", "/users/1", "http://up.test:8080/api?q=0#f"},
      {"passthrough", "http://up.test/api", "/users/", "http://up.test/api/users"},
      {"passthrough", "http://up.test/api/", "/", "http://up.test/api"},
      {"passthrough", "http://up.test", "/a//b/./c", "http://up.test/a/b/c"},
      {"passthrough", "http://up.test", "", "http://up.test"},
      {"passthrough", "http://up.test/api?k=v", "/x", "http://up.test/api/x?k=v"},
      {"passthrough", "http://up.test/api", "/a b/%", "http://up.test/api/a%20b/%25"},
      // The incoming path cannot climb out of the configured one.
      {"passthrough", "http://up.test/api", "/../../etc/passwd", "http://up.test/api/etc/passwd"},
      {"passthrough", "http://up.test/api", "/x/../../y", "http://up.test/api/y"},
      // Encoding of what the caller's path holds, and of the configured path once decoded.
      {"passthrough", "http://up.test/a%20b", "/c;d=e/f:g@h", "http://up.test/a%20b/c;d=e/f:g@h"},
      {"passthrough", "http://up.test/api", "/q?x#y", "http://up.test/api/q%3Fx%23y"},
      {"passthrough", "http://up.test:81/", "/%41/\xc3\xbc", "http://up.test:81/%2541/%C3%BC"},
      {"passthrough", "http://up.test/api", "/a[b]{c}|d^e`f\\g\"h", "http://up.test/api/a%5Bb%5D%7Bc%7D%7Cd%5Ee%60f%5Cg%22h"},
      {"passthrough", "HTTP://Up.Test/v1/", "/x/./y/../z/", "HTTP://Up.Test/v1/x/z"},
      {"passthrough", "http://up.test/p?a=1&b=2#frag", "/s p", "http://up.test/p/s%20p?a=1&b=2#frag"},
      {"passthrough", "http://up.test/a%2Fb", "/c", "http://up.test/a/b/c"},
      {"passthrough", "http://u:p@up.test/x", "/y", "http://u:p@up.test/x/y"},
      {"passthrough", "http://up.test?only=q", "/p", "http://up.test/p?only=q"},
      {"passthrough", "http://up.test#f", "/p", "http://up.test/p#f"},
      // Without an authority the URL library joins the path its own way.
      {"passthrough", "up/api", "/x:y", "up/api/x:y"},
  };
  for (const auto& c : cases) {
    config::RelayConfig rc;
    rc.Mode = c.mode;
    // No matcher is passed, since these modes take their host from the configuration and consult
    // no allow list.
    auto got = resolveTargetURL(rc, c.url, true, c.inPath, nullptr);
    ASSERT_TRUE(got.has_value()) << c.url << " + " << c.inPath << ": " << got.error().err.message();
    EXPECT_EQ(got->url, c.want) << c.url << " + " << c.inPath;
  }
  config::RelayConfig passthrough;
  passthrough.Mode = "passthrough";
  // The label is lower-cased even though the URL itself keeps the configured spelling.
  EXPECT_EQ(resolveTargetURL(passthrough, "HTTP://Up.Test:8080/a", true, "/b", nullptr)->upstream, "up.test:8080");

  config::RelayConfig rc;
  rc.Mode = "single";
  auto bad = resolveTargetURL(rc, "http://[::1/x", true, "/", nullptr);
  ASSERT_FALSE(bad.has_value());
  // A bad URL in the configuration is the server's fault, hence 500, while a bad URL from the
  // caller gives 400 in parameter mode.
  EXPECT_EQ(bad.error().status, 500);
  EXPECT_TRUE(bad.error().err.message().starts_with("invalid relay URL: ")) << bad.error().err.message();
}

TEST(UpstreamLabel, PatternInParameterModeElseLowerCaseHost) {
  config::RelayConfig rc = parameterRelay();
  rc.AllowedHosts = {"api.example.com:8443", "api.example.com"};
  // The host is lower-cased with its port and equals the first pattern, so that pattern becomes
  // the label.
  EXPECT_EQ(upstreamLabel(rc, boost::urls::url_view("https://API.example.com:8443/x"), matchExact),
            "api.example.com:8443");
  rc.Mode = "single";
  // The allow list is still set, but outside parameter mode it plays no part, and the null matcher
  // is not called.
  EXPECT_EQ(upstreamLabel(rc, boost::urls::url_view("https://API.Example.com:8443/x"), nullptr),
            "api.example.com:8443");
  // An IPv6 host keeps its brackets, without which the port could not be told from the address.
  EXPECT_EQ(upstreamLabel(rc, boost::urls::url_view("http://[::1]:9/x"), nullptr), "[::1]:9");
}

// Cleaning works on the text alone. A rooted path drops parent steps that would pass the root
// ("/../a" gives "/a"), while a relative one must keep them ("a/../.." gives ".."). An empty
// result is written as a dot.
TEST(CleanPath, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"//", "/"},          {"/a/b/", "/a/b"},    {"a//b", "a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},      {"a/../..", ".."},    {"../../a", "../../a"},
      {"a/..", "."},      {"/a/b/../../..", "/"}, {"abc/./../def", "def"}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  // Joining two empty paths gives an empty string and not the dot that cleanPath returns, so a URL
  // without a path stays without one.
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("", "/x/"), "/x");
  EXPECT_EQ(joinPath("/api", ""), "/api");
  EXPECT_EQ(joinPath("/api/", "/users/"), "/api/users");
}

// The first value fills ${ACCESSTOKEN} and the last fills ${IP}; the expected strings in the tests
// below depend on both.
const TemplateVars vars{"tok", "", "203.0.113.7"};

TEST(BuildFormBody, MergesQueryAndParametersSorted) {
  FormValues form;
  ASSERT_TRUE(parseQuery("x=9&a=1", form));
  FormValues query;
  ASSERT_TRUE(parseQuery("a=2", query));
  // Values under one name add up, the form's before the query's: a=1 from the body, then a=2 from
  // the query.
  EXPECT_EQ(buildFormBody(form, query, {}, vars), "a=1&a=2&x=9");

  // A parameter replaces every earlier value of its name and is substituted.
  const config::StringMap params = {{"a", "${IP}"}, {"token", "Bearer ${ACCESSTOKEN}"}};
  // Both earlier values of a give way to the parameter. Substitution comes before escaping, so
  // "Bearer ${ACCESSTOKEN}" becomes "Bearer tok" and then "Bearer+tok".
  EXPECT_EQ(buildFormBody(form, query, params, vars), "a=203.0.113.7&token=Bearer+tok&x=9");

  // A malformed body contributes nothing: the handler hands over empty values.
  FormValues malformed;
  EXPECT_FALSE(parseQuery("a=%zz&b=1", malformed));
  // An empty map is passed instead of malformed, which still holds the well-formed b=1 after the
  // failed parse.
  EXPECT_EQ(buildFormBody({}, query, params, vars), "a=203.0.113.7&token=Bearer+tok");
}

// The body's members are the base, and query values replace them: the number 1 under a gives way
// to the query's string. Of b=2&b=3 the first value is used. A body that is empty, invalid or not
// an object counts as an empty object, so the query and parameters still go out.
TEST(BuildJSONBody, MembersFromBodyQueryAndParameters) {
  FormValues query;
  ASSERT_TRUE(parseQuery("b=2&b=3&a=%3C%3E%26", query));
  const config::StringMap params = {{"c", "${IP}"}};
  const struct {
    std::string label, body, want;
  } cases[] = {
      {"object body", R"({"z":{"k":[1,2.5]},"a":1})", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7","z":{"k":[1,2.5]}})"},
      {"number kept", R"({"n":1})", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7","n":1})"},
      {"array body", "[1,2]", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7"})"},
      {"empty body", "", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7"})"},
      {"invalid body", "{\"a\":", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7"})"},
      {"null body", "null", R"({"a":"\u003c\u003e\u0026","b":"2","c":"203.0.113.7"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildJSONBody(jsonObjectOf(c.body), query, params, vars), c.want) << c.label;
  }
}

// An incoming name replaces every value the target had for it, and other target names stay, so
// "q=0&r=5" with q=1 gives "q=1&r=5". Parameters are applied last and beat both. The query is
// parsed and written again even when nothing is added, which sorts it and drops malformed pairs.
TEST(RewriteTargetQuery, IncomingNamesReplaceTargetNames) {
  const struct {
    std::string label, url, incoming;
    config::StringMap params;
    std::string want;
  } cases[] = {
      {"replace one name", "http://up.test/x?q=0&r=5", "q=1", {}, "http://up.test/x?q=1&r=5"},
      {"all incoming values", "http://up.test/x?q=0", "q=1&q=2", {}, "http://up.test/x?q=1&q=2"},
      {"sorted when untouched", "http://up.test/x?r=1&a=2", "", {}, "http://up.test/x?a=2&r=1"},
      {"parameter wins", "http://up.test/x?q=0", "t=x&q=1", {{"t", "${ACCESSTOKEN}"}},
       "http://up.test/x?q=1&t=tok"},
      {"no query at all", "http://up.test/x", "", {}, "http://up.test/x"},
      {"semicolon pair of the target dropped", "http://up.test/x?a;b=1&c=2", "", {}, "http://up.test/x?c=2"},
      {"fragment kept", "http://up.test/x#f", "a=b c", {}, "http://up.test/x?a=b+c#f"},
      {"question mark inside the fragment", "http://up.test/x#f?g", "a=1", {}, "http://up.test/x?a=1#f?g"},
      {"empty query left as it is", "http://up.test/x?#f", "", {}, "http://up.test/x?#f"},
      {"query of malformed pairs removed", "http://up.test/x?;#f", "", {}, "http://up.test/x#f"},
  };
  for (const auto& c : cases) {
    std::string u = c.url;
    FormValues query;
    (void)parseQuery(c.incoming, query);
    // The URL is edited in place, hence the copy of the row's text. A new query has to go before
    // the fragment, and a question mark after the hash does not start a query.
    rewriteTargetQuery(u, query, c.params, vars);
    EXPECT_EQ(u, c.want) << c.label;
  }
}

TEST(Substitute, FillsTheRelayNamesAndLeavesTheRest) {
  EXPECT_EQ(substitute("Bearer ${ACCESSTOKEN}", vars), "Bearer tok");
  EXPECT_EQ(substitute("[${FIXEDTOKEN}] ${IP} ${ACCESSTOKEN}${ACCESSTOKEN}", vars), "[] 203.0.113.7 toktok");
  // Names are case-sensitive, and an unknown name or an unclosed brace is copied through unchanged
  // instead of raising an error.
  EXPECT_EQ(substitute("${TOKEN} ${accesstoken} ${IP", vars), "${TOKEN} ${accesstoken} ${IP");
  EXPECT_EQ(substitute("plain $IP", vars), "plain $IP");
  EXPECT_EQ(substitute("${ UNKNOWN }", vars), "${ UNKNOWN }");
}

}  // namespace
}  // namespace corvane::relay
