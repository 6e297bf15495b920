// The stop signal of the process: SIGINT or SIGTERM cancels a context.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "internal/util/context.hpp"

namespace corvane::relay {

/// Captures SIGINT and SIGTERM from construction until Release. The first one cancels
/// Context(); later ones are swallowed, so a second SIGTERM during the drain does not kill the
/// process. After Release the default dispositions apply again.
///
/// Usage (the executable):
///
///   relay::SignalCapture stop;
///   auto res = server->Run(stop.Context());
///   stop.Release();
///
/// Lifetime: one at a time per process. Thread safety: Context() and Received() from any
/// thread; Release from one thread.
class SignalCapture final {
 public:
  /// Starts capturing; the context derives from `parent` (its end ends this one too).
  explicit SignalCapture(const util::Context& parent = util::Context::Background());
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  const util::Context& Context() const noexcept { return ctx_; }
  /// The first signal captured, 0 before.
  int Received() const noexcept { return received_.load(); }
  /// Stops capturing and joins the capture thread. Idempotent.
  void Release();

 private:
  explicit SignalCapture(std::pair<util::Context, util::CancelFunc> ctx);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace corvane::relay
