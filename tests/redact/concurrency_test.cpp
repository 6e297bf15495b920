#include "redact/redact.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::redact {
namespace {

TEST(RegistryConcurrency, RedactionStaysCompleteWhileValuesAreRegistered) {
  Registry reg;
  const std::string early = "registered-before-start";
  reg.AddSecret(early);
  reg.AddToken("early-token-0123456789");

  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      const std::string line = R"({"msg":"Relayed","path":"/v1/)" + std::to_string(t) + R"(","secret":")" + early +
                               R"(","token":"early-token-0123456789","password":"p"})";
      while (!stop.load()) {
        const std::string out = String(line, reg);
        if (out.find(early) != std::string::npos || out.find("early-token-0123456789") != std::string::npos ||
            out.find(R"("password":"p")") != std::string::npos) {
          ++leaks;
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    reg.AddSecret("secret-during-run-" + std::to_string(i));
    // Fifteen more tokens: the early one stays among the sixteen kept.
    if (i % 20 == 0) reg.AddToken("token-during-run-" + std::to_string(i / 20));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(leaks.load(), 0);
  // Everything registered during the run is in force afterwards.
  EXPECT_EQ(String("secret-during-run-0 token-during-run-14 secret-during-run-299", reg),
            "[REDACTED] toke\u2026(len=19) [REDACTED]");
}

}  // namespace
}  // namespace corvane::redact
