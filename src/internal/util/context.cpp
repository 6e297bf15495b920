#include "internal/util/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane::util {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// Lock order: a state's mutex is never held while another state's mutex or the timer's mutex
// is taken; each lock is short and leaf-level, so no order between them is needed.
struct Context::State {
  State(std::shared_ptr<State> parent, bool cancellable, std::optional<SteadyTime> deadline)
      : id(nextId.fetch_add(1, std::memory_order_relaxed)),
        parent(std::move(parent)),
        cancellable(cancellable),
        deadline(deadline) {}
  ~State();

  static inline std::atomic<std::uint64_t> nextId{1};

  const std::uint64_t id;
  // Keeps the parent alive: its deadline must still fire for this child.
  const std::shared_ptr<State> parent;
  const bool cancellable;  // false only for Background
  const std::optional<SteadyTime> deadline;  // the earlier of its own and the parent's

  // Set once with release ordering after `err`; `err` is immutable from then on.
  std::atomic<bool> done{false};
  std::optional<Error> err;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // done, and a callback finished
  bool linked = false;                 // listed among the parent's children
  bool timerArmed = false;             // has an entry in the deadline timer
  std::unordered_map<std::uint64_t, std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
  std::uint64_t nextCallback = 1;
  std::uint64_t runningCallback = 0;  // id of the callback being run, 0 when none
  std::thread::id runningThread;
};

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& Of(const Context& c) { return c.state_; }
};

namespace {

using State = Context::State;

using EndQueue = std::vector<std::pair<std::shared_ptr<State>, Error>>;

// Ends `root` and every descendant with `err`; those already ended keep their own error. Works
// through a list rather than recursion, so a deep tree costs heap, not stack. `queue` must be
// empty and is left empty, its capacity kept.
void endTree(const std::shared_ptr<State>& root, const Error& err, EndQueue& queue);
void endTree(const std::shared_ptr<State>& root, const Error& err);

// One thread for all deadlines of the process, started with the first deadline. It holds only
// weak references, so a context that is dropped before its deadline costs nothing more, and
// entries are removed when their context ends or is destroyed.
class DeadlineTimer {
 public:
  // Never destroyed: contexts may be released by other static destructors after exit has
  // begun. The thread itself is stopped and joined at exit by Stopper.
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;
    return *t;
  }

  Result<void> Start() {
    std::lock_guard lk(mu_);
    try {
      startLocked();
    } catch (const std::exception& e) {
      return Failf("cannot start the deadline timer thread: {}", e.what());
    }
    return {};
  }

  void Add(SteadyTime when, std::uint64_t id, std::weak_ptr<State> s) {
    std::lock_guard lk(mu_);
    if (stopping_) return;  // the process is exiting; nobody waits for deadlines any more
    startLocked();
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::pair{when, id}, std::move(s));
    if (earliest) cv_.notify_one();
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(std::pair{when, id});
  }

 private:
  struct Stopper {
    ~Stopper() { DeadlineTimer::Get().stop(); }
  };

  void startLocked() {
    if (stopping_ || thread_.joinable()) return;
    // Statics are destroyed in reverse order of construction: what the thread uses must be
    // made before the Stopper so that it is still there while the thread is being joined.
    (void)ErrDeadlineExceeded();
    (void)ErrCanceled();
    static Stopper stopper;
    // Ending a context needs a queue; one kept from the start lets the usual small trees end
    // without an allocation even when memory has run out.
    spare_.reserve(64);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "corvane-timer");
      run();
    });
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      entries_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      auto now = std::chrono::steady_clock::now();
      if (now < it->first.first) {
        // A copy: the entry may go while the lock is released. Capped so that a deadline at the
        // end of time is no special case for the wait.
        SteadyTime wake = std::min(it->first.first, now + std::chrono::hours(24));
        cv_.wait_until(lk, wake);
        continue;
      }
      std::weak_ptr<State> w = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) {
        {
          std::lock_guard slk(s->mu);
          s->timerArmed = false;  // already out of the map
        }
        endTree(s, ErrDeadlineExceeded(), spare_);
      }  // the last reference may go here; ~State takes mu_, so it must not be held
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::weak_ptr<State>> entries_;
  std::thread thread_;
  bool stopping_ = false;
  EndQueue spare_;  // used by the timer thread only, and emptied after each use
};

bool expired(const State& s) { return s.deadline && std::chrono::steady_clock::now() >= *s.deadline; }

// Marks `s` ended and runs its callbacks; queues its children. False when it had already ended.
bool endOne(const std::shared_ptr<State>& s, const Error& cause, EndQueue& queue) {
  // Once the deadline has passed, Err has been answering "deadline exceeded" (even before the
  // timer thread came round); a cancel arriving after that must not change the answer.
  const Error& err = expired(*s) ? ErrDeadlineExceeded() : cause;
  std::unique_lock lk(s->mu);
  if (s->done.load(std::memory_order_relaxed)) return false;
  s->err = err;
  s->done.store(true, std::memory_order_release);
  for (auto& [id, w] : s->children) {
    if (auto c = w.lock()) queue.emplace_back(std::move(c), err);
  }
  s->children.clear();
  bool unlink = std::exchange(s->linked, false);
  bool disarm = std::exchange(s->timerArmed, false);
  s->cv.notify_all();

  // One callback at a time with the lock released, so that a callback may use the context and
  // a Registration being destroyed elsewhere can wait for exactly the one running.
  while (!s->callbacks.empty()) {
    auto node = s->callbacks.extract(s->callbacks.begin());
    s->runningCallback = node.key();
    s->runningThread = std::this_thread::get_id();
    lk.unlock();
    node.mapped()(err);
    node = {};  // whatever the callback captured goes before the next one runs
    lk.lock();
    s->runningCallback = 0;
    s->cv.notify_all();
  }
  lk.unlock();

  if (unlink) {
    std::lock_guard plk(s->parent->mu);
    s->parent->children.erase(s->id);
  }
  if (disarm) DeadlineTimer::Get().Remove(*s->deadline, s->id);
  return true;
}

void endTree(const std::shared_ptr<State>& root, const Error& err) {
  EndQueue queue;
  endTree(root, err, queue);
}

void endTree(const std::shared_ptr<State>& root, const Error& err, EndQueue& queue) {
  queue.emplace_back(root, err);
  while (!queue.empty()) {
    auto [s, cause] = std::move(queue.back());
    queue.pop_back();
    endOne(s, cause, queue);
  }
}

SteadyTime saturatingAdd(SteadyTime t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  if (d > SteadyTime::max() - t) return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(d);
}

std::pair<Context, CancelFunc> makeChild(const Context& parentCtx, std::optional<SteadyTime> own) {
  const std::shared_ptr<State>& parent = ContextFactory::Of(parentCtx);
  std::optional<SteadyTime> deadline = parent->deadline;
  bool ownTimer = own && (!deadline || *own < *deadline);
  if (ownTimer) deadline = own;

  auto s = std::make_shared<State>(parent->cancellable ? parent : nullptr, true, deadline);
  if (parent->cancellable) {
    std::optional<Error> parentErr;
    {
      std::lock_guard lk(parent->mu);
      if (parent->done.load(std::memory_order_relaxed)) {
        parentErr = parent->err;
      } else {
        parent->children.emplace(s->id, s);
        s->linked = true;  // not yet shared with any other thread
      }
    }
    if (parentErr) endTree(s, *parentErr);
  }
  if (ownTimer && !s->done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= *own) {
      endTree(s, ErrDeadlineExceeded());
    } else {
      {
        std::lock_guard lk(s->mu);
        s->timerArmed = true;
      }
      DeadlineTimer::Get().Add(*own, s->id, s);
    }
  }
  std::weak_ptr<State> w = s;
  // The cancel function holds the context weakly: once every copy of the context and every
  // registration on it are gone, nobody can observe it, and it must not be kept alive.
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) endTree(st, ErrCanceled());
  };
  return {ContextFactory::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

Context::State::~State() {
  // Only reached for a context that never ended: an ended one has unlinked itself already.
  if (linked) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(id);
  }
  if (timerArmed) DeadlineTimer::Get().Remove(*deadline, id);
}

Context Context::Background() {
  // Never destroyed: a detached worker (a token renewal that runs on after a stop) may still
  // take the root while the process runs its exit handlers.
  static const auto* const root = new std::shared_ptr<State>(std::make_shared<State>(nullptr, false, std::nullopt));
  return Context(*root);
}

// A passed deadline is reported at once, without waiting for the timer thread to end the
// context; the ending itself (callbacks, children) stays with that thread.
std::optional<Error> Context::Err() const {
  if (state_->done.load(std::memory_order_acquire)) return state_->err;
  if (expired(*state_)) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  SteadyTime until = saturatingAdd(std::chrono::steady_clock::now(), d);
  // Wake at the deadline ourselves rather than rely on the timer thread's promptness.
  bool byDeadline = state_->deadline && *state_->deadline <= until;
  auto done = [&] { return state_->done.load(std::memory_order_relaxed); };
  std::unique_lock lk(state_->mu);
  if (byDeadline) {
    state_->cv.wait_until(lk, *state_->deadline, done);
    return true;
  }
  if (until == SteadyTime::max()) {
    state_->cv.wait(lk, done);
    return true;
  }
  return state_->cv.wait_until(lk, until, done);
}

void Context::Wait() const { WaitFor(std::chrono::nanoseconds::max()); }

Result<void> Context::Sleep(std::chrono::nanoseconds d) const {
  if (WaitFor(d)) return Fail(*Err());
  return {};
}

Context::Registration Context::OnDone(std::function<void(const Error&)> f) const {
  if (!state_->cancellable) return {};  // Background never ends
  std::unique_lock lk(state_->mu);
  if (state_->done.load(std::memory_order_relaxed) || expired(*state_)) {
    Error err = state_->err.value_or(ErrDeadlineExceeded());
    lk.unlock();
    f(err);
    return {};
  }
  Registration r;
  r.id_ = state_->nextCallback++;
  state_->callbacks.emplace(r.id_, std::move(f));
  r.state_ = state_;
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  auto s = std::static_pointer_cast<State>(std::move(state_));
  std::function<void(const Error&)> f;  // destroyed after the lock is released
  {
    std::unique_lock lk(s->mu);
    if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
      f = std::move(it->second);
      s->callbacks.erase(it);
    } else {
      // Already taken: wait until it has returned, unless this is the callback itself
      // dropping its own registration.
      s->cv.wait(lk, [&] {
        return s->runningCallback != id_ || s->runningThread == std::this_thread::get_id();
      });
    }
  }
  id_ = 0;
}

Result<void> StartDeadlineThread() { return DeadlineTimer::Get().Start(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return makeChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return makeChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return makeChild(parent, saturatingAdd(std::chrono::steady_clock::now(), d));
}

}  // namespace corvane::util
