// VPN profiles of endpoints: an IKEv2 connection with EAP-TLS in
// NetworkManager, through its strongSwan plugin (service type
// "org.freedesktop.NetworkManager.strongswan"), that authenticates with the
// endpoint's certificate and key files and requires the gateway to chain
// to the endpoint's root.
//
//   if (auto err = vpn::Setup(ctx, endpoint, &account)) ...
//
// The connection is found again by its name, so a later run updates it.
// strongSwan's plugin reads the key from a file or from an SSH agent, and
// the agent's SSH agent holds no X.509 endpoint's key: an endpoint whose key
// stays in the TPM cannot be configured (a software key in the key store is
// named by the key store's file), and one whose key or chain file is
// missing is refused before anything is written. The file
// paths are those of the endpoint's certificate information as the endpoint
// manager fills them in; the key is what wifi::ProfileKey finds. Setup
// shares no state between calls.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "corvane/config.pb.h"

namespace klev::vpn {

inline constexpr std::string_view kServiceType = "org.freedesktop.NetworkManager.strongswan";

// Writes the VPN connection of one VPN host integration.
base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::VPNAccount* account);

// The entry name: the remote address, or "<address> (<display name>)"
// when they differ.
std::string EntryName(std::string_view remoteAddress, std::string_view displayName);

}  // namespace klev::vpn
