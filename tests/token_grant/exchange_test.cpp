// The exchange with the token endpoint: postTokenRequest over the libcurl transport against a
// scripted endpoint on loopback.
#include "token/internal.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/util/context.hpp"
#include "support/gzip.hpp"
#include "support/refused_port.hpp"
#include "support/scoped_env.hpp"
#include "token_grant/fake_idp.hpp"
#include "token_grant/support.hpp"

namespace corvane::token {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::CountingObserver;
using testing::FakeIdP;
using testing::Reply;
using testing::SeenRequest;

// Never the environment's proxy: these tests talk to loopback only.
TransportOptions noProxy() {
  TransportOptions o;
  o.proxyFor = [](std::string_view) { return std::string(); };
  return o;
}

HTTPRequest post(std::string url, std::string body = "grant_type=client_credentials") {
  return HTTPRequest{.Method = "POST", .URL = std::move(url), .Headers = {}, .Body = std::move(body)};
}

class Exchange : public ::testing::Test {
 protected:
  Result<TokenResponse> run(const HTTPRequest& req, std::int64_t timeoutSeconds = 5,
                            const util::Context& ctx = util::Context::Background()) {
    return postTokenRequest(*transport, observer, ctx, req, timeoutSeconds, "Login");
  }

  std::shared_ptr<Transport> transport = NewCurlTransport(noProxy());
  CountingObserver observer;
};

TEST_F(Exchange, BadAnswers) {
  const std::string big = R"({"access_token":"x","pad":")" + std::string(2 << 20, 'a') + R"("})";
  struct Case {
    std::string name;
    Reply reply;
    std::string err;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"oauth error", answer(400, R"({"error":"invalid_grant","error_description":"expired"})"),
       "token endpoint returned 400 Bad Request: invalid_grant (expired)", true},
      {"html error page", answer(503, "<html>down</html>", "text/html"),
       "token endpoint returned 503 Service Unavailable", false},
      {"error members of the wrong type", answer(401, R"({"error":42,"error_description":"x"})"),
       "token endpoint returned 401 Unauthorized", true},
      {"html success", answer(200, "<html>hi</html>", "text/html; charset=utf-8"),
       R"(token endpoint returned 200 with a body that is not a JSON object (Content-Type "text/html; charset=utf-8", 15 bytes))",
       false},
      {"array without content type", answer(200, "[1,2]", ""),
       R"(token endpoint returned 200 with a body that is not a JSON object (Content-Type "", 5 bytes))", false},
      {"body cut at close",
       Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                    R"({"access_token":"ab)",
             .stall = {},
             .close = true},
       R"(token endpoint returned 200 with a body that is not a JSON object (Content-Type "application/json", 19 bytes))",
       false},
      {"two megabytes", answer(200, big),
       R"(token endpoint returned 200 with a body that is not a JSON object (Content-Type "application/json", 1048576 bytes))",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdP idp([&](const SeenRequest&) { return c.reply; });
    Result<TokenResponse> got = run(post(idp.url("/token")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(IsPermanent(got.error()), c.permanent);
    EXPECT_FALSE(IsTimeout(got.error()));
  }
  EXPECT_EQ(observer.kinds(), std::vector<std::string>(cases.size(), "login"));
}

TEST_F(Exchange, IdPErrorCarriesTheAnswer) {
  FakeIdP idp([](const SeenRequest&) { return answer(400, R"({"error":"invalid_grant","error_description":"expired"})"); });
  Result<TokenResponse> got = run(post(idp.url("/token")));
  ASSERT_FALSE(got);
  const IdPError* e = got.error().As<IdPError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Code, "invalid_grant");
  EXPECT_EQ(e->Description, "expired");
}

TEST_F(Exchange, AcceptedAnswers) {
  struct Case {
    Reply reply;
    std::size_t members;
  };
  // Any content type serves when the body parses; a null body reads as an empty object.
  const std::vector<Case> cases = {
      {answer(200, R"({"access_token":"a","expires_in":60})", "text/plain"), 2},
      {answer(201, "null"), 0},
  };
  for (const Case& c : cases) {
    FakeIdP idp([&](const SeenRequest&) { return c.reply; });
    Result<TokenResponse> got = run(post(idp.url("/token")));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->fields.size(), c.members);
  }
}

TEST_F(Exchange, BodyShorterThanDeclaredIsAReadFailure) {
  FakeIdP idp([](const SeenRequest&) {
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access_token\":", .stall = {}, .close = true};
  });
  Result<TokenResponse> got = run(post(idp.url("/token")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(fmt::format("Post \"{}\": ", idp.url("/token"))))
      << got.error().message();
  EXPECT_FALSE(IsPermanent(got.error()));
  EXPECT_FALSE(IsTimeout(got.error()));
}

TEST_F(Exchange, StallPastTheTimeout) {
  FakeIdP idp([](const SeenRequest&) {
    Reply r = answer(200, R"({"access_token":"late"})");
    r.stall = 60s;
    return r;
  });
  Result<TokenResponse> got = run(post(idp.url("/token?client_secret=hidden")), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsTimeout(got.error())) << got.error().message();
  EXPECT_FALSE(IsPermanent(got.error()));
  EXPECT_TRUE(got.error().message().starts_with(fmt::format("Post \"{}\": timeout", idp.url("/token"))))
      << got.error().message();
  EXPECT_EQ(got.error().message().find("hidden"), std::string::npos);
  ASSERT_EQ(observer.durations().size(), 1u);
  EXPECT_GE(observer.durations()[0], 500ms);  // it did wait for the endpoint
}

TEST_F(Exchange, ContextEndsTheExchange) {
  FakeIdP idp([](const SeenRequest&) {
    Reply r = answer(200, R"({"access_token":"late"})");
    r.stall = 60s;
    return r;
  });
  {
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    Result<TokenResponse> got = run(post(idp.url("/token")), 30, ctx);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(util::ErrCanceled())) << got.error().message();
    EXPECT_FALSE(IsTimeout(got.error()));
  }
  {
    // A context deadline nearer than the exchange's own timeout bounds it.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 300ms);
    Result<TokenResponse> got = run(post(idp.url("/token")), 30, ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(util::ErrDeadlineExceeded())) << got.error().message();
    EXPECT_TRUE(IsTimeout(got.error()));
  }
  EXPECT_EQ(observer.kinds().size(), 2u);
}

TEST_F(Exchange, TransportAndRequestFailuresAreObserved) {
  const std::string refused = fmt::format("http://127.0.0.1:{}/token", corvane::testing::refusedPort());
  FakeIdP idp([](const SeenRequest&) { return answer(200, R"({"access_token":"a"})"); });
  struct Case {
    std::string name;
    HTTPRequest req;
    std::string err;  // a prefix of the message
  };
  HTTPRequest badHeader = post(idp.url("/token"));
  badHeader.Headers = {{"X-Evil", "a\r\nInjected: 1"}};
  HTTPRequest badName = post(idp.url("/token"));
  badName.Headers = {{"Bad Name", "v"}};
  HTTPRequest badMethod = post(idp.url("/token"));
  badMethod.Method = "GE T";
  const std::vector<Case> cases = {
      {"refused", post(refused), fmt::format("Post \"{}\": ", refused)},
      {"scheme", post("ftp://127.0.0.1/token"), R"(unsupported protocol scheme "ftp")"},
      {"relative", post("/token?secret=x"), R"(parse "/token": )"},
      {"no host", post("http:///token"), R"("http:///token": no host in request URL)"},
      {"header value", badHeader, R"(invalid header field value for "X-Evil")"},
      {"header name", badName, R"(invalid header field name "Bad Name")"},
      {"method", badMethod, R"(invalid method "GE T")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TokenResponse> got = postTokenRequest(*transport, observer, util::Context::Background(), c.req, 5,
                                                 "Refresh");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
    EXPECT_FALSE(IsPermanent(got.error()));
  }
  EXPECT_TRUE(idp.requests().empty());
  EXPECT_EQ(observer.kinds(), std::vector<std::string>(cases.size(), "refresh"));
}

TEST_F(Exchange, RequestOnTheWire) {
  FakeIdP idp([](const SeenRequest&) { return answer(200, R"({"access_token":"a"})"); });
  HTTPRequest typed = post(idp.url("/token?a=1"), R"({"x":1})");
  typed.Headers = {{"X-Dup", "first"}, {"x-dup", "second"}, {"Content-Type", "application/json"}};
  HTTPRequest untyped = post(idp.url("/token"), "raw body");
  HTTPRequest put{.Method = "PUT", .URL = idp.url("/put"), .Headers = {{"X-Empty", ""}}, .Body = "b"};
  HTTPRequest get{.Method = "GET", .URL = idp.url("/get"), .Headers = {}, .Body = std::nullopt};
  for (const HTTPRequest* r : {&typed, &untyped, &put, &get}) {
    Result<TokenResponse> got = run(*r);
    ASSERT_TRUE(got) << got.error().message();
  }
  const std::vector<SeenRequest> seen = idp.requests();
  ASSERT_EQ(seen.size(), 4u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token?a=1");
  EXPECT_EQ(seen[0].body, R"({"x":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Dup"), "second");
  EXPECT_EQ(std::count_if(seen[0].headers.begin(), seen[0].headers.end(),
                          [](const auto& h) { return h.first == "X-Dup" || h.first == "x-dup"; }),
            1);
  EXPECT_FALSE(seen[0].has("Expect"));

  // Nothing the settings did not ask for: no form type on a body without one.
  EXPECT_EQ(seen[1].body, "raw body");
  EXPECT_FALSE(seen[1].has("Content-Type"));

  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "b");
  EXPECT_TRUE(seen[2].has("X-Empty"));
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].body, "");

  // The four exchanges shared one connection.
  EXPECT_EQ(idp.connections(), 1u);
}

TEST_F(Exchange, GzipIsAskedForAndDecodedUnlessTheRequestNamesItsEncoding) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sentEncoding;  // the Accept-Encoding the endpoint saw
  };
  const std::vector<Case> cases = {
      {"open", {}, "gzip"},
      {"own encoding", {{"accept-encoding", "identity"}}, "identity"},
      {"range", {{"Range", "bytes=0-"}}, ""},
  };
  const std::string token = R"({"access_token":"zipped","expires_in":60})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compressed only when asked for, as an endpoint would: a request that named its own
    // encoding must get the body as sent, and must not be decoded.
    FakeIdP idp([&](const SeenRequest& r) {
      if (r.header("Accept-Encoding") == "gzip") {
        return answer(200, corvane::testing::gzipped(token), "application/json", {{"Content-Encoding", "gzip"}});
      }
      return answer(200, token);
    });
    HTTPRequest req = post(idp.url("/token"));
    req.Headers = c.headers;
    Result<TokenResponse> got = run(req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->fields.at("access_token").as_string(), "zipped");
    ASSERT_EQ(idp.requests().size(), 1u);
    EXPECT_EQ(idp.requests()[0].header("Accept-Encoding"), c.sentEncoding);
  }
}

// Redirects stay on the token endpoint's host: the request carries the client's credentials, in
// its body (the secret, the password) or its headers, and those are for that endpoint alone.
TEST_F(Exchange, Redirects) {
  FakeIdP other([](const SeenRequest&) { return answer(200, R"({"access_token":"stolen"})"); });
  FakeIdP idp([&](const SeenRequest& r) {
    if (r.target == "/302") return answer(302, "", "", {{"Location", "/final"}});
    if (r.target == "/303") return answer(303, "", "", {{"Location", "/final"}});
    if (r.target == "/307") return answer(307, "", "", {{"Location", "/final"}});
    if (r.target == "/308") return answer(308, "", "", {{"Location", "final"}});
    if (r.target == "/away") return answer(307, "", "", {{"Location", other.url("/token")}});
    if (r.target == "/ftp") return answer(302, "", "", {{"Location", "ftp://127.0.0.1/token"}});
    if (r.target == "/loop") return answer(302, "", "", {{"Location", "/loop"}});
    return answer(200, R"({"access_token":"a"})");
  });

  struct Followed {
    std::string path;
    std::string finalMethod;
    std::string finalBody;
  };
  const std::vector<Followed> followed = {
      {"/302", "GET", ""},
      {"/303", "GET", ""},
      {"/307", "POST", "grant_type=client_credentials"},
      {"/308", "POST", "grant_type=client_credentials"},
  };
  for (const Followed& c : followed) {
    SCOPED_TRACE(c.path);
    const std::size_t before = idp.requests().size();
    HTTPRequest req = post(idp.url(c.path));
    req.Headers = {{"Authorization", "Basic Y2xpZW50OnNlY3JldA=="}};
    Result<TokenResponse> got = run(req);
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<SeenRequest> seen = idp.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().target, "/final");
    EXPECT_EQ(seen.back().method, c.finalMethod);
    EXPECT_EQ(seen.back().body, c.finalBody);
    EXPECT_EQ(seen.back().header("Authorization"), "Basic Y2xpZW50OnNlY3JldA==");
  }

  const std::string endpoint = idp.url("").substr(7);
  struct Refused {
    std::string path;
    std::string err;
    std::size_t requests;
  };
  const std::vector<Refused> refused = {
      {"/away",
       fmt::format(R"(: redirect blocked: host "{}" differs from the token endpoint "{}")", other.url("").substr(7),
                   endpoint),
       1},
      {"/ftp", R"(: redirect blocked: unsupported scheme "ftp")", 1},
      {"/loop", ": stopped after 10 redirects", 11},  // the first request and ten redirects
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    const std::size_t before = idp.requests().size();
    Result<TokenResponse> got = run(post(idp.url(c.path), "client_secret=s3cret"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().ends_with(c.err)) << got.error().message();
    EXPECT_EQ(idp.requests().size() - before, c.requests);
    EXPECT_FALSE(IsPermanent(got.error()));
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST(Transport, ProxyChosenPerURL) {
  FakeIdP proxy([](const SeenRequest&) { return answer(200, R"({"access_token":"via-proxy"})"); });
  std::vector<std::string> asked;
  TransportOptions opts;
  opts.proxyFor = [&](std::string_view url) {
    asked.emplace_back(url);
    return proxy.url("");
  };
  std::shared_ptr<Transport> t = NewCurlTransport(opts);
  // The name is never resolved here: the proxy is asked for it.
  const HTTPRequest req{.Method = "GET", .URL = "http://idp.test/token?x=1", .Headers = {}, .Body = std::nullopt};
  Result<HTTPResponse> got = t->Exchange(util::Context::Background(), req, 5s, 1024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Body, R"({"access_token":"via-proxy"})");
  EXPECT_EQ(asked, std::vector<std::string>{"http://idp.test/token?x=1"});
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://idp.test/token?x=1");
}

TEST(Transport, AnUnreachableProxyIsNamedInTheError) {
  TransportOptions opts;
  const unsigned short port = corvane::testing::refusedPort();
  opts.proxyFor = [port](std::string_view) { return fmt::format("http://127.0.0.1:{}", port); };
  std::shared_ptr<Transport> t = NewCurlTransport(opts);
  const HTTPRequest req{.Method = "POST", .URL = "http://idp.test/token", .Headers = {}, .Body = "x"};
  Result<HTTPResponse> got = t->Exchange(util::Context::Background(), req, 5s, 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Post \"http://idp.test/token\": proxyconnect tcp: "))
      << got.error().message();
}

TEST(Transport, TheProcessNoProxyDoesNotOverrideTheChosenProxy) {
  FakeIdP proxy([](const SeenRequest&) { return answer(200, R"({"access_token":"via-proxy"})"); });
  const corvane::testing::ScopedEnv lower("no_proxy", "127.0.0.1");
  const corvane::testing::ScopedEnv upper("NO_PROXY", "127.0.0.1");
  TransportOptions opts;
  opts.proxyFor = [&](std::string_view) { return proxy.url(""); };
  std::shared_ptr<Transport> t = NewCurlTransport(opts);
  // Straight to this port, the request would be refused.
  const std::string url = fmt::format("http://127.0.0.1:{}/token", corvane::testing::refusedPort());
  const HTTPRequest req{.Method = "GET", .URL = url, .Headers = {}, .Body = std::nullopt};
  Result<HTTPResponse> got = t->Exchange(util::Context::Background(), req, 5s, 1024);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
}

TEST(Transport, BodyCap) {
  FakeIdP idp([](const SeenRequest&) { return answer(200, std::string(5000, 'x'), "text/plain"); });
  std::shared_ptr<Transport> t = NewCurlTransport(noProxy());
  const HTTPRequest req{.Method = "GET", .URL = idp.url("/big"), .Headers = {}, .Body = std::nullopt};
  for (const std::size_t cap : {std::size_t{10}, std::size_t{5000}, std::size_t{8000}}) {
    Result<HTTPResponse> got = t->Exchange(util::Context::Background(), req, 5s, cap);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Body.size(), std::min<std::size_t>(cap, 5000));
    EXPECT_EQ(got->Status, 200);
    EXPECT_EQ(got->ContentType, "text/plain");
  }
}

}  // namespace
}  // namespace corvane::token
