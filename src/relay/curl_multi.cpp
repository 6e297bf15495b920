// libcurl's multi interface on an Asio event loop.
//
// libcurl tells us through its socket callback which descriptors to watch and through its timer
// callback when to wake it; we wait with Asio and call curl_multi_socket_action. Three rules keep
// this sound:
//  - nothing calls back into libcurl from inside one of its callbacks: work that needs libcurl
//    (a 0 timeout, resuming a paused transfer, completing a caller) is posted;
//  - a pending wait owns its per-socket state through a shared pointer and the client only
//    through a weak one, so a wait that finishes after a REMOVE or after the client is gone
//    finds out and does nothing;
//  - descriptors belong to libcurl: we only ever release them from Asio, never close them.
#include "relay/curl_multi.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/outbound.hpp"

namespace corvane::relay {

namespace {

using outbound::ExchangePending;
using outbound::excerpt;
using outbound::GzipDecoder;
using outbound::ReadPending;

// Response bytes held for a reader that has not asked for them; past this the transfer pauses.
// libcurl hands over at most CURL_MAX_WRITE_SIZE at a time, so the hold stays below
// kHighWater + 16 KiB, and a gzip body is inflated only into the reader's own buffer.
constexpr std::size_t kHighWater = 64 * 1024;
// The buffer a streamed request body is read into.
constexpr std::size_t kUploadChunk = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// A descriptor libcurl asked us to watch.
struct SocketWatch {
  SocketWatch(asio::io_context& ioc, curl_socket_t s) : sd(ioc), fd(s) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;
  bool writing = false;
  bool removed = false;

  void release() {
    removed = true;
    if (sd.is_open()) sd.release();  // libcurl closes it, or keeps it for reuse
  }
};

/// The read side of a streamed request body. Shared with the pending source read, so that the
/// buffer the source writes into outlives an aborted transfer.
struct UploadPipe {
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> declared;
  std::uint64_t produced = 0;
  // Not zeroed: only what the source writes is ever read, and zeroing 64 KiB per upload showed
  // in profiles.
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kUploadChunk);
  std::size_t len = 0;
  std::size_t off = 0;
  bool reading = false;
  bool eof = false;
  std::optional<Error> error;
  asio::cancellation_signal cancel;

  void accept(const Result<std::size_t>& r) {
    if (!r) {
      error = r.error();
      return;
    }
    if (*r == 0) {
      eof = true;
      if (declared && produced != *declared) {
        error = Error::New(fmt::format("request body ended after {} of its {} declared bytes", produced, *declared));
      }
      return;
    }
    len = std::min(*r, kUploadChunk);
    produced += len;
    if (declared && produced > *declared) {
      error = Error::New(fmt::format("request body is longer than its declared {} bytes", *declared));
    }
  }
};

bool isDigits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error curlError(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WithCauses(std::move(text), {ErrNetworkTimeout()});
  return Error::New(std::move(text));
}

class Transfer;

/// What the relay knows of a kept connection libcurl is about to reuse.
enum class KeptState { NotHTTP1, CleanHTTP1, DirtyHTTP1 };

/// What arrived at the end of one TLS connection. libcurl 7.88 takes a TCP end without TLS
/// close_notify for the stream's clean end, so an answer delimited by the connection's end and
/// cut by a close (or by a FIN that anyone on the path can send) would reach the caller whole.
/// Shared by the connection's SSL_CTX and the transfers that use the connection.
struct TlsEnd {
  bool closeNotify = false;
};

int tlsEndIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<TlsEnd>*>(ptr);
      });
  return index;
}

std::shared_ptr<TlsEnd>* tlsEndData(const SSL_CTX* ctx) {
  return ctx != nullptr ? static_cast<std::shared_ptr<TlsEnd>*>(SSL_CTX_get_ex_data(ctx, tlsEndIndex())) : nullptr;
}

void noteAlert(const SSL* ssl, int where, int ret) {
  // Only the peer's alert counts: libcurl's own close_notify, on its way out, is a write alert.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  if (auto* end = tlsEndData(SSL_get_SSL_CTX(ssl))) (*end)->closeNotify = true;
}

// libcurl 7.88 makes an SSL_CTX for every connection, so the context's data is the connection's.
CURLcode watchTlsEnd(CURL*, void* sslctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (tlsEndIndex() >= 0 && tlsEndData(ctx) == nullptr) {
    SSL_CTX_set_ex_data(ctx, tlsEndIndex(), new std::shared_ptr<TlsEnd>(std::make_shared<TlsEnd>()));
    SSL_CTX_set_info_callback(ctx, &noteAlert);
  }
  return CURLE_OK;
}

std::shared_ptr<TlsEnd> tlsEndOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return nullptr;
  }
  auto* end = tlsEndData(SSL_get_SSL_CTX(static_cast<SSL*>(info->internals)));
  return end != nullptr ? *end : nullptr;
}

}  // namespace

class CurlClient::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::io_context& ioc, TransportSettings settings);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  asio::any_io_executor executor() const { return ioc_.get_executor(); }
  void start(OutboundRequest request, ExchangeHandler handler);
  void remove(Transfer& t);
  void shutdown();
  bool insideCurl() const noexcept { return inCurl_ > 0; }
  /// An easy handle for a new transfer: a reset one from earlier transfers when there is one.
  CURL* takeEasy();
  /// Takes back the handle of a transfer that left the multi handle cleanly.
  void recycle(CURL* easy) noexcept;
  Stats stats() const noexcept { return {transfers_.size(), sockets_.size()}; }

  /// True when the kept HTTP/1 connection with these addresses holds bytes nobody asked for, or
  /// has been closed by the upstream: taking its next bytes for an answer would hand a caller
  /// another's answer.
  KeptState keptState(const char* primaryIP, int primaryPort, const char* localIP, int localPort) const;
  static int onCloseSocket(void* clientp, curl_socket_t s);

 private:
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  /// Remembers the connection a finished transfer leaves in libcurl's cache.
  void noteKept(CURL* easy);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);

  void watch(curl_socket_t s, int what);
  void unwatch(curl_socket_t s);
  void arm(const std::shared_ptr<SocketWatch>& w);
  void ready(const std::shared_ptr<SocketWatch>& w, int bit, const boost::system::error_code& ec);
  void setTimer(long timeoutMs);
  void act(curl_socket_t s, int bits);
  /// Keeps libcurl's cache at the transfers in flight plus the idle limit.
  void limitIdle();
  void drain();

  asio::io_context& ioc_;
  const TransportSettings settings_;
  const ProxySelector proxies_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  bool timeoutPosted_ = false;
  int inCurl_ = 0;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  // libcurl's pre-request callback names a reused connection by its addresses only; these find
  // its descriptor, and whether it last spoke HTTP/1 (an HTTP/2 one may hold frames unasked).
  struct Kept {
    curl_socket_t fd = CURL_SOCKET_BAD;
    bool http1 = false;
  };
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<curl_socket_t, std::string> keptKey_;
  // A fresh easy handle costs a large zeroed allocation plus a 16 KiB receive buffer on its
  // first transfer; reset ones keep the buffer. Bounded, so a burst does not pin its peak.
  static constexpr std::size_t kMaxIdleEasy = 256;
  std::vector<CURL*> idleEasy_;
};

namespace {

/// One exchange: its easy handle, the request body it sends and the response it receives.
/// Owned by the client while libcurl runs it, and by the ResponseBody afterwards.
class Transfer final : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::weak_ptr<CurlClient::Core> core, asio::any_io_executor ex) : core_(std::move(core)), ex_(std::move(ex)) {
    errbuf_[0] = '\0';
  }
  ~Transfer() { cleanupEasy(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] Result<void> configure(OutboundRequest& req, const TransportSettings& s, const ProxySelector& proxies);
  CURL* easy() const noexcept { return easy_; }
  const std::string& context() const noexcept { return context_; }
  const asio::any_io_executor& executor() const noexcept { return ex_; }

  void begin(ExchangePending pending);
  void attached() noexcept { attached_ = true; }
  void detachedByCore() noexcept { attached_ = false; }
  void fail(const Error& err);
  void finish(CURLcode rc);
  void abort(const Error& why);
  void cancel();

  // ResponseBody side.
  void read(asio::mutable_buffer buf, ReadPending pending);
  void abandon();
  std::size_t buffered() const noexcept { return inbox_.size() - inboxOff_; }
  bool paused() const noexcept { return recvPaused_; }
  // Held compressed bytes may not yet decode to anything, so only plain ones count.
  bool readReady() const noexcept { return done_ || (buffered() > 0 && !gzip_); }

 private:
  static std::size_t onHeaderData(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t onBodyData(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t onUploadData(char* buf, std::size_t size, std::size_t n, void* userp);
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int onPrereq(void* clientp, char* primaryIP, char* localIP, int primaryPort, int localPort);

 public:
  /// True once: the transfer was stopped before its request went out, because the kept
  /// connection libcurl chose for it was dirty. It can start again on a new connection.
  bool takeDirtyReuse() noexcept {
    if (dirtyReuse_) prereqs_ = 0;
    return std::exchange(dirtyReuse_, false);
  }
  void resetError() noexcept { errbuf_[0] = '\0'; }

 private:

  bool headerLine(std::string_view line);
  bool statusLine(std::string_view line);
  bool endOfHeaders();
  std::size_t bodyData(const char* data, std::size_t n);
  std::size_t uploadData(char* buf, std::size_t cap);
  curl_socket_t openSocket(curlsocktype purpose, const curl_sockaddr& addr);

  void scheduleDeliver();
  void deliver();
  void completeHeaders();
  void pump();
  void resumeIfRoom();
  void applyPause();
  void pullSource();
  void sourceReady();
  /// Takes the handle out of the multi handle; `reusable` lets the next transfer have it.
  void detach(bool reusable);
  void cleanupEasy() noexcept;

  std::weak_ptr<CurlClient::Core> core_;
  asio::any_io_executor ex_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool proxied_ = false;  // the transfer goes through a proxy
  bool attached_ = false;

  std::string context_;  // "<METHOD> \"<url>\"", the prefix of every error of this exchange
  std::string fixedBody_;
  std::shared_ptr<UploadPipe> upload_;
  bool pullPosted_ = false;
  bool askedGzip_ = false;
  std::size_t maxHeaderBytes_ = 0;
  const ConnectGuard* guard_ = nullptr;  // the client's; only used while libcurl runs the transfer
  std::optional<Error> failure_;  // why a callback stopped the transfer
  bool dirtyReuse_ = false;
  bool tls_ = false;
  bool headRequest_ = false;
  std::shared_ptr<TlsEnd> tlsEnd_;  // of the connection the request went out on
  bool http1Answer_ = false;
  bool closeDelimited_ = false;     // the answer ends with its connection
  bool repeatable_ = true;         // the method may reach the upstream twice
  int prereqs_ = 0;                // requests libcurl was about to send in this attempt
  bool lastOnKeptHTTP1_ = false;   // and the last of them went on a kept HTTP/1 connection

  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::size_t headerBytes_ = 0;
  bool headersComplete_ = false;
  bool headersDelivered_ = false;
  std::unique_ptr<GzipDecoder> gzip_;

  std::string inbox_;
  std::size_t inboxOff_ = 0;
  bool recvPaused_ = false;
  bool sendPaused_ = false;
  bool discarding_ = false;  // being removed: what libcurl still hands over is dropped
  bool done_ = false;
  std::optional<Error> bodyError_;
  bool deliverPosted_ = false;

  ExchangePending onHeaders_;
  ReadPending onRead_;
  asio::mutable_buffer readBuf_;
};

using CurlBody = outbound::PulledBody<Transfer>;

}  // namespace

namespace {

/// Cancels the exchange, or the body read, it is installed for.
struct CancelTransfer {
  std::weak_ptr<Transfer> t;
  void operator()(asio::cancellation_type_t) const {
    // Copy first: aborting clears the slot, which destroys this object.
    if (auto s = t.lock()) s->cancel();
  }
};

}  // namespace

// ---- Transfer: setting up the easy handle

Result<void> Transfer::configure(OutboundRequest& req, const TransportSettings& s, const ProxySelector& proxies) {
  const std::string method = req.method;
  context_ = method;
  repeatable_ = outbound::idempotentMethod(method);
  auto fail = [this](std::string why) { return Fail(Error::Wrap(context_, Error::New(std::move(why)))); };
  if (!validHeaderName(method)) return Fail(Error::New(fmt::format("invalid method {}", util::Quote(method))));
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return fail(fmt::format("invalid request URL: {}", parsed.error().message()));
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fail(fmt::format("unsupported protocol scheme {}", util::Quote(parsed->scheme())));
  }
  if (parsed->encoded_host().empty()) return fail("no host in request URL");
  context_ = fmt::format("{} {}", method, util::Quote(urlForErrors(*parsed)));

  using Clock = std::chrono::steady_clock;
  std::optional<long> timeoutMs;
  if (req.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*req.deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(Error::Wrap(context_, Error::WithCauses("the time limit passed before the request was sent",
                                                          {ErrNetworkTimeout()})));
    }
    timeoutMs = static_cast<long>(left.count());
  }

  bool hasAccept = false;
  bool hasExpect = false;
  bool hasType = false;
  bool hasEncoding = false;
  bool hasRange = false;
  bool hasAgent = false;
  std::vector<std::string> lines;
  lines.reserve(req.headers.size() + 4);
  for (const Header& h : req.headers) {
    if (!validHeaderName(h.name)) return fail(fmt::format("invalid header field name {}", util::Quote(h.name)));
    if (!validFieldValue(h.value)) return fail(fmt::format("invalid header field value for {}", util::Quote(h.name)));
    // The framing is libcurl's to write, from the body and the URL.
    if (equalFold(h.name, "Host") || equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding") ||
        equalFold(h.name, "Trailer")) {
      continue;
    }
    hasAccept = hasAccept || equalFold(h.name, "Accept");
    hasExpect = hasExpect || equalFold(h.name, "Expect");
    hasType = hasType || equalFold(h.name, "Content-Type");
    hasEncoding = hasEncoding || equalFold(h.name, "Accept-Encoding");
    hasRange = hasRange || equalFold(h.name, "Range");
    hasAgent = hasAgent || equalFold(h.name, "User-Agent");
    // "Name;" is libcurl's way of sending a field with an empty value.
    lines.push_back(h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value));
  }
  const bool head = method == "HEAD";
  askedGzip_ = !hasEncoding && !hasRange && !head;
  if (askedGzip_) lines.emplace_back("Accept-Encoding: gzip");
  // libcurl's own defaults that the request did not ask for: "Accept: */*", and
  // "Expect: 100-continue" on large or chunked bodies, which would stall on servers that ignore it.
  if (!hasAccept) lines.emplace_back("Accept:");
  if (!hasExpect) lines.emplace_back("Expect:");

  auto core = core_.lock();
  easy_ = core ? core->takeEasy() : curl_easy_init();
  if (easy_ == nullptr) return fail("curl_easy_init failed");
  bool ok = true;
  auto check = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  bool sendsBody = false;
  if (head) {
    check(curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L));
  } else if (auto* fixed = std::get_if<std::string>(&req.body)) {
    fixedBody_ = std::move(*fixed);
    sendsBody = true;
  } else if (auto* streamed = std::get_if<StreamedBody>(&req.body)) {
    if (!streamed->source) return fail("streamed request body without a source");
    upload_ = std::make_shared<UploadPipe>();
    upload_->source = streamed->source;
    upload_->declared = streamed->length;
    sendsBody = true;
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    sendsBody = true;  // with "Content-Length: 0", which many servers expect for these methods
  }
  if (upload_) {
    check(curl_easy_setopt(easy_, CURLOPT_POST, 1L));
    check(curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onUploadData));
    check(curl_easy_setopt(easy_, CURLOPT_READDATA, static_cast<void*>(this)));
    const curl_off_t size = upload_->declared ? static_cast<curl_off_t>(*upload_->declared) : curl_off_t{-1};
    check(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, size));
  } else if (sendsBody) {
    check(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fixedBody_.size())));
    check(curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, fixedBody_.c_str()));
  } else if (!head) {
    check(curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
  }
  // A body makes libcurl add "Content-Type: application/x-www-form-urlencoded" unless told not to.
  if (sendsBody && !hasType) lines.emplace_back("Content-Type:");
  const bool defaultMethod = head || (method == "GET" && !sendsBody) || (method == "POST" && sendsBody);
  if (!defaultMethod) check(curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str()));

  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headerList_, line.c_str());
    if (next == nullptr) return fail("out of memory building the request headers");
    headerList_ = next;
  }

  check(curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str()));
  check(curl_easy_setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this)));
  check(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_));
  check(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L));
  check(curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L));
  check(curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  check(curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  check(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_));
  check(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeaderData));
  check(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this)));
  check(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBodyData));
  check(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this)));
  check(curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count())));
  if (timeoutMs) check(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, *timeoutMs));
  check(curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L));
  check(curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAlive.count())));
  check(curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAlive.count())));
  check(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                         s.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1)));
  check(curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expectContinueTimeout.count())));
  check(curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleConnTimeout.count())));
  tls_ = scheme == boost::urls::scheme::https;
  headRequest_ = head;
  if (tls_) check(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &watchTlsEnd));
  if (s.caFile) {
    check(curl_easy_setopt(easy_, CURLOPT_CAINFO, s.caFile->c_str()));
    check(curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  }
  if (!hasAgent && !s.userAgent.empty()) check(curl_easy_setopt(easy_, CURLOPT_USERAGENT, s.userAgent.c_str()));

  // The proxy is always set, "" included, and the exclusion list always empty, so that libcurl
  // never reads the environment itself: it would apply no_proxy a second time, by its own rules
  // (a leading dot, lower case first), to a proxy already chosen.
  std::string proxy = req.proxy ? *req.proxy : proxies.forURL(req.url);
  // A socks5 proxy resolves the target's name itself, as the proxy environment means it.
  if (proxy.starts_with("socks5://")) proxy.insert(6, "h");
  check(curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str()));
  check(curl_easy_setopt(easy_, CURLOPT_NOPROXY, ""));
  proxied_ = !proxy.empty();

  if (s.connectGuard) {
    guard_ = &s.connectGuard;
    check(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket));
    check(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this)));
  }
  if (auto core = core_.lock()) {
    check(curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq));
    check(curl_easy_setopt(easy_, CURLOPT_PREREQDATA, static_cast<void*>(this)));
    check(curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::Core::onCloseSocket));
    check(curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core.get())));
  }
  maxHeaderBytes_ = s.maxResponseHeaderBytes;
  if (!ok) return fail("libcurl refused an option of the request");
  return {};
}

void Transfer::begin(ExchangePending pending) {
  onHeaders_ = std::move(pending);
  if (auto slot = onHeaders_.slot(); slot.is_connected()) slot.template emplace<CancelTransfer>(weak_from_this());
}

void Transfer::fail(const Error& err) {
  done_ = true;
  bodyError_ = err;
  cleanupEasy();
  if (onHeaders_) onHeaders_.complete(Result<OutboundResponse>(std::unexpected(err)));
}

// ---- Transfer: libcurl's callbacks. They only record and post; they never call into libcurl.

std::size_t Transfer::onHeaderData(char* data, std::size_t size, std::size_t n, void* userp) {
  const std::size_t len = size * n;
  return static_cast<Transfer*>(userp)->headerLine(std::string_view(data, len)) ? len : 0;
}

std::size_t Transfer::onBodyData(char* data, std::size_t size, std::size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->bodyData(data, size * n);
}

std::size_t Transfer::onUploadData(char* buf, std::size_t size, std::size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->uploadData(buf, size * n);
}

curl_socket_t Transfer::onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  return static_cast<Transfer*>(clientp)->openSocket(purpose, *addr);
}

int Transfer::onPrereq(void* clientp, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->tls_) t->tlsEnd_ = tlsEndOf(t->easy_);
  // A second request in one attempt after one on a kept HTTP/1 connection is libcurl sending
  // again, on a new connection, what the kept one took without answering. The upstream may have
  // read it and failed before its answer, so a method that may not be repeated fails instead: a
  // POST twice could be an order placed twice. (HTTP/2 says when a stream went unprocessed, and
  // libcurl sends those again too; that is left to it.)
  const bool resend = t->prereqs_++ > 0 && t->lastOnKeptHTTP1_;
  t->lastOnKeptHTTP1_ = false;
  if (resend && !t->repeatable_) {
    t->failure_ = Error::New("the upstream closed the kept connection without an answer");
    return CURL_PREREQFUNC_ABORT;
  }
  long connects = -1;
  // A new connection has nothing to be checked for; only a kept one can carry stray bytes.
  if (curl_easy_getinfo(t->easy_, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) {
    return CURL_PREREQFUNC_OK;
  }
  auto core = t->core_.lock();
  const KeptState kept = core ? core->keptState(primaryIP, primaryPort, localIP, localPort) : KeptState::NotHTTP1;
  t->lastOnKeptHTTP1_ = kept != KeptState::NotHTTP1;
  if (kept != KeptState::DirtyHTTP1) return CURL_PREREQFUNC_OK;
  t->dirtyReuse_ = true;
  return CURL_PREREQFUNC_ABORT;
}

bool Transfer::headerLine(std::string_view line) {
  if (headersComplete_) return true;  // trailers after a chunked body are not passed on
  headerBytes_ += line.size();
  if (headerBytes_ > maxHeaderBytes_) {
    failure_ = Error::New(fmt::format("response headers exceed {} bytes", maxHeaderBytes_));
    return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) return statusLine(line);
  if (status_ == 0) {
    failure_ = Error::New(fmt::format("malformed HTTP response {}", excerpt(line)));
    return false;
  }
  if (line.empty()) return endOfHeaders();
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (headers_.empty()) {
      failure_ = Error::New(fmt::format("malformed MIME header line {}", excerpt(line)));
      return false;
    }
    headers_.back().value.append(" ").append(trimSpace(line));
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) {
    failure_ = Error::New(fmt::format("malformed MIME header line {}", excerpt(line)));
    return false;
  }
  headers_.push_back({std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  return true;
}

bool Transfer::statusLine(std::string_view line) {
  const auto sp = line.find(' ');
  const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  int code = 0;
  if (rest.size() < 3 || !isDigits(rest.substr(0, 3)) || (rest.size() > 3 && rest[3] != ' ') ||
      std::from_chars(rest.data(), rest.data() + 3, code).ec != std::errc() || code < 100) {
    failure_ = Error::New(fmt::format("malformed HTTP status line {}", excerpt(line)));
    return false;
  }
  status_ = code;
  http1Answer_ = line.starts_with("HTTP/1.");
  reason_ = std::string(trimSpace(rest.substr(3)));
  headers_.clear();
  return true;
}

bool Transfer::endOfHeaders() {
  if (status_ == 101) {
    // The relay never asks to switch protocols (Upgrade is not passed on); what follows the
    // switch is no HTTP answer it could relay.
    failure_ = Error::New(std::string(outbound::kUnaskedSwitch));
    return false;
  }
  if (status_ < 200) {
    // An interim answer (100 Continue, 103 Early Hints): the final one follows.
    status_ = 0;
    reason_.clear();
    headers_.clear();
    return true;
  }
  // Framing the relay could pass on wrongly is refused here, before anything reaches the caller.
  std::string te;
  std::optional<std::string> length;
  for (const Header& h : headers_) {
    if (equalFold(h.name, "Transfer-Encoding")) {
      if (!te.empty()) te += ", ";
      te += h.value;
    } else if (equalFold(h.name, "Content-Length")) {
      const std::string_view v = trimSpace(h.value);
      if (!isDigits(v) || v.size() > 18) {
        failure_ = Error::New(fmt::format("bad Content-Length {}", excerpt(h.value)));
        return false;
      }
      if (length && *length != v) {
        failure_ = Error::New("multiple Content-Length headers with different values");
        return false;
      }
      length = std::string(v);
    }
  }
  if (!te.empty()) {
    if (!equalFold(trimSpace(te), "chunked")) {
      failure_ = Error::New(fmt::format("unsupported transfer encoding: {}", excerpt(te)));
      return false;
    }
    // Two framings, which a peer could read differently: refused, as our own client does.
    if (length) {
      failure_ = Error::New("Content-Length beside Transfer-Encoding");
      return false;
    }
  }
  if (askedGzip_) gzip_ = outbound::gzipFor(status_, headers_);
  closeDelimited_ = http1Answer_ && te.empty() && !length && !headRequest_ && status_ != 204 && status_ != 304;
  headersComplete_ = true;
  scheduleDeliver();
  return true;
}

std::size_t Transfer::bodyData(const char* data, std::size_t n) {
  if (discarding_) return n;
  if (buffered() >= kHighWater) {
    // libcurl keeps this chunk and hands it over again once the transfer is resumed.
    recvPaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (inboxOff_ == inbox_.size()) {
    inbox_.clear();
    inboxOff_ = 0;
  }
  inbox_.append(data, n);
  if (onRead_) scheduleDeliver();
  return n;
}

std::size_t Transfer::uploadData(char* buf, std::size_t cap) {
  UploadPipe& p = *upload_;
  // Checked before handing over what is buffered: bytes past the declared length must never
  // reach the upstream, which would read them as the start of another request.
  if (p.error) {
    if (!failure_) failure_ = *p.error;
    return CURL_READFUNC_ABORT;
  }
  if (p.off < p.len) {
    const std::size_t k = std::min(cap, p.len - p.off);
    std::memcpy(buf, p.buf.get() + p.off, k);
    p.off += k;
    return k;
  }
  if (p.eof) return 0;
  sendPaused_ = true;
  if (!p.reading && !pullPosted_) {
    pullPosted_ = true;
    asio::post(ex_, [w = weak_from_this()] {
      if (auto t = w.lock()) t->pullSource();
    });
  }
  return CURL_READFUNC_PAUSE;
}

curl_socket_t Transfer::openSocket(curlsocktype purpose, const curl_sockaddr& a) {
  if (purpose == CURLSOCKTYPE_IPCXN && guard_ != nullptr) {
    asio::ip::address ip;
    unsigned short port = 0;
    if (a.family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, &a.addr, std::min<std::size_t>(a.addrlen, sizeof sin));
      ip = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
      port = ntohs(sin.sin_port);
    } else if (a.family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, &a.addr, std::min<std::size_t>(a.addrlen, sizeof sin6));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      ip = asio::ip::address_v6(bytes, sin6.sin6_scope_id);
      port = ntohs(sin6.sin6_port);
    } else {
      if (!failure_) failure_ = Error::New("connection of an unknown address family refused");
      return CURL_SOCKET_BAD;
    }
    if (auto allowed = (*guard_)(ip, port); !allowed) {
      if (!failure_) failure_ = allowed.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
}

// ---- Transfer: handing results to the caller, always from a posted task

void Transfer::scheduleDeliver() {
  if (deliverPosted_) return;
  deliverPosted_ = true;
  // Strong: after the transfer has finished, the caller's pending handler may be all that is
  // left of it, and the client no longer holds it.
  asio::post(ex_, [t = shared_from_this()] { t->deliver(); });
}

void Transfer::deliver() {
  deliverPosted_ = false;
  if (onHeaders_) {
    if (headersComplete_) {
      completeHeaders();
    } else if (done_) {
      onHeaders_.complete(Result<OutboundResponse>(std::unexpected(*bodyError_)));
    }
  }
  if (onRead_ && headersDelivered_) pump();
}

void Transfer::completeHeaders() {
  OutboundResponse resp;
  resp.status = status_;
  resp.reason = std::move(reason_);
  resp.headers = std::move(headers_);
  resp.uncompressed = gzip_ != nullptr;
  resp.body = std::make_unique<CurlBody>(shared_from_this());
  headersDelivered_ = true;
  onHeaders_.complete(Result<OutboundResponse>(std::move(resp)));
}

void Transfer::pump() {
  const std::string_view avail(inbox_.data() + inboxOff_, inbox_.size() - inboxOff_);
  std::size_t produced = 0;
  if (gzip_) {
    auto step = gzip_->run(avail, readBuf_);
    if (!step) {
      abort(Error::Wrap(context_, step.error()));
      return;
    }
    inboxOff_ += step->consumed;
    produced = step->produced;
  } else if (!avail.empty()) {
    produced = std::min(avail.size(), readBuf_.size());
    std::memcpy(readBuf_.data(), avail.data(), produced);
    inboxOff_ += produced;
  }
  if (inboxOff_ == inbox_.size()) {
    inbox_.clear();
    inboxOff_ = 0;
  }
  if (produced > 0) {
    onRead_.complete(Result<std::size_t>(produced));
    resumeIfRoom();
    return;
  }
  if (!done_) {
    resumeIfRoom();
    return;
  }
  if (!bodyError_ && gzip_ && gzip_->midStream()) bodyError_ = Error::Wrap(context_, Error::New("gzip: unexpected EOF"));
  if (bodyError_) {
    onRead_.complete(Result<std::size_t>(std::unexpected(*bodyError_)));
  } else {
    onRead_.complete(Result<std::size_t>(0));
  }
}

void Transfer::resumeIfRoom() {
  if (recvPaused_ && attached_ && buffered() < kHighWater / 2) {
    recvPaused_ = false;
    applyPause();
  }
}

void Transfer::applyPause() {
  if (!attached_ || easy_ == nullptr) return;
  // May hand the chunk kept at the pause to onBodyData right here; that only records it.
  curl_easy_pause(easy_, (recvPaused_ ? CURLPAUSE_RECV : 0) | (sendPaused_ ? CURLPAUSE_SEND : 0));
}

void Transfer::pullSource() {
  pullPosted_ = false;
  if (done_ || !upload_) return;
  std::shared_ptr<UploadPipe> pipe = upload_;
  if (pipe->reading || pipe->eof || pipe->error) return;
  pipe->reading = true;
  pipe->off = 0;
  pipe->len = 0;
  auto handler = [pipe, w = weak_from_this()](Result<std::size_t> r) {
    pipe->reading = false;
    pipe->accept(r);
    if (auto t = w.lock()) t->sourceReady();
  };
  pipe->source->async_read_some(
      asio::buffer(pipe->buf.get(), kUploadChunk),
      asio::bind_cancellation_slot(pipe->cancel.slot(), asio::bind_executor(ex_, std::move(handler))));
}

void Transfer::sourceReady() {
  if (sendPaused_ && attached_) {
    sendPaused_ = false;
    applyPause();
  }
}

// ---- Transfer: the body reader, and the ends of a transfer

void Transfer::read(asio::mutable_buffer buf, ReadPending pending) {
  if (onRead_) {
    pending.complete(Result<std::size_t>(std::unexpected(Error::New("a read is already pending on this body"))));
    return;
  }
  if (buf.size() == 0) {
    pending.complete(Result<std::size_t>(0));
    return;
  }
  onRead_ = std::move(pending);
  readBuf_ = buf;
  if (auto slot = onRead_.slot(); slot.is_connected()) slot.template emplace<CancelTransfer>(weak_from_this());
  scheduleDeliver();
}

void Transfer::cancel() {
  auto core = core_.lock();
  if (core && core->insideCurl()) {
    asio::post(ex_, [w = weak_from_this()] {
      if (auto t = w.lock()) t->abort(ErrAborted());
    });
    return;
  }
  abort(ErrAborted());
}

void Transfer::abandon() {
  if (!done_ || onRead_) {
    abort(ErrAborted());
    return;
  }
  upload_.reset();
}

void Transfer::finish(CURLcode rc) {
  auto self = shared_from_this();
  detach(rc == CURLE_OK);
  done_ = true;
  if (rc != CURLE_OK) {
    Error why = failure_ ? *failure_ : curlError(rc, errbuf_);
    // Through a proxy libcurl connects to nothing else, but its text names only an address: the
    // operator must be told it is the proxy that cannot be reached, not the upstream.
    if (!failure_ && proxied_ && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
      why = Error::Wrap("proxyconnect tcp", why);
    }
    bodyError_ = Error::Wrap(context_, why);
  } else if (!headersComplete_) {
    bodyError_ = Error::Wrap(context_, Error::New("the upstream closed the connection without an answer"));
  } else if (closeDelimited_ && tlsEnd_ && !tlsEnd_->closeNotify) {
    bodyError_ = Error::Wrap(context_, Error::New("unexpected EOF: the TLS connection ended without close_notify"));
  }
  if (upload_ && upload_->reading) upload_->cancel.emit(asio::cancellation_type::terminal);
  upload_.reset();
  scheduleDeliver();
}

void Transfer::abort(const Error& why) {
  auto self = shared_from_this();
  detach(false);
  done_ = true;
  bodyError_ = why;
  inbox_.clear();
  inboxOff_ = 0;
  if (upload_ && upload_->reading) upload_->cancel.emit(asio::cancellation_type::terminal);
  upload_.reset();
  if (onHeaders_) onHeaders_.complete(Result<OutboundResponse>(std::unexpected(why)));
  if (onRead_) onRead_.complete(Result<std::size_t>(std::unexpected(why)));
}

void Transfer::detach(bool reusable) {
  if (attached_) {
    attached_ = false;
    if (auto core = core_.lock()) {
      const bool clean = reusable && !recvPaused_ && !sendPaused_;
      if (recvPaused_ && !core->insideCurl()) {
        // libcurl 7.88 frees what it kept during a pause only when it hands it over: removed
        // paused, the handle leaked it (tens of MB for an HTTP/2 stream). Resumed first, it is
        // handed over here and dropped.
        discarding_ = true;
        curl_easy_pause(easy_, sendPaused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
        recvPaused_ = false;
      }
      // A transfer taken away before its end leaves its connection to be closed once nobody
      // else uses it. On HTTP/1.1 libcurl closes it anyway; an HTTP/2 stream's reset would
      // otherwise wait on the connection until its next use, the upstream sending into a stream
      // nobody reads. (A transfer libcurl ended itself, on an error or the time limit, has been
      // through its end already: the option comes too late for it.)
      if (!reusable) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
      core->remove(*this);
      // Only a handle whose transfer ran to its end unpaused goes to the next transfer. libcurl
      // keeps what arrived during a pause in the handle itself, and curl_easy_reset leaves it
      // there: the next transfer on the handle was handed those bytes as its own answer.
      if (clean) core->recycle(std::exchange(easy_, nullptr));
    }
  }
  cleanupEasy();
}

void Transfer::cleanupEasy() noexcept {
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (headerList_ != nullptr) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
}

// ---- Core: the multi handle and its waits

CurlClient::Core::Core(asio::io_context& ioc, TransportSettings settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      proxies_(settings_.proxyEnv ? *settings_.proxyEnv : ProxyEnv::FromProcess()),
      timer_(ioc) {
  globalInit();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // No limit is wanted on connections per host, and libcurl has no per-host idle limit.
  limitIdle();
}

void CurlClient::Core::limitIdle() {
  // libcurl's cache limit counts connections in use too. Left at the idle limit, every
  // transfer that ends while more than that many run would close its connection, and a busy
  // relay would open a new connection for nearly every request. So the limit follows the
  // transfers in flight. libcurl applies it when a transfer ends, inside its own call and
  // while that transfer is still ours: hence the one taken off. 0 would mean libcurl's default.
  const long inUse = static_cast<long>(transfers_.size());
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(1L, inUse - 1 + settings_.maxIdleConns));
}

CurlClient::Core::~Core() { shutdown(); }

void CurlClient::Core::start(OutboundRequest request, ExchangeHandler handler) {
  ExchangePending pending(std::move(handler), executor());
  if (closed_) {
    pending.complete(Result<OutboundResponse>(std::unexpected(ErrAborted())));
    return;
  }
  auto t = std::make_shared<Transfer>(weak_from_this(), executor());
  if (auto r = t->configure(request, settings_, proxies_); !r) {
    pending.complete(Result<OutboundResponse>(std::unexpected(r.error())));
    return;
  }
  t->begin(std::move(pending));
  if (const CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
    t->fail(Error::Wrap(t->context(), Error::New(curl_multi_strerror(rc))));
    return;
  }
  transfers_.emplace(t.get(), t);
  limitIdle();
  t->attached();
}

void CurlClient::Core::remove(Transfer& t) {
  if (multi_ != nullptr && t.easy() != nullptr) curl_multi_remove_handle(multi_, t.easy());
  if (transfers_.erase(&t) > 0 && multi_ != nullptr) limitIdle();
}

CURL* CurlClient::Core::takeEasy() {
  if (idleEasy_.empty()) return curl_easy_init();
  CURL* e = idleEasy_.back();
  idleEasy_.pop_back();
  return e;
}

void CurlClient::Core::recycle(CURL* easy) noexcept {
  if (easy == nullptr) return;
  // Never from inside libcurl: a reset there would pull state from under the running call.
  if (closed_ || insideCurl() || idleEasy_.size() >= kMaxIdleEasy) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  idleEasy_.push_back(easy);
}

namespace {

std::string keptKeyOf(const char* primaryIP, long primaryPort, const char* localIP, long localPort) {
  return fmt::format("{}:{}>{}:{}", localIP != nullptr ? localIP : "", localPort, primaryIP != nullptr ? primaryIP : "",
                     primaryPort);
}

}  // namespace

void CurlClient::Core::noteKept(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  char* primaryIP = nullptr;
  char* localIP = nullptr;
  long primaryPort = 0, localPort = 0, version = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primaryIP);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localIP);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  std::string key = keptKeyOf(primaryIP, primaryPort, localIP, localPort);
  if (auto old = keptKey_.find(fd); old != keptKey_.end() && old->second != key) kept_.erase(old->second);
  kept_[key] = Kept{fd, version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1};
  keptKey_[fd] = std::move(key);
}

KeptState CurlClient::Core::keptState(const char* primaryIP, int primaryPort, const char* localIP,
                                      int localPort) const {
  const auto it = kept_.find(keptKeyOf(primaryIP, primaryPort, localIP, localPort));
  if (it == kept_.end() || !it->second.http1) return KeptState::NotHTTP1;
  char b = 0;
  const ssize_t r = ::recv(it->second.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? KeptState::CleanHTTP1 : KeptState::DirtyHTTP1;
}

int CurlClient::Core::onCloseSocket(void* clientp, curl_socket_t s) {
  auto* core = static_cast<Core*>(clientp);
  if (auto it = core->keptKey_.find(s); it != core->keptKey_.end()) {
    core->kept_.erase(it->second);
    core->keptKey_.erase(it);
  }
  return ::close(s);
}

void CurlClient::Core::shutdown() {
  if (closed_) return;
  closed_ = true;
  for (CURL* e : idleEasy_) curl_easy_cleanup(e);
  idleEasy_.clear();
  auto running = std::move(transfers_);
  transfers_.clear();
  for (auto& [raw, t] : running) {
    curl_multi_remove_handle(multi_, t->easy());
    t->detachedByCore();
    t->abort(ErrAborted());
  }
  // From here libcurl must not reach us: it closes its cached connections on cleanup, and the
  // descriptors are released from Asio first so that nothing waits on a closed one.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
  for (auto& [fd, w] : sockets_) w->release();
  sockets_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  ++timerGen_;
  timer_.cancel();
}

int CurlClient::Core::onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Core*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->unwatch(s);
    return 0;
  }
  // socketp is what we assigned to `s` on first sight; a mismatch means libcurl dropped it.
  auto it = self->sockets_.find(s);
  if (it != self->sockets_.end() && it->second.get() != socketp) {
    it->second->release();
    self->sockets_.erase(it);
  }
  self->watch(s, what);
  return 0;
}

void CurlClient::Core::watch(curl_socket_t s, int what) {
  std::shared_ptr<SocketWatch>& w = sockets_[s];
  if (!w) {
    w = std::make_shared<SocketWatch>(ioc_, s);
    curl_multi_assign(multi_, s, w.get());
    boost::system::error_code ec;
    w->sd.assign(s, ec);
    if (ec) {
      // Asio cannot watch it; fail the transfers on it rather than leave them waiting.
      asio::post(ioc_, [core = weak_from_this(), s] {
        if (auto c = core.lock(); c && !c->closed_) c->act(s, CURL_CSELECT_ERR);
      });
      return;
    }
  }
  w->want = what;
  arm(w);
}

void CurlClient::Core::unwatch(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  it->second->release();  // pending waits finish with operation_aborted and see `removed`
  sockets_.erase(it);
}

void CurlClient::Core::arm(const std::shared_ptr<SocketWatch>& w) {
  if (closed_ || w->removed || !w->sd.is_open()) return;
  struct Direction {
    int poll;
    bool SocketWatch::*pending;
    asio::posix::descriptor_base::wait_type wait;
    int select;
  };
  static constexpr Direction kDirections[] = {
      {CURL_POLL_IN, &SocketWatch::reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN},
      {CURL_POLL_OUT, &SocketWatch::writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT},
  };
  for (const Direction& d : kDirections) {
    if ((w->want & d.poll) == 0 || (*w).*d.pending) continue;
    (*w).*d.pending = true;
    w->sd.async_wait(d.wait, [w, d, core = weak_from_this()](const boost::system::error_code& ec) {
      (*w).*d.pending = false;
      if (auto c = core.lock()) c->ready(w, d.select, ec);
    });
  }
}

void CurlClient::Core::ready(const std::shared_ptr<SocketWatch>& w, int bit, const boost::system::error_code& ec) {
  if (closed_ || w->removed || ec == asio::error::operation_aborted) return;
  if (ec) {
    act(w->fd, CURL_CSELECT_ERR);
    return;
  }
  const int wanted = bit == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((w->want & wanted) != 0) act(w->fd, bit);
  arm(w);  // libcurl may have changed what it wants, or removed the socket, meanwhile
}

int CurlClient::Core::onTimer(CURLM*, long timeoutMs, void* userp) {
  static_cast<Core*>(userp)->setTimer(timeoutMs);
  return 0;
}

void CurlClient::Core::setTimer(long timeoutMs) {
  ++timerGen_;
  timer_.cancel();
  if (timeoutMs < 0) return;
  if (timeoutMs == 0) {
    if (!timeoutPosted_) {
      timeoutPosted_ = true;
      asio::post(ioc_, [core = weak_from_this()] {
        if (auto c = core.lock()) {
          c->timeoutPosted_ = false;
          if (!c->closed_) c->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  timer_.async_wait([core = weak_from_this(), gen = timerGen_](const boost::system::error_code& ec) {
    auto c = core.lock();
    if (!c || ec || c->closed_ || c->timerGen_ != gen) return;
    c->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlClient::Core::act(curl_socket_t s, int bits) {
  int running = 0;
  ++inCurl_;
  curl_multi_socket_action(multi_, s, bits, &running);
  --inCurl_;
  drain();
}

void CurlClient::Core::drain() {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    const CURLcode rc = m->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto it = transfers_.find(reinterpret_cast<Transfer*>(owner));
    if (it == transfers_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t->takeDirtyReuse()) {
      // Nothing of the request went out: it starts again, on a connection of its own, and the
      // dirty one, ended with the aborted attempt, is not offered again.
      curl_multi_remove_handle(multi_, easy);
      t->resetError();
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      if (curl_multi_add_handle(multi_, easy) == CURLM_OK) continue;
    }
    if (rc == CURLE_OK) noteKept(easy);
    t->finish(rc);  // removes the handle: `m` is not touched after this
  }
}

// ---- CurlClient

CurlClient::CurlClient(asio::io_context& ioc, TransportSettings settings)
    : core_(std::make_shared<Core>(ioc, std::move(settings))) {}

CurlClient::~CurlClient() { core_->shutdown(); }

CurlClient::executor_type CurlClient::get_executor() const noexcept { return core_->executor(); }

CurlClient::Stats CurlClient::stats() const noexcept { return core_->stats(); }

void CurlClient::startExchange(OutboundRequest&& request, ExchangeHandler handler) {
  core_->start(std::move(request), std::move(handler));
}

}  // namespace corvane::relay
