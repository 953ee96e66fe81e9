#include "internal/platform/vpn/vpn.h"

#include "base/format.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/wifi.h"

namespace klev::vpn {
namespace {

namespace nm = networkmanager;

base::Error refuseNUL(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return base::Errorf("%s %q holds a NUL character", what, text);
}

const std::string* stringValue(const nm::Setting& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

}  // namespace

std::string EntryName(std::string_view remoteAddress, std::string_view displayName) {
  if (remoteAddress == displayName) return std::string(remoteAddress);
  return base::Sprintf("%s (%s)", remoteAddress, displayName);
}

base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::VPNAccount* account) {
  if (account == nullptr)
    return base::Errorf("vpn integration of %q has no vpn account", endpoint.name());
  KLEV_TRY(refuseNUL("remote address", account->remote_address()));
  KLEV_TRY(refuseNUL("entry name", endpoint.display_name()));
  std::string name = EntryName(account->remote_address(), endpoint.display_name());
  if (account->connection_type() != ::corvane::IKE_V2_IPSEC) {
    std::string type = ::corvane::VPNConnectionType_Name(account->connection_type());
    if (type.empty()) type = std::to_string(account->connection_type());
    return base::Errorf("automatic configuration of VPN type %q is currently not supported", type);
  }
  if (!account->has_ike() || !account->ike().eap())
    return base::New("automatic configuration of non EAP-TLS VPN is currently not supported");
  name = wifi::TrimName(name);
  if (name.empty())
    return base::Errorf("invalid VPN connection name (%q): the name is empty", name);

  const auto& info = endpoint.certificate_info();
  // The gateway must chain to the endpoint's root; reading it checks that
  // there is one.
  auto roots = pemutil::ReadCertificateBundle(info.root_file());
  if (!roots.ok()) return roots.error();
  if (info.crt_file().empty())
    return base::Errorf("endpoint %q has no certificate file", endpoint.name());
  if (base::Error err = wifi::regularFile(info.crt_file()))
    return base::Errorf("failed saving the VPN connection's settings: certificate file of %q: %w",
                        endpoint.name(), err);
  auto key = wifi::ProfileKey(endpoint);
  if (!key.ok()) return base::Errorf("failed saving the VPN connection's settings: %w", key.error());
  // The plugin's smart-card source cannot name one key of a token, and its
  // SSH-agent source finds nothing in the agent's SSH agent, which holds
  // the SSH endpoints' keys alone.
  if (key->file.empty())
    return base::Errorf(
        "failed saving the VPN connection's settings: the key of %q stays on the agent's PKCS#11 token, and "
        "strongSwan's NetworkManager plugin takes the key of an EAP-TLS connection from a file "
        "or an SSH agent, and the agent's SSH agent holds only SSH endpoints' keys",
        endpoint.name());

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
    if (type && *type == "vpn" && id && *id == name && service && *service == kServiceType) {
      existing = c.path;
      existingSettings = &c.settings;
      break;
    }
  }

  auto login = wifi::currentLogin();
  if (!login.ok())
    return base::Errorf("failed saving the VPN connection's settings: %w", login.error());
  nm::Settings settings{
      {"connection",
       {{"id", name},
        {"type", std::string("vpn")},
        {"autoconnect", false},
        {"permissions", std::vector<std::string>{"user:" + *login + ":"}}}},
      {"vpn",
       {{"service-type", std::string(kServiceType)},
        {"data",
         std::map<std::string, std::string>{
             {"address", account->remote_address()},
             {"method", "eap-tls"},
             {"cert-source", "file"},
             {"usercert", info.crt_file()},
             {"userkey", key->file},
             {"certificate", info.root_file()},
             {"virtual", "yes"},
             {"proposal", "yes"},
             {"ike", "aes256gcm16-prfsha384-ecp384"},
             {"esp", "aes256gcm16-ecp384"},
         }}}},
      {"ipv4", {{"method", std::string("auto")}}},
      {"ipv6", {{"method", std::string("auto")}}},
  };
  if (existingSettings) nm::KeepUUID(settings, *existingSettings);
  base::Error err = existing.empty() ? (*client)->AddConnection(ctx, settings).error()
                                     : (*client)->Update(ctx, existing, settings);
  if (err) return base::Errorf("failed saving the VPN connection's settings: %w", err);
  return {};
}

}  // namespace klev::vpn
