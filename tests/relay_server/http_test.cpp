/*
 * Tests request parsing, routing, body limits and response recording entirely in memory, without a
 * socket. Coroutines are driven to their end on the calling thread, so each test reads as a plain
 * sequence of steps. Routing tests register handlers on a ServeMux, build a Request from a method
 * and target, and inspect what a ResponseRecorder captured. Body tests read from a scripted source
 * that also shows how much was taken from it.
 */
#include "relay/http.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

namespace asio = boost::asio;

// The coroutine is queued on a private io_context, run() works until nothing is left, and get()
// hands back the value or rethrows an exception. Since the coroutine ends before this returns, it
// may refer to the caller's locals.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return fut.get();
}

// The text is captured by value, but the coroutine reads it through the closure, so the handler
// object has to stay alive until the coroutine has finished.
Handler answer(std::string text) {
  return [text](Request&, ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Write(text); };
}

// An EXPECT is used because ASSERT macros cannot be used in a function that returns a value.
Request requestFor(std::string method, std::string target) {
  Request r;
  r.SetMethod(std::move(method));
  EXPECT_TRUE(r.SetTarget(std::move(target)));
  return r;
}

/// Serves `r` through `mux` into a recorder.
ResponseRecorder serve(const ServeMux& mux, Request& r) {
  ResponseRecorder w(r.Method() == "HEAD");
  // The closure is a temporary that lives until the end of this statement. That covers the whole
  // run, so its captured references stay valid inside the coroutine.
  run([&]() -> asio::awaitable<void> { co_await mux.Serve(r, w); }());
  return w;
}

// A registered path ending in a slash covers everything below it and the longest such prefix wins;
// any other path must match exactly. "/metrics/deep/x" fits three registrations and goes to the
// deepest, while "/metrics" lacks the slash and falls through to "/".
TEST(ServeMux, RegisteredPathsWinOverTheCatchAllForEveryMethod) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", answer("relay")));
  ASSERT_TRUE(mux.Handle("/healthz", answer("health")));
  ASSERT_TRUE(mux.Handle("/metrics/", answer("metrics tree")));
  ASSERT_TRUE(mux.Handle("/metrics/deep/", answer("deep tree")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/healthz", "health"},           {"/healthz/", "relay"},
      {"/healthzx", "relay"},           {"/metrics/", "metrics tree"},
      {"/metrics/a/b", "metrics tree"}, {"/metrics/deep/x", "deep tree"},
      {"/metrics", "relay"},            {"/anything/else", "relay"},
      {"/%68ealthz", "health"},  // matched on the decoded path
  };
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    for (const auto& [target, want] : cases) {
      SCOPED_TRACE(std::string(method) + " " + target);
      Request r = requestFor(method, target);
      ResponseRecorder w = serve(mux, r);
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(w.Body(), want);
    }
  }
}

// Without a "/" registration there is no catch-all, so the mux writes the 404 itself.
TEST(ServeMux, UnmatchedPathsAre404) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/healthz", answer("health")));
  Request r = requestFor("GET", "/other");
  ResponseRecorder w = serve(mux, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeader()["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader()["X-Content-Type-Options"], "nosniff");
}

// The catch-all is registered on purpose, so the 400 shows that "*" is refused before any handler
// can run.
TEST(ServeMux, AsteriskTargetIsABadRequest) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", answer("relay")));
  Request r = requestFor("OPTIONS", "*");
  ResponseRecorder w = serve(mux, r);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.SentHeader()["Connection"], "close");
}

TEST(ServeMux, RegistrationErrors) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/a", answer("a")));
  auto dup = mux.Handle("/a", answer("again"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "path /a registered twice");
  auto rel = mux.Handle("a", answer("a"));
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "invalid path \"a\": it must start with \"/\"");
  EXPECT_FALSE(mux.Handle("", answer("a")));
  EXPECT_FALSE(mux.Handle("/b", Handler{}));
  // The failed registrations changed nothing.
  Request r = requestFor("GET", "/a");
  // The body is "a" and not "again", so the refused duplicate did not replace the first handler.
  EXPECT_EQ(serve(mux, r).Body(), "a");
}

TEST(Request, TargetForms) {
  struct Case {
    std::string target, path, raw_path, raw_query;
  };
  // The path is percent-decoded, while the raw path and the query keep their escapes: "%20"
  // becomes a space but "%41" stays as it is. An absolute target loses its scheme and host, and
  // its missing path becomes "/".
  const std::vector<Case> cases = {
      {"/a%20b?x=%41&y", "/a b", "/a%20b", "x=%41&y"},
      {"/", "/", "/", ""},
      {"/p?", "/p", "/p", ""},
      {"http://example.test/p/q?r=1", "/p/q", "/p/q", "r=1"},
      {"http://example.test", "/", "/", ""},
      {"*", "*", "*", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request r;
    ASSERT_TRUE(r.SetTarget(tc.target));
    EXPECT_EQ(r.Target(), tc.target);
    EXPECT_EQ(r.Path(), tc.path);
    EXPECT_EQ(r.RawPath(), tc.raw_path);
    EXPECT_EQ(r.RawQuery(), tc.raw_query);
  }
  for (const std::string bad : {"/%zz", "relative", "/a#frag", "/a b"}) {
    Request r;
    // A valid target is set first to show that a refused one leaves the earlier state in place.
    ASSERT_TRUE(r.SetTarget("/before"));
    auto res = r.SetTarget(bad);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().message(), "malformed request target");
    EXPECT_EQ(r.Path(), "/before");
  }
}

/// A body handed out `step` bytes at a time; every other read can complete without waiting.
class Trickle final : public InboundBody {
 public:
  Trickle(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override { co_return take(buf); }
  std::optional<Result<std::size_t>> TryReadSome(std::span<char> buf) override {
    // The counter is raised before the test, so the first attempt delivers data and the second
    // gives nothing and takes no bytes, which sends the caller to a waiting read.
    if (++tries_ % 2 == 0) return std::nullopt;
    return take(buf);
  }
  // Public so that the test can see how many bytes were really pulled from the source.
  std::size_t pos_ = 0;

 private:
  std::size_t take(std::span<char> buf) {
    // Once the text is used up the minimum is 0, which readers take as the end of the body.
    const std::size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t tries_ = 0;

 private:
  std::string text_;
  std::size_t step_;
};

TEST(Request, BodyLimiter) {
  struct Case {
    const char* name;
    std::size_t size;
    bool declared;
    bool ok;
    std::size_t max_taken;  // body bytes the limiter may pull from the source
  };
  // Without a declared length the limiter needs one byte past the limit of 5 to know that the body
  // is too long, hence 6. The far larger body must stop at the same point, not be drained.
  const std::vector<Case> cases = {
      {"declared, at the limit", 5, true, true, 5},
      {"declared, over the limit", 6, true, false, 0},  // refused before reading
      {"undeclared, at the limit", 5, false, true, 5},
      {"undeclared, over the limit", 6, false, false, 6},
      {"undeclared, far over the limit", 100000, false, false, 6},
  };
  // The limiter holds whether the body is read by waiting reads or by reads that complete at
  // once (falling back to a waiting read when one cannot).
  const auto readAll = [](Request& r, bool tryFirst) -> Result<std::string> {
    if (!tryFirst) return run(r.ReadAll());
    std::string out;
    // Smaller than the limit, so the limit is reached over several reads and not within the first.
    char buf[3];
    for (;;) {
      std::optional<Result<std::size_t>> n = r.TryReadSome(buf);
      // An empty optional means that nothing could be read at once; it is neither an error nor the
      // end, so the same read is repeated as a waiting one.
      if (!n) n = run(r.ReadSome(buf));
      if (!*n) return Fail(n->error());
      if (**n == 0) return out;
      out.append(buf, **n);
    }
  };
  for (const auto& tc : cases) {
    for (const bool tryFirst : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", tc.name, tryFirst ? "reads that complete at once" : "waiting reads"));
      Trickle src(std::string(tc.size, 'x'), 4);
      Request r;
      r.SetBody(&src, tc.declared ? std::optional<std::uint64_t>(tc.size) : std::nullopt);
      r.LimitBody(5);
      auto body = readAll(r, tryFirst);
      EXPECT_LE(src.pos_, tc.max_taken);
      EXPECT_EQ(r.BodyLimitExceeded(), !tc.ok);
      if (tc.ok) {
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), tc.size);
        continue;
      }
      ASSERT_FALSE(body);
      ASSERT_NE(body.error().As<MaxBytesError>(), nullptr);
      EXPECT_EQ(body.error().As<MaxBytesError>()->Limit, 5u);
      EXPECT_EQ(body.error().message(), "http: request body too large");
      // The error must still be recognised after a caller has wrapped it with more context.
      EXPECT_TRUE(IsMaxBytesError(Error::Wrap("relaying", body.error())));
      // Once tripped it stays tripped.
      char more[4];
      EXPECT_FALSE(run(r.ReadSome(more)));
      // The immediate read has to report the error itself; an empty optional would send the caller
      // off to wait.
      ASSERT_TRUE(r.TryReadSome(more).has_value());
      EXPECT_FALSE(*r.TryReadSome(more));
    }
  }
  // Recognition goes by the error's type, so the same message on a plain error does not count.
  EXPECT_FALSE(IsMaxBytesError(Error::New("http: request body too large")));
}

// Reading past the end is not an error: it returns 0 bytes again.
TEST(Request, InMemoryBodyAndEnd) {
  Request r;
  r.SetBody("hello");
  EXPECT_EQ(r.ContentLength(), 5u);
  EXPECT_FALSE(r.BodyDone());
  auto all = run(r.ReadAll());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello");
  EXPECT_TRUE(r.BodyDone());
  EXPECT_EQ(r.BodyBytesRead(), 5u);
  char buf[8];
  auto again = run(r.ReadSome(buf));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// Covers both orders: a context obtained before the cancellation sees it later, and one first
// asked for afterwards is already done.
TEST(Request, ContextFollowsCancellation) {
  Request early;
  const util::Context& ctx = early.Context();
  EXPECT_FALSE(ctx.Done());
  early.Cancel();
  EXPECT_TRUE(early.Cancelled());
  EXPECT_TRUE(ctx.Done());

  Request late;
  late.Cancel();
  EXPECT_TRUE(late.Context().Done());
}

TEST(ResponseRecorder, FirstStatusWinsAndHeadDropsTheBody) {
  ResponseRecorder head(/*head=*/true);
  head.Header().set("X-A", "1");
  head.WriteHeader(100);  // informational codes do not fix the status
  head.WriteHeader(201);
  // The headers were fixed by the 201, so a header set after it must not appear among those sent.
  head.Header().set("X-B", "late");
  head.WriteHeader(500);
  // For HEAD the write still reports and counts all 4 bytes although none are kept, so a handler
  // need not treat HEAD differently.
  auto res = run(head.Write("body"));
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.n, 4u);
  EXPECT_EQ(head.Code(), 201);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.BytesWritten(), 4u);
  EXPECT_EQ(head.SentHeader()["X-A"], "1");
  EXPECT_EQ(head.SentHeader().count("X-B"), 0u);

  // Writing without a prior WriteHeader settles the status as 200.
  ResponseRecorder get;
  (void)run(get.Write("abc"));
  EXPECT_EQ(get.Code(), 200);
  EXPECT_EQ(get.Body(), "abc");
}

}  // namespace
}  // namespace corvane::relay
