// Helpers shared by the outbound client's socket tests: driving the loop, reading bodies, and a
// scripted streamed request body.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "relay/curl_multi.hpp"
#include "relay/h1client.hpp"
#include "relay/httpclient.hpp"

namespace corvane::relay::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounded waits for things that must happen; generous, because a loaded machine is slow. They
// decide whether something happened at all, never how fast.
constexpr auto kPatience = 20s;

/// Runs the loop until `done` holds; false when it does not within kPatience.
inline bool runUntil(asio::io_context& ioc, const std::function<bool()>& done) {
  const auto until = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() >= until) return false;
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(20ms);
  }
  return true;
}

/// Runs the loop for about `d`, whatever happens.
inline void runFor(asio::io_context& ioc, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(10ms);
  }
}

/// Runs the coroutine `f()` on the loop to its end; a test failure when it does not end within
/// kPatience. An exception from it is rethrown here.
template <class F>
void spawnAndRun(asio::io_context& ioc, F&& f) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::forward<F>(f)(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  EXPECT_TRUE(runUntil(ioc, [&] { return finished; })) << "the test's coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

/// Direct connections only, whatever the test machine's environment says.
inline TransportSettings directSettings() {
  TransportSettings s;
  s.proxyEnv = ProxyEnv{};
  return s;
}

inline OutboundRequest request(std::string method, std::string url, Headers headers = {}) {
  OutboundRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

/// The whole body, read in pieces of `piece` bytes; the error of the first failing read.
inline asio::awaitable<Result<std::string>> readAll(ResponseBody& body, std::size_t piece = 16 * 1024) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    Result<std::size_t> n = co_await body.async_read_some(asio::buffer(buf), asio::use_awaitable);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
}

/// The response and then its whole body, or the first error of either.
inline asio::awaitable<Result<std::pair<OutboundResponse, std::string>>> fetch(OutboundClient& client,
                                                                               OutboundRequest req) {
  Result<OutboundResponse> resp = co_await client.async_exchange(std::move(req), asio::use_awaitable);
  if (!resp) co_return Fail(resp.error());
  Result<std::string> body = co_await readAll(*resp->body);
  if (!body) co_return Fail(body.error());
  co_return std::pair{std::move(*resp), std::move(*body)};
}

/// A streamed request body: the given chunks, then the end, an error, or a stall that only
/// cancellation ends. Completions are posted, as an Asio operation's are.
class ScriptedSource final : public BodySource {
 public:
  enum class End { kClean, kFail, kStall };

  ScriptedSource(asio::any_io_executor ex, std::deque<std::string> chunks, End end = End::kClean,
                 std::optional<Error> failure = std::nullopt)
      : ex_(std::move(ex)), chunks_(std::move(chunks)), end_(end), failure_(std::move(failure)) {}

  void async_read_some(asio::mutable_buffer buf, ReadHandler handler) override {
    ++reads;
    if (!chunks_.empty()) {
      std::string& front = chunks_.front();
      const std::size_t n = std::min(buf.size(), front.size());
      std::memcpy(buf.data(), front.data(), n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
      complete(std::move(handler), Result<std::size_t>(n));
      return;
    }
    switch (end_) {
      case End::kClean:
        complete(std::move(handler), Result<std::size_t>(0));
        return;
      case End::kFail:
        complete(std::move(handler), Result<std::size_t>(Fail(*failure_)));
        return;
      case End::kStall:
        stalled_.swap(handler);  // Boost 1.81's move assignment of the handler type is broken
        if (auto slot = asio::get_associated_cancellation_slot(stalled_); slot.is_connected()) {
          slot.assign([this](asio::cancellation_type_t) {
            cancelled = true;
            ReadHandler h(std::move(stalled_));
            complete(std::move(h), Result<std::size_t>(Fail(ErrAborted())));
          });
        }
        return;
    }
  }

  int reads = 0;
  bool cancelled = false;

 private:
  void complete(ReadHandler h, Result<std::size_t> r) {
    if (auto slot = asio::get_associated_cancellation_slot(h); slot.is_connected()) slot.clear();
    asio::post(ex_, asio::append(std::move(h), std::move(r)));
  }

  asio::any_io_executor ex_;
  std::deque<std::string> chunks_;
  End end_;
  std::optional<Error> failure_;
  ReadHandler stalled_;
};

// These tests are built twice: against libcurl's client alone, and against our own HTTP/1.1
// client with libcurl's behind it for what it does not send itself.
#ifdef CORVANE_OUTBOUND_H1
inline constexpr bool kOwnHTTP1 = true;
#else
inline constexpr bool kOwnHTTP1 = false;
#endif

/// The client under test, with one view of what it holds.
class ClientUnderTest final : public OutboundClient {
 public:
  explicit ClientUnderTest(asio::io_context& ioc, TransportSettings settings = directSettings())
      : curl_(std::make_shared<CurlClient>(ioc, settings)) {
    if (kOwnHTTP1) own_ = std::make_shared<H1Client>(ioc, std::move(settings), curl_);
  }

  executor_type get_executor() const noexcept override { return curl_->get_executor(); }

  struct Stats {
    std::size_t transfers = 0;  ///< exchanges still running, in either client
    std::size_t sockets = 0;    ///< descriptors libcurl watches
  };
  Stats stats() const noexcept {
    Stats s{curl_->stats().transfers, curl_->stats().sockets};
    if (own_) s.transfers += own_->stats().exchanges;
    return s;
  }

 private:
  void startExchange(OutboundRequest&& request, ExchangeHandler handler) override {
    if (own_) {
      own_->async_exchange(std::move(request), std::move(handler));
    } else {
      curl_->async_exchange(std::move(request), std::move(handler));
    }
  }

  std::shared_ptr<CurlClient> curl_;
  std::shared_ptr<H1Client> own_;
};

/// A loop, an upstream with the given responder, and a client on that loop.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(Responder responder, TransportSettings settings = directSettings())
      : up_(ioc_, std::move(responder)), client_(std::make_unique<ClientUnderTest>(ioc_, std::move(settings))) {}

  asio::io_context ioc_;
  FakeUpstream up_;
  std::unique_ptr<ClientUnderTest> client_;
};

}  // namespace corvane::relay::testing
