#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/util/format.hpp"
#include "token/internal.hpp"
#include "token/token.hpp"

namespace corvane::token {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Idle handles kept for reuse; each holds its own connection cache, so a renewal thread that
// takes one back usually finds its connection to the token endpoint still open.
constexpr std::size_t kMaxIdleHandles = 8;

// The marker that Exchange attaches as a cause when its own limit runs out, and that IsTimeout
// looks for.
const Error& errTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

bool isTchar(char c) {
  // The cast matters: passing a negative char to isalnum is undefined behaviour, and bytes above
  // 127 are negative where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTchar); }

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The URL as error texts may show it: no user information, no query, no fragment, since any
// of them may carry a credential.
std::string displayURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string out;
  if (u->has_scheme()) out += std::string(u->scheme()) + ":";
  if (u->has_authority()) out += "//" + std::string(u->encoded_host_and_port());
  out += std::string(u->encoded_path());
  return out;
}

std::string hostOf(const boost::urls::url_view& u) { return std::string(u.encoded_host_and_port()); }

constexpr int kMaxRedirects = 10;

const Error& errRedirectBlocked() {
  static const Error e = Error::New("redirect blocked");
  return e;
}

// Where a redirect from the token endpoint may lead: to the endpoint's own host and port, over
// http or https, never from https down to http. The request carries the client's credentials
// (in its body or its headers), and those are for that endpoint alone.
Result<std::string> nextHop(const boost::urls::url_view& first, const std::string& firstHost, std::string_view current,
                            std::string_view location, int hops) {
  const auto blocked = [](const std::string& why) {
    return Fail(Error::WithCauses(fmt::format("{}: {}", errRedirectBlocked().message(), why), {errRedirectBlocked()}));
  };
  if (hops >= kMaxRedirects) return Failf("stopped after {} redirects", kMaxRedirects);
  auto next = boost::urls::parse_absolute_uri(location);
  if (!next) return Failf("failed to parse Location header {}: {}", util::Quote(displayURL(location)), next.error().message());
  const std::string scheme = std::string(next->scheme());
  if (next->scheme_id() != boost::urls::scheme::http && next->scheme_id() != boost::urls::scheme::https) {
    return blocked(fmt::format("unsupported scheme {}", util::Quote(scheme)));
  }
  auto now = boost::urls::parse_absolute_uri(current);
  if (now && now->scheme_id() == boost::urls::scheme::https && next->scheme_id() == boost::urls::scheme::http) {
    return blocked(fmt::format("https to http downgrade to {}", hostOf(*next)));
  }
  if (!equalFold(hostOf(*next), firstHost)) {
    return blocked(fmt::format("host {} differs from the token endpoint {}", util::Quote(hostOf(*next)),
                               util::Quote(hostOf(first))));
  }
  return std::string(location);
}

// "Post", "Get": how a failed exchange names its method.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

bool hasHeaderFold(const HTTPRequest& req, std::string_view name) {
  return std::any_of(req.Headers.begin(), req.Headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// As the relay's own outbound client does: gzip is asked for, and decoded, only when the request
// leaves the encoding open. A request that names its own Accept-Encoding gets the answer as sent.
bool asksForGzipItself(const HTTPRequest& req) {
  return req.Method != "HEAD" && !hasHeaderFold(req, "Accept-Encoding") && !hasHeaderFold(req, "Range");
}

// Starts the message of every error Exchange returns once checkRequest has passed. It goes through
// displayURL, so use it instead of putting req.URL into a message.
std::string errorPrefix(const HTTPRequest& req) {
  return fmt::format("{} {}", methodWord(req.Method), util::Quote(displayURL(req.URL)));
}

// What onBody gathers for one exchange. The body never grows beyond max, so the subtraction in
// onBody cannot wrap; capped records that the transfer was stopped on purpose.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool capped = false;
};

// With max 10 and 8 bytes held, a chunk of 5 leaves room for 2: those are appended, capped is set
// and 0 is returned, which libcurl reports as CURLE_WRITE_ERROR. A chunk that fills the room
// exactly is accepted as normal, and only further data sets capped.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = sink->max - sink->body.size();
  if (len <= room) {
    sink->body.append(data, len);
    return len;
  }
  // Enough read: a short count ends the transfer, and the caller knows why.
  sink->body.append(data, room);
  sink->capped = true;
  return 0;
}

// A nonzero result makes libcurl abort the transfer. Exchange then finds the context ended and
// reports the context's error instead of libcurl's.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const util::Context*>(user)->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Frees the whole chain from the node it is given, so an Slist must always hold the head.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Exchange may run on several threads because each call has a handle to itself; libcurl forbids
// using one easy handle from two threads at once. opts_ is read without the lock, so proxyFor must
// bear concurrent calls.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)) {}

  Result<HTTPResponse> Exchange(const util::Context& ctx, const HTTPRequest& req, nanoseconds timeout,
                                std::size_t maxBody) override;

 private:
  Easy take();
  void give(Easy h);
  [[nodiscard]] Result<Slist> headerList(const HTTPRequest& req) const;

  TransportOptions opts_;
  // Guards idle_ alone and is never held during a transfer.
  std::mutex mu_;
  std::vector<Easy> idle_;
};

// Takes the handle returned last, the one whose connections are likeliest to be still open. A new
// handle is created outside the lock and may be null, which the caller must check.
Easy CurlTransport::take() {
  {
    const std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Easy h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return Easy(curl_easy_init());
}

void CurlTransport::give(Easy h) {
  // A reset keeps the handle's open connections and caches, and drops every option.
  curl_easy_reset(h.get());
  // The reset above also removes the pointers to Exchange's local buffers, so it has to come
  // before another thread can take the handle. When the pool is full, h is destroyed after the
  // lock is released, so closing its connections holds up nobody.
  const std::lock_guard lk(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<Slist> CurlTransport::headerList(const HTTPRequest& req) const {
  // A later value of a name replaces an earlier one, whatever the letter case.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  for (const auto& [name, value] : req.Headers) {
    auto same = [&](const auto& h) { return equalFold(h.first, name); };
    if (auto it = std::find_if(headers.begin(), headers.end(), same); it != headers.end()) {
      it->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    lines.push_back(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  // The request carries only what its settings say: libcurl would add a form Content-Type to
  // every POST, even an empty one, and an Expect to large bodies.
  if ((req.Body || req.Method == "POST") && !hasHeaderFold(req, "Content-Type")) lines.emplace_back("Content-Type:");
  if (!hasHeaderFold(req, "Expect")) lines.emplace_back("Expect:");

  Slist list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Failf("{}: out of memory", errorPrefix(req));
    (void)list.release();
    list.reset(next);
  }
  return list;
}

Result<HTTPResponse> CurlTransport::Exchange(const util::Context& ctx, const HTTPRequest& req, nanoseconds timeout,
                                             std::size_t maxBody) {
  if (Result<void> ok = checkRequest(req); !ok) return Fail(ok.error());
  const std::string prefix = errorPrefix(req);
  if (std::optional<Error> e = ctx.Err()) return Fail(Error::Wrap(prefix, *e));

  // The context's deadline, when nearer, bounds the exchange too; it is then the context's error
  // that is reported.
  nanoseconds limit = timeout > nanoseconds(0) ? timeout : nanoseconds(milliseconds(1));
  bool deadlineBinds = false;
  if (std::optional<util::SteadyTime> deadline = ctx.Deadline()) {
    const nanoseconds left = std::max<nanoseconds>(*deadline - std::chrono::steady_clock::now(), milliseconds(1));
    deadlineBinds = left < limit;
    limit = std::min(limit, left);
  }

  Result<Slist> headers = headerList(req);
  if (!headers) return Fail(headers.error());
  Easy h = take();
  if (!h) return Failf("{}: cannot create a libcurl handle", prefix);
  CURL* c = h.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{.body = {}, .max = maxBody, .capped = false};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, hop by hop: libcurl would follow one to any host and scheme,
  // and send a 307's body, which holds the client secret or the password, there again.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane");
  // libcurl then sends "Accept-Encoding: gzip" and hands the body over decoded, so the body cap
  // counts decoded bytes.
  if (asksForGzipItself(req)) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!opts_.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  std::string proxy;
  if (opts_.proxyFor) {
    // An empty proxy, and an empty exclusion list, keep libcurl from consulting the environment
    // itself (it would apply no_proxy again to the proxy chosen here). Every hop stays on the
    // first URL's host, so the choice made for it holds for all of them.
    proxy = opts_.proxyFor(req.URL);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

  static const char kEmpty[] = "";
  const auto firstURL = boost::urls::parse_absolute_uri(req.URL);  // checkRequest parsed it already
  const std::string firstHost = hostOf(*firstURL);
  const auto stopAt = std::chrono::steady_clock::now() + limit;
  std::string url = req.URL;
  std::string method = req.Method;
  bool withBody = req.Body.has_value();
  for (int hops = 0;; ++hops) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    const nanoseconds left = std::max<nanoseconds>(stopAt - std::chrono::steady_clock::now(), milliseconds(1));
    const auto leftMs = std::chrono::ceil<milliseconds>(left).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(leftMs, LONG_MAX)));
    const char* body = withBody ? req.Body->data() : kEmpty;
    const auto bodySize = static_cast<curl_off_t>(withBody ? req.Body->size() : 0);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // back to a plain GET, whatever the last hop was
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || withBody) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (withBody) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
      }
    }
    sink.body.clear();
    sink.capped = false;
    errbuf[0] = '\0';

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      give(std::move(h));
      if (std::optional<Error> e = ctx.Err()) return Fail(Error::Wrap(prefix, *e));
      // libcurl counts whole milliseconds and may give up a moment before the deadline itself.
      if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
        return Fail(Error::Wrap(prefix, util::ErrDeadlineExceeded()));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Fail(Error::WithCauses(
            fmt::format("{}: timeout after {}: {}", prefix, util::FormatDuration(timeout), detail), {errTimeout()}));
      }
      // Through a proxy libcurl connects to nothing else, and its text names only an address.
      if (!proxy.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
        return Failf("{}: proxyconnect tcp: {}", prefix, detail);
      }
      return Failf("{}: {}", prefix, detail);
    }

    // libcurl resolves the Location against the URL of this hop; without one the answer is the
    // result, like any other.
    char* location = nullptr;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect) curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      HTTPResponse resp;
      resp.Status = static_cast<int>(status);
      char* contentType = nullptr;
      curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
      if (contentType != nullptr) resp.ContentType = contentType;
      resp.Body = std::move(sink.body);
      give(std::move(h));
      return resp;
    }
    Result<std::string> next = nextHop(*firstURL, firstHost, url, location, hops);
    if (!next) {
      give(std::move(h));
      return Fail(Error::Wrap(prefix, next.error()));
    }
    url = std::move(*next);
    // 301, 302 and 303 go on as a GET without the body (a HEAD stays a HEAD); 307 and 308
    // repeat the method and the body.
    if (status != 307 && status != 308) {
      if (method != "HEAD") method = "GET";
      withBody = false;
    }
  }
}

}  // namespace

// Refuses a request before any handle or connection is used. The absolute form requires a scheme
// and admits no fragment, so a URL with "#" fails to parse here.
Result<void> checkRequest(const HTTPRequest& req) {
  if (!isToken(req.Method)) return Failf("invalid method {}", util::Quote(req.Method));
  auto u = boost::urls::parse_absolute_uri(req.URL);
  if (!u) return Failf("parse {}: {}", util::Quote(displayURL(req.URL)), u.error().message());
  if (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) {
    return Failf("unsupported protocol scheme {}", util::Quote(u->scheme()));
  }
  if (u->encoded_host().empty()) return Failf("{}: no host in request URL", util::Quote(displayURL(req.URL)));
  for (const auto& [name, value] : req.Headers) {
    if (!isToken(name)) return Failf("invalid header field name {}", util::Quote(name));
    // The length 3 is needed for the NUL to be searched for; a plain literal would end before it.
    // A line break in a value could start another header.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Failf("invalid header field value for {}", util::Quote(name));
    }
  }
  return {};
}

std::shared_ptr<Transport> NewCurlTransport(TransportOptions opts) {
  static std::once_flag once;
  // Runs before the first transport exists, so no exchange thread sets off libcurl's implicit
  // global initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>(std::move(opts));
}

// One pool serves all users of the default. Its options have no proxyFor, so the proxy comes from
// the environment.
std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = NewCurlTransport({});
  return t;
}

// Covers both ways time can run out in Exchange: its own limit and the context's deadline. A
// cancelled context is not a timeout.
bool IsTimeout(const Error& err) { return err.Is(errTimeout()) || err.Is(util::ErrDeadlineExceeded()); }

}  // namespace corvane::token
