#include "relay/headers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

TEST(CanonicalHeaderKey, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"te", "Te"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"x-1a", "X-1a"},
      {"accept_language", "Accept_language"},
      // Not tokens: left exactly as given, so they never merge with a real name.
      {"x request", "x request"},
      {"x:y", "x:y"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(EqualFold, OnlyASCIILettersFold) {
  EXPECT_TRUE(equalFold("X-Request-ID", "x-request-id"));
  EXPECT_FALSE(equalFold("X-Request-ID", "x-request-i"));
  EXPECT_FALSE(equalFold("a-b", "a_b"));
  EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));  // é and É differ outside ASCII
}

TEST(APIKeyMatches, OnlyTheSameKeyMatches) {
  const std::string key = "k3y-0f-the-relay";
  const struct {
    std::string got;
    std::string want;
    bool match;
  } cases[] = {
      {key, key, true},
      {"k3y-0f-the-relaY", key, false},
      {key + "x", key, false},
      {key.substr(0, key.size() - 1), key, false},
      {"", key, false},
      {key, "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiKeyMatches(c.got, c.want), c.match) << '"' << c.got << "\" vs \"" << c.want << '"';
  }
}

TEST(ContainsFold, TrimsEntriesAndIgnoresCase) {
  const std::vector<std::string> list = {"Accept", "  x-request-id\t"};
  EXPECT_TRUE(containsFold(list, "X-Request-ID"));
  EXPECT_TRUE(containsFold(list, "accept"));
  EXPECT_FALSE(containsFold(list, "X-Request"));
  EXPECT_FALSE(containsFold({}, "Accept"));
}

TEST(HasHeader, ComparesConfiguredNamesIgnoringCase) {
  const config::StringMap m = {{"x-request-id", "${IP}"}, {"Authorization", "Bearer ${ACCESSTOKEN}"}};
  EXPECT_TRUE(hasHeader(m, "X-Request-ID"));
  EXPECT_TRUE(hasHeader(m, "authorization"));
  EXPECT_FALSE(hasHeader(m, "Cookie"));
  EXPECT_FALSE(hasHeader({}, "Cookie"));
}

}  // namespace
}  // namespace corvane::relay
