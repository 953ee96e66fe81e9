// The command-line flags that many commands share: each defined once with
// its name, type, default and usage text, registered on a command with its
// Add function and read after parsing with its reader.
//
//   flags::AddKMS(cmd);
//   flags::AddIPC(cmd);
//   ...                                           // after parsing:
//   KLEV_ASSIGN_OR_RETURN(auto client, flags::RequireIPCClient(cmd));
//   std::string kms = flags::KMS(cmd);
//
// Readers abort the program for a flag the command does not define: that
// is a programming error, never an input error. The values of --token,
// --password and --identity-token are overwritten in the argument memory
// once parsed; pass secrets with the -file forms.
//
// The default hosts of the management side (attestation CA, API, login
// domain) are build settings, empty unless the build names them.
//
// Commands are built and read on one thread; nothing here locks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/cli/internal/command/command.h"
#include "rpc/corvane/service.h"
#include "slog/level.h"

namespace klev::flags {

using command::Command;

// "flag --%s is required".
class RequiredError final : public base::ErrorValue {
 public:
  explicit RequiredError(std::string flag) : flag_(std::move(flag)) {}
  std::string Message() const override;
  const std::string& flag() const { return flag_; }

 private:
  std::string flag_;
};

// "at least one of the flags --a, --b is required".
class RequiredAtLeastError final : public base::ErrorValue {
 public:
  explicit RequiredAtLeastError(std::vector<std::string> flags) : flags_(std::move(flags)) {}
  std::string Message() const override;
  const std::vector<std::string>& flags() const { return flags_; }

 private:
  std::vector<std::string> flags_;
};

// "flags --a, --b are incompatible".
class IncompatibleError final : public base::ErrorValue {
 public:
  explicit IncompatibleError(std::vector<std::string> flags) : flags_(std::move(flags)) {}
  std::string Message() const override;
  const std::vector<std::string>& flags() const { return flags_; }

 private:
  std::vector<std::string> flags_;
};

base::Error Required(std::string flag);

// The value of --cloud: "aws", "gcp" or "azure", set in any letter case.
class CloudValue final : public command::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string Type() const override { return "string"; }

 private:
  std::string value_;
};

// The build's default management hosts; empty when the build names none.
std::string DefaultAttestationCAURL();
std::string DefaultAPIURL();
std::string DefaultLoginDomain();

// The maker's service hosts the doctor reaches, and the SHA-256 of the
// control plane's root: build settings, each replaced by its environment
// variable when that is set (KLEV_AGENT_DASHBOARD_HOST,
// KLEV_AGENT_ATTESTATION_HOST, KLEV_AGENT_GATEWAY_HOST,
// KLEV_AGENT_TELEMETRY_HOST, KLEV_AGENT_CONTROL_PLANE_HOST,
// KLEV_AGENT_CONTROL_PLANE_FINGERPRINT).
struct ServiceHosts {
  std::string dashboard, attestation, gateway, telemetry, controlPlane, controlPlaneFingerprint;
};
ServiceHosts DoctorHosts();

// The first of the p11-kit client module's paths that exists, else empty.
std::string DefaultModule(const std::vector<std::string>& candidates = {
                              "/usr/lib64/pkcs11/p11-kit-client.so",
                              "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so",
                              "/usr/lib/pkcs11/p11-kit-client.so"});

// The agent's base path: KLEV_AGENT_PATH, else KLEVPATH (cleaned), else
// the state directory. BasePath is fixed when first read.
std::string BasePathFrom(const char* agent_path, const char* klevpath, std::string state_dir);
const std::string& BasePath();

// Registering functions.
void AddPIDFile(Command& c);
void AddConfig(Command& c);
void AddKMS(Command& c);
void AddAttester(Command& c);
void AddTeam(Command& c);
void AddTeamID(Command& c);
void AddHostID(Command& c);
void AddCAURL(Command& c);
void AddFingerprint(Command& c);
void AddAttestationCAURL(Command& c);
void AddAttestationCASlug(Command& c);
void AddTPMDevice(Command& c);
void AddTPMStorageDirectory(Command& c);
void AddJSON(Command& c);
void AddSkipKeyCheck(Command& c);
void AddNoColor(Command& c);
void AddX5CCert(Command& c);
void AddX5CKey(Command& c);
void AddSkipCloud(Command& c);
void AddCloud(Command& c);
void AddAgentPath(Command& c);
void AddPermanentIdentifier(Command& c);
void AddProvisioner(Command& c);
void AddCertificate(Command& c);
void AddToken(Command& c);
void AddTokenFile(Command& c);
void AddContact(Command& c);
void AddRegister(Command& c);
void AddIPC(Command& c);
void AddDisableReloader(Command& c);
// Needs the current user's SID for its default.
base::Error AddReloader(Command& c);
void AddIPCBootstrap(Command& c);
void AddPKCS11(Command& c);
void AddModule(Command& c);
void AddSSHAgent(Command& c);
void AddSSHKey(Command& c);
void AddVPNKeyAgent(Command& c);
void AddLogDir(Command& c);
void AddLogLevel(Command& c);
void AddPProf(Command& c);
void AddLogin(Command& c);
void AddLoginDomain(Command& c);
void AddAPIURL(Command& c);
void AddDryRun(Command& c);

// Generic readers by flag name.
std::string String(const Command& c, std::string_view name);
bool Bool(const Command& c, std::string_view name);
std::vector<std::string> StringSlice(const Command& c, std::string_view name);
base::Duration Duration(const Command& c, std::string_view name);
std::map<std::string, std::string> StringToString(const Command& c, std::string_view name);

// Named readers.
std::string PIDFile(const Command& c);
std::string Config(const Command& c);
std::string KMS(const Command& c);
// --att, else --kms (empty on a command without --kms).
std::string Attester(const Command& c);
std::string Team(const Command& c);
std::string TeamID(const Command& c);
std::string HostID(const Command& c);
std::string CAURL(const Command& c);
std::string Fingerprint(const Command& c);
std::string AttestationCAURL(const Command& c);
std::string AttestationCASlug(const Command& c);
std::string TPMDevice(const Command& c);
// --tpm-storage-directory, else the "storage-directory" of the --kms URI,
// else BasePath()/tpm.
std::string TPMStorageDirectory(const Command& c);
bool JSON(const Command& c);
bool SkipKeyCheck(const Command& c);
bool NoColor(const Command& c);
std::string X5CCert(const Command& c);
std::string X5CKey(const Command& c);
bool SkipCloud(const Command& c);
std::string Cloud(const Command& c);
std::string AgentPath(const Command& c);
std::string PermanentIdentifier(const Command& c);
std::string Provisioner(const Command& c);
std::string Certificate(const Command& c);
std::string Token(const Command& c);
std::string TokenFile(const Command& c);
std::vector<std::string> Contact(const Command& c);
bool Register(const Command& c);
std::string IPC(const Command& c);
bool DisableReloader(const Command& c);
std::string Reloader(const Command& c);
bool IPCBootstrap(const Command& c);
std::string PKCS11(const Command& c);
std::string Module(const Command& c);
std::string SSHAgent(const Command& c);
std::string SSHKey(const Command& c);
std::string VPNKeyAgent(const Command& c);
std::string LogDir(const Command& c);
slog::Level LogLevel(const Command& c);
bool PProf(const Command& c);
bool Login(const Command& c);
std::string LoginDomain(const Command& c);
std::string APIURL(const Command& c);
bool DryRun(const Command& c);

// Requiring readers: RequiredError naming the flag when empty.
base::Result<std::string> RequireTeam(const Command& c);
base::Result<std::string> RequireIPC(const Command& c);
base::Result<std::string> RequireAgentPath(const Command& c);
base::Result<std::string> RequireAttestationCAURL(const Command& c);
base::Result<std::string> RequirePKCS11(const Command& c);
base::Result<std::string> RequireLogDir(const Command& c);
base::Result<std::string> RequireKMS(const Command& c);
base::Result<std::string> RequirePIDFile(const Command& c);

base::Result<std::unique_ptr<corvane::AgentIPCClient>> RequireIPCClient(const Command& c);

// The process id in the --pidfile file.
base::Result<int64_t> LoadPIDFile(const Command& c);

// "debug", "info", "warn", "error" in any letter case; anything else is
// info and not ok.
std::pair<slog::Level, bool> ParseLogLevel(std::string_view text);

// The agent's start settings for the sign command. The configuration
// file, cache file, token generator, register switch, permanent
// identifier and attester stay empty.
struct AgentStartConfig {
  std::string ConfigFile;
  std::string CacheFile;
  std::string Token;
  std::string TokenFile;
  std::function<base::Result<std::string>(const base::Context&)> TokenGenerator;
  bool Register = false;
  std::string PermanentIdentifier;
  std::vector<std::string> Contacts;
};
AgentStartConfig AgentConfig(const Command& c);

struct AttestationURL {
  bool IPCBootstrap = false;
  std::string AttestationCAURL, AttestationCASlug, Team;
};

struct AttesterURI {
  AttestationURL attestationURL;
  std::string TPMDevice, TPMStorageDirectory, AgentPath, Cloud, IdentityToken;
};

struct BootstrapToken {
  std::string Certificate, Team, TeamID, CAURL, Fingerprint, Provisioner, HostID, X5CCert,
      X5CKey, APIURL, Password, PasswordFile, TPMDevice, TPMStorageDirectory;
};

// The start commands' settings.
struct Start {
  std::string KMS, Attester, Certificate, Token, TokenFile;
  std::vector<std::string> Contact;
  std::string Cloud;
  bool SkipCloud = false;
  std::string Team, TeamID, HostID, CAURL, Fingerprint, Provisioner, Password, PasswordFile,
      APIURL, AttestationCAURL, AttestationCASlug, TPMDevice, TPMStorageDirectory, X5CCert,
      X5CKey, PermanentIdentifier, IdentityToken, AgentPath, PIDFile, IPC;
  bool DisableReloader = false;
  std::string Reloader;
  bool Register = false, IPCBootstrap = false;
  std::string PKCS11, SSHAgent, SSHKey, VPNKeyAgent, LogDir;
  slog::Level LogLevel = slog::LevelInfo;
  bool PProf = false, Login = false;
  std::string LoginDomain;

  // Registers the start flag set, with certificate, token and token-file
  // mutually exclusive, and login and ipc-bootstrap.
  base::Error RegisterTo(Command& c);
  void Read(const Command& c);
  flags::AttesterURI AttesterURI() const;
  flags::BootstrapToken BootstrapToken() const;
};

}  // namespace klev::flags
