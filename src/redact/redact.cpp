#include "redact/redact.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/log/scratch.hpp"
#include "internal/util/json.hpp"
#include "redact/replacer.hpp"

namespace corvane::redact {
namespace {

// Parameter names whose values are credentials, wherever they appear.
#define CORVANE_SECRET_NAMES                                                                    \
  "access_token|refresh_token|id_token|subject_token|actor_token|client_secret|password|passwd|" \
  "assertion|client_assertion|code_verifier|api_key|apikey|secret_id|jwt_key|private_key"

struct Pattern {
  const char* source;
  const char* rewrite;
};

// Applied in this order; each replaces every non-overlapping match, leftmost first.
constexpr Pattern kPatterns[] = {
    // A form or query parameter. The lines this runs over are formatted already, so a backslash
    // goes with the character after it: taking the backslash of an escaped quotation mark alone
    // left the mark bare, which ended the quoted value early and let a caller's path add fields
    // to the line or break its JSON.
    {R"re((?i)\b()re" CORVANE_SECRET_NAMES R"re()=(?:[^&\s"\\]|\\.)+)re", R"re(\1=[REDACTED])re"},
    // A JSON member with a string value; escaped quotation marks do not end the value.
    {R"re((?i)"()re" CORVANE_SECRET_NAMES R"re()"\s*:\s*"(?:[^"\\]|\\.)*")re", R"re("\1":"[REDACTED]")re"},
    // An authorization scheme and its credentials.
    {R"re((?i)\b(Bearer|Basic)\s+[A-Za-z0-9\-._~+/]+=*)re", R"re(\1 [REDACTED])re"},
    // An API-key header as a header line, a name=value pair or a map entry.
    // A quotation mark may open the value: the relay logs header maps as JSON objects.
    {R"re((?i)(x-api-key"?\s*[:=]\s*"?\[?)(?:[^\]\s,"\\]|\\.)+)re", R"re(\1[REDACTED])re"},
    // A PEM private-key block: the nearest END marker closes it, whatever its label.
    {R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)re", "[REDACTED]"},
};

#undef CORVANE_SECRET_NAMES

RE2::Options options() {
  // Bytes, not UTF-8: a value with invalid UTF-8 in it is still a value to hide.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A literal that every match of some pattern contains (letters in either case): a line without
// any of them cannot match, and most lines have none.
constexpr std::string_view kKeywords[] = {
    "access_token", "refresh_token", "id_token", "subject_token", "actor_token", "client_secret",
    "password",     "passwd",        "assertion", "client_assertion", "code_verifier", "api_key",
    "apikey",       "secret_id",     "jwt_key",  "private_key",   "bearer",      "basic",
    "x-api-key",    "-----BEGIN ",
};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> patterns;
  std::unique_ptr<const Replacer> keywords;
  // All five as one: a line that matches none costs one scan instead of five.
  std::unique_ptr<RE2> any;
};

std::unique_ptr<RE2> compile(const std::string& source) {
  auto re = std::make_unique<RE2>(source, options());
  // The sources are constants: a failure is a programming error, to be found at the first run.
  if (!re->ok()) {
    std::fprintf(stderr, "redact: pattern %s: %s\n", source.c_str(), re->error().c_str());
    std::abort();
  }
  return re;
}

const Compiled& compiled() {
  static const Compiled* c = [] {
    auto* out = new Compiled;
    std::string all;
    for (const Pattern& p : kPatterns) {
      out->patterns.push_back(compile(p.source));
      if (!all.empty()) all += '|';
      // The sources set their flags up front; a group scopes them to the pattern.
      std::string_view src = p.source;
      if (src.starts_with("(?i)")) {
        all += fmt::format("(?i:{})", src.substr(4));
      } else {
        all += fmt::format("(?:{})", src);
      }
    }
    out->any = compile(all);
    std::vector<std::pair<std::string, std::string>> words;
    for (std::string_view k : kKeywords) words.emplace_back(k, "");
    out->keywords = std::make_unique<const Replacer>(words, /*ignoreASCIICase=*/true);
    return out;
  }();
  return *c;
}

// Compiled while the program starts, not on the first log line.
[[maybe_unused]] const bool compiledAtStart = (compiled(), true);

std::string_view trim(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(kSpace) - b + 1);
}

constexpr std::size_t kMinLength = 6;
constexpr std::size_t kMaxTokens = 16;
// How much of a value the automaton holds; the rest is compared where that much is found.
constexpr std::size_t kKeyLength = 64;

// `s` percent-encoded as a query or form value: unreserved bytes as they are, a blank as "+" or
// "%20", the hexadecimal digits in upper or lower case, as encoders differ.
std::string percentEncoded(std::string_view s, bool spaceAsPlus, bool lowerHex) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = spaceAsPlus;
  opts.lower_case = lowerHex;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// `s` inside a JSON text with every byte past ASCII written as \u escapes (of UTF-16 units,
// lower-case hex), as encoders that keep their output ASCII write it. Invalid UTF-8 gives
// nothing: such an encoder would not write it either.
std::optional<std::string> asciiJSON(std::string_view inner) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < inner.size();) {
    const auto b = static_cast<unsigned char>(inner[i]);
    if (b < 0x80) {
      out.push_back(inner[i++]);
      continue;
    }
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > inner.size()) return std::nullopt;
    unsigned cp = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(inner[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::uint64_t freshVersion() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The automaton this thread used last, with its version. Taking it under the registry's read
// lock and copying the shared pointer cost about a tenth of an access-log line, which redacts
// each attribute and then the whole line.
struct Kept {
  std::uint64_t version = 0;
  std::shared_ptr<const Replacer> replacer;
  ~Kept();
};
// Trivially destructible, so still readable when a destructor that runs after `Kept`'s at
// thread exit logs something.
thread_local bool keptGone = false;
Kept::~Kept() { keptGone = true; }

}  // namespace

Registry::Registry() : version_(freshVersion()) {}
Registry::~Registry() = default;

Registry& Registry::Process() {
  static auto* r = new Registry;
  return *r;
}

void Registry::AddSecret(std::string_view value) {
  value = trim(value);
  if (value.size() < kMinLength) return;
  std::unique_lock lock(mu_);
  if (!secrets_.emplace(value).second) return;
  rebuild();
}

void Registry::AddToken(std::string_view value) {
  value = trim(value);
  if (value.size() < kMinLength) return;
  std::unique_lock lock(mu_);
  if (std::find(tokens_.begin(), tokens_.end(), value) != tokens_.end()) return;
  tokens_.emplace_back(value);
  if (tokens_.size() > kMaxTokens) tokens_.erase(tokens_.begin());
  rebuild();
}

// The other forms a value is looked for in. As it reads in a query or a form body (a token that
// the relay puts in the target's query is logged percent-encoded) and inside a JSON text: a
// token endpoint's answer, or its error text, is logged as it came, and encoders differ in what
// they escape ("/" as "\/", "<>&" as \u escapes, everything past ASCII as \u escapes).
std::vector<std::string> otherForms(const std::string& value) {
  std::vector<std::string> forms;
  const auto keep = [&](std::string form) {
    if (form != value && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (const bool plus : {true, false}) {
    for (const bool lower : {false, true}) keep(percentEncoded(value, plus, lower));
  }
  const std::string quoted = boost::json::serialize(boost::json::string_view(value));
  const std::string inJSON = quoted.substr(1, quoted.size() - 2);
  if (inJSON.find('/') != std::string::npos) {
    std::string slashes;
    for (char c : inJSON) {
      if (c == '/') slashes.push_back('\\');
      slashes.push_back(c);
    }
    keep(std::move(slashes));
  }
  if (std::optional<std::string> ascii = asciiJSON(inJSON)) keep(std::move(*ascii));
  std::string ours;  // as this process's own JSON writer escapes it
  util::json::AppendString(ours, value);
  keep(ours.substr(1, ours.size() - 2));
  keep(inJSON);
  return forms;
}

const std::vector<std::string>& Registry::formsOf(const std::string& value) {
  auto it = forms_.find(value);
  if (it == forms_.end()) it = forms_.emplace(value, otherForms(value)).first;
  return it->second;
}

void Registry::rebuild() {
  // The forms are kept per value: made again for every registration, those of sixteen large
  // tokens cost more than the automaton itself.
  std::erase_if(forms_, [&](const auto& entry) {
    return !secrets_.contains(entry.first) &&
           std::find(tokens_.begin(), tokens_.end(), entry.first) == tokens_.end();
  });
  std::map<std::string, std::string, std::less<>> table;
  const auto add = [&](const std::string& value, const std::string& replacement) {
    table[value] = replacement;
    for (const std::string& form : formsOf(value)) table[form] = replacement;
  };
  for (const std::string& t : tokens_) add(t, MaskToken(t));
  // After the tokens: a value registered both ways is a secret.
  for (const std::string& s : secrets_) add(s, std::string(kMarker));
  std::vector<std::pair<std::string, std::string>> pairs(table.begin(), table.end());
  replacer_ = std::make_shared<const Replacer>(pairs, false, kKeyLength);
  version_.store(freshVersion(), std::memory_order_release);
}

void AddSecret(std::string_view value) { Registry::Process().AddSecret(value); }
void AddToken(std::string_view value) { Registry::Process().AddToken(value); }

std::string MaskToken(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() <= 8) return std::string(kMarker);
  return fmt::format("{}\u2026(len={})", value.substr(0, 4), value.size());
}

const Replacer* Registry::current(std::shared_ptr<const Replacer>& holder) const {
  thread_local Kept kept;
  if (!keptGone && kept.version == version_.load(std::memory_order_acquire)) {
    return kept.replacer.get();  // nothing below redacts again, so `kept` stays as it is
  }
  std::shared_lock lock(mu_);
  holder = replacer_;
  if (!keptGone) {
    kept.replacer = holder;
    kept.version = version_.load(std::memory_order_relaxed);
  }
  return holder.get();
}

bool Redact(std::string_view text, std::string& out, const Registry& registry) {
  const Compiled& c = compiled();
  std::shared_ptr<const Replacer> holder;
  const Replacer* known = registry.current(holder);
  // The common case: no keyword of a pattern and no registered text, found in one pass.
  if (!Replacer::EitherContains(*c.keywords, known, text)) return false;
  if (c.keywords->Contains(text) && RE2::PartialMatch(text, *c.any)) {
    std::string patterned(text);
    for (std::size_t i = 0; i < c.patterns.size(); ++i) {
      RE2::GlobalReplace(&patterned, *c.patterns[i], kPatterns[i].rewrite);
    }
    if (known == nullptr || !known->Replace(patterned, out)) out = std::move(patterned);
    return true;
  }
  return known != nullptr && known->Replace(text, out);
}

bool Untouched(std::string_view text, const Registry& registry) {
  std::shared_ptr<const Replacer> holder;
  return !Replacer::EitherContains(*compiled().keywords, registry.current(holder), text);
}

std::string String(std::string_view text, const Registry& registry) {
  std::string out;
  if (!Redact(text, out, registry)) out.assign(text);
  return out;
}

std::string String(std::string_view text) { return String(text, Registry::Process()); }

Writer::Writer(std::shared_ptr<log::Writer> w, const Registry& registry) : w_(std::move(w)), registry_(registry) {}

Result<std::size_t> Writer::Write(std::string_view bytes) {
  log::Scratch s;
  const std::string_view redacted = Redact(bytes, s.str(), registry_) ? std::string_view(s.str()) : bytes;
  auto written = w_->Write(redacted);
  if (!written) return Fail(written.error());
  return bytes.size();
}

log::Attr ReplaceAttr(std::span<const std::string_view> /*groups*/, log::Attr attr) {
  using log::Kind;
  switch (attr.value.kind()) {
    case Kind::kString: {
      log::Scratch s;
      if (Redact(attr.value.string(), s.str())) attr.value = log::Value::String(std::string(s.str()));
      return attr;
    }
    case Kind::kLevel: {
      // The standard names are static texts too short to be secrets: no copy, no scan.
      switch (attr.value.level()) {
        case log::Level::kDebug: attr.value = log::Value::String("DEBUG"); return attr;
        case log::Level::kInfo: attr.value = log::Value::String("INFO"); return attr;
        case log::Level::kWarn: attr.value = log::Value::String("WARN"); return attr;
        case log::Level::kError: attr.value = log::Value::String("ERROR"); return attr;
      }
      [[fallthrough]];
    }
    case Kind::kError:
    case Kind::kAny:
      attr.value = log::Value::String(String(attr.value.ToText()));
      return attr;
    default:
      return attr;
  }
}

}  // namespace corvane::redact
