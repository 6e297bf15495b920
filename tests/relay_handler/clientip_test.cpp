/*
 * Checks how the caller's address is worked out from the peer address and the forwarded-for lines.
 * The main table runs clientIP, which reads the hops from the right: a trusted hop passes the
 * question on to its left neighbour, and the walk ends at the first untrusted hop or at a piece
 * that is no address. The two smaller tests pin the prefix check and the splitting of a peer
 * string by themselves.
 */
#include "relay/clientip.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// The parse result is unwrapped unchecked, so each text must be a valid prefix.
std::vector<config::IPPrefix> prefixes(std::initializer_list<const char*> texts) {
  std::vector<config::IPPrefix> out;
  for (const char* t : texts) out.push_back(config::IPPrefix::Parse(t).value());
  return out;
}

TEST(ClientIP, TrustedProxyWalk) {
  const auto trusted = prefixes({"10.0.0.0/8"});
  const auto lan = prefixes({"10.0.0.0/8", "fe80::/10"});
  const struct {
    std::string label, peer;
    // One element per field line. The lines count as one list in order, so the last piece of the
    // last line is the nearest hop.
    std::vector<std::string_view> xff;
    std::vector<config::IPPrefix> trusted;
    std::string want;
  } cases[] = {
      {"nearest untrusted hop", "10.0.0.1", {"203.0.113.7, 10.0.0.2"}, trusted, "203.0.113.7"},
      {"untrusted peer ignores the header", "198.51.100.1", {"203.0.113.7, 10.0.0.2"}, trusted, "198.51.100.1"},
      {"garbage ends the walk", "10.0.0.1", {"garbage, 10.0.0.2"}, trusted, "10.0.0.2"},
      {"mapped hop reported as IPv4", "10.0.0.1", {"::ffff:10.0.0.2"}, trusted, "10.0.0.2"},
      {"mapped hop is trusted as IPv4", "10.0.0.1", {"203.0.113.9, ::ffff:10.0.0.2"}, trusted, "203.0.113.9"},
      {"several field lines form one list", "10.0.0.1", {"203.0.113.1, 10.0.0.3", "10.0.0.4"}, trusted,
       "203.0.113.1"},
      {"all hops trusted: left-most", "10.0.0.1", {"10.0.0.9, 10.0.0.8"}, trusted, "10.0.0.9"},
      {"empty piece ends the walk", "10.0.0.1", {"203.0.113.1,,10.0.0.8"}, trusted, "10.0.0.8"},
      {"nearest hop garbage: peer", "10.0.0.1", {"203.0.113.1, nope"}, trusted, "10.0.0.1"},
      {"no header: peer", "10.0.0.1", {}, trusted, "10.0.0.1"},
      {"no trusted prefixes", "10.0.0.1", {"203.0.113.7"}, {}, "10.0.0.1"},
      {"peer not an address", "unix-socket", {"203.0.113.7"}, trusted, "unix-socket"},
      {"IPv6 canonical form", "10.0.0.1", {"2001:DB8:0:0::1"}, trusted, "2001:db8::1"},
      // A zone stays with its address, and a zoned address is no trusted proxy.
      {"zoned hop is reported with its zone", "10.0.0.1", {"203.0.113.7, fe80::1%eth0"}, lan, "fe80::1%eth0"},
      {"a zone that could steer a URL template ends the walk", "10.0.0.1", {"203.0.113.7, fe80::1%x/../a"}, lan,
       "10.0.0.1"},
      {"zoned peer is not trusted", "fe80::2%eth0", {"203.0.113.7"}, lan, "fe80::2%eth0"},
      {"blanks around pieces", "10.0.0.1", {" 203.0.113.7 ,\t10.0.0.2 "}, trusted, "203.0.113.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIP(c.peer, c.xff, c.trusted), c.want) << c.label;
  }
}

TEST(ClientIP, IsTrustedUnmapsIPv4) {
  const auto trusted = prefixes({"10.0.0.0/8", "fd00::/8"});
  const auto addr = [](const char* s) { return boost::asio::ip::make_address(s); };
  EXPECT_TRUE(isTrusted(addr("10.1.2.3"), trusted));
  EXPECT_TRUE(isTrusted(addr("::ffff:10.1.2.3"), trusted));
  EXPECT_TRUE(isTrusted(addr("fd00::1"), trusted));
  EXPECT_FALSE(isTrusted(addr("11.0.0.1"), trusted));
  EXPECT_FALSE(isTrusted(addr("::ffff:11.0.0.1"), trusted));
  EXPECT_FALSE(isTrusted(addr("10.0.0.1"), {}));
}

TEST(PeerHost, SplitsHostAndPort) {
  EXPECT_EQ(peerHost("192.0.2.1:443"), "192.0.2.1");
  EXPECT_EQ(peerHost("[::1]:8080"), "::1");
  EXPECT_EQ(peerHost("::1"), "::1");
  // Brackets come off only together with a port; without one the text is returned unchanged.
  EXPECT_EQ(peerHost("[::1]"), "[::1]");
  EXPECT_EQ(peerHost("host"), "host");
}

}  // namespace
}  // namespace corvane::relay
