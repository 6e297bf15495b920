// The token package's internal pieces: grant request building, the token endpoint exchange,
// extraction of a Token from an answer, and the timing policies of retries and background
// renewal. Declared here so the package's files and its tests share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "token/token.hpp"

namespace corvane::token {

/// Answers larger than this are cut here; the rest is not read.
inline constexpr std::size_t kMaxTokenResponseBytes = 1'048'576;

/// Form data in the order added: letters, digits and "-._~" kept, space as "+", every other
/// byte as %XX (upper case).
class formBody {
 public:
  /// Appends key=value; an empty value adds nothing.
  void add(std::string_view key, std::string_view value);
  /// The parts joined with "&".
  [[nodiscard]] std::string String() const;

 private:
  std::vector<std::string> parts_;
};

/// Form encoding of one key or value, as formBody does it.
[[nodiscard]] std::string formEncode(std::string_view s);

/// The login body and headers for the configured grant, or the reason they cannot be built.
struct GrantRequest {
  std::string body;
  std::map<std::string, std::string> headers;
};
[[nodiscard]] Result<GrantRequest> buildGrantRequest(const config::LoginConfig& login);

/// The "${NAME}" values of a custom login request.
[[nodiscard]] std::map<std::string, std::string> customLoginValues(const config::LoginConfig& login);

/// A token endpoint answer read as a JSON object.
struct TokenResponse {
  util::json::Object fields;
};

/// Whether `req` can be sent at all: an absolute http or https URL with a host, a method that is
/// an HTTP token, header names that are tokens and values free of CR, LF and NUL. Checked before
/// anything goes out; the error never shows the URL's query.
[[nodiscard]] Result<void> checkRequest(const HTTPRequest& req);

/// One exchange with the token endpoint through `transport`, reported to `observer` (kind in
/// lower case) on every path. `timeoutSeconds` of 0 or less means 10 seconds. `mapping` names
/// where a successful answer holds its tokens: they are registered for redaction before the
/// answer is logged.
[[nodiscard]] Result<TokenResponse> postTokenRequest(Transport& transport, Observer& observer,
                                                     const util::Context& ctx, const HTTPRequest& req,
                                                     std::int64_t timeoutSeconds, std::string_view kind,
                                                     const config::StringMap* mapping = nullptr);

/// The canonical form of a header name ("content-type" -> "Content-Type").
[[nodiscard]] std::string canonicalHeaderKey(std::string_view key);

/// A Token from an answer, with the expiry rules (buffer, half-life, default lifetime); both
/// token values are registered for redaction.
[[nodiscard]] Result<TokenPtr> extractToken(const TokenResponse& resp, const config::StringMap& mapping,
                                            const config::TokenConfig& tc, TimePoint issuedAt);

/// The expiry the answer states through the mapping ("ExpiresIn", then "ExpiresAt"), if any.
[[nodiscard]] std::optional<TimePoint> responseExpiry(const TokenResponse& resp, const config::StringMap& mapping,
                                                      TimePoint issuedAt);

// --- Timing ---

struct RetryTiming {
  std::int64_t attempts = 5;
  std::chrono::nanoseconds base{std::chrono::seconds(5)};
  std::chrono::nanoseconds max{std::chrono::seconds(60)};
};
/// From `login.retry_*` with their defaults; null login: 5 attempts, 5 s, 60 s.
[[nodiscard]] RetryTiming loginRetryTiming(const config::LoginConfig* login);

/// The back-off before attempt n+1: base doubled per attempt up to max, then 50-100 % of it.
[[nodiscard]] std::chrono::nanoseconds retryDelay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                                  std::int64_t attempt);

/// Waits `d`; false when `ctx` ended first.
[[nodiscard]] bool sleep(const util::Context& ctx, std::chrono::nanoseconds d);

/// When background renewal of `tok` is due: now for no token, else IssuedAt plus the fraction
/// of its (buffered) lifetime, at least 1 second.
[[nodiscard]] TimePoint refreshDue(const TokenPtr& tok, double fraction);

}  // namespace corvane::token
