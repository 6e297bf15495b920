/*
 * Checks which warnings a parsed configuration yields and which host strings count as loopback.
 * The first test passes each JSON patch through Patched and Parse and compares the whole vector
 * from Warnings, so a missing, extra or reordered entry fails. The second calls isLoopbackHost
 * directly with edge-case spellings.
 */
#include "config/config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/internal.hpp"
#include "helpers.hpp"

namespace corvane::config {
namespace {

using testing::Patched;

const std::string kTypeWarning =
    "relay.type is deprecated and has no effect; the body format follows the incoming Content-Type";
const std::string kPasswordWarning =
    "login.grant_type \"password\" sends a user's password to the identity provider and is deprecated by OAuth 2.0 "
    "Security Best Current Practice (RFC 9700); use client_credentials or jwt where the provider supports them";
const std::string kPlainHTTPWarning =
    "the relay port serves plain HTTP on a non-loopback address; set tls.cert_file and tls.key_file, or make sure a "
    "TLS-terminating proxy is the only way to reach it";

// An object member without surrounding braces: a case puts it after a comma and adds the closing
// brace itself.
constexpr const char* kPasswordLogin =
    R"("login": {"url": "http://idp", "grant_type": "password", "user": "u", "password": "p", "client_id": "i", "client_secret": "s"})";

TEST(WarningsTest, ConditionsAndOrder) {
  struct Case {
    std::string patch;
    std::vector<std::string> want;
  };
  // A loopback host or a TLS pair is enough to drop the plain HTTP warning. The case with three
  // entries fixes the order: type, password, plain HTTP.
  const Case cases[] = {
      {"{}", {kPlainHTTPWarning}},
      {R"({"host": "127.0.0.1"})", {}},
      {R"({"host": "0.0.0.0", "tls": {"cert_file": "c.pem", "key_file": "k.pem"}})", {}},
      {R"({"host": "::1", "relay": {"type": "json"}})", {kTypeWarning}},
      {std::string(R"({"host": "localhost", )") + kPasswordLogin + "}", {kPasswordWarning}},
      {std::string(R"({"host": "0.0.0.0", "relay": {"type": "form"}, )") + kPasswordLogin + "}",
       {kTypeWarning, kPasswordWarning, kPlainHTTPWarning}},
      {R"({"host": "localhost", "login": {"url": "http://idp", "grant_type": "client_credentials", "client_id": "i", "client_secret": "s"}})",
       {}},
  };
  for (const Case& c : cases) {
    auto cfg = Parse(Patched(c.patch), {});
    // Stops the test on a parse failure, since the next line dereferences cfg.
    ASSERT_TRUE(cfg) << c.patch << ": " << cfg.error().message();
    EXPECT_EQ(Warnings(*cfg), c.want) << c.patch;
  }
}

TEST(WarningsTest, IsLoopbackHost) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},        {"127.0.0.1", true},        {"127.0.0.2", true},
      {"127.255.255.254", true},  {"::1", true},              {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true}, {"::1%lo", true},           {"LOCALHOST", false},
      {"[::1]", false},           {"127.0.0.1:8080", false},  {" 127.0.0.1", false},
      {"0.0.0.0", false},         {"::", false},              {"", false},
      {"10.0.0.1", false},        {"::ffff:10.0.0.1", false}, {"localhost.localdomain", false},
      {"127.1", false},           {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace corvane::config
