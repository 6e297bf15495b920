/*
 * Checks that an error's identity, not its text, decides equality, and that wrapping or grouping
 * errors keeps the inner ones reachable. Messages are joined from the outside in, while Is and As
 * walk the same chain to find a given error or a typed payload. The two small helpers near the end
 * pass a failure up through Result, one creating it and the other adding context, so the tests see
 * the chain a caller would get.
 */
#include "internal/util/error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct IdPAnswer {
  int status;
  std::string code;
};

struct OtherPayload {
  int n;
};

TEST(Error, IdentityNotMessage) {
  Error a = Error::New("refresh not possible");
  Error b = Error::New("refresh not possible");
  Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(b.Is(a));
  EXPECT_EQ(a.message(), b.message());
}

TEST(Error, IsFollowsWrapAndCauseChains) {
  Error sentinel = Error::New("redirect blocked");
  Error other = Error::New("destination address not allowed");
  Error unrelated = Error::New("redirect blocked");  // same text, different error
  Error wrapped = Error::Wrap("relay failed", Error::Wrap("hop 2", sentinel));
  EXPECT_EQ(wrapped.message(), "relay failed: hop 2: redirect blocked");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(unrelated));
  EXPECT_FALSE(wrapped.Is(other));

  Error both = Error::WithCauses("first: redirect blocked; second: destination address not allowed",
                                 {Error::Wrap("first", sentinel), other});
  Error outer = Error::Wrap("request", both);
  EXPECT_EQ(outer.message(), "request: first: redirect blocked; second: destination address not allowed");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(other));
  EXPECT_TRUE(outer.Is(both));
  EXPECT_FALSE(outer.Is(unrelated));
  EXPECT_FALSE(sentinel.Is(outer));  // Is looks inward only
  // A wrap has one cause, the error it was given, so outer holds both here and the two errors
  // beneath it are one level further down.
  ASSERT_EQ(outer.causes().size(), 1u);
  EXPECT_EQ(outer.causes()[0], both);
  EXPECT_EQ(both.causes().size(), 2u);
}

TEST(Error, AsFindsTheFirstTypedPayloadDepthFirst) {
  Error typed = Error::Typed("invalid_grant: bad password", IdPAnswer{400, "invalid_grant"});
  Error chain = Error::Wrap("login failed", typed);
  const IdPAnswer* p = chain.As<IdPAnswer>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 400);
  EXPECT_EQ(p->code, "invalid_grant");
  EXPECT_EQ(chain.As<OtherPayload>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<IdPAnswer>(), nullptr);

  Error second = Error::Typed("later", IdPAnswer{503, "temporarily_unavailable"});
  // The search finishes one cause before it starts the next: "a" holds only an OtherPayload and is
  // passed over, then chain gives status 400 before second with its 503 is reached.
  Error two = Error::WithCauses("two", {Error::Wrap("a", Error::Typed("n", OtherPayload{7})), chain, second});
  ASSERT_NE(two.As<IdPAnswer>(), nullptr);
  EXPECT_EQ(two.As<IdPAnswer>()->status, 400);
  ASSERT_NE(two.As<OtherPayload>(), nullptr);
  EXPECT_EQ(two.As<OtherPayload>()->n, 7);
}

Result<int> parsePort(int v) {
  if (v <= 0) return Failf("invalid port {}", v);
  return v;
}

Result<int> loadPort(int v) {
  auto r = parsePort(v);
  // Wrapped takes the failed Result itself and puts the new text in front, so -1 yields "failed to
  // parse config: invalid port -1".
  if (!r) return Wrapped("failed to parse config", r);
  return *r;
}

TEST(Error, ResultHelpers) {
  EXPECT_EQ(loadPort(8080).value(), 8080);
  auto bad = loadPort(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to parse config: invalid port -1");
  EXPECT_EQ(fmt::format("[{}]", bad.error()), "[failed to parse config: invalid port -1]");
  Error sentinel = Error::New("refresh not possible");
  Result<void> failed = Fail(sentinel);
  EXPECT_EQ(failed.error(), sentinel);
  // The value type of the failed Result does not matter, and the sentinel stays findable beneath
  // the added text.
  EXPECT_TRUE(Wrapped("x", failed).error().Is(sentinel));
}

}  // namespace
}  // namespace corvane
