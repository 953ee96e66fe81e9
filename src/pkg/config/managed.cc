/*
 * Reads, writes and edits the settings through replaceable functions that open or create a
 * registry key. Reading asks the current opener for one hive's key, copies the values into a fresh
 * struct and closes the key; the machine hive is tried first and the user hive second. Writing
 * goes through the current creator and walks two field tables, which also drive Update by name.
 * The opener and creator are process-wide and guarded by one mutex, held while they are copied or
 * swapped but not while registry work runs.
 */
#include "pkg/config/managed.h"

#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace klev::config {
namespace {

using registry::Hive;

// Adapts a concrete registry key to the interface by plain forwarding, so tests can supply another
// implementation through the opener. It owns the key it was given.
class KeyReader final : public RegistryReader {
 public:
  explicit KeyReader(registry::Key key) : key_(std::move(key)) {}
  base::Error Close() override { return key_.Close(); }
  base::Error DeleteValue(std::string_view name) override { return key_.DeleteValue(name); }
  base::Result<registry::IntegerValue> GetIntegerValue(std::string_view name) override {
    return key_.GetIntegerValue(name);
  }
  base::Result<registry::StringValue> GetStringValue(std::string_view name) override {
    return key_.GetStringValue(name);
  }
  base::Error SetStringValue(std::string_view name, std::string_view value) override {
    return key_.SetStringValue(name, value);
  }

 private:
  registry::Key key_;
};

// Guards the two function-local statics below. Opener() and Creator() hand out references without
// locking, so their callers must hold this mutex.
std::mutex g_mu;
RegistryOpener& Opener() {
  // Built on first use, so even a replacement made before any read gets the default back as the
  // previous opener.
  static RegistryOpener opener = RegistryOpenerFor(registry::Registry::Process());
  return opener;
}
RegistryOpener& Creator() {
  static RegistryOpener creator = RegistryCreatorFor(registry::Registry::Process());
  return creator;
}
// Returns a copy made under the lock, so the slow open runs unlocked and a swap in the meantime
// does not disturb a read already under way.
RegistryOpener CurrentOpener() {
  std::lock_guard lock(g_mu);
  return Opener();
}
RegistryOpener CurrentCreator() {
  std::lock_guard lock(g_mu);
  return Creator();
}

// Ties a setting's name to its struct member through a pointer to member, so loops can write
// config.*f.field. The two names differ only for the theme: "theme" for callers, "Theme" in the
// registry.
struct TextField {
  const char* name;  // the value name used by Update and LogArgs
  const char* registry_name;
  std::string ManagedConfig::*field;
};
struct BoolField {
  const char* name;
  std::optional<bool> ManagedConfig::*field;
};

// Declaration order, for LogArgs; the position of each boolean is marked by
// its index among the text fields it follows.
const TextField kTextFields[] = {
    {"TeamSlug", "TeamSlug", &ManagedConfig::Team},
    {"Certificate", "Certificate", &ManagedConfig::Certificate},
    {"APIURL", "APIURL", &ManagedConfig::APIURL},
    {"AttestationCAURL", "AttestationCAURL", &ManagedConfig::AttestationCAURL},
    {"CAURL", "CAURL", &ManagedConfig::CAURL},
    {"CAFingerprint", "CAFingerprint", &ManagedConfig::CAFingerprint},
    {"LogLevel", "LogLevel", &ManagedConfig::LogLevel},
    {"KMS", "KMS", &ManagedConfig::KMS},
    {"LoginDomain", "LoginDomain", &ManagedConfig::LoginDomain},
    {"TPMDevice", "TPMDevice", &ManagedConfig::TPMDevice},
    {"theme", "Theme", &ManagedConfig::Theme},
};
// One name serves both Update and the registry here. A new boolean needs a row in this table as
// well as its own lines in ReadManagedConfigFrom and LogArgs, which do not use the tables.
const BoolField kBoolFields[] = {
    {"HideApplicationWindow", &ManagedConfig::HideApplicationWindow},
    {"ShowNotifications", &ManagedConfig::ShowNotifications},
    {"ShowTray", &ManagedConfig::ShowTray},
    {"StartOnLogin", &ManagedConfig::StartOnLogin},
};

// Keeps three states apart: a value that cannot be read as a string gives nullopt, "1" gives true,
// and other text, "true" included, gives false. This is stricter than ParseBool, which serves
// Update.
std::optional<bool> GetBooleanValue(RegistryReader& key, std::string_view name) {
  auto value = key.GetStringValue(name);
  if (!value.ok()) return std::nullopt;
  return value->text == "1";
}

// Accepts exactly these twelve spellings. Mixed forms such as "tRUE", as well as "01", "yes" and
// the empty string, give an error.
base::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Errorf("parsing %q: invalid syntax", s);
}

// Looks through wrapped errors, so added context does not hide a missing value.
bool IsNotFound(const base::Error& err) { return base::Is(err, registry::ErrFileNotFound); }

}  // namespace

RegistryOpener RegistryOpenerFor(std::shared_ptr<const registry::Registry> reg) {
  // The captured shared_ptr keeps the registry alive for as long as a copy of the returned
  // function exists.
  return [reg](Hive hive, std::string_view path,
               uint32_t access) -> base::Result<std::unique_ptr<RegistryReader>> {
    KLEV_ASSIGN_OR_RETURN(auto key, reg->OpenKey(hive, path, access));
    return std::unique_ptr<RegistryReader>(std::make_unique<KeyReader>(std::move(key)));
  };
}

RegistryOpener RegistryCreatorFor(std::shared_ptr<const registry::Registry> reg) {
  return [reg](Hive hive, std::string_view path,
               uint32_t access) -> base::Result<std::unique_ptr<RegistryReader>> {
    // Differs from the opener only in calling CreateKey, which lets a first write succeed when the
    // key is not there yet.
    KLEV_ASSIGN_OR_RETURN(auto key, reg->CreateKey(hive, path, access));
    return std::unique_ptr<RegistryReader>(std::make_unique<KeyReader>(std::move(key)));
  };
}

RegistryOpener SetRegistryOpener(RegistryOpener opener) {
  std::lock_guard lock(g_mu);
  // After the swap the parameter holds the former function, which is what gets returned.
  std::swap(Opener(), opener);
  return opener;
}

RegistryOpener SetRegistryCreator(RegistryOpener creator) {
  std::lock_guard lock(g_mu);
  std::swap(Creator(), creator);
  return creator;
}

base::Error ReadManagedConfigFrom(Hive hive, ManagedConfig* out) {
  // Any hive other than the current user's is read at the policy path.
  std::string_view path = hive == Hive::kCurrentUser ? kUserKeyPath : kPolicyKeyPath;
  auto key = CurrentOpener()(hive, path, registry::kQueryValue | registry::kEnumerateSubKeys);
  if (!key.ok()) {
    *out = ManagedConfig{};
    return base::Errorf("failed to read registry: %w", key.error());
  }
  // The reader stays owned by key, so this reference is valid until the function returns.
  RegistryReader& k = **key;
  ManagedConfig c;
  // A failed read becomes an empty string, so one missing or wrongly typed value does not fail the
  // whole read.
  auto text = [&](const char* name) {
    auto v = k.GetStringValue(name);
    return v.ok() ? v->text : std::string();
  };
  c.Team = text("TeamSlug");
  c.Certificate = text("Certificate");
  c.APIURL = text("APIURL");
  c.AttestationCAURL = text("AttestationCAURL");
  c.CAURL = text("CAURL");
  c.CAFingerprint = text("CAFingerprint");
  auto level = k.GetStringValue("LogLevel");
  // The default applies when the read fails. A value that is present but empty stays empty.
  c.LogLevel = level.ok() ? level->text : "info";
  c.KMS = text("KMS");
  c.LoginDomain = text("LoginDomain");
  c.TPMDevice = text("TPMDevice");
  c.HideApplicationWindow = GetBooleanValue(k, "HideApplicationWindow");
  c.Theme = text("Theme");
  c.ShowNotifications = GetBooleanValue(k, "ShowNotifications");
  c.ShowTray = GetBooleanValue(k, "ShowTray");
  c.StartOnLogin = GetBooleanValue(k, "StartOnLogin");
  k.Close();
  *out = std::move(c);
  return nullptr;
}

base::Error GetManagedConfig(ManagedConfig* out) {
  ManagedConfig machine;
  // A machine read that fails and a policy without a team are treated alike: both fall through to
  // the user's key, and the machine error is dropped.
  if (!ReadManagedConfigFrom(Hive::kLocalMachine, &machine) && !machine.Team.empty()) {
    *out = std::move(machine);
    return nullptr;
  }
  ManagedConfig user;
  if (auto err = ReadManagedConfigFrom(Hive::kCurrentUser, &user)) {
    *out = ManagedConfig{};
    out->LogLevel = "info";
    return err;
  }
  *out = std::move(user);
  return nullptr;
}

base::Error SetManagedConfig(const ManagedConfig& config) {
  auto key = CurrentCreator()(Hive::kCurrentUser, kUserKeyPath,
                              registry::kSetValue | registry::kCreateSubKey);
  if (!key.ok()) return base::Errorf("failed to create registry key: %w", key.error());
  RegistryReader& k = **key;
  // Closes the key on every way out, including the early returns hidden in KLEV_TRY. Being
  // declared after key, it is destroyed first, while the reader still exists.
  struct Closer {
    RegistryReader& k;
    ~Closer() { k.Close(); }
  } closer{k};
  // Deletes before writing, so an empty value ends up removed. A value that was not there to
  // delete is no error.
  auto put = [&](const char* name, const std::string* value) -> base::Error {
    if (auto err = k.DeleteValue(name); err && !IsNotFound(err))
      return base::Errorf("failed to delete previous registry value %q: %w", name, err);
    if (value && !value->empty()) {
      if (auto err = k.SetStringValue(name, *value))
        return base::Errorf("failed to set registry value %q: %w", name, err);
    }
    return nullptr;
  };
  // Values are written one by one with no rollback: an error at CAURL leaves the four settings
  // before it already updated.
  for (const auto& f : kTextFields) KLEV_TRY(put(f.registry_name, &(config.*f.field)));
  for (const auto& f : kBoolFields) {
    const auto& v = config.*f.field;
    // Unset becomes empty text and is removed, while false is stored as "0", so the two stay
    // distinct when read back.
    std::string text = v ? (*v ? "1" : "0") : "";
    KLEV_TRY(put(f.name, &text));
  }
  return nullptr;
}

base::Error ManagedConfig::Update(const std::map<std::string, std::string>& values) {
  // A first pass checks every key before the second assigns, so {"theme": "y", "Colour": "red"}
  // fails with the theme unchanged.
  for (const auto& [key, _] : values) {
    std::string lower = base::ToLowerASCII(key);
    bool known = false;
    for (const auto& f : kTextFields) known = known || base::ToLowerASCII(f.name) == lower;
    for (const auto& f : kBoolFields) known = known || base::ToLowerASCII(f.name) == lower;
    if (!known) return base::Errorf("unknown configuration key: %s", key);
  }
  // The map is sorted by byte value and keys differing in case are separate entries. Given both
  // "KMS" and "kms", the lower-case one comes later and its value stays.
  for (const auto& [key, value] : values) {
    std::string lower = base::ToLowerASCII(key);
    for (const auto& f : kTextFields)
      if (base::ToLowerASCII(f.name) == lower) this->*f.field = value;
    for (const auto& f : kBoolFields) {
      if (base::ToLowerASCII(f.name) != lower) continue;
      auto& field = this->*f.field;
      // An unset boolean becomes false before parsing, so it is left false, not unset, when the
      // text is bad. One already set keeps its value then.
      if (!field) field = false;
      auto parsed = ParseBool(value);
      if (!parsed.ok()) return base::Errorf("failed to update field %q: %w", key, parsed.error());
      field = *parsed;
    }
  }
  return nullptr;
}

// Written out by hand because booleans sit between text fields: HideApplicationWindow comes before
// theme. A struct with nothing set gives an empty list.
std::vector<slog::Attr> ManagedConfig::LogArgs() const {
  std::vector<slog::Attr> out;
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) out.push_back(slog::String(name, v));
  };
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    // Tests whether the optional is set, not its value, so an explicit false is logged.
    if (v) out.push_back(slog::Bool(name, *v));
  };
  text("TeamSlug", Team);
  // The bootstrap certificate is a credential: its presence is logged, not its text.
  if (!Certificate.empty()) out.push_back(slog::String("Certificate", "[REDACTED]"));
  text("APIURL", APIURL);
  text("AttestationCAURL", AttestationCAURL);
  text("CAURL", CAURL);
  text("CAFingerprint", CAFingerprint);
  text("LogLevel", LogLevel);
  text("KMS", KMS);
  text("LoginDomain", LoginDomain);
  text("TPMDevice", TPMDevice);
  flag("HideApplicationWindow", HideApplicationWindow);
  text("theme", Theme);
  flag("ShowNotifications", ShowNotifications);
  flag("ShowTray", ShowTray);
  flag("StartOnLogin", StartOnLogin);
  return out;
}

}  // namespace klev::config
