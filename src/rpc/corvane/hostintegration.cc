/*
 * Builds profile names and picks a CA chain from its arguments alone, keeping no state.
 */
#include "rpc/corvane/hostintegration.h"

namespace klev::corvane {

std::string ProfileName(std::string_view network_name, std::string_view display_name) {
  std::string out(network_name);
  if (network_name == display_name) return out;
  out += " (";
  out += display_name;
  out += ')';
  return out;
}

std::string CAChain(const ::corvane::ExtendedTypeConfig& config) {
  // Reading an unset submessage yields protobuf's default instance, so the chain can be tested
  // without has_ checks.
  if (!config.vpn_account().ike().ca_chain().empty()) return config.vpn_account().ike().ca_chain();
  if (!config.ethernet_account().ca_chain().empty()) return config.ethernet_account().ca_chain();
  return config.wifi_account().ca_chain();
}

}  // namespace klev::corvane
