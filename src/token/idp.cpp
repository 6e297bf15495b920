#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/log/log.hpp"
#include "internal/util/format.hpp"
#include "internal/util/util.hpp"
#include "redact/redact.hpp"
#include "token/internal.hpp"
#include "token/manager.hpp"

namespace corvane::token {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kDefaultExchangeTimeout{10};
// Far beyond any sensible setting, and small enough that the nanosecond count cannot overflow.
constexpr std::int64_t kMaxExchangeSeconds = 1'000'000'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reports the exchange to the observer however it ends.
class ObserveOnExit {
 public:
  ObserveOnExit(Observer& observer, std::string_view kind)
      : observer_(observer), kind_(lower(kind)), start_(std::chrono::steady_clock::now()) {}
  ~ObserveOnExit() { observer_.ObserveIdPRequest(kind_, std::chrono::steady_clock::now() - start_); }
  ObserveOnExit(const ObserveOnExit&) = delete;
  ObserveOnExit& operator=(const ObserveOnExit&) = delete;

 private:
  Observer& observer_;
  std::string kind_;
  std::chrono::steady_clock::time_point start_;
};

const util::json::Value* mapped(const TokenResponse& resp, const config::StringMap& mapping, std::string_view key) {
  const auto it = mapping.find(std::string(key));
  if (it == mapping.end()) return nullptr;
  return resp.fields.if_contains(it->second);
}

std::string stringMember(const util::json::Object& o, std::string_view key) {
  const util::json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A name that is not a token (a blank, a colon, a control byte) stays as written, so that an
  // odd name never collides with a real one.
  const bool token = !out.empty() && std::all_of(out.begin(), out.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  if (!token) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Result<TokenResponse> postTokenRequest(Transport& transport, Observer& observer, const util::Context& ctx,
                                       const HTTPRequest& req, std::int64_t timeoutSeconds, std::string_view kind,
                                       const config::StringMap* mapping) {
  const ObserveOnExit observe(observer, kind);
  const nanoseconds timeout =
      timeoutSeconds > 0 ? seconds(std::min(timeoutSeconds, kMaxExchangeSeconds)) : kDefaultExchangeTimeout;

  Result<HTTPResponse> resp = transport.Exchange(ctx, req, timeout, kMaxTokenResponseBytes);
  if (!resp) return Fail(resp.error());
  Result<util::json::Value> parsed = util::json::Decode(resp->Body);
  // A null answer reads as an empty object: the missing access token is the clearer error.
  const bool object = parsed && (parsed->is_object() || parsed->is_null());
  if (log::Default().Enabled(log::Level::kDebug)) {
    // The answer's tokens are masked in the line that shows it, under whatever member names the
    // mapping gives them; extraction would register them only after it was written.
    if (mapping != nullptr && resp->Status >= 200 && resp->Status <= 299 && parsed && parsed->is_object()) {
      for (const std::string_view key : {"AccessToken", "RefreshToken"}) {
        const auto it = mapping->find(std::string(key));
        const util::json::Value* v = it == mapping->end() ? nullptr : parsed->get_object().if_contains(it->second);
        if (v == nullptr) continue;
        if (auto [text, ok] = util::ToString(*v); ok) redact::AddToken(text);
      }
    }
    log::Default().Debug(fmt::format("{} response", kind), log::Int("status", resp->Status),
                         log::String("body", resp->Body));
  }

  if (resp->Status < 200 || resp->Status > 299) {
    IdPError e{.Status = resp->Status, .Code = {}, .Description = {}};
    if (parsed && parsed->is_object()) {
      e.Code = stringMember(parsed->get_object(), "error");
      e.Description = stringMember(parsed->get_object(), "error_description");
    }
    return Fail(e.ToError());
  }
  if (!object) {
    return Failf("token endpoint returned {} with a body that is not a JSON object (Content-Type {}, {} bytes)",
                 resp->Status, util::Quote(resp->ContentType), resp->Body.size());
  }
  TokenResponse out;
  if (parsed->is_object()) out.fields = std::move(parsed->get_object());
  return out;
}

Result<TokenResponse> Manager::doTokenRequest(const util::Context& ctx, const HTTPRequest& req,
                                              std::int64_t timeoutSeconds, std::string_view kind,
                                              const config::StringMap& mapping) {
  return postTokenRequest(*transport_, *observer_, ctx, req, timeoutSeconds, kind, &mapping);
}

std::optional<TimePoint> responseExpiry(const TokenResponse& resp, const config::StringMap& mapping,
                                        TimePoint issuedAt) {
  if (const util::json::Value* in = mapped(resp, mapping, "ExpiresIn")) {
    // Zero, negative and absurdly long lifetimes are answers we do not believe; so is one too
    // short for the clock (1e-10 s), which is zero once counted and would have every caller log
    // in again.
    if (Result<double> secs = util::ToFloat64(*in); secs && *secs > 0 && *secs < 1e9) {
      const auto lifetime = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(*secs));
      if (lifetime > nanoseconds::zero()) return issuedAt + lifetime;
    }
  }
  if (const util::json::Value* at = mapped(resp, mapping, "ExpiresAt")) {
    // An instant already past is not believed either, as a lifetime of zero is not: most likely
    // the clocks disagree, and the token would be renewed again at once, and for every caller.
    if (Result<double> secs = util::ToFloat64(*at)) {
      // The instant must fit the clock; a value beyond it (or not finite) states no usable expiry.
      const double limit = static_cast<double>(std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count());
      if (!std::isfinite(*secs) || std::fabs(*secs) >= limit) return std::nullopt;
      const TimePoint t(seconds(static_cast<std::int64_t>(*secs)));
      if (t <= issuedAt) return std::nullopt;
      return t;
    }
    util::SysTime t;
    if (at->is_string() && util::ParseRFC3339(std::string_view(at->get_string()), t) && t > issuedAt) return t;
  }
  return std::nullopt;
}

Result<TokenPtr> extractToken(const TokenResponse& resp, const config::StringMap& mapping,
                              const config::TokenConfig& tc, TimePoint issuedAt) {
  const auto name = mapping.find("AccessToken");
  if (name == mapping.end()) return Failf("no mapping for AccessToken provided");
  const util::json::Value* access = resp.fields.if_contains(name->second);
  if (access == nullptr) return Failf("response missing field {}", name->second);
  auto [accessToken, ok] = util::ToString(*access);
  if (!ok) return Failf("invalid type for field {}", name->second);
  // Neither can be sent: an empty token would go out as a bare "Bearer ", and a control byte
  // would make every relayed request fail until the token expired. Refused here, the answer is
  // a failed login, retried like one.
  if (accessToken.empty()) return Failf("empty value for field {}", name->second);
  if (std::any_of(accessToken.begin(), accessToken.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; })) {
    return Failf("control character in field {}", name->second);
  }

  auto tok = std::make_shared<Token>();
  tok->AccessToken = std::move(accessToken);
  if (const util::json::Value* refresh = mapped(resp, mapping, "RefreshToken")) {
    if (auto [rt, isText] = util::ToString(*refresh); isText) tok->RefreshToken = std::move(rt);
  }
  tok->IssuedAt = issuedAt;
  if (std::optional<TimePoint> expiry = responseExpiry(resp, mapping, issuedAt)) {
    // Half the lifetime at most, so that a short-lived token is still used for a while. The span
    // is taken unsigned: a far ExpiresAt minus an early clock would overflow a signed count.
    nanoseconds half{0};
    if (*expiry > issuedAt) {
      const auto span = static_cast<std::uint64_t>(expiry->time_since_epoch().count()) -
                        static_cast<std::uint64_t>(issuedAt.time_since_epoch().count());
      half = nanoseconds(static_cast<std::int64_t>(span / 2));
    }
    tok->ExpiresAt = *expiry - std::min<nanoseconds>(tc.ExpiryBufferDuration(), half);
  } else {
    tok->ExpiresAt = issuedAt + tc.DefaultLifetimeDuration();
  }
  redact::AddToken(tok->AccessToken);
  redact::AddToken(tok->RefreshToken);
  return TokenPtr(std::move(tok));
}

}  // namespace corvane::token
