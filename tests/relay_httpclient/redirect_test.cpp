// async_exchange_following: how each hop is sent, what the rule decides, and what ends a chain.
#include "relay/httpclient.hpp"

#include <charconv>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "support.hpp"

namespace corvane::relay::testing {
namespace {

// Reads the decimal number that follows `prefix`, so "/r/5" gives 5. The target must start with
// the prefix, as remove_prefix is undefined past the end of the view; redirector checks this
// first. When no digits follow, from_chars leaves `n` alone and the result is 0.
int numberAfter(std::string_view target, std::string_view prefix) {
  int n = 0;
  target.remove_prefix(prefix.size());
  std::from_chars(target.data(), target.data() + target.size(), n);
  return n;
}

/// "/r/N" redirects N times before it lands; "/slow/N" too, each hop after 150 ms; the other
/// paths redirect once to "/echo" (or to the same server under the name localhost), or answer.
asio::awaitable<void> redirector(Conn& c, const SeenRequest& r) {
  // The port this connection was accepted on, needed by the absolute Locations below that lead
  // back to this same server.
  const unsigned short port = c.socket().local_endpoint().port();
  std::string answer;
  if (r.target.starts_with("/r/")) {
    const int n = numberAfter(r.target, "/r/");
    // The number counts the redirects still to come: "/r/2" leads to "/r/1" and "/r/0", and only
    // the last answers 200, so a full chain of N redirects takes N + 1 requests.
    answer = n > 0 ? response(302, "", {{"Location", fmt::format("/r/{}", n - 1)}}) : response(200, "landed");
  } else if (r.target.starts_with("/slow/")) {
    co_await c.sleep(150ms);
    const int n = numberAfter(r.target, "/slow/");
    answer = n > 0 ? response(302, "", {{"Location", fmt::format("/slow/{}", n - 1)}}) : response(200, "landed");
  } else if (r.target == "/moved") {
    answer = response(301, "moved", {{"Location", "/echo"}});
  } else if (r.target == "/found") {
    // Without a leading slash, this is resolved against the path of the request: "echo" seen from
    // "/found" becomes "/echo".
    answer = response(302, "found", {{"Location", "echo"}});
  } else if (r.target == "/see-other") {
    answer = response(303, "see other", {{"Location", "/echo"}});
  } else if (r.target == "/temporary") {
    answer = response(307, "again", {{"Location", "/echo"}});
  } else if (r.target == "/permanent") {
    answer = response(308, "again", {{"Location", "/echo"}});
  } else if (r.target == "/elsewhere") {
    answer = response(302, "", {{"Location", fmt::format("http://localhost:{}/echo", port)}});
  } else if (r.target == "/nowhere") {
    answer = response(302, "no location given");
  } else if (r.target == "/empty-location") {
    answer = response(302, "empty location", {{"Location", ""}});
  } else if (r.target == "/loose") {
    // Holds a space, raw UTF-8 bytes, characters that a URL may not carry as they are, and a
    // fragment, which must not be sent at all.
    answer = response(302, "", {{"Location", "/echo path/\xC3\xA9?q=a b|c^{}#f\"x"}});
  } else if (r.target == "/loose-absolute") {
    answer = response(302, "", {{"Location", fmt::format("http://127.0.0.1:{}/echo\xC3\xA9", port)}});
  } else if (r.target == "/to-hang") {
    answer = response(302, "", {{"Location", "/hang"}});
  } else if (r.target == "/hang") {
    // No answer is ever written: the request stays in flight until the client drops the
    // connection, which gives a cancellation something to end.
    co_await c.waitForPeerClose();
    c.close();
    co_return;
  } else {
    answer = response(200, fmt::format("{} {}", r.method, r.body));
  }
  // An answer to HEAD has no body. The cut keeps everything up to and including the blank line
  // (the 4 is the length of "\r\n\r\n"); body bytes left after it would be strays on the
  // connection.
  if (r.method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
  co_await c.write(answer);
}

// Fixture for a client talking to `redirector`. The configuration starts in "single" mode with
// redirects followed; a test that wants another rule changes rc_ before it calls follow(), or
// passes its own rule.
class Redirects : public ClientTest {
 protected:
  Redirects() : ClientTest(redirector) {
    rc_.Mode = "single";
    rc_.FollowRedirects = true;
  }

  /// Follows with `rule` (the relay's rule for rc_ by default) and reads the final body.
  Result<std::pair<OutboundResponse, std::string>> follow(OutboundRequest req, RedirectRule rule = nullptr) {
    // Built at the call and not in the constructor, so that what a test has set in rc_ by then
    // counts.
    if (!rule) rule = relayRedirectRule(rc_, nullptr);
    std::optional<Result<std::pair<OutboundResponse, std::string>>> got;
    spawnAndRun(ioc_, [&]() -> asio::awaitable<void> {
      Result<OutboundResponse> resp =
          co_await async_exchange_following(*client_, std::move(req), std::move(rule), asio::use_awaitable);
      if (!resp) {
        got = Fail(resp.error());
        co_return;
      }
      Result<std::string> body = co_await readAll(*resp->body);
      if (!body) {
        got = Fail(body.error());
        co_return;
      }
      // The response is moved out only after its body has been read to the end, since readAll
      // works on the body that the response holds.
      got = std::pair{std::move(*resp), std::move(*body)};
    });
    // Still empty only when the coroutine did not end within kPatience; spawnAndRun has recorded a
    // test failure by then, and this keeps the empty optional from being dereferenced.
    if (!got) return Fail(Error::New("the exchange did not finish"));
    return std::move(*got);
  }

  // The request targets in the order in which the upstream logged them, the first request
  // included, so a test sees exactly which hops were sent.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : up_.log().requests) out.push_back(r.target);
    return out;
  }

  config::RelayConfig rc_;
};

TEST_F(Redirects, FiveAreFollowedToTheirEnd) {
  auto got = follow(request("GET", up_.url("/r/5")));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->first.status, 200);
  EXPECT_EQ(got->second, "landed");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/r/5", "/r/4", "/r/3", "/r/2", "/r/1", "/r/0"}));
}

TEST_F(Redirects, TheSixthIsRefused) {
  // The requests run from "/r/6" down to "/r/1". The answer to "/r/1" is the sixth redirect, so
  // the error names "/r/0", the URL it pointed to.
  auto got = follow(request("GET", up_.url("/r/6")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrRedirectBlocked()));
  EXPECT_EQ(got.error().message(),
            fmt::format("GET \"{}\": redirect blocked: stopped after 5 redirects", up_.url("/r/0")));
  EXPECT_EQ(targets().size(), 6u);  // the refused hop is never sent
}

// One row of the table: the first request, and what the second must look like. An empty wantBody
// also demands that no Content-Length is sent.
struct HopCase {
  const char* name;
  const char* method;
  const char* path;
  std::optional<std::string> body;
  const char* wantMethod;  // of the second request
  const char* wantBody;
};

class RedirectHop : public Redirects, public ::testing::WithParamInterface<HopCase> {};

TEST_P(RedirectHop, ChangesMethodAndBodyByStatus) {
  const HopCase& c = GetParam();
  OutboundRequest req = request(c.method, up_.url(c.path), {{"Content-Type", "text/plain"}, {"X-Trace", "7"}});
  if (c.body) req.body = *c.body;
  auto got = follow(std::move(req));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Exactly the original request and one hop, so index 1 below is the redirected request.
  ASSERT_EQ(up_.log().requests.size(), 2u);
  const SeenRequest& second = up_.log().requests[1];
  EXPECT_EQ(second.target, "/echo");
  EXPECT_EQ(second.method, c.wantMethod);
  EXPECT_EQ(second.body, c.wantBody);
  // An absent header is read as "" below, so a request turned into GET must not carry the old
  // length; a kept "payload" must say 7.
  const std::string wantLength = std::string_view(c.wantBody).empty() ? "" : std::to_string(std::strlen(c.wantBody));
  EXPECT_EQ(std::string(headerValue(second.headers, "Content-Length").value_or("")), wantLength);
  EXPECT_EQ(headerValue(second.headers, "X-Trace"), "7");
  // The upstream echoes method and body, but a HEAD answer has no body to compare.
  if (std::string_view(c.wantMethod) != "HEAD") {
    EXPECT_EQ(got->second, fmt::format("{} {}", c.wantMethod, c.wantBody));
  }
}

// 301, 302 and 303 turn the request into a GET without a body, except that HEAD stays HEAD; 307
// and 308 repeat the method and the body unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectHop,
    ::testing::Values(HopCase{"PostSeeOtherBecomesGet", "POST", "/see-other", "payload", "GET", ""},
                      HopCase{"PutMovedBecomesGet", "PUT", "/moved", "payload", "GET", ""},
                      HopCase{"PostFoundRelativeBecomesGet", "POST", "/found", "payload", "GET", ""},
                      HopCase{"HeadStaysHead", "HEAD", "/see-other", std::nullopt, "HEAD", ""},
                      HopCase{"DeleteFoundBecomesGet", "DELETE", "/found", std::nullopt, "GET", ""},
                      HopCase{"TemporaryKeepsPostAndBody", "POST", "/temporary", "payload", "POST", "payload"},
                      HopCase{"PermanentKeepsPutAndBody", "PUT", "/permanent", "payload", "PUT", "payload"}),
    [](const ::testing::TestParamInfo<HopCase>& info) { return info.param.name; });

TEST_F(Redirects, AStreamedBodyThatCannotBeResentGetsThe307Itself) {
  // ScriptedSource drops its chunks as they are read, so after the first hop nothing is left to
  // send again. A 307 needs the same body, hence the redirect is handed to the caller, with its
  // own headers and body, and no second request goes out.
  auto source = std::make_shared<ScriptedSource>(ioc_.get_executor(), std::deque<std::string>{"streamed"});
  OutboundRequest req = request("POST", up_.url("/temporary"));
  req.body = StreamedBody{source, std::nullopt};
  auto got = follow(std::move(req));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->first.status, 307);
  EXPECT_EQ(headerValue(got->first.headers, "Location"), "/echo");
  EXPECT_EQ(got->second, "again");
  EXPECT_EQ(targets(), std::vector<std::string>{"/temporary"});
}

TEST_F(Redirects, WithoutFollowRedirectsTheAnswerComesBackAsItIs) {
  // Must be set before follow(), which builds the rule from rc_.
  rc_.FollowRedirects = false;
  auto got = follow(request("POST", up_.url("/see-other")));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->first.status, 303);
  EXPECT_EQ(headerValue(got->first.headers, "Location"), "/echo");
  EXPECT_EQ(got->second, "see other");
  EXPECT_EQ(targets(), std::vector<std::string>{"/see-other"});
}

TEST_F(Redirects, ARedirectWithoutLocationIsTheAnswer) {
  // A missing and an empty Location are treated alike. The body is checked too, because the caller
  // must be able to read the redirect's answer like any other.
  for (const char* path : {"/nowhere", "/empty-location"}) {
    auto got = follow(request("GET", up_.url(path)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first.status, 302);
    EXPECT_NE(got->second, "");
  }
  EXPECT_EQ(targets(), (std::vector<std::string>{"/nowhere", "/empty-location"}));
}

// Raw UTF-8, spaces and the like in a Location are sent on percent-encoded, as HTTP clients do.
TEST_F(Redirects, ALooseLocationIsFollowedEncoded) {
  for (const char* path : {"/loose", "/loose-absolute"}) {
    auto got = follow(request("GET", up_.url(path)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first.status, 200);
  }
  // The space becomes %20, the two UTF-8 bytes %C3%A9, and "|", "^", "{" and "}" become %7C, %5E,
  // %7B and %7D. The slashes, "?" and "=" keep their meaning, and everything from "#" on is gone.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/loose", "/echo%20path/%C3%A9?q=a%20b%7Cc%5E%7B%7D", "/loose-absolute",
                                                 "/echo%C3%A9"}));
}

TEST_F(Redirects, CredentialsStayWithTheFirstHost) {
  const Headers headers{{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Trace", "7"}};
  // Accepts every hop, so that the handling of credentials is tested apart from the policy; the
  // default rule would refuse "/elsewhere" and no second request would be seen.
  const RedirectRule anywhere = [](const boost::urls::url_view&, std::span<const boost::urls::url>) {
    return Result<void>();
  };
  ASSERT_TRUE(follow(request("GET", up_.url("/r/1"), headers), anywhere).has_value());
  ASSERT_TRUE(follow(request("GET", up_.url("/elsewhere"), headers), anywhere).has_value());
  const auto& seen = up_.log().requests;
  // Two chains of two requests: 0 and 1 belong to "/r/1", 2 and 3 to "/elsewhere".
  ASSERT_EQ(seen.size(), 4u);
  // Same host: everything is carried.
  EXPECT_EQ(seen[1].target, "/r/0");
  EXPECT_EQ(headerValue(seen[1].headers, "Authorization"), "Bearer secret");
  EXPECT_EQ(headerValue(seen[1].headers, "Cookie"), "s=1");
  // Another host (the same server as localhost): the credentials are not.
  EXPECT_EQ(seen[3].target, "/echo");
  EXPECT_EQ(headerValue(seen[3].headers, "Host"), fmt::format("localhost:{}", up_.port()));
  EXPECT_EQ(headerValue(seen[3].headers, "Authorization"), std::nullopt);
  EXPECT_EQ(headerValue(seen[3].headers, "Cookie"), std::nullopt);
  EXPECT_EQ(headerValue(seen[3].headers, "X-Trace"), "7");
}

TEST_F(Redirects, ARefusalByThePolicyEndsTheExchange) {
  auto got = follow(request("GET", up_.url("/elsewhere")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrRedirectBlocked()));
  const unsigned short p = up_.port();
  EXPECT_EQ(got.error().message(),
            fmt::format("GET \"http://localhost:{}/echo\": redirect blocked: host \"localhost:{}\" differs from the "
                        "relay target \"127.0.0.1:{}\"",
                        p, p, p));
  EXPECT_EQ(targets(), std::vector<std::string>{"/elsewhere"});
}

TEST_F(Redirects, OneTimeLimitCoversEveryHop) {
  OutboundRequest req = request("GET", up_.url("/slow/3"));
  // "/slow/3" takes four requests of at least 150 ms, 600 ms in all. A limit that started anew at
  // each hop would let the chain reach "landed".
  req.deadline = Clock::now() + 400ms;  // each hop alone would fit
  auto got = follow(std::move(req));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(isTimeout(got.error())) << got.error().message();
}

TEST_F(Redirects, CancellationReachesTheHopInFlight) {
  std::optional<Result<OutboundResponse>> got;
  asio::cancellation_signal cancel;
  async_exchange_following(*client_, request("GET", up_.url("/to-hang")), relayRedirectRule(rc_, nullptr),
                           asio::bind_cancellation_slot(cancel.slot(), [&](Result<OutboundResponse> r) { got = std::move(r); }));
  // The second request is the one to "/hang", so the signal below is emitted only once the
  // redirect has been followed; emitted earlier, it would test the first hop instead.
  ASSERT_TRUE(runUntil(ioc_, [&] { return up_.log().requests.size() == 2; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ErrAborted());
  EXPECT_TRUE(runUntil(ioc_, [&] { return up_.log().ended >= 1; }));
  EXPECT_EQ(client_->stats().transfers, 0u);
}

}  // namespace
}  // namespace corvane::relay::testing
