/*
 * Exercises errors as chains: wrap puts context in front, join combines several, and is and as
 * search through both. A marker is matched by identity and a typed payload by its type, so message
 * text plays no part in either search. Result and Status carry such errors as return values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace harbinet::base {
namespace {

const Error kMarker("marker");

// Error::of takes its text from message(), so a payload type has to provide it.
struct HttpFailure {
  int status;
  std::string message() const { return "status " + std::to_string(status); }
};

TEST(Error, WrapBuildsContextText) {
  Error e = wrap("git push", wrap("run", Error("exit status 1")));
  EXPECT_EQ(e.message(), "git push: run: exit status 1");
}

// Copies of kMarker still match it, while a new Error with the same text does not.
TEST(Error, IsFindsMarkerByIdentityNotText) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"itself", kMarker, true},
      {"copy", Error(kMarker), true},
      {"wrapped twice", wrap("a", wrap("b", kMarker)), true},
      {"same text other error", Error("marker"), false},
      {"inside join", join({Error("x"), wrap("y", kMarker)}), true},
      {"join without it", join({Error("x"), Error("marker")}), false},
      {"with cause", Error::withCause("loading: marker", kMarker), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, kMarker), c.want) << c.name;
}

TEST(Error, AsFindsTypedPayloadInChain) {
  Error api = Error::of(HttpFailure{404});
  EXPECT_EQ(api.message(), "status 404");
  Error chain = wrap("claim_card", join({Error("first"), wrap("get", api)}));
  // as gives null when no payload of that type is in the chain, so the pointer is checked before
  // it is used.
  const HttpFailure* got = as<HttpFailure>(chain);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(as<HttpFailure>(Error("plain")), nullptr);
  EXPECT_EQ(as<int>(chain), nullptr);
}

TEST(Error, JoinSeparatesByLineFeed) {
  EXPECT_EQ(join({Error("a"), Error("b"), Error("c")}).message(), "a\nb\nc");
  EXPECT_EQ(join({Error("only")}).message(), "only");
}

TEST(Error, ResultAndStatusCarryErrors) {
  // An odd input takes the failure path: 3 % 2 is 1, so half(3) holds an error, while half(4)
  // holds 2.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd");
  Status st = fail(wrap("ctx", kMarker));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kMarker));
}

}  // namespace
}  // namespace harbinet::base
