// Tracking of one relayed request from its first to its last byte: the request ID, the status
// writer that counts what is sent, the JSON error responses, and what happens when the handler
// returns (metrics, audit record, access-log line).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "internal/log/log.hpp"
#include "internal/util/error.hpp"
#include "relay/http.hpp"
#include "relay/metrics.hpp"
#include "relay/server.hpp"

namespace corvane::relay {

/// True when `id` is 1 to 128 characters, each an ASCII letter, a digit or one of "._:-": the
/// only caller request IDs the relay takes over (anything else could forge log lines).
[[nodiscard]] bool validRequestID(std::string_view id) noexcept;

/// The caller's ID when valid, else a fresh random one ("unknown" when the random source fails).
[[nodiscard]] std::string requestIDFor(std::string_view incoming);

/// Appends the JSON error body {"error","message","request_id"} and a line feed.
void appendErrorBody(std::string& out, std::string_view code, std::string_view message, std::string_view id);

/// The access log's duration: whole microseconds, as milliseconds.
[[nodiscard]] double durationMillis(std::chrono::nanoseconds d) noexcept;

/// Counts the status and the body bytes of a response on their way to the wrapped writer.
class statusWriter final : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& w) noexcept : w_(w) {}

  boost::beast::http::fields& Header() override { return w_.Header(); }
  /// The first status is the one kept; every call is passed on.
  void WriteHeader(int code) override;
  void WriteHeaderWith(int code, Headers&& fields) override;
  void WriteCanonicalHeaderWith(int code, Headers&& fields) override;
  /// Implies status 200 when none was written; counts the bytes the writer reports taken, also
  /// on failure.
  [[nodiscard]] boost::asio::awaitable<WriteResult> Write(std::string_view data) override;
  /// Counts as Write does when the wrapped writer completes at once.
  [[nodiscard]] std::optional<WriteResult> TryWrite(std::string_view data) override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> Flush() override { return w_.Flush(); }

  int status() const noexcept { return status_; }
  std::int64_t bytes() const noexcept { return bytes_; }
  /// The handler failed before any status was written: the server answers 500 for it, and the
  /// log line and the metrics say so, not the 200 an untouched writer would imply.
  void failedBeforeAnswer() noexcept {
    if (status_ == 0) status_ = 500;
  }

 private:
  ResponseWriter& w_;
  int status_ = 0;
  std::int64_t bytes_ = 0;
};

/// Everything `finish` needs from the server. Pointers may be null (no metrics, no audit).
struct TrackingSinks {
  relay::metrics* metrics = nullptr;
  AuditSink* audit = nullptr;
};

/// The tracking record of one request, owned by its handler task.
class requestInfo {
 public:
  /// Fixes the request ID from the caller's "X-Request-ID" (first value) and sets it on the
  /// response; starts the clock.
  requestInfo(TrackingSinks sinks, Request& r, ResponseWriter& w);

  const std::string& ID() const noexcept { return id_; }
  Request& request() const noexcept { return r_; }

  /// The process logger with "request_id" attached; made on first use.
  const log::Logger& log();

  /// The client address under `cfg`'s trusted proxies; computed once per request.
  const std::string& clientIP(const config::Config& cfg);

  void setUpstreamHost(std::string host) { upstreamHost_ = std::move(host); }
  const std::string& errCode() const noexcept { return errCode_; }

  /// Writes the JSON error response: "Content-Type: application/json", "X-Content-Type-Options:
  /// nosniff", the status and the body; remembers the code and the detail for the access log.
  /// Write failures are not reported: a caller that left receives nothing.
  [[nodiscard]] boost::asio::awaitable<void> fail(ResponseWriter& w, int status, std::string_view code,
                                                  std::string_view message, std::optional<Error> detail);

  /// Records the finished request: metrics, audit record, access-log line (when `cfg` enables
  /// it or an error was answered). Call exactly once, with the configuration the request was
  /// served with.
  void finish(const statusWriter& sw, const config::Config& cfg);

 private:
  TrackingSinks sinks_;
  Request& r_;
  std::string id_;
  std::optional<log::Logger> log_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point startWall_;
  std::optional<std::string> clientIP_;
  std::string upstreamHost_;
  std::string errCode_;
  std::optional<Error> errDetail_;
};

}  // namespace corvane::relay
