// The client address the relay reports (access log, audit record, the IP template variable):
// the connection's peer, or, when the peer is a trusted proxy, the nearest untrusted hop of
// "X-Forwarded-For".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "config/ipprefix.hpp"
#include "relay/http.hpp"

namespace corvane::relay {

/// True when some prefix contains `addr`; an IPv4-mapped IPv6 address is matched as IPv4.
[[nodiscard]] bool isTrusted(const boost::asio::ip::address& addr,
                             std::span<const config::IPPrefix> prefixes) noexcept;

/// The host part of a "host:port" or "[v6]:port" remote address; the whole text when it does
/// not split that way.
[[nodiscard]] std::string_view peerHost(std::string_view remoteAddr) noexcept;

/// The client address from the peer host and the "X-Forwarded-For" field lines in the order
/// received. Hops are believed only while they come from trusted proxies: the walk goes from
/// the nearest hop outwards and stops at the first untrusted hop (which is the answer) or at
/// one that does not parse as an address (the last good answer stands). Without trusted
/// prefixes, or from an untrusted peer, the peer is the answer and the header is ignored.
[[nodiscard]] std::string clientIP(std::string_view peer, std::span<const std::string_view> forwardedFor,
                                   std::span<const config::IPPrefix> trusted);

/// clientIP of a request: the host of its remote address and its "X-Forwarded-For" lines.
[[nodiscard]] std::string clientIP(const Request& r, std::span<const config::IPPrefix> trusted);

}  // namespace corvane::relay
