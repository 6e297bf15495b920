#include "relay/headers.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace corvane::relay {
namespace {

constexpr char lowerASCII(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upperASCII(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// RFC 9110 tchar, as a table so that the canonicalisation of a name costs one pass.
constexpr std::array<bool, 256> tokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The digest is fetched once: an implicit fetch on every call would search the providers per
// request.
const EVP_MD* sha256() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool validHeaderName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenTable[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void canonicalizeHeaderKey(std::string& name) noexcept {
  if (!validHeaderName(name)) return;
  bool upper = true;
  for (char& c : name) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    upper = c == '-';
  }
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderKey(out);
  return out;
}

bool hasHeader(const config::StringMap& m, std::string_view name) noexcept {
  for (const auto& [key, value] : m) {
    if (equalFold(key, name)) return true;
  }
  return false;
}

bool containsFold(std::span<const std::string> list, std::string_view name) noexcept {
  for (const std::string& entry : list) {
    if (equalFold(trimSpace(entry), name)) return true;
  }
  return false;
}

bool apiKeyMatches(std::string_view got, std::string_view want) noexcept {
  std::array<unsigned char, EVP_MAX_MD_SIZE> a{};
  std::array<unsigned char, EVP_MAX_MD_SIZE> b{};
  const EVP_MD* md = sha256();
  if (md == nullptr) return false;
  if (EVP_Digest(got.data(), got.size(), a.data(), nullptr, md, nullptr) != 1) return false;
  if (EVP_Digest(want.data(), want.size(), b.data(), nullptr, md, nullptr) != 1) return false;
  // Every byte is visited: no early exit that would tell where the digests differ.
  unsigned char acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace corvane::relay
