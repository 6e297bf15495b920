// The relay's metrics set: its own registry with the relay's counters, histograms and gauges
// (all named "corvane_..."), the process and run-time collectors, and the scrape that serves
// them. Each Server owns one, for the life of the process.
//
// Thread safety: every operation may be called from any thread at any time. Recording a
// request takes no lock once its (status, upstream) pair has been seen; the first request of a
// pair resolves its series under the vectors' locks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/prom/metrics.hpp"
#include "internal/prom/registry.hpp"
#include "internal/prom/scrape.hpp"
#include "internal/util/error.hpp"
#include "internal/util/format.hpp"
#include "token/token.hpp"

namespace corvane::relay {

class metrics final : public token::Observer {
 public:
  /// The registry everything below is served from once registered.
  prom::Registry registry;
  /// corvane_requests_total{code, upstream_host}
  const std::shared_ptr<prom::CounterVec> requestsTotal;
  /// corvane_request_duration_seconds{upstream_host}
  const std::shared_ptr<prom::HistogramVec> requestDuration;
  /// corvane_inbound_auth_failures_total; the relay handler increments it directly.
  const std::shared_ptr<prom::Counter> inboundAuthFailures;
  /// corvane_token_renewals_total{type, result}
  const std::shared_ptr<prom::CounterVec> tokenRenewals;
  /// corvane_idp_request_duration_seconds{type}
  const std::shared_ptr<prom::HistogramVec> idpRequestDuration;
  /// corvane_secret_refreshes_total{result}
  const std::shared_ptr<prom::CounterVec> secretRefreshes;
  /// corvane_secrets_last_refresh_timestamp_seconds; served only after registerSecrets.
  const std::shared_ptr<prom::Gauge> secretsLastRefresh;

  metrics(const metrics&) = delete;
  metrics& operator=(const metrics&) = delete;

  /// Records one relayed request: counts it by status code and upstream label and times it by
  /// upstream label. `upstream` is empty for a request rejected before an upstream was chosen.
  void observeRequest(int status, std::string_view upstream, std::chrono::nanoseconds duration);

  /// One grant attempt against the token endpoint finished; `type` is "login" or "refresh",
  /// `err` null on success. Part of the token manager's observer.
  void ObserveRenewal(std::string_view type, const Error* err) override;

  /// One exchange with the token endpoint took `duration`. Part of the token manager's
  /// observer; the manager calls it before ObserveRenewal for the same attempt.
  void ObserveIdPRequest(std::string_view type, std::chrono::nanoseconds duration) override;

  /// One periodic re-fetch of the secret placeholders finished; `err` null on success, which
  /// also moves the last-refresh time to now. A failure leaves that time as it was.
  void observeSecretRefresh(const Error* err);

  /// Serves corvane_token_expires_in_seconds, computed at each scrape from `current_expiry`
  /// (the held token's expiry, none before the first token): 0 without a token, else the
  /// seconds until expiry, negative once passed. `current_expiry` runs on scraping threads.
  /// Fails when already registered.
  [[nodiscard]] Result<void> registerTokenExpiry(std::function<std::optional<util::SysTime>()> current_expiry);

  /// Serves corvane_tls_certificate_expiry_timestamp_seconds, computed at each scrape from
  /// `not_after` (the served certificate's expiry) as whole Unix seconds. `not_after` runs on
  /// scraping threads. Fails when already registered.
  [[nodiscard]] Result<void> registerCertificate(std::function<util::SysTime()> not_after);

  /// Starts serving the secrets' last-refresh time, set to now: call once, after the start-up
  /// resolution succeeded. Fails when already registered.
  [[nodiscard]] Result<void> registerSecrets();

  /// The metrics endpoint's answer to a scrape whose Accept and Accept-Encoding are `accept`
  /// and `accept_encoding` (empty when absent): the text exposition, or the protocol-buffer one
  /// when the scraper asks for it, gzip-compressed when accepted.
  [[nodiscard]] prom::ScrapeResponse scrape(std::string_view accept, std::string_view accept_encoding) const;

 private:
  friend std::shared_ptr<metrics> newMetrics(std::string_view version);
  explicit metrics(std::string_view version);

  // The series of one (status, upstream) pair, resolved once and then shared lock-free.
  struct RequestSeries {
    int status;
    std::string upstream;
    prom::Counter* requests;
    prom::Histogram* duration;
  };
  [[nodiscard]] std::unique_ptr<RequestSeries> resolveRequestSeries(int status, std::string_view upstream);
  [[nodiscard]] std::pair<prom::Counter*, prom::Histogram*> requestSeries(int status, std::string_view upstream);

  // An open-addressing table that only ever gains entries, so readers need no lock and no
  // reclamation: a slot goes once from null to an entry that lives as long as this set.
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kProbes = 8;
  std::array<std::atomic<const RequestSeries*>, kSlots> series_{};
  std::mutex series_mu_;
  std::vector<std::unique_ptr<RequestSeries>> series_owned_;
};

/// Creates the relay's metrics set for the relay version `version` and registers the fixed
/// part: the run-time and process collectors, the request, authentication, token and secret
/// counters and histograms, and corvane_build_info (1, labelled with `version` and the
/// compiler that built the executable).
[[nodiscard]] std::shared_ptr<metrics> newMetrics(std::string_view version);

}  // namespace corvane::relay
