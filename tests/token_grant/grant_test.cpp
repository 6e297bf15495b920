#include "token/internal.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::token {
namespace {

using Headers = std::map<std::string, std::string>;

constexpr const char* kForm = "application/x-www-form-urlencoded";

config::LoginConfig clientCredentials() {
  config::LoginConfig l;
  l.GrantType = "client_credentials";
  l.ClientID = "my client";
  l.ClientSecret = "s+e&c ret";
  return l;
}

TEST(FormBody, EncodesAndSkipsEmptyValues) {
  formBody f;
  f.add("a b", "x y+z&w=v");
  f.add("empty", "");
  f.add("keep", "-._~AZaz09");
  f.add("bytes", "/\xc3\xa9%");
  EXPECT_EQ(f.String(), "a+b=x+y%2Bz%26w%3Dv&keep=-._~AZaz09&bytes=%2F%C3%A9%25");
  EXPECT_EQ(formBody().String(), "");
}

TEST(BuildGrantRequest, StandardGrants) {
  struct Case {
    std::string name;
    config::LoginConfig login;
    std::string body;
    Headers headers;
  };
  std::vector<Case> cases;
  {
    config::LoginConfig l = clientCredentials();
    l.Scope = "read write";
    l.Audience = "api";
    l.Resource = "https://r.example/x";
    cases.push_back({"client credentials, post, all optional parts", l,
                     "grant_type=client_credentials&client_id=my+client&client_secret=s%2Be%26c+ret"
                     "&scope=read+write&audience=api&resource=https%3A%2F%2Fr.example%2Fx",
                     {{"Content-Type", kForm}}});
  }
  {
    config::LoginConfig l = clientCredentials();
    l.ClientAuth = "basic";
    l.Scope = "read";
    l.Headers = {{"content-type", "text/plain"}, {"authorization", "Bearer old"}, {"x-tenant", "${USER}"}};
    cases.push_back({"client credentials, basic: form-encoded credentials replace authorization", l,
                     "grant_type=client_credentials&scope=read",
                     {{"Authorization", "Basic bXkrY2xpZW50OnMlMkJlJTI2YytyZXQ="},
                      {"Content-Type", kForm},
                      {"X-Tenant", "${USER}"}}});
  }
  {
    config::LoginConfig l = clientCredentials();
    l.ClientAuth = "post";
    l.Headers = {{"authorization", "Bearer kept"}};
    cases.push_back({"client credentials, post: configured authorization kept", l,
                     "grant_type=client_credentials&client_id=my+client&client_secret=s%2Be%26c+ret",
                     {{"Authorization", "Bearer kept"}, {"Content-Type", kForm}}});
  }
  {
    config::LoginConfig l = clientCredentials();
    l.GrantType = "password";
    l.User = "al ice";
    l.Password = "p@ss";
    l.Audience = "aud";
    cases.push_back({"password", l,
                     "grant_type=password&username=al+ice&password=p%40ss&client_id=my+client"
                     "&client_secret=s%2Be%26c+ret&audience=aud",
                     {{"Content-Type", kForm}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<GrantRequest> got = buildGrantRequest(c.login);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->headers, c.headers);
  }
}

TEST(BuildGrantRequest, Refusals) {
  struct Case {
    std::string name;
    config::LoginConfig login;
    std::string err;
  };
  config::LoginConfig noSecret = clientCredentials();
  noSecret.ClientSecret.clear();
  config::LoginConfig noID = clientCredentials();
  noID.ClientID.clear();
  config::LoginConfig noUser = clientCredentials();
  noUser.GrantType = "password";
  noUser.Password = "p";
  config::LoginConfig pwNoSecret = noUser;
  pwNoSecret.User = "u";
  pwNoSecret.ClientSecret.clear();
  config::LoginConfig unknown = clientCredentials();
  unknown.GrantType = "implicit";
  config::LoginConfig jwt;
  jwt.GrantType = "jwt";
  const std::vector<Case> cases = {
      {"no secret", noSecret, "client_credentials grant requires client_id and client_secret"},
      {"no id", noID, "client_credentials grant requires client_id and client_secret"},
      {"password without user", noUser, "password grant requires username, password, client_id, and client_secret"},
      {"password without secret", pwNoSecret,
       "password grant requires username, password, client_id, and client_secret"},
      {"unknown grant", unknown, "unsupported grant type: implicit"},
      {"jwt", jwt, "jwt grant is not available in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<GrantRequest> got = buildGrantRequest(c.login);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(BuildGrantRequest, CustomTemplates) {
  config::LoginConfig l;
  l.User = "al ice";
  l.Password = "pa:ss";
  l.Data = "u=${USER}&p=${PASSWORD}&a=${AUTHSTRING}&d=[${DATA}]&o=${OTHER}";
  l.Headers = {{"x-auth", "Basic ${AUTHSTRING}"}, {"content-type", "text/plain"}};
  for (const std::string grant : {"", "custom"}) {
    SCOPED_TRACE(grant);
    l.GrantType = grant;
    Result<GrantRequest> got = buildGrantRequest(l);
    ASSERT_TRUE(got) << got.error().message();
    // AUTHSTRING defaults to the plain Base64 of user:password; DATA is the template itself.
    EXPECT_EQ(got->body, "u=al ice&p=pa:ss&a=YWwgaWNlOnBhOnNz&d=[" + l.Data + "]&o=${OTHER}");
    EXPECT_EQ(got->headers, (Headers{{"x-auth", "Basic YWwgaWNlOnBhOnNz"}, {"content-type", "text/plain"}}));
  }

  l.AuthString = "Zm9vOmJhcg==";
  l.Data = "${AUTHSTRING}";
  EXPECT_EQ(buildGrantRequest(l)->body, "Zm9vOmJhcg==");
}

}  // namespace
}  // namespace corvane::token
