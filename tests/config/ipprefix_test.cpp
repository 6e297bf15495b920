/*
 * Tests the address prefixes behind the configured network lists: parsing, printing, matching and
 * construction. Parsing cases compare the canonical text from String, which shows masking and
 * length in one value, and the matching test feeds parsed prefixes to Contains. IPv4 and IPv6 are
 * kept strictly apart throughout, including IPv4 addresses written in mapped IPv6 form.
 */
#include "config/ipprefix.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

namespace ip = boost::asio::ip;

TEST(IPPrefixTest, ParsePrefixOrAddr) {
  struct Case {
    const char* in;
    const char* want;  // canonical form, or nullptr for a parse error
  };
  // Masking examples: /31 clears the last bit, so 77 becomes 76. In the mapped form, /104 covers
  // the 96 leading bits plus 8 bits of the IPv4 part, leaving 10.0.0.0.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1/32"},
      {" 10.0.0.1\t", "10.0.0.1/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/31", "192.168.1.76/31"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::/8", "fd00::/8"},
      {"fd12:3456::1/16", "fd12::/16"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"fe80::1%1", "fe80::1/128"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"10.0.0.1%eth0", nullptr},
      {"fe80::1%", nullptr},
      {"host.example", nullptr},
      {"", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"/8", nullptr},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.1 /8", nullptr},
  };
  for (const Case& c : cases) {
    auto p = parsePrefixOrAddr(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.in << " gave " << (p ? p->String() : "");
      // A row that expects an error has no prefix to compare.
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.want) << c.in;
  }
}

TEST(IPPrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"192.168.1.76/31", "192.168.1.77", true},
      {"192.168.1.76/31", "192.168.1.78", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
  };
  for (const Case& c : cases) {
    auto p = parsePrefixOrAddr(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->Contains(ip::make_address(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  // An address carrying a zone never matches.
  ip::address_v6 zoned = ip::make_address_v6("fe80::1");
  // The address lies inside fe80::/10, so the scope id is the sole reason for the mismatch.
  zoned.scope_id(1);
  EXPECT_FALSE(parsePrefixOrAddr("fe80::/10")->Contains(zoned));
}

TEST(IPPrefixTest, ConstructionMasksAndClamps) {
  // The constructor clears the host bits, which makes equality independent of the address it was
  // given.
  EXPECT_EQ(IPPrefix(ip::make_address("10.1.2.3"), 8), *IPPrefix::Parse("10.0.0.0/8"));
  EXPECT_EQ(IPPrefix(ip::make_address("10.1.2.3"), 40).String(), "10.1.2.3/32");
  // Lengths outside the range are pulled to the nearest limit: 40 becomes 32 for IPv4, and -3
  // becomes 0, which clears the entire address.
  EXPECT_EQ(IPPrefix(ip::make_address("fd00::1"), -3).String(), "::/0");
  EXPECT_EQ(IPPrefix::Single(ip::make_address("::1")).Bits(), 128);
  // Parse insists on a slash and length; bare addresses are left to parsePrefixOrAddr.
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.1"));
}

}  // namespace
}  // namespace corvane::config
