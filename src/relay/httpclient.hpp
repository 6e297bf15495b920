// Outbound HTTP for the relay: the exchange that request handlers await, the transport settings,
// the proxy choice, the redirect policy and the test for timeouts.
//
// An exchange completes as soon as the upstream's status and headers are in; the body is then
// pulled through ResponseBody, so that the relay streams it on without holding it whole. A
// request body can be complete or pulled from a BodySource while it is sent. The libcurl
// implementation of OutboundClient is CurlClient (relay/curl_multi.hpp); this header keeps
// libcurl out of every file that only sends requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "config/config.hpp"
#include "internal/util/error.hpp"
#include "relay/http.hpp"

namespace corvane::relay {

namespace asio = boost::asio;

/// "redirect blocked": every refusal of relayRedirectPolicy wraps it.
const Error& ErrRedirectBlocked();
/// "use last response": a RedirectRule returns it to stop following and hand back the redirect
/// answer itself as the result of the exchange.
const Error& ErrUseLastResponse();
/// "timeout": wrapped by every outbound error that is a network timeout (the overall time limit,
/// the connect timeout, which bounds the TLS handshake too).
const Error& ErrNetworkTimeout();
/// "operation aborted": the result of an exchange or body read that was cancelled through its
/// cancellation slot, or whose client was destroyed. Carries asio::error::operation_aborted as a
/// boost::system::error_code payload (As<boost::system::error_code>()).
const Error& ErrAborted();

/// True when `err` wraps util::ErrDeadlineExceeded() or ErrNetworkTimeout() anywhere in its chain.
/// A refused connection is not a timeout.
[[nodiscard]] bool isTimeout(const Error& err) noexcept;

/// scheme://host[:port]/path: how outbound errors name a URL, without the user information and
/// the query, which can carry credentials.
[[nodiscard]] std::string urlForErrors(const boost::urls::url_view& u);

/// The first value of `name` (compared without regard to ASCII case), or nullopt.
[[nodiscard]] std::optional<std::string_view> headerValue(const Headers& headers, std::string_view name) noexcept;

/// A request body produced while it is sent (the relay's incoming body, for one). The client
/// pulls it chunk by chunk, one read at a time, only when the connection can take more. A read
/// completes with the number of bytes placed in the buffer, 0 at the end of the body, or an error,
/// which ends the exchange with an error that wraps it. The client keeps the source alive while a
/// read is pending and, when the exchange is aborted, asks for cancellation through the read's
/// cancellation slot.
class BodySource {
 public:
  using ReadHandler = asio::any_completion_handler<void(Result<std::size_t>)>;

  virtual ~BodySource() = default;

  /// `handler` may be invoked through its associated executor only, never from inside this call.
  /// To keep it for later, move-construct or swap it: the move assignment of Boost 1.81's
  /// any_completion_handler wraps the source instead of taking it over, and never returns.
  virtual void async_read_some(asio::mutable_buffer buffer, ReadHandler handler) = 0;

  /// The same read when it can complete without waiting (bytes already received, the end, or a
  /// failure already known); nullopt, with nothing consumed, when it would have to wait. Lets a
  /// client send the first bytes of a body with the request head.
  [[nodiscard]] virtual std::optional<Result<std::size_t>> try_read_some(asio::mutable_buffer /*buffer*/) {
    return std::nullopt;
  }
};

/// The body of a response, read by pulling. While nobody asks for more, the transfer stops
/// reading from the upstream, so that at most a small window of bytes is held here. Not thread
/// safe: use it from the client's executor. Destroying it before the end aborts the transfer and
/// closes its connection.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;

  /// Reads up to `buffer.size()` bytes. Completes with the count (at least 1), with 0 once the
  /// body has ended cleanly, or with an error: a truncated, malformed or undecodable body, a
  /// timeout (isTimeout), or ErrAborted on cancellation. One read at a time; an empty buffer
  /// completes with 0 at once.
  template <asio::completion_token_for<void(Result<std::size_t>)> Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(Result<std::size_t>)>(
        [this](auto handler, asio::mutable_buffer b) { startRead(b, ReadHandler(std::move(handler))); }, token,
        buffer);
  }

  /// Bytes received from the upstream and not yet handed out (before decoding); for metrics
  /// and tests.
  virtual std::size_t buffered() const noexcept { return 0; }
  /// True while the transfer waits for the reader before it takes more from the upstream.
  virtual bool paused() const noexcept { return false; }
  /// True when the next read completes without waiting for the upstream: bytes are held, or
  /// the body has ended. A relay flushes what it gathered before a read that would wait, so
  /// that a streamed answer reaches the caller as the upstream sends it.
  virtual bool ready() const noexcept { return false; }
  /// Reads at once what async_read_some would complete with at once, without a handler and
  /// without a trip through the event loop; nullopt when the read would wait (or the body
  /// cannot tell), and async_read_some is the way. Not while a read is pending.
  [[nodiscard]] virtual std::optional<Result<std::size_t>> try_read_some(asio::mutable_buffer) { return std::nullopt; }

 protected:
  using ReadHandler = asio::any_completion_handler<void(Result<std::size_t>)>;
  virtual void startRead(asio::mutable_buffer buffer, ReadHandler handler) = 0;
};

/// A body pulled from `source` while it is sent: with `length`, as a Content-Length body (a
/// source that ends early fails the exchange); without it, in chunked transfer coding on
/// HTTP/1.1. It cannot be sent twice, so a 307 or 308 redirect is not followed for it.
struct StreamedBody {
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;
};

/// One outbound request. The client sends exactly these headers (in order), except that it
/// decides "Host", "Content-Length" and "Transfer-Encoding" itself, and adds
/// "Accept-Encoding: gzip" for transparent decompression (see OutboundResponse::uncompressed).
struct OutboundRequest {
  std::string method = "GET";
  /// Absolute http or https URL.
  std::string url;
  Headers headers;
  /// No body; a complete body; or a streamed one. POST, PUT and PATCH without a body send
  /// "Content-Length: 0".
  std::variant<std::monostate, std::string, StreamedBody> body;
  /// The overall time limit: connecting, sending, the response headers and the whole body.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// The proxy URL for this request, "" for none; unset: the client's choice from its ProxyEnv.
  std::optional<std::string> proxy;
};

/// The upstream's answer, complete as soon as its headers are in.
struct OutboundResponse {
  int status = 0;
  /// The reason phrase of the status line ("OK"); empty on HTTP/2.
  std::string reason;
  /// As received, in order, repeated fields kept (but see `plainFields`).
  Headers headers;
  /// The client asked for gzip itself and decodes the body: "Content-Encoding" and
  /// "Content-Length" of the upstream are not in `headers`.
  bool uncompressed = false;
  /// Every name in `headers` is a token in canonical form, and the hop-by-hop fields (with
  /// those the "Connection" field named) are already left out: the HTTP/1.1 client's own
  /// reading of a plain head does both in the pass that checks the names, and the relay then
  /// passes the fields on without looking at each name again.
  bool plainFields = false;
  /// Never null in a successful result.
  std::unique_ptr<ResponseBody> body;
};

/// Sends outbound requests. An implementation is bound to one executor (one event loop) and is
/// not thread safe: start exchanges and read their bodies from that executor only.
class OutboundClient {
 public:
  using executor_type = asio::any_io_executor;
  using ExchangeHandler = asio::any_completion_handler<void(Result<OutboundResponse>)>;

  virtual ~OutboundClient() = default;
  virtual executor_type get_executor() const noexcept = 0;

  /// Sends `request` and completes when the response headers are in, or with the error that
  /// ended the exchange ("<METHOD> \"<url without query>\": <cause>"). Redirects are not
  /// followed. Cancellation through the completion's cancellation slot (any type) aborts the
  /// transfer and completes with ErrAborted.
  template <asio::completion_token_for<void(Result<OutboundResponse>)> Token>
  auto async_exchange(OutboundRequest request, Token&& token) {
    return asio::async_initiate<Token, void(Result<OutboundResponse>)>(
        [this](auto handler, OutboundRequest&& r) { startExchange(std::move(r), ExchangeHandler(std::move(handler))); },
        token, std::move(request));
  }

 protected:
  /// Must not invoke `handler` from inside this call.
  virtual void startExchange(OutboundRequest&& request, ExchangeHandler handler) = 0;
};

/// The proxy environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  /// Reads each variable through `lookup` (null or empty means unset), the upper-case name first
  /// and the lower-case one when the upper-case one is empty.
  static ProxyEnv FromLookup(const std::function<const char*(const char*)>& lookup);
  /// FromLookup over the process environment.
  static ProxyEnv FromProcess();
};

/// The proxy for `url`, or "" to connect directly. http URLs use httpProxy, https URLs
/// httpsProxy, other schemes none. No proxy for "localhost", loopback addresses, or a host that
/// NO_PROXY names: "*" (everything), an IP address or CIDR range, or a domain ("example.com"
/// matches it and its sub-domains, ".example.com" and "*.example.com" only the sub-domains),
/// each optionally with ":port". A proxy value without a known scheme gets "http://"; one that
/// does not parse means no proxy.
[[nodiscard]] std::string proxyForURL(std::string_view url, const ProxyEnv& env);

/// proxyForURL with the environment parsed once; immutable, safe to share.
class ProxySelector {
 public:
  ProxySelector() = default;
  explicit ProxySelector(const ProxyEnv& env);
  [[nodiscard]] std::string forURL(std::string_view url) const;

 private:
  struct Rules;  // the parsed NO_PROXY entries
  std::string http_;
  std::string https_;
  std::shared_ptr<const Rules> rules_;
};

/// Decides whether a connection to an address may be opened (the egress guard's hook); an
/// error refuses it, and the exchange's error then wraps it.
using ConnectGuard = std::function<Result<void>(const asio::ip::address& address, unsigned short port)>;

/// The settings of one client. Each client (one per event loop) has its own connection pool,
/// so the idle limit is per loop.
struct TransportSettings {
  /// Bounds the TCP connect and the TLS handshake.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::seconds keepAlive{30};
  /// How long a request that asks "Expect: 100-continue" waits before sending its body.
  std::chrono::milliseconds expectContinueTimeout{1'000};
  /// Idle connections older than this are not reused but closed.
  std::chrono::seconds idleConnTimeout{90};
  /// Connections kept open for reuse (libcurl's connection cache of this client).
  long maxIdleConns = 100;
  /// Of those, the most kept for one host and port (the plain-http pool; libcurl's cache has
  /// only the overall limit).
  long maxIdleConnsPerHost = 20;
  /// Offer HTTP/2 by ALPN on https; plain http stays HTTP/1.1.
  bool http2 = true;
  /// A PEM bundle of further authorities. It takes libcurl's bundle-file slot; the system
  /// authorities stay trusted through the CA directory (/etc/ssl/certs on Debian).
  std::optional<std::string> caFile;
  /// Unset: the process environment, read when the client is built.
  std::optional<ProxyEnv> proxyEnv;
  /// The most response header bytes (status line and fields) accepted: 10 MiB, the usual HTTP
  /// client default. libcurl applies its own, smaller cap (300 KiB in 7.88) on its transfers.
  std::size_t maxResponseHeaderBytes = 10 << 20;
  /// Sent as "User-Agent" when the request has none; empty sends none.
  std::string userAgent;
  /// Consulted before every connection the client opens; unset allows all.
  ConnectGuard connectGuard;
};

/// The overall time limit of a relayed request: `Timeout` seconds, 60 when it is below 1. It
/// covers connecting, every redirect hop, and reading the response headers and body.
[[nodiscard]] std::chrono::seconds relayTimeLimit(const config::RelayConfig& rc) noexcept;

/// A predicate telling whether a URL's host is one of the relay's allowed hosts (`hostAllowed`).
using HostAllowed = std::function<bool(const boost::urls::url_view&)>;

/// Whether the relay follows a redirect to `next`, given the URLs already requested for this
/// relayed request (`via`, oldest first; not empty). None means follow; every refusal wraps
/// ErrRedirectBlocked: "redirect blocked: stopped after 5 redirects", "...: unsupported scheme
/// %q", "...: https to http downgrade to <host>", "...: host %q is not in relay.allowed_hosts"
/// (parameter mode), "...: host %q differs from the relay target %q" (other modes).
[[nodiscard]] Result<void> relayRedirectPolicy(const config::RelayConfig& rc, const HostAllowed& hostAllowed,
                                               const boost::urls::url_view& next,
                                               std::span<const boost::urls::url> via);

/// Consulted before each redirect hop with the next URL and the URLs already requested. None
/// follows; ErrUseLastResponse hands back the redirect answer; any other error ends the exchange
/// with an error that wraps it.
using RedirectRule =
    std::function<Result<void>(const boost::urls::url_view& next, std::span<const boost::urls::url> via)>;

/// The rule of a relayed request: with FollowRedirects false the redirect answer itself is the
/// result; otherwise relayRedirectPolicy decides. `rc` is kept by reference and must outlive
/// every exchange that uses the rule.
[[nodiscard]] RedirectRule relayRedirectRule(const config::RelayConfig& rc, HostAllowed hostAllowed);

/// The headers a redirect hop carries: those of the first request, without "Authorization",
/// "WWW-Authenticate" and "Cookie" when `next`'s host is neither `first`'s host nor a
/// sub-domain of it.
[[nodiscard]] Headers redirectHeaders(const Headers& initial, const boost::urls::url_view& first,
                                      const boost::urls::url_view& next);

namespace detail {
void startFollowing(OutboundClient& client, OutboundRequest request, RedirectRule rule,
                    OutboundClient::ExchangeHandler handler);
}  // namespace detail

/// async_exchange that follows redirects itself: 301, 302 and 303 with GET and no body (HEAD
/// stays HEAD), 307 and 308 with the same method and body (but a StreamedBody, which cannot be
/// sent twice, hands back the redirect answer); each hop carries redirectHeaders and the same
/// deadline, and `rule` is consulted before it. An answer without "Location" is the result. The
/// body of a redirect answer that is followed is read (up to 2 KiB, for connection reuse) and
/// dropped. A refusal completes with "<METHOD> \"<next url>\": <rule's error>".
template <asio::completion_token_for<void(Result<OutboundResponse>)> Token>
auto async_exchange_following(OutboundClient& client, OutboundRequest request, RedirectRule rule, Token&& token) {
  return asio::async_initiate<Token, void(Result<OutboundResponse>)>(
      [&client](auto handler, OutboundRequest r, RedirectRule rl) {
        detail::startFollowing(client, std::move(r), std::move(rl), OutboundClient::ExchangeHandler(std::move(handler)));
      },
      token, std::move(request), std::move(rule));
}

}  // namespace corvane::relay
