// The token package's vocabulary: the Token, the settings snapshot a manager works from, the
// interfaces an embedding program may supply (Store, Locker, Observer, Transport), the
// identity provider's error answer and the package-level errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace corvane::token {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

/// One access token as the identity provider issued it. Never changed once handed out: every
/// renewal makes a new object, and tokens are compared by identity (the same pointer).
class Token {
 public:
  std::string AccessToken;
  std::string RefreshToken;  ///< empty when the answer carried none
  TimePoint IssuedAt;        ///< the manager clock when the answer was processed
  TimePoint ExpiresAt;       ///< from then on the token counts as expired (buffer already taken off)

  /// "{AccessToken:<masked> RefreshToken:<masked> ExpiresAt:<RFC 3339>}": never the values.
  [[nodiscard]] std::string String() const;
};
using TokenPtr = std::shared_ptr<const Token>;

/// "<nil>" for no token, else the token's String.
[[nodiscard]] std::string String(const TokenPtr& tok);

/// The configuration a manager works from. Published whole and never changed afterwards.
struct Settings {
  std::shared_ptr<const config::LoginConfig> Login;      ///< may be null
  std::shared_ptr<const config::RefreshConfig> Refresh;  ///< may be null
  config::TokenConfig Token;
};

/// The `login`, `refresh` and `token` sections of `cfg`.
[[nodiscard]] std::shared_ptr<const Settings> SettingsFrom(const config::Config& cfg);

/// An outside token store (supplied by an embedding program; the executable runs without one).
/// Called only by the renewal that holds the manager's renewal lock, never twice at once.
class Store {
 public:
  virtual ~Store() = default;
  /// The stored token (null when there is none), or an error.
  [[nodiscard]] virtual Result<TokenPtr> Load(const util::Context& ctx) = 0;
  [[nodiscard]] virtual Result<void> Save(const util::Context& ctx, const TokenPtr& tok) = 0;
};

/// Optionally implemented by a Store (found with dynamic_cast): serialises renewals across the
/// processes that share the store.
class Locker {
 public:
  virtual ~Locker() = default;
  /// On success, the unlock callback; the manager calls it exactly once.
  [[nodiscard]] virtual Result<std::function<void()>> Lock(const util::Context& ctx) = 0;
};

/// Renewal metrics. Thread safety: called from the manager's renewal threads.
class Observer {
 public:
  virtual ~Observer() = default;
  /// One exchange with the token endpoint finished; `kind` is "login" or "refresh".
  virtual void ObserveIdPRequest(std::string_view kind, std::chrono::nanoseconds d) = 0;
  /// One grant attempt finished; `err` is null on success.
  virtual void ObserveRenewal(std::string_view kind, const Error* err) = 0;
};

/// An Observer that records nothing.
[[nodiscard]] std::shared_ptr<Observer> nopObserver();

// --- The HTTP exchange with the token endpoint ---

/// One prepared request to the token endpoint.
struct HTTPRequest {
  std::string Method;  ///< an HTTP token, e.g. "POST"
  std::string URL;     ///< absolute http or https URL
  /// Set in this order, each replacing an earlier value of the same name.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;  ///< sent only when present
};

/// The token endpoint's answer, body read up to the caller's cap.
struct HTTPResponse {
  int Status = 0;
  std::string ContentType;  ///< the answer's Content-Type header; empty when absent
  std::string Body;         ///< at most `maxBody` bytes
};

/// Performs blocking HTTP exchanges for a manager's renewal threads.
///
/// Thread safety: Exchange is called from several threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  /// One exchange bounded by `timeout` as a whole (connect, redirects, headers, body), ending
  /// early with `ctx`'s error when `ctx` ends. Follows at most 10 redirects (301/302/303 turn a
  /// POST into a GET; credentials are not sent to another host). Reads at most `maxBody` bytes
  /// of the body and drops the rest. Transport failures and timeouts are returned as errors;
  /// a timeout is recognisable with IsTimeout.
  [[nodiscard]] virtual Result<HTTPResponse> Exchange(const util::Context& ctx, const HTTPRequest& req,
                                                      std::chrono::nanoseconds timeout, std::size_t maxBody) = 0;
};

/// The libcurl transport's settings (the relay hands in its shared transport's).
struct TransportOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::seconds keepAlive{30};
  /// A PEM bundle of further authorities (the system ones stay trusted through the CA
  /// directory); empty: the system store alone.
  std::string caFile;
  /// The proxy for a URL ("" for none). Absent: libcurl's own reading of the environment.
  std::function<std::string(std::string_view url)> proxyFor;
};

/// A Transport over libcurl easy handles (reused between exchanges, so connections are kept).
[[nodiscard]] std::shared_ptr<Transport> NewCurlTransport(TransportOptions opts);
/// The process-wide transport with default options, used when a manager is given none.
[[nodiscard]] std::shared_ptr<Transport> DefaultTransport();
/// Whether `err` is (or wraps) a transport timeout.
[[nodiscard]] bool IsTimeout(const Error& err);

// --- Errors ---

/// "timed out waiting for a valid token"
[[nodiscard]] const Error& ErrTokenWaitTimeout();
/// "refresh not possible"
[[nodiscard]] const Error& ErrRefreshNotPossible();
/// "invalid login configuration"
[[nodiscard]] const Error& ErrInvalidLoginConfig();
/// "invalid token exchange request"; produced by no part of this program, only by a token
/// source an embedding program supplies.
[[nodiscard]] const Error& ErrInvalidTokenExchange();

/// A token endpoint answer whose status is not 2xx; the payload of a typed Error (Error::As).
struct IdPError {
  int Status = 0;
  std::string Code;         ///< the answer's "error" member, when a JSON string
  std::string Description;  ///< the answer's "error_description" member, when a JSON string

  /// "token endpoint returned 400 Bad Request: invalid_grant (expired)"
  [[nodiscard]] std::string Message() const;
  /// Retrying cannot help: a permanent OAuth error code, or a 4xx status other than 408/429.
  [[nodiscard]] bool Permanent() const;
  /// The typed Error carrying this payload.
  [[nodiscard]] Error ToError() const;
};

/// Whether retrying cannot cure `err`: decided by the first IdPError in its chain; otherwise
/// true for ErrInvalidLoginConfig and ErrInvalidTokenExchange; otherwise false.
[[nodiscard]] bool IsPermanent(const Error& err);

}  // namespace corvane::token
