/*
 * Pins down what a configuration looks like once it has loaded: the defaults, the trimming and
 * case folding of texts, and the values derived from other settings. Most tests merge a small JSON
 * patch into the minimal configuration, load the result through Parse and inspect the Config that
 * comes back. Others call Check, MinTLSVersion, ExpandEnv or LoggerLevel on objects built or
 * altered in the test, to show how those behave outside a full load. A change to a default or to
 * the order of normalising steps should fail here first.
 */
#include "config/config.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/internal.hpp"
#include "helpers.hpp"

namespace corvane::config {
namespace {

using testing::kMinimal;
using testing::Patched;
using testing::ScopedEnv;

// Loads text that is expected to be valid. A failure is recorded with EXPECT, since ASSERT cannot
// be used in a function that returns a value, and an empty Config is handed back so that the
// caller can go on; its later failures then follow from the first one.
Config mustLoad(std::string_view data) {
  auto r = Parse(data, {});
  EXPECT_TRUE(r) << data << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Config{};
}

TEST(DefaultsTest, MinimalFileGetsEveryDefault) {
  const Config c = mustLoad(kMinimal);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.LoggerLevel(), Level::kInfo);
  EXPECT_EQ(c.LogFormat, "text");
  // Derived, not fixed: relay timeout 60 plus token wait 30 plus a margin of 5 gives 95. Changing
  // either of those two defaults changes this number as well.
  EXPECT_EQ(c.Server.WriteTimeout, 95);
  EXPECT_EQ(c.Server.ReadHeaderTimeout, 10);
  EXPECT_EQ(c.Server.ReadTimeout, 60);
  EXPECT_EQ(c.Server.IdleTimeout, 120);
  EXPECT_EQ(c.Server.ShutdownTimeout, 15);
  EXPECT_EQ(c.Server.ShutdownDelay, 0);
  // 1024 * 1024, that is 1 MiB.
  EXPECT_EQ(c.Server.MaxHeaderBytes, 1048576);
  EXPECT_EQ(c.Server.UpstreamMaxIdleConns, 100);
  EXPECT_EQ(c.Server.UpstreamMaxIdleConnsPerHost, 20);
  // Ten times 1048576, that is 10 MiB.
  EXPECT_EQ(c.MaxRequestBodyBytes, 10485760);
  EXPECT_EQ(c.TokenWaitTimeout, 30);
  EXPECT_EQ(c.Relay.Timeout, 60);
  EXPECT_EQ(c.Relay.Method, "GET");
  EXPECT_EQ(c.Relay.Mode, "passthrough");
  EXPECT_EQ(c.Health.LivenessPath, "/healthz");
  EXPECT_EQ(c.Health.ReadinessPath, "/readyz");
  EXPECT_EQ(c.Metrics.Path, "/metrics");
  // The switches for health, metrics and the access log are optional values, and an absent one
  // counts as on.
  EXPECT_TRUE(c.Health.IsEnabled());
  EXPECT_TRUE(c.Metrics.IsEnabled());
  EXPECT_TRUE(c.AccessLogEnabled());
  EXPECT_EQ(c.AdminPort, 0);
  EXPECT_TRUE(c.TrustedNetworks().empty());
  EXPECT_FALSE(c.TLS.Enabled());
  // The wire number of TLS 1.2, which applies when min_version is empty, even though TLS itself is
  // off here.
  EXPECT_EQ(c.TLS.MinTLSVersion().value(), 0x0303);
  EXPECT_EQ(c.Token.ExpiryBufferDuration(), std::chrono::seconds(10));
  EXPECT_EQ(c.Token.DefaultLifetimeDuration(), std::chrono::seconds(300));
  // Exact comparison of a double is fine because the value is expected to be the same literal,
  // with no arithmetic in between.
  EXPECT_EQ(c.Token.RefreshFraction(), 0.8);
  EXPECT_TRUE(c.Token.BackgroundRefreshEnabled());
}

// What each setting becomes after loading, for the inputs that exercise a default or a
// normalisation.
TEST(DefaultsTest, Normalisations) {
  // The patch is merged into the minimal configuration, so a row lists just the settings it is
  // about. An ASSERT inside check leaves that lambda only, and the loop goes on with the next row.
  struct Case {
    const char* patch;
    std::function<void(const Config&)> check;
  };
  // Numbers that are negative, or zero where zero has no meaning, fall back to the default instead
  // of failing the load. Malformed paths such as "no slash" or "/a b" load as long as the section
  // they belong to is disabled.
  const Case cases[] = {
      {R"({"relay": {"timeout": -5}})", [](const Config& c) { EXPECT_EQ(c.Relay.Timeout, 60); }},
      {R"({"relay": {"timeout": 55}, "server": {"write_timeout": 90}})", [](const Config& c) {
         // An explicit write timeout is kept and not replaced by the derived one, which would be
         // 55 + 30 + 5 = 90 as well; the next row has 90 where the derived value would be 95.
         EXPECT_EQ(c.Server.WriteTimeout, 90);
       }},
      {R"({"server": {"write_timeout": 90}})", [](const Config& c) { EXPECT_EQ(c.Server.WriteTimeout, 90); }},
      {R"({"token_wait_timeout": 10, "relay": {"timeout": 20}})", [](const Config& c) {
         // 20 for the relay plus 10 for the token wait plus the margin of 5.
         EXPECT_EQ(c.Server.WriteTimeout, 35);
       }},
      {R"({"server": {"read_header_timeout": -1, "read_timeout": -1, "idle_timeout": -1, "shutdown_timeout": -1,
                      "shutdown_delay": -3, "max_header_bytes": -1, "upstream_max_idle_conns": -1,
                      "upstream_max_idle_conns_per_host": 0}})",
       [](const Config& c) {
         EXPECT_EQ(c.Server.ReadHeaderTimeout, 10);
         EXPECT_EQ(c.Server.ReadTimeout, 60);
         EXPECT_EQ(c.Server.IdleTimeout, 120);
         EXPECT_EQ(c.Server.ShutdownTimeout, 15);
         // Negative delays become 0, which is also the default, so there is no separate fallback
         // value to look for.
         EXPECT_EQ(c.Server.ShutdownDelay, 0);
         EXPECT_EQ(c.Server.MaxHeaderBytes, 1048576);
         EXPECT_EQ(c.Server.UpstreamMaxIdleConns, 100);
         // Here a zero is replaced as well, unlike shutdown_delay, where zero is a normal setting.
         EXPECT_EQ(c.Server.UpstreamMaxIdleConnsPerHost, 20);
       }},
      {R"({"server": {"upstream_max_idle_conns": 1024, "upstream_max_idle_conns_per_host": 1024}})",
       [](const Config& c) {
         // Equal values for the total and the per-host limit are accepted and not lowered.
         EXPECT_EQ(c.Server.UpstreamMaxIdleConns, 1024);
         EXPECT_EQ(c.Server.UpstreamMaxIdleConnsPerHost, 1024);
       }},
      {R"({"server": {"shutdown_delay": 7, "read_timeout": 5}, "max_request_body_bytes": 100})", [](const Config& c) {
         EXPECT_EQ(c.Server.ShutdownDelay, 7);
         EXPECT_EQ(c.Server.ReadTimeout, 5);
         EXPECT_EQ(c.MaxRequestBodyBytes, 100);
       }},
      {R"({"log_level": "  WARN\t", "log_format": " JSON "})", [](const Config& c) {
         // The normalised text is written back into the setting, so code reading LogLevel later
         // can compare it with plain lower-case names.
         EXPECT_EQ(c.LogLevel, "warn");
         EXPECT_EQ(c.LoggerLevel(), Level::kWarn);
         EXPECT_EQ(c.LogFormat, "json");
       }},
      {R"({"debug": true})", [](const Config& c) {
         // With no log_level given, the debug switch chooses the level.
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_TRUE(c.Debug);
         EXPECT_EQ(c.LoggerLevel(), Level::kDebug);
       }},
      {R"({"debug": true, "log_level": "info"})", [](const Config& c) {
         // An explicit log_level beats the switch, and Debug is then rewritten to agree with it.
         // After loading, the two fields cannot contradict each other in this case.
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_FALSE(c.Debug);
       }},
      {R"({"log_level": "Error"})", [](const Config& c) { EXPECT_EQ(c.LoggerLevel(), Level::kError); }},
      // Unicode blanks (no-break space, ideographic space) are trimmed as well.
      {R"({"log_level": "\u00a0Error\u3000", "relay": {"method": "\u2003post\u0085"}})", [](const Config& c) {
         // The no-break and ideographic spaces go from the level, and U+2003 and U+0085 from the
         // method. Trimming by ASCII blanks alone would leave them in place and the names would
         // not match.
         EXPECT_EQ(c.LogLevel, "error");
         EXPECT_EQ(c.Relay.Method, "POST");
       }},
      {R"({"health": {"liveness_path": " /live ", "readiness_path": "  "}, "metrics": {"path": "/m"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Health.LivenessPath, "/live");
         // A path made of blanks is empty after trimming and so gets the default.
         EXPECT_EQ(c.Health.ReadinessPath, "/readyz");
         EXPECT_EQ(c.Metrics.Path, "/m");
       }},
      {R"({"health": {"enabled": false}, "metrics": {"path": "/healthz"}})", [](const Config& c) {
         EXPECT_FALSE(c.Health.IsEnabled());
         // The metrics path equals the default liveness path, and the file loads with health
         // switched off.
         EXPECT_EQ(c.Metrics.Path, "/healthz");
       }},
      {R"({"health": {"enabled": false, "liveness_path": "no slash", "readiness_path": "/{x}"},
           "metrics": {"enabled": false, "path": "/a b"}})",
       [](const Config& c) { EXPECT_FALSE(c.Metrics.IsEnabled()); }},
      {R"({"admin_port": 9090})", [](const Config& c) { EXPECT_EQ(c.AdminPort, 9090); }},
      {R"({"trusted_proxies": [" 10.0.0.1 ", "fd00::/8", "10.1.2.3/8", "fe80::1%eth0"]})", [](const Config& c) {
         ASSERT_EQ(c.TrustedNetworks().size(), 4u);
         EXPECT_EQ(c.TrustedNetworks()[0].String(), "10.0.0.1/32");
         EXPECT_EQ(c.TrustedNetworks()[1].String(), "fd00::/8");
         EXPECT_EQ(c.TrustedNetworks()[2].String(), "10.0.0.0/8");
         EXPECT_EQ(c.TrustedNetworks()[3].String(), "fe80::1/128");
         EXPECT_EQ(c.TrustedProxies[0], " 10.0.0.1 ");  // the setting stays as written
       }},
      {R"({"tls": {"cert_file": "c.pem", "key_file": "k.pem", "min_version": "1.3"}})", [](const Config& c) {
         // Both files are given by name only; loading succeeds without c.pem or k.pem being
         // supplied by the test.
         EXPECT_TRUE(c.TLS.Enabled());
         EXPECT_EQ(c.TLS.MinTLSVersion().value(), 0x0304);
       }},
      {R"({"tls": {"min_version": "1.2"}})", [](const Config& c) { EXPECT_EQ(c.TLS.MinTLSVersion().value(), 0x0303); }},
      {R"({"token": {"expiry_buffer": 0, "default_lifetime": 0, "refresh_at": 0, "background_refresh": false}})",
       [](const Config& c) {
         // An explicit 0 is kept for the expiry buffer, which tells it apart from a missing value.
         // For default_lifetime and refresh_at a 0 counts as not set and the defaults return.
         EXPECT_EQ(c.Token.ExpiryBufferDuration(), std::chrono::seconds(0));
         EXPECT_EQ(c.Token.DefaultLifetimeDuration(), std::chrono::seconds(300));
         EXPECT_EQ(c.Token.RefreshFraction(), 0.8);
         EXPECT_FALSE(c.Token.BackgroundRefreshEnabled());
       }},
      {R"({"token": {"expiry_buffer": 30, "default_lifetime": 600, "refresh_at": 0.999}})", [](const Config& c) {
         EXPECT_EQ(c.Token.ExpiryBufferDuration(), std::chrono::seconds(30));
         EXPECT_EQ(c.Token.DefaultLifetimeDuration(), std::chrono::seconds(600));
         // A fraction just below 1 is kept as given.
         EXPECT_EQ(c.Token.RefreshFraction(), 0.999);
       }},
      {R"({"access_log": false})", [](const Config& c) { EXPECT_FALSE(c.AccessLogEnabled()); }},
      {R"({"relay": {"method": " inherit ", "mode": "Single"}})", [](const Config& c) {
         // Methods are folded to upper case and modes to lower case, after trimming. "inherit" is
         // treated like any other method name in this respect.
         EXPECT_EQ(c.Relay.Method, "INHERIT");
         EXPECT_EQ(c.Relay.Mode, "single");
       }},
      {R"({"relay": {"url": null, "mode": "Parameter ", "url_param": "  ", "allowed_hosts": [" *.Example.COM ", "API.example"],
                     "allowed_networks": ["192.168.1.7/24", "::1"]}})",
       [](const Config& c) {
         // The patch puts null where the minimal file has its url, and null leaves a text empty,
         // so this case runs without a fixed upstream.
         EXPECT_EQ(c.Relay.Mode, "parameter");
         EXPECT_EQ(c.Relay.URLParam, "external_url");
         // Host patterns are trimmed and lower-cased in the setting itself, unlike the network
         // lists, where the parsed form is stored apart from the text.
         EXPECT_EQ(c.Relay.AllowedHosts, (std::vector<std::string>{"*.example.com", "api.example"}));
         ASSERT_EQ(c.Relay.AllowedNetworkPrefixes().size(), 2u);
         EXPECT_EQ(c.Relay.AllowedNetworkPrefixes()[0].String(), "192.168.1.0/24");
         EXPECT_EQ(c.Relay.AllowedNetworkPrefixes()[1].String(), "::1/128");
       }},
      {R"({"relay": {"url": "${UPSTREAM}/x", "mode": "parameter", "url_param": " target ", "allowed_hosts": ["a"]}})",
       [](const Config& c) {
         EXPECT_EQ(c.Relay.URLParam, "target");
         EXPECT_TRUE(c.Relay.AllowedNetworkPrefixes().empty());
       }},
      {R"({"login": {"url": "https://idp.example/token", "grant_type": "client_credentials", "client_id": "id",
                     "client_secret": "s", "method": " post ", "client_auth": " Basic "}})",
       [](const Config& c) {
         // Login is optional, so its presence is checked before any field is read through it.
         ASSERT_TRUE(c.Login);
         EXPECT_EQ(c.Login->Method, "POST");
         EXPECT_EQ(c.Login->ClientAuth, "basic");
         // With no parameters in the file, the whole default table is filled in.
         EXPECT_EQ(c.Login->Parameters, defaultTokenParameters());
         EXPECT_EQ(c.Login->Timeout, 10);
       }},
      {R"({"login": {"url": "https://idp.example/token", "parameters": {"AccessToken": "tok", "ExpiresAt": "exp"}, "timeout": 3}})",
       [](const Config& c) {
         // A table given in the file replaces the default one and is not merged with it:
         // RefreshToken and ExpiresIn are absent here.
         EXPECT_EQ(c.Login->Parameters, (StringMap{{"AccessToken", "tok"}, {"ExpiresAt", "exp"}}));
         EXPECT_EQ(c.Login->Timeout, 3);
         // The login method has no default at this stage; an unset one stays empty, in contrast to
         // relay.method, which becomes GET.
         EXPECT_EQ(c.Login->Method, "");
       }},
      {R"({"refresh": {"url": "https://idp.example/${TOKEN}", "method": "put"}})", [](const Config& c) {
         ASSERT_TRUE(c.Refresh);
         EXPECT_EQ(c.Refresh->Method, "PUT");
         EXPECT_EQ(c.Refresh->Parameters, defaultTokenParameters());
         // Same default as for login, although the two sections are given separately.
         EXPECT_EQ(c.Refresh->Timeout, 10);
       }},
  };
  for (const Case& c : cases) {
    // The checks are lambdas far from this loop, so the patch text in the trace is what identifies
    // the failing row.
    SCOPED_TRACE(c.patch);
    // Must stay alive while check runs, since the lambda receives it by reference.
    const Config cfg = mustLoad(Patched(c.patch));
    c.check(cfg);
  }
}

// A loaded configuration passes Check again unchanged, and a copy keeps the parsed networks.
TEST(DefaultsTest, CheckIsIdempotentAndCopiesKeepDerivedState) {
  Config c = mustLoad(Patched(R"({"trusted_proxies": ["10.0.0.0/8", "::1"], "log_level": "WARN",
      "relay": {"url": null, "mode": "parameter", "allowed_hosts": ["A.example"], "allowed_networks": ["10.1.0.0/16"]}})"));
  // Taken after loading, so the copy starts with networks that are already parsed.
  Config copy = c;
  // The second Check meets values that are already normalised, such as "warn" and "a.example", and
  // has to accept them as they are.
  ASSERT_TRUE(copy.Check());
  EXPECT_EQ(copy.TrustedNetworks(), c.TrustedNetworks());
  EXPECT_EQ(copy.TrustedNetworks().size(), 2u);
  EXPECT_EQ(copy.Relay.AllowedNetworkPrefixes(), c.Relay.AllowedNetworkPrefixes());
  EXPECT_EQ(copy.Relay.AllowedNetworkPrefixes().size(), 1u);
  // The derived 95 must not grow by being fed into the sum again.
  EXPECT_EQ(copy.Server.WriteTimeout, c.Server.WriteTimeout);
  EXPECT_EQ(copy.LogLevel, "warn");
  EXPECT_EQ(copy.Relay.AllowedHosts, c.Relay.AllowedHosts);

  // Check rebuilds the derived state from the settings, never appending to it.
  copy.TrustedProxies = {"192.0.2.1"};
  ASSERT_TRUE(copy.Check());
  // One network, not three: appending would have kept the two from the first load and added this
  // one.
  ASSERT_EQ(copy.TrustedNetworks().size(), 1u);
  EXPECT_EQ(copy.TrustedNetworks()[0].String(), "192.0.2.1/32");
}

// The version text is matched exactly, with no trimming, so " 1.3" fails although the log settings
// accept surrounding blanks. An empty text selects 1.2.
TEST(DefaultsTest, MinTLSVersionTakesTheTextAsWritten) {
  struct Case {
    const char* version;
    // nullopt marks a text that must be refused.
    std::optional<uint16_t> want;
  };
  const Case cases[] = {{"", 0x0303}, {"1.2", 0x0303}, {"1.3", 0x0304}, {" 1.3", std::nullopt},
                        {"TLS1.3", std::nullopt}, {"1.1", std::nullopt}, {"1.3 ", std::nullopt}};
  for (const Case& c : cases) {
    TLSConfig t;
    t.MinVersion = c.version;
    auto v = t.MinTLSVersion();
    if (c.want) {
      ASSERT_TRUE(v) << c.version;
      EXPECT_EQ(*v, *c.want) << c.version;
    } else {
      ASSERT_FALSE(v) << c.version;
      // The message quotes the text unchanged, so stray blanks remain visible to whoever reads it.
      EXPECT_EQ(v.error().message(),
                fmt::format("tls.min_version \"{}\" is not supported (valid: 1.2, 1.3)", c.version));
    }
  }
}

// Expansion starts only if the first character is a dollar sign, but then covers the whole text:
// "${CORVANE_TEST_USER}x$CORVANE_TEST_USER" gives "alicexalice". A leading blank or prefix
// switches it off. A dollar sign that starts no complete reference stays: "$-x" and the unclosed
// brace are unchanged, and "$$CORVANE_TEST_USER" gives "$alice". An unset variable becomes empty
// text.
TEST(DefaultsTest, ExpandEnvOnlyTouchesCredentialsStartingWithDollar) {
  ScopedEnv user("CORVANE_TEST_USER", "alice");
  // Removed for the duration of the test, so the rows for an unset variable do not depend on the
  // caller's environment. Both guards restore the earlier state at the end.
  ScopedEnv unset("CORVANE_TEST_UNSET", std::nullopt);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"$CORVANE_TEST_USER", "alice"},
      {"${CORVANE_TEST_USER}", "alice"},
      {"$CORVANE_TEST_USER-x", "alice-x"},
      {"${CORVANE_TEST_USER}x$CORVANE_TEST_USER", "alicexalice"},
      {"$CORVANE_TEST_UNSET", ""},
      {"$CORVANE_TEST_UNSET.tail", ".tail"},
      {"prefix$CORVANE_TEST_USER", "prefix$CORVANE_TEST_USER"},
      {" $CORVANE_TEST_USER", " $CORVANE_TEST_USER"},
      {"$", "$"},
      {"$-x", "$-x"},
      {"${CORVANE_TEST_USER", "${CORVANE_TEST_USER"},
      {"$$CORVANE_TEST_USER", "$alice"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A new object for each row, because ExpandEnv rewrites the fields in place.
    LoginConfig l;
    l.User = c.in;
    l.Password = c.in;
    l.AuthString = c.in;
    // Gets the same input as the others to prove that this field is left out.
    l.ClientSecret = c.in;
    l.ExpandEnv();
    EXPECT_EQ(l.User, c.want) << c.in;
    EXPECT_EQ(l.Password, c.want) << c.in;
    EXPECT_EQ(l.AuthString, c.want) << c.in;
    EXPECT_EQ(l.ClientSecret, c.in) << "only the three credentials expand";
  }
}

// Checks the shared tables directly. The numeric levels lie 4 apart with info at 0, so code may
// compare them by size.
TEST(DefaultsTest, PackageTables) {
  EXPECT_EQ(defaultTokenParameters(),
            (StringMap{{"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}}));
  ASSERT_EQ(levelByName().size(), 4u);
  EXPECT_EQ(static_cast<int>(levelByName().at("debug")), -4);
  EXPECT_EQ(static_cast<int>(levelByName().at("info")), 0);
  EXPECT_EQ(static_cast<int>(levelByName().at("warn")), 4);
  EXPECT_EQ(static_cast<int>(levelByName().at("error")), 8);
  Config c;
  // Set directly, without a call to Check. LoggerLevel does not fail on a name missing from the
  // table but answers info.
  c.LogLevel = "verbose";
  EXPECT_EQ(c.LoggerLevel(), Level::kInfo);
}

}  // namespace
}  // namespace corvane::config
