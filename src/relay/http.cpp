/*
 * Implements the transport-independent half of serving: parsing request targets, limiting body
 * reads, recording responses and routing by path. A read passes through beginRead, which answers
 * early or trims the buffer, then the body source, then endRead, which counts the bytes and
 * detects the end or an exceeded limit; the awaiting and the non-waiting read share this state and
 * can be mixed. ServeMux looks up the decoded path that SetTarget stored, and its handlers must be
 * registered before it serves.
 */
#include "relay/http.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/httpparse.hpp"

namespace corvane::relay {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

// The bytes an origin-form path may hold without escapes (pchar without "%", and "/"); the
// query may hold "?" too.
constexpr std::array<bool, 256> kPlainPathChar = AlnumAnd("-._~!$&'()*+,;=:@/");

/// Splits an origin-form target without escapes at its "?": such a path decodes to itself, so
/// the parser has nothing to add. False when the target needs the parser (a path that starts
/// with "//" is left to it too).
bool splitPlainOriginForm(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return false;
  std::size_t i = 0;
  while (i < target.size() && kPlainPathChar[static_cast<unsigned char>(target[i])]) ++i;
  // The scan stops at the first byte outside the table, which lacks "?" and "%": "/a?x=1" splits
  // into "/a" and "x=1", while "/a%20b" stops at "%" and goes to the parser.
  path = target.substr(0, i);
  if (i < target.size() && target[i] != '?') return false;
  query = i < target.size() ? target.substr(i + 1) : std::string_view();
  for (char c : query) {
    if (c != '?' && !kPlainPathChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

Error maxBytesError(std::uint64_t limit) {
  return Error::Typed("http: request body too large", MaxBytesError{limit});
}

}  // namespace

bool IsMaxBytesError(const Error& err) noexcept { return err.As<MaxBytesError>() != nullptr; }

// An in-memory body: the text, handed out front to back.
class Request::TextBody final : public InboundBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}

  awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override { co_return *TryReadSome(buf); }
  std::optional<Result<std::size_t>> TryReadSome(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

void Request::SetMethod(std::string method) {
  verb_ = http::string_to_verb(method);
  method_ = std::move(method);
}

Result<void> Request::SetTarget(std::string target) {
  if (target == "*") {
    path_ = raw_path_ = "*";
    raw_query_.clear();
    target_ = std::move(target);
    return {};
  }
  std::string_view plain_path;
  std::string_view plain_query;
  if (splitPlainOriginForm(target, plain_path, plain_query)) {
    // The views point into `target`, so they are copied out before it is moved.
    path_.assign(plain_path);
    raw_path_.assign(plain_path);
    raw_query_.assign(plain_query);
    target_ = std::move(target);
    return {};
  }
  // Origin form is what callers send; the absolute form is what proxies send and must be
  // accepted too. The authority form belongs to CONNECT, which a relay does not tunnel.
  auto parsed = !target.empty() && target.front() == '/' ? boost::urls::parse_origin_form(target)
                                                         : boost::urls::parse_absolute_uri(target);
  if (!parsed) return Fail(Error::New("malformed request target"));
  const boost::urls::url_view& u = *parsed;
  std::string path = u.path();
  std::string raw_path(u.encoded_path());
  std::string raw_query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  if (path.empty()) path = "/";
  if (raw_path.empty()) raw_path = "/";
  path_ = std::move(path);
  raw_path_ = std::move(raw_path);
  raw_query_ = std::move(raw_query);
  target_ = std::move(target);
  return {};
}

void Request::SetBody(InboundBody* source, std::optional<std::uint64_t> length) noexcept {
  owned_body_.reset();
  body_ = source;
  content_length_ = length;
  consumed_ = 0;
  // A null source counts as finished, so the reads never reach a null body_. An undeclared length
  // is not equal to 0 and leaves the end to be found by reading.
  body_done_ = source == nullptr || length == std::uint64_t{0};
}

void Request::SetBody(std::string body) {
  const std::uint64_t n = body.size();
  owned_body_ = std::make_unique<TextBody>(std::move(body));
  // The text body sits on the heap, so this pointer stays valid when the request is moved.
  body_ = owned_body_.get();
  content_length_ = n;
  consumed_ = 0;
  body_done_ = n == 0;
}

std::optional<Result<std::size_t>> Request::beginRead(std::span<char>& buf) {
  // An exceeded limit is final: each later read fails the same way without touching the source.
  if (limit_exceeded_) return Fail(maxBytesError(*limit_));
  if (body_done_ || buf.empty()) return std::size_t{0};
  if (limit_) {
    if (content_length_ && *content_length_ > *limit_) {
      limit_exceeded_ = true;
      return Fail(maxBytesError(*limit_));
    }
    // One byte more than the room left tells a body that ends exactly at the limit from one
    // that goes on.
    const std::uint64_t room = *limit_ - std::min(consumed_, *limit_);
    // With limit 10 and 8 bytes consumed, room is 2 and the buffer is cut to 3; a third byte
    // brings consumed_ to 11, which endRead refuses. The first test keeps room + 1 from wrapping
    // to 0.
    if (room < std::numeric_limits<std::uint64_t>::max() && buf.size() > room + 1) {
      buf = buf.first(static_cast<std::size_t>(room + 1));
    }
  }
  return std::nullopt;
}

Result<std::size_t> Request::endRead(Result<std::size_t> r) {
  if (!r) return r;
  // Zero bytes mean the end, since beginRead has already answered for an empty buffer.
  if (*r == 0) {
    body_done_ = true;
    return std::size_t{0};
  }
  consumed_ += *r;
  if (limit_ && consumed_ > *limit_) {
    limit_exceeded_ = true;
    return Fail(maxBytesError(*limit_));
  }
  return r;
}

awaitable<Result<std::size_t>> Request::ReadSome(std::span<char> buf) {
  if (std::optional<Result<std::size_t>> early = beginRead(buf)) co_return std::move(*early);
  Result<std::size_t> r = co_await body_->ReadSome(buf);
  co_return endRead(std::move(r));
}

std::optional<Result<std::size_t>> Request::TryReadSome(std::span<char> buf) {
  if (std::optional<Result<std::size_t>> early = beginRead(buf)) return early;
  std::optional<Result<std::size_t>> r = body_->TryReadSome(buf);
  // The source would have to wait: nothing is counted, and since only the local `buf` was trimmed,
  // the caller can go on with ReadSome.
  if (!r) return std::nullopt;
  return endRead(std::move(*r));
}

awaitable<Result<std::string>> Request::ReadAll() {
  std::string out;
  constexpr std::size_t kChunk = 16 * 1024;
  if (content_length_ && *content_length_ > consumed_) {
    // Reserve what was declared, but never trust a declaration beyond the limit or a chunk.
    std::uint64_t want = *content_length_ - consumed_;
    if (limit_) want = std::min(want, *limit_ + 1);
    // Caps the reservation at 1 MiB; a longer body grows the string as its bytes arrive.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, 1 << 20)));
  }
  for (;;) {
    const std::size_t old = out.size();
    // Each round offers a whole chunk and then cuts the text back to what arrived; the last read,
    // of 0 bytes, removes its chunk entirely.
    out.resize(old + kChunk);
    Result<std::size_t> r = co_await ReadSome(std::span<char>(out.data() + old, kChunk));
    if (!r) co_return Fail(r.error());
    out.resize(old + *r);
    if (*r == 0) co_return out;
  }
}

const util::Context& Request::Context() {
  if (!ctx_) {
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    ctx_ = std::make_unique<CancelContext>(CancelContext{std::move(ctx), std::move(cancel)});
    // Cancel() may have run before the context existed; the new one must then start out ended.
    if (cancelled_) ctx_->cancel();
  }
  return ctx_->ctx;
}

void Request::Cancel() {
  cancelled_ = true;
  if (ctx_ && ctx_->cancel) ctx_->cancel();
}

// --- ResponseRecorder ---

void ResponseWriter::WriteHeaderWith(int status, Headers&& fields) {
  boost::beast::http::fields& h = Header();
  for (relay::Header& f : fields) {
    canonicalizeHeaderKey(f.name);
    // insert keeps repeated names such as "Set-Cookie" as separate fields, where set would replace
    // the earlier ones.
    h.insert(f.name, f.value);
  }
  WriteHeader(status);
}

void ResponseRecorder::WriteHeader(int status) {
  // An ignored status leaves code_ at 0: after WriteHeader(103) a WriteHeader(404) still counts,
  // and a Write would fix 200.
  if (code_ != 0 || status < 200 || status > 999) return;
  code_ = status;
  sent_header_ = header_;
}

awaitable<WriteResult> ResponseRecorder::Write(std::string_view data) {
  if (code_ == 0) WriteHeader(200);
  written_ += data.size();
  if (!head_) body_.append(data);
  co_return WriteResult{data.size(), std::nullopt};
}

awaitable<Result<void>> ResponseRecorder::Flush() {
  if (code_ == 0) WriteHeader(200);
  co_return Result<void>{};
}

// --- ServeMux ---

Result<void> ServeMux::Handle(std::string path, Handler h) {
  if (path.empty() || path.front() != '/') {
    return Fail(Error::New(fmt::format("invalid path {}: it must start with \"/\"", util::Quote(path))));
  }
  if (!h) return Fail(Error::New(fmt::format("nil handler for path {}", path)));
  // try_emplace moves from its arguments only when it inserts; on a duplicate `it` points to the
  // earlier entry, which stays in force.
  auto [it, inserted] = exact_.try_emplace(std::move(path), std::move(h));
  if (!inserted) return Fail(Error::New(fmt::format("path {} registered twice", it->first)));
  if (it->first.back() == '/') {
    // Map nodes keep their address as more paths are added, so the handler pointer stays valid.
    subtrees_.emplace_back(it->first, &it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  return {};
}

const Handler* ServeMux::Match(std::string_view path) const noexcept {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // With the longest first, the first hit is the best: with "/a/" and "/a/b/" registered, "/a/b/c"
  // goes to "/a/b/". The path "/a" does not match "/a/".
  for (const auto& [prefix, h] : subtrees_) {
    if (path.starts_with(prefix)) return h;
  }
  return nullptr;
}

namespace {

awaitable<void> serveUnmatched(Request& r, ResponseWriter& w) {
  if (r.Target() == "*") {
    // "OPTIONS *" and friends address the server, not a path; nothing here serves them.
    if (r.Version() >= 11) w.Header().set(http::field::connection, "close");
    w.WriteHeader(400);
    co_return;
  }
  co_await WritePlainError(w, 404, "404 page not found");
}

}  // namespace

// Not a coroutine: a matched request is the handler's own task, without a frame around it.
awaitable<void> ServeMux::Serve(Request& r, ResponseWriter& w) const {
  if (r.Target() != "*") {
    if (const Handler* h = Match(r.Path())) return (*h)(r, w);
  }
  return serveUnmatched(r, w);
}

Handler MuxHandler(std::shared_ptr<const ServeMux> mux) {
  // The awaitable holds no share of the mux; the returned handler does, so it must live until the
  // awaitable finishes.
  return [mux = std::move(mux)](Request& r, ResponseWriter& w) { return mux->Serve(r, w); };
}

awaitable<void> WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not fit this text.
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

}  // namespace corvane::relay
