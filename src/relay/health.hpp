// The operational endpoints: liveness, readiness with its token summary, and their mounting
// (with the metrics endpoint and an embedder's extra routes) on a multiplexer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/util/error.hpp"
#include "relay/http.hpp"

namespace corvane::relay {

/// The token summary readiness reports.
struct tokenStatus {
  /// "fixed", "none", "valid", "renewal_failed" or "expired".
  std::string State;
  /// Whole seconds until the held token expires, rounded down; negative once it has passed.
  std::optional<std::int64_t> ExpiresInSeconds;
};

/// The readiness answer.
struct readinessBody {
  /// "starting", "ready" or "draining".
  std::string Status;
  std::optional<tokenStatus> Token;
};

/// What a token manager reports about the token it holds.
struct HeldToken {
  /// The held token's expiry; none before the first token.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
  /// The latest renewal's failure; none after a success.
  std::optional<Error> LastError;
};

/// The token summary: "fixed" without a manager (`held` absent); else from what the manager
/// holds at `now`.
[[nodiscard]] tokenStatus tokenStatusOf(const std::optional<HeldToken>& held,
                                        std::chrono::system_clock::time_point now);

/// Compact JSON, members in field order, absent optionals left out.
[[nodiscard]] std::string encodeReadiness(const readinessBody& body);

/// Sends `json` plus a line feed with status `code`, "Content-Type" "application/json" and
/// "Cache-Control" "no-store". A write error is ignored.
boost::asio::awaitable<void> writeHealth(ResponseWriter& w, int code, std::string_view json);

}  // namespace corvane::relay
