#include "internal/platform/wifi/wifi.h"

#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "pkg/klev/klev.h"
#include "pkg/pkcs11uri/pkcs11uri.h"
#include "rpc/corvane/keylocation.h"

namespace klev::wifi {
namespace {

namespace nm = networkmanager;

std::mutex radiusMu;
std::string& radiusSetting() {
  static std::string name = "radius.kestrilon.local";
  return name;
}

constexpr std::string_view kTrimmed = "|><?*\\/:";

base::Error refuseNUL(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return base::Errorf("%s %q holds a NUL character", what, text);
}

bool hardwareAttested(const ::corvane::Endpoint& endpoint) {
  return corvane::IsHardwareAttested(endpoint);
}

}  // namespace

base::Error regularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A file this process may not look at is NetworkManager's to read, as
    // root; only a file that is certainly not there is refused.
    if (errno == EACCES) return {};
    return base::PathErr("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode))
    return base::MakeError<base::PathError>("stat", path, base::New("not a regular file"));
  return {};
}

bool rootMayBeRefused(int64_t fsType) {
  switch (fsType) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
      return true;
    default:
      return false;
  }
}

namespace {

// The protections whose key the reload service makes in the TPM when its
// session has one (an in-memory key otherwise, which nothing can name).
bool tpmKind(::corvane::KeyProtection p) {
  return p == ::corvane::KEY_PROTECTION_UNSPECIFIED || p == ::corvane::HARDWARE_WITH_FALLBACK ||
         p == ::corvane::HARDWARE;
}

// Where the reload service that runs this setup made the endpoint's key in
// its user's key store: a software key's file, a TPM key on the agent's
// token, or none (noKey) when the key store holds no key of it. Its keys
// are the user scope's, under the endpoint's name, the same user whose
// profile this is.
const base::Error noKey = base::New("the key store holds no key of the endpoint");

base::Result<KeyReference> keyStoreKey(const ::corvane::Endpoint& endpoint, uid_t euid) {
  auto container = certstore::UTF16FromString(endpoint.name());
  if (!container.ok()) return noKey;
  const auto p = endpoint.key_info().protection();
  if (p == ::corvane::NONE) {
    auto file = ncrypt::PersistedKeyFile(ncrypt::MS_KEY_STORAGE_PROVIDER, *container, false);
    if (!file) return noKey;
    // Named where it is: its mode stays the owner's, and no copy of the
    // secret is made. NetworkManager reads it as root.
    struct statfs fs {};
    if (::statfs(file->c_str(), &fs) != 0)
      return base::Errorf("the key of %q is in the key store: %w", endpoint.name(),
                          base::PathErr("statfs", *file, errno));
    if (rootMayBeRefused(static_cast<int64_t>(fs.f_type)))
      return base::Errorf(
          "the key of %q is in the key store at %q, on a file system (type 0x%x) that may refuse "
          "NetworkManager, which reads the key as root",
          endpoint.name(), *file, static_cast<int64_t>(fs.f_type));
    return KeyReference{.file = *file};
  }
  if (!tpmKind(p)) return noKey;
  std::u16string tpmContainer = u"app-" + *container;
  if (!ncrypt::PersistedKeyFile(ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, tpmContainer, false))
    return noKey;
  // The token serves the key-store keys of the machine's own sessions
  // (root's) to root, which NetworkManager's supplicant runs as. It serves
  // another user's only to that user's own connections, so that no one else
  // signs with them, and the supplicant is not that user.
  if (euid == 0) return KeyReference{.pkcs11 = pkcs11uri::Key(endpoint.name())};
  return base::MakeError<base::WrapError>(
      base::Sprintf("the key of %q is a TPM key in the key store of uid %d, and the agent's PKCS#11 "
                    "token serves such a key only to that user's own connections, not to "
                    "NetworkManager's supplicant, which runs as root",
                    endpoint.name(), static_cast<int64_t>(euid)),
      std::vector<base::Error>{ErrSessionTPMKey});
}

}  // namespace

base::Result<KeyReference> profileKeyAs(const ::corvane::Endpoint& endpoint, uid_t euid) {
  if (hardwareAttested(endpoint)) return KeyReference{.pkcs11 = pkcs11uri::Key(endpoint.name())};
  const std::string& file = endpoint.certificate_info().key_file();
  base::Error err = file.empty() ? base::New("the endpoint names no key file") : regularFile(file);
  if (!err) return KeyReference{.file = file};
  // The reload service writes no key file for a key it made in the key
  // store.
  auto stored = keyStoreKey(endpoint, euid);
  if (stored.ok()) return stored;
  if (!base::Is(stored.error(), noKey)) return stored.error();
  return base::Errorf("the key of %q is in no key file and not on the agent's PKCS#11 token: %w",
                      endpoint.name(), err);
}

base::Result<KeyReference> ProfileKey(const ::corvane::Endpoint& endpoint) {
  return profileKeyAs(endpoint, ::geteuid());
}

std::string ChainName(const ::corvane::Endpoint& endpoint) {
  if (hardwareAttested(endpoint))
    return platformkms::EndpointKeyName(endpoint.name(), endpoint.id());
  return endpoint.name();
}

std::string DefaultRADIUSServerName() {
  std::lock_guard lock(radiusMu);
  return radiusSetting();
}

void SetDefaultRADIUSServerName(std::string name) {
  std::lock_guard lock(radiusMu);
  radiusSetting() = std::move(name);
}

std::string ProfileName(std::string_view ssid, std::string_view displayName) {
  if (ssid == displayName) return std::string(ssid);
  return base::Sprintf("%s (%s)", ssid, displayName);
}

std::string TrimName(std::string_view name) {
  size_t start = name.find_first_not_of(kTrimmed);
  if (start == std::string_view::npos) return "";
  size_t end = name.find_last_not_of(kTrimmed);
  return std::string(name.substr(start, end - start + 1));
}

std::vector<uint8_t> pathValue(std::string_view path) {
  std::string s = "file://" + std::string(path);
  std::vector<uint8_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

base::Result<std::string> currentLogin() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr)
    return base::Errorf("failed looking up the login of uid %d", static_cast<int64_t>(geteuid()));
  return std::string(found->pw_name);
}

base::Error Setup(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                  const ::corvane::WifiAccount* account) {
  if (account == nullptr)
    return base::Errorf("wifi integration of %q has no wifi account", endpoint.name());
  auto storeURI = uri::New("kms", uri::ValueMap{{"storage-directory", {klevca::BasePath() + "/tpm"}}});
  auto store = platformkms::New(ctx, storeURI.String());
  if (!store.ok()) return base::Errorf("error initializing platform KMS: %w", store.error());
  auto chainURI = uri::New("kms", uri::ValueMap{{"name", {ChainName(endpoint)}}});
  auto chain = (*store)->LoadCertificateChain({.Name = chainURI.String()});
  (void)(*store)->Close();
  if (!chain.ok()) return base::Errorf("error loading certificate chain: %w", chain.error());
  return setupProfile(ctx, endpoint, *account, *chain);
}

base::Error setupProfile(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                         const ::corvane::WifiAccount& account,
                         const std::vector<x509::Certificate>& chain) {
  KLEV_TRY(refuseNUL("SSID", account.ssid()));
  KLEV_TRY(refuseNUL("profile name", endpoint.display_name()));
  const std::string computed = ProfileName(account.ssid(), endpoint.display_name());

  // The RADIUS root: the first certificate of the account's bundle. No
  // bundle means the system's roots, never "any server".
  std::vector<uint8_t> caCert;
  if (!account.ca_chain().empty()) {
    auto roots = pemutil::ParseCertificateBundle(account.ca_chain());
    if (!roots.ok()) return base::Errorf("failed parsing RADIUS CA chain: %w", roots.error());
    if (roots->empty()) return base::New("failed parsing RADIUS CA chain: no certificate found");
    caCert = roots->front().Raw;
  }
  // The leaf must come with its issuer.
  if (chain.size() < 2)
    return base::Errorf("certificate chain of %q holds no issuer certificate", endpoint.name());
  const auto& info = endpoint.certificate_info();
  if (info.crt_file().empty())
    return base::Errorf("endpoint %q has no certificate file", endpoint.name());
  if (base::Error err = regularFile(info.crt_file()))
    return base::Errorf("certificate file of %q: %w", endpoint.name(), err);
  auto key = ProfileKey(endpoint);
  if (!key.ok()) return key.error();

  auto client = nm::Client::Connect(ctx);
  if (!client.ok()) return base::Errorf("failed dialing NetworkManager: %w", client.error());
  auto devices = (*client)->Devices(ctx);
  if (!devices.ok()) return base::Errorf("failed querying Wi-Fi devices: %w", devices.error());
  const nm::Device* device = nullptr;
  for (const auto& d : *devices) {
    if (d.type == nm::kDeviceTypeWiFi) {
      device = &d;
      break;
    }
  }
  if (device == nullptr) return base::New("no Wi-Fi devices detected");
  auto connections = (*client)->Connections(ctx);
  if (!connections.ok())
    return base::Errorf("failed querying NetworkManager's connections: %w", connections.error());

  const std::string tag = std::string(kTagPrefix) + endpoint.id();
  std::string name = TrimName(computed);

  std::vector<std::string> servers;
  if (account.external_radius_server()) {
    servers.assign(account.server_common_names().begin(), account.server_common_names().end());
  } else {
    servers.push_back(DefaultRADIUSServerName());
  }
  std::string domainMatch;
  for (size_t i = 0; i < servers.size(); ++i) domainMatch += (i ? ";" : "") + servers[i];

  // The provider serves a hardware-attested key to every user.
  const bool machine = hardwareAttested(endpoint);

  // A profile made earlier for this endpoint keeps its name and is updated.
  std::string existing;
  const nm::Settings* existingSettings = nullptr;
  for (const auto& c : *connections) {
    auto conn = c.settings.find("connection");
    if (conn == c.settings.end()) continue;
    auto type = conn->second.find("type");
    if (type == conn->second.end() || type->second != nm::Value(std::string("802-11-wireless")))
      continue;
    auto user = c.settings.find("user");
    if (user == c.settings.end()) continue;
    auto data = user->second.find("data");
    if (data == user->second.end()) continue;
    const auto* values = std::get_if<std::map<std::string, std::string>>(&data->second);
    if (!values) continue;
    auto t = values->find(std::string(kTagKey));
    if (t == values->end() || t->second != tag) continue;
    existing = c.path;
    existingSettings = &c.settings;
    auto id = conn->second.find("id");
    if (id != conn->second.end())
      if (const auto* s = std::get_if<std::string>(&id->second)) name = *s;
    break;
  }

  nm::Setting connection{
      {"id", name},
      {"type", std::string("802-11-wireless")},
      {"interface-name", device->interface},
      {"autoconnect", true},
  };
  if (!machine) {
    KLEV_ASSIGN_OR_RETURN(std::string login, currentLogin());
    connection.emplace("permissions", std::vector<std::string>{"user:" + login + ":"});
  }
  nm::Setting dot1x{
      {"eap", std::vector<std::string>{"tls"}},
      {"identity", chain.front().Subject.CommonName},
      {"client-cert", pathValue(info.crt_file())},
      {"private-key-password-flags", nm::kSecretFlagNotRequired},
      {"domain-match", domainMatch},
  };
  if (!key->file.empty()) {
    dot1x.emplace("private-key", pathValue(key->file));
  } else {
    // NetworkManager takes a value that begins with "pkcs11:" as a URI.
    std::vector<uint8_t> value(key->pkcs11.begin(), key->pkcs11.end());
    value.push_back(0);
    dot1x.emplace("private-key", std::move(value));
  }
  if (caCert.empty()) {
    dot1x.emplace("system-ca-certs", true);
  } else {
    dot1x.emplace("ca-cert", caCert);
  }
  const std::string& ssid = account.ssid();
  nm::Settings settings{
      {"connection", std::move(connection)},
      {"802-11-wireless",
       {{"ssid", std::vector<uint8_t>(ssid.begin(), ssid.end())},
        {"mode", std::string("infrastructure")}}},
      {"802-11-wireless-security",
       {{"key-mgmt", std::string("wpa-eap")},
        {"proto", std::vector<std::string>{"rsn"}},
        {"pairwise", std::vector<std::string>{"ccmp"}},
        {"group", std::vector<std::string>{"ccmp"}}}},
      {"802-1x", std::move(dot1x)},
      {"user", {{"data", std::map<std::string, std::string>{{std::string(kTagKey), tag}}}}},
  };

  if (existingSettings) nm::KeepUUID(settings, *existingSettings);
  base::Error err;
  if (existing.empty()) {
    err = (*client)->AddConnection(ctx, settings).error();
  } else {
    err = (*client)->Update(ctx, existing, settings);
  }
  if (err)
    return base::Errorf("failed upserting wlan profile on interface %q: %w", device->interface, err);
  return {};
}

}  // namespace klev::wifi
