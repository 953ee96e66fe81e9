/*
 * Checks error values and Result: the text that wrapping builds, and how Is and As search the wrap
 * tree by identity, by an error's own Is method or by dynamic type. The cases at the end cover
 * Result and the macros that pass its error up to the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace klev::base {
namespace {

const Error ErrSentinel = New("sentinel");
const Error ErrOther = New("other");

class StatusError final : public ErrorValue {
 public:
  explicit StatusError(int code) : code(code) {}
  std::string Message() const override { return Sprintf("status %d", code); }
  int code;
};

// An error type that declares itself equal to a sentinel.
class TimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "timed out"; }
  // Matches a target that this error neither wraps nor shares a value with, so a hit can come only
  // from this method.
  bool Is(const Error& target) const override { return target == ErrOther; }
};

TEST(Error, WrapsThroughSeveralLayers) {
  Error inner = Errorf("failed opening %q: %w", "k", ErrSentinel);
  Error middle = Errorf("failed creating key %q: %w", "name", inner);
  // Each layer puts its context before the text of its cause, so the outermost context reads
  // first.
  Error outer = Wrap(middle, "failed provisioning");
  EXPECT_EQ(outer.Message(),
            "failed provisioning: failed creating key \"name\": failed opening \"k\": sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, middle));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Same text, other identity.
  EXPECT_FALSE(Is(outer, New("sentinel")));
}

TEST(Error, VerbVDoesNotWrap) {
  // %v copies only the text, so the sentinel cannot be found through the result; %w would keep the
  // link.
  Error e = Errorf("failed: %v", ErrSentinel);
  EXPECT_EQ(e.Message(), "failed: sentinel");
  EXPECT_FALSE(Is(e, ErrSentinel));
}

TEST(Error, AsFindsTypesInChainAndJoins) {
  Error typed = MakeError<StatusError>(404);
  // The search passes the outer wrap, the join, ErrOther and the inner wrap before it reaches the
  // StatusError in the second branch.
  Error wrapped = Errorf("request: %w", Join(ErrOther, Errorf("inner: %w", typed)));
  const StatusError* se = As<StatusError>(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 404);
  EXPECT_EQ(As<TimeoutError>(wrapped), nullptr);
  EXPECT_TRUE(Is(wrapped, ErrOther));
}

TEST(Error, CustomIs) {
  Error e = Errorf("dial: %w", MakeError<TimeoutError>());
  EXPECT_TRUE(Is(e, ErrOther));
  EXPECT_FALSE(Is(e, ErrSentinel));
}

TEST(Error, JoinSkipsNilAndJoinsLines) {
  // Joining only empty errors gives no error, not an empty join.
  EXPECT_FALSE(Join(Error(), Error()));
  Error j = Join(ErrSentinel, Error(), ErrOther);
  EXPECT_EQ(j.Message(), "sentinel\nother");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_TRUE(Is(j, ErrOther));
  ASSERT_NE(As<JoinError>(j), nullptr);
  EXPECT_EQ(As<JoinError>(j)->Errors().size(), 2u);
}

TEST(Error, SeveralWrapVerbs) {
  Error e = Errorf("%w and %w", ErrSentinel, ErrOther);
  EXPECT_EQ(e.Message(), "sentinel and other");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_TRUE(Is(e, ErrOther));
}

TEST(Error, NilHandling) {
  Error none;
  EXPECT_FALSE(none);
  // An empty target asks whether err is empty too, so none matches it but not a sentinel.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrSentinel));
  EXPECT_FALSE(Wrap(none, "ctx"));
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  // Unlike Wrap, Errorf makes an error even when its cause is none, and marks the gap in the text.
  EXPECT_EQ(Errorf("x: %w", none).Message(), "x: %!w(<nil>)");
}

TEST(Error, LongChainsDoNotRecurse) {
  Error e = ErrSentinel;
  // Each wrap holds the one before it, so both the search and the release at the end of the test
  // go through 5000 levels.
  for (int i = 0; i < 5000; ++i) e = MakeError<WrapError>("x", std::vector<Error>{e});
  EXPECT_TRUE(Is(e, ErrSentinel));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  KLEV_ASSIGN_OR_RETURN(int h, Half(v));
  KLEV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Error Check(int v) {
  KLEV_TRY(Half(v));
  return {};
}

TEST(Result, ValueOrErrorAndMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and Half(3) fails, so the error comes from the second step and names 3, not 6;
  // Quarter(8) goes through 4 to 2.
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd value 3");
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_FALSE(Check(4));
  EXPECT_TRUE(Check(5));
}

}  // namespace
}  // namespace klev::base
