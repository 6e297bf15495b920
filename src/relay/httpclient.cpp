#include "relay/httpclient.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/util/context.hpp"
#include "internal/util/format.hpp"
#include "relay/headers.hpp"

namespace corvane::relay {

using namespace std::string_view_literals;

// The static local is built on the first call, with initialization the language makes thread safe,
// so the reference stays valid for later callers whatever the order of static setup.
const Error& ErrRedirectBlocked() {
  static const Error e = Error::New("redirect blocked");
  return e;
}

const Error& ErrUseLastResponse() {
  static const Error e = Error::New("use last response");
  return e;
}

const Error& ErrNetworkTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

const Error& ErrAborted() {
  static const Error e =
      Error::Typed("operation aborted", boost::system::error_code(asio::error::operation_aborted));
  return e;
}

bool isTimeout(const Error& err) noexcept {
  return err.Is(util::ErrDeadlineExceeded()) || err.Is(ErrNetworkTimeout());
}

std::string urlForErrors(const boost::urls::url_view& u) {
  return fmt::format("{}://{}{}", std::string_view(u.scheme()), std::string_view(u.encoded_host_and_port()),
                     std::string_view(u.encoded_path()));
}

// The result points into `headers`, so it must not be used after that list is changed, moved from
// or destroyed.
std::optional<std::string_view> headerValue(const Headers& headers, std::string_view name) noexcept {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

// Changes ASCII letters only, whatever the locale; bytes of other characters pass through as they
// are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// An address with an IPv4-mapped IPv6 address turned into the IPv4 one, so that both spellings
/// of an IPv4 host match the same rules.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Uses the error_code overload because a host name is ordinary input here: nullopt means "not an
// address", and callers go on to treat the text as a domain.
std::optional<asio::ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

/// "host:port" or "[v6]:port" split like the environment's NO_PROXY entries are written; the
/// port may be empty. Nothing for a text without a port.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    const auto end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    // For "[::1]:80" the bracket is at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    return std::pair{s.substr(1, end - 1), s.substr(end + 2)};
  }
  const auto colon = s.find(':');
  // Exactly one colon counts as a port separator. A bare IPv6 address such as "::1" has more and
  // is left whole for parseIP.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

/// A proxy setting as the proxy URL to hand to libcurl, or "" when it is unusable. A value
/// without a scheme libcurl and the environment agree on is read as a host for http.
std::string parseProxy(std::string_view value) {
  if (value.empty()) return {};
  if (auto u = boost::urls::parse_uri(value)) {
    const std::string scheme = lower(u->scheme());
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return std::string(value);
  }
  std::string withScheme = fmt::format("http://{}", value);
  if (boost::urls::parse_uri(withScheme)) return withScheme;
  return {};
}

}  // namespace

ProxyEnv ProxyEnv::FromLookup(const std::function<const char*(const char*)>& lookup) {
  auto any = [&lookup](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
      const char* v = lookup(name);
      // Copied at once, since the storage behind a pointer from getenv can be changed by later
      // calls that touch the environment.
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  // The values are matched to the fields by position, so this order must follow the declaration of
  // ProxyEnv.
  return ProxyEnv{any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy")};
}

ProxyEnv ProxyEnv::FromProcess() {
  return FromLookup([](const char* name) { return std::getenv(name); });
}

// NO_PROXY sorted by kind of entry. The constructor of ProxySelector fills it through add, and
// afterwards it is only read, through exempts. Text is stored in lower case and addresses in
// unmapped form, so a host must be brought to the same form before it is compared.
struct ProxySelector::Rules {
  struct IP {
    asio::ip::address ip;
    std::string port;  // empty: any
  };
  struct Domain {
    std::string suffix;  // with its leading "."
    std::string port;
    bool matchesItself = false;  // "example.com" names example.com too; ".example.com" does not
  };
  bool all = false;
  std::vector<IP> ips;
  std::vector<asio::ip::network_v4> nets4;
  std::vector<asio::ip::network_v6> nets6;
  std::vector<Domain> domains;

  // Takes one entry between commas. Blank or unusable entries are dropped without an error, so one
  // bad entry does not disable the others.
  void add(std::string_view entry) {
    const std::string p = lower(trimSpace(entry));
    if (p.empty()) return;
    if (p == "*") {
      all = true;
      return;
    }
    if (const auto slash = p.find('/'); slash != std::string::npos) {
      addNetwork(std::string_view(p).substr(0, slash), std::string_view(p).substr(slash + 1));
      return;
    }
    std::string_view host = p;
    std::string_view port;
    // host and port are views into p, which therefore has to stay unchanged until they are copied
    // into a rule.
    if (auto hp = splitHostPort(p)) {
      std::tie(host, port) = *hp;
      if (host.empty()) return;
    } else if (p.size() > 2 && p.front() == '[' && p.back() == ']') {
      // A bracketed address without a port, such as "[::1]", which splitHostPort does not accept.
      host = std::string_view(p).substr(1, p.size() - 2);
    }
    // Addresses are tried before domains so that they compare by value rather than by spelling.
    if (auto ip = parseIP(host)) {
      ips.push_back({*ip, std::string(port)});
      return;
    }
    // "*.example.com" becomes ".example.com", and the leading dot then limits the rule to
    // sub-domains.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) return;
    Domain d;
    d.matchesItself = host.front() != '.';
    // The stored suffix begins with a dot either way, so "example.com" matches "api.example.com"
    // but not "badexample.com".
    d.suffix = d.matchesItself ? fmt::format(".{}", host) : std::string(host);
    d.port = std::string(port);
    domains.push_back(std::move(d));
  }

  void addNetwork(std::string_view addr, std::string_view bits) {
    auto ip = parseIP(addr);
    // A number too large for int leaves n untouched, so it stays -1 and fails the range tests
    // below.
    int n = -1;
    // The parse has to reach the end of the text: for "8x" it stops at the "x" and the entry is
    // dropped.
    if (!ip || bits.empty() || std::from_chars(bits.data(), bits.data() + bits.size(), n).ptr != bits.data() + bits.size()) {
      return;
    }
    if (ip->is_v4() && n >= 0 && n <= 32) nets4.push_back(asio::ip::network_v4(ip->to_v4(), static_cast<unsigned short>(n)).canonical());
    if (ip->is_v6() && n >= 0 && n <= 128) nets6.push_back(asio::ip::network_v6(ip->to_v6(), static_cast<unsigned short>(n)).canonical());
  }

  /// True when NO_PROXY exempts host (lower case, no brackets) at port.
  bool exempts(const std::string& host, std::string_view port) const {
    if (all) return true;
    if (auto ip = parseIP(host)) {
      for (const IP& r : ips) {
        if (r.ip == *ip && (r.port.empty() || r.port == port)) return true;
      }
      for (const auto& net : nets4) {
        if (ip->is_v4() && asio::ip::network_v4(ip->to_v4(), net.prefix_length()).canonical() == net) return true;
      }
      for (const auto& net : nets6) {
        if (ip->is_v6() && asio::ip::network_v6(ip->to_v6(), net.prefix_length()).canonical() == net) return true;
      }
    }
    for (const Domain& d : domains) {
      // substr(1) takes off the dot that add put in front, which gives the bare domain back.
      const bool named = host.ends_with(d.suffix) || (d.matchesItself && host == std::string_view(d.suffix).substr(1));
      if (named && (d.port.empty() || d.port == port)) return true;
    }
    return false;
  }
};

ProxySelector::ProxySelector(const ProxyEnv& env)
    : http_(parseProxy(env.httpProxy)), https_(parseProxy(env.httpsProxy)) {
  auto rules = std::make_shared<Rules>();
  std::string_view rest = env.noProxy;
  // Once "*" has been seen, the remaining entries cannot change the answer, so parsing stops.
  while (!rest.empty() && !rules->all) {
    const auto comma = rest.find(',');
    // Without a further comma the count is npos, and substr takes the whole remainder.
    rules->add(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  rules_ = std::move(rules);
}

std::string ProxySelector::forURL(std::string_view url) const {
  // Most deployments set no proxy: no need to parse the URL of every request then.
  if (http_.empty() && https_.empty()) return {};
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  const std::string scheme = lower(u->scheme());
  const std::string* proxy = scheme == "https" ? &https_ : scheme == "http" ? &http_ : nullptr;
  if (proxy == nullptr || proxy->empty()) return {};
  // host_address gives an IPv6 host without its brackets, the form parseIP and the rules expect.
  const std::string host = lower(u->host_address());
  if (host == "localhost") return {};
  if (auto ip = parseIP(host); ip && ip->is_loopback()) return {};
  const std::string port = u->has_port() ? std::string(u->port()) : scheme == "https" ? "443" : "80";
  if (rules_ && rules_->exempts(host, port)) return {};
  return *proxy;
}

// Parses the whole environment on each call; a ProxySelector kept by the caller avoids that.
std::string proxyForURL(std::string_view url, const ProxyEnv& env) { return ProxySelector(env).forURL(url); }

// ---- Redirects

namespace {

// Compared with the size of `via`, which includes the first URL: the fifth redirect arrives with
// size 5 and passes, the sixth with size 6 and is refused.
constexpr std::size_t kMaxRelayRedirects = 5;
// Without a rule that limits the chain, it still ends here.
constexpr std::size_t kMaxRedirects = 10;
// A followed redirect's body is read up to this much so that its connection can serve again.
constexpr std::size_t kDrainLimit = 2048;

std::unexpected<Error> blocked(const std::string& detail) {
  return Fail(Error::WithCauses(fmt::format("{}: {}", ErrRedirectBlocked().message(), detail), {ErrRedirectBlocked()}));
}

std::string hostOf(const boost::urls::url_view& u) { return std::string(u.encoded_host_and_port()); }

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 address or one with a zone has no sub-domains.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The character before the suffix must be a dot. For "api.example.com" and "example.com" that is
  // index 15 - 11 - 1 = 3; in "badexample.com" index 2 is "d". The size test first keeps the
  // subtraction from wrapping.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

Error errorFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Cancelling the coroutine surfaces as this exception. Mapping it to ErrAborted gives callers
    // the same error as a cancelled plain exchange.
    if (se.code() == asio::error::operation_aborted) return ErrAborted();
    return Error::New(se.what());
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  } catch (...) {
    return Error::New("unknown exception while following redirects");
  }
}

asio::awaitable<void> drainBody(ResponseBody& body) {
  std::array<char, 512> buf;
  std::size_t total = 0;
  // The limit is tested before each read, so the last one may pass it by up to 511 bytes.
  while (total < kDrainLimit) {
    Result<std::size_t> n = co_await body.async_read_some(asio::buffer(buf), asio::use_awaitable);
    // A read error is dropped on purpose: the redirect is already decided, and this body is not
    // delivered to anyone.
    if (!n || *n == 0) co_return;
    total += *n;
  }
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Servers send Locations with raw UTF-8, spaces and a few other characters that RFC 3986 leaves
// out, and HTTP clients follow them. In the path, query and fragment (never in the scheme or
// the authority) such bytes are percent-encoded here before the reference is parsed; control
// characters and a malformed escape stay errors.
std::string escapeLooseLocation(std::string_view location) {
  std::size_t from = 0;
  const std::size_t colon = location.find(':');
  if (location.starts_with("//")) {
    from = location.find_first_of("/?#", 2);
  } else if (colon != std::string_view::npos && location.substr(colon).starts_with("://") &&
             colon < location.find_first_of("/?#")) {
    from = location.find_first_of("/?#", colon + 3);
  }
  if (from == std::string_view::npos) return std::string(location);
  std::string out(location.substr(0, from));
  constexpr std::string_view kLoose = " \"<>\\^`{|}";
  for (const char ch : location.substr(from)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || kLoose.find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The next hop's URL, or the error that ends the exchange: a redirect the rule would hand back
// still needs its Location read, since the rule is given the next URL.
Result<boost::urls::url> resolveLocation(const std::string& method, const boost::urls::url_view& current,
                                         std::string_view location) {
  boost::urls::url next;
  const std::string escaped = escapeLooseLocation(location);
  auto ref = boost::urls::parse_uri_reference(escaped);
  if (ref) {
    if (auto resolved = boost::urls::resolve(current, *ref, next); !resolved) ref = resolved.error();
  }
  if (!ref) {
    return Fail(Error::Wrap(
        fmt::format("{} {}", method, util::Quote(urlForErrors(current))),
        Error::New(fmt::format("failed to parse Location header {}: {}", util::Quote(location), ref.error().message()))));
  }
  return next;
}

asio::awaitable<Result<OutboundResponse>> follow(OutboundClient& client, OutboundRequest req, RedirectRule rule) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) co_return co_await client.async_exchange(std::move(req), asio::use_awaitable);
  const boost::urls::url first(*parsed);
  const Headers initial = req.headers;
  const std::string firstMethod = req.method;
  const auto deadline = req.deadline;
  const auto proxy = req.proxy;
  // A complete body can be sent again on 307 and 308; a streamed one cannot.
  std::optional<std::string> replay;
  bool unreplayable = false;
  if (const auto* fixed = std::get_if<std::string>(&req.body)) replay = *fixed;
  if (const auto* streamed = std::get_if<StreamedBody>(&req.body)) unreplayable = streamed->length != 0;

  std::vector<boost::urls::url> via;
  boost::urls::url current = first;
  std::string method = req.method;
  OutboundRequest hop = std::move(req);
  for (;;) {
    Result<OutboundResponse> r = co_await client.async_exchange(std::move(hop), asio::use_awaitable);
    if (!r) co_return r;
    const int status = r->status;
    if (!isRedirect(status)) co_return r;
    // A redirect without a Location, or with an empty one, is an answer like any other.
    const auto location = headerValue(r->headers, "Location");
    if (!location || location->empty()) co_return r;
    via.push_back(current);

    Result<boost::urls::url> resolved = resolveLocation(firstMethod, current, *location);
    if (!resolved) co_return Fail(resolved.error());
    boost::urls::url next = std::move(*resolved);

    std::string nextMethod = method;
    bool withBody = replay.has_value();
    if (status == 307 || status == 308) {
      if (unreplayable) co_return r;
    } else {
      if (method != "GET" && method != "HEAD") nextMethod = "GET";
      withBody = false;
    }

    Result<void> verdict = rule ? rule(next, via)
                                : (via.size() > kMaxRedirects
                                       ? Result<void>(Fail(Error::New(fmt::format("stopped after {} redirects", kMaxRedirects))))
                                       : Result<void>());
    if (!verdict) {
      if (verdict.error().Is(ErrUseLastResponse())) co_return r;
      co_return Fail(Error::Wrap(fmt::format("{} {}", firstMethod, util::Quote(urlForErrors(next))), verdict.error()));
    }
    co_await drainBody(*r->body);
    r->body.reset();

    hop = OutboundRequest();
    hop.method = nextMethod;
    hop.url = std::string(next.buffer());
    hop.headers = redirectHeaders(initial, first, next);
    if (withBody) {
      hop.body = *replay;
    } else {
      replay.reset();  // once dropped, a later 307 does not bring the body back
      unreplayable = false;
    }
    hop.deadline = deadline;
    hop.proxy = proxy;
    method = std::move(nextMethod);
    current = std::move(next);
  }
}

}  // namespace

std::chrono::seconds relayTimeLimit(const config::RelayConfig& rc) noexcept {
  return std::chrono::seconds(rc.Timeout < 1 ? 60 : rc.Timeout);
}

// The checks run from general to mode-specific, and the first that fails decides the message.
Result<void> relayRedirectPolicy(const config::RelayConfig& rc, const HostAllowed& hostAllowed,
                                 const boost::urls::url_view& next, std::span<const boost::urls::url> via) {
  if (via.size() > kMaxRelayRedirects) return blocked(fmt::format("stopped after {} redirects", kMaxRelayRedirects));
  const std::string scheme = lower(next.scheme());
  if (scheme != "http" && scheme != "https") return blocked(fmt::format("unsupported scheme {}", util::Quote(scheme)));
  // Compares with the latest hop, not the first, so http to https and back to http is refused at
  // the second step.
  if (!via.empty() && lower(via.back().scheme()) == "https" && scheme == "http") {
    return blocked(fmt::format("https to http downgrade to {}", hostOf(next)));
  }
  if (rc.Mode == "parameter"sv) {
    // An empty predicate refuses every host in this mode.
    if (hostAllowed && hostAllowed(next)) return {};
    return blocked(fmt::format("host {} is not in relay.allowed_hosts", util::Quote(hostOf(next))));
  }
  const std::string firstHost = via.empty() ? std::string() : hostOf(via.front());
  // The port is part of the comparison: "a.example:8443" differs from "a.example", and so does a
  // default port that is written out.
  if (equalFold(hostOf(next), firstHost)) return {};
  return blocked(fmt::format("host {} differs from the relay target {}", util::Quote(hostOf(next)), util::Quote(firstHost)));
}

RedirectRule relayRedirectRule(const config::RelayConfig& rc, HostAllowed hostAllowed) {
  return [&rc, allowed = std::move(hostAllowed)](const boost::urls::url_view& next,
                                                 std::span<const boost::urls::url> via) -> Result<void> {
    // Tested before the policy, so with following turned off a target the policy would refuse
    // still yields the redirect answer instead of an error.
    if (!rc.FollowRedirects) return Fail(ErrUseLastResponse());
    return relayRedirectPolicy(rc, allowed, next, via);
  };
}

Headers redirectHeaders(const Headers& initial, const boost::urls::url_view& first, const boost::urls::url_view& next) {
  // The relation runs one way: example.com to api.example.com keeps the credentials, the reverse
  // drops them. Ports and schemes play no part.
  const bool sameSite = isDomainOrSubdomain(lower(next.host_address()), lower(first.host_address()));
  Headers out;
  out.reserve(initial.size());
  for (const Header& h : initial) {
    if (!sameSite && (equalFold(h.name, "Authorization") || equalFold(h.name, "WWW-Authenticate") ||
                      equalFold(h.name, "Cookie"))) {
      continue;
    }
    out.push_back(h);
  }
  return out;
}

void detail::startFollowing(OutboundClient& client, OutboundRequest request, RedirectRule rule,
                            OutboundClient::ExchangeHandler handler) {
  auto ex = client.get_executor();
  // Slot and executor are read while the handler is still intact; below it is moved into the
  // completion lambda.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto handlerEx = asio::get_associated_executor(handler, ex);
  // The coroutine runs on the client's executor, as the client is not thread safe, while the
  // completion runs on the handler's own. Binding the slot lets a cancellation reach whichever
  // operation the coroutine is waiting for.
  asio::co_spawn(ex, follow(client, std::move(request), std::move(rule)),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(handlerEx, [h = std::move(handler)](std::exception_ptr e,
                                                                                  Result<OutboundResponse> r) mutable {
                       // When the coroutine threw, r carries no answer, so the exception is turned
                       // into an error and the handler has a single failure path.
                       if (e) r = Fail(errorFromException(e));
                       std::move(h)(std::move(r));
                     })));
}

}  // namespace corvane::relay
