// Test doubles for the token manager: a scripted in-memory token endpoint, a clock that runs
// with real time but can be jumped, an observer and stores that record what they are given, and
// a debug logger whose records the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/log/log.hpp"
#include "log/restore_logging.hpp"
#include "token/manager.hpp"

namespace corvane::token::test {

inline constexpr char kLoginURL[] = "http://127.0.0.1:9/login";
inline constexpr char kRefreshURL[] = "http://127.0.0.1:9/refresh";

/// One scripted answer of the fake endpoint.
using Answer = std::function<Result<HTTPResponse>()>;

inline Answer TokenAnswer(std::string access, double expiresIn = 3600, std::string refresh = "") {
  return [=] {
    boost::json::object o{{"access_token", access}, {"expires_in", expiresIn}};
    if (!refresh.empty()) o["refresh_token"] = refresh;
    return Result<HTTPResponse>(HTTPResponse{200, "application/json", boost::json::serialize(o)});
  };
}

inline Answer ErrorAnswer(int status, std::string code = "") {
  return [=] {
    std::string body = code.empty() ? "<html>down</html>" : R"({"error":")" + code + R"("})";
    return Result<HTTPResponse>(HTTPResponse{status, code.empty() ? "text/html" : "application/json", body});
  };
}

/// The token endpoint, in memory. Answers are scripted per URL and taken in order; the last one
/// repeats. While held, exchanges block (after being counted) until Release.
class FakeTransport final : public Transport {
 public:
  void Script(const std::string& url, std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    scripts_[url] = std::deque<Answer>(answers.begin(), answers.end());
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Exchanges() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(urls_.size());
  }
  std::vector<std::string> URLs() const {
    std::lock_guard lk(mu_);
    return urls_;
  }
  /// Waits until `n` exchanges have begun; false after a generous time.
  bool WaitForExchanges(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return static_cast<int>(urls_.size()) >= n; });
  }

  Result<HTTPResponse> Exchange(const util::Context&, const HTTPRequest& req, std::chrono::nanoseconds,
                                std::size_t) override {
    Answer answer;
    {
      std::unique_lock lk(mu_);
      urls_.push_back(req.URL);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      auto it = scripts_.find(req.URL);
      if (it == scripts_.end() || it->second.empty()) return Fail(Error::New("no answer scripted for " + req.URL));
      answer = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    return answer();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<std::string> urls_;
  bool held_ = false;
};

/// Real time plus an offset the test can move forward.
class TestClock {
 public:
  TimePoint Now() const { return Clock::now() + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  /// Shares the clock with the manager, whose renewals may outlive the test's own reference.
  static NowFunc Func(const std::shared_ptr<TestClock>& c) {
    return [c] { return c->Now(); };
  }

 private:
  std::atomic<std::int64_t> offset_{0};
};

class RecordingObserver final : public Observer {
 public:
  void ObserveIdPRequest(std::string_view, std::chrono::nanoseconds) override {}
  void ObserveRenewal(std::string_view kind, const Error* err) override {
    std::lock_guard lk(mu_);
    renewals_.push_back(std::string(kind) + (err == nullptr ? " ok" : " failed"));
  }
  std::vector<std::string> Renewals() const {
    std::lock_guard lk(mu_);
    return renewals_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> renewals_;
};

/// A store whose Load answer the test sets; it counts saves.
class FakeStore : public Store {
 public:
  std::function<Result<TokenPtr>()> load = [] { return Result<TokenPtr>(nullptr); };
  bool saveFails = false;

  Result<TokenPtr> Load(const util::Context&) override { return load(); }
  Result<void> Save(const util::Context&, const TokenPtr& tok) override {
    saved.push_back(tok);
    if (saveFails) return Fail(Error::New("store is read-only"));
    return {};
  }
  std::vector<TokenPtr> saved;
};

/// A store that also offers the cross-process lock.
class LockingStore final : public FakeStore, public Locker {
 public:
  bool lockFails = false;
  int locks = 0;
  int unlocks = 0;

  Result<std::function<void()>> Lock(const util::Context&) override {
    ++locks;
    if (lockFails) return Fail(Error::New("lock server unreachable"));
    return std::function<void()>([this] { ++unlocks; });
  }
};

inline std::shared_ptr<const config::LoginConfig> LoginConfig(std::int64_t attempts = 1, std::int64_t interval = 1,
                                                             std::int64_t maxInterval = 1,
                                                             std::string url = kLoginURL) {
  auto l = std::make_shared<config::LoginConfig>();
  l->GrantType = "client_credentials";
  l->ClientID = "relay";
  l->ClientSecret = "s3cret";
  l->URL = std::move(url);
  l->Parameters = {{"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}};
  l->RetryAttempts = attempts;
  l->RetryInterval = interval;
  l->RetryMaxInterval = maxInterval;
  return l;
}

inline std::shared_ptr<const config::RefreshConfig> RefreshConfig(std::string token = "") {
  auto r = std::make_shared<config::RefreshConfig>();
  r->URL = kRefreshURL;
  r->Method = "POST";
  r->Data = "grant_type=refresh_token";
  r->Token = std::move(token);
  r->Parameters = {{"AccessToken", "access_token"}, {"RefreshToken", "refresh_token"}, {"ExpiresIn", "expires_in"}};
  return r;
}

inline std::shared_ptr<const Settings> MakeSettings(std::shared_ptr<const config::LoginConfig> login,
                                                    std::shared_ptr<const config::RefreshConfig> refresh = nullptr) {
  auto s = std::make_shared<Settings>();
  s->Login = std::move(login);
  s->Refresh = std::move(refresh);
  return s;
}

/// Installs a debug-level JSON logger into a buffer for the test; the records read back parsed.
class LoggedTest : public log::test::RestoreLogging {
 protected:
  void SetUp() override {
    RestoreLogging::SetUp();
    log::SetDefault(log::Logger(log::NewJSONHandler(out_, log::HandlerOptions{.level = log::Level::kDebug})),
                    log::LineRouting::kKeep);
  }

  /// Every record with this message, in order.
  std::vector<boost::json::object> Records(std::string_view msg) const {
    std::vector<boost::json::object> found;
    for (const std::string& line : out_->Lines()) {
      boost::json::value v = boost::json::parse(line);
      if (v.as_object().at("msg").as_string() == msg) found.push_back(v.as_object());
    }
    return found;
  }
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> found;
    for (const std::string& line : out_->Lines()) {
      boost::json::value v = boost::json::parse(line);
      if (v.as_object().at("level").as_string() == level) found.emplace_back(v.as_object().at("msg").as_string());
    }
    return found;
  }
  void ClearLog() { out_->Clear(); }

  std::shared_ptr<log::BufferWriter> out_ = std::make_shared<log::BufferWriter>();
};

/// Collects AsyncToken outcomes and waits for all of them.
class Outcomes {
 public:
  std::function<void(Result<TokenPtr>)> Sink() {
    return [this](Result<TokenPtr> r) {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  /// Waits for `n` outcomes; false after a generous time.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return results_.size() >= n; });
  }
  std::vector<Result<TokenPtr>> Results() const {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<TokenPtr>> results_;
};

/// A manager on the fake endpoint, clock and observer, with a debug log to read back.
class ManagerFixture : public LoggedTest {
 protected:
  std::shared_ptr<Manager> New(std::shared_ptr<const Settings> s, std::shared_ptr<Store> store = nullptr,
                               unsigned threads = 4) {
    return Manager::NewManager(std::move(s), transport_, std::move(store), observer_, TestClock::Func(clock_),
                               threads);
  }

  /// Polls `f` until it holds; false after a generous time.
  static bool Eventually(const std::function<bool()>& f) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

}  // namespace corvane::token::test
