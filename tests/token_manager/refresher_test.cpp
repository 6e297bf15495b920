/*
 * Checks the token manager's retry timing, the moment a token falls due for renewal, and its login
 * and background renewal paths. The first three tests call free functions with tables of inputs.
 * The fixture tests queue answers on a fake transport, drive a Manager against them, and then
 * judge it by the captured log records, the number of exchanges and the token it holds. The
 * background task occupies a thread until its context is cancelled, so the tests that run it
 * cancel and join before they read the results.
 */
#include "token/internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/format.hpp"
#include "token/manager.hpp"
#include "token_manager/fakes.hpp"

namespace corvane::token::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const util::Context kBackground = util::Context::Background();

TEST(LoginRetryTiming, DefaultsAndRaisedMaximum) {
  // Both intervals are whole seconds: login(3, 2, 20) has to come out as 2 s and 20 s.
  const auto login = [](std::int64_t attempts, std::int64_t interval, std::int64_t maxInterval) {
    config::LoginConfig l;
    l.RetryAttempts = attempts;
    l.RetryInterval = interval;
    l.RetryMaxInterval = maxInterval;
    return l;
  };
  struct Case {
    const char* name;
    std::optional<config::LoginConfig> login;
    RetryTiming want;
  };
  // Zero and negative values select the default of their own field: 5 attempts, 5 s base, 60 s
  // maximum. A maximum below the base is raised to it, and the defaulted base counts: login(2, 0,
  // 3) has base 5 s, so its maximum goes from 3 s to 5 s.
  const std::vector<Case> cases = {
      {"no login settings", std::nullopt, {5, 5s, 60s}},
      {"zeros", login(0, 0, 0), {5, 5s, 60s}},
      {"negatives", login(-1, -3, -7), {5, 5s, 60s}},
      {"as configured", login(3, 2, 20), {3, 2s, 20s}},
      {"maximum below base is raised", login(1, 30, 10), {1, 30s, 30s}},
      {"maximum below default base", login(2, 0, 3), {2, 5s, 5s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for absent login settings.
    const RetryTiming t = loginRetryTiming(c.login ? &*c.login : nullptr);
    EXPECT_EQ(t.attempts, c.want.attempts);
    EXPECT_EQ(t.base, c.want.base);
    EXPECT_EQ(t.max, c.want.max);
  }

  // Absurd intervals stay usable: no overflow in the doubling, a positive, bounded delay.
  const config::LoginConfig huge = login(INT64_MAX, INT64_MAX, INT64_MAX);
  const RetryTiming t = loginRetryTiming(&huge);
  // Attempt 64 would mean 63 doublings and INT64_MAX vastly more, so the growth has to stop at the
  // maximum rather than be computed in full.
  for (const std::int64_t attempt : {std::int64_t{1}, std::int64_t{2}, std::int64_t{64}, INT64_MAX}) {
    const nanoseconds d = retryDelay(t.base, t.max, attempt);
    // Holds for the first attempt too, because interval and maximum are equal here and the base
    // already sits at the ceiling.
    EXPECT_GE(d, t.max / 2);
    EXPECT_LE(d, t.max);
  }
}

TEST(RetryDelay, StaysWithinHalfToAllOfTheDoubledInterval) {
  struct Case {
    nanoseconds base, max;
    std::int64_t attempt;
    nanoseconds lo, hi;
  };
  // The upper end is the base doubled once per earlier attempt and capped at max; the lower end is
  // half of that. With 5 s and 60 s, attempt 4 gives 5 * 8 = 40, so 20 to 40 s, while attempt 5
  // gives 80, capped to 60, so 30 to 60 s.
  const std::vector<Case> cases = {
      {5s, 60s, 1, 2500ms, 5s},  {5s, 60s, 2, 5s, 10s},   {5s, 60s, 3, 10s, 20s},
      {5s, 60s, 4, 20s, 40s},    {5s, 60s, 5, 30s, 60s},  {5s, 60s, 40, 30s, 60s},
      {30s, 30s, 1, 15s, 30s},   {30s, 30s, 2, 15s, 30s}, {30s, 30s, 6, 15s, 30s},
      {1s, 1s, 3, 500ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt << " base " << c.base.count());
    nanoseconds least = nanoseconds::max();
    nanoseconds most = nanoseconds::min();
    // The delay is random, so the bounds are checked on the extremes of many samples. A constant
    // delay would leave least equal to most and fail the last check.
    for (int i = 0; i < 500; ++i) {
      const nanoseconds d = retryDelay(c.base, c.max, c.attempt);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    EXPECT_GE(least, c.lo);
    EXPECT_LE(most, c.hi);
    EXPECT_LT(least, most) << "no jitter";
  }
}

TEST(RefreshDue, FractionOfTheLifetimeAtLeastOneSecond) {
  TimePoint issued;
  ASSERT_TRUE(util::ParseRFC3339("2026-03-01T10:00:00Z", issued));
  issued += 123'456'789ns;  // exact to the nanosecond, far from the epoch
  const auto at = [&](nanoseconds lifetime) {
    return std::make_shared<const Token>(Token{"a", "", issued, issued + lifetime});
  };
  struct Case {
    const char* name;
    TokenPtr tok;
    double fraction;
    nanoseconds wantAfterIssue;
  };
  // The due time is issue plus fraction times lifetime, raised to one second where that is less:
  // 3590 s * 0.8 = 2872 s, but 1 s * 0.8 = 0.8 s becomes 1 s, and so does the negative product of
  // -5 s. In the last row 77 ns * 0.8 = 61.6 ns is cut to 61 ns.
  const std::vector<Case> cases = {
      {"an hour, buffered by 10 s", at(3590s), 0.8, 2872s},
      {"one second", at(1s), 0.8, 1s},
      {"already past", at(-5s), 0.8, 1s},
      {"fraction kept to the nanosecond", at(10s), 0.55, 5500ms},
      {"truncated to the nanosecond", at(3590s + 77ns), 0.8, 2872s + 61ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact equality is intended. A double carries 53 bits, too few for present-day nanoseconds
    // since 1970, so the fraction must scale the lifetime and not the absolute time.
    EXPECT_EQ(refreshDue(c.tok, c.fraction), issued + c.wantAfterIssue);
  }

  const TimePoint before = Clock::now();
  // With no token, renewal is due now; the exact instant is unknown here, so two clock readings
  // enclose it.
  const TimePoint due = refreshDue(nullptr, 0.8);
  EXPECT_GE(due, before);
  EXPECT_LE(due, Clock::now());

  // An expiry stated far out must not overflow the sum.
  const auto far = std::make_shared<const Token>(Token{"a", "", issued, TimePoint::max()});
  // A wrapped sum would land before the issue time.
  EXPECT_GT(refreshDue(far, 0.8), issued);
}

// Shares one helper among the tests that wait for the background task to reach a certain log
// message.
class RefresherTest : public ManagerFixture {
 protected:
  // Runs the background task until `msg` has been logged (false when it never is), then stops it.
  bool RunRefresherUntilLogged(Manager& m, std::string_view msg) {
    auto [ctx, cancel] = util::WithCancel(kBackground);
    std::thread refresher([&m, ctx = ctx] { m.RunRefresher(ctx); });
    const bool logged = Eventually([&] { return !Records(msg).empty(); });
    // Cancels even when the message never came: the task runs until its context ends, so the join
    // would otherwise hang.
    cancel();
    refresher.join();
    return logged;
  }
};

TEST_F(RefresherTest, LoginWithRetry) {
  struct Case {
    const char* name;
    std::int64_t attempts, interval;
    std::vector<Answer> answers;
    bool cancelDuringBackOff;
    // Also the expected number of reported renewals, and the attempt number in the closing log
    // line.
    int exchanges;
    std::string want;  // access token or error message
    std::vector<std::pair<std::string, std::string>> logged;  // level, message, in order
  };
  const std::string down = "token endpoint returned 503 Service Unavailable";
  // A 503 is retried while attempts remain, whereas 400 invalid_client ends the login at once with
  // four attempts unused. The cancelled row uses 30 s, so its first back-off lasts at least 15 s
  // and leaves ample time for the cancel to land inside it.
  const std::vector<Case> cases = {
      {"one attempt", 1, 1, {ErrorAnswer(503)}, false, 1, "login failed after 1 attempts: " + down,
       {{"ERROR", "Login failed; no retries remaining"}}},
      {"permanent on the first of five", 5, 30, {ErrorAnswer(400, "invalid_client")}, false, 1,
       "login failed: token endpoint returned 400 Bad Request: invalid_client",
       {{"ERROR", "Login failed; not retrying because the error is permanent"}}},
      {"retries then success", 3, 1, {ErrorAnswer(503), ErrorAnswer(503), TokenAnswer("third")}, false, 3, "third",
       {{"WARN", "Login failed; retrying"},
        {"WARN", "Login failed; retrying"},
        {"INFO", "Login successful"},
        {"INFO", "Login succeeded after retrying"}}},
      {"cancelled during the back-off", 5, 30, {ErrorAnswer(503)}, true, 1, "login abandoned: context canceled",
       {{"WARN", "Login failed; retrying"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes give each case its own script and counts; they must be in place before New
    // builds the manager.
    transport_ = std::make_shared<FakeTransport>();
    observer_ = std::make_shared<RecordingObserver>();
    transport_->Script(kLoginURL, c.answers);
    ClearLog();
    // The interval serves as base and maximum alike, so back-offs do not grow: with 1 s each takes
    // 0.5 to 1 s.
    const auto settings = MakeSettings(LoginConfig(c.attempts, c.interval, c.interval));
    auto m = New(settings);

    auto [ctx, cancel] = util::WithCancel(kBackground);
    std::thread canceller;
    if (c.cancelDuringBackOff) {
      // The retry warning is the signal that the first attempt has failed, so the cancel cannot
      // come before it.
      canceller = std::thread([&, cancel = cancel] {
        if (Eventually([&] { return !Records("Login failed; retrying").empty(); })) cancel();
      });
    }
    Result<TokenPtr> r = m->loginWithRetry(ctx, *settings);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r ? (*r)->AccessToken : r.error().message(), c.want);

    std::vector<std::pair<std::string, std::string>> logged;
    // Messages are fetched level by level, which loses their order across levels, so both lists
    // are sorted and only content and number are compared.
    for (const char* level : {"INFO", "WARN", "ERROR"}) {
      for (const std::string& msg : Messages(level)) logged.emplace_back(level, msg);
    }
    std::vector<std::pair<std::string, std::string>> want = c.logged;
    std::sort(logged.begin(), logged.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(logged, want);

    EXPECT_EQ(transport_->Exchanges(), c.exchanges);
    EXPECT_EQ(observer_->Renewals().size(), static_cast<std::size_t>(c.exchanges)) << "every attempt is reported";

    const auto retrying = Records("Login failed; retrying");
    for (std::size_t i = 0; i < retrying.size(); ++i) {
      // Attempts are numbered from 1, and the warning names the attempt that has just failed.
      EXPECT_EQ(retrying[i].at("attempt").as_int64(), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(retrying[i].at("attempts").as_int64(), c.attempts);
      EXPECT_EQ(retrying[i].at("error").as_string(), down);
      TimePoint next;
      EXPECT_TRUE(util::ParseRFC3339(std::string(retrying[i].at("next_attempt").as_string()), next));
    }
    for (const char* msg : {"Login failed; no retries remaining",
                            "Login failed; not retrying because the error is permanent",
                            "Login succeeded after retrying"}) {
      for (const auto& rec : Records(msg)) {
        EXPECT_EQ(rec.at("attempt").as_int64(), c.exchanges);
        EXPECT_EQ(rec.at("attempts").as_int64(), c.attempts);
      }
    }
  }
}

// The caller passes the token it last saw, and an exchange happens only if that is still the one
// held. This keeps two callers that saw the same token from renewing it twice.
TEST_F(RefresherTest, RenewUnlessRenewed) {
  transport_->Script(kLoginURL, {TokenAnswer("one"), TokenAnswer("two"), TokenAnswer("three")});
  auto m = New(MakeSettings(LoginConfig()));
  const std::string background = "Renewing the access token in the background";

  // Nothing held and nothing seen: the same state, so it renews.
  ASSERT_TRUE(m->renewUnlessRenewed(kBackground, nullptr));
  const TokenPtr one = m->Current();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(transport_->Exchanges(), 1);

  // The seen token is still held: renewed though it is far from expiry.
  ASSERT_TRUE(m->renewUnlessRenewed(kBackground, one));
  const TokenPtr two = m->Current();
  EXPECT_NE(two, one);
  EXPECT_EQ(transport_->Exchanges(), 2);
  EXPECT_EQ(Records(background).size(), 2u);

  // Another renewal replaced what this caller saw: success without an exchange.
  for (const TokenPtr& stale : {one, TokenPtr()}) {
    // Null is stale as well once a token is held.
    EXPECT_TRUE(m->renewUnlessRenewed(kBackground, stale));
    EXPECT_EQ(m->Current(), two);
  }
  EXPECT_EQ(transport_->Exchanges(), 2);
  EXPECT_EQ(Records(background).size(), 2u);
  // The two skipped calls left the generation alone.
  EXPECT_EQ(m->Generation(), 2u);
}

TEST_F(RefresherTest, ScheduleFollowsATokenRenewedByARequest) {
  // expires_in 2.5 s: treated as expired after 1.25 s, background renewal due 1 s after issue.
  transport_->Script(kLoginURL, {TokenAnswer("short", 2.5), TokenAnswer("long", 3600)});
  auto m = New(MakeSettings(LoginConfig()));
  Result<TokenPtr> first = m->Token(kBackground);
  ASSERT_TRUE(first) << first.error().message();
  // The usable lifetime is 1.25 s, and 1.25 * 0.8 = 1 s.
  EXPECT_EQ(refreshDue(*first, 0.8), (*first)->IssuedAt + 1s);

  auto [ctx, cancel] = util::WithCancel(kBackground);
  std::thread refresher([&, ctx = ctx] { m->RunRefresher(ctx); });
  // Gives the task time to start waiting on the first token, well before its due time of 1 s.
  std::this_thread::sleep_for(300ms);
  // Another renewal (as a request would) replaces the token before the background one is due.
  ASSERT_TRUE(m->renewUnlessRenewed(kBackground, *first));
  const TokenPtr second = m->Current();
  ASSERT_EQ(second->AccessToken, "long");

  // About 1.8 s have passed since the issue by the end of this sleep, so a task still following
  // the old schedule would have renewed by then.
  std::this_thread::sleep_for(1500ms);  // past the first token's due time
  cancel();
  refresher.join();
  EXPECT_EQ(m->Current(), second);
  EXPECT_EQ(transport_->Exchanges(), 2) << "the background task renewed a token that was not due";
  // The one record comes from the direct call above.
  EXPECT_EQ(Records("Renewing the access token in the background").size(), 1u);
}

TEST_F(RefresherTest, BackgroundFailuresBackOffThenRecover) {
  const std::string down = "token endpoint returned 503 Service Unavailable";
  // The first answer goes to the Token call below, the next three to failing background passes,
  // the last to the recovery.
  transport_->Script(kLoginURL, {TokenAnswer("held"), ErrorAnswer(503), ErrorAnswer(503), ErrorAnswer(503),
                                 TokenAnswer("recovered")});
  // One attempt per renewal and one-second back-offs keep the test short.
  auto m = New(MakeSettings(LoginConfig(/*attempts=*/1, /*interval=*/1, /*maxInterval=*/1)));
  Result<TokenPtr> held = m->Token(kBackground);
  ASSERT_TRUE(held) << held.error().message();
  clock_->Advance(2h);  // long past due: the first pass renews at once

  ASSERT_TRUE(RunRefresherUntilLogged(*m, "Background token renewal recovered"));

  const auto failures = Records("Background token renewal failed; retrying");
  ASSERT_EQ(failures.size(), 3u);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].at("level").as_string(), "WARN");
    EXPECT_EQ(failures[i].at("consecutive_failures").as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(failures[i].at("error").as_string(),
              "both refresh and login failed: login failed after 1 attempts: " + down);
    // Failed renewals leave the old token in place, so its expiry is what gets logged.
    EXPECT_EQ(failures[i].at("token_expires_at").as_string(), util::RFC3339((*held)->ExpiresAt));
  }
  const auto recoveredLines = Records("Background token renewal recovered");
  ASSERT_EQ(recoveredLines.size(), 1u);
  EXPECT_EQ(recoveredLines[0].at("level").as_string(), "INFO");
  EXPECT_EQ(recoveredLines[0].at("failed_attempts").as_int64(), 3);
  EXPECT_EQ(m->Current()->AccessToken, "recovered");
  // One initial login, three failures and one recovery.
  EXPECT_EQ(transport_->Exchanges(), 5) << "a fresh token is not renewed again at once";
}

TEST_F(RefresherTest, BackgroundFailureWithoutATokenOmitsItsExpiry) {
  transport_->Script(kLoginURL, {ErrorAnswer(503)});
  auto m = New(MakeSettings(LoginConfig(1, 1, 1)));
  // Must be an ASSERT: the next line indexes the first record.
  ASSERT_TRUE(RunRefresherUntilLogged(*m, "Background token renewal failed; retrying"));
  const auto line = Records("Background token renewal failed; retrying")[0];
  EXPECT_EQ(line.at("consecutive_failures").as_int64(), 1);
  EXPECT_FALSE(line.contains("token_expires_at"));
  EXPECT_EQ(m->Current(), nullptr);
}

}  // namespace
}  // namespace corvane::token::test
