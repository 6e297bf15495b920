// Inbound HTTP as the relay's handlers see it: a request whose body is streamed on demand, a
// response writer with back-pressure, the handler and middleware signatures, and the path
// multiplexer. No socket code lives here: the server (httpserver.hpp) implements the body
// source and the writer over a connection, and tests use the in-memory ones below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace corvane::relay {

class Loop;

/// One header field as sent or received.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
/// Header fields in order; repeated names stay repeated.
using Headers = std::vector<Header>;

/// Payload of the error a size-limited body fails with: the limit that was exceeded. Found with
/// `err.As<MaxBytesError>()` anywhere in a chain; the message is "http: request body too large".
struct MaxBytesError {
  std::uint64_t Limit = 0;
};

/// True when `err` is, or wraps, the body limiter's error.
[[nodiscard]] bool IsMaxBytesError(const Error& err) noexcept;

/// Where a request's body bytes come from. The server implements it over the connection (with
/// the read timeouts, chunked decoding and "100 Continue"); tests use a text.
///
/// Thread safety: called from the request's own task only, one call at a time.
class InboundBody {
 public:
  virtual ~InboundBody() = default;
  /// Reads up to `buf.size()` (at least 1) bytes of the body; 0 at its end, which is final. An
  /// error is final too: the connection is closed after the response.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
  /// The same read when it can complete without waiting (bytes already received, or the end or
  /// an error already known); nothing when it would have to wait for the caller or write to it
  /// first. Spares a relay the task a waiting read needs.
  [[nodiscard]] virtual std::optional<Result<std::size_t>> TryReadSome(std::span<char> /*buf*/) { return std::nullopt; }
  /// Nobody will use the rest of the body: a read that waits for the caller ends now, failed,
  /// and so does every later one; the connection closes after the response, which the caller,
  /// still there, gets.
  virtual void Abandon() {}
};

/// One inbound request. The server builds it from the request head, hands it to the handler by
/// reference and destroys it after the handler and the response have finished; a handler must
/// not keep references to it beyond its own return.
///
/// Thread safety: used by the request's own task only (everything runs on the loop that
/// accepted the connection).
class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  /// The method as received ("GET", "get" and unknown tokens stay as they are).
  std::string_view Method() const noexcept { return method_; }
  /// The method as a known verb; `unknown` for any other token (including lower-case ones).
  boost::beast::http::verb Verb() const noexcept { return verb_; }
  /// The request-target as received: "/a%20b?x=1", "*", or an absolute URL.
  std::string_view Target() const noexcept { return target_; }
  /// The path with percent-escapes decoded ("/a b"); "*" for the asterisk form.
  std::string_view Path() const noexcept { return path_; }
  /// The path as received, escapes kept.
  std::string_view RawPath() const noexcept { return raw_path_; }
  /// The query without "?" as received, escapes kept; empty when there is none.
  std::string_view RawQuery() const noexcept { return raw_query_; }
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned Version() const noexcept { return version_; }

  /// The header fields in received order, names as the caller wrote them; look-ups ignore case.
  /// The framing fields (Content-Length, Transfer-Encoding) are there too.
  const boost::beast::http::fields& Header() const noexcept { return header_; }
  boost::beast::http::fields& Header() noexcept { return header_; }

  /// The declared body length: 0 without a body, nullopt when the length is not declared
  /// (chunked transfer coding).
  std::optional<std::uint64_t> ContentLength() const noexcept { return content_length_; }

  /// The caller's address as "ip:port" ("[::1]:5555" for IPv6); empty in tests that set none.
  std::string_view RemoteAddr() const noexcept { return remote_addr_; }

  /// The event loop serving this request (its outbound client lives there); null outside a
  /// server.
  Loop* loop() const noexcept { return loop_; }

  // --- Body ---

  /// From now on the body fails with a MaxBytesError as soon as more than `limit` bytes would
  /// be read; a declared length above the limit fails at the first read without reading.
  /// When it trips, the server closes the connection after the response.
  void LimitBody(std::uint64_t limit) noexcept { limit_ = limit; }
  std::optional<std::uint64_t> BodyLimit() const noexcept { return limit_; }
  /// True once the limiter has failed a read.
  bool BodyLimitExceeded() const noexcept { return limit_exceeded_; }

  /// Reads up to `buf.size()` bytes of the body; 0 at its end (and for every call after it).
  /// Completes on the request's loop; cancellation of the calling task is not observed here
  /// (the read timeouts bound it), so callers check Cancelled() when it matters.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf);
  /// ReadSome when it completes without waiting (see InboundBody::TryReadSome); nothing else.
  [[nodiscard]] std::optional<Result<std::size_t>> TryReadSome(std::span<char> buf);
  /// See InboundBody::Abandon.
  void AbandonBody() {
    if (body_ != nullptr) body_->Abandon();
  }
  /// Reads the rest of the body into one text (bounded by the limit, when one is set).
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> ReadAll();
  /// True once the body has been read to its end (immediately for a request without one).
  bool BodyDone() const noexcept { return body_done_; }
  /// Bytes of the body handed out so far.
  std::uint64_t BodyBytesRead() const noexcept { return consumed_; }

  // --- Caller departure ---

  /// True once the caller has gone away (end of stream or an error on its connection while the
  /// handler runs) or the server has cancelled the request at the end of a shutdown. The
  /// handler's own asynchronous operations are cancelled (terminal) at the same moment.
  bool Cancelled() const noexcept { return cancelled_; }
  /// A context that ends when Cancelled() becomes true; made on first use, so requests that
  /// never ask pay nothing. For blocking or thread-based work (token waits, audit sinks).
  const util::Context& Context();

  // --- Building (the server, and tests) ---

  void SetMethod(std::string method);
  /// Parses `target` (origin form, absolute form or "*") into path and query; fails with
  /// "malformed request target" when it does not parse, leaving the request unchanged.
  [[nodiscard]] Result<void> SetTarget(std::string target);
  void SetVersion(unsigned version) noexcept { version_ = version; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetLoop(Loop* loop) noexcept { loop_ = loop; }
  /// The body comes from `source` (not owned; it must outlive the request); `length` as
  /// declared (nullopt: not declared).
  void SetBody(InboundBody* source, std::optional<std::uint64_t> length) noexcept;
  /// An in-memory body of known length (tests, internal requests).
  void SetBody(std::string body);
  /// Marks the request cancelled and ends its Context. The server calls it when the caller
  /// leaves; it does not cancel Asio operations (the server does that itself).
  void Cancel();

 private:
  // The limiter around a read: a final answer before it, or `buf` trimmed to the room left.
  std::optional<Result<std::size_t>> beginRead(std::span<char>& buf);
  Result<std::size_t> endRead(Result<std::size_t> r);

  class TextBody;

  std::string method_ = "GET";
  boost::beast::http::verb verb_ = boost::beast::http::verb::get;
  std::string target_ = "/";
  std::string path_ = "/";
  std::string raw_path_ = "/";
  std::string raw_query_;
  unsigned version_ = 11;
  boost::beast::http::fields header_;
  std::optional<std::uint64_t> content_length_ = 0;
  std::string remote_addr_;
  Loop* loop_ = nullptr;

  InboundBody* body_ = nullptr;
  std::unique_ptr<InboundBody> owned_body_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t consumed_ = 0;
  bool body_done_ = true;
  bool limit_exceeded_ = false;

  bool cancelled_ = false;
  // Made on first use of Context(): few requests ask, and every request's fields are read once
  // more when it ends.
  struct CancelContext {
    util::Context ctx;
    util::CancelFunc cancel;
  };
  std::unique_ptr<CancelContext> ctx_;
};

/// What one Write reports: the number of bytes taken (also on failure) and the failure.
struct WriteResult {
  std::size_t n = 0;
  std::optional<Error> err;
  bool ok() const noexcept { return !err.has_value(); }
};

/// The response side of one request, as a handler writes it. Implementations: the server's
/// connection writer, ResponseRecorder for tests, and wrappers such as the relay's status
/// writer.
///
/// Call order: Header() edits are sent with the status line, so they must be made before
/// WriteHeader(status), which fixes the status and the header (the first call wins; 1xx codes
/// are ignored; later header edits have no effect); Write implies WriteHeader(200). Without a "Content-Length" from the handler a
/// body is sent chunked once it outgrows a small buffer (a body that fits gets a
/// "Content-Length"). A HEAD request gets the header only: writes are counted and dropped.
///
/// Thread safety: used by the request's own task only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual boost::beast::http::fields& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  /// WriteHeader with `fields` sent after those of Header(), their names in canonical form: a
  /// relayed answer's fields, which arrive as a vector. The default adds them to Header(); the
  /// server's writer keeps the vector, sparing the field container an allocation and an index
  /// entry per field.
  virtual void WriteHeaderWith(int status, Headers&& fields);
  /// WriteHeaderWith for fields whose names are canonical tokens already and among which no
  /// hop-by-hop field is (OutboundResponse::plainFields): the server's writer takes them as
  /// they are. The default is WriteHeaderWith.
  virtual void WriteCanonicalHeaderWith(int status, Headers&& fields) { WriteHeaderWith(status, std::move(fields)); }
  /// Completes when `data` is buffered or on the socket; awaiting each write is the
  /// back-pressure. Fails once the write timeout has passed or the connection broke.
  [[nodiscard]] virtual boost::asio::awaitable<WriteResult> Write(std::string_view data) = 0;
  /// The same write when it completes without waiting (the bytes buffered, dropped for HEAD or
  /// refused); nothing, and no effect, when it would have to wait for the socket. Spares a copy
  /// loop the task a write costs.
  [[nodiscard]] virtual std::optional<WriteResult> TryWrite(std::string_view /*data*/) { return std::nullopt; }
  /// Sends the header (if not yet sent) and everything buffered.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> Flush() = 0;
};

/// A handler serves one request. It runs on the request's loop; when the caller leaves, its
/// pending asynchronous operations are cancelled (terminal cancellation) and
/// Request::Cancelled() turns true. An exception escaping a handler is logged and ends the
/// connection (with a 500 when nothing was sent yet); it never reaches the process.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

/// Thrown by a handler whose response cannot be completed after its status was fixed (the
/// source of its body broke): the server sends the head and what it buffered if they have not
/// gone out yet, then closes the connection without ending the response, so that the caller
/// cannot take a part for the whole. Nothing is logged; the handler says why.
class AbortResponse final : public std::exception {
 public:
  const char* what() const noexcept override { return "response aborted"; }
};

/// Wraps a handler in another; the server applies a list of these outermost first.
using Middleware = std::function<Handler(Handler)>;

/// Records a response in memory, for tests and for internal calls of handlers.
class ResponseRecorder final : public ResponseWriter {
 public:
  /// `head`: behave as for a HEAD request (body writes are counted, not kept).
  explicit ResponseRecorder(bool head = false) : head_(head) {}

  boost::beast::http::fields& Header() override { return header_; }
  void WriteHeader(int status) override;
  [[nodiscard]] boost::asio::awaitable<WriteResult> Write(std::string_view data) override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> Flush() override;

  /// The status sent; 200 once anything was written without one, 0 before.
  int Code() const noexcept { return code_; }
  /// The header as it was when the status was fixed (later edits do not count, as on a wire).
  const boost::beast::http::fields& SentHeader() const noexcept { return sent_header_; }
  const std::string& Body() const noexcept { return body_; }
  std::uint64_t BytesWritten() const noexcept { return written_; }

 private:
  bool head_;
  int code_ = 0;
  boost::beast::http::fields header_;
  boost::beast::http::fields sent_header_;
  std::string body_;
  std::uint64_t written_ = 0;
};

/// Routes a request by its decoded path: an exact registration wins; otherwise the longest
/// registered path ending in "/" that is a prefix of the request's path (so "/" is the
/// catch-all and loses to every other registration); otherwise 404. Every method is routed the
/// same way.
///
/// Thread safety: register everything before serving; matching is then read-only and safe from
/// any number of loops.
class ServeMux {
 public:
  /// Registers `h` for `path`, which must start with "/"; fails on an empty or relative path
  /// or a path registered before.
  [[nodiscard]] Result<void> Handle(std::string path, Handler h);
  /// The handler for a decoded path, or null.
  const Handler* Match(std::string_view path) const noexcept;
  /// Serves `r` with its handler; "404 page not found" when none matches, 400 for the
  /// asterisk target.
  boost::asio::awaitable<void> Serve(Request& r, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  /// Registered paths ending in "/", longest first.
  std::vector<std::pair<std::string, const Handler*>> subtrees_;
};

/// A handler that serves through `mux` (shared, so the handler may outlive the caller's copy).
[[nodiscard]] Handler MuxHandler(std::shared_ptr<const ServeMux> mux);

/// Writes a plain-text error the way the standard library servers do: the status, "Content-Type"
/// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff" and `text` plus a line feed.
boost::asio::awaitable<void> WritePlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace corvane::relay
