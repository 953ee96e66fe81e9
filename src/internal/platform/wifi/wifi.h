// Wi-Fi profiles of endpoints: a WPA2-Enterprise connection (802.1X with
// EAP-TLS) in NetworkManager that authenticates with the endpoint's
// certificate and checks the RADIUS server against the account's root.
//
//   if (auto err = wifi::Setup(ctx, endpoint, &account)) ...
//
// The profile carries a tag of its own, the user setting "kestrilon.tag"
// holding "kestrilon::agent::" and the endpoint's id, so that a later run
// finds and updates it even after its SSID or name changed. The chain and
// key files are those of the endpoint's certificate information, as the
// endpoint manager fills them in. Setup shares no state between calls.
#pragma once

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

// The steps after the endpoint's chain (leaf first) has been loaded.
base::Error setupProfile(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                         const ::corvane::WifiAccount& account,
                         const std::vector<x509::Certificate>& chain);

// NetworkManager's path form of a file ("file://" + path + NUL).
std::vector<uint8_t> pathValue(std::string_view path);
// The login of the process's user, for per-user profiles.
base::Result<std::string> currentLogin();

}  // namespace klev::wifi
