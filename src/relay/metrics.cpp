/*
 * Builds the metric families, registers them in one registry and records into them as requests,
 * token exchanges and secret refreshes finish. Request recording is the hot path: it looks up a
 * (status, upstream) pair in a fixed table of atomic pointers and resolves the labels only when
 * the pair is not found there. The other recording methods resolve their labels on every call.
 * Expiry gauges store nothing and call back for their value at scrape time. These gauges and the
 * secrets' refresh time need their own register call after construction before a scrape shows
 * them.
 */
#include "relay/metrics.hpp"

#include <charconv>

#include "internal/prom/collectors.hpp"

namespace corvane::relay {

namespace {

constexpr std::string_view kNamespace = "corvane";

// Upper bounds in seconds, from 5 ms to 10 s, shared by both histograms; durations must therefore
// pass through seconds() before they are observed.
std::vector<double> durationBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

// Names are given without the prefix: "requests_total" is served as corvane_requests_total.
prom::Opts opts(std::string_view name, std::string_view help) {
  return {.name_space = std::string(kNamespace), .subsystem = "", .name = std::string(name), .help = std::string(help)};
}

prom::HistogramOpts histogramOpts(std::string_view name, std::string_view help) {
  return {.name_space = std::string(kNamespace),
          .subsystem = "",
          .name = std::string(name),
          .help = std::string(help),
          .buckets = durationBuckets()};
}

// Keeps the fraction: 250,000,000 ns becomes 0.25.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Looks only at whether `err` is null; the error's text never reaches a label, which holds the
// label to two values.
std::string_view result(const Error* err) { return err != nullptr ? "failure" : "success"; }

}  // namespace

metrics::metrics(std::string_view version)
    : requestsTotal(prom::CounterVec::New(
          opts("requests_total",
               "Relayed requests by response status code and upstream host. upstream_host is empty when the request "
               "was rejected before an upstream was chosen."),
          {"code", "upstream_host"})),
      requestDuration(prom::HistogramVec::New(
          histogramOpts("request_duration_seconds",
                        "Time to handle a relayed request, including waiting for a token and the upstream call."),
          {"upstream_host"})),
      inboundAuthFailures(prom::Counter::New(
          opts("inbound_auth_failures_total", "Requests rejected because the API key was missing or wrong."))),
      tokenRenewals(prom::CounterVec::New(
          opts("token_renewals_total",
               "Requests to the token endpoint by type (login or refresh) and result (success or failure)."),
          {"type", "result"})),
      idpRequestDuration(
          prom::HistogramVec::New(histogramOpts("idp_request_duration_seconds",
                                                "Time taken by token endpoint requests, by type (login or refresh)."),
                                  {"type"})),
      secretRefreshes(prom::CounterVec::New(
          opts("secret_refreshes_total",
               "Periodic re-fetches of the secret placeholders (secrets_refresh_interval) by result (success or "
               "failure)."),
          {"result"})),
      secretsLastRefresh(prom::Gauge::New(opts(
          "secrets_last_refresh_timestamp_seconds",
          "Unix time when the secret placeholders were last resolved successfully, at startup or by a re-fetch."))) {
  auto buildInfo = prom::GaugeVec::New(
      opts("build_info",
           "Always 1; the labels carry the relay's version and the compiler, with its version, that built the "
           "executable."),
      {"version", "compiler"});
  buildInfo->WithLabelValues({version, prom::CompilerVersion()}).Set(1);

  // The names are fixed here, so a refusal could only be a programming error.
  registry.MustRegister(prom::RuntimeCollector::New());
  registry.MustRegister(prom::ProcessCollector::New());
  registry.MustRegister(requestsTotal);
  registry.MustRegister(requestDuration);
  registry.MustRegister(inboundAuthFailures);
  registry.MustRegister(tokenRenewals);
  registry.MustRegister(idpRequestDuration);
  registry.MustRegister(secretRefreshes);
  // secretsLastRefresh is not registered here, since it has no time to report until
  // registerSecrets sets one.
  registry.MustRegister(buildInfo);
}

// Uses new because the constructor is private: this friend can call it, std::make_shared cannot.
std::shared_ptr<metrics> newMetrics(std::string_view version) { return std::shared_ptr<metrics>(new metrics(version)); }

// The label order must match the constructor's {"code", "upstream_host"}. The histogram has no
// status label, so (200, "a") and (502, "a") get different counters but the same histogram.
// `upstream` is copied because a table entry outlives the caller's view.
std::unique_ptr<metrics::RequestSeries> metrics::resolveRequestSeries(int status, std::string_view upstream) {
  char code[16];
  // 16 characters hold any 32-bit int (at most 11, with the sign), so the conversion cannot run
  // out of room. No terminator is written, hence the explicit length below.
  auto end = std::to_chars(code, code + sizeof code, status).ptr;
  return std::make_unique<RequestSeries>(RequestSeries{
      .status = status,
      .upstream = std::string(upstream),
      .requests =
          &requestsTotal->WithLabelValues({std::string_view(code, static_cast<std::size_t>(end - code)), upstream}),
      .duration = &requestDuration->WithLabelValues({upstream}),
  });
}

// Probes up to kProbes consecutive slots from the pair's hash and claims the first empty one. As
// entries are never removed or replaced, an empty slot proves that the pair is not further along,
// and threads adding the same pair meet at the same slot.
std::pair<prom::Counter*, prom::Histogram*> metrics::requestSeries(int status, std::string_view upstream) {
  const std::size_t hash =
      std::hash<std::string_view>{}(upstream) ^ (static_cast<std::size_t>(status) * 0x9E3779B97F4A7C15ULL);
  std::unique_ptr<RequestSeries> fresh;
  for (std::size_t i = 0; i < kProbes; ++i) {
    // The mask wraps the index and needs kSlots to be a power of two: a hash ending at 1022 probes
    // 1022, 1023, 0, 1 and so on up to 5.
    std::atomic<const RequestSeries*>& slot = series_[(hash + i) & (kSlots - 1)];
    const RequestSeries* s = slot.load(std::memory_order_acquire);
    if (s == nullptr) {
      if (!fresh) fresh = resolveRequestSeries(status, upstream);
      // The release half publishes the entry's fields before its pointer; the acquire load above
      // pairs with it. On failure `s` receives the winner's entry, so it is non-null at the
      // comparison below.
      if (slot.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Copied out before `fresh` is moved from. The move leaves the entry at the address
        // already in the slot.
        std::pair<prom::Counter*, prom::Histogram*> found{fresh->requests, fresh->duration};
        std::lock_guard lock(series_mu_);
        series_owned_.push_back(std::move(fresh));
        return found;
      }
      // Another thread filled the slot first; `s` is its entry, possibly for this very pair.
    }
    // After a lost race for the same pair this matches, and the unused `fresh` is simply dropped;
    // for another pair, `fresh` is kept for the next slot.
    if (s->status == status && s->upstream == upstream) return {s->requests, s->duration};
  }
  // Too many pairs share this neighbourhood of the table: go through the vectors' locks.
  if (!fresh) fresh = resolveRequestSeries(status, upstream);
  // These point to the vectors' series, not into `fresh`, which is destroyed on return.
  return {fresh->requests, fresh->duration};
}

void metrics::observeRequest(int status, std::string_view upstream, std::chrono::nanoseconds duration) {
  auto [requests, timing] = requestSeries(status, upstream);
  requests->Inc();
  timing->Observe(seconds(duration));
}

void metrics::ObserveRenewal(std::string_view type, const Error* err) {
  tokenRenewals->WithLabelValues({type, result(err)}).Inc();
}

void metrics::ObserveIdPRequest(std::string_view type, std::chrono::nanoseconds duration) {
  idpRequestDuration->WithLabelValues({type}).Observe(seconds(duration));
}

void metrics::observeSecretRefresh(const Error* err) {
  secretRefreshes->WithLabelValues({result(err)}).Inc();
  if (err == nullptr) secretsLastRefresh->SetToCurrentTime();
}

Result<void> metrics::registerTokenExpiry(std::function<std::optional<util::SysTime>()> current_expiry) {
  // Refused now, because calling an empty std::function during a scrape would throw.
  if (!current_expiry) return Failf("token expiry gauge: no source of the current token's expiry");
  return registry.Register(prom::GaugeFunc::New(
      opts("token_expires_in_seconds",
           "Seconds until the current access token expires (negative once expired, 0 before the first token). "
           "Includes the token.expiry_buffer safety margin."),
      [current_expiry = std::move(current_expiry)] {
        // Read once, so the check and the subtraction see the same expiry even if the token is
        // renewed meanwhile.
        std::optional<util::SysTime> expiry = current_expiry();
        if (!expiry) return 0.0;
        // An expiry 90 s ahead gives 90, one passed 30 s ago gives -30.
        return std::chrono::duration<double>(*expiry - std::chrono::system_clock::now()).count();
      }));
}

Result<void> metrics::registerCertificate(std::function<util::SysTime()> not_after) {
  if (!not_after) return Failf("certificate expiry gauge: no source of the certificate's expiry");
  return registry.Register(prom::GaugeFunc::New(
      opts("tls_certificate_expiry_timestamp_seconds", "Unix time when the relay port's TLS certificate expires."),
      [not_after = std::move(not_after)] {
        // Rounds down, so the reported time is never later than the real expiry: 1000.9 s becomes
        // 1000.
        auto whole = std::chrono::floor<std::chrono::seconds>(not_after());
        return static_cast<double>(whole.time_since_epoch().count());
      }));
}

Result<void> metrics::registerSecrets() {
  auto registered = registry.Register(secretsLastRefresh);
  // Returning before the gauge is set means a refused repeat call does not move the recorded
  // refresh time.
  if (!registered) return registered;
  secretsLastRefresh->SetToCurrentTime();
  return {};
}

prom::ScrapeResponse metrics::scrape(std::string_view accept, std::string_view accept_encoding) const {
  return prom::Scrape(registry, accept, accept_encoding);
}

}  // namespace corvane::relay
