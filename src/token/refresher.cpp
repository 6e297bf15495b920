// The timing policies of renewal: login retries with jittered exponential back-off, and the
// background task that renews ahead of expiry.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>

#include "internal/log/log.hpp"
#include "internal/util/format.hpp"
#include "token/internal.hpp"
#include "token/manager.hpp"

namespace corvane::token {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Configured intervals are whole seconds of any size; beyond this they would overflow the
// doubling in retryDelay. Thirty years is no practical limit.
constexpr std::int64_t kMaxIntervalSeconds = 1'000'000'000;

nanoseconds intervalOr(std::int64_t configured, seconds fallback) {
  if (configured <= 0) return fallback;
  return seconds(std::min(configured, kMaxIntervalSeconds));
}

// Jitter needs no cryptographic strength, only a different sequence in each process.
std::mt19937_64& jitterSource(std::unique_lock<std::mutex>& lk) {
  static std::mutex mu;
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }());
  lk = std::unique_lock(mu);
  return gen;
}

}  // namespace

RetryTiming loginRetryTiming(const config::LoginConfig* login) {
  RetryTiming t;
  if (login == nullptr) return t;
  t.attempts = login->RetryAttempts > 0 ? login->RetryAttempts : 5;
  t.base = intervalOr(login->RetryInterval, seconds(5));
  t.max = std::max(intervalOr(login->RetryMaxInterval, seconds(60)), t.base);
  return t;
}

nanoseconds retryDelay(nanoseconds base, nanoseconds max, std::int64_t attempt) {
  if (base <= nanoseconds::zero() || max <= nanoseconds::zero()) return nanoseconds::zero();
  nanoseconds d = base;
  // d < max bounds the doublings (at most 63), whatever the attempt number.
  for (std::int64_t n = attempt; n > 1 && d < max; --n) {
    d = d > nanoseconds::max() / 2 ? nanoseconds::max() : d * 2;
  }
  d = std::min(d, max);
  const std::int64_t h = d.count() / 2;
  std::unique_lock<std::mutex> lk;
  std::uniform_int_distribution<std::int64_t> jitter(0, h);
  return nanoseconds(h + jitter(jitterSource(lk)));
}

bool sleep(const util::Context& ctx, nanoseconds d) {
  if (d <= nanoseconds::zero()) return !ctx.Done();
  return !ctx.WaitFor(d);
}

TimePoint refreshDue(const TokenPtr& tok, double fraction) {
  if (tok == nullptr) return Clock::now();
  const std::int64_t issued = std::chrono::duration_cast<nanoseconds>(tok->IssuedAt.time_since_epoch()).count();
  const std::int64_t expires = std::chrono::duration_cast<nanoseconds>(tok->ExpiresAt.time_since_epoch()).count();
  // An expiry the answer stated may lie anywhere: only such a span goes through floating point
  // from both ends; an ordinary one stays exact to the nanosecond.
  std::int64_t span = 0;
  const double lifetime = __builtin_sub_overflow(expires, issued, &span)
                              ? static_cast<double>(expires) - static_cast<double>(issued)
                              : static_cast<double>(span);
  double offset = std::trunc(lifetime * fraction);
  constexpr double kMinOffset = 1e9;  // one second: a short-lived token must not make us spin
  if (!(offset >= kMinOffset)) offset = kMinOffset;
  std::int64_t due = 0;
  if (offset >= 0x1p63 || __builtin_add_overflow(issued, static_cast<std::int64_t>(offset), &due)) {
    return TimePoint::max();
  }
  return TimePoint(std::chrono::duration_cast<Clock::duration>(nanoseconds(due)));
}

Result<TokenPtr> Manager::loginWithRetry(const util::Context& ctx, const Settings& s) {
  const log::Logger lg = log::Default();
  RetryTiming t = loginRetryTiming(s.Login.get());
  if (!s.Login) t.attempts = 1;  // nothing to retry: the login cannot even be built
  for (std::int64_t n = 1;; ++n) {
    Result<TokenPtr> r = login(ctx, s);
    observeRenewal("login", r ? nullptr : &r.error());
    if (r) {
      if (n > 1) lg.Info("Login succeeded after retrying", log::Int("attempt", n), log::Int("attempts", t.attempts));
      return r;
    }
    const Error& err = r.error();
    if (IsPermanent(err)) {
      lg.Error("Login failed; not retrying because the error is permanent", log::Int("attempt", n),
               log::Int("attempts", t.attempts), log::Err(err));
      return Fail(Error::Wrap("login failed", err));
    }
    if (n >= t.attempts) {
      lg.Error("Login failed; no retries remaining", log::Int("attempt", n), log::Int("attempts", t.attempts),
               log::Err(err));
      return Fail(Error::Wrap(fmt::format("login failed after {} attempts", t.attempts), err));
    }
    const nanoseconds delay = retryDelay(t.base, t.max, n);
    lg.Warn("Login failed; retrying", log::Int("attempt", n), log::Int("attempts", t.attempts), log::Err(err),
            log::String("next_attempt", util::RFC3339(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay))));
    if (!sleep(ctx, delay)) {
      return Fail(Error::Wrap("login abandoned", ctx.Err().value_or(util::ErrCanceled())));
    }
  }
}

Result<void> Manager::renewUnlessRenewed(const util::Context& ctx, const TokenPtr& seen) {
  std::lock_guard renewing(renewMu_);
  if (Current() != seen) return {};  // another renewal replaced it meanwhile
  log::Default().Debug("Renewing the access token in the background");
  if (Result<TokenPtr> r = renewLocked(ctx, seen); !r) return Fail(r.error());
  return {};
}

void Manager::RunRefresher(const util::Context& ctx) {
  const log::Logger lg = log::Default();
  std::int64_t failures = 0;
  for (;;) {
    const std::shared_ptr<const Settings> s = settings();
    nanoseconds wait{};
    if (failures == 0) {
      // With no token the renewal is due now; asked directly rather than through refreshDue's
      // system clock, so that a manager on another clock does not wait for the difference.
      if (TokenPtr held = Current(); held != nullptr) {
        const TimePoint due = refreshDue(held, s->Token.RefreshFraction());
        const TimePoint at = now();
        wait = due > at ? std::chrono::duration_cast<nanoseconds>(due - at) : nanoseconds::zero();
      }
    } else {
      const RetryTiming t = loginRetryTiming(s->Login.get());
      wait = retryDelay(t.base, t.max, failures);
    }
    if (wait > nanoseconds::zero()) {
      if (!sleep(ctx, wait)) return;
      // Recompute from whatever token is held now: a request may have renewed it meanwhile.
      if (failures == 0) continue;
    }
    if (ctx.Done()) return;

    const TokenPtr held = Current();
    if (Result<void> r = renewUnlessRenewed(ctx, held); !r) {
      ++failures;
      if (held != nullptr) {
        lg.Warn("Background token renewal failed; retrying", log::Err(r.error()),
                log::Int("consecutive_failures", failures),
                log::String("token_expires_at", util::RFC3339(held->ExpiresAt)));
      } else {
        lg.Warn("Background token renewal failed; retrying", log::Err(r.error()),
                log::Int("consecutive_failures", failures));
      }
      continue;
    }
    if (failures > 0) lg.Info("Background token renewal recovered", log::Int("failed_attempts", failures));
    failures = 0;
  }
}

}  // namespace corvane::token
