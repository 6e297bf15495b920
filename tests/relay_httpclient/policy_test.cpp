// The outbound client's pure decisions: proxy choice, redirect policy, redirect headers and the
// timeout test.
#include "relay/httpclient.hpp"

#include <map>

#include <gtest/gtest.h>

#include "internal/util/context.hpp"

namespace corvane::relay {
namespace {

// Calls the client's decision functions directly with literal inputs, so no socket or event loop
// is involved and a failure points at the decision itself. The larger rule sets are tables: a case
// struct holds inputs and expected result, one parameterized test body calls the function for each
// row, and the row's name becomes the test's suffix, so names must be unique within a table and
// valid in a test name. Smaller rules get a plain test with a local table or a few checks.
// Expected redirect messages are compared in full, so rewording one in the client means changing
// its rows here.
struct ProxyCase {
  const char* name;
  // Handed to the function as an argument, so a row gives the same result whatever proxy variables
  // the test machine has set.
  ProxyEnv env;
  const char* url;
  // An empty string means a direct connection.
  const char* want;
};

class ProxyForURL : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForURL, ChoosesByTheEnvironment) {
  const ProxyCase& c = GetParam();
  EXPECT_EQ(proxyForURL(c.url, c.env), c.want);
}

// The two proxies differ in host and port, so a result shows which setting it came from. The empty
// third field exempts nothing, which leaves loopback as the only reason for a direct http or https
// connection.
const ProxyEnv kBoth{"http://hp:3128", "http://sp:3129", ""};
// Keeps both proxies set, so an empty result for a host that is not loopback can only come from
// the exemption list.
ProxyEnv withNoProxy(const char* noProxy) { return ProxyEnv{"http://hp:3128", "http://sp:3129", noProxy}; }

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForURL,
    ::testing::Values(
        ProxyCase{"NothingSet", ProxyEnv{}, "http://api.example.com/x", ""},
        ProxyCase{"HttpUsesHttpProxy", kBoth, "http://api.example.com/x", "http://hp:3128"},
        ProxyCase{"HttpsUsesHttpsProxy", kBoth, "https://api.example.com/x", "http://sp:3129"},
        ProxyCase{"HttpsDoesNotFallBackToHttpProxy", ProxyEnv{"http://hp:3128", "", ""}, "https://api.example.com/", ""},
        ProxyCase{"OtherSchemeNone", kBoth, "ftp://api.example.com/", ""},
        ProxyCase{"SchemelessProxyIsHttp", ProxyEnv{"hp.internal:3128", "", ""}, "http://a.example/", "http://hp.internal:3128"},
        ProxyCase{"SocksProxyKept", ProxyEnv{"socks5://127.0.0.1:1080", "", ""}, "http://a.example/", "socks5://127.0.0.1:1080"},
        ProxyCase{"UnparsableProxyMeansNone", ProxyEnv{"http://[bad", "", ""}, "http://a.example/", ""},
        ProxyCase{"Localhost", kBoth, "http://localhost:8080/", ""},
        ProxyCase{"LocalhostAnyCase", kBoth, "http://LocalHost/", ""},
        ProxyCase{"Loopback4", kBoth, "http://127.0.0.1:9/", ""},
        ProxyCase{"Loopback4Range", kBoth, "http://127.8.9.10/", ""},
        ProxyCase{"Loopback6", kBoth, "https://[::1]:8443/", ""},
        ProxyCase{"Loopback4Mapped", kBoth, "http://[::ffff:127.0.0.1]/", ""},
        ProxyCase{"NotLoopback", kBoth, "http://128.0.0.1/", "http://hp:3128"},
        ProxyCase{"StarExemptsAll", withNoProxy("*"), "https://api.example.com/", ""},
        ProxyCase{"DomainItself", withNoProxy("example.com"), "http://example.com/", ""},
        ProxyCase{"DomainSubdomain", withNoProxy("example.com"), "http://api.example.com/", ""},
        ProxyCase{"DomainIsNotASuffixOfAnotherName", withNoProxy("example.com"), "http://notexample.com/", "http://hp:3128"},
        ProxyCase{"DotDomainNotItself", withNoProxy(".example.com"), "http://example.com/", "http://hp:3128"},
        ProxyCase{"DotDomainSubdomain", withNoProxy(".example.com"), "http://a.b.example.com/", ""},
        ProxyCase{"StarDotDomainSubdomain", withNoProxy("*.example.com"), "http://a.example.com/", ""},
        ProxyCase{"StarDotDomainNotItself", withNoProxy("*.example.com"), "http://example.com/", "http://hp:3128"},
        ProxyCase{"ListTrimmedAndCaseless", withNoProxy(" other.org , Example.COM "), "http://API.example.com/", ""},
        ProxyCase{"DomainWithPortMatches", withNoProxy("example.com:8080"), "http://example.com:8080/", ""},
        ProxyCase{"DomainWithOtherPort", withNoProxy("example.com:8080"), "http://example.com/", "http://hp:3128"},
        ProxyCase{"DefaultPortOfHttps", withNoProxy("10.1.1.1:443"), "https://10.1.1.1/", ""},
        ProxyCase{"DefaultPortOfHttp", withNoProxy("10.1.1.1:443"), "http://10.1.1.1/", "http://hp:3128"},
        ProxyCase{"IPExact", withNoProxy("192.168.1.5"), "http://192.168.1.5/", ""},
        ProxyCase{"IPOther", withNoProxy("192.168.1.5"), "http://192.168.1.6/", "http://hp:3128"},
        ProxyCase{"IPv6Bracketed", withNoProxy("[2001:db8::1]"), "http://[2001:db8::1]/", ""},
        ProxyCase{"IPv6WithPort", withNoProxy("[2001:db8::1]:8080"), "http://[2001:db8::1]:8080/", ""},
        ProxyCase{"CIDR4Inside", withNoProxy("10.0.0.0/8"), "http://10.200.3.4/", ""},
        ProxyCase{"CIDR4HostBitsSet", withNoProxy("10.1.2.3/8"), "http://10.200.3.4/", ""},
        ProxyCase{"CIDR4Outside", withNoProxy("10.0.0.0/8"), "http://11.0.0.1/", "http://hp:3128"},
        ProxyCase{"CIDR4MatchesMappedAddress", withNoProxy("10.0.0.0/8"), "http://[::ffff:10.0.0.1]/", ""},
        ProxyCase{"CIDR6Inside", withNoProxy("fd00::/8"), "https://[fd12::1]/", ""},
        ProxyCase{"CIDR6Outside", withNoProxy("fd00::/8"), "https://[fe80::1]/", "http://sp:3129"},
        ProxyCase{"CIDRDoesNotMatchNames", withNoProxy("10.0.0.0/8"), "http://ten.example/", "http://hp:3128"}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// The lower-case name is consulted both when the upper-case one is absent, as for no_proxy, and
// when it is present but empty, as for HTTPS_PROXY.
TEST(ProxyEnv, UpperCaseWinsAndLowerCaseFillsIn) {
  std::map<std::string, std::string> env{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
                                         {"HTTPS_PROXY", ""},               {"https_proxy", "http://lower:2"},
                                         {"no_proxy", "internal"}};
  // The lookup follows getenv's contract: null for an absent variable, otherwise a C string. The
  // pointers refer into the map, which outlives the call.
  const ProxyEnv got = ProxyEnv::FromLookup([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(got.httpProxy, "http://upper:1");
  // An empty upper-case value counts as unset; taking it literally would give "" and switch the
  // https proxy off.
  EXPECT_EQ(got.httpsProxy, "http://lower:2");
  EXPECT_EQ(got.noProxy, "internal");
}

// ---- redirect policy

struct PolicyCase {
  const char* name;
  // Selects the host rule: "parameter" asks the allowed-host predicate, while "single" and
  // "passthrough" compare with the first URL of via.
  const char* mode;
  // The URLs already requested, oldest first. Its length is also the number of the redirect being
  // judged: with five entries, next is the fifth redirect.
  std::vector<const char*> via;
  const char* next;
  const char* want;  // "" when the redirect is followed
};

class RedirectPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RedirectPolicy, FollowsOrRefusesWithItsMessage) {
  const PolicyCase& c = GetParam();
  config::RelayConfig rc;
  rc.Mode = c.mode;
  // The allowed hosts of parameter mode, standing in for the egress matcher.
  const HostAllowed allowed = [](const boost::urls::url_view& u) {
    // host() excludes the port, so an allowed name is accepted on whatever port the URL gives. The
    // comparison is case-sensitive, so rows must spell these hosts in lower case.
    return u.host() == "api.partner.example" || u.host() == "cdn.partner.example";
  };
  std::vector<boost::urls::url> via;
  // Constructing a url from text throws when it does not parse, so a malformed row fails here
  // instead of reaching the policy.
  for (const char* v : c.via) via.emplace_back(v);
  const boost::urls::url next(c.next);
  const Result<void> got = relayRedirectPolicy(rc, allowed, next, via);
  // A followed redirect has no message to compare, so the two outcomes are checked separately.
  if (std::string_view(c.want).empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return;
  }
  // Must stop the test on failure, since the lines below read error(), which a successful result
  // does not have.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), c.want);
  // The kind must stay recognisable beneath the specific message, so that callers can test for a
  // blocked redirect without parsing text.
  EXPECT_TRUE(got.error().Is(ErrRedirectBlocked()));
}

const std::vector<const char*> kOneHop{"http://up.example/a"};
// Five requests already made, so the redirect under judgement is the fifth, the last one
// permitted.
const std::vector<const char*> kFiveHops{"http://up.example/1", "http://up.example/2", "http://up.example/3",
                                         "http://up.example/4", "http://up.example/5"};
// One more than the limit allows: the redirect under judgement would be the sixth.
const std::vector<const char*> kSixHops{"http://up.example/1", "http://up.example/2", "http://up.example/3",
                                        "http://up.example/4", "http://up.example/5", "http://up.example/6"};

// The hop limit is checked before the scheme, as the ftp row with six hops shows. An https to http
// downgrade is refused even on the same or an allowed host. In "single" and "passthrough" mode the
// host is compared without regard to case, but an explicit port counts, so up.example:8080 differs
// from up.example. The comparison is with the first URL, so a chain cannot drift from host to
// host. In "parameter" mode the first host earns no exception: up.example is refused although the
// chain began there.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectPolicy,
    ::testing::Values(
        PolicyCase{"FifthRedirectFollowed", "single", kFiveHops, "http://up.example/6", ""},
        PolicyCase{"SixthRedirectRefused", "single", kSixHops, "http://up.example/7",
                   "redirect blocked: stopped after 5 redirects"},
        PolicyCase{"LimitComesFirst", "single", kSixHops, "ftp://up.example/7",
                   "redirect blocked: stopped after 5 redirects"},
        PolicyCase{"FtpRefused", "single", kOneHop, "ftp://up.example/file", "redirect blocked: unsupported scheme \"ftp\""},
        PolicyCase{"SchemeCompared", "passthrough", kOneHop, "HTTP://up.example/b", ""},
        PolicyCase{"DowngradeRefusedOnSameHost", "single", {"https://up.example/a"}, "http://up.example/b",
                   "redirect blocked: https to http downgrade to up.example"},
        PolicyCase{"DowngradeNamesThePort", "parameter", {"https://api.partner.example/a"},
                   "http://api.partner.example:8080/b",
                   "redirect blocked: https to http downgrade to api.partner.example:8080"},
        PolicyCase{"UpgradeFollowed", "single", kOneHop, "https://up.example/b", ""},
        PolicyCase{"SameHostOtherCase", "single", kOneHop, "http://UP.Example/b", ""},
        PolicyCase{"SameHostOtherPort", "single", kOneHop, "http://up.example:8080/b",
                   "redirect blocked: host \"up.example:8080\" differs from the relay target \"up.example\""},
        PolicyCase{"OtherHost", "passthrough", kOneHop, "http://evil.example/b",
                   "redirect blocked: host \"evil.example\" differs from the relay target \"up.example\""},
        PolicyCase{"ComparedWithTheFirstHost", "single", {"http://up.example/a", "http://up.example/b"},
                   "http://other.example/c",
                   "redirect blocked: host \"other.example\" differs from the relay target \"up.example\""},
        PolicyCase{"ParameterAllowedOtherHost", "parameter", {"http://api.partner.example/a"},
                   "http://cdn.partner.example/b", ""},
        PolicyCase{"ParameterNotAllowed", "parameter", {"http://api.partner.example/a"}, "http://up.example/b",
                   "redirect blocked: host \"up.example\" is not in relay.allowed_hosts"},
        PolicyCase{"ParameterIgnoresTheFirstHost", "parameter", {"http://up.example/a"}, "http://up.example/b",
                   "redirect blocked: host \"up.example\" is not in relay.allowed_hosts"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST(RelayRedirectRule, WithoutFollowRedirectsHandsBackTheAnswer) {
  config::RelayConfig rc;
  rc.Mode = "single";
  rc.FollowRedirects = false;
  const std::vector<boost::urls::url> via{boost::urls::url("http://up.example/a")};
  // The null predicate is enough because "single" mode compares hosts and does not ask for allowed
  // ones.
  const RedirectRule rule = relayRedirectRule(rc, nullptr);
  const Result<void> got = rule(boost::urls::url("http://up.example/b"), via);
  ASSERT_FALSE(got.has_value());
  // Not a refusal but a separate signal: the redirect response itself becomes the answer.
  EXPECT_EQ(got.error(), ErrUseLastResponse());

  // The same rule object now follows, so it reads the config when called instead of keeping a
  // copy. The config must therefore outlive the rule.
  rc.FollowRedirects = true;
  EXPECT_TRUE(rule(boost::urls::url("http://up.example/b"), via).has_value());
  // With following switched on, the host check applies again, and the error is a blocked redirect.
  const Result<void> refused = rule(boost::urls::url("http://other.example/b"), via);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrRedirectBlocked()));
}

TEST(RelayTimeLimit, DefaultsToAMinuteBelowOneSecond) {
  // Zero and negative values both select the 60 second default. The setting is a whole number of
  // seconds, so 1 is the smallest value taken as given.
  const std::pair<std::int64_t, std::chrono::seconds> cases[] = {
      {0, std::chrono::seconds(60)}, {-3, std::chrono::seconds(60)}, {1, std::chrono::seconds(1)}, {5, std::chrono::seconds(5)}};
  for (const auto& [timeout, want] : cases) {
    config::RelayConfig rc;
    rc.Timeout = timeout;
    EXPECT_EQ(relayTimeLimit(rc), want) << timeout;
  }
}

// ---- headers carried by a redirect hop

struct CarryCase {
  const char* name;
  const char* first;
  const char* next;
  // True expects all five headers to be carried, false expects the three credential-related ones
  // to be gone.
  bool keepsCredentials;
};

class RedirectHeaders : public ::testing::TestWithParam<CarryCase> {};

TEST_P(RedirectHeaders, StripCredentialsOffTheFirstSite) {
  const CarryCase& c = GetParam();
  // The lower-case "cookie" checks that names are matched without regard to case. X-Trace and
  // Accept carry no credentials and must survive a change of site.
  const Headers initial{{"Authorization", "Bearer t"}, {"X-Trace", "1"},   {"cookie", "s=1"},
                        {"WWW-Authenticate", "Basic"}, {"Accept", "*/*"}};
  const Headers got = redirectHeaders(initial, boost::urls::url(c.first), boost::urls::url(c.next));
  const Headers stripped{{"X-Trace", "1"}, {"Accept", "*/*"}};
  // Comparing the whole list also catches a harmless header being dropped, or a credential being
  // removed on the same site.
  EXPECT_EQ(got, c.keepsCredentials ? initial : stripped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectHeaders,
    ::testing::Values(CarryCase{"SameHost", "http://a.example/x", "http://a.example/y", true},
                      CarryCase{"SameHostOtherPortAndScheme", "http://a.example/x", "https://a.example:8443/y", true},
                      CarryCase{"HostCaseIgnored", "http://a.example/x", "http://A.EXAMPLE/y", true},
                      CarryCase{"SubDomain", "http://a.example/x", "http://api.a.example/y", true},
                      CarryCase{"ParentDomain", "http://api.a.example/x", "http://a.example/y", false},
                      CarryCase{"SuffixButNotSubDomain", "http://a.example/x", "http://evila.example/y", false},
                      CarryCase{"OtherHost", "http://127.0.0.1/x", "http://localhost/y", false},
                      CarryCase{"IPv6", "http://[::1]/x", "http://[::1]:81/y", true}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return info.param.name; });

// ---- timeouts

TEST(IsTimeout, RecognisesTimeoutsThroughWrapping) {
  // An ordinary network failure, wrapped below in the same way as the timeout, to show that the
  // wrapping itself does not count.
  const Error refused = Error::New("Failed to connect to 127.0.0.1 port 9: Connection refused");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // What counts is a known timeout error somewhere in the chain of causes, through two wraps or
  // through WithCauses. The text is not searched, so an error that merely says "timeout" does not
  // qualify, and neither do cancellation and abort, which also end an exchange early.
  const Case cases[] = {
      {"DeadlineExceeded", util::ErrDeadlineExceeded(), true},
      {"DeadlineExceededWrappedTwice", Error::Wrap("a", Error::Wrap("b", util::ErrDeadlineExceeded())), true},
      {"NetworkTimeoutWrapped",
       Error::Wrap("GET \"http://x/\"", Error::WithCauses("Operation timed out", {ErrNetworkTimeout()})), true},
      {"Canceled", util::ErrCanceled(), false},
      {"Aborted", ErrAborted(), false},
      {"Refused", Error::Wrap("GET \"http://x/\"", refused), false},
      {"TimeoutOnlyInTheText", Error::New("timeout"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTimeout(c.err), c.want) << c.name;
}

TEST(HeaderValue, FirstValueIgnoringCase) {
  // The repeated Set-Cookie has two different values, so the result shows which occurrence is
  // taken: the first.
  const Headers h{{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"Set-Cookie", "b=2"}};
  EXPECT_EQ(headerValue(h, "set-cookie"), "a=1");
  EXPECT_EQ(headerValue(h, "Content-Type"), "text/plain");
  // An absent header gives nullopt, which callers can tell apart from a header with an empty
  // value.
  EXPECT_EQ(headerValue(h, "Location"), std::nullopt);
}

}  // namespace
}  // namespace corvane::relay
