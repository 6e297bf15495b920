#include "relay/clientip.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/url/rfc/unreserved_chars.hpp>

#include "relay/headers.hpp"

namespace corvane::relay {
namespace {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// An address as written, with the IPv6 zone it may carry ("fe80::1%eth0"). The zone is part of
// the address: it is reported with it, and a zoned address is in no prefix, so a zoned hop or
// peer is never a trusted proxy.
//
// The address reaches the url, data and header templates as ${IP}. An address parser takes any
// zone text, and a zone of "x/../admin" or "a@b?" would change what a URL template names; so only
// a zone of URL-unreserved characters (interface names and indexes are) counts as an address.
struct Zoned {
  ip::address addr;
  std::string_view zone;
};

bool unreservedOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return boost::urls::unreserved_chars(c); });
}

std::optional<Zoned> parseIP(std::string_view text) {
  auto a = config::parseAddr(text);
  if (!a) return std::nullopt;
  const auto pct = text.find('%');
  if (pct != std::string_view::npos && !unreservedOnly(text.substr(pct + 1))) return std::nullopt;
  Zoned z{.addr = unmap(*a), .zone = pct == std::string_view::npos ? std::string_view() : text.substr(pct + 1)};
  // An IPv4 address has no zone; unmapping drops it.
  if (z.addr.is_v4()) z.zone = {};
  return z;
}

bool trustedZoned(const Zoned& z, std::span<const config::IPPrefix> trusted) {
  return z.zone.empty() && isTrusted(z.addr, trusted);
}

std::string canonical(const Zoned& z) {
  std::string out = z.addr.to_string();
  if (!z.zone.empty()) {
    out += '%';
    out += z.zone;
  }
  return out;
}

}  // namespace

bool isTrusted(const ip::address& addr, std::span<const config::IPPrefix> prefixes) noexcept {
  const ip::address a = unmap(addr);
  for (const config::IPPrefix& p : prefixes) {
    if (p.Contains(a)) return true;
  }
  return false;
}

std::string_view peerHost(std::string_view remoteAddr) noexcept {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    const auto close = remoteAddr.find(']');
    if (close == std::string_view::npos || close + 1 >= remoteAddr.size() || remoteAddr[close + 1] != ':') {
      return remoteAddr;
    }
    // For "[::1]:80", close is 4 and the three characters from index 1 give "::1"; "[::1]" without
    // a port was returned above, brackets included.
    const std::string_view host = remoteAddr.substr(1, close - 1);
    if (remoteAddr.find_first_of("[]", close + 1) != std::string_view::npos) return remoteAddr;
    return host;
  }
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return remoteAddr;
  // A second colon without brackets is a bare IPv6 address, not host and port.
  if (remoteAddr.find(':') != colon) return remoteAddr;
  return remoteAddr.substr(0, colon);
}

std::string clientIP(std::string_view peer, std::span<const std::string_view> forwardedFor,
                     std::span<const config::IPPrefix> trusted) {
  if (trusted.empty()) return std::string(peer);
  const auto peerAddr = parseIP(peer);
  if (!peerAddr || !trustedZoned(*peerAddr, trusted)) return std::string(peer);

  // Pieces in received order, across all field lines; empty pieces stay (they end the walk).
  std::vector<std::string_view> hops;
  for (std::string_view line : forwardedFor) {
    std::size_t start = 0;
    while (true) {
      const auto comma = line.find(',', start);
      hops.push_back(trimSpace(line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  std::string result(peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto hop = parseIP(*it);
    if (!hop) break;
    result = canonical(*hop);
    if (!trustedZoned(*hop, trusted)) break;
  }
  return result;
}

std::string clientIP(const Request& r, std::span<const config::IPPrefix> trusted) {
  const std::string_view peer = peerHost(r.RemoteAddr());
  // Skips collecting header lines that could not change the answer.
  if (trusted.empty()) return std::string(peer);
  std::vector<std::string_view> lines;
  const auto [first, last] = r.Header().equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) lines.push_back(it->value());
  return clientIP(peer, lines, trusted);
}

}  // namespace corvane::relay
