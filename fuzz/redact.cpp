// Redaction of log lines: the patterns and a registered secret. Whatever the line, the secret
// never comes out whole, and a line the quick check calls untouched is left as it is.
#include <string>
#include <string_view>

#include "driver.hpp"
#include "redact/redact.hpp"

namespace corvane::fuzz {

void setUp() {}

namespace {

std::string_view trimmed(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

void fuzzOne(std::string_view data) {
  // The first byte is the secret's length, the next one where it goes into the line.
  if (data.size() < 2) return;
  const std::size_t len = static_cast<unsigned char>(data[0]) % 64;
  const std::size_t at = static_cast<unsigned char>(data[1]);
  data.remove_prefix(2);
  const std::string_view secret = data.substr(0, std::min(len, data.size()));
  const std::string_view rest = data.substr(secret.size());
  std::string line(rest.substr(0, std::min(at, rest.size())));
  line.append(secret).append(rest.substr(std::min(at, rest.size())));

  redact::Registry empty;
  std::string out;
  if (redact::Untouched(line, empty)) check(!redact::Redact(line, out, empty), "untouched line was changed");

  redact::Registry reg;
  reg.AddSecret(secret);
  out = redact::String(line, reg);
  const std::string_view s = trimmed(secret);
  if (s.size() < 6) return;
  // The marker may meet the text after it in the secret's letters; what came through whole is a
  // piece between markers.
  std::string_view o = out;
  while (!o.empty()) {
    const std::size_t m = o.find(redact::kMarker);
    const std::string_view piece = o.substr(0, m);
    check(piece.find(s) == std::string_view::npos, "the secret came out whole");
    if (m == std::string_view::npos) break;
    o.remove_prefix(m + redact::kMarker.size());
  }
}

}  // namespace corvane::fuzz
