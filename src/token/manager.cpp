// The token manager: the held token, on-demand renewal behind one lock, the outside store, and
// the small pool of threads renewals run on.

#include "token/manager.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/log/log.hpp"

namespace corvane::token {

// Threads are started on demand, up to the bound, and stay until the pool goes. The queue lives
// in a state the workers share, so that a worker that drops the last reference to the manager
// (and so destroys the pool) can finish its loop on the state it still holds.
class RenewalPool {
 public:
  explicit RenewalPool(unsigned maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

  ~RenewalPool() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(state_->mu);
      state_->stop = true;
      threads = std::move(state_->threads);
    }
    state_->cv.notify_all();
    for (std::thread& t : threads) {
      // The last reference to the manager may go on one of our own threads: it cannot join
      // itself, and it ends on its own once its task has returned.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  RenewalPool(const RenewalPool&) = delete;
  RenewalPool& operator=(const RenewalPool&) = delete;

  /// Queues `task`. Fails only when no thread exists and none can be started.
  [[nodiscard]] Result<void> Submit(std::function<void()> task) {
    std::function<void()> unrun;  // destroyed after the lock is released
    {
      std::lock_guard lk(state_->mu);
      state_->queue.push_back(std::move(task));
      if (state_->queue.size() > state_->idle && state_->threads.size() < max_) {
        try {
          state_->threads.emplace_back(work, state_);
        } catch (const std::system_error& e) {
          if (state_->threads.empty()) {
            unrun = std::move(state_->queue.back());
            state_->queue.pop_back();
            return Failf("cannot start a token renewal thread: {}", e.what());
          }
          // The threads we have will get to it.
        }
      }
    }
    state_->cv.notify_one();
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stop = false;
  };

  static void work(const std::shared_ptr<State>& s) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(s->mu);
        ++s->idle;
        s->cv.wait(lk, [&] { return s->stop || !s->queue.empty(); });
        --s->idle;
        if (s->queue.empty()) return;
        task = std::move(s->queue.front());
        s->queue.pop_front();
      }
      task();
      task = nullptr;  // may release the manager, and with it this pool: never under the lock
    }
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  const std::size_t max_;
};

namespace {

// The one delivery of an AsyncToken outcome, shared by the renewal task and the context's OnDone
// callback; whichever takes `done` first delivers. It holds no Registration, so the callback
// never owns (and never destroys) its own registration.
struct Delivery {
  std::mutex mu;
  std::function<void(Result<TokenPtr>)> done;

  void deliver(Result<TokenPtr> r) {
    std::function<void(Result<TokenPtr>)> f;
    {
      std::lock_guard lk(mu);
      f = std::move(done);
      done = nullptr;
    }
    if (f) f(std::move(r));
  }
};

std::shared_ptr<const Settings> orEmpty(std::shared_ptr<const Settings> s) {
  return s ? std::move(s) : std::make_shared<const Settings>();
}

// Calls a store's unlock callback when the renewal that took the lock returns, on every path.
class StoreUnlock {
 public:
  StoreUnlock() = default;
  StoreUnlock(const StoreUnlock&) = delete;
  StoreUnlock& operator=(const StoreUnlock&) = delete;
  ~StoreUnlock() {
    if (unlock_) unlock_();
  }
  void hold(std::function<void()> unlock) { unlock_ = std::move(unlock); }

 private:
  std::function<void()> unlock_;
};

}  // namespace

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<const Settings> settings,
                                             std::shared_ptr<Transport> transport, std::shared_ptr<Store> store,
                                             std::shared_ptr<Observer> observer, NowFunc now,
                                             unsigned renewalThreads) {
  return std::shared_ptr<Manager>(new Manager(std::move(settings), std::move(transport), std::move(store),
                                              std::move(observer), std::move(now), renewalThreads));
}

Manager::Manager(std::shared_ptr<const Settings> settings, std::shared_ptr<Transport> transport,
                 std::shared_ptr<Store> store, std::shared_ptr<Observer> observer, NowFunc now, unsigned threads)
    : settings_(orEmpty(std::move(settings))),
      transport_(transport ? std::move(transport) : DefaultTransport()),
      store_(std::move(store)),
      observer_(observer ? std::move(observer) : nopObserver()),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      pool_(std::make_unique<RenewalPool>(threads)) {}

Manager::~Manager() = default;

void Manager::Update(std::shared_ptr<const Settings> settings) {
  auto s = orEmpty(std::move(settings));
  std::lock_guard lk(settingsMu_);
  settings_.swap(s);
}

std::shared_ptr<const Settings> Manager::settings() const {
  std::lock_guard lk(settingsMu_);
  return settings_;
}

TokenPtr Manager::Current() const {
  std::lock_guard lk(mu_);
  return tok_;
}

std::pair<TokenPtr, std::optional<Error>> Manager::Status() const {
  std::lock_guard lk(mu_);
  return {tok_, lastErr_};
}

std::uint64_t Manager::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

bool Manager::expired(const TokenPtr& tok) const { return tok == nullptr || now() > tok->ExpiresAt; }

Manager::Snapshot Manager::snapshot() const {
  std::lock_guard lk(mu_);
  return {tok_, gen_};
}

Result<TokenPtr> Manager::Token(const util::Context& ctx) {
  // Shared, not borrowed: set_value may still be touching the promise when get() returns.
  auto p = std::make_shared<std::promise<Result<TokenPtr>>>();
  auto f = p->get_future();
  AsyncToken(ctx, [p](Result<TokenPtr> r) { p->set_value(std::move(r)); });
  return f.get();
}

void Manager::AsyncToken(const util::Context& ctx, std::function<void(Result<TokenPtr>)> done) {
  const Snapshot first = snapshot();
  if (first.tok != nullptr && !expired(first.tok)) {
    done(first.tok);
    return;
  }

  auto delivery = std::make_shared<Delivery>();
  delivery->done = std::move(done);
  // Runs at once, here, when ctx has already ended; the renewal still starts below.
  // Held only by the task (std::function wants a copyable target), never by the callback.
  auto reg = std::make_shared<util::Context::Registration>(ctx.OnDone([delivery](const Error& err) {
    if (err.Is(util::ErrDeadlineExceeded())) {
      delivery->deliver(Fail(ErrTokenWaitTimeout()));
    } else {
      delivery->deliver(Fail(err));
    }
  }));

  // The renewal outlives its caller, so it runs under a context of its own; the caller's
  // snapshot goes with it, so that a task that waited in the queue still knows what its caller saw.
  auto task = [self = shared_from_this(), first, delivery, reg = std::move(reg)] {
    Result<TokenPtr> r = Fail(Error::New("token renewal did not complete"));
    try {
      r = self->renewIfExpired(util::Context::Background(), first);
    } catch (const std::exception& e) {
      r = Failf("token renewal failed: {}", e.what());
    }
    delivery->deliver(std::move(r));
    // Here, on the renewal thread, never inside the callback: waits for a running callback.
    reg->reset();
  };
  if (auto ok = pool_->Submit(std::move(task)); !ok) {
    delivery->deliver(Fail(ok.error()));
  }
}

Result<TokenPtr> Manager::renewIfExpired(const util::Context& ctx) { return renewIfExpired(ctx, snapshot()); }

Result<TokenPtr> Manager::renewIfExpired(const util::Context& ctx, const Snapshot& first) {
  const log::Logger lg = log::Default();
  if (first.tok == nullptr) {
    lg.Debug("No access token held; obtaining one");
  } else if (expired(first.tok)) {
    lg.Debug("Access token expired; renewing", log::Time("expired_at", first.tok->ExpiresAt));
  }

  std::lock_guard renewing(renewMu_);
  TokenPtr tok;
  std::optional<Error> lastErr;
  TimePoint lastErrAt;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    tok = tok_;
    lastErr = lastErr_;
    lastErrAt = lastErrAt_;
    gen = gen_;
  }
  if (tok != nullptr && !expired(tok)) {
    lg.Debug("Access token renewed by another request; reusing it");
    return tok;
  }
  // A renewal finished while this caller queued, and it failed: share its outcome rather than
  // ask the identity provider again at once.
  if (gen != first.gen && lastErr) return Fail(*lastErr);
  // One failed a moment ago: callers that come after it share its outcome for a while too. An
  // endpoint that refuses at once (a rejected client, a refresh that fails with no login to fall
  // back on) would otherwise get an exchange from every caller, a storm on an identity provider
  // already in trouble and, for the password grant, a locked account. The background renewal
  // keeps trying on its own schedule meanwhile.
  if (lastErr && now() - lastErrAt < kFailureHoldOff) return Fail(*lastErr);
  return renewLocked(ctx, nullptr);
}

Result<TokenPtr> Manager::renewLocked(const util::Context& ctx, const TokenPtr& seen) {
  const log::Logger lg = log::Default();
  StoreUnlock unlock;  // declared first: released after everything below, on every path
  if (store_) {
    if (auto* locker = dynamic_cast<Locker*>(store_.get())) {
      if (auto l = locker->Lock(ctx); l) {
        unlock.hold(std::move(*l));
      } else {
        lg.Warn("Could not lock the token store; renewing without the lock", log::Err(l.error()));
      }
    }
    if (auto loaded = store_->Load(ctx); !loaded) {
      lg.Warn("Could not load the token from the token store", log::Err(loaded.error()));
    } else if (const TokenPtr& t = *loaded;
               t != nullptr && t != seen && !expired(t) && (seen == nullptr || t->IssuedAt > seen->IssuedAt)) {
      lg.Debug("Using the access token from the token store");
      record(t, std::nullopt);
      return t;
    }
  }

  const std::shared_ptr<const Settings> s = settings();
  Result<TokenPtr> r = renew(ctx, *s);
  if (r) {
    record(*r, std::nullopt);
  } else {
    record(nullptr, r.error());
  }
  if (r && store_) {
    if (auto saved = store_->Save(ctx, *r); !saved) {
      lg.Warn("Could not save the token to the token store", log::Err(saved.error()));
    }
  }
  return r;
}

void Manager::record(const TokenPtr& tok, const std::optional<Error>& err) {
  const TimePoint at = err ? now() : TimePoint{};
  std::lock_guard lk(mu_);
  ++gen_;
  lastErr_ = err;
  lastErrAt_ = at;
  if (!err) tok_ = tok;
}

Result<TokenPtr> Manager::renew(const util::Context& ctx, const Settings& s) {
  Result<TokenPtr> refreshed = refresh(ctx, s);
  observeRenewal("refresh", refreshed ? nullptr : &refreshed.error());
  if (refreshed) return refreshed;

  const Error& refreshErr = refreshed.error();
  if (!s.Login) return Fail(Error::Wrap("token refresh failed", refreshErr));

  const log::Logger lg = log::Default();
  if (refreshErr.Is(ErrRefreshNotPossible())) {
    lg.Debug("No refresh token; logging in", log::Err("reason", refreshErr));
  } else {
    lg.Warn("Token refresh failed; logging in instead", log::Err(refreshErr));
  }
  Result<TokenPtr> loggedIn = loginWithRetry(ctx, s);
  if (!loggedIn) return Fail(Error::Wrap("both refresh and login failed", loggedIn.error()));
  return loggedIn;
}

void Manager::observeRenewal(std::string_view kind, const Error* err) {
  // An impossible refresh was never tried, so it is no attempt.
  if (err != nullptr && err->Is(ErrRefreshNotPossible())) return;
  observer_->ObserveRenewal(kind, err);
}

}  // namespace corvane::token
