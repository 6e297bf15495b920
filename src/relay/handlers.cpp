#include "relay/handlers.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "internal/log/log.hpp"
#include "internal/util/context.hpp"
#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/httpserver.hpp"
#include "token/token.hpp"

namespace corvane::relay {
namespace {

namespace urls = boost::urls;
using namespace std::string_view_literals;

constexpr char upperHex[] = "0123456789ABCDEF";

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; false on a "%" not followed by two hex digits.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool isUnreserved(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

char upperASCII(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

TargetError targetError(int status, std::string message) { return {status, Error::New(std::move(message))}; }

}  // namespace

bool parseQuery(std::string_view raw, FormValues& out) {
  bool ok = true;
  std::string key;
  std::string value;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!queryUnescape(k, key) || !queryUnescape(v, value)) {
      ok = false;
      continue;
    }
    auto it = out.find(key);
    if (it == out.end()) it = out.emplace(key, std::vector<std::string>{}).first;
    it->second.push_back(value);
  }
  return ok;
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(upperHex[b >> 4]);
      out.push_back(upperHex[b & 0x0f]);
    }
  }
}

std::string encodeQuery(const FormValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      appendQueryEscaped(out, name);
      out.push_back('=');
      appendQueryEscaped(out, v);
    }
  }
  return out;
}

std::string relayMethod(std::string_view configured, std::string_view incoming) {
  const std::string_view c = trimSpace(configured);
  if (c.empty()) return "GET";
  std::string m(equalFold(c, "INHERIT") ? incoming : c);
  for (char& ch : m) ch = upperASCII(ch);
  return m;
}

BodyKind bodyKind(std::string_view method, std::string_view inType) noexcept {
  if (method != "POST" && method != "PUT" && method != "PATCH") return BodyKind::kOther;
  if (inType.find("application/x-www-form-urlencoded") != std::string_view::npos) return BodyKind::kForm;
  if (inType.find("application/json") != std::string_view::npos) return BodyKind::kJSON;
  return BodyKind::kOther;
}

std::pair<std::string, bool> takeTargetParam(std::string_view name, FormValues& query, FormValues* form,
                                             util::json::Object* obj) {
  std::string value;
  bool found = false;
  if (auto it = query.find(name); it != query.end()) {
    if (!it->second.empty()) {
      value = std::move(it->second.front());
      found = true;
    }
    query.erase(it);
  }
  if (form != nullptr) {
    if (auto it = form->find(name); it != form->end()) {
      if (!found && !it->second.empty()) {
        value = std::move(it->second.front());
        found = true;
      }
      form->erase(it);
    }
  }
  if (obj == nullptr) return {std::move(value), found};
  const auto member = obj->find(name);
  if (member == obj->end()) return {std::move(value), found};
  if (!found) {
    const util::json::Value& v = member->value();
    value = v.is_string() ? std::string(v.get_string()) : std::string();
  }
  obj->erase(member);
  return {std::move(value), true};
}

std::expected<Target, TargetError> resolveTargetURL(const config::RelayConfig& relay, std::string_view target,
                                                    bool found, std::string_view inPath, const HostMatcher& match) {
  if (relay.Mode == "parameter"sv) {
    const std::string_view trimmed = trimSpace(target);
    if (!found || trimmed.empty()) {
      return std::unexpected(targetError(400, fmt::format("missing required parameter {}", util::Quote(relay.URLParam))));
    }
    auto parsed = urls::parse_uri_reference(trimmed);
    if (!parsed) {
      return std::unexpected(targetError(400, fmt::format("parameter {} is not a valid URL", util::Quote(relay.URLParam))));
    }
    urls::url u(*parsed);
    const auto scheme = u.scheme_id();
    if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || u.encoded_host_address().empty() ||
        u.has_userinfo()) {
      return std::unexpected(targetError(
          400, fmt::format("parameter {} must be an absolute http or https URL", util::Quote(relay.URLParam))));
    }
    u.normalize_scheme();
    u.remove_fragment();
    // Without the host matcher no host can be told allowed, and a 403 would send the operator
    // to an allowed_hosts list that is not at fault.
    if (!match) {
      return std::unexpected(targetError(500, "parameter mode needs the egress guard, which this build does not have"));
    }
    auto [label, allowed] = match(u, relay.AllowedHosts);
    if (!allowed) {
      return std::unexpected(targetError(
          403, fmt::format("host {} is not in relay.allowed_hosts", util::Quote(u.encoded_host_and_port()))));
    }
    return Target{std::string(u.buffer()), std::move(label)};
  }

  // The configured URL is the same text on nearly every request: it is parsed once per thread
  // and kept in pieces. Parsing a URL costs thousands of instructions and editing a parsed one
  // about a thousand, so a passthrough target is put together as text: the configured text
  // before the path, the new path encoded, and the configured text after the path.
  struct LastParsed {
    std::string text;
    std::optional<urls::url> url;
    std::string_view head;  // scheme and authority
    std::string_view tail;  // "?query#fragment"
    std::string decodedPath;
    std::string upstream;
  };
  thread_local LastParsed last;
  if (!last.url || last.text != target) {
    last.url.reset();
    auto parsed = urls::parse_uri_reference(target);
    if (!parsed) {
      return std::unexpected(TargetError{500, Error::Wrap("invalid relay URL", Error::New(parsed.error().message()))});
    }
    last.text.assign(target);
    last.url.emplace(*parsed);
    const std::string_view buf(last.url->buffer().data(), last.url->buffer().size());
    const std::string_view path(last.url->encoded_path().data(), last.url->encoded_path().size());
    const auto at = static_cast<std::size_t>(path.data() - buf.data());
    last.head = buf.substr(0, at);
    last.tail = buf.substr(at + path.size());
    last.decodedPath = last.url->path();
    last.upstream = upstreamLabel(relay, *last.url, match);
  }
  if (relay.Mode != "passthrough"sv) return Target{last.text, last.upstream};

  // Cleaning the incoming path as a rooted path keeps ".." inside the configured path.
  const std::string rooted = inPath.empty() ? std::string() : cleanPath(std::string("/").append(inPath));
  // Joined to an empty path, a cleaned path is itself: no second cleaning.
  const std::string path = last.decodedPath.empty() ? rooted : joinPath(last.decodedPath, rooted);
  if (!last.url->has_authority() || (!path.empty() && path.front() != '/')) {
    // Not an address this relay can send to; the URL library decides how such a path reads.
    urls::url u(*last.url);
    u.set_path(path);
    return Target{std::string(u.buffer()), last.upstream};
  }
  // The characters the URL library's own path setter leaves as they are.
  static constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/';
  const std::size_t encoded = urls::encoded_size(path, kPathChars);
  const std::size_t size = last.head.size() + encoded + last.tail.size();
  Target t{std::string(), last.upstream};
  // The size is returned as computed: g++ 12's library hands the callback the grown capacity.
  t.url.resize_and_overwrite(size, [&](char* p, std::size_t) {
    std::memcpy(p, last.head.data(), last.head.size());
    urls::encode(p + last.head.size(), encoded, path, kPathChars);
    std::memcpy(p + last.head.size() + encoded, last.tail.data(), last.tail.size());
    return size;
  });
  return t;
}

std::string upstreamLabel(const config::RelayConfig& relay, const boost::urls::url_view& u,
                          const HostMatcher& match) {
  if (relay.Mode == "parameter"sv) return match ? match(u, relay.AllowedHosts).first : std::string();
  return toLower(u.encoded_host_and_port());
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not remove anything (a leading run of ".." segments
  // in a relative path stays).
  std::size_t dotdotFloor = out.size();
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dotdotFloor) {
        // Remove the last segment and the slash before it.
        std::size_t cut = out.size() - 1;
        while (cut > dotdotFloor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdotFloor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view base, std::string_view add) {
  if (base.empty() && add.empty()) return std::string();
  if (base.empty()) return cleanPath(add);
  if (add.empty()) return cleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + add.size());
  joined.append(base).push_back('/');
  joined.append(add);
  return cleanPath(joined);
}

std::optional<std::string_view> TemplateVars::operator()(std::string_view name) const noexcept {
  if (name == "ACCESSTOKEN") return accessToken;
  if (name == "FIXEDTOKEN") return fixedToken;
  if (name == "IP") return lazyIP ? lazyIP() : ip;
  return std::nullopt;
}

std::string substitute(std::string_view tmpl, const TemplateVars& vars) {
  if (tmpl.find("${") == std::string_view::npos) return std::string(tmpl);
  return util::SubstituteWith(tmpl, vars);
}

std::string buildFormBody(FormValues form, const FormValues& query, const config::StringMap& params,
                          const TemplateVars& vars) {
  for (const auto& [name, values] : query) {
    auto& dst = form[name];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (const auto& [name, tmpl] : params) {
    auto& dst = form[name];
    dst.clear();
    dst.push_back(substitute(tmpl, vars));
  }
  return encodeQuery(form);
}

std::string buildJSONBody(util::json::Object obj, const FormValues& query, const config::StringMap& params,
                          const TemplateVars& vars) {
  for (const auto& [name, values] : query) {
    if (!values.empty()) obj[name] = values.front();
  }
  for (const auto& [name, tmpl] : params) obj[name] = substitute(tmpl, vars);
  return util::json::Encode(util::json::Value(std::move(obj)));
}

util::json::Object jsonObjectOf(std::string_view body) {
  if (body.empty()) return {};
  auto v = util::json::Decode(body);
  if (!v || !v->is_object()) return {};
  return std::move(v->get_object());
}

void rewriteTargetQuery(std::string& url, const FormValues& query, const config::StringMap& params,
                        const TemplateVars& vars) {
  // In a URL's text the query runs from the first "?" to the fragment: neither character
  // appears unencoded before it.
  const std::size_t hash = std::min(url.find('#'), url.size());
  const std::size_t mark = std::min(url.find('?'), hash);
  const std::string_view own =
      mark < hash ? std::string_view(url).substr(mark + 1, hash - mark - 1) : std::string_view();
  // Nothing to merge into a target without a query: it would be left as it is.
  if (query.empty() && params.empty() && own.empty()) return;
  FormValues q;
  (void)parseQuery(own, q);  // the target's malformed pairs are dropped
  for (const auto& [name, values] : query) q[name] = values;
  for (const auto& [name, tmpl] : params) q[name] = {substitute(tmpl, vars)};
  const std::string encoded = encodeQuery(q);
  if (encoded.empty() && own.empty()) return;
  std::string out;
  out.reserve(url.size() + encoded.size() + 1);
  out.append(url, 0, mark);
  if (!encoded.empty()) out.append("?").append(encoded);
  out.append(url, hash);
  url = std::move(out);
}

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::uint64_t kDefaultBodyLimit = 10 * 1024 * 1024;
constexpr std::size_t kCopyBufferSize = 32 * 1024;

/// The buffer a response body is copied through. A finished response hands it to a short
/// per-thread list for the next one: allocating and releasing 32 KiB per request cost more
/// than copying a small answer. The list stays short, so that a burst pins little memory.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      // Not zeroed: zeroing 32 KiB per request (and faulting the pages in) was a tenth of the
      // relay's CPU time for small answers.
      buf_ = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    } else {
      buf_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& spare = spares();
    if (spare.size() < kSpareCopyBuffers) spare.push_back(std::move(buf_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() const noexcept { return buf_.get(); }

 private:
  static constexpr std::size_t kSpareCopyBuffers = 4;
  static std::vector<std::unique_ptr<char[]>>& spares() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  std::unique_ptr<char[]> buf_;
};

const config::Config& emptyConfig() {
  static const config::Config cfg;
  return cfg;
}

std::string_view firstValue(const boost::beast::http::fields& h, std::string_view name) {
  const auto it = h.find(name);
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

// The caller's body, read while the upstream takes it. A read runs as its own task on the
// request's loop; the handler waits for a read still running before it returns, since the
// request it reads from ends with the handler.
class CallerBody final : public BodySource {
 public:
  CallerBody(Request& r, asio::any_io_executor ex) : state_(std::make_shared<State>(r, ex)) {}

  void async_read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
    auto st = state_;
    const std::span<char> into(static_cast<char*>(buffer.data()), buffer.size());
    // Usually the body arrived with the head: then no task is needed to hand it over.
    if (std::optional<Result<std::size_t>> now = try_read_some(buffer)) {
      Result<std::size_t> res = std::move(*now);
      auto ex = asio::get_associated_executor(handler, st->ex);
      asio::post(st->ex, asio::bind_executor(ex, [h = std::move(handler), res = std::move(res)]() mutable {
                   std::move(h)(std::move(res));
                 }));
      return;
    }
    st->reading = true;
    asio::co_spawn(
        st->ex,
        [st, into]() -> awaitable<Result<std::size_t>> { co_return co_await st->r.ReadSome(into); },
        [st, h = std::move(handler)](std::exception_ptr e, Result<std::size_t> res) mutable {
          st->reading = false;
          st->done.cancel();
          if (e) res = Fail(Error::New("reading the request body failed"));
          if (!res && !st->failure) st->failure = res.error();
          auto ex = asio::get_associated_executor(h, st->ex);
          asio::dispatch(ex, [h = std::move(h), res = std::move(res)]() mutable { std::move(h)(std::move(res)); });
        });
  }

  std::optional<Result<std::size_t>> try_read_some(asio::mutable_buffer buffer) override {
    if (state_->reading) return std::nullopt;
    std::optional<Result<std::size_t>> now =
        state_->r.TryReadSome(std::span<char>(static_cast<char*>(buffer.data()), buffer.size()));
    if (now && !*now && !state_->failure) state_->failure = now->error();
    return now;
  }

  bool reading() const noexcept { return state_->reading; }
  /// The first failed read: the caller's fault, not the upstream's, when the exchange fails.
  const std::optional<Error>& failure() const noexcept { return state_->failure; }

  /// Completes once no read is running.
  awaitable<void> drain() {
    auto st = state_;
    while (st->reading) {
      st->done.expires_at(asio::steady_timer::time_point::max());
      (void)co_await st->done.async_wait(asio::as_tuple(use_awaitable));
    }
  }

 private:
  struct State {
    State(Request& req, asio::any_io_executor e) : r(req), ex(e), done(e) {}
    Request& r;
    asio::any_io_executor ex;
    asio::steady_timer done;
    bool reading = false;
    std::optional<Error> failure;
  };
  std::shared_ptr<State> state_;
};

log::Value headersValue(const config::StringMap& headers) {
  util::json::Object o;
  for (const auto& [name, value] : headers) o[name] = value;
  return log::Value::Json(util::json::Value(std::move(o)));
}

// One request's route, resolved before anything else.
struct Routed {
  std::optional<Route> route;
  std::optional<Error> err;
  std::shared_ptr<const config::Config> cfg;
};

// Why a request is answered with an error instead of being relayed: the answer and the cause
// to log.
struct Refusal {
  int status = 0;
  std::string_view code;
  std::string message;
  std::optional<Error> detail;
};

Refusal refusalOf(const Failure& f, const Error& cause) {
  return Refusal{f.status, f.code, std::string(f.message), cause};
}

Refusal bodyReadRefusal(const Error& err) {
  if (const MaxBytesError* tooLarge = err.As<MaxBytesError>()) {
    return Refusal{413, "request_too_large", fmt::format("Request body exceeds {} bytes", tooLarge->Limit), std::nullopt};
  }
  return Refusal{400, "bad_request", "Error reading request body", err};
}

awaitable<void> refuse(requestInfo& info, ResponseWriter& w, Refusal& f) {
  co_await info.fail(w, f.status, f.code, f.message, std::move(f.detail));
}

// The routing and the caller's API key, checked before the request is read any further.
std::optional<Refusal> admit(const RelayDeps& d, const Routed& routed, Request& r) {
  if (routed.err) {
    if (routed.err->Is(ErrNoRoute())) return Refusal{404, "no_route", "No route matches the request", std::nullopt};
    return Refusal{500, "internal_error", "The relay is misconfigured", *routed.err};
  }
  const config::Config& cfg = *routed.cfg;
  if (!cfg.APIKey.empty() && !apiKeyMatches(firstValue(r.Header(), "X-API-Key"), cfg.APIKey)) {
    if (d.sinks.metrics != nullptr) d.sinks.metrics->inboundAuthFailures->Inc();
    return Refusal{401, "unauthorized", "Missing or invalid API key", std::nullopt};
  }
  r.LimitBody(cfg.MaxRequestBodyBytes >= 1 ? static_cast<std::uint64_t>(cfg.MaxRequestBodyBytes) : kDefaultBodyLimit);
  return std::nullopt;
}

// The route's access token. No refusal with the token: the caller left while it was awaited.
awaitable<std::expected<std::string, std::optional<Refusal>>> awaitAccessToken(const RelayDeps& d, requestInfo& info,
                                                                               const Routed& routed, Request& r) {
  using Out = std::expected<std::string, std::optional<Refusal>>;
  if (!routed.route->Tokens) {
    co_return Out(std::unexpect, Refusal{500, "internal_error", "The relay is misconfigured",
                                         Error::New("the route has neither a token source nor a fixed token")});
  }
  auto tok = co_await routeToken(r, *routed.route);
  if (!tok && r.Cancelled()) {
    info.log().Debug("Request cancelled by the client while waiting for a token");
    co_return Out(std::unexpect, std::nullopt);
  }
  if (!tok) co_return Out(std::unexpect, refusalOf(tokenFailure(tok.error(), d.token), tok.error()));
  if (!*tok || !d.token.accessToken) {
    co_return Out(std::unexpect, Refusal{500, "token_error", "Could not obtain an access token",
                                         Error::New("the token source gave no usable token")});
  }
  co_return d.token.accessToken(**tok);
}

// The outbound request and the client it goes out on.
struct Outbound {
  OutboundRequest req;
  OutboundClient* client = nullptr;
  // The caller's body goes upstream as it arrives.
  bool streamed = false;
};

// Shapes the outbound request. Not a coroutine: g++ keeps every local of a coroutine in its
// frame, and with a thousand requests in flight the frames of the handler were the largest
// share of the memory each one held while it waited for the upstream.
// Built in the caller's `ob`: the request moved through fewer layers on its way to the client.
std::optional<Refusal> buildOutbound(const RelayDeps& d, requestInfo& info, Request& r, const config::Config& cfg,
                                     std::string_view accessToken, const std::string& method, BodyKind kind,
                                     std::string_view inType, const std::string& body, Outbound& ob) {
  const config::RelayConfig& rc = cfg.Relay;
  const TemplateVars vars{accessToken, rc.FixedToken, {}, [&]() -> std::string_view { return info.clientIP(cfg); }};
  const std::string data = substitute(rc.Data, vars);
  config::StringMap headerMap;
  for (const auto& [name, tmpl] : rc.Headers) headerMap.emplace(name, substitute(tmpl, vars));
  FormValues query;
  if (!r.RawQuery().empty()) (void)parseQuery(r.RawQuery(), query);

  FormValues form;
  util::json::Object obj;
  if (kind == BodyKind::kForm) {
    if (!parseQuery(body, form)) form.clear();
  } else if (kind == BodyKind::kJSON) {
    obj = jsonObjectOf(body);
  }

  // Target.
  std::string target;
  bool found = true;
  if (rc.Mode == "parameter"sv) {
    std::tie(target, found) = takeTargetParam(rc.URLParam, query, kind == BodyKind::kForm ? &form : nullptr,
                                              kind == BodyKind::kJSON ? &obj : nullptr);
  } else if (rc.URL.find("${") == std::string::npos) {
    target = rc.URL;
  } else {
    // The URL is a template of URL text, where the "%" of an IPv6 zone ("fe80::1%eth0") would
    // start an escape: "%2F.." would name another path, "%et" none. It goes in as "%25".
    std::optional<std::string> urlIP;  // made once, however many times the template names it
    const TemplateVars urlVars{accessToken, rc.FixedToken, {}, [&]() -> std::string_view {
                                 const std::string_view ip = info.clientIP(cfg);
                                 if (ip.find('%') == std::string_view::npos) return ip;
                                 if (!urlIP) {
                                   urlIP.emplace();
                                   for (const char c : ip) c == '%' ? urlIP->append("%25") : urlIP->append(1, c);
                                 }
                                 return *urlIP;
                               }};
    target = substitute(rc.URL, urlVars);
  }
  auto resolved = resolveTargetURL(rc, target, found, r.Path(), d.egress.matchHost);
  if (!resolved) {
    TargetError& te = resolved.error();
    if (te.status == 400) return Refusal{400, "bad_request", te.err.message(), std::nullopt};
    if (te.status == 403) return Refusal{403, "forbidden", te.err.message(), std::nullopt};
    return Refusal{500, "internal_error", "The relay is misconfigured", std::move(te.err)};
  }
  info.setUpstreamHost(std::move(resolved->upstream));
  std::string& url = resolved->url;

  // Outbound query and body.
  OutboundRequest& out = ob.req;
  if (kind == BodyKind::kForm) {
    out.body = buildFormBody(std::move(form), query, rc.Parameters, vars);
    headerMap["Content-Type"] = "application/x-www-form-urlencoded";
  } else if (kind == BodyKind::kJSON) {
    out.body = buildJSONBody(std::move(obj), query, rc.Parameters, vars);
    headerMap["Content-Type"] = "application/json";
  } else {
    rewriteTargetQuery(url, query, rc.Parameters, vars);
    if (method != "GET" && method != "HEAD") {
      if (!data.empty()) {
        out.body = data;
      } else if (r.ContentLength() != std::uint64_t{0}) {
        ob.streamed = true;
        if (!headerMap.contains("Content-Type") && !inType.empty()) headerMap.emplace("Content-Type", inType);
      }
    }
  }

  // Outbound request.
  if (log::Default().Enabled(log::Level::kDebug)) {
    info.log().Debug("Relaying request", log::String("mode", rc.Mode), log::String("url", url),
                     log::String("method", method), log::Attr{"headers", headersValue(headerMap)});
  }
  if (!validHeaderName(method)) {
    return Refusal{500, "internal_error", "Could not build the relayed request",
                   Error::New(fmt::format("net/http: invalid method {}", util::Quote(method)))};
  }
  out.method = method;
  out.url = std::move(url);
  out.headers.reserve(headerMap.size() + 1);
  for (auto& [name, value] : headerMap) setHeader(out.headers, name, std::move(value));
  if (rc.PushHeaders) {
    const std::size_t configured = out.headers.size();
    pushIncomingHeaders(out.headers, r.Header(), rc);
    // A form or JSON body is the relay's own, rebuilt from what the caller's decoded to: the
    // caller's coding of its body does not describe it (a gzip label on "{}").
    if (kind != BodyKind::kOther) {
      const auto pushed = out.headers.begin() + static_cast<std::ptrdiff_t>(configured);
      out.headers.erase(std::remove_if(pushed, out.headers.end(),
                                       [](const Header& h) { return equalFold(h.name, "Content-Encoding"); }),
                        out.headers.end());
    }
  }
  if (!hasHeader(rc.Headers, "X-Request-ID") && !containsFold(rc.StripHeaders, "X-Request-ID")) {
    setHeader(out.headers, "X-Request-ID", info.ID());
  }

  // The client.
  ob.client = d.client;
  if (rc.Mode == "parameter"sv) {
    ob.client = d.egress.guardedClient ? d.egress.guardedClient(r, rc) : nullptr;
    if (ob.client == nullptr) {
      return Refusal{500, "internal_error", "The relay is misconfigured",
                     Error::New("parameter mode needs the egress guard, which this build does not have")};
    }
  } else if (ob.client == nullptr && r.loop() != nullptr) {
    ob.client = r.loop()->client();
  }
  if (ob.client == nullptr) {
    return Refusal{500, "internal_error", "Could not build the relayed request",
                   Error::New("no outbound client on this loop")};
  }
  const auto limit = rc.Timeout >= 1 ? std::chrono::seconds(rc.Timeout) : std::chrono::seconds(60);
  out.deadline = std::chrono::steady_clock::now() + limit;
  return std::nullopt;
}

// A coroutine of its own, so that what following needs takes no room in the frame of the
// requests that never follow.
awaitable<Result<OutboundResponse>> exchangeFollowing(const RelayDeps& d, const config::RelayConfig& rc,
                                                     OutboundClient& client, OutboundRequest out) {
  const HostAllowed hostAllowed = [&](const boost::urls::url_view& next) {
    return d.egress.matchHost && d.egress.matchHost(next, rc.AllowedHosts).second;
  };
  co_return co_await async_exchange_following(client, std::move(out), relayRedirectRule(rc, hostAllowed), use_awaitable);
}

// Streams the upstream's answer to the caller. A coroutine of its own: its state exists only
// once the answer is here, not in the frame of every request still waiting for one.
awaitable<void> relayAnswer(const RelayDeps& d, requestInfo& info, Request& r, statusWriter& sw,
                            OutboundResponse& resp) {
  // The answer. Its status is fixed only once the body's first bytes (or its end) are here:
  // a body that breaks before any of it is relayed is answered like an exchange that failed.
  const CopyBuffer buf;
  const auto read = [&] { return resp.body->async_read_some(asio::buffer(buf.data(), kCopyBufferSize), use_awaitable); };
  // A short answer is usually whole by the time its headers are: read without a trip through
  // the event loop. (g++ 12: the awaited fallback stays outside any condition.)
  std::optional<Result<std::size_t>> now = resp.body->try_read_some(asio::buffer(buf.data(), kCopyBufferSize));
  if (!now) {
    Result<std::size_t> later = co_await read();
    now = std::move(later);
  }
  Result<std::size_t> n = std::move(*now);
  if (!n) {
    if (r.Cancelled()) {
      info.log().Debug("Request cancelled by the client");
      co_return;
    }
    Refusal refusal = refusalOf(upstreamFailure(n.error(), d.egress.destinationNotAllowed), n.error());
    co_await refuse(info, sw, refusal);
    co_return;
  }
  if (resp.plainFields) {
    sw.WriteCanonicalHeaderWith(resp.status, std::move(resp.headers));
  } else {
    removeHopByHop(resp.headers);
    sw.WriteHeaderWith(resp.status, std::move(resp.headers));
  }
  while (*n > 0) {
    const std::string_view chunk(buf.data(), *n);
    // Most answers fit the server's buffer: taken at once, without a task for the write.
    // g++ 12 mishandles a variable declared in an if condition whose branch suspends, so the
    // fallback write is awaited outside any condition.
    std::optional<WriteResult> wr = sw.TryWrite(chunk);
    if (!wr) {
      WriteResult later = co_await sw.Write(chunk);
      wr = std::move(later);
    }
    if (!wr->ok()) {
      // The server refused the bytes (the caller's connection broke or timed out) and knows
      // how the connection ends.
      if (!r.Cancelled()) info.log().Warn("Copying the upstream response failed", log::Err(*wr->err));
      co_return;
    }
    if (!resp.body->ready()) {
      // The upstream is pausing: what was gathered goes out now rather than after its next
      // bytes, which for an event stream may be minutes away.
      if (Result<void> fl = co_await sw.Flush(); !fl) {
        if (!r.Cancelled()) info.log().Warn("Copying the upstream response failed", log::Err(fl.error()));
        co_return;
      }
    }
    now = resp.body->try_read_some(asio::buffer(buf.data(), kCopyBufferSize));
    if (!now) {
      Result<std::size_t> later = co_await read();
      now = std::move(later);
    }
    n = std::move(*now);
    if (!n) {
      if (r.Cancelled()) co_return;
      // Ending the response normally would hand the caller a part as if it were the whole.
      info.log().Warn("Copying the upstream response failed", log::Err(n.error()));
      throw AbortResponse();
    }
  }
}

// Everything before the upstream call: routing, the API key, the token, the caller's body
// where it is read whole, the outbound request, which is built in `ob`. False when the request
// was refused (the refusal already answered) or the caller left. A coroutine of its own, so
// that none of this state is kept in a frame while the upstream answers.
awaitable<bool> prepareOutbound(const RelayDeps& d, requestInfo& info, const Routed& routed, Request& r,
                                statusWriter& sw, std::shared_ptr<CallerBody>& callerBody,
                                std::optional<Outbound>& ob) {
  // Every refusal is answered through one variable, so that its parts take one place in the
  // frame however many ways there are to refuse.
  std::optional<Refusal> refusal = admit(d, routed, r);
  if (refusal) {
    co_await refuse(info, sw, *refusal);
    co_return false;
  }
  const config::Config& cfg = *routed.cfg;
  const config::RelayConfig& rc = cfg.Relay;

  // A TRACE is answered with the request as the upstream received it, and the relay's request
  // carries the token: relayed, it would hand the token to a caller who holds none. RFC 9110
  // forbids a client to put credentials in a TRACE for that reason.
  const std::string method = relayMethod(rc.Method, r.Method());
  if (method == "TRACE") {
    // A 405 names what may be asked instead: everything but TRACE is relayed.
    sw.Header().set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    refusal = Refusal{405, "method_not_allowed", "TRACE requests are not relayed", std::nullopt};
    co_await refuse(info, sw, *refusal);
    co_return false;
  }

  // The fixed token is used where it is, not copied; one from the token source is kept here
  // while the request is built.
  std::string_view accessToken = rc.FixedToken;
  std::string sourced;
  if (rc.FixedToken.empty()) {
    auto awaited = co_await awaitAccessToken(d, info, routed, r);
    if (!awaited) {
      if (!awaited.error()) co_return false;
      refusal = std::move(awaited.error());
      co_await refuse(info, sw, *refusal);
      co_return false;
    }
    sourced = std::move(*awaited);
    accessToken = sourced;
  }

  const std::string_view inType = firstValue(r.Header(), "Content-Type");
  const BodyKind kind = bodyKind(method, inType);
  std::string body;
  if (kind != BodyKind::kOther) {
    auto read = co_await r.ReadAll();
    if (!read) {
      refusal = bodyReadRefusal(read.error());
      co_await refuse(info, sw, *refusal);
      co_return false;
    }
    body = std::move(*read);
  }

  refusal = buildOutbound(d, info, r, cfg, accessToken, method, kind, inType, body, ob.emplace());
  if (refusal) {
    ob.reset();
    co_await refuse(info, sw, *refusal);
    co_return false;
  }
  if (ob->streamed) {
    callerBody = std::make_shared<CallerBody>(r, co_await asio::this_coro::executor);
    ob->req.body = StreamedBody{callerBody, r.ContentLength()};
  }
  co_return true;
}

}  // namespace

const TokenHooks& relayTokenHooks() {
  static const TokenHooks hooks{
      [](const token::Token& t) { return t.AccessToken; },
      token::ErrTokenWaitTimeout(),
      [](const Error& e) { return token::IsPermanent(e); },
  };
  return hooks;
}

Failure tokenFailure(const Error& err, const TokenHooks& hooks) noexcept {
  if (hooks.waitTimeout && err.Is(*hooks.waitTimeout)) {
    return {503, "token_unavailable", "Timed out waiting for an access token; try again later"};
  }
  if (hooks.isPermanent && hooks.isPermanent(err)) {
    return {500, "token_error", "Could not obtain an access token"};
  }
  return {503, "token_unavailable", "Could not obtain an access token; try again later"};
}

Failure upstreamFailure(const Error& err, const std::optional<Error>& destinationNotAllowed) noexcept {
  if (isTimeout(err)) return {504, "upstream_timeout", "The upstream service did not respond in time"};
  if (destinationNotAllowed && err.Is(*destinationNotAllowed)) {
    return {403, "destination_blocked", "The target address is not allowed"};
  }
  if (err.Is(ErrRedirectBlocked())) {
    return {502, "redirect_blocked", "The upstream service redirected to a location that is not allowed"};
  }
  return {502, "upstream_error", "The upstream request failed"};
}

awaitable<void> writeBodyReadError(ResponseWriter& w, requestInfo& info, const Error& err) {
  Refusal f = bodyReadRefusal(err);
  co_await refuse(info, w, f);
}

awaitable<Result<std::shared_ptr<const token::Token>>> routeToken(Request& r, const Route& route) {
  const std::int64_t configured = route.Config ? route.Config->TokenWaitTimeout : 0;
  const auto wait = configured > 0 ? std::chrono::seconds(configured) : std::chrono::seconds(30);
  auto [ctx, cancel] = util::WithTimeout(r.Context(), wait);
  auto res = co_await route.Tokens->Token(ctx);
  cancel();
  co_return res;
}

awaitable<void> serveRelay(const RelayDeps& d, Request& r, ResponseWriter& w) {
  statusWriter sw(w);
  requestInfo info(d.sinks, r, sw);

  Routed routed;
  if (d.router != nullptr) {
    auto route = d.router->Route(r);
    if (route) {
      routed.cfg = route->Config;
      routed.route = std::move(*route);
    } else {
      routed.err = route.error();
    }
  } else {
    routed.err = Error::New("no router");
  }
  if (!routed.cfg && d.live) routed.cfg = d.live();
  if (!routed.cfg && !routed.err) routed.err = Error::New("the route has no configuration");
  const config::Config& cfg = routed.cfg ? *routed.cfg : emptyConfig();

  // finish runs on every way out: a departed caller makes the awaited operations throw
  // "operation aborted", which is the expected end of such a request and not an error.
  std::exception_ptr failure;
  std::shared_ptr<CallerBody> callerBody;
  // The exchange and its answer run in this frame rather than a coroutine of their own: one
  // frame fewer to allocate, enter and leave on every request; this one waits for the upstream
  // either way.
  try {
    std::optional<Outbound> ob;
    if (co_await prepareOutbound(d, info, routed, r, sw, callerBody, ob)) {
      const config::RelayConfig& rc = routed.cfg->Relay;
      // Most configurations never follow: they skip keeping the request for later hops. Two
      // statements, not one co_await of a conditional expression: g++ 12 destroyed the chosen
      // awaitable twice.
      // The request moves into the exchange's operation when that is made; what is left of it
      // here goes before the wait for the upstream, while it is still in cache. Left to the end
      // of the block, it was read again cold: with a thousand callers about five cache lines
      // fetched from memory a request.
      Result<OutboundResponse> res;
      OutboundClient& client = *ob->client;
      if (rc.FollowRedirects) {
        auto exchange = exchangeFollowing(d, rc, client, std::move(ob->req));
        ob.reset();
        res = co_await std::move(exchange);
      } else {
        // A redirect answer is the result as it came, whatever its Location holds: the relay
        // does not follow it, so it has no reason to read it.
        auto exchange = client.async_exchange(std::move(ob->req), use_awaitable);
        ob.reset();
        res = co_await std::move(exchange);
      }
      if (res) {
        co_await relayAnswer(d, info, r, sw, *res);
      } else if (r.Cancelled()) {
        info.log().Debug("Request cancelled by the client");
      } else {
        const Error& err = res.error();
        Refusal refusal;
        if (IsMaxBytesError(err)) {
          refusal = bodyReadRefusal(err);
        } else if (callerBody && callerBody->failure()) {
          refusal = bodyReadRefusal(*callerBody->failure());
        } else {
          refusal = refusalOf(upstreamFailure(err, d.egress.destinationNotAllowed), err);
        }
        co_await refuse(info, sw, refusal);
      }
    }
  } catch (const boost::system::system_error& e) {
    if (!(r.Cancelled() && e.code() == asio::error::operation_aborted)) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The exchange is over, but a read of the caller's body may still be running against the
  // request; it must end before the request does. A departed caller cancelled this task, so
  // the wait starts from a fresh cancellation state.
  // Once the exchange is over nobody wants the rest of the body: a caller that stalls its
  // upload would otherwise hold its answer until the read timeout (a time limit of 2 s answered
  // after 10, and called the upstream's fault; an upstream that answered before reading the
  // body had its answer held as long). The connection closes after the answer.
  if (callerBody && callerBody->reading()) {
    r.AbandonBody();
    co_await asio::this_coro::reset_cancellation_state();
    co_await callerBody->drain();
  }
  if (failure && !r.Cancelled()) sw.failedBeforeAnswer();
  info.finish(sw, cfg);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::relay

namespace corvane::relay {

std::shared_ptr<const RelayDeps> Server::makeRelayDeps() {
  auto d = std::make_shared<RelayDeps>();
  d->router = &router();
  d->live = [this] { return live(); };
  d->sinks.audit = options().Audit.get();
  d->sinks.metrics = metrics();
  d->token = relayTokenHooks();
  return d;
}

boost::asio::awaitable<void> Server::relayHandler(Request& r, ResponseWriter& w) { return serveRelay(*relay_deps_, r, w); }

}  // namespace corvane::relay
