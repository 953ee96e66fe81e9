/*
 * Checks that folding options starts from defaults, skips an empty function and lets the last
 * writer of a field win.
 */
#include "pkg/options/options.h"

#include <gtest/gtest.h>

namespace klev::options {
namespace {

TEST(EndpointOptionsTest, AppliedInOrder) {
  // An empty list leaves the record's member defaults as they are.
  EndpointOptions zero = NewEndpointOptions({});
  EXPECT_EQ(zero.Kind, corvane::ENDPOINT_KIND_UNSPECIFIED);
  EXPECT_EQ(zero.KeyProtection, corvane::KEY_PROTECTION_UNSPECIFIED);
  EXPECT_TRUE(zero.ID.empty());
  EXPECT_FALSE(zero.IsBootstrapToken);

  // The nullptr becomes an empty function, which would throw if called; the second id after it
  // shows that folding goes on.
  EndpointOptions o = NewEndpointOptions(
      {WithEndpointID("a"), WithEndpointKind(corvane::DEVICE), WithEndpointName("first"),
       WithEndpointKeyProtection(corvane::HARDWARE_ATTESTED), nullptr, WithEndpointID("b")});
  EXPECT_EQ(o.ID, "b");
  EXPECT_EQ(o.Kind, corvane::DEVICE);
  EXPECT_EQ(o.Name, "first");
  EXPECT_EQ(o.KeyProtection, corvane::HARDWARE_ATTESTED);

  // The bootstrap names itself; a later name wins over it.
  EndpointOptions boot = NewEndpointOptions({WithEndpointName("x"), WithBootstrapToken()});
  EXPECT_TRUE(boot.IsBootstrapToken);
  EXPECT_EQ(boot.Name, "klev-agent-bootstrap");
  EXPECT_EQ(NewEndpointOptions({WithBootstrapToken(), WithEndpointName("y")}).Name, "y");
}

}  // namespace
}  // namespace klev::options
