// Settings pinned by machine policy or by the registration command in the
// platform registry: the team slug, the bootstrap certificate, the service
// addresses, the CA fingerprint, the log level, the key manager, the login
// domain, the TPM device and the tray preferences.
//
// Machine policy (HKEY_LOCAL_MACHINE "SOFTWARE\Policies\Kestrilon") wins when
// it names a team; otherwise the user's key (HKEY_CURRENT_USER
// "SOFTWARE\Kestrilon") is read as it is. Every value is a string; booleans
// are "1" or "0". Writes go to the user's key only.
//
// The functions hold no state apart from the replaceable opener and creator,
// which should be set before other threads use them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/platform/registry/registry.h"
#include "slog/value.h"

namespace klev::config {

struct ManagedConfig {
  std::string Team;              // "TeamSlug"
  std::string Certificate;       // "Certificate"
  std::string APIURL;            // "APIURL"
  std::string AttestationCAURL;  // "AttestationCAURL"
  std::string CAURL;             // "CAURL"
  std::string CAFingerprint;     // "CAFingerprint"
  std::string LogLevel;          // "LogLevel"; "info" when missing
  std::string KMS;               // "KMS"
  std::string LoginDomain;       // "LoginDomain"
  std::string TPMDevice;         // "TPMDevice"
  std::optional<bool> HideApplicationWindow;
  std::string Theme;  // "theme" (the registry value "Theme")
  std::optional<bool> ShowNotifications;
  std::optional<bool> ShowTray;
  std::optional<bool> StartOnLogin;

  // Sets fields from key/value text, keys without letter case. An unknown key
  // fails before anything changes; a bad boolean ends the walk.
  base::Error Update(const std::map<std::string, std::string>& values);
  // The set fields for a log record, the certificate shown as "[REDACTED]".
  std::vector<slog::Attr> LogArgs() const;

  friend bool operator==(const ManagedConfig&, const ManagedConfig&) = default;
};

// The view of an open registry key that the reading and writing code uses.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual base::Error Close() = 0;
  virtual base::Error DeleteValue(std::string_view name) = 0;
  virtual base::Result<registry::IntegerValue> GetIntegerValue(std::string_view name) = 0;
  virtual base::Result<registry::StringValue> GetStringValue(std::string_view name) = 0;
  virtual base::Error SetStringValue(std::string_view name, std::string_view value) = 0;
};

// Opens (or, for the creator, creates) a key of a hive with an access mask.
using RegistryOpener = std::function<base::Result<std::unique_ptr<RegistryReader>>(
    registry::Hive, std::string_view path, uint32_t access)>;

// Replace the opener and the creator (tests, other registries); each returns
// the one it replaced. The defaults work on registry::Registry::Process().
RegistryOpener SetRegistryOpener(RegistryOpener opener);
RegistryOpener SetRegistryCreator(RegistryOpener creator);
// An opener and a creator over the given registry.
RegistryOpener RegistryOpenerFor(std::shared_ptr<const registry::Registry> reg);
RegistryOpener RegistryCreatorFor(std::shared_ptr<const registry::Registry> reg);

inline constexpr std::string_view kUserKeyPath = "SOFTWARE\\Kestrilon";
inline constexpr std::string_view kPolicyKeyPath = "SOFTWARE\\Policies\\Kestrilon";

// Fills out with the machine policy when it names a team, else with the
// user's settings. On an error out holds only LogLevel "info", so it is
// always usable.
base::Error GetManagedConfig(ManagedConfig* out);
// One hive's settings; "failed to read registry: %w" when its key cannot be
// opened.
base::Error ReadManagedConfigFrom(registry::Hive hive, ManagedConfig* out);
// Writes every setting to the user's key; empty and unset ones are removed.
base::Error SetManagedConfig(const ManagedConfig& config);

}  // namespace klev::config
