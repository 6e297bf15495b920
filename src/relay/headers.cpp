#include "relay/headers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "relay/httpparse.hpp"

namespace corvane::relay {
namespace {

constexpr char lowerASCII(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upperASCII(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// RFC 9110 tchar, as a table so that the canonicalisation of a name costs one pass.
constexpr std::array<bool, 256> tokenTable = AlnumAnd("!#$%&'*+-.^_`|~");

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The digest is fetched once: an implicit fetch on every call would search the providers per
// request.
const EVP_MD* sha256() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

template <class List>
bool listedFold(const List& list, std::string_view name) noexcept {
  // The length first: most names differ in it, and the comparison call is dearer than the check.
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& entry) { return entry.size() == name.size() && equalFold(entry, name); });
}

// The names that "Connection" fields list. There are usually one or two ("close",
// "keep-alive"), found by a scan; but a head within the size limit can list a few hundred
// thousand against as many fields, which scanned took a loop for half a minute per request. Past
// a handful they are found by hash instead.
class ConnectionNames {
 public:
  void addTokensOf(std::string_view value) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view token = trimSpace(value.substr(0, comma));
      if (!token.empty()) add(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  bool has(std::string_view name) const {
    if (many_.empty()) return listedFold(few_, name);
    return many_.contains(lower(name));
  }

 private:
  static constexpr std::size_t kFew = 8;
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
  }
  void add(std::string_view token) {
    if (many_.empty() && few_.size() < kFew) {
      few_.emplace_back(token);
      return;
    }
    if (many_.empty()) {
      for (const std::string& t : few_) many_.insert(lower(t));
      few_.clear();
    }
    many_.insert(lower(token));
  }
  boost::container::small_vector<std::string, 2> few_;
  std::unordered_set<std::string> many_;
};

// Whether a configured list of names holds `name`; entries are taken without surrounding blanks,
// as the operator meant them.
bool listedTrimmedFold(const std::vector<std::string>& list, std::string_view name) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return equalFold(trimSpace(e), name); });
}

// Names grouped by length, at most `Slots` of one length: a look-up compares a name with the
// few listed names of its length only. A name longer than `MaxLength`, or one more of a length
// than a group holds, fails the build.
template <std::size_t MaxLength, std::size_t Slots, class Names>
constexpr auto groupByLength(const Names& names) {
  std::array<std::array<std::string_view, Slots>, MaxLength + 1> t{};
  for (std::string_view n : names) {
    auto& group = t.at(n.size());
    std::size_t i = 0;
    while (i < Slots && !group[i].empty()) ++i;
    if (i == Slots) throw "more names of one length than a group holds";
    group[i] = n;
  }
  return t;
}

// Whether `match` holds for one of the grouped names of `name`'s length.
template <class Groups, class Match>
bool anyOfItsLength(const Groups& groups, std::string_view name, Match match) noexcept {
  if (name.size() >= groups.size()) return false;
  for (std::string_view candidate : groups[name.size()]) {
    if (candidate.empty()) return false;
    if (match(candidate)) return true;
  }
  return false;
}

// True when one of the first `n` entries of `h` is `name` and the first such has a value.
bool hasValue(const Headers& h, std::size_t n, std::string_view name) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (equalFold(h[i].name, name)) return !h[i].value.empty();
  }
  return false;
}

}  // namespace

bool isHopByHop(std::string_view name) noexcept {
  // By length first: most names have a length no hop-by-hop name has, the others one or two
  // candidates, where walking the list cost nine comparisons for every field of every request.
  // Built from the list, so that the two cannot disagree.
  static constexpr auto kByLength = groupByLength<19, 2>(hopByHopHeaders);
  return anyOfItsLength(kByLength, name, [&](std::string_view c) { return equalFold(c, name); });
}

void removeHopByHop(Headers& h) {
  // Copies, not views: erasing moves the fields, and a short value lives inside its field.
  ConnectionNames named;
  for (const Header& f : h) {
    if (equalFold(f.name, "Connection")) named.addTokensOf(f.value);
  }
  std::erase_if(h, [&](const Header& f) { return isHopByHop(f.name) || named.has(f.name); });
}

void setHeader(Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const Header& f) { return equalFold(f.name, name); });
  h.push_back(Header{canonicalHeaderKey(name), std::move(value)});
}

void pushIncomingHeaders(Headers& out, const boost::beast::http::fields& in, const config::RelayConfig& relay) {
  ConnectionNames named;
  const auto [connFirst, connLast] = in.equal_range(boost::beast::http::field::connection);
  for (auto it = connFirst; it != connLast; ++it) named.addTokensOf(it->value());

  // The host and the length of the outbound request are the relay's own; the API key is
  // dropped before the forward list is looked at, so no list can send it upstream.
  const auto dropped = [&](std::string_view name) {
    return isHopByHop(name) || named.has(name) || equalFold(name, "X-API-Key") || equalFold(name, "Host") ||
           equalFold(name, "Content-Length") || listedTrimmedFold(relay.StripHeaders, name);
  };
  // Configured headers win: judged on what `out` held before anything was pushed.
  const std::size_t configured = out.size();

  if (!relay.ForwardHeaders.empty()) {
    for (std::size_t i = 0; i < relay.ForwardHeaders.size(); ++i) {
      const std::string_view listed = trimSpace(relay.ForwardHeaders[i]);
      const auto earlier = relay.ForwardHeaders.begin() + static_cast<std::ptrdiff_t>(i);
      if (std::any_of(relay.ForwardHeaders.begin(), earlier,
                      [&](const std::string& e) { return equalFold(trimSpace(e), listed); })) {
        continue;
      }
      if (dropped(listed) || hasValue(out, configured, listed)) continue;
      std::string canonical;
      for (const auto& f : in) {
        if (!equalFold(f.name_string(), listed)) continue;
        if (canonical.empty()) canonical = canonicalHeaderKey(listed);
        out.push_back(Header{canonical, std::string(f.value())});
      }
    }
    return;
  }
  for (const auto& f : in) {
    const std::string_view name = f.name_string();
    if (dropped(name) || listedFold(credentialHeaders, name) || hasValue(out, configured, name)) continue;
    out.push_back(Header{canonicalHeaderKey(name), std::string(f.value())});
  }
}

bool detail::equalFoldSameSize(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// A bearer header is about a kilobyte and is checked on every request. CR, LF and NUL are all
// below 14, as is nothing else a field usually holds but a tab: the fast pass keeps the
// smallest byte of each lane, 16 bytes at a time, and looks byte by byte only at a value where
// one came out below 14.
bool validFieldValue(std::string_view value) noexcept {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const char* const begin = value.data();
  const char* const end = begin + value.size();
#if defined(__SSE2__)
  if (value.size() >= 16) {
    const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    // The last 16 bytes, overlapping what the blocks cover, stand for the tail.
    __m128i low = load(end - 16);
    const char* p = begin;
    for (; end - p >= 64; p += 64) {
      low = _mm_min_epu8(low, _mm_min_epu8(_mm_min_epu8(load(p), load(p + 16)), _mm_min_epu8(load(p + 32), load(p + 48))));
    }
    for (; end - p >= 16; p += 16) low = _mm_min_epu8(low, load(p));
    // A lane of max(low, 13) equals 13 only where some byte was 13 or less.
    const __m128i floor = _mm_set1_epi8(13);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(low, floor), floor)) == 0) return true;
  }
#endif
  return std::none_of(begin, end, bad);
}

bool validHeaderName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenTable[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

namespace {

// Names most requests and answers carry, in canonical form. Checking a name against the one or
// two of its length with the same first and last letter is cheaper than classifying its bytes;
// a name not listed (or written in another case) is classified as usual.
constexpr std::string_view kCommonCanonical[] = {
    "Age",           "Via",           "Date",          "Vary",          "Host",
    "Server",        "Pragma",        "Accept",        "Cookie",        "Expires",
    "Location",      "Connection",    "Keep-Alive",    "Set-Cookie",    "User-Agent",
    "Content-Type",  "Last-Modified", "Accept-Ranges", "Cache-Control", "Authorization",
    "Content-Length", "Accept-Encoding", "Accept-Language", "Content-Encoding", "Transfer-Encoding",
};

constexpr auto kCommonByLength = groupByLength<17, 4>(kCommonCanonical);

bool commonCanonical(std::string_view name) noexcept {
  return anyOfItsLength(kCommonByLength, name, [&](std::string_view c) {
    return c.front() == name.front() && c.back() == name.back() && c == name;
  });
}

}  // namespace

HeaderKeyForm headerKeyForm(std::string_view name) noexcept {
  if (name.empty()) return HeaderKeyForm::kNotToken;
  if (commonCanonical(name)) return HeaderKeyForm::kCanonical;
  // Per byte: a token byte (1), and a lower-case (2) or upper-case (4) letter. One pass checks
  // that the name is a token and whether it is canonical already, as the names most peers
  // send are.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = static_cast<unsigned char>((tokenTable[c] ? 1 : 0) | (c >= 'a' && c <= 'z' ? 2 : 0) |
                                        (c >= 'A' && c <= 'Z' ? 4 : 0));
    }
    return t;
  }();
  unsigned char wrongCase = 0;
  unsigned char misplaced = 2;  // a lower-case letter where a word starts
  for (char c : name) {
    const unsigned char cls = kClass[static_cast<unsigned char>(c)];
    if ((cls & 1) == 0) return HeaderKeyForm::kNotToken;
    wrongCase |= cls & misplaced;
    misplaced = c == '-' ? 2 : 4;
  }
  return wrongCase == 0 ? HeaderKeyForm::kCanonical : HeaderKeyForm::kOtherCase;
}

void recaseHeaderKey(std::string& name) noexcept {
  bool upper = true;
  for (char& c : name) {
    c = upper ? upperASCII(c) : lowerASCII(c);
    upper = c == '-';
  }
}

bool canonicalizeHeaderKey(std::string& name) noexcept {
  const HeaderKeyForm form = headerKeyForm(name);
  if (form == HeaderKeyForm::kOtherCase) recaseHeaderKey(name);
  return form != HeaderKeyForm::kNotToken;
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
