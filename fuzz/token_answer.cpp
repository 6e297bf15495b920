// The identity provider's token answer: JSON decoding, the field mapping, lifetimes in either
// form. Whatever the answer, a token or an error, never a crash; an expiry the clock cannot
// hold is not believed.
#include <chrono>
#include <string_view>

#include "driver.hpp"
#include "internal/util/json.hpp"
#include "token/internal.hpp"

namespace corvane::fuzz {

void setUp() {}

void fuzzOne(std::string_view data) {
  if (data.empty()) return;
  const auto flags = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  Result<util::json::Value> parsed = util::json::Decode(data);
  if (!parsed || !parsed->is_object()) return;
  token::TokenResponse resp;
  resp.fields = std::move(parsed->get_object());
  config::StringMap mapping = config::defaultTokenParameters();
  if ((flags & 1) != 0) mapping["ExpiresAt"] = "expires_at";
  if ((flags & 2) != 0) mapping.erase("ExpiresIn");
  config::TokenConfig tc;
  tc.ExpiryBuffer = static_cast<std::int64_t>(flags >> 2) * 7;
  tc.DefaultLifetime = (flags & 0x80) != 0 ? 3600 : 0;
  const token::TimePoint issued = token::Clock::now();
  Result<token::TokenPtr> tok = token::extractToken(resp, mapping, tc, issued);
  if (!tok) return;
  check(*tok != nullptr, "a token result without a token");
  check((*tok)->IssuedAt == issued, "issued-at changed");
}

}  // namespace corvane::fuzz
