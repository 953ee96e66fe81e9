// VPN profiles of endpoints: an IKEv2 connection with EAP-TLS in
// NetworkManager, through its strongSwan plugin (service type
// "org.freedesktop.NetworkManager.strongswan"), that authenticates with the
// endpoint's certificate and key and requires the gateway to chain to the
// endpoint's root.
//
//   vpn::SetKeyAgentSocket("/run/Kestrilon/klev-agent-vpn-keys.sock");  // at start
//   if (auto err = vpn::Setup(ctx, endpoint, &account)) ...
//
// The connection is found again by its name, so a later run updates it.
// strongSwan's plugin reads the key from a file or from an SSH agent. A key
// with a file (a software key, in the endpoint's files or the key store) is
// named by it. A machine's RSA key that stays in the TPM is named by the
// certificate, whose public key the plugin asks the agent's SSH agent for
// VPN keys for (KeyAgentSocket). An ECDSA key in the TPM (the plugin signs
// with none through an SSH agent), a TPM key of a user's session (that
// agent serves the machine's keys alone) and a key or chain file that is
// missing are refused before anything is written. The file paths are those
// of the endpoint's certificate information as the endpoint manager fills
// them in; the key is what wifi::ProfileKey finds. Setup shares no state
// between calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "corvane/config.pb.h"

namespace klev::vpn {

inline constexpr std::string_view kServiceType = "org.freedesktop.NetworkManager.strongswan";

// The socket of the agent's SSH agent for VPN keys that profiles of TPM
// keys name (empty, the default: none is served). A process-wide setting,
// set once at start; safe from any thread.
void SetKeyAgentSocket(std::string path);
std::string KeyAgentSocket();

// Writes the VPN connection of one VPN host integration.
base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::VPNAccount* account);

// Setup as the process whose effective uid is euid sees the key store
// (tests name another user's).
base::Error setupAs(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                    const ::corvane::VPNAccount* account, uid_t euid);

// The entry name: the remote address, or "<address> (<display name>)"
// when they differ.
std::string EntryName(std::string_view remoteAddress, std::string_view displayName);

}  // namespace klev::vpn
