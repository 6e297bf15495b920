/*
 * Checks how contexts end, how an end travels from a parent to its descendants, how OnDone
 * callbacks are run or dropped, and that short-lived contexts release their memory. Tests derive
 * contexts from Background, end them through the returned cancel function or by letting a deadline
 * pass, and compare the error with the expected reason; the first reason must stick. Replaced
 * global allocation operators keep a count of live blocks, which the resource test reads before
 * and after creating thousands of contexts. Timing checks use lower bounds on the steady clock and
 * generous upper waits, so a slow machine does not fail them.
 */
#include "internal/util/context.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Live heap allocations of the whole binary, to show that contexts which come and go leave
// nothing behind in their parent or in the deadline timer.
namespace {
// Initialised at compile time, so allocations made by static constructors in other files already
// find a valid counter.
std::atomic<long> liveAllocations{0};
}  // namespace

// Replaces the allocator for the whole program; the default array and nothrow forms call this one,
// so they are counted too. malloc may return null for zero bytes, which would look like
// exhaustion, hence the request for at least one.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counted only after malloc succeeded. Relaxed order is enough because the counter guards no
  // other data.
  liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  // Deleting null is legal and was never counted, so it must not lower the total.
  if (p == nullptr) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
// Forwards to the unsized form, so that each block is subtracted exactly once.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace corvane::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounded waits for things that must happen; generous, because a loaded machine is slow. They
// decide whether something happened at all, never how fast.
constexpr auto kPatience = 20s;

bool IsErr(const Context& c, const Error& want) {
  // Reads the state once, so the presence test and the comparison see the same answer.
  auto e = c.Err();
  return e.has_value() && *e == want;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  // WaitFor reports whether the context ended, so false means the time ran out; Sleep has the
  // opposite sense and yields a value when it slept in full.
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_TRUE(bg.Sleep(1ms).has_value());
}

TEST(Context, CancelEndsWithCanceledForGood) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_TRUE(IsErr(ctx, ErrCanceled()));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  EXPECT_TRUE(ctx.WaitFor(0ns));
  cancel();  // idempotent
  EXPECT_TRUE(IsErr(ctx, ErrCanceled()));
  // On an ended context this has to return immediately with the reason; otherwise the test would
  // take an hour.
  auto slept = ctx.Sleep(1h);
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error(), ErrCanceled());
}

TEST(Context, CopiesShareOneState) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context copy = ctx;
  cancel();
  EXPECT_TRUE(IsErr(copy, ErrCanceled()));
}

TEST(Context, DeadlineEndsWithDeadlineExceededNotBefore) {
  // Taken before the context exists, so start + 30ms can never lie after the real deadline,
  // however long the thread is held up between the two lines.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_GE(Clock::now(), start + 30ms);
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();  // too late to change the reason
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
}

TEST(Context, CancelBeforeTheDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  cancel();
  // Sleeps past the 300 ms deadline to give the timer its chance to overwrite the reason.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(IsErr(ctx, ErrCanceled()));
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  // Checked with no wait in between: a deadline that has already passed must end the context
  // during construction, not when the timer thread gets to it.
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0ns);
  EXPECT_TRUE(IsErr(zero, ErrDeadlineExceeded()));
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
  // Adding this timeout to the current time would overflow, so the sum has to be limited.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.WaitFor(-1s));
  EXPECT_FALSE(ctx.Done());
  cancel();
  // The same limit is needed for the wait's own end time, though the ended context lets it return
  // at once.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
}

TEST(Context, WaitForTimesOutOnALiveContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now(), start + 20ms);
  EXPECT_TRUE(ctx.Sleep(1ms).has_value());
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Makes sure both tasks are running before the cancel. They may not be blocked yet, but either
  // way they must return, since waiting on an ended context does not block.
  std::latch sleeping(2);
  auto waiter = std::async(std::launch::async, [&, c = ctx] {
    sleeping.count_down();
    c.Wait();
    return c.Err();
  });
  auto sleeper = std::async(std::launch::async, [&, c = ctx] {
    sleeping.count_down();
    return c.Sleep(1h);
  });
  sleeping.wait();
  cancel();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(sleeper.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(*waiter.get(), ErrCanceled());
  auto slept = sleeper.get();
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error(), ErrCanceled());
}

TEST(Context, SleepIsCutShortByTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto slept = std::async(std::launch::async, [c = ctx] { return c.Sleep(1h); });
  ASSERT_EQ(slept.wait_for(kPatience), std::future_status::ready);
  auto r = slept.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrDeadlineExceeded());
}

TEST(ContextTree, CancellingAParentEndsAllDescendantsWithItsError) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // Has a deadline of its own, yet must report the parent's cancellation and not a deadline error.
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelParent();
  for (const Context* c : {&parent, &child, &grandchild, &sibling}) {
    EXPECT_TRUE(IsErr(*c, ErrCanceled()));
  }
}

TEST(ContextTree, CancellingAChildLeavesParentAndSiblingsAlone) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(IsErr(child, ErrCanceled()));
  EXPECT_TRUE(IsErr(grandchild, ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
}

TEST(ContextTree, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 0ns);
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(IsErr(child, ErrDeadlineExceeded()));
  // Its own hour does not matter; the parent's end and reason win.
  auto [late, cancelLate] = WithTimeout(parent, 1h);
  EXPECT_TRUE(IsErr(late, ErrDeadlineExceeded()));
}

TEST(ContextTree, DeadlineIsTheEarlierOfOwnAndParents) {
  // One shared reading lets the deadlines below be compared exactly. A child gets the smaller
  // value: 2 h under a 1 h parent becomes 1 h, while 30 min stays.
  auto now = Clock::now();
  auto [parent, cancelParent] = WithDeadline(Context::Background(), now + 1h);
  auto [later, cancelLater] = WithDeadline(parent, now + 2h);
  auto [earlier, cancelEarlier] = WithDeadline(parent, now + 30min);
  auto [plain, cancelPlain] = WithCancel(parent);
  EXPECT_EQ(*later.Deadline(), now + 1h);
  EXPECT_EQ(*earlier.Deadline(), now + 30min);
  EXPECT_EQ(*plain.Deadline(), now + 1h);
}

TEST(ContextTree, ParentsDeadlineReachesAChildWithALaterOne) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  std::promise<Error> fired;
  // The child's own deadline is an hour off, so only the parent's 20 ms can trigger this. The
  // registration has to be kept in a variable, since destroying it withdraws the callback.
  auto reg = child.OnDone([&](const Error& e) { fired.set_value(e); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrDeadlineExceeded());
  EXPECT_TRUE(IsErr(parent, ErrDeadlineExceeded()));
}

TEST(ContextTree, ParentCancelledBeforeTheChildsDeadline) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // Wide margins: on a loaded machine the thread may sleep between the two calls.
  auto [child, cancelChild] = WithTimeout(parent, 200ms);
  cancelParent();
  // Runs 100 ms beyond the child's deadline, which must not replace the inherited reason.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(IsErr(child, ErrCanceled()));
}

TEST(ContextOnDone, DeadlineFiresWithNobodyWaiting) {
  // Long enough that registration happens before the deadline even on a loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  std::promise<std::pair<Error, std::thread::id>> fired;
  auto reg = ctx.OnDone([&](const Error& e) { fired.set_value({e, std::this_thread::get_id()}); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  auto [err, thread] = f.get();
  EXPECT_EQ(err, ErrDeadlineExceeded());
  // This thread only waited on the future, so the callback must have run elsewhere.
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(ContextOnDone, ChecksAndWaitsNeverRunCallbacks) {
  // A caller that checks a context while holding its own locks must not find a callback
  // running inside that check; the timer thread runs them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  std::promise<std::thread::id> fired;
  auto reg = ctx.OnDone([&](const Error&) { fired.set_value(std::this_thread::get_id()); });
  while (!ctx.Err()) std::this_thread::yield();
  EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.WaitFor(0ns));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // This thread saw the end through Err and WaitFor; a matching id would mean that one of those
  // calls ran the callback.
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Context, CancelAfterThePassedDeadlineKeepsDeadlineExceeded) {
  // Whether or not the timer thread has ended it yet: Err already said "deadline exceeded".
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    while (!ctx.Err()) std::this_thread::yield();
    std::optional<Error> seen;
    // Registered after the end was observed, while the timer thread may or may not have processed
    // it; the repeated rounds are there to meet both cases. By the time cancel returns, the
    // callback must have run with the deadline error.
    auto reg = ctx.OnDone([&](const Error& e) { seen = e; });
    cancel();
    EXPECT_TRUE(IsErr(ctx, ErrDeadlineExceeded()));
    EXPECT_EQ(seen, ErrDeadlineExceeded());
  }
}

TEST(ContextOnDone, RunsOnceOnTheEndingThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  std::thread::id where;
  std::optional<Error> got;
  auto reg = ctx.OnDone([&](const Error& e) {
    ++calls;
    where = std::this_thread::get_id();
    got = e;
  });
  EXPECT_EQ(calls, 0);
  // The join orders the callback's writes before the reads below, so the captured variables need
  // no locks.
  std::thread([&] { cancel(); }).join();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(got, ErrCanceled());
}

TEST(ContextOnDone, AnEndedContextRunsTheCallbackAtOnceHere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id where;
  // The callback runs inside OnDone, before it returns, so code registering on a context must be
  // ready for an immediate call on its own thread.
  auto reg = ctx.OnDone([&](const Error&) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ContextOnDone, DroppedRegistrationIsNeverCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Dropped callbacks add 1 and the surviving one adds 100, so a total of 101 would reveal a
  // single dropped callback that still ran.
  int calls = 0;
  {
    auto reg = ctx.OnDone([&](const Error&) { ++calls; });
  }
  auto reset = ctx.OnDone([&](const Error&) { ++calls; });
  reset.reset();
  auto moved = ctx.OnDone([&](const Error&) { ++calls; });
  Context::Registration target;
  target = std::move(moved);
  target = Context::Registration();  // move-assigning over a live registration drops it
  auto kept = ctx.OnDone([&](const Error&) { calls += 100; });
  // The move hands over the registration, and the emptied source must not withdraw it.
  Context::Registration movedTo(std::move(kept));
  cancel();
  EXPECT_EQ(calls, 100);
}

TEST(ContextOnDone, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Held open by release, so that the reset below meets a callback that is in progress.
  auto reg = ctx.OnDone([&](const Error&) {
    started.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished.store(true);
  });
  std::thread canceller([&] { cancel(); });
  // Without this the reset could come first and simply withdraw the callback, leaving nothing to
  // wait for.
  started.wait();
  std::atomic<bool> resetReturned{false};
  bool finishedWhenResetReturned = false;
  std::thread dropper([&] {
    reg.reset();
    // Read straight after the reset, which may return only when the callback is done. Owners rely
    // on this to destroy what a callback uses once its registration is gone.
    finishedWhenResetReturned = finished.load();
    resetReturned.store(true);
  });
  std::this_thread::sleep_for(20ms);
  // Cannot fail by bad timing: the callback is still held, so a correct reset is blocked however
  // long the sleep takes.
  EXPECT_FALSE(resetReturned.load());
  release.store(true);
  dropper.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenResetReturned);
}

TEST(ContextOnDone, CallbackMayDropItsOwnRegistrationAndUseTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared ahead of the assignment because the callback refers to it.
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&, c = ctx](const Error& e) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(e, ErrCanceled());
    reg.reset();  // must not wait for itself
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextOnDone, BackgroundAcceptsButNeverCalls) {
  bool ran = false;
  auto reg = Context::Background().OnDone([&](const Error&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextResources, ShortLivedChildrenLeaveNothingBehind) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  // Warm up: the timer thread, the parent's child table and the timer's entries.
  for (int i = 0; i < 100; ++i) {
    auto [c, cancel] = WithTimeout(parent, 1h);
    cancel();
  }
  // Taken after the warm-up, so that lasting structures and grown tables are not mistaken for
  // leaks.
  const long before = liveAllocations.load();
  for (int i = 0; i < 2000; ++i) {
    auto [c, cancel] = WithTimeout(parent, 1h);
    cancel();
  }
  // Dropping the last handle has to remove the timer entry as well, though its deadline is an hour
  // away.
  for (int i = 0; i < 2000; ++i) {
    auto [c, cancel] = WithTimeout(Context::Background(), 1h);  // dropped without a cancel
  }
  for (int i = 0; i < 2000; ++i) {
    auto [c, cancel] = WithCancel(parent);
    // Destroyed before the context it belongs to, in reverse order of declaration.
    auto reg = c.OnDone([](const Error&) {});
  }
  const long after = liveAllocations.load();
  // Each loop makes 2000 contexts, so even one lost block per context would exceed this by far;
  // the margin only allows for small changes in shared tables.
  EXPECT_LT(after - before, 50) << "allocations still live after the children are gone";
  EXPECT_FALSE(parent.Done());
}

TEST(ContextConcurrency, ChildrenMadeWhileTheParentIsCancelledAllEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    std::vector<std::vector<Context>> made(kThreads);
    // Sized once, because atomics cannot be moved by a growing vector. Thread t owns the slots
    // from t * 50, so thread 2 with i = 3 uses slot 103.
    std::vector<std::atomic<int>> calls(kThreads * kPerThread);
    // Each thread appends only to its own inner vector, which is why no lock is needed.
    std::vector<std::vector<Context::Registration>> regs(kThreads);
    // The extra count is for the main thread, so the cancel starts together with the creation of
    // children.
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, p = parent] {
        go.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          // Alternates plain children with ones that also have a timer entry, so both kinds meet
          // the cancel.
          auto [c, cancel] = i % 2 ? WithCancel(p) : WithTimeout(p, 1h);
          auto& n = calls[t * kPerThread + i];
          // If the parent has ended already the callback runs right here, otherwise the cancel
          // runs it; both must add up to one call.
          regs[t].push_back(c.OnDone([&n](const Error&) { n.fetch_add(1); }));
          if (i % 7 == 0) regs[t].back().reset();  // may be too late: then it has run already
          made[t].push_back(c);
        }
      });
    }
    go.arrive_and_wait();
    cancelParent();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(IsErr(made[t][i], ErrCanceled())) << "round " << round;
        int n = calls[t * kPerThread + i].load();
        if (i % 7 == 0) {
          // A reset that came in time leaves 0, one that came too late leaves 1.
          EXPECT_LE(n, 1) << "round " << round;
        } else {
          EXPECT_EQ(n, 1) << "round " << round;
        }
      }
    }
  }
}

TEST(ContextConcurrency, ManyDeadlinesFireAndRaceWithCancels) {
  constexpr int kN = 200;
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  std::atomic<int> fired{0};
  std::vector<Context::Registration> regs;
  for (int i = 0; i < kN; ++i) {
    // Timeouts run from 0 to 4.9 ms in steps of 0.1 ms. Those of zero have ended already, so their
    // callbacks run during the registration below.
    ctxs.push_back(WithTimeout(Context::Background(), std::chrono::microseconds(100 * (i % 50))));
    regs.push_back(ctxs.back().first.OnDone([&](const Error&) { fired.fetch_add(1); }));
  }
  std::thread canceller([&] {
    // Every third context is cancelled around the time its deadline passes, so either reason is
    // valid afterwards, but the callback must still run once.
    for (int i = 0; i < kN; i += 3) ctxs[i].second();
  });
  canceller.join();
  for (auto& [c, cancel] : ctxs) {
    ASSERT_TRUE(c.WaitFor(kPatience));
    auto e = c.Err();
    EXPECT_TRUE(*e == ErrCanceled() || *e == ErrDeadlineExceeded());
  }
  // A context reports its end before its callbacks have run (dropping a registration then may
  // still prevent the call), so wait for the calls themselves.
  auto until = Clock::now() + kPatience;
  while (fired.load() < kN && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), kN);
  regs.clear();
}

}  // namespace
}  // namespace corvane::util
