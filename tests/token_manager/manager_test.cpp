#include "token/manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "token/internal.hpp"
#include "token_manager/fakes.hpp"

namespace corvane::token::test {
namespace {

using namespace std::chrono_literals;

const util::Context kBackground = util::Context::Background();

// The manager holds `want` and no renewal error. Compared member by member: comparing whole
// (token, optional error) pairs trips g++ 12's maybe-uninitialized warning under ASan.
void ExpectHeldWithoutError(const Manager& m, const TokenPtr& want) {
  // A single Status call supplies both values; separate calls could straddle a renewal and pair a
  // token with another renewal's error.
  const auto [held, lastErr] = m.Status();
  EXPECT_EQ(held, want);
  // The streamed message is evaluated only when the expectation fails, which is exactly when the
  // optional holds an error to dereference.
  EXPECT_FALSE(lastErr.has_value()) << lastErr->message();
}

class ManagerTest : public ManagerFixture {
 protected:
  // Waits until the manager has completed `n` renewals (a departed caller's renewal runs on).
  static bool WaitGeneration(const Manager& m, std::uint64_t n) {
    // Generation also counts renewals that fail or adopt a stored token, so reaching n does not
    // mean that a token is held. The test is >= because polling may miss an intermediate value.
    return Eventually([&] { return m.Generation() >= n; });
  }

  // Waits until the manager is destroyed completely, which its renewal tasks may do: the
  // transport is among the last things a manager lets go.
  bool WaitDestroyed() {
    // A count of 1 leaves only the fixture's own pointer. This works only while the test keeps no
    // other copy of transport_, and a test that replaces transport_ must do so before it builds
    // the manager.
    return Eventually([&] { return transport_.use_count() == 1; });
  }
  // The reference passed in must be the last one outside the renewal tasks; another copy would
  // keep the manager alive until the poll gives up and returns false.
  bool DropAndWait(std::shared_ptr<Manager>& m) {
    m.reset();
    return WaitDestroyed();
  }
};

// The three answers are used up in order: the first login, the forced renewal that fails, and the
// login after expiry.
TEST_F(ManagerTest, ValidTokenIsHandedOutAtOnceAndStatusPairsTokenWithLastError) {
  transport_->Script(kLoginURL, {TokenAnswer("first"), ErrorAnswer(503), TokenAnswer("second")});
  auto m = New(MakeSettings(LoginConfig()));
  ExpectHeldWithoutError(*m, nullptr);

  Result<TokenPtr> first = m->Token(kBackground);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->AccessToken, "first");

  // A failed renewal of a still valid token (the background path renews those too).
  Result<void> failed = m->renewUnlessRenewed(kBackground, *first);
  // LoginConfig defaults to one attempt, so the single 503 ends this renewal and leaves "second"
  // in the script for later.
  ASSERT_FALSE(failed);
  auto [held, lastErr] = m->Status();
  EXPECT_EQ(held, *first);
  ASSERT_TRUE(lastErr.has_value());
  EXPECT_EQ(*lastErr, failed.error());

  // The held token is still valid: handed out without a renewal, despite the error.
  ClearLog();
  Result<TokenPtr> again = m->Token(kBackground);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Two exchanges are the first login and the failed renewal; the repeated Token call added none.
  // The failed renewal still counts as a generation.
  EXPECT_EQ(transport_->Exchanges(), 2);
  EXPECT_EQ(m->Generation(), 2u);
  EXPECT_TRUE(Messages("DEBUG").empty()) << "a renewal task ran for a valid token";

  // Expired: the next caller renews and the pair becomes (new token, no error).
  clock_->Advance(2h);
  // The scripted token lives 3600 seconds, so a jump of two hours puts the clock an hour past its
  // expiry.
  Result<TokenPtr> renewed = m->Token(kBackground);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ((*renewed)->AccessToken, "second");
  ExpectHeldWithoutError(*m, *renewed);
  ASSERT_EQ(Records("Access token expired; renewing").size(), 1u);
  EXPECT_EQ(Records("Access token expired; renewing")[0].at("expired_at").as_string(),
            util::RFC3339Millis((*first)->ExpiresAt));
}

// The parameter is the total number of callers. It must be a multiple of 10, because ten threads
// each make callers / 10 calls: 15 would make only 10 calls and the wait for 15 outcomes would
// time out.
class Burst : public ManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(Burst, SimultaneousCallersShareOneExchangeAndOneToken) {
  const int callers = GetParam();
  transport_->Script(kLoginURL, {TokenAnswer("burst")});
  // Held before the manager exists, so no exchange can finish and supply a token while callers are
  // still arriving.
  transport_->Hold();
  auto m = New(MakeSettings(LoginConfig()));

  Outcomes outcomes;
  // The latch lets the ten threads go only once all of them have arrived, so their calls really
  // overlap.
  std::latch start(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < callers / 10; ++i) m->AsyncToken(kBackground, outcomes.Sink());
    });
  }
  // Joining before the release guarantees that every AsyncToken call has returned while the
  // exchange was still blocked.
  for (std::thread& t : threads) t.join();
  transport_->Release();  // every caller asked while the token was missing

  ASSERT_TRUE(outcomes.WaitFor(static_cast<std::size_t>(callers)));
  std::vector<Result<TokenPtr>> results = outcomes.Results();
  ASSERT_TRUE(results[0]) << results[0].error().message();
  for (const Result<TokenPtr>& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(transport_->Exchanges(), 1);
  // One caller does the renewal and the others find its result: with 1000 callers, 999 records of
  // reuse.
  EXPECT_EQ(Records("Access token renewed by another request; reusing it").size(),
            static_cast<std::size_t>(callers - 1));
  // Unlike the reuse record, this one is expected from each caller, the renewing one included,
  // since none of them saw a token when asking.
  EXPECT_EQ(Records("No access token held; obtaining one").size(), static_cast<std::size_t>(callers));
}

// These sizes give one call per thread and 100 calls per thread.
INSTANTIATE_TEST_SUITE_P(Callers, Burst, ::testing::Values(10, 1000));

// Queued callers share the failed renewal's error, and so do the callers that come within the
// hold-off after it: an endpoint that refuses at once must not get an exchange per caller.
TEST_F(ManagerTest, CallersQueuedBehindAFailedRenewalShareItsErrorAndTheNextCallerTriesAgain) {
  transport_->Script(kLoginURL, {ErrorAnswer(503), TokenAnswer("after")});
  transport_->Hold();
  auto m = New(MakeSettings(LoginConfig(/*attempts=*/1)));

  Outcomes outcomes;
  for (int i = 0; i < 10; ++i) m->AsyncToken(kBackground, outcomes.Sink());
  ASSERT_TRUE(transport_->WaitForExchanges(1));
  transport_->Release();
  ASSERT_TRUE(outcomes.WaitFor(10));

  std::vector<Result<TokenPtr>> results = outcomes.Results();
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message(),
            "both refresh and login failed: login failed after 1 attempts: "
            "token endpoint returned 503 Service Unavailable");
  for (const Result<TokenPtr>& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), results[0].error()) << "each queued caller must get the one renewal's error";
  }
  EXPECT_EQ(transport_->Exchanges(), 1);
  EXPECT_EQ(m->Generation(), 1u);

  for (int i = 0; i < 20; ++i) {
    Result<TokenPtr> shared = m->Token(kBackground);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), results[0].error());
  }
  // The test clock runs on from the real one: a margin for slow (sanitized) builds.
  clock_->Advance(Manager::kFailureHoldOff - 2s);
  EXPECT_FALSE(m->Token(kBackground));
  EXPECT_EQ(transport_->Exchanges(), 1);

  clock_->Advance(2s);
  Result<TokenPtr> next = m->Token(kBackground);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->AccessToken, "after");
  EXPECT_EQ(transport_->Exchanges(), 2);
}

TEST_F(ManagerTest, DeadlineEndsTheWaitButNotTheRenewal) {
  transport_->Script(kLoginURL, {TokenAnswer("slow")});
  transport_->Hold();
  auto m = New(MakeSettings(LoginConfig()));

  // The transport stays held for the whole wait, so only this deadline can end the call.
  auto [ctx, cancel] = util::WithTimeout(kBackground, 2s);
  const auto started = std::chrono::steady_clock::now();
  Result<TokenPtr> r = m->Token(ctx);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTokenWaitTimeout());
  // The lower bound lies half a second under the timeout to tolerate timer differences, and the
  // upper one is wide so that a slow machine does not fail the test.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(m->Current(), nullptr);

  transport_->Release();
  // Nobody waits for the renewal any more, yet the generation moves on, which shows that the
  // departed caller did not take it down.
  ASSERT_TRUE(WaitGeneration(*m, 1));
  auto [later, cancelLater] = util::WithTimeout(kBackground, 2s);
  Result<TokenPtr> got = m->Token(later);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, m->Current());
  EXPECT_EQ((*got)->AccessToken, "slow");
  // Still one exchange: the second caller got the token that the abandoned renewal had fetched.
  EXPECT_EQ(transport_->Exchanges(), 1);
}

TEST_F(ManagerTest, CancelledCallerGetsTheCancellationOnceAndTheRenewalRunsOn) {
  for (const bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "cancelled before asking" : "cancelled while waiting");
    // A new transport per round resets the script and the count, and lets WaitDestroyed look at
    // this round's manager alone.
    transport_ = std::make_shared<FakeTransport>();
    transport_->Script(kLoginURL, {TokenAnswer("late")});
    transport_->Hold();
    auto m = New(MakeSettings(LoginConfig()));

    auto [ctx, cancel] = util::WithCancel(kBackground);
    if (cancelFirst) cancel();
    Outcomes outcomes;
    m->AsyncToken(ctx, outcomes.Sink());
    // Even a caller whose context was cancelled before it asked sets off a renewal, so this wait
    // succeeds in both rounds.
    ASSERT_TRUE(transport_->WaitForExchanges(1));
    cancel();
    // The exchange is still held here, so this outcome can only come from the cancellation.
    ASSERT_TRUE(outcomes.WaitFor(1));
    ASSERT_FALSE(outcomes.Results()[0]);
    EXPECT_EQ(outcomes.Results()[0].error(), util::ErrCanceled());

    transport_->Release();
    ASSERT_TRUE(WaitGeneration(*m, 1));
    ASSERT_NE(m->Current(), nullptr);
    EXPECT_EQ(m->Current()->AccessToken, "late");
    // Once the manager is gone no task is left that could call back, which makes the count checked
    // next final rather than a snapshot.
    ASSERT_TRUE(DropAndWait(m));
    EXPECT_EQ(outcomes.Results().size(), 1u) << "the finished renewal must not call back a second time";
  }
}

TEST_F(ManagerTest, RenewalPaths) {
  const Answer refreshed = TokenAnswer("refreshed");
  const Answer loggedIn = TokenAnswer("logged-in");
  const Answer down = ErrorAnswer(503);
  const Answer rejected = ErrorAnswer(400, "invalid_client");
  // One row of the table: which settings exist, what each URL answers, and the exact requests,
  // observer reports and selected log records that must follow.
  struct Case {
    const char* name;
    bool login;
    std::shared_ptr<const config::RefreshConfig> refresh;
    Answer refreshAnswer;
    Answer loginAnswer;
    std::string want;  // access token, or the error message
    std::vector<std::string> urls;
    std::vector<std::string> renewals;
    std::vector<std::pair<std::string, std::string>> logged;  // level, message
  };
  // Where refresh and login both fail, the returned error carries only the login's cause, while
  // the refresh failure shows in the warning. The rejected login reads "login failed:" without an
  // attempt count, unlike the 503 login failure in the queued callers' test.
  const std::vector<Case> cases = {
      {"refresh succeeds", true, RefreshConfig("rt"), refreshed, loggedIn, "refreshed", {kRefreshURL},
       {"refresh ok"}, {}},
      {"no refresh settings", true, nullptr, refreshed, loggedIn, "logged-in", {kLoginURL}, {"login ok"},
       {{"DEBUG", "No refresh token; logging in"}}},
      {"no refresh token", true, RefreshConfig(""), refreshed, loggedIn, "logged-in", {kLoginURL}, {"login ok"},
       {{"DEBUG", "No refresh token; logging in"}}},
      {"refresh fails, login succeeds", true, RefreshConfig("rt"), down, loggedIn, "logged-in",
       {kRefreshURL, kLoginURL}, {"refresh failed", "login ok"},
       {{"WARN", "Token refresh failed; logging in instead"}}},
      {"both fail", true, RefreshConfig("rt"), down, rejected,
       "both refresh and login failed: login failed: token endpoint returned 400 Bad Request: invalid_client",
       {kRefreshURL, kLoginURL}, {"refresh failed", "login failed"},
       {{"WARN", "Token refresh failed; logging in instead"}}},
      {"refresh fails without login", false, RefreshConfig("rt"), down, loggedIn,
       "token refresh failed: token endpoint returned 503 Service Unavailable", {kRefreshURL}, {"refresh failed"},
       {}},
      {"nothing configured", false, nullptr, refreshed, loggedIn,
       "token refresh failed: refresh not possible: refresh configuration is not provided", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New hands over whatever these members hold at that moment, so they must be replaced before
    // the manager is built. The log buffer is shared by all cases and is cleared instead.
    transport_ = std::make_shared<FakeTransport>();
    observer_ = std::make_shared<RecordingObserver>();
    transport_->Script(kRefreshURL, {c.refreshAnswer});
    transport_->Script(kLoginURL, {c.loginAnswer});
    ClearLog();
    auto m = New(MakeSettings(c.login ? LoginConfig(/*attempts=*/1) : nullptr, c.refresh));

    Result<TokenPtr> r = m->Token(kBackground);
    // Token and error message are folded into one string, so a row needs no separate flag for
    // success.
    EXPECT_EQ(r ? (*r)->AccessToken : r.error().message(), c.want);
    EXPECT_EQ(transport_->URLs(), c.urls);
    EXPECT_EQ(observer_->Renewals(), c.renewals);
    // Only presence at the right level is checked here; other records at that level are allowed.
    for (const auto& [level, msg] : c.logged) {
      std::vector<std::string> atLevel = Messages(level);
      EXPECT_NE(std::find(atLevel.begin(), atLevel.end(), msg), atLevel.end()) << msg;
    }
    // This checks the opposite direction too: a row that does not list one of these messages must
    // not log it at any level.
    for (const char* msg : {"No refresh token; logging in", "Token refresh failed; logging in instead"}) {
      const bool expected = std::any_of(c.logged.begin(), c.logged.end(), [&](auto& l) { return l.second == msg; });
      EXPECT_EQ(!Records(msg).empty(), expected) << msg;
    }
    if (auto lines = Records("No refresh token; logging in"); !lines.empty()) {
      EXPECT_TRUE(lines[0].at("reason").as_string().starts_with("refresh not possible: "));
    }
    if (auto lines = Records("Token refresh failed; logging in instead"); !lines.empty()) {
      // The fixed text holds because the rows that reach this warning all use the 503 answer for
      // refresh; a row with another refresh failure would need its own expected text.
      EXPECT_EQ(lines[0].at("error").as_string(), "token endpoint returned 503 Service Unavailable");
    }
  }
}

TEST_F(ManagerTest, StoreRules) {
  // kNone uses a store without the Locker interface, while the other two use LockingStore with the
  // lock granted or refused.
  enum class Locking { kNone, kGranted, kRefused };
  using Load = std::function<Result<TokenPtr>(const TokenPtr& seen, TimePoint now)>;
  const auto token = [](TimePoint issued, TimePoint expires) {
    return std::make_shared<const Token>(Token{"stored", "", issued, expires});
  };
  // Load takes the held token and the current time because the rules compare the stored token with
  // both, and neither is known until the case runs.
  struct Case {
    const char* name;
    Locking locking;
    Load load;
    bool saveFails;
    bool renewalFails;
    bool adopted;
    std::vector<std::string> warnings;
  };
  // A stored token is adopted only if it was issued later than the one the caller saw and has not
  // expired. One issued 1 ms later and valid for an hour is taken; one issued at the same instant
  // is not, nor is one issued a second later that expired a second ago. Trouble with the store or
  // its lock costs a warning, never the renewal.
  const std::vector<Case> cases = {
      {"the very token the caller holds", Locking::kNone, [](auto& seen, auto) { return Result<TokenPtr>(seen); },
       false, false, false, {}},
      {"expired", Locking::kNone,
       [&](auto& seen, auto now) { return Result<TokenPtr>(token(seen->IssuedAt + 1s, now - 1s)); }, false, false,
       false, {}},
      {"issued at the same instant", Locking::kGranted,
       [&](auto& seen, auto now) { return Result<TokenPtr>(token(seen->IssuedAt, now + 1h)); }, false, false, false,
       {}},
      {"issued later and valid", Locking::kGranted,
       [&](auto& seen, auto now) { return Result<TokenPtr>(token(seen->IssuedAt + 1ms, now + 1h)); }, false, false,
       true, {}},
      {"empty store", Locking::kNone, [](auto&, auto) { return Result<TokenPtr>(nullptr); }, false, false, false,
       {}},
      {"load fails", Locking::kGranted,
       [](auto&, auto) { return Result<TokenPtr>(Fail(Error::New("store offline"))); }, false, false, false,
       {"Could not load the token from the token store"}},
      {"lock refused", Locking::kRefused, [](auto&, auto) { return Result<TokenPtr>(nullptr); }, false, false,
       false, {"Could not lock the token store; renewing without the lock"}},
      {"save fails", Locking::kGranted, [](auto&, auto) { return Result<TokenPtr>(nullptr); }, true, false, false,
       {"Could not save the token to the token store"}},
      {"renewal fails under the lock", Locking::kGranted, [](auto&, auto) { return Result<TokenPtr>(nullptr); },
       false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakeTransport>();
    transport_->Script(kLoginURL, {TokenAnswer("held"), c.renewalFails ? ErrorAnswer(400, "invalid_client")
                                                                      : TokenAnswer("renewed")});
    auto locking = c.locking == Locking::kNone ? nullptr : std::make_shared<LockingStore>();
    // Both pointers refer to the same object when locking is used, so flags set through one act on
    // the store the manager holds.
    std::shared_ptr<FakeStore> store = locking ? locking : std::make_shared<FakeStore>();
    auto m = New(MakeSettings(LoginConfig(/*attempts=*/1)), store);
    // This first renewal runs with the store's defaults, an empty load and working save and lock,
    // and gives the case a held token to start from. The failures are switched on only afterwards.
    Result<TokenPtr> seen = m->Token(kBackground);
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_EQ(store->saved, std::vector<TokenPtr>{*seen});

    store->saved.clear();
    store->saveFails = c.saveFails;
    // The answer is computed once and then repeated, so the token the store returns is the same
    // object as loaded and can be compared by pointer.
    const Result<TokenPtr> answer = c.load(*seen, clock_->Now());
    store->load = [answer] { return answer; };
    const TokenPtr loaded = answer.value_or(nullptr);
    if (locking) {
      locking->lockFails = c.locking == Locking::kRefused;
      locking->locks = locking->unlocks = 0;
    }
    ClearLog();

    // Token would simply hand out the held token, which is valid for an hour; this call goes to
    // the store and the endpoint regardless.
    Result<void> r = m->renewUnlessRenewed(kBackground, *seen);
    EXPECT_EQ(r.has_value(), !c.renewalFails);
    // The count includes the setup login, so an adopted token leaves it at 1 and a real renewal,
    // successful or not, makes it 2.
    EXPECT_EQ(transport_->Exchanges(), c.adopted ? 1 : 2);
    if (c.adopted) {
      EXPECT_EQ(m->Current(), loaded);
      EXPECT_EQ(Records("Using the access token from the token store").size(), 1u);
      EXPECT_TRUE(store->saved.empty()) << "an adopted token is not saved back";
    } else if (c.renewalFails) {
      EXPECT_EQ(m->Current(), *seen);
      EXPECT_TRUE(store->saved.empty());
    } else {
      ASSERT_NE(m->Current(), nullptr);
      EXPECT_EQ(m->Current()->AccessToken, "renewed");
      // This also covers the failing save: the store records the attempt before it fails, and the
      // manager keeps the new token all the same.
      EXPECT_EQ(store->saved, std::vector<TokenPtr>{m->Current()});
    }
    EXPECT_EQ(m->Generation(), 2u);
    // The whole list is compared, so an unexpected warning fails the case as well; a failed
    // renewal by itself logs none.
    EXPECT_EQ(Messages("WARN"), c.warnings);
    for (const std::string& w : c.warnings) {
      EXPECT_FALSE(Records(w)[0].at("error").as_string().empty());
    }
    if (locking) {
      EXPECT_EQ(locking->locks, 1);
      // A granted lock is released exactly once, even when the renewal fails or a stored token is
      // adopted. A refused lock yields nothing to release.
      EXPECT_EQ(locking->unlocks, c.locking == Locking::kGranted ? 1 : 0);
    }
  }
}

TEST_F(ManagerTest, StoredTokenIsAdoptedWhenNoneIsHeld) {
  auto store = std::make_shared<LockingStore>();
  const auto stored = std::make_shared<const Token>(Token{"stored", "", clock_->Now(), clock_->Now() + 1h});
  // No answers are scripted for the transport, so a manager that ignored the store would get an
  // error instead of a token.
  store->load = [stored] { return Result<TokenPtr>(stored); };
  auto m = New(MakeSettings(LoginConfig()), store);

  Result<TokenPtr> r = m->Token(kBackground);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, stored);
  EXPECT_EQ(transport_->Exchanges(), 0);
  EXPECT_TRUE(store->saved.empty());
  EXPECT_EQ(store->unlocks, 1);
  ExpectHeldWithoutError(*m, stored);
  // Adoption counts as a completed renewal although no exchange took place.
  EXPECT_EQ(m->Generation(), 1u);
}

TEST_F(ManagerTest, UpdateDuringARenewalAppliesToTheNextOne) {
  const std::string urlA = "http://127.0.0.1:9/login-a";
  const std::string urlB = "http://127.0.0.1:9/login-b";
  transport_->Script(urlA, {TokenAnswer("from-a")});
  transport_->Script(urlB, {TokenAnswer("from-b")});
  transport_->Hold();
  auto m = New(MakeSettings(LoginConfig(1, 1, 1, urlA)));

  Outcomes outcomes;
  m->AsyncToken(kBackground, outcomes.Sink());
  // The request to the first URL is already recorded, so the update below falls in the middle of
  // that renewal.
  ASSERT_TRUE(transport_->WaitForExchanges(1));
  const auto settingsB = MakeSettings(LoginConfig(1, 1, 1, urlB));
  m->Update(settingsB);
  EXPECT_EQ(m->settings(), settingsB);
  transport_->Release();
  ASSERT_TRUE(outcomes.WaitFor(1));
  ASSERT_TRUE(outcomes.Results()[0]);
  EXPECT_EQ((*outcomes.Results()[0])->AccessToken, "from-a");

  // Update touches nothing but the settings.
  ASSERT_FALSE(m->Status().second.has_value());
  // Kept to show that a further Update neither drops the held token nor starts a renewal.
  const TokenPtr before = m->Current();
  m->Update(settingsB);
  ExpectHeldWithoutError(*m, before);
  EXPECT_EQ(m->Generation(), 1u);

  // Two hours outlast the token's 3600 seconds, so the next call must renew and now uses the
  // second URL.
  clock_->Advance(2h);
  Result<TokenPtr> next = m->Token(kBackground);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->AccessToken, "from-b");
  EXPECT_EQ(transport_->URLs(), (std::vector<std::string>{urlA, urlB}));
}

// Reads the thread count that Linux reports for this process. The label is 8 characters long and
// stoi skips the whitespace after it, so "Threads:" followed by a tab and 5 gives 5. Without such
// a line the result is -1.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ManagerTest, ABurstOfWaitingCallersHoldsNoThreads) {
  transport_->Script(kLoginURL, {TokenAnswer("many")});
  transport_->Hold();
  constexpr unsigned kPool = 4;
  auto m = New(MakeSettings(LoginConfig()), nullptr, kPool);
  // A cancellable context makes the thread count cover callers that must also be watched for
  // cancellation.
  auto [ctx, cancel] = util::WithCancel(kBackground);
  const int before = ProcessThreads();
  // Rejects the -1 of a failed reading, which would make the limit below meaningless.
  ASSERT_GT(before, 0);

  Outcomes outcomes;
  for (int i = 0; i < 5000; ++i) m->AsyncToken(ctx, outcomes.Sink());
  // All 5000 calls have returned and the one exchange is blocked, so the threads are counted while
  // the callers are waiting.
  ASSERT_TRUE(transport_->WaitForExchanges(1));
  // The pool, plus room for a helper thread a sanitizer runtime may start on its own; a thread
  // per waiting caller would be thousands.
  EXPECT_LE(ProcessThreads(), before + static_cast<int>(kPool) + 2);

  transport_->Release();
  ASSERT_TRUE(outcomes.WaitFor(5000));
  for (const Result<TokenPtr>& r : outcomes.Results()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, m->Current());
  }
  EXPECT_EQ(transport_->Exchanges(), 1);
}

TEST_F(ManagerTest, LastReferenceDroppedOnARenewalThread) {
  transport_->Script(kLoginURL, {TokenAnswer("orphan")});
  transport_->Hold();
  auto m = New(MakeSettings(LoginConfig()), nullptr, 2);
  // The sinks point back to this object, so it must outlive the last callback; the test therefore
  // waits for all three outcomes before it ends.
  Outcomes outcomes;
  for (int i = 0; i < 3; ++i) m->AsyncToken(kBackground, outcomes.Sink());
  ASSERT_TRUE(transport_->WaitForExchanges(1));

  // A weak pointer watches the manager's lifetime without prolonging it.
  std::weak_ptr<Manager> weak = m;
  m.reset();  // from here on only the renewal tasks hold the manager
  // The exchange is still held, so the tasks cannot have finished, and their references alone must
  // be keeping the manager alive.
  EXPECT_FALSE(weak.expired());
  transport_->Release();
  // The last task destroys the manager on a renewal thread, which cannot join itself.
  EXPECT_TRUE(WaitDestroyed()) << "the manager outlived its last task";
  // Destroying the manager must not lose answers: the three callers still receive the token.
  ASSERT_TRUE(outcomes.WaitFor(3));
  for (const Result<TokenPtr>& r : outcomes.Results()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->AccessToken, "orphan");
  }
}

}  // namespace
}  // namespace corvane::token::test
