// A relay Server running Run on a thread of its own, for tests that talk to it over loopback.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "relay/server.hpp"
#include "relay_server/raw_client.hpp"

namespace corvane::testing {

/// What a Run that fails (or stops) during start-up returned, and the server it ran on.
struct StartupOutcome {
  Result<void> result;
  std::unique_ptr<relay::Server> server;
};

/// Runs one server with one loop on this thread; with `stoppedFirst` the stop signal is given
/// before Run starts. Meant for start-ups that end by themselves.
inline StartupOutcome RunStartup(config::Config cfg, bool stoppedFirst) {
  relay::Options o;
  o.Loops = 1;
  auto srv = relay::Server::New(std::move(cfg), std::move(o));
  if (!srv) return {Fail(srv.error()), nullptr};
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  if (stoppedFirst) cancel();
  Result<void> res = (*srv)->Run(ctx);
  return {std::move(res), std::move(*srv)};
}

class Running {
 public:
  /// Two loops, so that requests really spread over threads.
  Running(config::Config cfg, relay::Options opts) {
    opts.Loops = 2;
    auto srv = relay::Server::New(std::move(cfg), std::move(opts));
    EXPECT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx] { return srv_->Run(ctx); });
  }
  ~Running() {
    cancel_();
    if (done_.valid()) done_.wait();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  /// Waits (up to `limit`) for the end of start-up; false when Run returned first.
  bool WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(10)) {
      if (srv_->started()) return true;
      if (done_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return false;
    }
    return false;
  }
  unsigned short RelayPort() const { return PortOf(*srv_->RelayAddress()); }
  void Stop() { cancel_(); }
  Result<void> Wait() { return done_.get(); }
  relay::Server& srv() { return *srv_; }

 private:
  std::unique_ptr<relay::Server> srv_;
  util::CancelFunc cancel_;
  std::future<Result<void>> done_;
};

}  // namespace corvane::testing
