// HTTP/1.1 to plain-http upstreams, on Asio sockets of the loop's own io_context.
//
// libcurl formats every request head through its printf engine one byte at a time, and runs a
// per-transfer state machine built for every protocol it knows; for the relay's common case, a
// direct plain-http upstream, that was most of the cost of a relayed request. Here the head is
// appended into one string and written with the body in one call, and the answer is parsed by
// Beast's parser as it arrives, straight into the reader's buffer.
//
// One exchange holds one connection. Its pending operations (the write, the read, the timer, a
// read of the request body's source) hold the exchange through shared pointers; once the
// headers are delivered, the ResponseBody holds it too. Aborting closes the socket, so every
// pending operation ends promptly and finds the exchange done.
#include "relay/h1client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
// g++ 12 with the address sanitizer sees Beast's empty optional as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/outbound.hpp"
#include "relay/recycle.hpp"
#include "relay/sendnow.hpp"
#include "relay/shortread.hpp"

namespace corvane::relay {

using namespace std::string_view_literals;

namespace {

namespace http = boost::beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using outbound::ExchangePending;
using outbound::GzipDecoder;
using outbound::ReadPending;
using boost::system::error_code;

// The read buffer of a connection: a 16 KiB answer with its head arrives in one read. It grows
// only for a response head that does not fit; pages it never fills are never touched.
constexpr std::size_t kReadBuffer = 64 * 1024;
// The buffer a streamed request body is read into.
constexpr std::size_t kUploadChunk = 64 * 1024;

// A request head with a bearer token is over a kilobyte. One round of the event loop can end as
// many exchanges as it has events (up to 128) before the next requests start theirs.
using SpareHeads = SpareStrings<128, 512>;

/// A connection, open or kept for reuse, with the bytes read from it and not yet parsed.
struct Conn {
  explicit Conn(Executor ex) : sock(std::move(ex)) {}

  Socket sock;
  std::string key;  // "host:port": which requests may reuse it
  Clock::time_point idleSince{};
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  std::size_t cap = kReadBuffer;
  std::size_t beg = 0;  // parsed up to here
  std::size_t end = 0;  // read up to here
  bool lastShort = false;  // the last read had room left, so the loop waits for the next event

  std::string_view unparsed() const noexcept { return {buf.get() + beg, end - beg}; }
  /// Room at the end for the next read: moves what is unparsed to the front, and grows the
  /// buffer when that fills it (only a long response head needs that).
  asio::mutable_buffer room(std::size_t limit) {
    if (beg == end) beg = end = 0;
    if (end == cap && beg > 0) {
      std::memmove(buf.get(), buf.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    if (end == cap && cap < limit) {
      const std::size_t grown = std::min(cap * 2, limit);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      cap = grown;
    }
    return asio::buffer(buf.get() + end, cap - end);
  }
};

class Exchange;

}  // namespace

class H1Client::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::io_context& ioc, TransportSettings settings)
      : ex_(ioc.get_executor()),
        settings_(std::move(settings)),
        proxies_(settings_.proxyEnv ? *settings_.proxyEnv : ProxyEnv::FromProcess()),
        reaper_(ex_),
        wake_(ex_) {}
  ~Core() { shutdown(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Executor& executor() const noexcept { return ex_; }
  const TransportSettings& settings() const noexcept { return settings_; }
  const ProxySelector& proxies() const noexcept { return proxies_; }
  bool closed() const noexcept { return closed_; }

  void start(OutboundRequest&& request, ExchangeHandler handler);
  void shutdown();

  /// The most recently parked live connection for `key`, or null.
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  /// Keeps `c` for reuse, within the idle limit.
  void putIdle(std::unique_ptr<Conn> c);
  void opened() noexcept { ++opened_; }
  Stats stats() const noexcept;

  using ExchangeHook = bi::list_base_hook<bi::link_mode<bi::auto_unlink>>;
  void track(Exchange& x) noexcept;
  /// Makes sure the exchanges' time limits are looked at when `at` passes.
  void wakeAt(Clock::time_point at);

  /// The last URL's origin as parsed: a relay sends nearly every request to one upstream, and
  /// parsing the whole URL again each time cost about a twentieth of a relayed request.
  struct Origin {
    std::string prefix;  // the URL as written, up to where its path starts
    std::string host;    // a name to resolve, or empty for an address
    std::optional<asio::ip::address> address;
    unsigned short port = 80;
    std::string key;       // "host:port", the pool's key
    std::string hostLine;  // the Host header's value
  };

 private:
  void armReaper();
  void reap();
  void wake();

  Executor ex_;
  const TransportSettings settings_;
  const ProxySelector proxies_;
  Timer reaper_;
  bool reaperArmed_ = false;
  // One timer for the time limits of all exchanges, set for the earliest: nearly every exchange
  // ends long before its limit, and a timer of its own cost about a thirtieth of a relayed
  // request (the timer service looked up, a heap entry added and removed, a cancelled wait
  // run through the scheduler).
  Timer wake_;
  Clock::time_point wakeAt_ = Clock::time_point::max();  // max: not set
  bool closed_ = false;
  std::size_t opened_ = 0;
  // Oldest first: the back is the warmest connection, the front the first to go.
  std::deque<std::unique_ptr<Conn>> idle_;
  // How many of idle_ each key has, so that parking a connection needs no pass over the pool
  // (with a thousand callers the pool holds about as many connections).
  std::unordered_map<std::string, std::size_t> idlePerKey_;
  void forget(const Conn& c);
  Origin lastOrigin_;
  bi::list<Exchange, bi::base_hook<ExchangeHook>, bi::constant_time_size<false>> active_;
};

namespace {

/// Beast's parser with its events handed to the exchange; it keeps no fields of its own.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(Exchange& x) : x_(x) {}

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code& ec) override;
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Exchange& x_;
};

class Exchange final : public std::enable_shared_from_this<Exchange>, public H1Client::Core::ExchangeHook {
 public:
  Exchange(std::weak_ptr<H1Client::Core> core, const Executor& ex)
      : core_(std::move(core)), ex_(ex) {}
  // The head's room serves the next request on this thread.
  ~Exchange() { SpareHeads::Give(std::move(head_)); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Checks the request and writes its head; nothing is sent yet.
  Result<void> prepare(OutboundRequest& req, const TransportSettings& s, H1Client::Core::Origin& last);
  void begin(ExchangePending pending);
  /// Sends over a pooled connection, or opens one.
  void run();
  void abort(const Error& why);
  /// When the exchange's current time limit passes (max when none is running).
  Clock::time_point limitAt() const noexcept { return done_ || bodyDone_ ? Clock::time_point::max() : timerAt_; }
  void onTimer();
  void cancel() { abort(ErrAborted()); }
  const Executor& executor() const noexcept { return ex_; }

  // ResponseBody side.
  void read(asio::mutable_buffer buf, ReadPending pending);
  std::optional<Result<std::size_t>> tryRead(asio::mutable_buffer buf);
  void abandon();
  std::size_t buffered() const noexcept { return conn_ && headersDone_ ? conn_->end - conn_->beg : 0; }
  // Nothing is read from the upstream while no read is pending.
  bool paused() const noexcept { return headersDone_ && !bodyDone_ && !onRead_; }
  bool running() const noexcept { return !done_ && !bodyDone_; }
  bool readReady() const noexcept { return bodyDone_ || (bodyWaiting_ && !gzip_); }

  // Parser events.
  void onStatus(int code, std::string_view reason, int version);
  void onField(std::string_view name, std::string_view value);
  void onHeader(error_code& ec);
  std::size_t onBody(std::string_view body, error_code& ec);

 private:
  std::string context() const;
  Error failure(std::string why) const { return Error::Wrap(context(), Error::New(std::move(why))); }
  Error timeout(std::string why) const {
    return Error::Wrap(context(), Error::WithCauses(std::move(why), {ErrNetworkTimeout()}));
  }

  void armTimer(Clock::time_point at);
  void connect();
  void connectTo(std::size_t i);
  void connected();
  /// Writes `bufs` and then runs `next`, unless the exchange ended or its connection was
  /// replaced meanwhile. A failed write leaves the verdict to the read: the upstream may have
  /// answered before it stopped reading.
  template <class Buffers>
  void writeThen(const Buffers& bufs, void (Exchange::*next)()) {
    error_code ec;
    const std::size_t now = sendNow(conn_->sock, bufs, ec);
    if (ec) {
      writeFailed_ = true;
      return;
    }
    if (now == asio::buffer_size(bufs)) {
      const auto keep = shared_from_this();  // `next` may end the exchange
      (this->*next)();
      return;
    }
    writing_ = true;
    asio::async_write(conn_->sock, unsent(bufs, now),
                      [self = shared_from_this(), gen = connGen_, next](const error_code& ec, std::size_t) {
                        if (gen != self->connGen_) return;
                        self->writing_ = false;
                        if (self->done_ || !self->conn_) return;
                        if (ec) {
                          self->writeFailed_ = true;
                          return;
                        }
                        ((*self).*next)();
                      });
  }
  void send();
  /// Sends the head together with the body's first bytes when the source has them at once.
  bool sendHeadWithBody();
  /// Writes `before` (the head, or nothing) and the `n` bytes read into upBuf_, framed as the
  /// body is, then pulls more or ends the request.
  void sendUpload(std::string_view before, std::size_t n);
  void headSent();
  void sendBody();
  void pullUpload();
  void onUploadRead(const Result<std::size_t>& r);
  void requestSent();
  void readHead();
  void headRead(const error_code& ec, std::size_t n);
  void parseHead();
  enum class SimpleHead { kTaken, kDeclined };
  /// Takes a complete, plain final answer head framed by Content-Length without Beast's parser;
  /// declines anything else, which Beast's parser then handles as before.
  SimpleHead takeSimpleHead(std::string_view data);
  // The body's framing, whichever parser took the head.
  std::size_t putBody(std::string_view data, error_code& ec);
  bool bodyParsed() const noexcept { return lengthLeft_ ? *lengthLeft_ == 0 : parser_->is_done(); }
  void putEof(error_code& ec);
  bool keepAlive() const noexcept { return lengthLeft_ ? simpleKeepAlive_ : parser_ && parser_->keep_alive(); }
  void headerEnd();
  void pumpBody(bool fromCaller);
  /// Parses what is held into target_: the read's result, or nullopt when it must wait for the
  /// upstream.
  std::optional<Result<std::size_t>> pumpHeld();
  /// Ends a read that pumpHeld answered.
  void readEnded();
  void readMore();
  void bodyRead(const error_code& ec, std::size_t n);
  /// Reads into `room` at once (readAtOnce); when that finds bytes, an error or the end, posts
  /// `done` with them and is true, else leaves `done` alone for the usual wait.
  template <class Done>
  bool postReadAtOnce(asio::mutable_buffer room, Done& done) {
    error_code ec;
    const auto n = readAtOnce(conn_->sock, room, ec);
    if (!n) return false;
    asio::post(ex_, [done = std::move(done), ec, n = *n] { done(ec, n); });
    return true;
  }
  void bodyEnd();
  void release();
  bool retry();
  /// Forgets the previous head, for the next one.
  void newParser();
  ResponseParser& parser();
  void probe();
  /// For held bytes the chunked framing cannot take yet: the error when no further byte can
  /// complete them.
  std::optional<Error> unfinishableChunkLine(std::string_view held) const;
  void bodyBroken(const Error& err);
  Error parseError(const error_code& ec) const;

  std::weak_ptr<H1Client::Core> core_;
  Executor ex_;
  const TransportSettings* settings_ = nullptr;

  // The request.
  std::string method_;
  std::string url_;
  std::string key_;
  std::string host_;  // a name to resolve, or empty for an address
  std::optional<asio::ip::address> address_;
  unsigned short port_ = 80;
  std::string head_;
  std::string fixedBody_;
  bool hasFixedBody_ = false;
  std::shared_ptr<BodySource> source_;
  // A read of the source taken while the head was sent and not sent with it (the body's end, a
  // failure, or more than the declared length); the first upload step handles it.
  std::optional<Result<std::size_t>> preRead_;
  std::optional<std::uint64_t> declared_;
  bool head_only_ = false;  // HEAD: the answer has no body whatever it says
  bool expectContinue_ = false;
  bool askedGzip_ = false;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point started_{};

  // The connection and its timer.
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Resolver> resolver_;
  std::vector<tcp::endpoint> endpoints_;
  std::optional<Error> connectFailure_;
  bool connecting_ = false;
  bool reused_ = false;
  bool retried_ = false;
  Clock::time_point timerAt_ = Clock::time_point::max();  // the running time limit; max: none
  Clock::time_point connectAt_ = Clock::time_point::max();
  std::unique_ptr<Timer> continueTimer_;

  // Sending.
  bool bodyStarted_ = false;
  bool sent_ = false;
  bool writing_ = false;
  bool writeFailed_ = false;
  std::uint64_t connGen_ = 0;
  std::unique_ptr<char[]> upBuf_;
  std::array<char, 24> chunkLine_{};
  std::uint64_t uploaded_ = 0;
  bool upReading_ = false;
  asio::cancellation_signal upCancel_;

  // Receiving.
  // Made only for a head the plain reading declines (see takeSimpleHead).
  std::unique_ptr<ResponseParser> parser_;
  // Set when takeSimpleHead took the head: the body bytes still to come.
  std::optional<std::uint64_t> lengthLeft_;
  bool simpleKeepAlive_ = true;
  std::size_t received_ = 0;
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string te_;
  bool headersDone_ = false;
  bool bodyWaiting_ = false;  // the parser stopped at body bytes nobody asked for yet
  bool bodyDone_ = false;
  bool reading_ = false;
  bool eof_ = false;
  std::unique_ptr<GzipDecoder> gzip_;
  std::optional<Error> parseFailure_;
  asio::mutable_buffer target_;
  std::size_t produced_ = 0;

  bool done_ = false;  // aborted or failed: nothing more happens
  std::optional<Error> bodyError_;
  ExchangePending onHeaders_;
  ReadPending onRead_;

  friend class ResponseParser;
};

using H1Body = outbound::PulledBody<Exchange>;

struct CancelExchange {
  std::weak_ptr<Exchange> x;
  void operator()(asio::cancellation_type_t) const {
    if (auto s = x.lock()) s->cancel();
  }
};

// ---- Parser events

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int version, error_code& ec) {
  // Beast takes any three digits; below 100 is no status at all, and taken for an interim
  // answer it would leave the exchange waiting for a final one that never comes.
  if (code < 100) {
    ec = http::error::bad_status;
    return;
  }
  x_.onStatus(code, std::string_view(reason.data(), reason.size()), version);
}

void ResponseParser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                                   error_code&) {
  x_.onField(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void ResponseParser::on_header_impl(error_code& ec) { x_.onHeader(ec); }

std::size_t ResponseParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  return x_.onBody(std::string_view(body.data(), body.size()), ec);
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
  return x_.onBody(std::string_view(body.data(), body.size()), ec);
}

// ---- Preparing the request

// What follows `prefix` in `url` when that is a path and query that parse as written (the URL's
// origin is then the prefix's); nullopt otherwise, and the URL is parsed whole. Only path and
// query characters and whole percent escapes pass, no fragment.
std::optional<std::string_view> sameOrigin(std::string_view url, std::string_view prefix) noexcept {
  static constexpr auto kAllowed = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                            "-._~!$&'()*+,;=:@/?")) {
      t[c] = true;
    }
    return t;
  }();
  if (prefix.empty() || !url.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = url.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (kAllowed[c]) continue;
    if (c != '%' || i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      return std::nullopt;
    }
    i += 2;
  }
  return rest;
}

// "Content-Length: <n>\r\n" written into `buf`: a formatting call parsed its pattern on every
// request with a body.
std::string_view contentLengthLine(std::array<char, 48>& buf, std::uint64_t n) noexcept {
  constexpr std::string_view kName = "Content-Length: ";
  std::memcpy(buf.data(), kName.data(), kName.size());
  char* end = std::to_chars(buf.data() + kName.size(), buf.data() + buf.size() - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

std::string Exchange::context() const {
  auto u = boost::urls::parse_uri(url_);
  if (!u) return method_;
  return fmt::format("{} {}", method_, util::Quote(urlForErrors(*u)));
}

Result<void> Exchange::prepare(OutboundRequest& req, const TransportSettings& s, H1Client::Core::Origin& last) {
  settings_ = &s;
  method_ = std::move(req.method);
  url_ = std::move(req.url);
  if (!validHeaderName(method_)) return Fail(Error::New(fmt::format("invalid method {}", util::Quote(method_))));
  std::string_view path;
  std::optional<std::string_view> query;
  if (const auto rest = sameOrigin(url_, last.prefix)) {
    const std::size_t q = rest->find('?');
    path = rest->substr(0, q);
    if (q != std::string_view::npos) query = rest->substr(q + 1);
  } else {
    auto parsed = boost::urls::parse_uri(url_);
    if (!parsed) return Fail(failure(fmt::format("invalid request URL: {}", parsed.error().message())));
    const boost::urls::url_view& u = *parsed;
    if (u.encoded_host().empty()) return Fail(failure("no host in request URL"));
    H1Client::Core::Origin o;
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
        o.address = asio::ip::address_v4(u.host_ipv4_address().to_bytes());
        break;
      case boost::urls::host_type::ipv6:
        o.address = asio::ip::address_v6(u.host_ipv6_address().to_bytes());
        break;
      case boost::urls::host_type::name:
        o.host = u.host_name();
        break;
      default:
        return Fail(failure("unsupported host in request URL"));
    }
    if (u.has_port() && !u.port().empty()) {
      // The parser's port number wraps at 65536; a port that does not fit is refused, not
      // taken modulo.
      unsigned long n = 0;
      for (char d : u.port()) {
        n = n * 10 + static_cast<unsigned long>(d - '0');
        if (n > 65535) break;
      }
      if (n == 0 || n > 65535) return Fail(failure(fmt::format("invalid port {}", util::Quote(u.port()))));
      o.port = static_cast<unsigned short>(n);
    }
    const std::string_view host(u.encoded_host().data(), u.encoded_host().size());
    const std::string port = std::to_string(o.port);
    o.key.reserve(host.size() + 1 + port.size());
    o.key.append(host).append(":").append(port);
    o.hostLine.assign(host);
    if (o.port != 80) o.hostLine.append(":").append(port);
    path = std::string_view(u.encoded_path().data(), u.encoded_path().size());
    if (u.has_query()) query = std::string_view(u.encoded_query().data(), u.encoded_query().size());
    o.prefix.assign(url_, 0, static_cast<std::size_t>(path.data() - url_.data()));
    last = std::move(o);
  }
  host_ = last.host;
  address_ = last.address;
  port_ = last.port;
  key_ = last.key;

  if (req.deadline) {
    if (*req.deadline <= Clock::now()) return Fail(timeout("the time limit passed before the request was sent"));
    deadline_ = req.deadline;
  }

  bool hasExpect = false;
  bool hasEncoding = false;
  bool hasRange = false;
  bool hasAgent = false;
  std::size_t size = method_.size() + url_.size() + 96;
  for (const Header& h : req.headers) {
    if (!validHeaderName(h.name)) return Fail(failure(fmt::format("invalid header field name {}", util::Quote(h.name))));
    if (!validFieldValue(h.value)) {
      return Fail(failure(fmt::format("invalid header field value for {}", util::Quote(h.name))));
    }
    size += h.name.size() + h.value.size() + 4;
    hasExpect = hasExpect || (equalFold(h.name, "Expect") && equalFold(trimSpace(h.value), "100-continue"));
    hasEncoding = hasEncoding || equalFold(h.name, "Accept-Encoding");
    hasRange = hasRange || equalFold(h.name, "Range");
    hasAgent = hasAgent || equalFold(h.name, "User-Agent");
  }
  head_only_ = method_ == "HEAD"sv;
  askedGzip_ = !hasEncoding && !hasRange && !head_only_;

  // The framing is ours to write, from the body.
  std::array<char, 48> lengthBuf;
  std::string_view framing = ""sv;  // never a null pointer for the head's copy
  if (head_only_) {
    // No body, whatever was given.
  } else if (auto* fixed = std::get_if<std::string>(&req.body)) {
    fixedBody_ = std::move(*fixed);
    hasFixedBody_ = true;
    framing = contentLengthLine(lengthBuf, fixedBody_.size());
  } else if (auto* streamed = std::get_if<StreamedBody>(&req.body)) {
    if (!streamed->source) return Fail(failure("streamed request body without a source"));
    source_ = streamed->source;
    declared_ = streamed->length;
    framing = declared_ ? contentLengthLine(lengthBuf, *declared_) : "Transfer-Encoding: chunked\r\n"sv;
  } else if (method_ == "POST"sv || method_ == "PUT"sv || method_ == "PATCH"sv) {
    framing = "Content-Length: 0\r\n";  // which many servers expect for these methods
  }
  expectContinue_ = hasExpect && (source_ || !fixedBody_.empty());

  // Written in place into a bounded buffer: appending piece by piece cost a length scan, a
  // capacity check and a copy call per piece.
  const std::size_t bound = size + last.hostLine.size() + s.userAgent.size() + framing.size();
  head_ = SpareHeads::Take();
  head_.resize_and_overwrite(bound, [&](char* const buf, std::size_t) {
    char* p = buf;
    const auto put = [&p](std::string_view v) {
      std::memcpy(p, v.data(), v.size());
      p += v.size();
    };
    put(method_);
    *p++ = ' ';
    put(path.empty() ? "/"sv : path);
    if (query) {
      *p++ = '?';
      put(*query);
    }
    put(" HTTP/1.1\r\nHost: "sv);
    put(last.hostLine);
    put("\r\n"sv);
    if (!hasAgent && !s.userAgent.empty()) {
      put("User-Agent: "sv);
      put(s.userAgent);
      put("\r\n"sv);
    }
    for (const Header& h : req.headers) {
      if (equalFold(h.name, "Host") || equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding") ||
          equalFold(h.name, "Trailer")) {
        continue;
      }
      put(h.name);
      *p++ = ':';
      if (!h.value.empty()) {
        *p++ = ' ';
        put(h.value);
      }
      put("\r\n"sv);
    }
    if (askedGzip_) put("Accept-Encoding: gzip\r\n"sv);
    put(framing);
    put("\r\n"sv);
    return static_cast<std::size_t>(p - buf);
  });
  return {};
}

void Exchange::begin(ExchangePending pending) {
  onHeaders_ = std::move(pending);
  if (auto slot = onHeaders_.slot(); slot.is_connected()) slot.template emplace<CancelExchange>(weak_from_this());
}

// ---- Connecting

void Exchange::run() {
  started_ = Clock::now();
  auto core = core_.lock();
  if (!core || core->closed()) {
    abort(ErrAborted());
    return;
  }
  core->track(*this);
  if (deadline_) armTimer(*deadline_);
  if (auto c = core->takeIdle(key_)) {
    conn_ = std::move(c);
    reused_ = true;
    send();
    return;
  }
  connect();
}

void Exchange::armTimer(Clock::time_point at) {
  timerAt_ = at;
  if (auto core = core_.lock()) core->wakeAt(at);
}

void Exchange::onTimer() {
  if (done_ || bodyDone_) return;
  if (connecting_ && timerAt_ == connectAt_) {
    abort(timeout(fmt::format("Connection timeout after {} ms", settings_->connectTimeout.count())));
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  abort(timeout(fmt::format("Operation timed out after {} milliseconds", took.count())));
}

void Exchange::connect() {
  connecting_ = true;
  connectAt_ = Clock::now() + settings_->connectTimeout;
  if (!deadline_ || connectAt_ < *deadline_) armTimer(connectAt_);
  if (address_) {
    endpoints_.assign(1, tcp::endpoint(*address_, port_));
    connectTo(0);
    return;
  }
  resolver_ = std::make_unique<Resolver>(ex_);
  resolver_->async_resolve(host_, std::to_string(port_), Resolver::numeric_service,
                           [self = shared_from_this()](const error_code& ec, const Resolver::results_type& results) {
                             if (self->done_) return;
                             if (ec) {
                               self->abort(self->failure(
                                   fmt::format("could not resolve host {}: {}", util::Quote(self->host_), ec.message())));
                               return;
                             }
                             for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
                             self->connectTo(0);
                           });
}

void Exchange::connectTo(std::size_t i) {
  for (; i < endpoints_.size(); ++i) {
    const tcp::endpoint& ep = endpoints_[i];
    if (settings_->connectGuard) {
      if (auto allowed = settings_->connectGuard(ep.address(), ep.port()); !allowed) {
        connectFailure_ = allowed.error();
        continue;
      }
    }
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      connectFailure_ = Error::New(fmt::format("socket: {}", std::strerror(errno)));
      continue;
    }
    auto c = std::make_unique<Conn>(ex_);
    error_code ec;
    c->sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      connectFailure_ = Error::New(fmt::format("socket: {}", ec.message()));
      continue;
    }
    const int on = 1;
    const int idle = static_cast<int>(settings_->keepAlive.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    enableShortReads(c->sock);
    if (idle > 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    }
    // sendNow must not block on a full send buffer.
    c->sock.non_blocking(true, ec);
    c->key = key_;
    conn_ = std::move(c);
    const std::uint64_t gen = ++connGen_;
    conn_->sock.async_connect(ep, [self = shared_from_this(), i, gen](const error_code& ec) {
      if (self->done_ || gen != self->connGen_) return;
      if (ec) {
        const tcp::endpoint& failed = self->endpoints_[i];
        self->connectFailure_ =
            Error::New(fmt::format("connect to {} port {}: {}", failed.address().to_string(), failed.port(), ec.message()));
        self->conn_.reset();
        self->connectTo(i + 1);
        return;
      }
      self->connected();
    });
    return;
  }
  abort(Error::Wrap(context(), connectFailure_ ? *connectFailure_ : Error::New("no address to connect to")));
}

void Exchange::connected() {
  connecting_ = false;
  if (auto core = core_.lock()) core->opened();
  if (timerAt_ == connectAt_) {
    if (deadline_) {
      armTimer(*deadline_);
    } else {
      timerAt_ = Clock::time_point::max();
    }
  }
  send();
}

bool Exchange::retry() {
  // A kept connection the upstream closed as the request went out, with no answer: most likely
  // the close of an idle connection crossing the request, so the request is sent once more on a
  // new connection, as long as its body can be sent again. The upstream may also have read the
  // request and failed before answering, so only a method that may be repeated (idempotent)
  // is: a POST twice could be an order placed twice.
  if (!reused_ || retried_ || received_ > 0 || headersDone_ || uploaded_ > 0 || upReading_) return false;
  if (!outbound::idempotentMethod(method_)) return false;
  retried_ = true;
  reused_ = false;
  conn_.reset();
  bodyStarted_ = false;
  sent_ = false;
  writing_ = false;
  if (continueTimer_) continueTimer_->cancel();
  connect();
  return true;
}

// ---- Sending

void Exchange::send() {
  newParser();
  received_ = 0;
  ++connGen_;
  if (hasFixedBody_ && !expectContinue_) {
    bodyStarted_ = true;
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(fixedBody_)};
    writeThen(bufs, &Exchange::headSent);
  } else if (!(source_ && !expectContinue_ && !bodyStarted_ && sendHeadWithBody())) {
    writeThen(asio::buffer(head_), &Exchange::headSent);
  }
  readHead();
}

bool Exchange::sendHeadWithBody() {
  if (!upBuf_) upBuf_ = std::make_unique_for_overwrite<char[]>(kUploadChunk);
  std::optional<Result<std::size_t>> now = source_->try_read_some(asio::buffer(upBuf_.get(), kUploadChunk));
  if (!now) return false;
  if (!*now || **now == 0) {
    preRead_ = std::move(*now);
    return false;
  }
  const std::size_t n = std::min(**now, kUploadChunk);
  if (declared_ && uploaded_ + n > *declared_) {
    preRead_ = std::move(*now);
    return false;
  }
  uploaded_ += n;
  bodyStarted_ = true;
  sendUpload(head_, n);
  return true;
}

void Exchange::sendUpload(std::string_view before, std::size_t n) {
  // A body whose declared length is reached is whole; no read is spent on finding its end.
  const auto next = declared_ && uploaded_ == *declared_ ? &Exchange::requestSent : &Exchange::pullUpload;
  std::size_t line = 0;
  if (!declared_) line = fmt::format_to_n(chunkLine_.data(), chunkLine_.size(), "{:x}\r\n", n).size;
  const std::array<asio::const_buffer, 4> bufs{asio::buffer(before), asio::buffer(chunkLine_.data(), line),
                                               asio::buffer(upBuf_.get(), n),
                                               asio::buffer(std::string_view(declared_ ? "" : "\r\n"))};
  writeThen(bufs, next);
}

void Exchange::headSent() {
  if (bodyStarted_ || (!hasFixedBody_ && !source_)) {
    requestSent();
  } else if (expectContinue_) {
    continueTimer_ = std::make_unique<Timer>(ex_);
    continueTimer_->expires_after(settings_->expectContinueTimeout);
    continueTimer_->async_wait([w = weak_from_this(), gen = connGen_](const error_code& e) {
      auto x = w.lock();
      if (!x || e || gen != x->connGen_) return;
      x->sendBody();
    });
  } else {
    sendBody();
  }
}

void Exchange::sendBody() {
  if (bodyStarted_ || done_ || !conn_ || headersDone_) return;
  bodyStarted_ = true;
  if (continueTimer_) continueTimer_->cancel();
  if (!source_) {
    writeThen(asio::buffer(fixedBody_), &Exchange::requestSent);
    return;
  }
  pullUpload();
}

void Exchange::pullUpload() {
  if (done_ || sent_ || !conn_ || bodyDone_) return;
  if (!upBuf_) upBuf_ = std::make_unique_for_overwrite<char[]>(kUploadChunk);
  if (preRead_) {
    const Result<std::size_t> r = std::move(*preRead_);
    preRead_.reset();
    onUploadRead(r);
    return;
  }
  upReading_ = true;
  source_->async_read_some(asio::buffer(upBuf_.get(), kUploadChunk),
                           asio::bind_cancellation_slot(
                               upCancel_.slot(), asio::bind_executor(ex_, [self = shared_from_this()](const Result<std::size_t>& r) {
                                 self->upReading_ = false;
                                 self->onUploadRead(r);
                               })));
}

void Exchange::onUploadRead(const Result<std::size_t>& r) {
  if (done_ || !conn_ || bodyDone_) return;
  if (!r) {
    abort(Error::Wrap(context(), r.error()));
    return;
  }
  const bool chunked = !declared_;
  if (*r == 0) {
    if (declared_ && uploaded_ != *declared_) {
      abort(failure(fmt::format("request body ended after {} of its {} declared bytes", uploaded_, *declared_)));
      return;
    }
    if (!chunked) {
      requestSent();
      return;
    }
    writeThen(asio::buffer(std::string_view("0\r\n\r\n")), &Exchange::requestSent);
    return;
  }
  const std::size_t n = std::min(*r, kUploadChunk);
  uploaded_ += n;
  // Bytes past the declared length must never reach the upstream, which would read them as the
  // start of another request.
  if (declared_ && uploaded_ > *declared_) {
    abort(failure(fmt::format("request body is longer than its declared {} bytes", *declared_)));
    return;
  }
  sendUpload({}, n);
}

void Exchange::requestSent() {
  sent_ = true;
  if (bodyDone_ && conn_) release();
}

// ---- Receiving the head

void Exchange::newParser() {
  parser_.reset();
  status_ = 0;
  reason_.clear();
  // No room reserved here: the usual plain head is read into a vector of its own, which then
  // replaces this one.
  headers_.clear();
  te_.clear();
  lengthLeft_.reset();
  simpleKeepAlive_ = true;
}

ResponseParser& Exchange::parser() {
  if (!parser_) {
    parser_ = std::make_unique<ResponseParser>(*this);
    const std::size_t limit = settings_->maxResponseHeaderBytes;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
    parser_->body_limit(boost::none);
    if (head_only_) parser_->skip(true);
  }
  return *parser_;
}

Error Exchange::parseError(const error_code& ec) const {
  if (parseFailure_) return Error::Wrap(context(), *parseFailure_);
  if (ec == http::error::header_limit) {
    return failure(fmt::format("response headers exceed {} bytes", settings_->maxResponseHeaderBytes));
  }
  return failure(fmt::format("malformed HTTP response: {}", ec.message()));
}

void Exchange::readHead() {
  if (done_ || !conn_) return;  // a send that finished at once may have ended the exchange
  // Room for a head at the limit, so that the parser's own limit is what refuses a longer one.
  // No wait for readiness first: it costs an epoll_ctl every time. After the short read that
  // ended the last answer, ShortReadBuffer spares the read at once that would find nothing.
  const std::size_t limit = settings_->maxResponseHeaderBytes + kReadBuffer;
  const asio::mutable_buffer room = conn_->room(limit);
  auto done = [self = shared_from_this(), gen = connGen_, size = room.size()](const error_code& ec, std::size_t n) {
    if (self->done_ || gen != self->connGen_ || !self->conn_) return;
    self->conn_->lastShort = n < size;
    self->headRead(ec, n);
  };
  // More of a head already begun: see readAtOnce.
  if (received_ > 0 && conn_->lastShort && postReadAtOnce(room, done)) return;
  conn_->sock.async_read_some(ShortReadBuffer(room), std::move(done));
}

void Exchange::headRead(const error_code& ec, std::size_t n) {
  if (ec) {
    if ((ec == asio::error::eof || ec == asio::error::connection_reset) && retry()) return;
    if (ec == asio::error::eof) {
      abort(failure(received_ == 0 ? "the upstream closed the connection without an answer"
                                   : "the upstream closed the connection before the end of the response head"));
    } else {
      abort(failure(fmt::format("read: {}", ec.message())));
    }
    return;
  }
  received_ += n;
  conn_->end += n;
  parseHead();
}

void Exchange::parseHead() {
  for (;;) {
    const std::string_view data = conn_->unparsed();
    if (data.empty()) break;
    if (takeSimpleHead(data) == SimpleHead::kTaken) {
      headerEnd();
      return;
    }
    error_code ec;
    const std::size_t n = parser().put(asio::buffer(data.data(), data.size()), ec);
    conn_->beg += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      abort(parseError(ec));
      return;
    }
    if (!parser_->is_header_done()) {
      if (n == 0) break;
      continue;
    }
    if (status_ == 101) {
      // The relay never asks to switch protocols (Upgrade is not passed on); what follows the
      // switch is no HTTP answer it could relay.
      abort(failure(std::string(outbound::kUnaskedSwitch)));
      return;
    }
    if (status_ < 200) {
      // An interim answer (100 Continue, 103 Early Hints): the final one follows.
      if (status_ == 100 && expectContinue_) sendBody();
      newParser();
      continue;
    }
    headerEnd();
    return;
  }
  readHead();
}

namespace {

// What a plain head may hold in a reason phrase or a field value: visible ASCII, space, tab.
constexpr auto kPlainText = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['\t'] = true;
  return t;
}();

}  // namespace

Exchange::SimpleHead Exchange::takeSimpleHead(std::string_view data) {
  // Beast's parser costs about a tenth of a relayed request on a short answer: it looks every
  // field name up and walks each value byte by byte. The common answer (HTTP/1.1, a final
  // status with a body, Content-Length, nothing unusual) is read here in one pass instead; at
  // the first thing that is not plainly so, Beast's parser takes the head from the start.
  if (head_only_) return SimpleHead::kDeclined;
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > settings_->maxResponseHeaderBytes) return SimpleHead::kDeclined;
  const std::string_view head = data.substr(0, end + 2);  // every line with its CRLF
  // "HTTP/1.1 200 OK\r\n"
  if (head.size() < 14 || !head.starts_with("HTTP/1.1 ")) return SimpleHead::kDeclined;
  const char d0 = head[9], d1 = head[10], d2 = head[11];
  if (d0 < '2' || d0 > '5' || d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || head[12] != ' ') {
    return SimpleHead::kDeclined;
  }
  const int status = (d0 - '0') * 100 + (d1 - '0') * 10 + (d2 - '0');
  if (status == 204 || status == 304) return SimpleHead::kDeclined;
  // Lines are read by pointer: `head` ends with CR LF, and a CR is not plain text, so every
  // scan for plain bytes stops inside it. Each line's bytes are looked at once.
  const char* const last = head.data() + head.size();
  const auto plainUntilCRLF = [last](const char* p) -> const char* {
    while (kPlainText[static_cast<unsigned char>(*p)]) ++p;
    return p + 1 < last && p[0] == '\r' && p[1] == '\n' ? p : nullptr;
  };
  const char* eol = plainUntilCRLF(head.data() + 13);
  if (eol == nullptr) return SimpleHead::kDeclined;
  const std::string_view reason(head.data() + 13, static_cast<std::size_t>(eol - head.data() - 13));
  std::optional<std::uint64_t> length;
  bool keepAlive = true;
  Headers fields;
  fields.reserve(16);  // a typical answer's fields without growing several times
  for (const char* p = eol + 2; p < last; p = eol + 2) {
    const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(last - p)));
    if (colon == nullptr) return SimpleHead::kDeclined;
    // A colon found on a later line leaves a CR in the name, which no token holds.
    const std::string_view name(p, static_cast<std::size_t>(colon - p));
    const HeaderKeyForm form = headerKeyForm(name);
    if (form == HeaderKeyForm::kNotToken) return SimpleHead::kDeclined;
    eol = plainUntilCRLF(colon + 1);
    if (eol == nullptr) return SimpleHead::kDeclined;
    const char* v = colon + 1;
    const char* ve = eol;
    while (v < ve && (*v == ' ' || *v == '\t')) ++v;
    while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
    const std::string_view value(v, static_cast<std::size_t>(ve - v));
    if (equalFold(name, "Content-Length")) {
      if (length || value.empty() || value.size() > 18) return SimpleHead::kDeclined;
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return SimpleHead::kDeclined;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      length = n;
    } else if (equalFold(name, "Connection")) {
      if (equalFold(value, "close")) {
        keepAlive = false;
      } else if (!equalFold(value, "keep-alive")) {
        return SimpleHead::kDeclined;
      }
    } else if (equalFold(name, "Transfer-Encoding") || equalFold(name, "Upgrade")) {
      return SimpleHead::kDeclined;
    }
    // Not passed on, so not kept ("Connection" among them: its value was read above).
    if (isHopByHop(name)) continue;
    // Built in place: a temporary field moved in costs a copy of each short string, and an
    // append to an empty string fewer checks than an assignment.
    Header& f = fields.emplace_back();
    f.name.append(name);
    if (form == HeaderKeyForm::kOtherCase) recaseHeaderKey(f.name);
    f.value.append(value);
  }
  if (!length) return SimpleHead::kDeclined;
  // "Connection: close" names a field "Close" as well; "keep-alive" names a hop-by-hop one.
  if (!keepAlive) std::erase_if(fields, [](const Header& f) { return f.name == "Close"; });
  status_ = status;
  reason_.assign(reason);
  headers_ = std::move(fields);
  lengthLeft_ = *length;
  simpleKeepAlive_ = keepAlive;
  conn_->beg += end + 4;
  return SimpleHead::kTaken;
}

std::size_t Exchange::putBody(std::string_view data, error_code& ec) {
  if (!lengthLeft_) return parser_->put(asio::buffer(data.data(), data.size()), ec);
  const std::size_t offer = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), *lengthLeft_));
  if (offer == 0) return 0;
  const std::size_t n = onBody(data.substr(0, offer), ec);
  *lengthLeft_ -= n;
  return n;
}

void Exchange::putEof(error_code& ec) {
  if (!lengthLeft_) {
    parser_->put_eof(ec);
  } else if (*lengthLeft_ > 0) {
    ec = http::error::partial_message;
  }
}

void Exchange::onStatus(int code, std::string_view reason, int) {
  status_ = code;
  reason_.assign(reason);
}

void Exchange::onField(std::string_view name, std::string_view value) {
  if (headersDone_) return;  // trailers after a chunked body are not passed on
  Header& f = headers_.emplace_back();
  f.name.append(name);
  f.value.append(value);
  if (equalFold(name, "Transfer-Encoding")) {
    if (!te_.empty()) te_ += ", ";
    te_ += value;
  }
}

void Exchange::onHeader(error_code& ec) {
  // Framing the relay could pass on wrongly is refused here, before anything reaches the caller.
  if (!te_.empty() && !equalFold(trimSpace(te_), "chunked")) {
    parseFailure_ = Error::New(fmt::format("unsupported transfer encoding: {}", outbound::excerpt(te_)));
    ec = http::error::bad_transfer_encoding;
  }
}

void Exchange::headerEnd() {
  headersDone_ = true;
  const bool plain = lengthLeft_.has_value();  // takeSimpleHead's fields
  if (askedGzip_) gzip_ = outbound::gzipFor(status_, headers_);
  if (bodyParsed()) {
    bodyEnd();
  } else {
    probe();
  }
  onHeaders_.dispatch(Result<OutboundResponse>(OutboundResponse{.status = status_,
                                                                .reason = std::move(reason_),
                                                                .headers = std::move(headers_),
                                                                .uncompressed = gzip_ != nullptr,
                                                                .plainFields = plain,
                                                                .body = std::make_unique<H1Body>(shared_from_this())}));
}

// ---- Receiving the body

std::size_t Exchange::onBody(std::string_view body, error_code& ec) {
  if (!reading_) {
    bodyWaiting_ = bodyWaiting_ || !body.empty();
    return 0;
  }
  const std::size_t room = target_.size() - produced_;
  if (room == 0) {
    bodyWaiting_ = bodyWaiting_ || !body.empty();
    return 0;
  }
  auto* dst = static_cast<char*>(target_.data()) + produced_;
  if (gzip_) {
    auto step = gzip_->run(body, asio::buffer(dst, room));
    if (!step) {
      parseFailure_ = step.error();
      ec = http::error::bad_chunk;
      return 0;
    }
    produced_ += step->produced;
    return step->consumed;
  }
  const std::size_t k = std::min(room, body.size());
  std::memcpy(dst, body.data(), k);
  produced_ += k;
  return k;
}

void Exchange::probe() {
  // Runs the parser over what is held without taking body bytes, so that ready() knows whether
  // a read would complete at once, and an answer that is already whole frees its connection.
  while (conn_ && !bodyDone_ && !bodyWaiting_) {
    const std::string_view data = conn_->unparsed();
    if (data.empty()) return;
    error_code ec;
    const std::size_t n = putBody(data, ec);
    conn_->beg += n;
    if (ec == http::error::need_more) {
      if (auto bad = unfinishableChunkLine(conn_->unparsed())) bodyBroken(*bad);
      return;
    }
    if (ec) {
      bodyBroken(parseError(ec));
      return;
    }
    if (bodyParsed()) {
      bodyEnd();
      return;
    }
    if (n == 0) return;
  }
}

std::optional<Error> Exchange::unfinishableChunkLine(std::string_view held) const {
  // Beast waits for a CRLF that ends the chunk line or the trailers and sets no limit on either.
  // A line ended by a bare LF would then wait until the upstream closes or the time limit (and
  // be called a timeout), and a line longer than the buffer found no room to read into and
  // spun the loop until then.
  if (held.size() > settings_->maxResponseHeaderBytes) {
    return failure(fmt::format("chunk line or trailers exceed {} bytes", settings_->maxResponseHeaderBytes));
  }
  // What waits is the rest of a line: a CRLF that could end it would have been taken, and no
  // LF belongs inside one.
  for (std::size_t at = held.find('\n'); at != std::string_view::npos; at = held.find('\n', at + 1)) {
    if (at == 0 || held[at - 1] != '\r') return failure("malformed HTTP response: bad chunk line ending");
  }
  return std::nullopt;
}

void Exchange::bodyBroken(const Error& err) {
  bodyDone_ = true;
  bodyError_ = err;
  conn_.reset();
  if (upReading_) upCancel_.emit(asio::cancellation_type::terminal);
}

void Exchange::read(asio::mutable_buffer buf, ReadPending pending) {
  if (onRead_) {
    pending.complete(Result<std::size_t>(Fail(Error::New("a read is already pending on this body"))));
    return;
  }
  if (buf.size() == 0) {
    pending.complete(Result<std::size_t>(0));
    return;
  }
  onRead_ = std::move(pending);
  if (auto slot = onRead_.slot(); slot.is_connected()) slot.template emplace<CancelExchange>(weak_from_this());
  target_ = buf;
  produced_ = 0;
  pumpBody(true);
}

std::optional<Result<std::size_t>> Exchange::tryRead(asio::mutable_buffer buf) {
  if (onRead_ || !readReady()) return std::nullopt;
  if (buf.size() == 0) return Result<std::size_t>(0);
  target_ = buf;
  produced_ = 0;
  reading_ = true;
  bodyWaiting_ = false;
  auto r = pumpHeld();
  // Ready as it was, the body always answers; should it not, the read waits as any other.
  readEnded();
  return r;
}

void Exchange::pumpBody(bool fromCaller) {
  reading_ = true;
  bodyWaiting_ = false;
  auto r = pumpHeld();
  if (!r) {
    readMore();
    return;
  }
  readEnded();
  if (fromCaller) {
    onRead_.complete(std::move(*r));
  } else {
    onRead_.dispatch(std::move(*r));
  }
}

void Exchange::readEnded() {
  reading_ = false;
  if (!bodyDone_ && produced_ > 0) probe();
}

std::optional<Result<std::size_t>> Exchange::pumpHeld() {
  for (;;) {
    if (bodyDone_) {
      if (produced_ > 0) return Result<std::size_t>(produced_);
      if (bodyError_) return Result<std::size_t>(Fail(*bodyError_));
      if (gzip_ && gzip_->midStream()) {
        bodyError_ = failure("gzip: unexpected EOF");
        return Result<std::size_t>(Fail(*bodyError_));
      }
      return Result<std::size_t>(0);
    }
    const std::string_view data = conn_->unparsed();
    if (!data.empty()) {
      error_code ec;
      const std::size_t n = putBody(data, ec);
      conn_->beg += n;
      if (ec && ec != http::error::need_more) {
        bodyBroken(parseError(ec));
        continue;
      }
      if (ec == http::error::need_more) {
        if (auto bad = unfinishableChunkLine(conn_->unparsed())) {
          bodyBroken(*bad);
          continue;
        }
      }
      if (bodyParsed()) {
        bodyEnd();
        continue;
      }
      if (produced_ == target_.size()) return Result<std::size_t>(produced_);
      if (!ec && n > 0) continue;
    }
    if (eof_) {
      error_code ec;
      putEof(ec);
      if (ec) {
        bodyBroken(failure("the upstream closed the connection before the end of the body"));
      } else {
        bodyEnd();
      }
      continue;
    }
    if (produced_ > 0) return Result<std::size_t>(produced_);
    return std::nullopt;
  }
}

void Exchange::readMore() {
  // Only a chunk line or trailers that the parser cannot take yet stay held across reads: room
  // for them up to the header limit, as for a head (unfinishableChunkLine refuses more).
  const asio::mutable_buffer room = conn_->room(std::max(conn_->cap, settings_->maxResponseHeaderBytes + 1));
  auto done = [self = shared_from_this(), gen = connGen_, size = room.size()](const error_code& ec, std::size_t n) {
    if (self->done_ || gen != self->connGen_ || !self->conn_ || !self->onRead_) return;
    self->conn_->lastShort = n < size;
    self->bodyRead(ec, n);
  };
  // The body is always more of an answer already begun: see readAtOnce.
  if (conn_->lastShort && postReadAtOnce(room, done)) return;
  conn_->sock.async_read_some(ShortReadBuffer(room), std::move(done));
}

void Exchange::bodyRead(const error_code& ec, std::size_t n) {
  if (ec == asio::error::eof) {
    eof_ = true;
  } else if (ec) {
    bodyBroken(failure(fmt::format("read: {}", ec.message())));
  } else {
    conn_->end += n;
  }
  pumpBody(false);
}

void Exchange::bodyEnd() {
  bodyDone_ = true;
  release();
}

void Exchange::release() {
  if (upReading_) upCancel_.emit(asio::cancellation_type::terminal);
  if (!conn_) return;
  const bool reusable = sent_ && !writing_ && !writeFailed_ && !eof_ && status_ != 101 && keepAlive() &&
                        conn_->beg == conn_->end;
  auto core = core_.lock();
  if (reusable && core && !core->closed()) {
    core->putIdle(std::move(conn_));
  } else if (sent_ || writeFailed_ || !writing_) {
    conn_.reset();
  }
  // Otherwise the request is still being written: the connection closes when the write ends
  // (see requestSent), since the answer came before the request was whole.
}

// ---- The ends of an exchange

void Exchange::abandon() {
  if (!bodyDone_ || onRead_) {
    abort(ErrAborted());
    return;
  }
  if (upReading_) upCancel_.emit(asio::cancellation_type::terminal);
}

void Exchange::abort(const Error& why) {
  if (done_) return;
  auto self = shared_from_this();
  done_ = true;
  if (!bodyDone_) {
    bodyDone_ = true;
    bodyError_ = why;
  }
  conn_.reset();
  if (resolver_) resolver_->cancel();
  if (continueTimer_) continueTimer_->cancel();
  timerAt_ = Clock::time_point::max();
  if (upReading_) upCancel_.emit(asio::cancellation_type::terminal);
  if (onHeaders_) onHeaders_.complete(Result<OutboundResponse>(Fail(why)));
  if (onRead_) onRead_.complete(Result<std::size_t>(Fail(why)));
}

}  // namespace

// ---- Core: the pool

void H1Client::Core::track(Exchange& x) noexcept { active_.push_back(x); }

void H1Client::Core::wakeAt(Clock::time_point at) {
  // A later limit is looked at by the wake already set, which sets the next one.
  if (closed_ || at >= wakeAt_) return;
  wakeAt_ = at;
  wake_.expires_at(at);  // the wait for a later point ends cancelled
  wake_.async_wait([w = weak_from_this()](const error_code& ec) {
    auto core = w.lock();
    if (!core || ec || core->closed_) return;
    core->wake();
  });
}

void H1Client::Core::wake() {
  wakeAt_ = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  std::vector<std::shared_ptr<Exchange>> due;
  for (Exchange& x : active_) {
    const auto at = x.limitAt();
    if (at <= now) {
      if (auto s = x.weak_from_this().lock()) due.push_back(std::move(s));
    } else {
      next = std::min(next, at);
    }
  }
  // Ending an exchange may start others, which set their own wakes.
  for (auto& x : due) x->onTimer();
  if (next != Clock::time_point::max()) wakeAt(next);
}

void H1Client::Core::start(OutboundRequest&& request, ExchangeHandler handler) {
  ExchangePending pending(std::move(handler), ex_);
  if (closed_) {
    pending.complete(Result<OutboundResponse>(Fail(ErrAborted())));
    return;
  }
  auto x = std::allocate_shared<Exchange>(RecyclingAllocator<Exchange>(), weak_from_this(), ex_);
  if (auto r = x->prepare(request, settings_, lastOrigin_); !r) {
    pending.complete(Result<OutboundResponse>(Fail(r.error())));
    return;
  }
  // The fields are in the written head now, but the request lives on in the caller's
  // operation until the answer comes. Freed here, a large one (a bearer token) goes back to
  // the allocator still in cache for the next request, instead of being held, a kilobyte or
  // so per request in flight.
  Headers().swap(request.headers);
  x->begin(std::move(pending));
  x->run();
}

namespace {

// A kept connection is usable when the upstream has neither closed it nor sent anything
// unasked; one peek at the socket tells.
bool stillOpen(Conn& c) {
  char b = 0;
  const ssize_t r = ::recv(c.sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<Conn> H1Client::Core::takeIdle(const std::string& key) {
  const auto now = Clock::now();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->key != key) continue;
    std::unique_ptr<Conn> c = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    forget(*c);
    const Clock::duration idle = now - c->idleSince;
    if (idle >= settings_.idleConnTimeout) continue;
    // The peek is a system call on every request, and it cannot be skipped for a connection
    // parked a moment ago: bytes an upstream sent unasked (a HEAD's or a 204's body written
    // late, more than its Content-Length said) would be read as the next request's answer, and
    // that request's own answer as the one after it, shifting every later caller onto the
    // answer of the caller before.
    if (!stillOpen(*c)) continue;
    return c;
  }
  return nullptr;
}

void H1Client::Core::putIdle(std::unique_ptr<Conn> c) {
  if (closed_ || settings_.maxIdleConns <= 0 || settings_.maxIdleConnsPerHost <= 0) return;
  c->idleSince = Clock::now();
  c->beg = c->end = 0;
  // The oldest of the same host goes first when that host is at its own limit, else the oldest
  // of all when the pool is.
  if (const auto same = idlePerKey_.find(c->key);
      same != idlePerKey_.end() && same->second >= static_cast<std::size_t>(settings_.maxIdleConnsPerHost)) {
    const auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& x) { return x->key == c->key; });
    if (oldest != idle_.end()) {
      forget(**oldest);
      idle_.erase(oldest);
    }
  }
  while (idle_.size() >= static_cast<std::size_t>(settings_.maxIdleConns)) {
    forget(*idle_.front());
    idle_.pop_front();
  }
  ++idlePerKey_[c->key];
  idle_.push_back(std::move(c));
  armReaper();
}

void H1Client::Core::forget(const Conn& c) {
  const auto it = idlePerKey_.find(c.key);
  if (it == idlePerKey_.end()) return;
  if (--it->second == 0) idlePerKey_.erase(it);
}

void H1Client::Core::armReaper() {
  if (reaperArmed_ || idle_.empty() || closed_) return;
  reaperArmed_ = true;
  reaper_.expires_at(idle_.front()->idleSince + settings_.idleConnTimeout);
  reaper_.async_wait([w = weak_from_this()](const error_code& ec) {
    auto core = w.lock();
    if (!core) return;
    core->reaperArmed_ = false;
    if (!ec) core->reap();
  });
}

void H1Client::Core::reap() {
  const auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front()->idleSince >= settings_.idleConnTimeout) {
    forget(*idle_.front());
    idle_.pop_front();
  }
  armReaper();
}

H1Client::Stats H1Client::Core::stats() const noexcept {
  Stats s;
  for (const Exchange& x : active_) s.exchanges += x.running() ? 1 : 0;
  s.idle = idle_.size();
  s.opened = opened_;
  return s;
}

void H1Client::Core::shutdown() {
  if (closed_) return;
  closed_ = true;
  idle_.clear();
  idlePerKey_.clear();
  reaper_.cancel();
  wake_.cancel();
  wakeAt_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Exchange>> running;
  for (Exchange& x : active_) {
    if (auto s = x.weak_from_this().lock()) running.push_back(std::move(s));
  }
  active_.clear();
  for (auto& x : running) x->abort(ErrAborted());
}

// ---- H1Client

H1Client::H1Client(asio::io_context& ioc, TransportSettings settings, std::shared_ptr<OutboundClient> fallback)
    : core_(std::make_shared<Core>(ioc, std::move(settings))), fallback_(std::move(fallback)) {}

H1Client::~H1Client() { core_->shutdown(); }

H1Client::executor_type H1Client::get_executor() const noexcept { return core_->executor(); }

H1Client::Stats H1Client::stats() const noexcept { return core_->stats(); }

namespace {

// "http://" URLs without user information: credentials in the URL are libcurl's to send.
bool plainHTTP(std::string_view url) noexcept {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equalFold(url.substr(0, kScheme.size()), kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  // One pass: find_first_of with a set scans for each member.
  for (const char c : rest) {
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@') return false;
  }
  return true;
}

}  // namespace

void H1Client::startExchange(OutboundRequest&& request, ExchangeHandler handler) {
  if (plainHTTP(request.url)) {
    std::string proxy = request.proxy ? std::move(*request.proxy) : core_->proxies().forURL(request.url);
    if (proxy.empty()) {
      core_->start(std::move(request), std::move(handler));
      return;
    }
    request.proxy = std::move(proxy);
  }
  if (fallback_) {
    fallback_->async_exchange(std::move(request), std::move(handler));
    return;
  }
  ExchangePending pending(std::move(handler), core_->executor());
  pending.complete(Result<OutboundResponse>(Fail(Error::New(fmt::format(
      "{} {}: this client sends only plain http without a proxy", request.method, util::Quote(request.url))))));
}

}  // namespace corvane::relay
