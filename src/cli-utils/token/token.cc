/*
 * Recognises an Azure virtual-machine identifier with one regular expression and returns its three
 * variable segments as copies.
 */
#include "cli-utils/token/token.h"

#include <regex>

namespace klev::cliutils::token {

namespace {

// Compiled on first use and then shared. Each [^/]+ needs at least one character and stops at a
// slash, so empty or extra segments fail.
const std::regex& Pattern() {
  // The "." of "Microsoft.Compute" matches any character, as it always has.
  static const std::regex re(
      "^/subscriptions/([^/]+)/resourceGroups/([^/]+)/providers/Microsoft.Compute/"
      "virtualMachines/([^/]+)$",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace

std::optional<AzureVMResource> ParseAzureVMResourceID(std::string_view id) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(id.begin(), id.end(), m, Pattern())) return std::nullopt;
  return AzureVMResource{m[1].str(), m[2].str(), m[3].str()};
}

}  // namespace klev::cliutils::token
