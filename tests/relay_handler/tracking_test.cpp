/*
 * Checks the building blocks that give a relayed request its ID, its recorded status and its JSON
 * error answer. A requestInfo takes the ID from the request and uses it in the error body and
 * headers that fail writes, while statusWriter notes the status and byte count on the way to the
 * recorder. The failure mapping tests then pin down which status and code a token or upstream
 * error turns into, including errors that have been wrapped on the way up.
 */
#include "relay/errors.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "relay/handlers.hpp"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
void run(F f) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.run();
  done.get();
}

TEST(RequestID, OnlyWellFormedIDsAreKept) {
  // The length limit sits between the 128 characters that pass and the 129 that fail. A blank, a
  // slash, a line feed and a byte outside ASCII each make an ID unusable.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"order-42:retry_1.a", true}, {std::string(128, 'Z'), true}, {"0", true},
      {"", false},                  {"a b", false},                {"a/b", false},
      {std::string(129, 'a'), false}, {"caf\xc3\xa9", false},      {"a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRequestID(c.id), c.valid) << c.id;
    const std::string got = requestIDFor(c.id);
    // A valid ID comes back unchanged; a rejected one is replaced by 32 lowercase hex digits.
    if (c.valid) {
      EXPECT_EQ(got, c.id);
    } else {
      EXPECT_EQ(got.size(), 32u) << c.id;
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
    }
  }
  // Replacement IDs must differ between calls even for the same input, or two requests would share
  // one ID.
  EXPECT_NE(requestIDFor(""), requestIDFor(""));
}

TEST(ErrorBody, MembersInOrderEscapedWithFinalLineFeed) {
  std::string out;
  appendErrorBody(out, "bad_request", R"(host "a<b>&c" is not in relay.allowed_hosts)", "id-1");
  EXPECT_EQ(out,
            R"({"error":"bad_request","message":"host \"a\u003cb\u003e\u0026c\" is not in relay.allowed_hosts","request_id":"id-1"})"
            "\n");
}

TEST(DurationMillis, WholeMicrosecondsThenMilliseconds) {
  // The fraction below a microsecond is cut, not rounded: 1234567 ns is 1234 whole microseconds
  // and so 1.234 ms, and 999 ns gives 0.
  EXPECT_DOUBLE_EQ(durationMillis(1234567ns), 1.234);
  EXPECT_DOUBLE_EQ(durationMillis(999ns), 0.0);
  EXPECT_DOUBLE_EQ(durationMillis(2s), 2000.0);
}

TEST(StatusWriter, KeepsTheFirstStatusAndCountsBytes) {
  run([]() -> asio::awaitable<void> {
    ResponseRecorder rec;
    statusWriter sw(rec);
    // Zero means that no status has been sent yet.
    EXPECT_EQ(sw.status(), 0);
    sw.WriteHeader(404);
    // The second call must change neither the recorded status nor the one that reaches the
    // recorder.
    sw.WriteHeader(500);
    EXPECT_EQ(sw.status(), 404);
    (void)co_await sw.Write("abc");
    (void)co_await sw.Write("de");
    EXPECT_EQ(sw.bytes(), 5);
    EXPECT_EQ(rec.Code(), 404);
    EXPECT_EQ(rec.Body(), "abcde");

    ResponseRecorder rec2;
    // Writing a body without a prior WriteHeader counts as status 200.
    statusWriter implicit(rec2);
    (void)co_await implicit.Write("x");
    EXPECT_EQ(implicit.status(), 200);
  });
}

TEST(Fail, WritesTheJSONErrorAndKeepsTheCode) {
  run([]() -> asio::awaitable<void> {
    Request r;
    r.Header().set("X-Request-ID", "caller-7");
    ResponseRecorder rec;
    // Set beforehand to show that fail replaces a content type left by an earlier step.
    rec.Header().set("Content-Type", "text/html");
    requestInfo info(TrackingSinks{}, r, rec);
    EXPECT_EQ(info.ID(), "caller-7");
    co_await info.fail(rec, 401, "unauthorized", "Missing or invalid API key", std::nullopt);
    EXPECT_EQ(rec.Code(), 401);
    EXPECT_EQ(rec.SentHeader()["Content-Type"], "application/json");
    EXPECT_EQ(rec.SentHeader()["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(rec.SentHeader()["X-Request-ID"], "caller-7");
    EXPECT_EQ(rec.Body(),
              R"({"error":"unauthorized","message":"Missing or invalid API key","request_id":"caller-7"})"
              "\n");
    EXPECT_EQ(info.errCode(), "unauthorized");
  });
}

TEST(WriteBodyReadError, TooLargeIs413WithTheLimitElse400) {
  run([]() -> asio::awaitable<void> {
    Request r;
    r.SetBody(std::string(11, 'x'));
    // Eleven bytes against a limit of ten make ReadAll return an error. It is wrapped before being
    // passed on, so the limit must still be recognised beneath the added context.
    r.LimitBody(10);
    auto body = co_await r.ReadAll();
    EXPECT_FALSE(body.has_value());
    ResponseRecorder rec;
    requestInfo info(TrackingSinks{}, r, rec);
    co_await writeBodyReadError(rec, info, Error::Wrap("read", body.error()));
    EXPECT_EQ(rec.Code(), 413);
    EXPECT_NE(rec.Body().find(R"("message":"Request body exceeds 10 bytes")"), std::string::npos) << rec.Body();

    ResponseRecorder rec2;
    // This uses the same limited request with an unrelated error, so the 400 shows that the answer
    // follows the error and not the request.
    requestInfo info2(TrackingSinks{}, r, rec2);
    co_await writeBodyReadError(rec2, info2, Error::New("unexpected EOF"));
    EXPECT_EQ(rec2.Code(), 400);
    EXPECT_NE(rec2.Body().find(R"("error":"bad_request","message":"Error reading request body")"), std::string::npos);
  });
}

TEST(FailureMapping, TokenErrors) {
  const Error waitTimeout = Error::New("timed out waiting for a valid token");
  const Error permanent = Error::New("invalid_client");
  TokenHooks hooks;
  hooks.waitTimeout = waitTimeout;
  // Is looks through wrapping, so the "login" case below still counts as permanent. The lambda
  // refers to the local error, which must outlive the calls to tokenFailure.
  hooks.isPermanent = [&](const Error& e) { return e.Is(permanent); };
  const struct {
    Error err;
    int status;
    std::string code, message;
  } cases[] = {
      {Error::Wrap("token", waitTimeout), 503, "token_unavailable",
       "Timed out waiting for an access token; try again later"},
      {Error::New("connection refused"), 503, "token_unavailable", "Could not obtain an access token; try again later"},
      {Error::Wrap("login", permanent), 500, "token_error", "Could not obtain an access token"},
  };
  for (const auto& c : cases) {
    const Failure f = tokenFailure(c.err, hooks);
    EXPECT_EQ(f.status, c.status) << c.err.message();
    EXPECT_EQ(f.code, c.code) << c.err.message();
    EXPECT_EQ(f.message, c.message) << c.err.message();
  }
}

// The redirect case is wrapped twice, so the mapping has to search the whole chain. The blocked
// error is passed in by the caller, and without it the same failure falls through to 502.
TEST(FailureMapping, UpstreamErrors) {
  const Error blocked = Error::New("destination address not allowed");
  const struct {
    Error err;
    int status;
    std::string code;
  } cases[] = {
      {Error::Wrap("GET \"http://u/\"", util::ErrDeadlineExceeded()), 504, "upstream_timeout"},
      {Error::Wrap("GET \"http://u/\"", ErrNetworkTimeout()), 504, "upstream_timeout"},
      {Error::Wrap("dial", blocked), 403, "destination_blocked"},
      {Error::Wrap("GET \"http://v/\"", Error::Wrap("x", ErrRedirectBlocked())), 502, "redirect_blocked"},
      {Error::New("connection refused"), 502, "upstream_error"},
  };
  for (const auto& c : cases) {
    const Failure f = upstreamFailure(c.err, blocked);
    EXPECT_EQ(f.status, c.status) << c.err.message();
    EXPECT_EQ(f.code, c.code) << c.err.message();
  }
  // Without the egress package, its refusal is an ordinary failure.
  EXPECT_EQ(upstreamFailure(Error::Wrap("dial", blocked), std::nullopt).status, 502);
}

}  // namespace
}  // namespace corvane::relay
