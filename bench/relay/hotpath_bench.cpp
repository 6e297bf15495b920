// The relay's per-request work outside the network: the caller's head parsed, header rules, the
// outbound request built from an incoming one, and the access-log line and its write.
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/http/fields.hpp>

#include "config/config.hpp"
#include "internal/log/log.hpp"
#include "logging/logging.hpp"
#include "relay/errors.hpp"
#include "relay/handlers.hpp"
#include "relay/headers.hpp"
#include "relay/httpparse.hpp"

namespace {

using namespace corvane;
using namespace corvane::relay;

boost::beast::http::fields typicalIncoming() {
  boost::beast::http::fields f;
  f.insert("host", "relay.internal:8080");
  f.insert("user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36");
  f.insert("accept", "application/json");
  f.insert("accept-encoding", "gzip, deflate, br");
  f.insert("accept-language", "en-GB,en;q=0.9");
  f.insert("authorization", "Bearer caller-token");
  f.insert("cookie", "session=abc");
  f.insert("connection", "keep-alive");
  f.insert("x-request-id", "order-42:retry_1.a");
  f.insert("x-forwarded-for", "203.0.113.7, 10.0.0.2");
  f.insert("content-type", "application/json");
  f.insert("content-length", "27");
  return f;
}

void BM_CanonicalHeaderKey(benchmark::State& state) {
  const std::vector<std::string> names = {"content-type", "x-request-id", "ACCEPT-ENCODING", "cache-control",
                                          "Content-Length", "x-amz-meta-some-long-name"};
  std::string buf;
  for (auto _ : state) {
    for (const std::string& n : names) {
      buf.assign(n);
      canonicalizeHeaderKey(buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_CanonicalHeaderKey);

void BM_PushIncomingHeaders(benchmark::State& state) {
  const auto in = typicalIncoming();
  config::RelayConfig rc;
  rc.PushHeaders = true;
  if (state.range(0) == 1) rc.ForwardHeaders = {"Accept", "Accept-Language", "X-Forwarded-For"};
  rc.StripHeaders = {"Cookie"};
  for (auto _ : state) {
    Headers out = {{"Authorization", "Bearer relay-token"}};
    pushIncomingHeaders(out, in, rc);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PushIncomingHeaders)->Arg(0)->Arg(1)->ArgNames({"forward_list"});

void BM_RemoveHopByHop(benchmark::State& state) {
  const Headers upstream = {{"Content-Type", "application/json"}, {"Content-Length", "512"},
                            {"Connection", "keep-alive"},        {"Keep-Alive", "timeout=5"},
                            {"Date", "Tue, 15 Dec 2026 05:00:00 GMT"}, {"Cache-Control", "no-store"},
                            {"X-Upstream-Trace", "abc"}};
  for (auto _ : state) {
    Headers h = upstream;
    removeHopByHop(h);
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_RemoveHopByHop);

void BM_APIKeyMatches(benchmark::State& state) {
  const std::string want = "a-32-byte-api-key-for-the-relay!";
  for (auto _ : state) benchmark::DoNotOptimize(apiKeyMatches("a-32-byte-api-key-for-the-relay?", want));
}
BENCHMARK(BM_APIKeyMatches);

// Finding the end of a caller's head and parsing it with the framing checks: what wrk sends (0)
// and what a browser-like client sends (1), as the bytes arrive in one read.
void BM_ParseRequestHead(benchmark::State& state) {
  const std::string head = state.range(0) == 0
      ? std::string("GET /small HTTP/1.1\r\nHost: 127.0.0.1:18090\r\n\r\n")
      : std::string("POST /v1/orders?page=2&sort=name HTTP/1.1\r\nHost: relay.internal:8080\r\n"
                    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\r\n"
                    "Accept: application/json\r\nAccept-Encoding: gzip, deflate, br\r\n"
                    "Accept-Language: en-GB,en;q=0.9\r\nContent-Type: application/json\r\n"
                    "Content-Length: 32\r\nX-Request-ID: order-42:retry_1.a\r\n"
                    "X-API-Key: a-32-byte-api-key-for-the-relay!\r\nCookie: session=abcdef0123456789\r\n\r\n");
  for (auto _ : state) {
    std::size_t scanned = 0;
    const std::size_t end = FindHeadEnd(head, scanned);
    RequestHead out;
    HeadError err;
    if (end == 0 || !ParseRequestHead(std::string_view(head).substr(0, end), out, err)) {
      state.SkipWithError("the head did not parse");
      return;
    }
    benchmark::DoNotOptimize(out.fields.begin());
  }
}
BENCHMARK(BM_ParseRequestHead)->Arg(0)->Arg(1)->ArgNames({"browser"});

// Steps 9 to 27 of a JSON request in single mode: templates, query, target, body, headers.
void BM_BuildOutbound(benchmark::State& state) {
  auto cfg = config::Parse(R"({"port":8080,"relay":{"mode":"single","url":"http://upstream.internal:9000/api?v=2",
      "fixedtoken":"fixed-token-value","method":"POST","pushheaders":true,
      "headers":{"Authorization":"Bearer ${ACCESSTOKEN}","X-Client":"${IP}"},"parameters":{"client":"${IP}"}}})",
                           nullptr);
  if (!cfg) {
    state.SkipWithError(cfg.error().message().c_str());
    return;
  }
  const config::RelayConfig& rc = cfg->Relay;
  const auto in = typicalIncoming();
  const std::string body = R"({"name":"x","count":3,"ok":true})";
  for (auto _ : state) {
    const TemplateVars vars{rc.FixedToken, rc.FixedToken, "203.0.113.7"};
    const std::string method = relayMethod(rc.Method, "POST");
    config::StringMap headerMap;
    for (const auto& [name, tmpl] : rc.Headers) headerMap.emplace(name, substitute(tmpl, vars));
    FormValues query;
    (void)parseQuery("page=2&sort=name", query);
    auto u = resolveTargetURL(rc, substitute(rc.URL, vars), true, "/users", nullptr);
    OutboundRequest out;
    out.body = buildJSONBody(jsonObjectOf(body), query, rc.Parameters, vars);
    headerMap["Content-Type"] = "application/json";
    out.method = method;
    out.url = std::move(u->url);
    for (auto& [name, value] : headerMap) setHeader(out.headers, name, std::move(value));
    pushIncomingHeaders(out.headers, in, rc);
    setHeader(out.headers, "X-Request-ID", "order-42:retry_1.a");
    benchmark::DoNotOptimize(out.headers.data());
  }
}
BENCHMARK(BM_BuildOutbound);

class Discard final : public log::Writer {
 public:
  corvane::Result<std::size_t> Write(std::string_view b) override { return b.size(); }
};

// finish: metrics off, no audit sink, the access-log line through the logger the configuration
// builds (both redaction passes) in either format, to a writer that drops it.
void BM_AccessLogLine(benchmark::State& state) {
  const log::Logger saved = log::Default();
  const std::string format = state.range(0) == 0 ? "text" : "json";
  auto cfg = config::Parse(R"({"port":8080,"log_format":")" + format +
                               R"(","relay":{"mode":"single","url":"http://u/","fixedtoken":"t"}})",
                           nullptr);
  log::SetDefault(logging::New(*cfg, std::make_shared<Discard>()), log::LineRouting::kKeep);
  Request r;
  (void)r.SetTarget("/some/path?x=1");
  r.SetRemoteAddr("203.0.113.7:51234");
  r.Header().set("X-Request-ID", "order-42:retry_1.a");
  for (auto _ : state) {
    ResponseRecorder rec;
    statusWriter sw(rec);
    requestInfo info(TrackingSinks{}, r, sw);
    info.setUpstreamHost("upstream.internal:9000");
    sw.WriteHeader(200);
    info.finish(sw, *cfg);
  }
  log::SetDefault(saved, log::LineRouting::kKeep);
}
BENCHMARK(BM_AccessLogLine)->Arg(0)->Arg(1)->ArgNames({"json"});

// The write of a text access line to a log file: one write(2) a line, as on a thread without a
// line batch, or a batch flushed every 32 lines, as an event loop serving many connections
// flushes once a pass.
void BM_AccessLineToFile(benchmark::State& state) {
  char path[] = "/tmp/corvane-bench-log-XXXXXX";
  const int tmp = ::mkstemp(path);
  if (tmp < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::close(tmp);
  auto file = log::FdWriter::OpenAppend(path);
  ::unlink(path);
  if (!file) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string line =
      "time=2026-12-18T11:33:37.120Z level=INFO msg=request request_id=8c0848654294e5a9819ba4ad644032fd "
      "method=GET path=/small client_ip=127.0.0.1 status=200 duration_ms=0.412 bytes=2 "
      "upstream_host=127.0.0.1:18080\n";
  std::optional<log::LineBatch> batch;
  if (state.range(0) == 1) batch.emplace([] {});
  std::size_t n = 0;
  for (auto _ : state) {
    (void)(*file)->Write(line);
    ++n;
    if (batch && n % 32 == 0) log::LineBatch::Flush();
    if (n % 100000 == 0) {
      // Keeps the file from growing without bound; not part of what is measured.
      state.PauseTiming();
      log::LineBatch::Flush();
      (void)::ftruncate((*file)->fd(), 0);
      state.ResumeTiming();
    }
  }
  batch.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_AccessLineToFile)->Arg(0)->Arg(1)->ArgNames({"batched"});

}  // namespace

BENCHMARK_MAIN();
