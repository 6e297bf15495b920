#include "config/ipprefix.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {
namespace {

namespace ip = boost::asio::ip;

// The address with every bit past the first `bits` cleared and any IPv6 scope dropped.
ip::address masked(const ip::address& a, int bits) {
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    // Shifting a 32-bit value by 32 is undefined, so length 0 gets its own mask. For 8 bits the
    // shift is 24 and the mask 0xFF000000.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return ip::address_v4(v & mask);
  }
  ip::address_v6::bytes_type b = a.to_v6().to_bytes();
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive. With bits = 12, byte 0 keeps 8, byte 1 keeps 4
    // (mask 0xF0) and the rest keep none.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return ip::address_v6(b);
}

int maxBits(const ip::address& a) { return a.is_v4() ? 32 : 128; }

}  // namespace

Result<ip::address> parseAddr(std::string_view text) {
  // The address parser reads a C string and would stop at a NUL, taking "10.0.0.1\0junk" for
  // 10.0.0.1.
  if (text.find('\0') != std::string_view::npos) {
    return Failf("ParseAddr({}): unable to parse IP", util::Quote(text));
  }
  std::string_view host = text;
  const size_t pct = text.find('%');
  const bool v6 = text.find(':') != std::string_view::npos;
  if (pct != std::string_view::npos) {
    if (!v6) return Failf("ParseAddr({}): IPv4 addresses cannot have a zone", util::Quote(text));
    if (pct + 1 == text.size()) return Failf("ParseAddr({}): zone must be a non-empty string", util::Quote(text));
    host = text.substr(0, pct);
  }
  boost::system::error_code ec;
  ip::address addr;
  if (v6) {
    addr = ip::make_address_v6(std::string(host), ec);
  } else {
    addr = ip::make_address_v4(std::string(host), ec);
  }
  if (ec || host.empty()) return Failf("ParseAddr({}): unable to parse IP", util::Quote(text));
  return addr;
}

IPPrefix IPPrefix::Single(const ip::address& addr) { return IPPrefix(addr, maxBits(addr)); }

// The length is clamped for both members because they are initialised separately and must agree;
// 40 on an IPv4 address gives 32 in both.
IPPrefix::IPPrefix(const ip::address& addr, int bits)
    : addr_(masked(addr, std::clamp(bits, 0, maxBits(addr)))), bits_(std::clamp(bits, 0, maxBits(addr))) {}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Failf("ParsePrefix({}): no '/'", util::Quote(text));
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) {
    return Failf("ParsePrefix({}): IPv6 zones cannot be present in a prefix", util::Quote(text));
  }
  auto addr = parseAddr(addrText);
  if (!addr) return Failf("ParsePrefix({}): {}", util::Quote(text), addr.error().message());
  int bits = -1;
  const bool digitsOnly = !bitsText.empty() && std::all_of(bitsText.begin(), bitsText.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // The limit of three digits keeps from_chars far from overflow. Text refused here, such as "08"
  // or "+8", leaves bits at -1 and fails the range check below.
  if (digitsOnly && (bitsText.size() == 1 || bitsText[0] != '0') && bitsText.size() <= 3) {
    std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  }
  if (bits < 0 || bits > maxBits(*addr)) {
    return Failf("ParsePrefix({}): bad bits after slash: {}", util::Quote(text), util::Quote(bitsText));
  }
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const ip::address& a) const noexcept {
  if (a.is_v4() != addr_.is_v4()) return false;
  // masked drops the scope, so without this test fe80::1%2 would match fe80::/10.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return false;
  return masked(a, bits_) == addr_;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr_.to_string(), bits_); }

Result<IPPrefix> parsePrefixOrAddr(std::string_view text) {
  const std::string_view s = trimSpace(text);
  if (s.find('/') != std::string_view::npos) return IPPrefix::Parse(s);
  auto addr = parseAddr(s);
  if (!addr) return Fail(addr.error());
  return IPPrefix::Single(*addr);
}

}  // namespace corvane::config
