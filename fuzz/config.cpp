// The configuration file: strict JSON decoding, defaults, normalisation and validation. Any
// input must end in a Config or an error, and a Config that passed must pass again when its
// warnings are asked for.
#include <string_view>

#include "config/config.hpp"
#include "driver.hpp"

namespace corvane::fuzz {

void setUp() {}

void fuzzOne(std::string_view data) {
  Result<config::Config> cfg = config::Parse(data, nullptr);
  if (!cfg) {
    check(!cfg.error().message().empty(), "an error without a message");
    return;
  }
  (void)config::Warnings(*cfg);
}

}  // namespace corvane::fuzz
