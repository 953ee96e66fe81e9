/*
 * Enrols a device with a team along one of three routes: a token login, a JSON description of the
 * browser login, or the browser login itself. Parsing fills one state object shared by the
 * command's closures, and it has to finish before the chosen route runs, since each route needs
 * the permanent identifier derived there from the attester URI. After an interactive login the
 * delivered settings are merged with the flags and the --set entries, then go either to managed
 * preferences or to a configuration file. File output is built completely in memory, in the format
 * the extension names, before anything on disk is replaced.
 */
#include "internal/cli/internal/command/register/register.h"

#include "base/strings.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "pkg/agent/context.h"
#include "pkg/config/config.h"
#include "pkg/config/managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/jsonescape.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/config_file.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/login/login.h"
#include "internal/flags/flags.h"
#include "pkg/attester/attester.h"
#include "pkg/client/client.h"
#include "pkg/config/managed.h"
#include "pkg/environment/sysinfo.h"
#include "vistrolix/logware/logware.h"

namespace klev::registercmd {
namespace {

namespace fs = std::filesystem;

// State of one command, filled by parseFlags and then read by the run methods. runToken may still
// fill env, and runInteractive narrows cfg, so neither is fixed once parsing ends.
struct anchor {
  // Empty after --skip-cloud. The attester URI is then built without device facts, and runToken
  // gathers them itself because a registration has to carry them.
  std::optional<environment::Environment> env;
  std::string tpmDevice;
  slog::Logger logger;
  std::string loginDomain;
  std::string team;
  std::string permanentIdentifier;
  std::string hostname;
  // Decides the route in run: when it is not empty, the JSON and interactive routes are not
  // considered.
  std::string token;
  std::string attURI;
  bool skipConfig = false;
  bool updateManagedConfig = false;
  bool json = false;
  // The --set entries. runInteractive drops those that a non-empty flag of the same name
  // overrides, so what remains here may be laid over the login's settings.
  std::map<std::string, std::string> cfg;

  void registerFlags(command::Command& c);
  base::Error parseFlags(command::Command& c, const std::vector<std::string>& args);
  base::Error run(command::Command& c);
  base::Error runToken(command::Command& c);
  base::Error runJSON(command::Command& c);
  base::Error runInteractive(command::Command& c);
  base::Error saveManaged(const std::map<std::string, std::string>& settings);
  base::Error writeFile(command::Command& c, const command::ConfigReader& read,
                        const std::map<std::string, std::string>& settings);
};

void anchor::registerFlags(command::Command& c) {
  auto& f = c.Flags();
  flags::AddLoginDomain(c);
  flags::AddCloud(c);
  flags::AddSkipCloud(c);
  flags::AddKMS(c);
  flags::AddAttester(c);
  flags::AddAttestationCASlug(c);
  flags::AddAttestationCAURL(c);
  flags::AddTPMDevice(c);
  flags::AddTPMStorageDirectory(c);
  flags::AddToken(c);
  flags::AddTokenFile(c);
  flags::AddLogLevel(c);
  flags::AddJSON(c);
  f.StringToString("set", {}, "Set a configuration as `KEY=VALUE` (may be repeated)");
  f.Bool("skip-config", false, "Skip writing to the configuration `file`");
  f.String("config", "", "The configuration `file` to write to");
  f.Bool("save-managed-config", false, "Save configuration to managed preferences only");
  c.MarkFlagsMutuallyExclusive({"token", "token-file"});
  c.MarkFlagsMutuallyExclusive({"login-domain", "token"});
  c.MarkFlagsMutuallyExclusive({"login-domain", "token-file"});
  // Each of these picks a different destination for the settings (none, a named file, managed
  // preferences), so at most one may be given.
  c.MarkFlagsMutuallyExclusive({"skip-config", "config", "save-managed-config"});
}

// The start flag names, the only keys --set may name.
base::Error CheckSetKeys(const std::map<std::string, std::string>& set) {
  if (set.empty()) return {};
  // The start flags are registered on a throwaway command, which gives their names without adding
  // them to the register command.
  command::Command scratch("scratch");
  flags::Start start;
  KLEV_TRY(start.RegisterTo(scratch));
  for (const auto& [key, value] : set) {
    (void)value;
    // The map is sorted, so with several unknown keys the alphabetically first one is reported.
    if (!scratch.Flags().Has(key)) return base::Errorf("invalid configuration key %q", key);
  }
  return {};
}

base::Error anchor::parseFlags(command::Command& c, const std::vector<std::string>& args) {
  token = flags::Token(c);
  // The file's content replaces the token, trimmed because a file usually ends in a newline that
  // is not part of the token.
  if (std::string path = flags::TokenFile(c); !path.empty()) {
    auto content = base::ReadFile(path);
    if (!content.ok()) return base::Errorf("failed reading %q: %w", path, content.error());
    token = std::string(base::TrimSpace(*content));
  }
  loginDomain = flags::LoginDomain(c);
  if (token.empty() && loginDomain.empty()) return flags::Required("login-domain");

  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it at 255 bytes.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0)
    return base::Errorf("failed retrieving the host name: %w", base::ErrnoErr(errno));
  hostname = host;

  tpmDevice = flags::TPMDevice(c);
  // Has to come before the attester URI is built below, which takes these facts when they are
  // present.
  if (!flags::SkipCloud(c)) env = environment::Gather(false, false, true, tpmDevice);

  // The argument check installed in New has already required exactly one argument, so at(0) is in
  // range.
  team = args.at(0);
  logger = logware::Logger(logware::WithName("register"),
                           logware::WithLevel(flags::LogLevel(c)));

  attURI = flags::Attester(c);
  // A URI given by flag is taken as it is, and the attestation flags then play no part in choosing
  // the key. They can still end up in the stored settings.
  if (attURI.empty()) {
    flags::AttesterURI settings;
    settings.attestationURL.AttestationCAURL = flags::AttestationCAURL(c);
    settings.attestationURL.AttestationCASlug = flags::AttestationCASlug(c);
    settings.attestationURL.Team = team;
    settings.TPMDevice = tpmDevice;
    settings.TPMStorageDirectory = flags::TPMStorageDirectory(c);
    settings.Cloud = flags::Cloud(c);
    // A null environment stands for facts that were not gathered, as after --skip-cloud.
    auto built = command::AttesterURI(c.Context(), logger, env ? &*env : nullptr, settings,
                                      agent::Config{});
    if (!built.ok()) return base::Errorf("failed constructing the KMS URI: %w", built.error());
    attURI = *built;
  }
  // Read out of the URI, so kms:ek=urn:ek:sha256:abcd gives urn:ek:sha256:abcd. A URI that yields
  // nothing, such as kms:name=x, stops the command here, before any login starts.
  permanentIdentifier = attester::PermanentIdentifierFromURI(attURI);
  if (permanentIdentifier.empty()) return base::New("failed constructing the permanent identifier");

  json = flags::JSON(c);
  skipConfig = c.Flags().GetBool("skip-config");
  updateManagedConfig = c.Flags().GetBool("save-managed-config");
  cfg = c.Flags().GetStringToString("set");
  return {};
}

base::Error anchor::run(command::Command& c) {
  if (!token.empty()) {
    KLEV_TRY(runToken(c));
  } else if (json) {
    // Returns directly, so the success sentence below is not mixed into output that another
    // program parses.
    return runJSON(c);
  } else {
    KLEV_TRY(runInteractive(c));
  }
  c.OutOrStdout() << "Your device was successfully registered with the '" << team
                  << "' Kestrilon team.\n";
  return {};
}

// Registers over the management service, whose address and fingerprint come out of the token
// itself. The attester is opened first, so every return after that point closes it.
base::Error anchor::runToken(command::Command& c) {
  auto att = attester::New(attURI, {attester::WithLogger(logger), attester::WithSkipAttestation()});
  if (!att.ok()) return base::Errorf("failed creating the attester: %w", att.error());
  auto target = agent::ParseToken(token);
  if (!target.ok()) {
    (void)(*att)->Close();
    return base::Errorf("failed parsing token: %w", target.error());
  }
  // Gathered late when parsing skipped it: --skip-cloud affects how the attester URI is built, not
  // whether the registration describes the device.
  if (!env) env = environment::Gather(false, false, true, tpmDevice);
  ::corvane::Runtime runtime = environment::Proto(&*env);
  runtime.set_agent_version(buildinfo::Version());
  auto cl = client::New(target->target, target->fingerprint, permanentIdentifier, *att, nullptr,
                        logger);
  ::corvane::Registration reg;
  reg.set_permanent_identifier(permanentIdentifier);
  *reg.mutable_runtime() = runtime;
  // The client was given the attester, so it is closed only after this call has returned. The
  // error is kept so that closing happens on failure too.
  base::Error err = cl->Register(c.Context(), token, reg, buildinfo::BootedAt());
  (void)(*att)->Close();
  return err;
}

base::Error anchor::runJSON(command::Command& c) {
  auto link = login::BuildLoginURL(loginDomain, team, permanentIdentifier, hostname, "");
  if (!link.ok()) return base::Errorf("failed constructing the login URL: %w", link.error());
  nlohmann::ordered_json out;
  out["team"] = team;
  out["url"] = *link;
  out["permanentIdentifier"] = permanentIdentifier;
  std::string text;
  try {
    // Strict handling throws on text that is not valid UTF-8, for example in the team name, and
    // the catch turns that into an ordinary error.
    text = out.dump(1, '\t', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("failed encoding JSON: %w", base::New(base::JSONErrorText(e.what())));
  }
  return command::WriteOut(c, base::EscapeJSONText(text) + "\n");
}

// Logs in first and reads the existing configuration afterwards, so a broken file is reported only
// once the login is done. With --skip-config the file is not read at all.
base::Error anchor::runInteractive(command::Command& c) {
  // Checked before the login, so that a typo is not found after the user
  // has logged in and the settings are lost.
  KLEV_TRY(CheckSetKeys(cfg));
  auto req = login::Run(c.Context(), loginDomain, team, permanentIdentifier, hostname,
                        {login::WithLogger(logger), login::WithStdout(c.OutOrStdout())});
  if (!req.ok()) return req.error();
  if (skipConfig) return {};

  auto read = command::ReadConfig(c);
  if (!read.ok()) return base::Errorf("failed reading the configuration file: %w", read.error());

  std::map<std::string, std::string> flagValues{
      {"tpm-device", tpmDevice},
      {"attestation-ca-slug", flags::AttestationCASlug(c)},
      {"attestation-ca-url", flags::AttestationCAURL(c)},
      {"kms", flags::KMS(c)},
  };
  // SettingsMap erases overridden entries from this copy, which then becomes cfg before either
  // save method runs, as both read cfg. With --kms kms:k and --set kms=x, settings holds kms:k and
  // x is gone.
  std::map<std::string, std::string> set = cfg;
  auto settings = SettingsMap(*req, loginDomain, flagValues, &set);
  if (updateManagedConfig) {
    cfg = set;
    return saveManaged(settings);
  }
  cfg = set;
  return writeFile(c, *read, settings);
}

// Fills the managed record in layers: the login's values, then the --set entries, then the
// non-empty login domain, TPM device and KMS. A later layer wins, so --set can replace the team
// but not a login domain present in settings.
base::Error anchor::saveManaged(const std::map<std::string, std::string>& settings) {
  // A key that is missing reads as empty, which the checks below treat as not set.
  auto get = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  config::ManagedConfig mc;
  mc.Team = get("team");
  mc.CAFingerprint = get("fingerprint");
  if (loginDomain != flags::DefaultLoginDomain()) {
    mc.CAURL = get("ca-url");
    mc.AttestationCAURL = get("attestation-ca-url");
    mc.APIURL = get("api-url");
  }
  if (!cfg.empty()) {
    // A failure here is only logged, and the login's own settings are still saved.
    if (base::Error err = mc.Update(cfg))
      logger.Warn("failed updating managed configuration with custom settings",
                  logware::Error(err));
  }
  if (std::string v = get("login-domain"); !v.empty()) mc.LoginDomain = v;
  if (std::string v = get("tpm-device"); !v.empty()) mc.TPMDevice = v;
  if (std::string v = get("kms"); !v.empty()) mc.KMS = v;
  // Reported as a failure: a success line over settings that were not
  // stored would leave the device unenrolled without a word.
  if (base::Error err = config::SetManagedConfig(mc))
    return base::Errorf("failed setting managed configuration: %w", err);
  return {};
}

// Merges three layers under lower-case keys, each replacing the one before: the values read, the
// login and flag settings, and the remaining --set entries. Thus log-level in an existing file
// survives, while --set team=override replaces the team the login delivered.
base::Error anchor::writeFile(command::Command& c, const command::ConfigReader& read,
                              const std::map<std::string, std::string>& settings) {
  // Lists and maps of the file read are written back as they were.
  std::map<std::string, command::ConfigValue> all;
  for (const auto& [k, v] : read.values()) all[base::ToLowerASCII(k)] = v;
  auto scalar = [](const std::string& text) {
    command::ConfigValue v;
    v.text = text;
    return v;
  };
  for (const auto& [k, v] : settings) all[base::ToLowerASCII(k)] = scalar(v);
  for (const auto& [k, v] : cfg) all[base::ToLowerASCII(k)] = scalar(v);

  std::string named = c.Flags().GetString("config");
  // A path given by flag is used unchanged: no extension is added and no folder is created, so its
  // extension must name a supported format.
  if (!named.empty()) {
    if (base::Error err = WriteConfigValues(named, all))
      return base::Errorf("failed writing the configuration file %q: %w", named, err);
    return {};
  }
  std::string path = command::DefaultConfigPath();
  // The writer needs an extension to choose a format, so a default name without a dot gets YAML.
  if (fs::path(path).filename().string().find('.') == std::string::npos) path += ".yaml";
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    // Applies to a folder that already existed as well, but only to the innermost one. The result
    // of chmod is not checked.
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  if (ec)
    return base::Errorf("failed writing the default configuration file %q: %w", path,
                        base::New(ec.message()));
  if (base::Error err = WriteConfigValues(path, all))
    return base::Errorf("failed writing the default configuration file %q: %w", path, err);
  return {};
}

}  // namespace

std::map<std::string, std::string> SettingsMap(const ::corvane::BootstrapRequest& req,
                                               const std::string& loginDomain,
                                               const std::map<std::string, std::string>& flagValues,
                                               std::map<std::string, std::string>* set) {
  std::map<std::string, std::string> m;
  m["team"] = req.team();
  m["fingerprint"] = req.fingerprint();
  // Without these entries a device on the default domain keeps using the built-in addresses.
  if (loginDomain != flags::DefaultLoginDomain()) {
    m["login-domain"] = loginDomain;
    m["ca-url"] = req.ca_url();
    m["attestation-ca-url"] = req.attestation_ca_url();
    m["api-url"] = req.api_url();
  }
  // Runs after the login's addresses are in place, so a non-empty flag replaces them and an empty
  // one leaves them. An override also removes the same key from set, or writeFile would put the
  // --set value back on top.
  for (const char* key : {"tpm-device", "attestation-ca-slug", "attestation-ca-url", "kms"}) {
    auto it = flagValues.find(key);
    if (it == flagValues.end() || it->second.empty()) continue;
    m[key] = it->second;
    if (set) set->erase(key);
  }
  return m;
}

namespace {

// Recurses through lists and maps. Anything else becomes a JSON string, so a number kept as the
// text 8080 is written as "8080".
nlohmann::ordered_json ToJSON(const command::ConfigValue& v) {
  switch (v.kind) {
    case command::ConfigValue::Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(ToJSON(item));
      return a;
    }
    case command::ConfigValue::Kind::Map: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.entries) o[k] = ToJSON(e);
      return o;
    }
    default:
      return v.text;
  }
}

// Writes one value at the emitter's current position, so inside a map the caller must have emitted
// the key first.
void EmitYAML(YAML::Emitter& out, const command::ConfigValue& v) {
  switch (v.kind) {
    case command::ConfigValue::Kind::List:
      out << YAML::BeginSeq;
      for (const auto& item : v.items) EmitYAML(out, item);
      out << YAML::EndSeq;
      break;
    case command::ConfigValue::Kind::Map:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.entries) {
        out << YAML::Key << k << YAML::Value;
        EmitYAML(out, e);
      }
      out << YAML::EndMap;
      break;
    default:
      // Quoted so that text such as no or 012 is read back as a string and not as a boolean or a
      // number.
      out << YAML::DoubleQuoted << v.text;
  }
}

std::unique_ptr<toml::node> ToTOML(const command::ConfigValue& v) {
  switch (v.kind) {
    case command::ConfigValue::Kind::List: {
      auto a = std::make_unique<toml::array>();
      // The child is a temporary that lives until the end of this statement, and its content is
      // moved into the parent before it is freed.
      for (const auto& item : v.items) a->push_back(std::move(*ToTOML(item)));
      return a;
    }
    case command::ConfigValue::Kind::Map: {
      auto t = std::make_unique<toml::table>();
      for (const auto& [k, e] : v.entries) t->insert_or_assign(k, std::move(*ToTOML(e)));
      return t;
    }
    default:
      return std::make_unique<toml::value<std::string>>(v.text);
  }
}

}  // namespace

base::Error WriteConfigFile(const std::string& path,
                            const std::map<std::string, std::string>& values) {
  std::map<std::string, command::ConfigValue> tree;
  // Setting the text alone leaves the default kind, the same form writeFile gives its plain
  // settings.
  for (const auto& [k, v] : values) tree[k].text = v;
  return WriteConfigValues(path, tree);
}

base::Error WriteConfigValues(const std::string& path,
                              const std::map<std::string, command::ConfigValue>& values) {
  // The extension is compared without regard to case and without its dot, so agent.YAML is written
  // as YAML. A path with no extension ends in the unsupported type error.
  std::string ext = base::ToLowerASCII(fs::path(path).extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  std::string text;
  if (ext == "json") {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : values) j[k] = ToJSON(v);
    try {
      text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::exception& e) {
      return base::New(base::JSONErrorText(e.what()));
    }
  } else if (ext == "yaml" || ext == "yml") {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [k, v] : values) {
      out << YAML::Key << k << YAML::Value;
      EmitYAML(out, v);
    }
    out << YAML::EndMap;
    // The emitter records an error in its state instead of throwing, so it has to be asked before
    // its text is used.
    if (!out.good()) return base::New(out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } else if (ext == "toml") {
    toml::table t;
    for (const auto& [k, v] : values) t.insert_or_assign(k, std::move(*ToTOML(v)));
    std::ostringstream ss;
    ss << t << "\n";
    text = ss.str();
  } else {
    return base::Errorf("unsupported configuration type %q", ext);
  }

  // Owner-only, whole or not at all, through the atomic writes' temporary.
  return base::WriteFileAtomic(path, text, 0600);
}

std::unique_ptr<command::Command> New() {
  // Shared by the closures below, which keep it alive as long as the command holds them.
  auto a = std::make_shared<anchor>();
  auto body = [a](command::Command& c, const std::vector<std::string>&) { return a->run(c); };
  auto reader = [a](command::Runner next) -> command::Runner {
    return [a, next](command::Command& c, const std::vector<std::string>& args) -> base::Error {
      // Parsing wraps the body, so run sees complete state, and a parse error ends the command
      // without calling it.
      KLEV_TRY(a->parseFlags(c, args));
      return next(c, args);
    };
  };
  auto cmd = command::New("register <TEAM>", "Register your device with <TEAM>",
                          "Register your device with the provided team.",
                          command::WrapRunner(body, {reader, command::Trace}));
  cmd->args = [](const command::Command&, const std::vector<std::string>& args) -> base::Error {
    if (args.size() != 1) return base::New("you must provide a team; use --help for more information");
    return {};
  };
  cmd->example =
      "  # Log in through the browser and store the settings for the next start:\n"
      "  klev-agent register my-team\n\n"
      "  # Register with a login token kept in a file, which keeps it out of the\n"
      "  # process list (prefer it to --token):\n"
      "  klev-agent register my-team --token-file /path/to/token";
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::registercmd
