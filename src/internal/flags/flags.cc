/*
 * Registers shared command-line flags on a Command, reads their parsed values back, and gathers
 * the start commands' values into one Start struct. A command first goes through the Add functions
 * or Start::RegisterTo, is then parsed, and only then meets the readers or Start::Read. Defaults
 * are worked out at registration, from build macros, platform directories or a probe of the file
 * system. A reader is tied to its Add function by nothing but the flag's name string, so the two
 * must change together. The Require readers turn an empty value into an error, and
 * RequireIPCClient and LoadPIDFile build on them. The base path is cached on first use.
 */
#include "internal/flags/flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/pathclean.h"
#include "base/strings.h"
#include "crypto/kms/uri/uri.h"
#include "internal/getenv/getenv.h"
#include "internal/platform/platform.h"
#include "internal/windows/securityid/securityid.h"
#include "pkg/ipc/ipc.h"

#ifndef KLEV_DEFAULT_ATTESTATION_CA_URL
// Each of these guards lets the build supply its own definition, which must expand to a string
// literal because the functions below use it as a C string.
#define KLEV_DEFAULT_ATTESTATION_CA_URL ""
#endif
#ifndef KLEV_DEFAULT_API_URL
#define KLEV_DEFAULT_API_URL ""
#endif
#ifndef KLEV_DEFAULT_DASHBOARD_HOST
#define KLEV_DEFAULT_DASHBOARD_HOST ""
#endif
#ifndef KLEV_DEFAULT_ATTESTATION_HOST
#define KLEV_DEFAULT_ATTESTATION_HOST ""
#endif
#ifndef KLEV_DEFAULT_GATEWAY_HOST
#define KLEV_DEFAULT_GATEWAY_HOST ""
#endif
#ifndef KLEV_DEFAULT_TELEMETRY_HOST
#define KLEV_DEFAULT_TELEMETRY_HOST ""
#endif
#ifndef KLEV_DEFAULT_CONTROL_PLANE_HOST
#define KLEV_DEFAULT_CONTROL_PLANE_HOST ""
#endif
#ifndef KLEV_DEFAULT_CONTROL_PLANE_FINGERPRINT
#define KLEV_DEFAULT_CONTROL_PLANE_FINGERPRINT ""
#endif
#ifndef KLEV_DEFAULT_LOGIN_DOMAIN
#define KLEV_DEFAULT_LOGIN_DOMAIN ""
#endif

namespace klev::flags {
namespace {

// The first name gets "--" and each later one ", --", so {"token", "cloud"} becomes "--token,
// --cloud". An empty list gives an empty string.
std::string JoinFlags(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", --" : "--") + names[i];
  return s;
}

// Tests the value, not whether the user typed the flag: a non-empty default passes, and an
// explicitly empty argument fails just like a missing one.
base::Result<std::string> RequireString(const Command& c, const char* name) {
  std::string v = c.Flags().GetString(name);
  if (v.empty()) return Required(name);
  return v;
}

// The value of --kms, or empty on a command without it.
std::string FallbackKMS(const Command& c) {
  // Has must be asked first, since reading a flag the command does not define aborts the program.
  return c.Flags().Has("kms") ? c.Flags().GetString("kms") : std::string();
}

// True for anything stat can reach, directories included, with symbolic links followed. Any stat
// failure, a denied search permission as much as a missing file, counts as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string RequiredError::Message() const { return "flag --" + flag_ + " is required"; }
std::string RequiredAtLeastError::Message() const {
  return "at least one of the flags " + JoinFlags(flags_) + " is required";
}
std::string IncompatibleError::Message() const {
  return "flags " + JoinFlags(flags_) + " are incompatible";
}

// Keeps the flag name inside a typed error, so a caller can read it through flag() instead of
// picking it out of the message.
base::Error Required(std::string flag) { return base::MakeError<RequiredError>(std::move(flag)); }

// Stores the lower-case form, so "AWS" reads back as "aws". Text that matches none of the three
// names, the empty string included, is refused and leaves the earlier value in place.
base::Error CloudValue::Set(std::string_view text) {
  std::string v = base::ToLowerASCII(text);
  if (v == "aws" || v == "gcp" || v == "azure") {
    value_ = v;
    return {};
  }
  // The list of options here is separate text from the comparison above, so a new cloud name has
  // to be added in both places and in the usage text of AddCloud.
  return base::Errorf("value for flag --%s is not valid, options are %s", "cloud", "aws,gcp,azure");
}

std::string DefaultAttestationCAURL() { return KLEV_DEFAULT_ATTESTATION_CA_URL; }
std::string DefaultAPIURL() { return KLEV_DEFAULT_API_URL; }
std::string DefaultLoginDomain() { return KLEV_DEFAULT_LOGIN_DOMAIN; }

ServiceHosts DoctorHosts() {
  // Pairs an environment variable's name with the build's value as its fallback; the result is the
  // plain string of whichever applies.
  auto setting = [](const char* name, const char* value) {
    return getenv::New(name, std::string(value)).Value();
  };
  // Filled by position, so the order must follow the fields of ServiceHosts. All six are strings,
  // and a swapped pair would still compile.
  return {setting("KLEV_AGENT_DASHBOARD_HOST", KLEV_DEFAULT_DASHBOARD_HOST),
          setting("KLEV_AGENT_ATTESTATION_HOST", KLEV_DEFAULT_ATTESTATION_HOST),
          setting("KLEV_AGENT_GATEWAY_HOST", KLEV_DEFAULT_GATEWAY_HOST),
          setting("KLEV_AGENT_TELEMETRY_HOST", KLEV_DEFAULT_TELEMETRY_HOST),
          setting("KLEV_AGENT_CONTROL_PLANE_HOST", KLEV_DEFAULT_CONTROL_PLANE_HOST),
          setting("KLEV_AGENT_CONTROL_PLANE_FINGERPRINT", KLEV_DEFAULT_CONTROL_PLANE_FINGERPRINT)};
}

// List order is the preference: the first path that exists wins, even if later ones exist too. The
// empty string means that none was found or that the list was empty.
std::string DefaultModule(const std::vector<std::string>& candidates) {
  for (const auto& p : candidates)
    if (Exists(p)) return p;
  return "";
}

// A null pointer and an empty string both count as unset, so agent_path "" with klevpath "/opt/k"
// selects "/opt/k". Only the two environment values are cleaned; state_dir comes back as given.
// Taking the values as arguments keeps the choice independent of the real environment.
std::string BasePathFrom(const char* agent_path, const char* klevpath, std::string state_dir) {
  if (agent_path && *agent_path) return base::CleanPath(agent_path);
  if (klevpath && *klevpath) return base::CleanPath(klevpath);
  return state_dir;
}

const std::string& BasePath() {
  // Computed once, on the first call, so later changes to the environment have no effect. The
  // string is never deleted, which keeps the returned reference valid even while static objects
  // are destroyed at exit.
  static const std::string* p = new std::string(
      BasePathFrom(std::getenv("KLEV_AGENT_PATH"), std::getenv("KLEVPATH"), platform::StateDir()));
  return *p;
}

void AddPIDFile(Command& c) {
  c.Flags().String("pidfile", platform::RunDir() + "/klev-agent.pid",
                   "The path to the `file` to read the process ID from.");
}
void AddConfig(Command& c) { c.Flags().String("config", "", "The configuration `file` to use"); }
void AddKMS(Command& c) { c.Flags().String("kms", "", "The KMS `uri` to use"); }
// The default stays empty on purpose of the reader: Attester takes an empty value as the signal to
// use --kms instead.
void AddAttester(Command& c) { c.Flags().String("att", "", "The attester KMS `uri` to use"); }
void AddTeam(Command& c) { c.Flags().String("team", "", "The team `slug`"); }
void AddTeamID(Command& c) { c.Flags().String("team-id", "", "The `uuid` of the team"); }
void AddHostID(Command& c) { c.Flags().String("host-id", "", "The `uuid` of the host"); }
void AddCAURL(Command& c) {
  c.Flags().String("ca-url", "",
                   "The certificate authority 'url' used to get the bootstrap token");
}
void AddFingerprint(Command& c) {
  c.Flags().String("fingerprint", "", "The certificate authority root fingerprint");
}
void AddAttestationCAURL(Command& c) {
  c.Flags().String("attestation-ca-url", DefaultAttestationCAURL(),
                   "The `url` for the Kestrilon Attestation CA");
}
void AddAttestationCASlug(Command& c) {
  c.Flags().String("attestation-ca-slug", "", "The slug for the Attestation CA to use");
}
void AddTPMDevice(Command& c) {
  c.Flags().String("tpm-device", "", "The name of the TPM device to use");
}
// An empty default lets TPMStorageDirectory tell that no directory was named and go on to its
// fallbacks; a real path here would hide the one carried in the --kms URI.
void AddTPMStorageDirectory(Command& c) {
  c.Flags().String("tpm-storage-directory", "", "The TPM storage directory `path`");
}
void AddJSON(Command& c) { c.Flags().Bool("json", false, "Output in JSON format"); }
void AddSkipKeyCheck(Command& c) {
  c.Flags().Bool("skip-key-check", false,
                 "Do not test that each endpoint's private key can sign. The test is a real "
                 "hardware signature per endpoint, so pass this when polling.");
}
void AddNoColor(Command& c) { c.Flags().Bool("no-color", false, "Force uncolorized output"); }
void AddX5CCert(Command& c) {
  c.Flags().String("x5c-cert", "",
                   "The `uri` or file containing the certificate chain to use with an X5C "
                   "provisioner");
}
void AddX5CKey(Command& c) {
  c.Flags().String("x5c-key", "",
                   "The `uri` or file containing the key to use with an X5C provisioner");
}
void AddSkipCloud(Command& c) { c.Flags().Bool("skip-cloud", false, "Skip cloud detection"); }
void AddCloud(Command& c) {
  // The flag set takes ownership of the CloudValue, whose Set does the checking, so a bad cloud
  // name is refused there and not by the Cloud reader.
  c.Flags().Var(std::make_unique<CloudValue>(), "cloud",
                "Force agent to run as if `cloud` was detected (aws, gcp, azure)");
}
void AddAgentPath(Command& c) {
  c.Flags().String("agent-path", platform::StateDir(),
                   "The path to the `directory` to write the service certificates.");
}
void AddPermanentIdentifier(Command& c) {
  c.Flags().String("permanent-identifier", "", "The permanent-identifier `value` to use");
}
void AddProvisioner(Command& c) {
  c.Flags().String("provisioner", "", "The certificate authority `provisioner` to use");
}
void AddCertificate(Command& c) {
  c.Flags().String("certificate", "", "The certificate to use for bootstrapping");
}
void AddToken(Command& c) {
  c.Flags().String("token", "", "The login `token` to use");
  // Refers to the flag by the name defined just above. The password and identity-token flags in
  // Start::RegisterTo are marked the same way, and a new flag that carries a secret needs the same
  // call.
  c.Flags().MarkSecret("token");
}
void AddTokenFile(Command& c) {
  c.Flags().String("token-file", "", "The `path` to the login token to use");
}
void AddContact(Command& c) {
  c.Flags().StringSlice("contact", {}, "The contact `email` to use in the acme accounts");
}
void AddRegister(Command& c) {
  c.Flags().Bool("register", false, "Register this host with the provided login token");
}
namespace {
// The usage of a flag that names a local socket: an "@" name is a socket
// file of that name in the run directory's pipes folder.
std::string LocalSocketUsage(std::string_view what) {
  return "The @-prefixed name of the local socket (a socket of that name in the run "
         "directory's \"pipes\" folder) or the path to the UNIX socket " +
         std::string(what);
}
}  // namespace
void AddIPC(Command& c) {
  c.Flags().String("ipc", "@klev-agent-ipc",
                   LocalSocketUsage("the IPC service binds on"));
}
void AddDisableReloader(Command& c) {
  c.Flags().Bool("disable-reloader", false, "disable endpoint reloader server");
}
// The user's SID becomes part of the default socket name, so different users get different
// defaults. If the SID cannot be found, the error returns before the flag is defined, and calling
// Reloader on that command would then abort.
base::Error AddReloader(Command& c) {
  auto sid = securityid::CurrentUser();
  if (!sid.ok()) return sid.error();
  c.Flags().String("reloader", "@klev-agent-reloader-" + sid->String(),
                   LocalSocketUsage("the endpoint reloader service binds on"));
  return {};
}
void AddIPCBootstrap(Command& c) {
  c.Flags().Bool("ipc-bootstrap", false, "Wait for bootstrapping via IPC");
}
void AddPKCS11(Command& c) {
  c.Flags().String("pkcs11", platform::RunDir() + "/klev-agent-pkcs11.sock",
                   "The `path` to the UNIX socket the PKCS11 server binds on.");
}
void AddModule(Command& c) {
  // The file system is probed here, at registration, so a module installed afterwards does not
  // change the default of a command already built.
  c.Flags().String("module", DefaultModule(), "The `path` to the p11-kit client module.");
}
void AddSSHAgent(Command& c) {
  c.Flags().String("ssh-agent", "@klev-agent-ssh",
                   LocalSocketUsage("the ssh-agent service binds on"));
}
void AddVPNKeyAgent(Command& c) {
  c.Flags().String("vpn-key-agent", platform::RunDir() + "/klev-agent-vpn-keys.sock",
                   "The `path` to the UNIX socket of the SSH agent that serves the TPM keys of VPN "
                   "profiles to strongSwan (its own, apart from the ssh-agent one); empty for none");
}
void AddSSHKey(Command& c) { c.Flags().String("ssh-key", "", "The `path` to the SSH key."); }
void AddLogDir(Command& c) {
  c.Flags().String("log-dir", platform::StateDir() + "/logs",
                   "Directory path for storing agent logs");
  c.Flags().MarkDirname("log-dir");
}
// A plain string flag, so any text is accepted when parsing; LogLevel later maps an unknown word
// to info.
void AddLogLevel(Command& c) {
  c.Flags().String("log-level", "info", "\"debug\", \"info\", \"warn\" or \"error\"");
}
void AddPProf(Command& c) {
  c.Flags().Bool("pprof", false, "enable the pprof server for debugging");
}
void AddLogin(Command& c) { c.Flags().Bool("login", false, "use the interactive login method"); }
void AddLoginDomain(Command& c) {
  c.Flags().String("login-domain", DefaultLoginDomain(), "specify the login domain");
}
// Start::RegisterTo defines a flag of the same name and default with its own usage text, and the
// APIURL reader serves both.
void AddAPIURL(Command& c) {
  c.Flags().String("api-url", DefaultAPIURL(), "The `url` for the Kestrilon API");
}
void AddDryRun(Command& c) {
  c.Flags().Bool("dry-run", false, "Perform a dry-run of the operation");
}

// These generic readers leave the choice of type to the caller: the getter has to match the type
// the flag was registered with.
std::string String(const Command& c, std::string_view n) { return c.Flags().GetString(n); }
bool Bool(const Command& c, std::string_view n) { return c.Flags().GetBool(n); }
std::vector<std::string> StringSlice(const Command& c, std::string_view n) {
  return c.Flags().GetStringSlice(n);
}
base::Duration Duration(const Command& c, std::string_view n) { return c.Flags().GetDuration(n); }
std::map<std::string, std::string> StringToString(const Command& c, std::string_view n) {
  return c.Flags().GetStringToString(n);
}

std::string PIDFile(const Command& c) { return String(c, "pidfile"); }
std::string Config(const Command& c) { return String(c, "config"); }
std::string KMS(const Command& c) { return String(c, "kms"); }
// An explicitly empty --att is treated like one not given, so the attester then shares the KMS
// named by --kms.
std::string Attester(const Command& c) {
  std::string att = String(c, "att");
  return att.empty() ? FallbackKMS(c) : att;
}
std::string Team(const Command& c) { return String(c, "team"); }
std::string TeamID(const Command& c) { return String(c, "team-id"); }
std::string HostID(const Command& c) { return String(c, "host-id"); }
std::string CAURL(const Command& c) { return String(c, "ca-url"); }
std::string Fingerprint(const Command& c) { return String(c, "fingerprint"); }
std::string AttestationCAURL(const Command& c) { return String(c, "attestation-ca-url"); }
std::string AttestationCASlug(const Command& c) { return String(c, "attestation-ca-slug"); }
std::string TPMDevice(const Command& c) { return String(c, "tpm-device"); }
// Takes the first non-empty source, so the result is never empty. With no flag and no directory in
// the KMS URI, a base path of "/opt/agent" gives "/opt/agent/tpm".
std::string TPMStorageDirectory(const Command& c) {
  std::string dir = String(c, "tpm-storage-directory");
  if (!dir.empty()) return dir;
  std::string kms = FallbackKMS(c);
  if (!kms.empty()) {
    auto u = uri::Parse(kms);
    // A --kms value that does not parse is not reported here; the lookup just moves on to the base
    // path.
    if (u.ok()) {
      std::string v = u->Get("storage-directory");
      if (!v.empty()) return v;
    }
  }
  return BasePath() + "/tpm";
}
bool JSON(const Command& c) { return Bool(c, "json"); }
bool SkipKeyCheck(const Command& c) { return Bool(c, "skip-key-check"); }
bool NoColor(const Command& c) { return Bool(c, "no-color"); }
std::string X5CCert(const Command& c) { return String(c, "x5c-cert"); }
std::string X5CKey(const Command& c) { return String(c, "x5c-key"); }
bool SkipCloud(const Command& c) { return Bool(c, "skip-cloud"); }
std::string Cloud(const Command& c) { return String(c, "cloud"); }
std::string AgentPath(const Command& c) { return String(c, "agent-path"); }
std::string PermanentIdentifier(const Command& c) { return String(c, "permanent-identifier"); }
std::string Provisioner(const Command& c) { return String(c, "provisioner"); }
std::string Certificate(const Command& c) { return String(c, "certificate"); }
std::string Token(const Command& c) { return String(c, "token"); }
std::string TokenFile(const Command& c) { return String(c, "token-file"); }
std::vector<std::string> Contact(const Command& c) { return StringSlice(c, "contact"); }
bool Register(const Command& c) { return Bool(c, "register"); }
std::string IPC(const Command& c) { return String(c, "ipc"); }
bool DisableReloader(const Command& c) { return Bool(c, "disable-reloader"); }
std::string Reloader(const Command& c) { return String(c, "reloader"); }
bool IPCBootstrap(const Command& c) { return Bool(c, "ipc-bootstrap"); }
std::string PKCS11(const Command& c) { return String(c, "pkcs11"); }
std::string Module(const Command& c) { return String(c, "module"); }
std::string SSHAgent(const Command& c) { return String(c, "ssh-agent"); }
std::string SSHKey(const Command& c) { return String(c, "ssh-key"); }
std::string VPNKeyAgent(const Command& c) { return String(c, "vpn-key-agent"); }
std::string LogDir(const Command& c) { return String(c, "log-dir"); }
// Drops the flag that says whether the word was known, so "--log-level trace" quietly gives info.
// Call ParseLogLevel directly where an unknown word must be noticed.
slog::Level LogLevel(const Command& c) { return ParseLogLevel(String(c, "log-level")).first; }
bool PProf(const Command& c) { return Bool(c, "pprof"); }
bool Login(const Command& c) { return Bool(c, "login"); }
std::string LoginDomain(const Command& c) { return String(c, "login-domain"); }
std::string APIURL(const Command& c) { return String(c, "api-url"); }
bool DryRun(const Command& c) { return Bool(c, "dry-run"); }

base::Result<std::string> RequireTeam(const Command& c) { return RequireString(c, "team"); }
// Since --ipc has a non-empty default, this fails only when the flag was set to an empty value.
base::Result<std::string> RequireIPC(const Command& c) { return RequireString(c, "ipc"); }
base::Result<std::string> RequireAgentPath(const Command& c) {
  return RequireString(c, "agent-path");
}
base::Result<std::string> RequireAttestationCAURL(const Command& c) {
  return RequireString(c, "attestation-ca-url");
}
base::Result<std::string> RequirePKCS11(const Command& c) { return RequireString(c, "pkcs11"); }
base::Result<std::string> RequireLogDir(const Command& c) { return RequireString(c, "log-dir"); }
base::Result<std::string> RequireKMS(const Command& c) { return RequireString(c, "kms"); }
base::Result<std::string> RequirePIDFile(const Command& c) { return RequireString(c, "pidfile"); }

// An empty --ipc returns the RequiredError unchanged, while a client that cannot be made gives an
// error wrapping the cause.
base::Result<std::unique_ptr<corvane::AgentIPCClient>> RequireIPCClient(const Command& c) {
  KLEV_ASSIGN_OR_RETURN(std::string addr, RequireIPC(c));
  auto client = ipc::NewClient(addr);
  if (!client.ok()) return base::Errorf("failed initializing IPC client: %w", client.error());
  // The unique_ptr cannot be copied, so it is moved out of the local result and the caller becomes
  // the client's owner.
  return std::move(*client);
}

namespace {

// A process id with white space around it fits many times over.
constexpr size_t kMaxPIDFile = 64;

// The PID file's content: a regular file of at most kMaxPIDFile bytes.
// Anything else (a device that never ends, a FIFO nobody writes, a big
// file) is refused at once instead of being read.
base::Result<std::string> ReadPIDFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::PathErr("open", path, errno);
  // Takes ownership right after the open succeeded, so every return below closes the descriptor;
  // fd itself remains in use for the calls that follow.
  base::UniqueFd owned(fd);
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the very one read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::New("not a regular file");
  // One byte more than the limit, to tell a full file from one that is too big. A file of 64 bytes
  // stops at n = 64 on end of file and passes; one of 65 or more fills the buffer to n = 65 and is
  // refused.
  std::string out(kMaxPIDFile + 1, '\0');
  size_t n = 0;
  while (n < out.size()) {
    ssize_t r = ::read(fd, out.data() + n, out.size() - n);
    // A signal can interrupt the read before any data arrives; that is no failure, so the same
    // read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::PathErr("read", path, errno);
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  if (n > kMaxPIDFile) return base::Errorf("larger than %d bytes", kMaxPIDFile);
  // Cuts off the unused zero bytes, which are not white space and would otherwise survive the
  // trimming in LoadPIDFile and reach the number parser.
  out.resize(n);
  return out;
}

}  // namespace

// Runs in three stages, the flag's value, the file's content and the number, and the last two name
// the path in their errors. A file holding "1234" and a newline gives 1234.
base::Result<int64_t> LoadPIDFile(const Command& c) {
  KLEV_ASSIGN_OR_RETURN(std::string path, RequirePIDFile(c));
  auto content = ReadPIDFile(path);
  if (!content.ok()) return base::Errorf("failed reading pid file at %q: %w", path, content.error());
  // This view points into content, which must stay alive and unchanged until the number is parsed;
  // trimming moves only the view's ends.
  std::string_view s = *content;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A decimal integer within 64 bits, an optional sign first.
  auto pid = getenv::ParseInt(s);
  if (!pid.ok()) return base::Errorf("invalid pid file at %q: %w", path, pid.error());
  return *pid;
}

// Only letter case is forgiven: "WARN" gives warn and true, but "warning" or a word with a space
// around it gives info and false. The second value is what separates a real "info" from the
// fallback.
std::pair<slog::Level, bool> ParseLogLevel(std::string_view text) {
  std::string v = base::ToLowerASCII(text);
  if (v == "debug") return {slog::LevelDebug, true};
  if (v == "info") return {slog::LevelInfo, true};
  if (v == "warn") return {slog::LevelWarn, true};
  if (v == "error") return {slog::LevelError, true};
  return {slog::LevelInfo, false};
}

// The command must define --token, --token-file and --contact, because each of these readers
// aborts on an undefined flag.
AgentStartConfig AgentConfig(const Command& c) {
  AgentStartConfig cfg;
  cfg.Token = Token(c);
  cfg.TokenFile = TokenFile(c);
  cfg.Contacts = Contact(c);
  return cfg;
}

// Defines every flag that Read looks up, so a reader added to Read needs its registration here. On
// an error the command is left with only part of the set and must not go on to Read.
base::Error Start::RegisterTo(Command& c) {
  auto& f = c.Flags();
  AddKMS(c);
  AddAttester(c);
  AddCertificate(c);
  AddToken(c);
  AddTokenFile(c);
  // Comes after the three flags it names have been defined; they are alternative credentials, so
  // giving two of them is an error.
  c.MarkFlagsMutuallyExclusive({"certificate", "token", "token-file"});
  AddContact(c);
  AddCloud(c);
  AddSkipCloud(c);
  AddTeam(c);
  AddTeamID(c);
  AddHostID(c);
  AddCAURL(c);
  AddFingerprint(c);
  AddProvisioner(c);
  f.String("password", "", "The `password` of a JWK provisioner key");
  f.MarkSecret("password");
  f.String("password-file", "", "The `file` containing the password of JWK provisioner key");
  f.String("api-url", DefaultAPIURL(), "The `url` where the Kestrilon API can be found");
  AddAttestationCAURL(c);
  AddAttestationCASlug(c);
  AddTPMDevice(c);
  AddTPMStorageDirectory(c);
  AddX5CCert(c);
  AddX5CKey(c);
  AddPermanentIdentifier(c);
  f.String("identity-token", "",
           "A one-time-token for accessing the CA during the agent identity signing request");
  f.MarkSecret("identity-token");
  AddAgentPath(c);
  AddPIDFile(c);
  AddIPC(c);
  AddDisableReloader(c);
  // The one registration that can fail. Returning here leaves out the flags below, from --register
  // to --pprof.
  KLEV_TRY(AddReloader(c));
  AddRegister(c);
  AddIPCBootstrap(c);
  AddLogin(c);
  AddLoginDomain(c);
  c.MarkFlagsMutuallyExclusive({"login", "ipc-bootstrap"});
  AddPKCS11(c);
  AddSSHAgent(c);
  AddSSHKey(c);
  AddVPNKeyAgent(c);
  AddLogDir(c);
  AddLogLevel(c);
  AddPProf(c);
  return {};
}

// Call it after parsing, on a command that RegisterTo completed without error. It copies the
// values, so later changes to the command do not reach this struct.
void Start::Read(const Command& c) {
  // Inside this struct the members hide the reader functions of the same names, so the flags::
  // prefix is needed to reach the functions. String has no such member and works without it.
  KMS = flags::KMS(c);
  // The fallback is already applied here: with only --kms given, Attester and KMS hold the same
  // text.
  Attester = flags::Attester(c);
  Certificate = flags::Certificate(c);
  Token = flags::Token(c);
  TokenFile = flags::TokenFile(c);
  Contact = flags::Contact(c);
  Cloud = flags::Cloud(c);
  SkipCloud = flags::SkipCloud(c);
  Team = flags::Team(c);
  TeamID = flags::TeamID(c);
  HostID = flags::HostID(c);
  CAURL = flags::CAURL(c);
  Fingerprint = flags::Fingerprint(c);
  Provisioner = flags::Provisioner(c);
  Password = String(c, "password");
  PasswordFile = String(c, "password-file");
  APIURL = flags::APIURL(c);
  AttestationCAURL = flags::AttestationCAURL(c);
  AttestationCASlug = flags::AttestationCASlug(c);
  TPMDevice = flags::TPMDevice(c);
  // Holds the resolved directory, not the raw flag, so AttesterURI and BootstrapToken pass on a
  // path that is never empty.
  TPMStorageDirectory = flags::TPMStorageDirectory(c);
  X5CCert = flags::X5CCert(c);
  X5CKey = flags::X5CKey(c);
  PermanentIdentifier = flags::PermanentIdentifier(c);
  IdentityToken = String(c, "identity-token");
  AgentPath = flags::AgentPath(c);
  PIDFile = flags::PIDFile(c);
  IPC = flags::IPC(c);
  DisableReloader = flags::DisableReloader(c);
  Reloader = flags::Reloader(c);
  Register = flags::Register(c);
  IPCBootstrap = flags::IPCBootstrap(c);
  PKCS11 = flags::PKCS11(c);
  SSHAgent = flags::SSHAgent(c);
  SSHKey = flags::SSHKey(c);
  VPNKeyAgent = flags::VPNKeyAgent(c);
  LogDir = flags::LogDir(c);
  LogLevel = flags::LogLevel(c);
  PProf = flags::PProf(c);
  Login = flags::Login(c);
  LoginDomain = flags::LoginDomain(c);
}

// Filled by position, with the inner braces forming the AttestationURL part. Apart from the
// leading bool the fields are all strings, so a wrong order would compile; the values are
// meaningful only after Read.
flags::AttesterURI Start::AttesterURI() const {
  return {{IPCBootstrap, AttestationCAURL, AttestationCASlug, Team},
          TPMDevice,
          TPMStorageDirectory,
          AgentPath,
          Cloud,
          IdentityToken};
}

// Fourteen strings matched by position to the fields of flags::BootstrapToken, so a field added or
// moved there must be added or moved here too. The flags:: prefix names the struct, which this
// method's own name hides.
flags::BootstrapToken Start::BootstrapToken() const {
  return {Certificate, Team,     TeamID,       CAURL,     Fingerprint,
          Provisioner, HostID,   X5CCert,      X5CKey,    APIURL,
          Password,    PasswordFile, TPMDevice, TPMStorageDirectory};
}

}  // namespace klev::flags
