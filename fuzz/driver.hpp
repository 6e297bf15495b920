// What a fuzz target provides to the shared entry point (driver.cpp).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

/// Once per process, before the first input: whatever the target keeps between inputs.
void setUp();
/// One input. Faults are what the sanitizers report; a broken promise of the code under test is
/// reported through `check`, which aborts so that the fuzzer records the input.
void fuzzOne(std::string_view data);

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace corvane::fuzz
