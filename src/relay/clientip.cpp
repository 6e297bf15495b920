/*
 * Works out which address to report as a request's client. The request overload reduces the remote
 * address to its host, gathers the forwarding header's lines and hands both to the other overload,
 * which checks the peer and then walks the hops from last to first. Addresses are compared with
 * the trusted prefixes in unmapped form. No state is kept between calls.
 */
#include "relay/clientip.hpp"

#include <optional>
#include <vector>

#include "relay/headers.hpp"

namespace corvane::relay {
namespace {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> parseIP(std::string_view text) {
  auto a = config::parseAddr(text);
  if (!a) return std::nullopt;
  return *a;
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
  // A peer that does not parse counts as untrusted, and its text is returned unchanged.
  if (!peerAddr || !isTrusted(*peerAddr, trusted)) return std::string(peer);

  // Pieces in received order, across all field lines; empty pieces stay (they end the walk).
  std::vector<std::string_view> hops;
  for (std::string_view line : forwardedFor) {
    std::size_t start = 0;
    while (true) {
      const auto comma = line.find(',', start);
      // A trailing comma yields a last empty piece, which the walk meets first, so the peer stays
      // the answer.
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
    const ip::address a = unmap(*hop);
    // Set before the trust test: with hops A, B, C and only C trusted, the result goes from C to B
    // and A is never looked at. If all are trusted, the outermost, A, is the answer.
    result = a.to_string();
    if (!isTrusted(a, trusted)) break;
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
