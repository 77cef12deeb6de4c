/*
 * Checks that errors are told apart by identity and carry typed details through wrapping, and that
 * a result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

const Error errSentinel = Error::New("this computer is no longer paired");

struct Detail {
  int status;
};

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.cause());
}

TEST(Error, SentinelIsRecognisedThroughAnyDepthOfWrapping) {
  // The full text is passed in, so Wrap adds no prefix of its own; the second argument is the link
  // that is() follows.
  Error once = Error::Wrap("config: " + errSentinel.text(), errSentinel);
  Error twice = Error::Wrap("outer: " + once.text(), once);
  EXPECT_TRUE(errSentinel.is(errSentinel));
  EXPECT_TRUE(once.is(errSentinel));
  EXPECT_TRUE(twice.is(errSentinel));
  EXPECT_EQ(twice.text(), "outer: config: this computer is no longer paired");
  EXPECT_TRUE(twice.cause().is(errSentinel));
}

TEST(Error, SameTextIsNotTheSameError) {
  // Each New call makes its own identity, so equal words never match, wrapped or not.
  Error lookalike = Error::New("this computer is no longer paired");
  EXPECT_FALSE(lookalike.is(errSentinel));
  EXPECT_FALSE(Error::Wrap("x", lookalike).is(errSentinel));
}

TEST(Error, TypedDetailIsFoundThroughWrapping) {
  Error api = Error::WithDetail("wrong passcode", Detail{403});
  Error wrapped = Error::Wrap("uninstall: wrong passcode", api);
  // The detail sits on the inner error, so as() has to search the causes.
  ASSERT_TRUE(wrapped.as<Detail>().has_value());
  EXPECT_EQ(wrapped.as<Detail>()->status, 403);
  EXPECT_FALSE(Error::New("plain").as<Detail>().has_value());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace velmo
