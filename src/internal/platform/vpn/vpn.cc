/*
 * Turns an endpoint's certificate information and a VPN account into one NetworkManager connection
 * for strongSwan's plugin. Setup adds the process's effective uid and hands over to setupAs, which
 * first refuses what cannot work, then builds the plugin's data and secrets, and last looks for a
 * connection of the same name to update, or adds a new one. NetworkManager is contacted after the
 * checks of account, files and key, so a refusal by those leaves its profiles untouched. The key
 * agent socket is process-wide state behind a mutex, read when the key has no file.
 */
#include "internal/platform/vpn/vpn.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/wifi.h"

namespace klev::vpn {
namespace {

namespace nm = networkmanager;

// An empty error means the text may be used. The view carries its length, so a NUL in the middle
// is found too: the four bytes "gw\0x" are refused for index 2.
base::Error refuseNUL(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return base::Errorf("%s %q holds a NUL character", what, text);
}

std::mutex keyAgentMu;
// Takes no lock itself and returns a reference, so callers hold keyAgentMu for as long as they use
// it.
std::string& keyAgentSetting() {
  static std::string path;
  return path;
}

// Null both for a missing key and for a value of another type, so a connection of unexpected shape
// is passed over instead of throwing. The pointer leads into s and must not outlive it.
const std::string* stringValue(const nm::Setting& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

}  // namespace

void SetKeyAgentSocket(std::string path) {
  std::lock_guard lock(keyAgentMu);
  keyAgentSetting() = std::move(path);
}

std::string KeyAgentSocket() {
  std::lock_guard lock(keyAgentMu);
  return keyAgentSetting();
}

std::string EntryName(std::string_view remoteAddress, std::string_view displayName) {
  if (remoteAddress == displayName) return std::string(remoteAddress);
  return base::Sprintf("%s (%s)", remoteAddress, displayName);
}

base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::VPNAccount* account) {
  return setupAs(ctx, endpoint, account, ::geteuid());
}

base::Error setupAs(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                    const ::corvane::VPNAccount* account, uid_t euid) {
  // Comes first because the checks below read through account.
  if (account == nullptr)
    return base::Errorf("vpn integration of %q has no vpn account", endpoint.name());
  KLEV_TRY(refuseNUL("remote address", account->remote_address()));
  KLEV_TRY(refuseNUL("entry name", endpoint.display_name()));
  std::string name = EntryName(account->remote_address(), endpoint.display_name());
  if (account->connection_type() != ::corvane::IKE_V2_IPSEC) {
    std::string type = ::corvane::VPNConnectionType_Name(account->connection_type());
    // Protobuf has no name for a number outside the enum and gives an empty string; the message
    // then shows the number.
    if (type.empty()) type = std::to_string(account->connection_type());
    return base::Errorf("automatic configuration of VPN type %q is currently not supported", type);
  }
  if (!account->has_ike() || !account->ike().eap())
    return base::New("automatic configuration of non EAP-TLS VPN is currently not supported");
  // The trimmed name serves both the search below and the stored id, so a later run finds what
  // this one wrote.
  name = wifi::TrimName(name);
  if (name.empty())
    return base::Errorf("invalid VPN connection name (%q): the name is empty", name);

  const auto& info = endpoint.certificate_info();
  // The gateway must chain to the endpoint's root; reading it checks that
  // there is one.
  auto roots = pemutil::ReadCertificateBundle(info.root_file());
  // Only the success of the read counts: the profile names the root by its path, and the parsed
  // certificates go unused.
  if (!roots.ok()) return roots.error();
  if (info.crt_file().empty())
    return base::Errorf("endpoint %q has no certificate file", endpoint.name());
  if (base::Error err = wifi::regularFile(info.crt_file()))
    return base::Errorf("failed saving the VPN connection's settings: certificate file of %q: %w",
                        endpoint.name(), err);
  auto key = wifi::profileKeyAs(endpoint, euid);
  if (!key.ok()) {
    if (base::Is(key.error(), wifi::ErrSessionTPMKey))
      return base::Errorf(
          "failed saving the VPN connection's settings: the key of %q is a TPM key of a user's "
          "session (in the key store of uid %d), and strongSwan's NetworkManager plugin, which runs "
          "as root, takes such a key only from an SSH agent; the agent's SSH agent for VPN keys "
          "serves the machine's keys alone, never a user's",
          endpoint.name(), static_cast<int64_t>(euid));
    return base::Errorf("failed saving the VPN connection's settings: %w", key.error());
  }
  // The plugin's options are a map of strings, hence "yes" rather than a boolean. The entries here
  // are common to both key routes.
  std::map<std::string, std::string> data{
      {"address", account->remote_address()},
      {"method", "eap-tls"},
      {"usercert", info.crt_file()},
      {"certificate", info.root_file()},
      {"virtual", "yes"},
      {"proposal", "yes"},
      {"ike", "aes256gcm16-prfsha384-ecp384"},
      {"esp", "aes256gcm16-ecp384"},
  };
  // Stays empty when the key has a file. That emptiness later decides whether the profile is tied
  // to one login.
  std::map<std::string, std::string> secrets;
  if (!key->file.empty()) {
    data["cert-source"] = "file";
    data["userkey"] = key->file;
  } else {
    // The key stays in the TPM: the plugin's smart-card source cannot name
    // one key of the agent's token, so the key comes from the agent's SSH
    // agent for VPN keys, which finds it by the certificate's public key.
    auto leaf = pemutil::ReadCertificateBundle(info.crt_file());
    if (!leaf.ok() || leaf->empty())
      return base::Errorf("failed saving the VPN connection's settings: certificate file of %q: %w",
                          endpoint.name(),
                          leaf.ok() ? base::New("no certificate found") : leaf.error());
    // The key's type is judged by the first certificate in the file, which is why an empty bundle
    // is refused above.
    if (leaf->front().PublicKey.Type() != keys::KeyType::kRSA)
      return base::Errorf(
          "failed saving the VPN connection's settings: the key of %q is an ECDSA key that stays "
          "in the TPM, and strongSwan's NetworkManager plugin takes such a key only from an SSH "
          "agent, through which it signs with RSA keys alone",
          endpoint.name());
    // One copy is taken, so the value checked for emptiness is the value stored, even if the
    // setting changes meanwhile.
    const std::string socket = KeyAgentSocket();
    if (socket.empty())
      return base::Errorf(
          "failed saving the VPN connection's settings: the key of %q stays in the TPM, and "
          "strongSwan's NetworkManager plugin takes such a key only from an SSH agent, but the "
          "agent serves no SSH agent for VPN keys (its vpn-key-agent setting is empty)",
          endpoint.name());
    KLEV_TRY(refuseNUL("VPN key agent socket", socket));
    data["cert-source"] = "agent";
    // The socket is the connection's "agent" secret, which NetworkManager
    // keeps with the profile (flags 0) and hands to the plugin itself, so
    // that no session's SSH_AUTH_SOCK is asked for.
    data["agent-flags"] = "0";
    secrets["agent"] = socket;
  }

  auto client = nm::Client::Connect(ctx);
  if (!client.ok())
    return base::Errorf("failed saving the VPN connection's settings: %w", client.error());
  auto connections = (*client)->Connections(ctx);
  if (!connections.ok())
    return base::Errorf("failed saving the VPN connection's settings: %w", connections.error());
  std::string existing;
  const nm::Settings* existingSettings = nullptr;
  for (const auto& c : *connections) {
    auto conn = c.settings.find("connection");
    auto vpn = c.settings.find("vpn");
    if (conn == c.settings.end() || vpn == c.settings.end()) continue;
    const std::string* type = stringValue(conn->second, "type");
    const std::string* id = stringValue(conn->second, "id");
    const std::string* service = stringValue(vpn->second, "service-type");
    // The service type must match too, since another plugin's connection may bear the same name.
    // The first match wins.
    if (type && *type == "vpn" && id && *id == name && service && *service == kServiceType) {
      existing = c.path;
      // Points into connections, which therefore has to live until KeepUUID has run; the path is
      // copied.
      existingSettings = &c.settings;
      break;
    }
  }

  nm::Setting connection{
      {"id", name},
      {"type", std::string("vpn")},
      {"autoconnect", false},
  };
  // A key from a file is the session's and so is its profile. The
  // machine's key in the SSH agent for VPN keys is every session's alike,
  // as a Wi-Fi profile of a hardware-attested key is: the root service and
  // each user's session helper write the one profile, machine-wide.
  if (secrets.empty()) {
    auto login = wifi::currentLogin();
    if (!login.ok())
      return base::Errorf("failed saving the VPN connection's settings: %w", login.error());
    // For a login "ana" the entry reads "user:ana:". NetworkManager takes a connection without
    // permissions as open to every user.
    connection.emplace("permissions", std::vector<std::string>{"user:" + *login + ":"});
  }
  nm::Settings settings{
      {"connection", std::move(connection)},
      {"vpn",
       {{"service-type", std::string(kServiceType)},
        {"data", std::move(data)}}},
      {"ipv4", {{"method", std::string("auto")}}},
      {"ipv6", {{"method", std::string("auto")}}},
  };
  // Runs after the test of secrets.empty() above, because the move leaves the map unspecified. The
  // file route gets no "secrets" entry.
  if (!secrets.empty()) settings["vpn"].emplace("secrets", std::move(secrets));
  // Update replaces the stored settings as a whole, so the connection's UUID has to be carried
  // into the new ones.
  if (existingSettings) nm::KeepUUID(settings, *existingSettings);
  base::Error err = existing.empty() ? (*client)->AddConnection(ctx, settings).error()
                                     : (*client)->Update(ctx, existing, settings);
  if (err) return base::Errorf("failed saving the VPN connection's settings: %w", err);
  return {};
}

}  // namespace klev::vpn
