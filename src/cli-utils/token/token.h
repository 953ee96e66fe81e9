// Token helpers of the CLI library: Azure virtual-machine resource
// identifiers, as found in Azure instance-identity tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klev::cliutils::token {

struct AzureVMResource {
  std::string subscription;
  std::string resource_group;
  std::string name;
};

// Splits "/subscriptions/<s>/resourceGroups/<g>/providers/
// Microsoft.Compute/virtualMachines/<name>" (letter case ignored); none
// when the text is not such an identifier.
std::optional<AzureVMResource> ParseAzureVMResourceID(std::string_view id);

}  // namespace klev::cliutils::token
