/*
 * Feeds small JSON documents to Parse and compares the complete error text, so both the rule that
 * fires and its wording are pinned. Tables of RuleCase go through expectRules: Patched merges a
 * fragment into the minimal configuration, LoadError parses the result, and an empty expectation
 * stands for a file that loads. A row therefore holds just what differs from a loading file. Other
 * tests call Parse, TokenConfig or checkTokenParameters directly, where the parsed values or the
 * error's causes matter. Where a Vault address may be absent, ScopedEnv fixes VAULT_ADDR first,
 * because the environment can supply it.
 */
#include "config/config.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/internal.hpp"
#include "helpers.hpp"

namespace corvane::config {
namespace {

using testing::LoadError;
using testing::Patched;
using testing::ScopedEnv;

// A null in a patch is stored as null and does not delete the key, because mergePatch recurses
// only into objects. {"relay": {"fixedtoken": null}} thus keeps the upstream url and blanks the
// token. Arrays are replaced whole, not appended to.
struct RuleCase {
  std::string patch;  // merged into the minimal configuration
  std::string error;  // full text of Parse's error; "" when the file loads
};

// Each row starts again from the minimal configuration, since Patched parses its base afresh, so
// no row affects the next. EXPECT_EQ does not stop the loop: one run lists every broken row,
// labelled with its patch.
void expectRules(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    EXPECT_EQ(LoadError(Patched(c.patch)), c.error) << c.patch;
  }
}

// The prefix tells which group of rules refused the file: relay, secret managers, or the rest,
// which includes the trusted proxies. They are std::string so that a literal can be appended with
// +, which two bare literals do not allow.
const std::string kRelay = "invalid relay configuration: ";
const std::string kConfig = "invalid configuration: ";
const std::string kSecrets = "invalid secrets_managers configuration: ";

// A method is trimmed and upper-cased before the check, and the error quotes that form: " po st "
// is reported as "PO ST". A mode is quoted as written, spaces and case included. Control
// characters come out escaped: JSON turns \t into a real tab, while the expected raw literal holds
// a backslash and a t.
TEST(RulesTest, Relay) {
  expectRules({
      {R"({"relay": {"method": "GET /"}})", kRelay + R"(relay.method "GET /" is not a valid HTTP method or "inherit")"},
      {R"({"relay": {"method": " po st "}})", kRelay + R"(relay.method "PO ST" is not a valid HTTP method or "inherit")"},
      {R"({"relay": {"method": "GE\tT"}})", kRelay + R"(relay.method "GE\tT" is not a valid HTTP method or "inherit")"},
      {R"({"relay": {"method": "Inherit"}})", ""},
      {R"({"relay": {"mode": "proxy"}})", kRelay + R"(unknown relay.mode "proxy" (valid modes: single, passthrough, parameter))"},
      {R"({"relay": {"mode": " Proxy "}})", kRelay + R"(unknown relay.mode " Proxy " (valid modes: single, passthrough, parameter))"},
      {R"({"relay": {"mode": "parameter"}})",
       kRelay + R"(relay.allowed_hosts must list at least one host in "parameter" mode, otherwise callers could send the access token to any server)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": []}})",
       kRelay + R"(relay.allowed_hosts must list at least one host in "parameter" mode, otherwise callers could send the access token to any server)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["api.example", "*."]}})",
       kRelay + R"(relay.allowed_hosts[1] "*." is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": [" * "]}})", kRelay + R"(relay.allowed_hosts[0] " * " is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a", " "]}})", kRelay + R"(relay.allowed_hosts[1] " " is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a"], "allowed_networks": ["10.0.0.0/8", "nope"]}})",
       kRelay + R"(relay.allowed_networks[1] "nope" is not an IP address or CIDR range)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a"], "url": "ftp://ignored"}})", ""},
      {R"({"relay": {"mode": "single", "url": null}})", kRelay + R"(relay.url is required in "single" mode)"},
      {R"({"relay": {"url": " "}})", kRelay + R"(relay.url is required in "passthrough" mode)"},
      {R"({"relay": {"url": "ftp://files.example"}})", kRelay + R"(relay.url "ftp://files.example" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": "https://"}})", kRelay + R"(relay.url "https://" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": "https:///path"}})", kRelay + R"(relay.url "https:///path" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": "upstream.example"}})", kRelay + R"(relay.url "upstream.example" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": " http://upstream.example"}})", kRelay + R"(relay.url " http://upstream.example" must be an http:// or https:// URL)"},
      {R"({"relay": {"url": "HTTPS://Upstream.example:8443/a?b=c"}})", ""},
      {R"({"relay": {"url": "http://[::1]:8080/"}})", ""},
      {R"({"relay": {"url": "ftp://${HOST}/x"}})", ""},
      {R"({"relay": {"mode": "single", "allowed_networks": ["10.0.0.0/8"]}})",
       kRelay + R"(relay.allowed_networks only applies in "parameter" mode)"},
      {R"({"relay": {"forward_headers": ["Accept", " x-api-key "]}})",
       kRelay + "relay.forward_headers must not include X-API-Key: the relay's API key is never sent upstream"},
      {R"({"relay": {"forward_headers": ["X-API-Keys"]}})", ""},
  });
}

// Level and format are trimmed and lower-cased before they are compared and quoted, so " TRACE "
// is reported as "trace". The match is on the whole word: "warning" is no alias for warn.
TEST(RulesTest, Logging) {
  expectRules({
      {R"({"log_level": " TRACE "})", kConfig + R"(log_level "trace" is not one of debug, info, warn or error)"},
      {R"({"log_level": "warning"})", kConfig + R"(log_level "warning" is not one of debug, info, warn or error)"},
      {R"({"log_format": "XML"})", kConfig + R"(log_format "xml" is not one of text or json)"},
  });
}

// The first row sets just metrics.path and still clashes, which pins /healthz as the default
// liveness path. Likewise admin_port 8080 collides with the port of the minimal configuration, so
// changing that port there would break this row.
TEST(RulesTest, EndpointsAndAdminPort) {
  // Paths are trimmed before they are compared, so " /healthz" clashes too. A disabled section
  // drops out of both the clash test and the syntax test: with metrics off even "no slash" loads.
  // A leading slash is not enough, since a space or either brace is refused under the same
  // message. For admin_port 65535 is still accepted.
  expectRules({
      {R"({"metrics": {"path": "/healthz"}})", kConfig + R"(health.liveness_path and metrics.path are both "/healthz")"},
      {R"({"health": {"readiness_path": " /healthz"}})", kConfig + R"(health.liveness_path and health.readiness_path are both "/healthz")"},
      {R"({"health": {"enabled": false}, "metrics": {"path": "/healthz"}})", ""},
      {R"({"metrics": {"path": "metrics"}})", kConfig + R"(metrics.path "metrics" must be a path starting with /)"},
      {R"({"health": {"liveness_path": "/a b"}})", kConfig + R"(health.liveness_path "/a b" must be a path starting with /)"},
      {R"({"health": {"readiness_path": "/ready{x}"}})", kConfig + R"(health.readiness_path "/ready{x}" must be a path starting with /)"},
      {R"({"metrics": {"path": "/m}"}})", kConfig + R"(metrics.path "/m}" must be a path starting with /)"},
      {R"({"metrics": {"enabled": false, "path": "no slash"}})", ""},
      {R"({"admin_port": 8080})", kConfig + "admin_port must differ from port (8080)"},
      {R"({"admin_port": 70000})", kConfig + "admin_port 70000 is not a valid port"},
      {R"({"admin_port": -1})", kConfig + "admin_port -1 is not a valid port"},
      {R"({"admin_port": 65535})", ""},
  });
}

TEST(RulesTest, DefaultsStep) {
  // The {} is filled with the required sum in seconds. fmt::runtime is needed because this pattern
  // is a run-time string, which fmt cannot check while compiling.
  const std::string tooShort =
      "must be at least token_wait_timeout + relay.timeout ({}s), otherwise slow but valid requests are cut off";
  // The limit is inclusive: with both other settings left out the sum is 90, so 89 fails and 90
  // loads. In the last row the wait is 10 and the reported sum 70, so a relay.timeout of -1 counts
  // as 60 seconds instead of lowering the sum to 9.
  expectRules({
      {R"({"server": {"write_timeout": 89}})", kConfig + "server.write_timeout (89s) " + fmt::format(fmt::runtime(tooShort), 90)},
      {R"({"server": {"write_timeout": 90}})", ""},
      {R"({"server": {"write_timeout": 90}, "relay": {"timeout": 55}})", ""},
      {R"({"server": {"write_timeout": 20}, "token_wait_timeout": 10, "relay": {"timeout": -1}})",
       kConfig + "server.write_timeout (20s) " + fmt::format(fmt::runtime(tooShort), 70)},
  });
}

// Every duration setting, with what its section needs around it to load. Above the bound the
// relay would overflow when it adds the value to a clock reading or counts it in nanoseconds.
TEST(RulesTest, DurationsHaveAnUpperBound) {
  // The context is whatever must surround the key so that the duration is the sole possible fault.
  // "{}" means that the minimal configuration already suffices.
  struct DurationKey {
    std::string key;     // dotted
    std::string prefix;  // of the error
    std::string context;
  };
  // The jwt grant loads with nothing but a url. Without a grant_type, login.parameters would have
  // to map AccessToken as well, and the case at the bound would fail for that reason.
  const std::string login = R"({"login": {"url": "http://idp", "grant_type": "jwt"}})";
  // secrets_refresh_interval needs a configured manager, because a non-zero interval without one
  // is an error of its own. A new duration setting belongs in this table, or its bound goes
  // untested here.
  const DurationKey keys[] = {
      {"relay.timeout", kRelay, "{}"},
      {"token_wait_timeout", kConfig, "{}"},
      {"secrets_refresh_interval", kConfig, R"({"secrets_managers": {"a": {"type": "aws_secrets_manager"}}})"},
      {"server.read_header_timeout", kConfig, "{}"},
      {"server.read_timeout", kConfig, "{}"},
      {"server.write_timeout", kConfig, "{}"},
      {"server.idle_timeout", kConfig, "{}"},
      {"server.shutdown_timeout", kConfig, "{}"},
      {"server.shutdown_delay", kConfig, "{}"},
      {"login.retry_interval", kConfig, login},
      {"login.retry_max_interval", kConfig, login},
      {"login.timeout", kConfig, login},
      {"login.jwt_lifetime", kConfig, login},
      {"refresh.timeout", kConfig, R"({"refresh": {"url": "http://idp"}})"},
      {"token.expiry_buffer", kConfig, "{}"},
      {"token.default_lifetime", kConfig, "{}"},
  };
  // Ten years of 365 days: 10 * 365 * 86400 = 315360000. Counted in nanoseconds that is about
  // 3.2e17, well inside the 9.2e18 an int64_t can hold.
  constexpr int64_t kMax = 315360000;
  for (const DurationKey& k : keys) {
    // The last value accepted, the first refused, and the largest the type can hold. The third
    // would show a check that itself overflows before it compares.
    for (const int64_t value : {kMax, kMax + 1, std::numeric_limits<int64_t>::max()}) {
      // "a.b" with value V as {"a": {"b": V}}.
      std::string patch = std::to_string(value);
      // Wraps the value from the innermost name outwards. For "login.timeout" the first pass finds
      // the dot at 5, takes "timeout" and builds {"timeout": V}; the second finds no dot, takes
      // "login" and builds {"login": {"timeout": V}}. Then end becomes npos and the loop stops, so
      // a key without a dot takes one pass. No key may be empty or start with a dot, since end - 1
      // would wrap around at zero.
      for (size_t end = k.key.size(); end != std::string::npos;) {
        const size_t dot = k.key.rfind('.', end - 1);
        const size_t begin = dot == std::string::npos ? 0 : dot + 1;
        // Doubled braces are literal braces to fmt; the two single pairs take the name and the
        // JSON built so far.
        patch = fmt::format(R"({{"{}": {}}})", k.key.substr(begin, end - begin), patch);
        end = dot;
      }
      // The context goes in first and the value is merged over it, so login.timeout lands in a
      // login section that already has its url and grant type.
      const std::string data = Patched(patch, Patched(k.context));
      const std::string want =
          value == kMax ? "" : fmt::format("{}{} ({}s) must be at most 315360000 seconds (10 years)", k.prefix, k.key, value);
      EXPECT_EQ(LoadError(data), want) << patch;
      // Of the three values just the bound itself loads and gets here. Check must accept a
      // configuration whose defaults are already filled in, so the values derived during loading
      // have to obey the same rules as written ones.
      if (auto cfg = Parse(data, {}); cfg) {
        EXPECT_TRUE(cfg->Check()) << patch;
      }
    }
  }

  // The write timeout derived from two settings at the bound stays within it, so Check holds again.
  auto both = Parse(Patched(R"({"token_wait_timeout": 315360000, "relay": {"timeout": 315360000}})"), {});
  // Must be fatal: the lines below dereference the result, which holds no configuration after an
  // error.
  ASSERT_TRUE(both) << both.error().message();
  // The plain sum would be 630720000, twice the bound, and a second Check would refuse it. The
  // derived value is cut to the bound instead.
  EXPECT_EQ(both->Server.WriteTimeout, kMax);
  EXPECT_TRUE(both->Check());
}

// Code may fill a TokenConfig without Check; what it hands out is still bounded.
TEST(RulesTest, TokenDurationsAreBoundedWithoutCheck) {
  // The fields are set directly, so no loading step has refused or changed them. The two getters
  // have to apply the limit themselves, or converting the largest int64_t from seconds to a finer
  // unit would overflow.
  TokenConfig t;
  t.ExpiryBuffer = std::numeric_limits<int64_t>::max();
  t.DefaultLifetime = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(t.ExpiryBufferDuration(), std::chrono::seconds(315360000));
  EXPECT_EQ(t.DefaultLifetimeDuration(), std::chrono::seconds(315360000));
}

// A NUL would cut a file name, host or address where the system reads it.
TEST(RulesTest, NamesAndAddressesRefuseNUL) {
  // Single settings get this fixed text without the value. List entries fail as invalid addresses
  // or hosts instead and are quoted, with the NUL shown as the four characters \x00.
  const std::string nul = " must not contain a NUL character";
  // Left open on purpose: three braces are unclosed here, and each row that uses it adds an auth
  // object and then closes all four.
  const std::string vault = R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v")";
  expectRules({
      {R"({"host": "127.0.0.1\u0000.evil"})", kConfig + "host" + nul},
      {R"({"logfile": "/tmp/x.log\u0000.evil"})", kConfig + "logfile" + nul},
      {R"({"ca_file": "/etc/ca.pem\u0000"})", kConfig + "ca_file" + nul},
      {R"({"tls": {"cert_file": "c.pem\u0000x", "key_file": "k.pem"}})", kConfig + "tls.cert_file" + nul},
      {R"({"tls": {"cert_file": "c.pem", "key_file": "k.pem\u0000x"}})", kConfig + "tls.key_file" + nul},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "jwt_private_key_file": "k.pem\u0000x"}})",
       kConfig + "login.jwt_private_key_file" + nul},
      {R"({"health": {"liveness_path": "/live\u0000x"}})", kConfig + "health.liveness_path" + nul},
      {R"({"health": {"readiness_path": "/ready\u0000x"}})", kConfig + "health.readiness_path" + nul},
      {R"({"metrics": {"path": "/metrics\u0000x"}})", kConfig + "metrics.path" + nul},
      {R"({"metrics": {"enabled": false, "path": "/metrics\u0000x"}})", ""},
      {R"({"trusted_proxies": ["10.0.0.1\u0000x"]})",
       kConfig + R"(trusted_proxies[0] "10.0.0.1\x00x" is not an IP address or CIDR range)"},
      {R"({"trusted_proxies": ["10.0.0.0\u0000/8"]})",
       kConfig + R"(trusted_proxies[0] "10.0.0.0\x00/8" is not an IP address or CIDR range)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["api.example\u0000.evil"]}})",
       kRelay + R"(relay.allowed_hosts[0] "api.example\x00.evil" is not a valid host)"},
      {R"({"relay": {"mode": "parameter", "allowed_hosts": ["a"], "allowed_networks": ["fd00::1\u0000x"]}})",
       kRelay + R"(relay.allowed_networks[0] "fd00::1\x00x" is not an IP address or CIDR range)"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v\u0000.evil"}}})",
       kSecrets + "secrets_managers.v: address" + nul},
      {vault + R"(, "auth": {"type": "kubernetes", "role": "r", "token_path": "/var/t\u0000x"}}}})",
       kSecrets + "secrets_managers.v: auth.token_path" + nul},
      {vault + R"(, "auth": {"type": "approle", "role_id": "r", "secret_id_env": "SECRET\u0000_X"}}}})",
       kSecrets + "secrets_managers.v: auth.secret_id_env" + nul},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv\u0000.evil"}}})",
       kSecrets + "secrets_managers.az: vault_url" + nul},
      {R"({"secrets_managers": {"a": {"type": "aws_secrets_manager", "region": "eu-west-1\u0000x"}}})",
       kSecrets + "secrets_managers.a: region" + nul},
      // Where any bytes are legitimate a NUL stays: an outbound body template.
      {R"({"relay": {"data": "a\u0000b"}})", ""},
  });
}

// Entries must be numeric. A host name is refused, an IPv4 prefix may not exceed 32 bits, and a
// zone such as %eth0 is not accepted in a range. The index names the faulty entry, here the second
// of two in the first row.
TEST(RulesTest, TrustedProxies) {
  expectRules({
      {R"({"trusted_proxies": ["10.0.0.1", "proxy.example"]})",
       kConfig + R"(trusted_proxies[1] "proxy.example" is not an IP address or CIDR range)"},
      {R"({"trusted_proxies": ["10.0.0.0/33"]})", kConfig + R"(trusted_proxies[0] "10.0.0.0/33" is not an IP address or CIDR range)"},
      {R"({"trusted_proxies": ["fe80::1%eth0/64"]})",
       kConfig + R"(trusted_proxies[0] "fe80::1%eth0/64" is not an IP address or CIDR range)"},
  });
}

TEST(RulesTest, Sections) {
  // Shared by two rows: no source at all, and a refresh section with a url but no token.
  // Refreshing needs a first refresh token to start from, so the url by itself does not count.
  const std::string noSource =
      kConfig + "no way to obtain an access token: set login, relay.fixedtoken, or refresh with refresh.token";
  // Rows about token sources null the fixed token first, since the minimal configuration would
  // otherwise satisfy the rule. refresh_at excludes 1 itself. tls.min_version is compared
  // untrimmed, so " 1.3" fails. For secrets_refresh_interval 60 is the smallest value allowed, but
  // it needs a manager too, hence the last two rows.
  expectRules({
      {R"({"port": 0})", kConfig + "port 0 is not a valid port (1-65535)"},
      {R"({"port": 65536})", kConfig + "port 65536 is not a valid port (1-65535)"},
      {R"({"port": -80})", kConfig + "port -80 is not a valid port (1-65535)"},
      {R"({"relay": {"fixedtoken": null}})", noSource},
      {R"({"relay": {"fixedtoken": null}, "refresh": {"url": "http://idp/refresh"}})", noSource},
      {R"({"relay": {"fixedtoken": null}, "refresh": {"url": "http://idp/refresh", "token": "rt"}})", ""},
      {R"({"relay": {"fixedtoken": null}, "login": {"url": "http://idp/token", "parameters": {"AccessToken": "t"}}})", ""},
      {R"({"tls": {"cert_file": "c.pem"}})", kConfig + "tls.cert_file and tls.key_file must be set together"},
      {R"({"tls": {"key_file": "k.pem"}})", kConfig + "tls.cert_file and tls.key_file must be set together"},
      {R"({"tls": {"min_version": " 1.3"}})", kConfig + R"(tls.min_version " 1.3" is not supported (valid: 1.2, 1.3))"},
      {R"({"tls": {"min_version": "TLS1.3"}})", kConfig + R"(tls.min_version "TLS1.3" is not supported (valid: 1.2, 1.3))"},
      {R"({"token": {"expiry_buffer": -1}})", kConfig + "token.expiry_buffer must not be negative"},
      {R"({"token": {"default_lifetime": -1}})", kConfig + "token.default_lifetime must not be negative"},
      {R"({"token": {"refresh_at": 1}})", kConfig + "token.refresh_at must be a fraction between 0 and 1, such as 0.8"},
      {R"({"token": {"refresh_at": -0.1}})", kConfig + "token.refresh_at must be a fraction between 0 and 1, such as 0.8"},
      {R"({"token_wait_timeout": -5})", kConfig + "token_wait_timeout and max_request_body_bytes must not be negative"},
      {R"({"max_request_body_bytes": -1})", kConfig + "token_wait_timeout and max_request_body_bytes must not be negative"},
      {R"({"secrets_refresh_interval": 30})", kConfig + "secrets_refresh_interval must be 0 (off) or at least 60 seconds"},
      {R"({"secrets_refresh_interval": -1})", kConfig + "secrets_refresh_interval must be 0 (off) or at least 60 seconds"},
      {R"({"secrets_refresh_interval": 60})", kConfig + "secrets_refresh_interval is set but no secrets_managers are configured"},
      {R"({"secrets_refresh_interval": 60, "secrets_managers": {"a": {"type": "aws_secrets_manager"}}})", ""},
  });
}

// An empty login object still counts as present and must have a url. Without grant_type the
// section behaves as custom, which is why scope or resource alone triggers the message about
// standard grants.
TEST(RulesTest, Login) {
  // Begins with a space because it follows the setting's name. When several such settings are
  // present the first in the order scope, audience, resource is named, so the row with scope and
  // audience reports scope.
  const std::string standardOnly =
      " applies only to the client_credentials, password and jwt grants; for a custom grant put it in login.data";
  const std::string unsupported = R"( is not supported (valid: client_credentials, password, jwt, custom))";
  // Grant types must match exactly, while client_auth is trimmed and lower-cased: " Digest " is
  // reported as "digest" and a blank one counts as unset. A user of two spaces counts as missing.
  // Given parameters are not completed from the defaults, so a jwt login that maps just
  // RefreshToken fails although one without parameters loads. Of the unknown keys Foo and Bar, Bar
  // is reported despite being written second, so the choice does not follow the file.
  expectRules({
      {R"({"login": {}})", kConfig + "login.url is required"},
      {R"({"login": {"url": "ftp://idp"}})", kConfig + R"(login.url "ftp://idp" must be an http:// or https:// URL)"},
      {R"({"login": {"url": "http://idp", "grant_type": "Password"}})", kConfig + R"(login.grant_type "Password")" + unsupported},
      {R"({"login": {"url": "http://idp", "grant_type": " jwt"}})", kConfig + R"(login.grant_type " jwt")" + unsupported},
      {R"({"login": {"url": "http://idp", "method": "PO ST"}})", kConfig + R"(login.method "PO ST" is not a valid HTTP method)"},
      {R"({"login": {"url": "http://idp", "scope": "a", "audience": "b"}})", kConfig + "login.scope" + standardOnly},
      {R"({"login": {"url": "http://idp", "grant_type": "custom", "audience": "b", "resource": "c"}})",
       kConfig + "login.audience" + standardOnly},
      {R"({"login": {"url": "http://idp", "resource": "c"}})", kConfig + "login.resource" + standardOnly},
      {R"({"login": {"url": "http://idp", "client_auth": "Basic"}})", kConfig + "login.client_auth" + standardOnly},
      {R"({"login": {"url": "http://idp", "grant_type": "client_credentials", "client_id": "i", "client_secret": "s",
                     "client_auth": " Digest "}})",
       kConfig + R"(login.client_auth "digest" is not supported (valid: post, basic))"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "client_auth": "Basic"}})",
       kConfig + "login.client_auth does not apply to the jwt grant, which authenticates with the signed assertion"},
      {R"({"login": {"url": "http://idp", "grant_type": "password", "user": "  ", "password": "p", "client_id": "i", "client_secret": "s"}})",
       kConfig + "login.user is required for the password grant"},
      {R"({"login": {"url": "http://idp", "grant_type": "password", "user": "u", "password": "p", "client_id": "i"}})",
       kConfig + "login.client_secret is required for the password grant"},
      {R"({"login": {"url": "http://idp", "grant_type": "client_credentials", "user": "u", "client_secret": "s"}})",
       kConfig + "login.client_id is required for the client_credentials grant"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "client_auth": " "}})", ""},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "retry_attempts": -1}})",
       kConfig + "login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "jwt_lifetime": -1}})",
       kConfig + "login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "timeout": -1}})",
       kConfig + "login retry, timeout and lifetime settings must not be negative"},
      {R"({"login": {"url": "http://idp"}})", kConfig + "login.parameters must map AccessToken to a field of the token response"},
      {R"({"login": {"url": "http://idp", "parameters": {"AccessToken": " "}}})",
       kConfig + "login.parameters must map AccessToken to a field of the token response"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "parameters": {"RefreshToken": "r"}}})",
       kConfig + "login.parameters must map AccessToken to a field of the token response"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "parameters": {"Foo": "x", "Bar": "y", "AccessToken": "t"}}})",
       kConfig + R"(login.parameters has unknown key "Bar" (valid: AccessToken, RefreshToken, ExpiresIn, ExpiresAt))"},
      {R"({"login": {"url": "http://idp", "grant_type": "jwt", "parameters": {"accesstoken": "t"}}})",
       kConfig + R"(login.parameters has unknown key "accesstoken" (valid: AccessToken, RefreshToken, ExpiresIn, ExpiresAt))"},
  });
}

// The fixed token of the minimal configuration already provides a token, yet a refresh section is
// checked in full once it is present. The method is upper-cased before it is quoted, so "a/b"
// appears as "A/B".
TEST(RulesTest, Refresh) {
  expectRules({
      {R"({"refresh": {"token": "rt"}})", kConfig + "refresh.url is required"},
      {R"({"refresh": {"url": "//idp/refresh"}})", kConfig + R"(refresh.url "//idp/refresh" must be an http:// or https:// URL)"},
      {R"({"refresh": {"url": "http://idp", "method": "a/b"}})", kConfig + R"(refresh.method "A/B" is not a valid HTTP method)"},
      {R"({"refresh": {"url": "http://idp", "timeout": -1}})", kConfig + "refresh.timeout must not be negative"},
      {R"({"refresh": {"url": "http://idp", "parameters": {"ExpiresIn": "e"}}})",
       kConfig + "refresh.parameters must map AccessToken to a field of the token response"},
      {R"({"refresh": {"url": "http://idp", "parameters": {"Token": "t"}}})",
       kConfig + R"(refresh.parameters has unknown key "Token" (valid: AccessToken, RefreshToken, ExpiresIn, ExpiresAt))"},
  });
}

TEST(RulesTest, SecretsManagers) {
  // A VAULT_ADDR in the developer's shell would satisfy the row that expects a missing address.
  // The object is named so that it lives until the test ends.
  ScopedEnv noVault("VAULT_ADDR", std::nullopt);
  // The reserved alias is case-sensitive, so "Env" is allowed. For Azure a client_id alone loads,
  // but a tenant_id or client_secret_env demands all three. For Vault an auth of null counts as
  // absent, whereas an empty object is an auth with the unsupported type "". Auth types are
  // matched by exact case.
  expectRules({
      {R"({"secrets_managers": {"env": {"type": "aws_secrets_manager"}}})",
       kSecrets + R"(secrets_managers: "env" is reserved for environment variables (${env:NAME}); choose another alias)"},
      {R"({"secrets_managers": {"Env": {"type": "aws_secrets_manager"}}})", ""},
      {R"({"secrets_managers": {"x": null}})", kSecrets + "secrets_managers.x is empty"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault"}}})", kSecrets + "secrets_managers.az: vault_url is required"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv", "client_id": "c"}}})", ""},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv", "tenant_id": "t", "client_id": "c"}}})",
       kSecrets + "secrets_managers.az: a service principal needs tenant_id, client_id and client_secret_env"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv", "client_secret_env": "S"}}})",
       kSecrets + "secrets_managers.az: a service principal needs tenant_id, client_id and client_secret_env"},
      {R"({"secrets_managers": {"az": {"type": "azure_key_vault", "vault_url": "https://kv", "tenant_id": "t", "client_id": "c",
                                       "client_secret_env": "S"}}})",
       ""},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault"}}})", kSecrets + "secrets_managers.v: address is required (or set VAULT_ADDR)"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "kv_version": 3}}})",
       kSecrets + "secrets_managers.v: kv_version must be 1 or 2"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "kv_version": -1}}})",
       kSecrets + "secrets_managers.v: kv_version must be 1 or 2"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": {"type": "approle", "role_id": "r"}}}})",
       kSecrets + "secrets_managers.v: approle auth requires role_id and secret_id_env"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": {"type": "kubernetes"}}}})",
       kSecrets + "secrets_managers.v: kubernetes auth requires role"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": {}}}})",
       kSecrets + R"(secrets_managers.v: unsupported auth type "" (valid: approle, token, kubernetes))"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": {"type": "AppRole"}}}})",
       kSecrets + R"(secrets_managers.v: unsupported auth type "AppRole" (valid: approle, token, kubernetes))"},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "kv_version": 1,
                                      "auth": {"type": "kubernetes", "role": "r"}}}})",
       ""},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": {"type": "token"}}}})", ""},
      {R"({"secrets_managers": {"v": {"type": "hashicorp_vault", "address": "http://v", "auth": null}}})", ""},
  });
}

TEST(RulesTest, VaultAddressMayComeFromTheEnvironment) {
  // The text is the same in all three blocks and names no address. The variable is consulted while
  // LoadError parses, so each ScopedEnv must be in place before that call.
  const std::string entry = Patched(R"({"secrets_managers": {"v": {"type": "hashicorp_vault"}}})");
  const std::string missing = kSecrets + "secrets_managers.v: address is required (or set VAULT_ADDR)";
  {
    ScopedEnv set("VAULT_ADDR", "http://vault.internal:8200");
    EXPECT_EQ(LoadError(entry), "");
  }
  {
    // A variable set to nothing counts as missing, just like an unset one.
    ScopedEnv empty("VAULT_ADDR", "");
    EXPECT_EQ(LoadError(entry), missing);
  }
  {
    ScopedEnv unset("VAULT_ADDR", std::nullopt);
    EXPECT_EQ(LoadError(entry), missing);
  }
}

// Check runs the relay rules, then the trusted proxies, then the secret managers, then the
// section rules: with several faults the earliest stage is reported.
TEST(RulesTest, CheckOrder) {
  // The fragments are bare members without outer braces, so join can combine them. Each uses
  // different top-level keys, which keeps one fault from overwriting another.
  const char* badRelay = R"("relay": {"mode": "proxy", "fixedtoken": null})";
  const char* badProxy = R"("trusted_proxies": ["x"])";
  const char* badSecrets = R"("secrets_managers": {"s": null})";
  const char* badPort = R"("port": 0)";
  // Carries two faults of the last stage, a log level and a write timeout, so that the final row
  // can show which of them is found first.
  const char* badLevel = R"("log_level": "x", "server": {"write_timeout": 1})";
  // The comma is added once something follows the opening brace, so size 1 means no part yet.
  // join({badPort}) gives {"port": 0}, and a second part is preceded by ", ".
  auto join = [](std::initializer_list<const char*> parts) {
    std::string s = "{";
    for (const char* p : parts) s += (s.size() > 1 ? ", " : "") + std::string(p);
    return s + "}";
  };
  // The parts are listed in the reverse of the checking order, so a report that followed the file
  // would fail. Each of the first four rows drops the fault reported by the row before, which lets
  // the next stage show.
  expectRules({
      {join({badLevel, badPort, badSecrets, badProxy, badRelay}),
       kRelay + R"(unknown relay.mode "proxy" (valid modes: single, passthrough, parameter))"},
      {join({badLevel, badPort, badSecrets, badProxy}),
       kConfig + R"(trusted_proxies[0] "x" is not an IP address or CIDR range)"},
      {join({badLevel, badPort, badSecrets}), kSecrets + "secrets_managers.s is empty"},
      {join({badLevel, badPort}), kConfig + "port 0 is not a valid port (1-65535)"},
      // validate sees the values as written: a negative token wait fails before any default.
      {R"({"token_wait_timeout": -5, "server": {"write_timeout": 1}})",
       kConfig + "token_wait_timeout and max_request_body_bytes must not be negative"},
      // the write timeout is checked before the log level.
      {join({badLevel}),
       kConfig + "server.write_timeout (1s) must be at least token_wait_timeout + relay.timeout (90s), otherwise slow but valid requests are cut off"},
  });
}

// The other tests see the prefix and the rule joined into one message. Here the rule's own text
// must remain reachable as the single cause, without the prefix. The size is asserted first
// because the next line indexes the list.
TEST(RulesTest, CheckWrapsTheRuleError) {
  auto r = Parse(Patched(R"({"port": 0})"), {});
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), "port 0 is not a valid port (1-65535)");
}

// The flag decides what an empty map means: filled with the defaults when true, an error when
// false. The first argument is just the name that the error begins with.
TEST(RulesTest, CheckTokenParametersFillsOnlyWhenAskedAndEmpty) {
  StringMap empty;
  ASSERT_TRUE(checkTokenParameters("x.parameters", empty, true));
  EXPECT_EQ(empty, defaultTokenParameters());

  StringMap custom{{"AccessToken", "tok"}};
  // A map that has entries is left as it is. The defaults are not merged in, so the keys it lacks
  // stay absent.
  ASSERT_TRUE(checkTokenParameters("x.parameters", custom, true));
  EXPECT_EQ(custom, (StringMap{{"AccessToken", "tok"}}));

  StringMap none;
  auto r = checkTokenParameters("x.parameters", none, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "x.parameters must map AccessToken to a field of the token response");
  // A failed call must not leave the defaults behind in the caller's map.
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvane::config
