// The token manager: holds the one access token of the process, hands it out, and renews it
// (refresh grant first, then a login with retries) so that however many requests find it
// expired at once, one renewal talks to the identity provider.
//
// Threads: renewals run on the manager's own small, bounded set of threads (never on an event
// loop); a waiting request costs no thread: AsyncToken hands the outcome to a callback.
// Locks: renewMu_ is held for a whole renewal; mu_ only around tok_, gen_ and lastErr_, never
// during I/O and never while taking renewMu_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "token/token.hpp"

namespace corvane::token {

struct TokenResponse;  // token/internal.hpp
class RenewalPool;     // manager.cpp

/// The manager clock; tests drive it.
using NowFunc = std::function<TimePoint()>;

class Manager final : public std::enable_shared_from_this<Manager> {
 public:
  /// How long a failed renewal stands for the callers that come after it, by the manager clock
  /// (the default base delay between login attempts).
  static constexpr std::chrono::seconds kFailureHoldOff{5};

  /// `settings` is required; every other argument may be null: the default transport, the
  /// nop observer, the system clock. `renewalThreads` bounds the threads renewals run on.
  [[nodiscard]] static std::shared_ptr<Manager> NewManager(std::shared_ptr<const Settings> settings,
                                                           std::shared_ptr<Transport> transport = nullptr,
                                                           std::shared_ptr<Store> store = nullptr,
                                                           std::shared_ptr<Observer> observer = nullptr,
                                                           NowFunc now = nullptr, unsigned renewalThreads = 4);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Replaces the settings snapshot; the held token, gen and the last error stay. A renewal in
  /// progress keeps the snapshot it read.
  void Update(std::shared_ptr<const Settings> settings);
  [[nodiscard]] std::shared_ptr<const Settings> settings() const;

  /// The held token (null before the first success), possibly expired.
  [[nodiscard]] TokenPtr Current() const;
  /// The held token and the last renewal's error, read together.
  [[nodiscard]] std::pair<TokenPtr, std::optional<Error>> Status() const;
  /// Completed renewals (successful or not) and adoptions from the store.
  [[nodiscard]] std::uint64_t Generation() const;

  /// A valid token, blocking the calling thread. Ends early when `ctx` ends: with
  /// ErrTokenWaitTimeout when its deadline passed, with its own error when cancelled. The
  /// renewal started for the call runs on regardless and records its outcome.
  [[nodiscard]] Result<TokenPtr> Token(const util::Context& ctx);

  /// The same without blocking: `done` is called exactly once, at once on this thread when a
  /// valid token is held, else on a renewal thread or on the thread that ends `ctx`.
  void AsyncToken(const util::Context& ctx, std::function<void(Result<TokenPtr>)> done);

  /// The background renewal: renews at the configured fraction of each token's lifetime, backs
  /// off after failures, returns when `ctx` ends. Blocks the calling thread.
  void RunRefresher(const util::Context& ctx);

  // --- Single steps, for the package and its tests ---

  [[nodiscard]] bool expired(const TokenPtr& tok) const;
  /// One refresh exchange (no retry).
  [[nodiscard]] Result<TokenPtr> refresh(const util::Context& ctx, const Settings& s);
  /// One login exchange (no retry).
  [[nodiscard]] Result<TokenPtr> login(const util::Context& ctx, const Settings& s);
  /// Logins until one succeeds, a permanent error, the last attempt, or the end of `ctx`.
  [[nodiscard]] Result<TokenPtr> loginWithRetry(const util::Context& ctx, const Settings& s);
  /// Renews unless the held token is no longer `seen`; takes renewMu_.
  [[nodiscard]] Result<void> renewUnlessRenewed(const util::Context& ctx, const TokenPtr& seen);
  /// One token endpoint exchange; `kind` is "Login" or "Refresh", `mapping` where the answer
  /// holds its tokens.
  [[nodiscard]] Result<TokenResponse> doTokenRequest(const util::Context& ctx, const HTTPRequest& req,
                                                     std::int64_t timeoutSeconds, std::string_view kind,
                                                     const config::StringMap& mapping);

 private:
  Manager(std::shared_ptr<const Settings> settings, std::shared_ptr<Transport> transport,
          std::shared_ptr<Store> store, std::shared_ptr<Observer> observer, NowFunc now, unsigned threads);

  // The held token and gen, read together: what a caller saw when it asked.
  struct Snapshot {
    TokenPtr tok;
    std::uint64_t gen = 0;
  };
  [[nodiscard]] Snapshot snapshot() const;

  [[nodiscard]] Result<TokenPtr> renewIfExpired(const util::Context& ctx);
  /// With the caller's snapshot taken when it asked, not when a pool thread got to its task.
  [[nodiscard]] Result<TokenPtr> renewIfExpired(const util::Context& ctx, const Snapshot& first);
  [[nodiscard]] Result<TokenPtr> renewLocked(const util::Context& ctx, const TokenPtr& seen);
  void record(const TokenPtr& tok, const std::optional<Error>& err);
  [[nodiscard]] Result<TokenPtr> renew(const util::Context& ctx, const Settings& s);
  void observeRenewal(std::string_view kind, const Error* err);
  [[nodiscard]] TimePoint now() const { return now_(); }

  // A mutex around a pointer copy rather than atomic<shared_ptr>: g++ 12's trips the thread
  // sanitizer. Read once per renewal and per background pass, never on the request path.
  mutable std::mutex settingsMu_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Observer> observer_;
  NowFunc now_;

  std::mutex renewMu_;
  mutable std::mutex mu_;
  TokenPtr tok_;
  std::uint64_t gen_ = 0;
  std::optional<Error> lastErr_;
  TimePoint lastErrAt_{};  // when lastErr_ was recorded, by the manager clock

  std::unique_ptr<RenewalPool> pool_;
};

}  // namespace corvane::token
