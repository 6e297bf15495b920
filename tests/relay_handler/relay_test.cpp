// The relay handler end to end: a caller, the relay on its own listener and a fake upstream,
// all on 127.0.0.1.
#include "relay/handlers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_handler/harness.hpp"

namespace corvane::relay::test {
namespace {

using namespace std::chrono_literals;
using http::verb;

// The members are pasted in as raw JSON text, and doubled braces are fmt's way to write a single
// one. With the relay members "mode":"single" and the top members "apiKey":"k" the result is
// {"port":8080,"relay":{"mode":"single"},"apiKey":"k"}. The comma is added here, so top must not
// begin with one, and an empty top adds nothing.
std::string relayJSON(const std::string& relayMembers, const std::string& top = "") {
  return fmt::format(R"({{"port":8080,"relay":{{{}}}{}}})", relayMembers, top.empty() ? "" : "," + top);
}

// A JSON member as text, for comparisons; non-texts show as their JSON form.
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// The form of an ID the relay makes itself: exactly 32 lower-case hex digits. Tests use it to tell
// a generated ID from one the caller sent.
bool isHex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// GoogleTest builds a new object for each test, so the upstream's requests, the log and the audit
// records start empty. Within one test they pile up over several calls; table tests that expect
// exactly one request or log line therefore make a RelayFixture of their own for each row.
class RelayHandler : public ::testing::Test {
 protected:
  RelayFixture f;

  // Parses the text and has the relay serve every request with it. Unless withTokens is set no
  // token source is involved, and the configuration has to bring a fixed token if the request is
  // to get as far as the upstream.
  std::shared_ptr<const config::Config> configure(const std::string& relayMembers, const std::string& top = "",
                                                  bool withTokens = false) {
    auto cfg = parseConfig(relayJSON(relayMembers, top));
    f.serveWith(cfg, withTokens);
    return cfg;
  }
  // Returns relay members without the enclosing braces, so a test can add more by appending text
  // that starts with a comma. The URL is put together at run time because the upstream's port is
  // known only once it listens.
  std::string single(const std::string& path = "/api") {
    return fmt::format(R"("mode":"single","url":"{}{}","fixedtoken":"fixed-tok")", f.upstream.url(), path);
  }
  Seen onlySeen() {
    auto seen = f.upstream.seen();
    // This check does not end the test, hence the empty Seen below instead of a front() on an
    // empty vector.
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Seen{} : seen.front();
  }
};

// The error body a caller receives, checked member by member and in order.
void expectErrorBody(const Reply& r, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
  const std::string id(r.headers["X-Request-ID"]);
  // The expected text is built with the ID from the answer's own header, so header and body must
  // agree. The code and message go through the JSON serializer because some messages contain
  // quotes, and comparing text rather than parsed JSON also fixes the member order and the final
  // newline.
  std::string want = R"({"error":)" + boost::json::serialize(boost::json::value(code)) + R"(,"message":)" +
                     boost::json::serialize(boost::json::value(message)) + R"(,"request_id":")" + id + "\"}\n";
  EXPECT_EQ(r.body, want);
  // Without this, an answer lacking the ID header would still pass if its body had an empty
  // request_id.
  EXPECT_FALSE(id.empty());
}

TEST_F(RelayHandler, SingleModeBuildsTargetHeadersAndStreamsTheAnswer) {
  configure(single("/api?q=0&r=5") +
            R"(,"headers":{"Authorization":"Bearer ${ACCESSTOKEN}","X-Client":"${IP}","X-Fixed":"${FIXEDTOKEN}"})");
  // The path of the request plays no part in single mode, but its query is merged with the one in
  // the configured URL. The caller's q=1 replaces q=0, r=5 stays, extra is added, and the names
  // come out sorted: extra=a+b&q=1&r=5.
  auto req = request(verb::get, "/ignored/path?q=1&extra=a+b");
  req.set("X-Request-ID", "order-42:retry_1.a");
  const Reply r = f.call(req);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "upstream-body");
  EXPECT_EQ(r.headers["X-Upstream"], "1");
  EXPECT_EQ(r.headers["X-Request-ID"], "order-42:retry_1.a");

  const Seen s = onlySeen();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/api?extra=a+b&q=1&r=5");
  // With no token source in use, ${ACCESSTOKEN} is filled with the fixed token, just like
  // ${FIXEDTOKEN}.
  EXPECT_EQ(s.header("Authorization"), "Bearer fixed-tok");
  // No trusted proxies are configured, so ${IP} is the address of the connection itself.
  EXPECT_EQ(s.header("X-Client"), "127.0.0.1");
  EXPECT_EQ(s.header("X-Fixed"), "fixed-tok");
  EXPECT_EQ(s.header("X-Request-ID"), "order-42:retry_1.a");
  EXPECT_EQ(s.body, "");
}

TEST_F(RelayHandler, PassthroughAppendsTheCleanedPath) {
  configure(fmt::format(R"("mode":"passthrough","url":"{}/api","fixedtoken":"t")", f.upstream.url()));
  f.call(request(verb::get, "/users/?id=7"));
  // The path is cleaned before it is appended. The second ".." has nothing left to climb and the
  // double slash collapses, which gives /etc/x and then /api/etc/x. Cleaning after joining would
  // instead climb out of /api.
  f.call(request(verb::get, "/a/../../etc//x"));
  const auto seen = f.upstream.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/users?id=7");
  EXPECT_EQ(seen[1].target, "/api/etc/x");
}

// The caller's address in a URL template is URL text: an IPv6 zone's "%" goes in as "%25", so
// that a zone can neither start an escape that names another path ("%2F..") nor one that does
// not parse ("%et"), which answered every such caller 500.
TEST_F(RelayHandler, AnAddressWithAZoneInTheURLTemplateNamesOnlyItself) {
  // The test's own address has to be a trusted proxy, or the X-Forwarded-For values below would be
  // ignored. The template uses ${IP} twice to show that each occurrence is replaced and escaped.
  configure(single("/tenants/${IP}/audit/${IP}"), R"("trusted_proxies":["127.0.0.1"])");
  const struct {
    std::string forwarded, wantTarget;
  } cases[] = {
      {"fe80::1%eth0", "/tenants/fe80::1%25eth0/audit/fe80::1%25eth0"},
      {"fe80::1%2F..", "/tenants/fe80::1%252F../audit/fe80::1%252F.."},
      {"192.0.2.7", "/tenants/192.0.2.7/audit/192.0.2.7"},
  };
  // For fe80::1%2F.. the "%" becomes "%25", giving "%252F..". Decoding that once yields the text
  // "%2F.." again and not a slash, so the number of path segments stays the same.
  for (const auto& c : cases) {
    auto req = request(verb::get, "/");
    req.set("X-Forwarded-For", c.forwarded);
    const Reply r = f.call(req);
    EXPECT_EQ(r.status, 200) << c.forwarded << ": " << r.body;
    // Ends the test if nothing arrived, since back() on an empty vector is undefined.
    ASSERT_FALSE(f.upstream.seen().empty());
    EXPECT_EQ(f.upstream.seen().back().target, c.wantTarget);
  }
}

TEST_F(RelayHandler, BodiesByOutboundMethodAndType) {
  // In the form and JSON rows the query moves into the rebuilt body, and the target is left
  // without one. For a form, a=1 from the body comes before a=2 from the query, and the parameter
  // is added. For JSON, b=2&b=3 contributes just the first value, as the text "2". A body of
  // another type is streamed unchanged, so there the query stays on the target.
  const struct {
    std::string label;
    std::string relayExtra;  // method, data, parameters
    verb method;
    std::string target, contentType, body;
    bool chunked;
    std::string wantMethod, wantTarget, wantType, wantBody;
  } cases[] = {
      {"form merged with query and parameters", R"(,"parameters":{"tok":"${ACCESSTOKEN}"})", verb::post, "/?a=2",
       "application/x-www-form-urlencoded", "a=1&x=9", false, "POST", "/api", "application/x-www-form-urlencoded",
       "a=1&a=2&tok=fixed-tok&x=9"},
      {"malformed form keeps only query and parameters", R"(,"parameters":{"tok":"${ACCESSTOKEN}"})", verb::post,
       "/?a=2", "application/x-www-form-urlencoded", "a=%zz&b=1", false, "POST", "/api",
       "application/x-www-form-urlencoded", "a=2&tok=fixed-tok"},
      {"JSON merged, sorted, first query value", R"(,"parameters":{"c":"${IP}"})", verb::put, "/?b=2&b=3",
       "application/json", R"({"z":true,"a":1})", false, "PUT", "/api", "application/json",
       R"({"a":1,"b":"2","c":"127.0.0.1","z":true})"},
      {"JSON array body dropped", "", verb::patch, "/?b=2", "application/json; charset=utf-8", "[1]", false, "PATCH",
       "/api", "application/json", R"({"b":"2"})"},
      {"GET with a JSON type under a POST method is JSON", R"(,"method":"POST")", verb::get, "/",
       "application/json", "", false, "POST", "/api", "application/json", "{}"},
      {"other body streamed with its length and type", "", verb::post, "/?q=1", "text/plain", "raw bytes", false,
       "POST", "/api?q=1", "text/plain", "raw bytes"},
      {"other body streamed chunked", "", verb::put, "/", "application/octet-stream", std::string(100000, 'x'), true,
       "PUT", "/api", "application/octet-stream", std::string(100000, 'x')},
      {"configured data replaces the body", R"(,"data":"t=${FIXEDTOKEN}")", verb::delete_, "/", "text/plain",
       "ignored", false, "DELETE", "/api", "", "t=fixed-tok"},
      {"GET never carries a body", R"(,"method":"GET","data":"unused")", verb::post, "/", "text/plain", "ignored",
       false, "GET", "/api", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayFixture fx;
    // A row's extra members come after "method":"inherit". Rows that bring a method of their own
    // repeat the member and rely on the later one winning.
    auto cfg = parseConfig(relayJSON(
        fmt::format(R"("mode":"single","url":"{}/api","fixedtoken":"fixed-tok","method":"inherit"{})",
                    fx.upstream.url(), c.relayExtra)));
    fx.serveWith(cfg);
    auto req = request(c.method, c.target, c.body, c.chunked);
    if (!c.contentType.empty()) req.set(http::field::content_type, c.contentType);
    const Reply r = fx.call(req);
    EXPECT_EQ(r.status, 200);
    const auto seen = fx.upstream.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.wantMethod);
    EXPECT_EQ(seen[0].target, c.wantTarget);
    // Also shows that the caller's type is dropped where its body is: the row with configured data
    // and the GET row expect no Content-Type at all.
    EXPECT_EQ(seen[0].header("Content-Type"), c.wantType);
    EXPECT_EQ(seen[0].body, c.wantBody);
  }
}

TEST_F(RelayHandler, RequestIDRule) {
  configure(single());
  // Letters, digits and the marks "-", ":", "_" and "." in the first row pass, up to a length of
  // 128. An ID that breaks the rule does not fail the request; the relay puts a generated one in
  // its place.
  const struct {
    std::string label, incoming;
    bool kept;
  } cases[] = {
      {"well formed", "order-42:retry_1.a", true},
      {"128 characters", std::string(128, 'a'), true},
      {"a blank", "order 42", false},
      {"a slash", "a/b", false},
      {"129 characters", std::string(129, 'a'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto req = request(verb::get, "/");
    req.set("X-Request-ID", c.incoming);
    const Reply r = f.call(req);
    const std::string id(r.headers["X-Request-ID"]);
    if (c.kept) {
      EXPECT_EQ(id, c.incoming) << c.label;
    } else {
      EXPECT_TRUE(isHex32(id)) << c.label << ": " << id;
    }
    // Whichever ID was chosen, the caller and the upstream must see the same one, or their logs
    // could not be matched.
    EXPECT_EQ(f.upstream.seen().back().header("X-Request-ID"), id) << c.label;
  }
}

TEST_F(RelayHandler, OutboundRequestIDSuppressedByConfiguredOrStrippedHeader) {
  // The two rows are the ways a configuration can take over this header towards the upstream. The
  // blanks around the strip entry show that entries are trimmed before they are compared.
  const struct {
    std::string label, extra, want;
  } cases[] = {
      {"configured in any case", R"(,"headers":{"x-request-id":"mine"})", "mine"},
      {"stripped", R"(,"strip_headers":[" x-request-id "])", ""},
  };
  for (const auto& c : cases) {
    RelayFixture fx;
    fx.serveWith(parseConfig(relayJSON(
        fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t"{})", fx.upstream.url(), c.extra))));
    const Reply r = fx.call(request(verb::get, "/"));
    // The caller still gets the relay's own generated ID; the setting changes what the upstream
    // sees and nothing else.
    EXPECT_TRUE(isHex32(std::string(r.headers["X-Request-ID"]))) << c.label;
    EXPECT_EQ(fx.upstream.seen().at(0).header("X-Request-ID"), c.want) << c.label;
    // header() returns an empty text both for an absent field and for an empty one, and otherwise
    // just the first value. The count tells these apart and would reveal a second ID line next to
    // the configured one.
    EXPECT_EQ(fx.upstream.seen().at(0).count("X-Request-ID"), c.want.empty() ? 0u : 1u) << c.label;
  }
}

// The caller's Content-Encoding describes the caller's body: it goes with a body streamed
// through, never with a form or JSON body the relay rebuilt.
TEST_F(RelayHandler, ACallersCodingGoesOnlyWithItsOwnBody) {
  // Pushing headers makes the caller's Content-Encoding a candidate for copying, and the inherited
  // method keeps the POST, so a body is sent in both rows.
  configure(single() + R"(,"pushheaders":true,"method":"inherit")");
  const struct {
    std::string type, body, wantBody, wantCoding;
  } cases[] = {
      {"application/json", "\x1f\x8b compressed", "{}", ""},
      {"application/octet-stream", "\x1f\x8b compressed", "\x1f\x8b compressed", "gzip"},
  };
  // The compressed bytes are not valid JSON, so the rebuilt body is "{}". Labelled gzip, it could
  // not be decoded by the upstream. The octet-stream body goes through byte for byte and still
  // needs its label.
  for (const auto& c : cases) {
    auto req = request(verb::post, "/", c.body);
    req.set(http::field::content_type, c.type);
    req.set(http::field::content_encoding, "gzip");
    EXPECT_EQ(f.call(req).status, 200) << c.type;
    ASSERT_FALSE(f.upstream.seen().empty());
    EXPECT_EQ(f.upstream.seen().back().body, c.wantBody) << c.type;
    EXPECT_EQ(f.upstream.seen().back().header("Content-Encoding"), c.wantCoding) << c.type;
  }
}

TEST_F(RelayHandler, PushedHeadersPassTheListsAndNeverTheAPIKey) {
  // A key is configured so that the caller must send X-API-Key to be let in at all; the test then
  // shows that the key goes no further. No forward or strip list is set, so the defaults decide
  // about the other fields.
  configure(single() + R"(,"pushheaders":true,"headers":{"Authorization":"Bearer ${ACCESSTOKEN}"})",
            R"("apiKey":"the-key")");
  auto req = request(verb::get, "/");
  req.set("X-API-Key", "the-key");
  req.set(http::field::authorization, "Bearer caller");
  req.set(http::field::cookie, "c=1");
  req.set(http::field::accept_language, "de");
  req.set(http::field::user_agent, "caller-agent");
  req.set("X-Trace", "t");
  // Naming X-Trace in Connection makes it a field for this one connection, so it must not be
  // passed on although it is otherwise an ordinary header.
  req.set(http::field::connection, "X-Trace");
  req.set("X-Request-ID", "from-caller");
  const Reply r = f.call(req);
  EXPECT_EQ(r.status, 200);
  const Seen s = onlySeen();
  EXPECT_EQ(s.header("Authorization"), "Bearer fixed-tok");
  // header() shows only the first value, so the count is what proves that the caller's
  // Authorization was not added behind the configured one.
  EXPECT_EQ(s.count("Authorization"), 1u);
  EXPECT_EQ(s.count("Cookie"), 0u);
  EXPECT_EQ(s.count("X-API-Key"), 0u);
  EXPECT_EQ(s.count("X-Trace"), 0u);
  EXPECT_EQ(s.header("Accept-Language"), "de");
  EXPECT_EQ(s.header("User-Agent"), "caller-agent");
  EXPECT_EQ(s.header("X-Request-ID"), "from-caller");
  EXPECT_EQ(s.count("X-Request-ID"), 1u);
}

TEST_F(RelayHandler, UpstreamHeadersFollowTheRelayIDWithoutHopByHopHeaders) {
  // The first head names a field in "Connection" and goes through the general parser; the
  // second is a plain head, which the client reads itself, leaving the hop-by-hop fields out.
  const struct {
    const char* label;
    std::string answer;
  } cases[] = {
      {"connection list",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close, X-Internal\r\nX-Internal: secret\r\n"
       "Keep-Alive: timeout=5\r\nx-request-id: upstream-id\r\nx-custom: v\r\nContent-Length: 4\r\n\r\nbusy"},
      {"plain head",
       "HTTP/1.1 503 Service Unavailable\r\nconnection: close\r\nclose: secret\r\nKeep-Alive: timeout=5\r\n"
       "TE: trailers\r\nx-request-id: upstream-id\r\nx-custom: v\r\nContent-Length: 4\r\n\r\nbusy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayFixture fx;
    // A raw server is needed because these heads mix spellings and carry fields that a real HTTP
    // server would not write like this.
    RawUpstream raw(c.answer);
    fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t")", raw.url()))));
    auto req = request(verb::get, "/");
    req.set("X-Request-ID", "caller-id");
    const Reply r = fx.call(req);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
    // "Close" is in this list because "connection: close" names a field called close, just as
    // X-Internal is named in the other head. Both carry "secret" and must not reach the caller.
    for (const char* gone : {"X-Internal", "Close", "Keep-Alive", "TE"}) EXPECT_EQ(r.headers.count(gone), 0u) << gone;
    std::vector<std::string> names;
    // The spelling is compared on the raw names, since a lookup in the fields container ignores
    // case and would accept "x-custom" too.
    for (const auto& field : r.headers) names.emplace_back(field.name_string());
    EXPECT_NE(std::find(names.begin(), names.end(), "X-Custom"), names.end()) << "canonical name";
    EXPECT_EQ(r.headers["X-Custom"], "v");
    std::vector<std::string> ids;
    // Both IDs arrive, the relay's own first, so a caller that reads the first value gets the ID
    // under which the relay logged the request.
    for (auto [it, end] = r.headers.equal_range("X-Request-ID"); it != end; ++it) ids.emplace_back(it->value());
    EXPECT_EQ(ids, (std::vector<std::string>{"caller-id", "upstream-id"}));

    // A relayed 5xx is the upstream's answer, not the relay's error: warn, without error or detail.
    const auto lines = fx.accessLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(S(lines[0].at("level")), "WARN");
    EXPECT_EQ(lines[0].at("status"), 503);
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_FALSE(lines[0].contains("detail"));
  }
}

TEST_F(RelayHandler, ErrorAnswersBeforeTheUpstream) {
  const Error network = Error::New("dial tcp: connection refused");
  const Error rejected = Error::New("invalid_client");
  const Error waitTimeout = Error::New("timed out waiting for a valid token");
  // The token rows cover three outcomes. An error that is the configured wait timeout gives 503,
  // one that the isPermanent hook recognises gives 500 with token_error, and any other gives 503
  // because a later try may succeed. The router rows split likewise: ErrNoRoute gives 404 and
  // other errors give 500.
  const struct {
    std::string label;
    // Runs after the row's fixture has been given a working default with the fake token source, so
    // a setup changes only what its case is about. Calling serveWith again replaces that default.
    std::function<void(RelayFixture&)> setup;
    http::request<http::string_body> req;
    int status;
    std::string code, message;
  } cases[] = {
      {"no route",
       [](RelayFixture& fx) {
         // The error is wrapped on purpose: the handler has to find ErrNoRoute anywhere in the
         // chain, not just at the top.
         fx.router.fn = [](const Request&) -> Result<Route> { return Fail(Error::Wrap("routing", ErrNoRoute())); };
       },
       request(verb::get, "/"), 404, "no_route", "No route matches the request"},
      {"router failure",
       [](RelayFixture& fx) {
         fx.router.fn = [](const Request&) -> Result<Route> { return Fail(Error::New("tenant table unreadable")); };
       },
       request(verb::get, "/"), 500, "internal_error", "The relay is misconfigured"},
      {"missing API key", [](RelayFixture& fx) {
         fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t")", fx.upstream.url()), R"("apiKey":"k")")));
       },
       request(verb::get, "/"), 401, "unauthorized", "Missing or invalid API key"},
      {"neither token source nor fixed token",
       [](RelayFixture& fx) {
         // A login is configured, but withTokens is left false and no fixed token is set, so the
         // handler has nothing to authenticate with.
         fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/")", fx.upstream.url()),
                                            R"("login":{"url":"http://127.0.0.1:1/token","grant_type":"client_credentials","client_id":"c","client_secret":"s"})")));
       },
       request(verb::get, "/"), 500, "internal_error", "The relay is misconfigured"},
      {"token wait timed out",
       [&](RelayFixture& fx) {
         fx.deps.token = tokenHooks(waitTimeout);
         // Here too the timeout is wrapped, so comparing the outermost error with the hook's value
         // would not recognise it.
         fx.tokens->answer = [&] { return Fail(Error::Wrap("token", waitTimeout)); };
       },
       request(verb::get, "/"), 503, "token_unavailable", "Timed out waiting for an access token; try again later"},
      {"token failure that may pass",
       [&](RelayFixture& fx) {
         fx.deps.token = tokenHooks(waitTimeout, [&](const Error& e) { return e.Is(rejected); });
         fx.tokens->answer = [&] { return Fail(network); };
       },
       request(verb::get, "/"), 503, "token_unavailable", "Could not obtain an access token; try again later"},
      {"permanent token failure",
       [&](RelayFixture& fx) {
         fx.deps.token = tokenHooks(waitTimeout, [&](const Error& e) { return e.Is(rejected); });
         fx.tokens->answer = [&] { return Fail(Error::Wrap("login failed", rejected)); };
       },
       request(verb::get, "/"), 500, "token_error", "Could not obtain an access token"},
      {"a TRACE, which would echo the token to the caller",
       [](RelayFixture& fx) {
         fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t","method":"inherit")", fx.upstream.url()))));
       },
       request(verb::trace, "/"), 405, "method_not_allowed", "TRACE requests are not relayed"},
      {"form body over the limit",
       [](RelayFixture& fx) {
         fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t","method":"POST")", fx.upstream.url()), R"("max_request_body_bytes":16)")));
       },
       [] {
         // One byte more than the limit of 16. The form type matters, as such a body is read in
         // and merged rather than streamed.
         auto r = request(verb::post, "/", std::string(17, 'a'));
         r.set(http::field::content_type, "application/x-www-form-urlencoded");
         return r;
       }(),
       413, "request_too_large", "Request body exceeds 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayFixture fx;
    // The login address is just there to fill the configuration: tokens come from the fake source,
    // so the rows do not depend on anything answering at that port.
    fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/")", fx.upstream.url()),
                                       R"("login":{"url":"http://127.0.0.1:1/token","grant_type":"client_credentials","client_id":"c","client_secret":"s"})")),
                 true);
    c.setup(fx);
    const Reply r = fx.call(c.req);
    expectErrorBody(r, c.status, c.code, c.message);
    // HTTP requires a 405 to list the methods that are allowed; TRACE is absent from the list.
    if (c.status == 405) {
      EXPECT_EQ(r.headers["Allow"], "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    }
    // Each of these answers is decided before an upstream request is sent, so neither the token
    // nor the caller's body has left the relay.
    EXPECT_TRUE(fx.upstream.seen().empty());
    const auto records = fx.audit->wait(1);
    fx.waitForAccessLog(1);
    EXPECT_EQ(records[0].Status, c.status);
    EXPECT_EQ(records[0].Error, c.code);
    // The caller, the audit record and the log share one ID, which is how a reported error can be
    // traced back.
    EXPECT_EQ(records[0].RequestID, std::string(r.headers["X-Request-ID"]));
    const auto lines = fx.accessLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(S(lines[0].at("error")), c.code);
    // The level follows the status: refusals such as 401, 404 or 413 are the caller's affair and
    // logged as INFO, while 500 and 503 are WARN.
    EXPECT_EQ(S(lines[0].at("level")), c.status >= 500 ? "WARN" : "INFO");
  }
}

// A handler that fails unexpectedly (here the token source throws, as a thread that cannot be
// made would): the server answers 500, and the access log and the audit record say 500 too.
TEST_F(RelayHandler, AFailureOfTheRelayItselfIsLoggedAsThe500ItIs) {
  RelayFixture fx;
  fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/")", fx.upstream.url()),
                                     R"("login":{"url":"http://127.0.0.1:1/token","grant_type":"client_credentials","client_id":"c","client_secret":"s"})")),
               true);
  // The source throws instead of returning a failed Result, so the handler's own mapping of token
  // errors does not see it. The status has to be settled while the exception passes through, or
  // the records would show something other than the 500 the caller gets.
  fx.tokens->answer = []() -> Result<std::shared_ptr<const token::Token>> {
    throw std::runtime_error("Resource temporarily unavailable");
  };
  const Reply r = fx.call(request(verb::get, "/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(fx.upstream.seen().empty());
  const auto records = fx.audit->wait(1);
  EXPECT_EQ(records[0].Status, 500);
  fx.waitForAccessLog(1);
  const auto lines = fx.accessLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("status"), 500);
  EXPECT_EQ(S(lines[0].at("level")), "WARN");
}

TEST_F(RelayHandler, UpstreamFailures) {
  RawUpstream garbage("garbage\r\n\r\n");
  // The connection closes in the middle of a field name, so the status line alone must not count
  // as an answer.
  RawUpstream cutHead("HTTP/1.1 200 OK\r\nContent-Le");
  // With no bytes to send, this server accepts the request and stays silent with the connection
  // open, which is what lets the relay's timeout run out.
  RawUpstream silent("");
  const std::string refused = fmt::format("http://127.0.0.1:{}", closedPort());
  const auto badLocation = [](Upstream& up) {
    up.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      // The bracket that opens the host is not closed, so this cannot be parsed as a URL.
      w.Header().set("Location", "http://[not-an-address/x");
      w.WriteHeader(302);
      co_return;
    });
  };
  // An empty url stands for the row's own fake upstream, whose address does not exist yet at this
  // point, and a null script leaves its default answer in place. The timeout of 1 in the stalled
  // row has to end the exchange before the 10 s guard in send() does.
  const struct {
    std::string label, url, extra;
    std::function<void(Upstream&)> script;
    int status;
    std::string code, message;
  } cases[] = {
      {"connection refused", refused, "", nullptr, 502, "upstream_error", "The upstream request failed"},
      {"garbage answer", garbage.url(), "", nullptr, 502, "upstream_error", "The upstream request failed"},
      {"closed inside the head", cutHead.url(), "", nullptr, 502, "upstream_error", "The upstream request failed"},
      {"stalled upstream", silent.url(), R"(,"timeout":1)", nullptr, 504, "upstream_timeout",
       "The upstream service did not respond in time"},
      {"redirect to another host", "", R"(,"follow_redirects":true)",
       [](Upstream& up) {
         up.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
           w.Header().set("Location", "http://elsewhere.invalid/x");
           w.WriteHeader(302);
           co_return;
         });
       },
       502, "redirect_blocked", "The upstream service redirected to a location that is not allowed"},
      // An unusable Location fails the exchange when the relay would follow it.
      {"unusable Location, following", "", R"(,"follow_redirects":true)", badLocation, 502, "upstream_error",
       "The upstream request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayFixture fx;
    if (c.script) c.script(fx.upstream);
    const std::string url = c.url.empty() ? fx.upstream.url() : c.url;
    fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t"{})", url, c.extra))));
    const Reply r = fx.call(request(verb::get, "/"));
    expectErrorBody(r, c.status, c.code, c.message);
    const auto lines = fx.accessLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(S(lines[0].at("level")), "WARN");
    EXPECT_EQ(S(lines[0].at("error")), c.code);
    // The body sent to the caller carries a general message; the actual cause appears only in the
    // log's detail.
    EXPECT_TRUE(lines[0].contains("detail"));
    // Matches the capitalised word, so it picks the row with the unusable Location and not the one
    // about a redirect to another host.
    if (c.label.find("Location") != std::string::npos) {
      EXPECT_NE(S(lines[0].at("detail")).find("failed to parse Location header"), std::string::npos)
          << S(lines[0].at("detail"));
    }
    // The host is logged with its port even when the connection was refused, so the line tells
    // which upstream failed.
    EXPECT_EQ(S(lines[0].at("upstream_host")), std::string(boost::urls::url_view(url).encoded_host_and_port()));
  }
}

TEST_F(RelayHandler, RedirectNotFollowedReachesTheCaller) {
  // Following redirects is not configured in this test, so the 302 is passed on like any other
  // answer, with its Location untouched.
  f.upstream.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set("Location", "http://elsewhere.invalid/x");
    w.WriteHeader(302);
    co_return;
  });
  configure(single());
  const Reply r = f.call(request(verb::get, "/"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["Location"], "http://elsewhere.invalid/x");

  // Not followed, a Location that is no URL is not read either: the answer reaches the caller.
  f.upstream.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set("Location", "http://[not-an-address/x");
    w.WriteHeader(302);
    co_return;
  });
  const Reply odd = f.call(request(verb::get, "/"));
  EXPECT_EQ(odd.status, 302);
  EXPECT_EQ(odd.headers["Location"], "http://[not-an-address/x");
}

TEST_F(RelayHandler, StreamedBodyOverTheLimitIs413) {
  // The inherited method keeps the POST, and text/plain is streamed rather than rebuilt, so the
  // limit applies to a body that is passed on while it is being read.
  configure(single() + R"(,"method":"inherit")", R"("max_request_body_bytes":1000)");
  // With a declared length the excess is visible in the request head. A chunked body declares
  // none, so it shows only once more than 1000 bytes have been counted. Both must end in the same
  // 413 and not in an upstream error.
  const struct {
    std::string label;
    bool chunked;
  } cases[] = {{"declared length", false}, {"chunked", true}};
  for (const auto& c : cases) {
    auto req = request(verb::post, "/", std::string(1001, 'b'), c.chunked);
    req.set(http::field::content_type, "text/plain");
    const Reply r = f.call(req);
    expectErrorBody(r, 413, "request_too_large", "Request body exceeds 1000 bytes");
  }
}

TEST_F(RelayHandler, AccessLogLineAndAuditRecord) {
  f.upstream.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(201);
    (void)co_await w.Write("12345");
  });
  configure(single(), R"("trusted_proxies":["127.0.0.0/8"])");
  auto req = request(verb::post, "/some/path?x=1", "");
  req.set("X-Forwarded-For", "203.0.113.7, 127.0.0.2");
  req.set("X-Request-ID", "audit-1");
  const Reply r = f.call(req);
  ASSERT_EQ(r.status, 201);

  const auto lines = f.accessLog();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(S(l.at("level")), "INFO");
  // The whole list of keys is compared, which fixes their order and also proves that a successful
  // request has neither "error" nor "detail".
  std::vector<std::string> keys;
  for (const auto& kv : l) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "request_id", "method", "path", "client_ip",
                                            "status", "duration_ms", "bytes", "upstream_host"}));
  EXPECT_EQ(S(l.at("request_id")), "audit-1");
  EXPECT_EQ(S(l.at("method")), "POST");
  // The query is left out of the logged path, so values in it, here x=1, do not end up in the log.
  EXPECT_EQ(S(l.at("path")), "/some/path");
  EXPECT_EQ(S(l.at("client_ip")), "203.0.113.7");
  EXPECT_EQ(l.at("status"), 201);
  // A number without a fraction may be read back from the JSON text as an integer, so both kinds
  // are accepted.
  EXPECT_TRUE(l.at("duration_ms").is_double() || l.at("duration_ms").is_int64());
  // Counts the body bytes sent to the caller: "12345" is five.
  EXPECT_EQ(l.at("bytes"), 5);
  const std::string upstreamHost(boost::urls::url_view(f.upstream.url()).encoded_host_and_port());
  EXPECT_EQ(S(l.at("upstream_host")), upstreamHost);

  const auto records = f.audit->wait(1);
  ASSERT_EQ(records.size(), 1u);
  const AuditRecord& a = records[0];
  EXPECT_EQ(a.RequestID, "audit-1");
  EXPECT_EQ(a.Method, "POST");
  EXPECT_EQ(a.Path, "/some/path");
  EXPECT_EQ(a.ClientIP, "203.0.113.7");
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Bytes, 5);
  EXPECT_EQ(a.UpstreamHost, upstreamHost);
  EXPECT_EQ(a.Error, "");
  EXPECT_GT(a.Duration.count(), 0);
  EXPECT_LE(a.Time, std::chrono::system_clock::now());
}

TEST_F(RelayHandler, AccessLogOffStillLogsErrors) {
  // An API key is set so that the same configuration yields a success and a failure: the request
  // with the key leaves no line, the one without it still does.
  configure(single(), R"("access_log":false,"apiKey":"k")");
  auto ok = request(verb::get, "/");
  ok.set("X-API-Key", "k");
  EXPECT_EQ(f.call(ok).status, 200);
  EXPECT_TRUE(f.accessLog().empty());
  EXPECT_EQ(f.call(request(verb::get, "/")).status, 401);
  const auto lines = f.accessLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(S(lines[0].at("error")), "unauthorized");
  EXPECT_FALSE(lines[0].contains("detail"));
  // The request was refused before an upstream was called, so there is no host to name.
  EXPECT_FALSE(lines[0].contains("upstream_host"));
  // Only the second request counts; the one with the right key must not raise the number.
  EXPECT_EQ(f.metrics->inboundAuthFailures->Value(), 1);
}

TEST_F(RelayHandler, CutUpstreamBodyIsLoggedNotAnswered) {
  // The head promises 100 bytes, but just ten follow before the connection closes.
  RawUpstream cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  f.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t")", cut.url()))));
  const Reply r = f.call(request(verb::get, "/"));
  // The status had already gone out when the body broke off, so it cannot become a 502 any more.
  // All the relay can do is cut its own answer short, which the caller notices as a read error.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ec) << "the caller should see a cut-off body";
  bool warned = false;
  // The warning is a record of its own and not part of the access-log line, so all records are
  // searched by their message.
  for (const auto& rec : f.logRecords()) {
    if (S(rec.at("msg")) == "Copying the upstream response failed") {
      warned = S(rec.at("level")) == "WARN" && rec.contains("error") && rec.contains("request_id");
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(RelayHandler, StreamedAnswerReachesTheCallerWhileTheUpstreamPauses) {
  // The upstream sends one event, then waits until the caller has seen it (with a guard, so
  // that a relay that holds the event back still ends the test, failing it).
  std::atomic<bool> seenByCaller{false};
  std::atomic<bool> released{false};
  f.upstream.answer([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)co_await w.Write("data: one\n\n");
    (void)co_await w.Flush();
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Checks every 10 ms for at most 1000 rounds, about ten seconds. It has to wait on a timer and
    // not sleep: the relay runs on the same single loop, and a blocked loop could not forward the
    // first event.
    for (int i = 0; i < 1000 && !seenByCaller; ++i) {
      t.expires_after(10ms);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Set before the second write, so that a caller who sees the first event with this still false
    // knows the relay did not wait for more.
    released = true;
    (void)co_await w.Write("data: two\n\n");
  });
  configure(single("/events"));
  const std::string hostport = f.start();

  asio::io_context ioc;
  // A bare socket is used because send() returns only when the answer is complete, which would
  // hide when each part arrived.
  asio::ip::tcp::socket s(ioc);
  s.connect(endpointOf(hostport));
  // "Connection: close" makes the relay close the connection after the answer, and that ends the
  // read loop below.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")));
  std::string got;
  bool firstBeforeRelease = false;
  for (;;) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    // Searches all the text so far, as the event may be split over two reads.
    if (!seenByCaller && got.find("data: one") != std::string::npos) {
      // Must be read before seenByCaller is set: afterwards the upstream may go on at once and set
      // released, and the test would fail at random.
      firstBeforeRelease = !released;
      seenByCaller = true;
    }
    // Checked last so that bytes which arrived together with the end of the stream are kept.
    if (ec) break;
  }
  EXPECT_TRUE(firstBeforeRelease) << "the first event was held back until the upstream went on";
  EXPECT_NE(got.find("data: two"), std::string::npos) << got;
  // The length of the whole answer is unknown when the first event has to go out, so chunked
  // coding is the only way to keep an HTTP/1.1 message delimited.
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
}

// A short answer that the upstream has finished is still sent whole, with its length.
TEST_F(RelayHandler, FinishedShortAnswerKeepsItsLength) {
  configure(single());
  const Reply r = f.call(request(verb::get, "/"));
  EXPECT_EQ(r.body, "upstream-body");
  // "upstream-body" has 13 characters.
  EXPECT_EQ(r.headers["Content-Length"], "13");
  EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);
}

// Opens a connection, sends a request head and leaves after `after`.
void callAndLeave(const std::string& hostport, const std::string& head, std::chrono::milliseconds after) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect(endpointOf(hostport));
  asio::write(s, asio::buffer(head));
  // Gives the relay time to get to the token wait or the upstream call before the connection is
  // closed. The answer is not read, so to the relay this is a caller who gave up.
  std::this_thread::sleep_for(after);
  s.close();
}

TEST_F(RelayHandler, CallerLeavingIsRecordedAs499) {
  const struct {
    std::string label;
    bool waitForToken;
  } cases[] = {{"while waiting for the token", true}, {"during the upstream call", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayFixture fx;
    if (c.waitForToken) {
      fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/")", fx.upstream.url()),
                                         R"("login":{"url":"http://127.0.0.1:1/token","grant_type":"client_credentials","client_id":"c","client_secret":"s"})")),
                   true);
      // The token source now waits until its context ends, so a record can appear only if the
      // caller's leaving cancels that context.
      fx.tokens->hang = true;
    } else {
      fx.upstream.answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        // The upstream waits three seconds, well beyond the 300 ms after which the caller leaves,
        // so no answer can have started by then.
        asio::steady_timer t(co_await asio::this_coro::executor, 3s);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        w.WriteHeader(200);
      });
      fx.serveWith(parseConfig(relayJSON(fmt::format(R"("mode":"single","url":"{}/","fixedtoken":"t")", fx.upstream.url()))));
    }
    callAndLeave(fx.start(), "GET / HTTP/1.1\r\nHost: relay\r\n\r\n", 300ms);
    // There is no reply to wait for in this test, so the audit record is the signal that the
    // handler has finished.
    const auto records = fx.audit->wait(1);
    fx.waitForAccessLog(1);
    // No one is left to receive this status; it exists for the records. A caller who leaves is no
    // failure of the relay or the upstream, so the error stays empty and the level is INFO.
    EXPECT_EQ(records[0].Status, 499);
    EXPECT_EQ(records[0].Error, "");
    EXPECT_EQ(records[0].Bytes, 0);
    const auto lines = fx.accessLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("status"), 499);
    EXPECT_EQ(S(lines[0].at("level")), "INFO");
    EXPECT_FALSE(lines[0].contains("error"));
  }
}

TEST_F(RelayHandler, ParameterModeTargetChecksWithoutTheGuard) {
  // The target checks answer as they should; a target that passes them is still refused, since
  // no request may leave in this mode without the egress guard.
  configure(R"("mode":"parameter","url_param":"external_url","allowed_hosts":["api.example.com"],"fixedtoken":"t")");
  // Stands in for the host matcher with plain equality and returns the matching pattern with a
  // flag. "api.example.com" is therefore the one host that gets past the 403.
  f.deps.egress.matchHost = [](const boost::urls::url_view& u, std::span<const std::string> patterns) {
    for (const auto& p : patterns) {
      if (u.encoded_host() == p) return std::make_pair(p, true);
    }
    return std::make_pair(std::string(), false);
  };
  // The rows follow the order of the checks. "%20" decodes to a blank and counts as missing;
  // another scheme or user information in the URL gives 400; a well-formed URL for an unlisted
  // host gives 403. The last row passes all of these and still ends in 500.
  const struct {
    std::string target;
    int status;
    std::string code, message;
  } cases[] = {
      {"/", 400, "bad_request", R"(missing required parameter "external_url")"},
      {"/?external_url=%20", 400, "bad_request", R"(missing required parameter "external_url")"},
      {"/?external_url=ftp://api.example.com/", 400, "bad_request",
       R"(parameter "external_url" must be an absolute http or https URL)"},
      {"/?external_url=https://u:p@api.example.com/", 400, "bad_request",
       R"(parameter "external_url" must be an absolute http or https URL)"},
      {"/?external_url=https://evil.example.net/", 403, "forbidden",
       R"(host "evil.example.net" is not in relay.allowed_hosts)"},
      {"/?external_url=https://api.example.com/x", 500, "internal_error", "The relay is misconfigured"},
  };
  for (const auto& c : cases) {
    expectErrorBody(f.call(request(verb::get, c.target)), c.status, c.code, c.message);
  }
  // With no host matcher either, an allowed host is no 403: the configuration is not at fault.
  f.deps.egress.matchHost = nullptr;
  expectErrorBody(f.call(request(verb::get, "/?external_url=https://api.example.com/x")), 500, "internal_error",
                  "The relay is misconfigured");
  // Covers the rows and the call without a matcher alike: none of them may have sent a request.
  EXPECT_TRUE(f.upstream.seen().empty());
}

}  // namespace
}  // namespace corvane::relay::test
