/*
 * Checks which texts the parser accepts and that each captured segment lands in the right field.
 */
#include "cli-utils/token/token.h"

#include <gtest/gtest.h>

namespace klev::cliutils::token {
namespace {

TEST(AzureVMResourceTest, Parses) {
  auto r = ParseAzureVMResourceID(
      "/subscriptions/sub-1/resourceGroups/rg-a/providers/Microsoft.Compute/virtualMachines/vm7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subscription, "sub-1");
  EXPECT_EQ(r->resource_group, "rg-a");
  EXPECT_EQ(r->name, "vm7");
  // Letter case does not matter.
  EXPECT_TRUE(ParseAzureVMResourceID(
      "/SUBSCRIPTIONS/s/RESOURCEGROUPS/g/PROVIDERS/microsoft.compute/VIRTUALMACHINES/v"));
}

// In order: empty text, an empty machine name, an extra segment after the name, a missing leading
// slash, and a provider other than Microsoft.Compute. The pattern must match the whole text, so a
// valid beginning is not enough.
TEST(AzureVMResourceTest, Refuses) {
  for (const char* id : {
           "",
           "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/",
           "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/v/x",
           "subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/v",
           "/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/virtualMachines/v",
       })
    EXPECT_FALSE(ParseAzureVMResourceID(id)) << id;
}

}  // namespace
}  // namespace klev::cliutils::token
