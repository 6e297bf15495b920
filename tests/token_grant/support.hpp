// Shared pieces of the grant tests: an observer that counts exchanges.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "token/token.hpp"

namespace corvane::token::testing {

// Keeps the kind and duration of reported requests under one mutex, appending both in the same
// critical section so that equal indexes describe the same request. The getters return copies, so
// a test can read them while requests still arrive; renewal reports are ignored.
class CountingObserver final : public Observer {
 public:
  void ObserveIdPRequest(std::string_view kind, std::chrono::nanoseconds d) override {
    std::lock_guard lk(mu_);
    kinds_.emplace_back(kind);
    durations_.push_back(d);
  }
  void ObserveRenewal(std::string_view, const Error*) override {}

  std::vector<std::string> kinds() const {
    std::lock_guard lk(mu_);
    return kinds_;
  }
  std::vector<std::chrono::nanoseconds> durations() const {
    std::lock_guard lk(mu_);
    return durations_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kinds_;
  std::vector<std::chrono::nanoseconds> durations_;
};

}  // namespace corvane::token::testing
