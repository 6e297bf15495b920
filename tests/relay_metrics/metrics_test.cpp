/*
 * Checks the relay's metrics by what a scrape shows: each test makes a fresh set with newMetrics,
 * records events or registers gauges, then looks at the exposition text or at the families
 * gathered from the registry. scrapeText fetches the text and familiesOf cuts it down to chosen
 * families, because process figures change from one scrape to the next; value reads a single
 * unlabelled sample. The expiry gauges call back into the test when they are read, so a test moves
 * them by changing a local variable that the callback refers to.
 */
#include "relay/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/prom/collectors.hpp"

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Scrapes without asking for compression, so the body can be compared as text. The checks do not
// stop the test; after a failed one the body is still returned and printed.
std::string scrapeText(const metrics& m) {
  prom::ScrapeResponse r = m.scrape("", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// The lines of `text` that belong to the families named in `names` (HELP, TYPE and samples).
std::string familiesOf(const std::string& text, const std::vector<std::string>& names) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    for (const std::string& n : names) {
      // The space after the name keeps out longer names that begin the same way.
      bool meta = line.starts_with("# HELP " + n + " ") || line.starts_with("# TYPE " + n + " ");
      // A bare prefix match would take in other families, so the name must be followed by the
      // value, by labels, or by one of the suffixes that histogram samples add. With
      // "corvane_requests_total" the next character is "{"; with
      // "corvane_request_duration_seconds" it may be "_bucket{".
      bool sample = line.starts_with(n) && line.size() > n.size() &&
                    (line[n.size()] == ' ' || line[n.size()] == '{' || line.compare(n.size(), 8, "_bucket{") == 0 ||
                     line.compare(n.size(), 4, "_sum") == 0 || line.compare(n.size(), 6, "_count") == 0);
      if (meta || sample) {
        out += line + "\n";
        // A line is copied once even if several names match it. The output keeps the order of the
        // scrape, not that of `names`.
        break;
      }
    }
  }
  return out;
}

// The value of the unlabelled family `name`, if the scrape shows it.
std::optional<double> value(const metrics& m, const std::string& name) {
  // Gathering runs the callbacks of registered gauges, so a computed value is as of this call.
  auto families = m.registry.Gather();
  EXPECT_TRUE(families.has_value());
  for (const prom::MetricFamily& f : *families) {
    // Only a family with exactly one series counts; an absent one gives nullopt. Tests therefore
    // dereference the result only after they have registered the gauge.
    if (f.name == name && f.metrics.size() == 1) return f.metrics[0].value;
  }
  return std::nullopt;
}

// Fractional Unix time, in the same unit as the timestamp gauges, so that the two can be compared
// directly.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(RelayMetricsTest, AFreshSetShowsBuildInfoAndNoLabelledSeries) {
  auto m = newMetrics("1.2.3");
  std::string text = scrapeText(*m);
  EXPECT_EQ(familiesOf(text, {"corvane_build_info"}),
            "# HELP corvane_build_info Always 1; the labels carry the relay's version and the compiler, with its "
            "version, that built the executable.\n"
            "# TYPE corvane_build_info gauge\n"
            "corvane_build_info{compiler=\"" +
                prom::CompilerVersion() + "\",version=\"1.2.3\"} 1\n");
  // A counter without labels is shown as 0 from the start. Those with labels have no series until
  // a label value is first used, and then not even HELP or TYPE appears, which the loop below
  // checks.
  EXPECT_EQ(familiesOf(text, {"corvane_inbound_auth_failures_total"}),
            "# HELP corvane_inbound_auth_failures_total Requests rejected because the API key was missing or wrong.\n"
            "# TYPE corvane_inbound_auth_failures_total counter\n"
            "corvane_inbound_auth_failures_total 0\n");
  for (const char* absent : {"corvane_requests_total", "corvane_request_duration_seconds",
                             "corvane_token_renewals_total", "corvane_idp_request_duration_seconds",
                             "corvane_secret_refreshes_total", "corvane_secrets_last_refresh_timestamp_seconds",
                             "corvane_token_expires_in_seconds", "corvane_tls_certificate_expiry_timestamp_seconds"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  // The newline before and the space after each name match only a sample at the start of a line,
  // not the name inside a HELP or TYPE line.
  for (const char* present : {"\nprocess_cpu_seconds_total ", "\nprocess_open_fds ", "\nprocess_start_time_seconds ",
                              "\nprocess_network_receive_bytes_total ", "\ncxx_threads "}) {
    EXPECT_THAT(text, HasSubstr(present));
  }
}

TEST(RelayMetricsTest, RecordsRequestsTokenEndpointAndSecretRefreshes) {
  auto m = newMetrics("dev");
  // The three durations land in different places: 150 ms first counts at le="0.25", 3 s at le="5",
  // and 20 s lies beyond the last finite bound and counts only at le="+Inf". Their sum is 23.15.
  m->observeRequest(200, "api.example.com", 150ms);
  m->observeRequest(200, "api.example.com", 3s);
  m->observeRequest(502, "api.example.com", 20s);
  // An empty host is a label value like any other and gets its own series.
  m->observeRequest(401, "", 1ms);
  m->inboundAuthFailures->Inc();
  m->ObserveIdPRequest("login", 40ms);
  // The error pointer decides the result label: null records a success, anything else a failure.
  m->ObserveRenewal("login", nullptr);
  const Error failed = Error::New("token endpoint answered 500");
  // Exactly on a bucket bound: bounds are inclusive, so it already counts at le="2.5".
  m->ObserveIdPRequest("refresh", 2500ms);
  m->ObserveRenewal("refresh", &failed);
  m->observeSecretRefresh(&failed);
  m->observeSecretRefresh(nullptr);
  m->observeSecretRefresh(nullptr);

  std::string text = scrapeText(*m);
  // Buckets are cumulative, so the counts of api.example.com rise 0, 1, 2, 3 and the last equals
  // _count. Families and series come out sorted, not in the order recorded: the failed refresh
  // stands before the successful login because "failure" sorts before "success". Only these
  // families are compared, since the rest of the scrape varies.
  EXPECT_EQ(
      familiesOf(text, {"corvane_requests_total", "corvane_request_duration_seconds",
                        "corvane_inbound_auth_failures_total", "corvane_token_renewals_total",
                        "corvane_idp_request_duration_seconds", "corvane_secret_refreshes_total"}),
      R"(# HELP corvane_idp_request_duration_seconds Time taken by token endpoint requests, by type (login or refresh).
# TYPE corvane_idp_request_duration_seconds histogram
corvane_idp_request_duration_seconds_bucket{type="login",le="0.005"} 0
corvane_idp_request_duration_seconds_bucket{type="login",le="0.01"} 0
corvane_idp_request_duration_seconds_bucket{type="login",le="0.025"} 0
corvane_idp_request_duration_seconds_bucket{type="login",le="0.05"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="0.1"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="0.25"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="0.5"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="1"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="2.5"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="5"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="10"} 1
corvane_idp_request_duration_seconds_bucket{type="login",le="+Inf"} 1
corvane_idp_request_duration_seconds_sum{type="login"} 0.04
corvane_idp_request_duration_seconds_count{type="login"} 1
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.005"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.01"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.025"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.05"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.1"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.25"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="0.5"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="1"} 0
corvane_idp_request_duration_seconds_bucket{type="refresh",le="2.5"} 1
corvane_idp_request_duration_seconds_bucket{type="refresh",le="5"} 1
corvane_idp_request_duration_seconds_bucket{type="refresh",le="10"} 1
corvane_idp_request_duration_seconds_bucket{type="refresh",le="+Inf"} 1
corvane_idp_request_duration_seconds_sum{type="refresh"} 2.5
corvane_idp_request_duration_seconds_count{type="refresh"} 1
# HELP corvane_inbound_auth_failures_total Requests rejected because the API key was missing or wrong.
# TYPE corvane_inbound_auth_failures_total counter
corvane_inbound_auth_failures_total 1
# HELP corvane_request_duration_seconds Time to handle a relayed request, including waiting for a token and the upstream call.
# TYPE corvane_request_duration_seconds histogram
corvane_request_duration_seconds_bucket{upstream_host="",le="0.005"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.01"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.025"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.05"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.1"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.25"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="0.5"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="1"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="2.5"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="5"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="10"} 1
corvane_request_duration_seconds_bucket{upstream_host="",le="+Inf"} 1
corvane_request_duration_seconds_sum{upstream_host=""} 0.001
corvane_request_duration_seconds_count{upstream_host=""} 1
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.005"} 0
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.01"} 0
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.025"} 0
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.05"} 0
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.1"} 0
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.25"} 1
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="0.5"} 1
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="1"} 1
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="2.5"} 1
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="5"} 2
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="10"} 2
corvane_request_duration_seconds_bucket{upstream_host="api.example.com",le="+Inf"} 3
corvane_request_duration_seconds_sum{upstream_host="api.example.com"} 23.15
corvane_request_duration_seconds_count{upstream_host="api.example.com"} 3
# HELP corvane_requests_total Relayed requests by response status code and upstream host. upstream_host is empty when the request was rejected before an upstream was chosen.
# TYPE corvane_requests_total counter
corvane_requests_total{code="200",upstream_host="api.example.com"} 2
corvane_requests_total{code="401",upstream_host=""} 1
corvane_requests_total{code="502",upstream_host="api.example.com"} 1
# HELP corvane_secret_refreshes_total Periodic re-fetches of the secret placeholders (secrets_refresh_interval) by result (success or failure).
# TYPE corvane_secret_refreshes_total counter
corvane_secret_refreshes_total{result="failure"} 1
corvane_secret_refreshes_total{result="success"} 2
# HELP corvane_token_renewals_total Requests to the token endpoint by type (login or refresh) and result (success or failure).
# TYPE corvane_token_renewals_total counter
corvane_token_renewals_total{result="failure",type="refresh"} 1
corvane_token_renewals_total{result="success",type="login"} 1
)");
}

TEST(RelayMetricsTest, TokenExpiryIsComputedAtEachScrape) {
  auto m = newMetrics("dev");
  EXPECT_EQ(value(*m, "corvane_token_expires_in_seconds"), std::nullopt) << "absent with a fixed token";

  // Captured by reference, so assigning to it changes what the next scrape reports. While it is
  // empty, as before the first token, the gauge shows 0 rather than vanishing.
  std::optional<util::SysTime> expiry;
  ASSERT_TRUE(m->registerTokenExpiry([&expiry] { return expiry; }).has_value());
  EXPECT_THAT(scrapeText(*m), HasSubstr("# HELP corvane_token_expires_in_seconds Seconds until the current access "
                                        "token expires (negative once expired, "
                                        "0 before the first token). Includes the token.expiry_buffer safety margin.\n"
                                        "# TYPE corvane_token_expires_in_seconds gauge\n"
                                        "corvane_token_expires_in_seconds 0\n"));

  expiry = std::chrono::system_clock::now() + 100s;
  double ahead = *value(*m, "corvane_token_expires_in_seconds");
  // The gauge is read a little after the expiry was set, so it can only be somewhat below 100; the
  // ten seconds of slack are for a slow machine. The same holds below for -30 and -40.
  EXPECT_GT(ahead, 90);
  EXPECT_LE(ahead, 100);
  expiry = std::chrono::system_clock::now() - 30s;
  double behind = *value(*m, "corvane_token_expires_in_seconds");
  EXPECT_LE(behind, -30);
  EXPECT_GT(behind, -40);

  // A name can be registered once per set. The second attempt returns an error that names the
  // metric instead of replacing the first callback.
  auto again = m->registerTokenExpiry([] { return std::optional<util::SysTime>(); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "metric \"corvane_token_expires_in_seconds\" is already registered");
  EXPECT_FALSE(m->registerTokenExpiry(nullptr).has_value());
}

TEST(RelayMetricsTest, CertificateExpiryIsWholeSecondsAndFollowsReloads) {
  auto m = newMetrics("dev");
  EXPECT_EQ(value(*m, "corvane_tls_certificate_expiry_timestamp_seconds"), std::nullopt) << "absent without TLS";

  // The 700 ms must be cut off, not rounded: 1893456000.7 is reported as 1893456000, which the
  // text format writes as 1.893456e+09.
  util::SysTime not_after = util::SysTime(1893456000s) + 700ms;  // 2030-01-01T00:00:00.7Z
  ASSERT_TRUE(m->registerCertificate([&not_after] { return not_after; }).has_value());
  EXPECT_THAT(
      scrapeText(*m),
      HasSubstr(
          "# HELP corvane_tls_certificate_expiry_timestamp_seconds Unix time when the relay port's TLS certificate "
          "expires.\n"
          "# TYPE corvane_tls_certificate_expiry_timestamp_seconds gauge\n"
          "corvane_tls_certificate_expiry_timestamp_seconds 1.893456e+09\n"));
  not_after = util::SysTime(1924992000s);  // a reloaded certificate
  // The callback is asked again at this read, so the new time shows without another registration.
  // Whole seconds of this size are exact in a double, hence the plain comparison.
  EXPECT_EQ(value(*m, "corvane_tls_certificate_expiry_timestamp_seconds"), 1924992000);
  EXPECT_FALSE(m->registerCertificate([] { return util::SysTime(); }).has_value());
}

TEST(RelayMetricsTest, SecretsGaugeAppearsAtRegistrationAndMovesOnlyOnSuccess) {
  auto m = newMetrics("dev");
  EXPECT_EQ(value(*m, "corvane_secrets_last_refresh_timestamp_seconds"), std::nullopt);

  // Taken before the registration, which sets the gauge to the current time; together with the
  // reading of the clock further down it brackets the registered value.
  double before = nowSeconds();
  ASSERT_TRUE(m->registerSecrets().has_value());
  std::string text = scrapeText(*m);
  EXPECT_THAT(text, HasSubstr("# HELP corvane_secrets_last_refresh_timestamp_seconds Unix time when the secret "
                              "placeholders were last resolved successfully, at startup or by a re-fetch.\n"
                              "# TYPE corvane_secrets_last_refresh_timestamp_seconds gauge\n"));
  EXPECT_THAT(text, Not(HasSubstr("corvane_secret_refreshes_total"))) << "no series before the first re-fetch";
  double registered = *value(*m, "corvane_secrets_last_refresh_timestamp_seconds");
  EXPECT_GE(registered, before);
  EXPECT_LE(registered, nowSeconds());

  const Error failed = Error::New("vault: permission denied");
  m->observeSecretRefresh(&failed);
  // A failed refresh leaves the time of the last success in place and only raises the failure
  // counter.
  EXPECT_EQ(value(*m, "corvane_secrets_last_refresh_timestamp_seconds"), registered);
  EXPECT_EQ(m->secretRefreshes->WithLabelValues({"failure"}).Value(), 1);

  m->secretsLastRefresh->Set(0);  // so that a success visibly moves it
  m->observeSecretRefresh(nullptr);
  EXPECT_GE(*value(*m, "corvane_secrets_last_refresh_timestamp_seconds"), registered);
  EXPECT_FALSE(m->registerSecrets().has_value());
}

TEST(RelayMetricsTest, ManyDistinctRequestPairsAreEachCountedExactly) {
  // More pairs than the lock-free table holds, so some take the slow path.
  auto m = newMetrics("dev");
  // What was recorded, by status and upstream, kept alongside to compare with the registry.
  std::map<std::pair<int, std::string>, int> want;
  for (int round = 0; round < 3; ++round) {
    for (int host = 0; host < 900; ++host) {
      for (int status : {200, 404, 503}) {
        // Leaves out some pairs in some rounds so that the counts differ. There are 900 * 3 = 2700
        // pairs, and over three consecutive rounds each is skipped at most once: host 0 with
        // status 200 gives 200, 201, 202, skips round 0 and ends at 2, while host 1 gives 201,
        // 202, 203 and ends at 3.
        if ((host + status + round) % 4 == 0) continue;
        std::string upstream = "host" + std::to_string(host) + ".example";
        m->observeRequest(status, upstream, 1ms);
        ++want[{status, upstream}];
      }
    }
  }
  auto families = m->registry.Gather();
  ASSERT_TRUE(families.has_value());
  std::map<std::pair<int, std::string>, int> got;
  std::map<std::string, std::uint64_t> timed;
  for (const prom::MetricFamily& f : *families) {
    for (const prom::Metric& metric : f.metrics) {
      if (f.name == "corvane_requests_total") {
        // Labels are in the order of the exposition, code before upstream_host, so index 0 is the
        // number and index 1 the host.
        got[{std::stoi(metric.labels[0].value), metric.labels[1].value}] = static_cast<int>(metric.value);
      } else if (f.name == "corvane_request_duration_seconds") {
        // The histogram has only the host as its label, so all statuses of a host add up in one
        // series.
        timed[metric.labels[0].value] = metric.sample_count;
      }
    }
  }
  // Comparing whole maps catches a pair that is missing, one that should not exist, and a wrong
  // count alike.
  EXPECT_EQ(got, want);
  for (const auto& [upstream, count] : timed) {
    std::uint64_t expected = 0;
    // Sums the host's counts over its statuses: host 1 was recorded 3 times with 200, 3 times with
    // 404 and twice with 503, so its histogram must hold 8 samples.
    for (const auto& [key, n] : want) expected += key.second == upstream ? static_cast<std::uint64_t>(n) : 0;
    EXPECT_EQ(count, expected) << upstream;
  }
  // The loop above visits only the hosts that were found; this shows that none is missing.
  EXPECT_EQ(timed.size(), 900u);
}

TEST(RelayMetricsTest, ScrapePassesPromtoolAndCompressesOnRequest) {
  // The quotes in the version have to be escaped in the label value, or promtool could not parse
  // the line.
  auto m = newMetrics("1.0.0 \"beta\"");
  m->observeRequest(200, "api", 10ms);
  m->ObserveIdPRequest("login", 10ms);
  m->ObserveRenewal("login", nullptr);
  // These three gauges exist only once registered; adding them puts their HELP and TYPE lines
  // before promtool too.
  ASSERT_TRUE(m->registerTokenExpiry([] { return std::optional<util::SysTime>(); }).has_value());
  ASSERT_TRUE(m->registerCertificate([] { return util::SysTime(1893456000s); }).has_value());
  ASSERT_TRUE(m->registerSecrets().has_value());
  std::string text = scrapeText(*m);

  prom::ScrapeResponse zipped = m->scrape("", "gzip");
  EXPECT_EQ(zipped.content_encoding, "gzip");
  // The zipped body comes from a second scrape, which may be a little longer than `text` because
  // process figures have moved. The 4096 spare bytes allow for that, as the single inflate call
  // below needs room for the whole output.
  std::string inflated(text.size() + 4096, '\0');
  uLongf len = static_cast<uLongf>(inflated.size());
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
  // of the zlib format.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(zipped.body.data());
  zs.avail_in = static_cast<uInt>(zipped.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
  zs.avail_out = static_cast<uInt>(len);
  // Z_STREAM_END means the stream was complete and its checksum matched; a truncated body or a
  // full buffer gives another code.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused zero bytes off the end of the buffer.
  inflated.resize(zs.total_out);
  inflateEnd(&zs);
  // Process figures move between scrapes; the relay's own families must not.
  const std::vector<std::string> own = {"corvane_build_info", "corvane_requests_total", "corvane_token_renewals_total"};
  EXPECT_EQ(familiesOf(inflated, own), familiesOf(text, own));

  // promtool is optional. By the time the test is skipped, the comparison of the compressed scrape
  // has already run, and any failure in it still counts.
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("relay-metrics-" + std::to_string(::getpid()) + ".txt");
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // promtool opens it.
  std::ofstream(path, std::ios::binary) << text;
  // The status is kept and checked only after the file is removed, so a failed check leaves
  // nothing behind.
  int rc = std::system(("promtool check metrics < '" + path.string() + "'").c_str());
  std::filesystem::remove(path);
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace corvane::relay
