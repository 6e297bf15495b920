/*
 * Gives a request an ID, records what was sent back for it and reports the outcome at the end. The
 * requestInfo constructor settles the ID and puts it in the response headers, so it must run
 * before the headers go out. Responses then pass through statusWriter, which notes status and byte
 * count while forwarding to the wrapped writer. fail() sends a JSON error and remembers its code,
 * and finish() combines both objects into metrics, an audit record and a log line.
 */
#include "relay/errors.hpp"

#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/util.hpp"
#include "relay/clientip.hpp"

namespace corvane::relay {
namespace {

bool isIDChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

bool validRequestID(std::string_view id) noexcept {
  // The length limit is inclusive: 128 characters pass, 129 do not.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!isIDChar(c)) return false;
  }
  return true;
}

std::string requestIDFor(std::string_view incoming) {
  if (validRequestID(incoming)) return std::string(incoming);
  // An absent or unacceptable ID is replaced as a whole, not trimmed or escaped. If no random ID
  // can be made, the request carries on as "unknown".
  auto id = util::RandomID();
  return id ? std::move(*id) : std::string("unknown");
}

void appendErrorBody(std::string& out, std::string_view code, std::string_view message, std::string_view id) {
  out.append(R"({"error":)");
  util::json::AppendString(out, code);
  out.append(R"(,"message":)");
  util::json::AppendString(out, message);
  out.append(R"(,"request_id":)");
  util::json::AppendString(out, id);
  out.append("}\n");
}

double durationMillis(std::chrono::nanoseconds d) noexcept {
  // Whole microseconds are taken first, so 1,234,567 ns becomes 1234 us and then 1.234 ms.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

void statusWriter::WriteHeader(int code) {
  // The first code recorded sticks, though later calls are still forwarded.
  if (status_ == 0) status_ = code;
  w_.WriteHeader(code);
}

void statusWriter::WriteHeaderWith(int code, Headers&& fields) {
  if (status_ == 0) status_ = code;
  w_.WriteHeaderWith(code, std::move(fields));
}

void statusWriter::WriteCanonicalHeaderWith(int code, Headers&& fields) {
  if (status_ == 0) status_ = code;
  w_.WriteCanonicalHeaderWith(code, std::move(fields));
}

boost::asio::awaitable<WriteResult> statusWriter::Write(std::string_view data) {
  // A body written without a header call counts as 200.
  if (status_ == 0) status_ = 200;
  WriteResult res = co_await w_.Write(data);
  // Adds what the writer reports as written, which may be less than data.size().
  bytes_ += static_cast<std::int64_t>(res.n);
  co_return res;
}

std::optional<WriteResult> statusWriter::TryWrite(std::string_view data) {
  std::optional<WriteResult> res = w_.TryWrite(data);
  // An empty result leaves status and byte count untouched, so a later Write of the same data is
  // not counted twice.
  if (res) {
    if (status_ == 0) status_ = 200;
    bytes_ += static_cast<std::int64_t>(res->n);
  }
  return res;
}

requestInfo::requestInfo(TrackingSinks sinks, Request& r, ResponseWriter& w)
    : sinks_(sinks),
      r_(r),
      start_(std::chrono::steady_clock::now()),
      startWall_(std::chrono::system_clock::now()) {
  const auto& h = r.Header();
  const auto it = h.find("X-Request-ID");
  id_ = requestIDFor(it == h.end() ? std::string_view() : std::string_view(it->value()));
  w.Header().set("X-Request-ID", id_);
}

const log::Logger& requestInfo::log() {
  if (!log_) log_ = log::Default().With(log::String("request_id", id_));
  return *log_;
}

const std::string& requestInfo::clientIP(const config::Config& cfg) {
  // Computed on first use and kept, so later calls ignore their cfg argument.
  if (!clientIP_) clientIP_ = relay::clientIP(r_, cfg.TrustedNetworks());
  return *clientIP_;
}

boost::asio::awaitable<void> requestInfo::fail(ResponseWriter& w, int status, std::string_view code,
                                               std::string_view message, std::optional<Error> detail) {
  // Stored before the first suspension, so finish() sees the error even if the write fails. The
  // detail is kept for the log line and is not put in the body.
  errCode_.assign(code);
  errDetail_ = std::move(detail);
  auto& h = w.Header();
  h.set(boost::beast::http::field::content_type, "application/json");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(64 + message.size() + id_.size());
  appendErrorBody(body, code, message, id_);
  (void)co_await w.Write(body);
}

void requestInfo::finish(const statusWriter& sw, const config::Config& cfg) {
  const auto d = std::chrono::steady_clock::now() - start_;
  int status = sw.status();
  // Zero means nothing was sent through sw: 499 if the request was cancelled, otherwise 200.
  if (status == 0) status = r_.Cancelled() ? 499 : 200;

  if (sinks_.metrics != nullptr) sinks_.metrics->observeRequest(status, upstreamHost_, d);

  if (sinks_.audit != nullptr) {
    AuditRecord rec;
    rec.Time = startWall_;
    rec.RequestID = id_;
    rec.Method = r_.Method();
    rec.Path = r_.Path();
    rec.ClientIP = clientIP(cfg);
    rec.Status = status;
    rec.Duration = d;
    rec.Bytes = sw.bytes();
    rec.UpstreamHost = upstreamHost_;
    rec.Error = errCode_;
    sinks_.audit->Audit(r_.Context(), rec);
  }

  // A request with an error code is logged even when the access log is off.
  if (!cfg.AccessLogEnabled() && errCode_.empty()) return;
  const log::Level level = status >= 500 ? log::Level::kWarn : log::Level::kInfo;
  // The request logger's own attribute comes first; building the derived logger just for this
  // line would copy the ID once more, so a request that logged nothing else writes it here.
  const log::Logger base = log_ ? *log_ : log::Default();
  if (!base.Enabled(level)) return;
  // Ten slots fit the fullest case: request_id, six fixed attributes, then upstream_host, error
  // and detail. Enlarge the array when adding another.
  log::Attr attrs[10];
  std::size_t n = 0;
  if (!log_) attrs[n++] = log::String("request_id", id_);
  attrs[n++] = log::String("method", r_.Method());
  attrs[n++] = log::String("path", r_.Path());
  attrs[n++] = log::String("client_ip", clientIP(cfg));
  attrs[n++] = log::Int("status", status);
  attrs[n++] = log::Double("duration_ms", durationMillis(d));
  attrs[n++] = log::Int("bytes", sw.bytes());
  if (!upstreamHost_.empty()) attrs[n++] = log::String("upstream_host", upstreamHost_);
  if (!errCode_.empty()) attrs[n++] = log::String("error", errCode_);
  if (errDetail_) attrs[n++] = log::Attr{"detail", log::Value::Err(*errDetail_)};
  base.LogAttrs(level, "request", std::span<const log::Attr>(attrs, n));
}

}  // namespace corvane::relay
