// Cancellation for blocking work: a context that is cancelled explicitly or by a deadline,
// chained to a parent, with bounded waits. Blocking code (the token manager's renewal, the secret
// back-ends) takes one; asynchronous code bridges to Asio cancellation through OnDone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/util/error.hpp"

namespace corvane::util {

/// The error of a context cancelled by its cancel function (or its parent's).
const Error& ErrCanceled();          // "context canceled"
/// The error of a context whose deadline passed (or its parent's).
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using SteadyTime = std::chrono::steady_clock::time_point;

/// A cheap, copyable handle; copies share one state. All members are safe to call from any
/// thread at once. A child keeps its parent alive; a parent refers to its live children weakly,
/// and a child leaves its parent's list when it ends or when its last handle (context copy or
/// Registration) goes, so short-lived children of a long-lived parent cost nothing afterwards.
/// Deadlines are kept by one process-wide timer thread, started by StartDeadlineThread or else
/// with the first deadline, and joined at exit. Err and the waits report a passed deadline at once, even before that thread
/// has ended the context; once the deadline has passed, the error is ErrDeadlineExceeded for good
/// (a later cancel does not change it). They never run callbacks themselves. A context reports
/// its end (Err, Wait) before its OnDone callbacks have necessarily run.
class Context {
 public:
  /// The root: never done, no deadline.
  static Context Background();

  /// Null while the context is live; then ErrCanceled or ErrDeadlineExceeded for good.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<SteadyTime> Deadline() const;

  /// Blocks until the context is done or `d` has passed; true when it is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  /// Blocks until the context is done.
  void Wait() const;
  /// Sleeps `d` unless the context ends first; then returns its error.
  Result<void> Sleep(std::chrono::nanoseconds d) const;

  /// Runs `f` once, with the context's error, when the context ends: at once on this thread
  /// when it already has, else on the thread that ends it. Destroying the Registration before
  /// then unregisters `f` (and waits for a running call to finish).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> f) const;

  struct State;  // implementation detail, shared by the context and its cancel function

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// Cancels the context it came with (and every descendant). Idempotent; safe from any thread.
/// It holds the context weakly: once nothing else refers to the context it does nothing.
using CancelFunc = std::function<void()>;

/// Starts the timer thread now rather than with the first deadline; a no-op once it runs. A
/// process that cannot create a thread then learns it at start-up, not on its first deadline.
Result<void> StartDeadlineThread();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace corvane::util
