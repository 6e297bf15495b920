// An IP network prefix (address plus prefix length) with the host bits cleared, the form in
// which trusted proxies and allowed networks are held and matched.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "internal/util/error.hpp"

namespace corvane::config {

/// An IPv4 or IPv6 prefix such as 10.0.0.0/8 or fd00::/8. The address always has its host bits
/// cleared. An IPv4-mapped IPv6 prefix (::ffff:10.0.0.0/104) stays IPv6: it never matches a
/// plain IPv4 address, and a plain IPv4 prefix never matches an IPv4-mapped address; callers
/// that want both forms to match unmap the address first. A value type, safe to share between
/// threads once built.
class IPPrefix {
 public:
  /// The prefix of one address: /32 for IPv4, /128 for IPv6. A scope (zone) is dropped.
  static IPPrefix Single(const boost::asio::ip::address& addr);

  /// The prefix of `addr` and the first `bits` bits, host bits cleared. `bits` must lie in
  /// 0..32 for IPv4 and 0..128 for IPv6 (it is clamped otherwise).
  IPPrefix(const boost::asio::ip::address& addr, int bits);

  /// 0.0.0.0/0.
  IPPrefix() = default;

  /// Parses "address/length" (no zone, decimal length without sign or leading zero) and
  /// clears the host bits: "10.1.2.3/8" gives 10.0.0.0/8.
  [[nodiscard]] static Result<IPPrefix> Parse(std::string_view text);

  const boost::asio::ip::address& Addr() const noexcept { return addr_; }
  int Bits() const noexcept { return bits_; }

  /// True when `ip` lies in the prefix. Families must match (see the class comment); an
  /// address carrying an IPv6 zone never matches.
  bool Contains(const boost::asio::ip::address& ip) const noexcept;

  /// Canonical text: "10.0.0.0/8", "fd00::/8", "::ffff:10.0.0.0/104".
  std::string String() const;

  friend bool operator==(const IPPrefix& a, const IPPrefix& b) noexcept {
    return a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }

 private:
  boost::asio::ip::address addr_;
  int bits_ = 0;
};

/// Parses an IP address (the prefix of that single address, zone dropped) or, when the text
/// holds a "/", an address with a prefix length (host bits cleared). Surrounding white space
/// is ignored. The error is the parser's own; callers replace it by a message naming the
/// setting.
[[nodiscard]] Result<IPPrefix> parsePrefixOrAddr(std::string_view text);

/// Parses one IP address without prefix length or brackets. A non-empty IPv6 zone
/// ("fe80::1%eth0") is accepted and dropped; IPv4 addresses take no zone.
[[nodiscard]] Result<boost::asio::ip::address> parseAddr(std::string_view text);

}  // namespace corvane::config
