// Wi-Fi profiles of endpoints: a WPA2-Enterprise connection (802.1X with
// EAP-TLS) in NetworkManager that authenticates with the endpoint's
// certificate and checks the RADIUS server against the account's root.
//
//   if (auto err = wifi::Setup(ctx, endpoint, &account)) ...
//
// The profile carries a tag of its own, the user setting "kestrilon.tag"
// holding "kestrilon::agent::" and the endpoint's id, so that a later run
// finds and updates it even after its SSID or name changed. The chain file
// is that of the endpoint's certificate information, as the endpoint
// manager fills it in; the key is what ProfileKey finds. Setup shares no
// state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "corvane/config.pb.h"
#include "crypto/x509/x509.h"

namespace klev::wifi {

inline constexpr std::string_view kTagPrefix = "kestrilon::agent::";
// The user-data key of the tag in NetworkManager's "user" setting.
inline constexpr std::string_view kTagKey = "kestrilon.tag";

// The RADIUS server name used when the account names no external server.
std::string DefaultRADIUSServerName();
void SetDefaultRADIUSServerName(std::string name);

// Writes the Wi-Fi profile of one WIFI host integration.
base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::WifiAccount* account);

// The profile name: the SSID, or "<SSID> (<display name>)" when they
// differ.
std::string ProfileName(std::string_view ssid, std::string_view displayName);
// Removes the characters | > < ? * \ / : from both ends.
std::string TrimName(std::string_view name);

// Where a profile finds the endpoint's private key: exactly one of a key
// file that exists, or the "pkcs11" URI of the key on the agent's own token
// (served by the agent's PKCS#11 provider, which p11-kit's proxy reaches
// through the module file that the service set-up installs).
struct KeyReference {
  std::string file;
  std::string pkcs11;
};

// The key reference of an X.509 endpoint. A hardware-attested key stays in
// the TPM and is held by the agent, so it is always the token's (its key
// file, when one was written, is the TPM key's record, which no TLS stack
// reads). Any other key is referenced by a key file that exists, else by
// where the reload service made it in this user's key store: a software
// key by its key-store file (PKCS#8 in PEM, which the supplicant and
// strongSwan read; not on a file system that may refuse root), a TPM key by
// the token when this process is root's, whose key-store keys the token
// serves to root. A key that none of these holds cannot be referenced, and
// no profile is written for it.
base::Result<KeyReference> ProfileKey(const ::corvane::Endpoint& endpoint);
// What ProfileKey's refusal of a TPM key in a user's key store (a user
// session's key, which no process of root's may use) matches.
inline const base::Error ErrSessionTPMKey = base::New("a TPM key of a user's session");
// ProfileKey as the process whose effective uid is euid sees it.
base::Result<KeyReference> profileKeyAs(const ::corvane::Endpoint& endpoint, uid_t euid);
// Whether a file system of that type (statfs) may refuse root a user's
// file: network file systems that map root to nobody, FUSE without
// allow_other.
bool rootMayBeRefused(int64_t fsType);

// The name under which the credential store holds the endpoint's chain:
// the attested key's stable name for a hardware-attested endpoint, else the
// endpoint's name.
std::string ChainName(const ::corvane::Endpoint& endpoint);

// The steps after the endpoint's chain (leaf first) has been loaded.
base::Error setupProfile(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                         const ::corvane::WifiAccount& account,
                         const std::vector<x509::Certificate>& chain);

// NetworkManager's path form of a file ("file://" + path + NUL).
std::vector<uint8_t> pathValue(std::string_view path);
// Nil when path names a regular file (a final link followed), or one that
// this process may not look at (NetworkManager reads it as root): a profile
// that names a missing file is kept by NetworkManager and fails only when
// it connects.
base::Error regularFile(const std::string& path);
// The login of the process's user, for per-user profiles.
base::Result<std::string> currentLogin();

}  // namespace klev::wifi
