// Shared pieces of the configuration tests: a small valid configuration and a merge patch to
// derive the case under test from it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "support/scoped_env.hpp"
#include "config/config.hpp"

namespace corvane::config::testing {

/// The smallest configuration that loads: a port, an upstream and a fixed token.
inline constexpr std::string_view kMinimal =
    R"({"port": 8080, "relay": {"url": "http://upstream.example", "fixedtoken": "static-token"}})";

inline void mergePatch(boost::json::value& target, const boost::json::value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = boost::json::object();
  auto& obj = target.as_object();
  for (const auto& [key, value] : patch.as_object()) mergePatch(obj[key], value);
}

/// `base` with `patch` applied: objects merge key by key, any other value (null too) replaces.
inline std::string Patched(std::string_view patch, std::string_view base = kMinimal) {
  boost::json::value b = boost::json::parse(base);
  mergePatch(b, boost::json::parse(patch));
  return boost::json::serialize(b);
}

/// The full error text of loading `data`, or "" when it loads.
inline std::string LoadError(std::string_view data) {
  auto r = Parse(data, {});
  return r ? std::string() : r.error().message();
}

using corvane::testing::ScopedEnv;

}  // namespace corvane::config::testing
