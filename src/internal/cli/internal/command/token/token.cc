/*
 * Builds the command that opens an attester and a key store, has them produce a bootstrap token
 * and prints it. New creates one shared record that the middlewares and the command body all hold:
 * one middleware fills in the device facts, another copies the flags, and run reads both. Both
 * must therefore have done their work before run starts. run first settles the two addresses, then
 * opens what they name, and closes both again on every return.
 */
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "internal/cli/internal/command/token/token.h"

#include "internal/cli/internal/command/config_file.h"
#include "internal/cli/internal/command/toolkit.h"
#include "crypto/kms/uri/uri.h"
#include "internal/flags/flags.h"
#include "internal/platform/keymanager.h"
#include "pkg/environment/sysinfo.h"
#include "vistrolix/logware/logware.h"

namespace klev::tokencmd {

namespace {

using command::Command;
using command::Runner;

// The command record: the device facts of this run and the settings read
// from the flags.
struct anchor {
  // Holds gathered facts only during a run; the environment middleware puts the previous value
  // back afterwards.
  environment::Environment env;
  flags::AttesterURI kf;
  flags::BootstrapToken bf;
};

// Settles the attester's address first, because the store's may be taken from it. With only --kms,
// both use that address. With only "machineid:...", the attester uses it and the store's address
// is built from the flags. With neither, the attester's address is built, and the store shares it
// if its scheme is "kms".
base::Error run(anchor& a, Command& c) {
  auto ctx = c.Context();
  // The TPM --tpm-device names is the one of every layer, the key storage
  // under the credential store among them.
  platform::TPMDeviceChoice tpmDevice(a.kf.TPMDevice);
  std::string kmsURI = flags::KMS(c);
  std::string attURI = flags::Attester(c);
  if (attURI.empty()) attURI = kmsURI;
  if (attURI.empty()) {
    auto log = logware::Logger(logware::WithName("token"));
    auto built = command::AttesterURI(ctx, log, &a.env, a.kf, {});
    if (!built.ok())
      return base::Errorf("failed constructing the attester KMS URI: %w", built.error());
    attURI = *built;
  }
  // Without --kms the store is the attester's when that address is a key
  // manager's, else the key manager the flags describe, as start builds
  // it: an attester such as the machine id's names no key manager at all.
  if (kmsURI.empty() && uri::ParseWithScheme("kms", attURI).ok()) kmsURI = attURI;
  if (kmsURI.empty()) {
    auto log = logware::Logger(logware::WithName("token"));
    auto built = command::KMSURI(ctx, log, &a.env, a.kf, {});
    if (!built.ok()) return base::Errorf("failed constructing the KMS URI: %w", built.error());
    kmsURI = *built;
  }
  // Has to wait until kmsURI is final, and has to come before the attester and the store are
  // opened below.
  tpmDevice.UseDeviceOf(kmsURI);
  // The attester's own log is discarded, so a failure here shows only in the returned error.
  KLEV_ASSIGN_OR_RETURN(auto att, attester::New(attURI, {attester::WithLogger(logware::Discard())}));
  // The macros below can return early, so closing is left to destructors: if the store fails to
  // open, the attester is still closed. Destructors run in reverse order, so the store closes
  // before the attester, and both before tpmDevice goes. Errors from Close are dropped.
  struct Closer {
    std::shared_ptr<attester::Attester> a;
    ~Closer() {
      if (a) (void)a->Close();
    }
  } closeAttester{att};
  KLEV_ASSIGN_OR_RETURN(auto store, platform::KMS(ctx, kmsURI));
  struct StoreCloser {
    std::shared_ptr<platformkms::KMS> k;
    ~StoreCloser() {
      if (k) (void)k->Close();
    }
  } closeStore{store};
  KLEV_ASSIGN_OR_RETURN(std::string token,
                        command::GenerateBootstrapToken(ctx, att, store, a.bf));
  // Reached only with a finished token, so a failed run prints nothing to the output.
  return command::WriteOut(c, token + "\n");
}

}  // namespace

// The lambdas capture the shared pointer by value, which keeps the record alive for as long as the
// returned command can run.
std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();

  // Device facts with cloud detection and identity, without TPM facts;
  // the previous facts come back after the run.
  command::Middleware environment = [a](Runner next) -> Runner {
    return [a, next](Command& c, const std::vector<std::string>& args) {
      environment::Environment saved = a->env;
      a->env = environment::Gather(false, false, false, "");
      // The error is held back rather than returned directly, so the old facts are restored after
      // a failed run too.
      base::Error err = next(c, args);
      a->env = std::move(saved);
      return err;
    };
  };
  command::Middleware readFlags = [a](Runner next) -> Runner {
    return [a, next](Command& c, const std::vector<std::string>& args) {
      auto& kf = a->kf;
      // Cleared first, so that nothing from an earlier run of the same command carries over.
      kf = {};
      kf.attestationURL.IPCBootstrap = false;
      kf.attestationURL.AttestationCAURL = flags::AttestationCAURL(c);
      kf.attestationURL.AttestationCASlug = flags::AttestationCASlug(c);
      kf.attestationURL.Team = flags::Team(c);
      kf.TPMDevice = flags::TPMDevice(c);
      kf.TPMStorageDirectory = flags::TPMStorageDirectory(c);
      kf.AgentPath = flags::AgentPath(c);
      kf.Cloud = flags::Cloud(c);
      kf.IdentityToken = flags::String(c, "identity-token");
      auto& bf = a->bf;
      bf = {};
      bf.Team = flags::Team(c);
      bf.TeamID = flags::TeamID(c);
      bf.HostID = flags::HostID(c);
      bf.CAURL = flags::CAURL(c);
      bf.Fingerprint = flags::Fingerprint(c);
      bf.Provisioner = flags::Provisioner(c);
      bf.Password = flags::String(c, "password");
      bf.PasswordFile = flags::String(c, "password-file");
      bf.APIURL = flags::APIURL(c);
      // Copied from kf so that the attester's address and the token request name the same TPM and
      // storage folder.
      bf.TPMDevice = kf.TPMDevice;
      bf.TPMStorageDirectory = kf.TPMStorageDirectory;
      bf.X5CCert = flags::X5CCert(c);
      bf.X5CKey = flags::X5CKey(c);
      // Asks whether the flag was set, not what it holds, so an empty password also brings the
      // warning. The run goes on either way.
      if (c.Flags().Changed("password")) {
        logware::Logger(logware::WithName("token"))
            .Warn("a password on the command line can be read by other local users; use "
                  "--password-file");
      }
      return next(c, args);
    };
  };
  auto body = [a](Command& c, const std::vector<std::string>&) { return run(*a, c); };
  auto cmd = command::New("token", "Generate a bootstrap token", "Generate a bootstrap token.",
                          command::WrapRunner(body, {environment, readFlags, command::Trace}));
  // The configuration file has to fill the unset flags before readFlags copies them; a value bound
  // later would miss kf and bf.
  cmd->preRun = command::BindConfig;

  // The order of registration is the order in which VisitAll lists the flags, and the FlagsInOrder
  // test compares it name by name, so a new flag needs its place in that list too.
  Command& c = *cmd;
  auto& f = c.Flags();
  flags::AddAgentPath(c);
  flags::AddKMS(c);
  flags::AddAttester(c);
  flags::AddConfig(c);
  flags::AddCloud(c);
  flags::AddSkipCloud(c);
  flags::AddTeam(c);
  flags::AddTeamID(c);
  flags::AddHostID(c);
  flags::AddCAURL(c);
  flags::AddFingerprint(c);
  flags::AddProvisioner(c);
  f.String("password", "", "The password of a JWK provisioner to use");
  f.MarkSecret("password");
  f.String("password-file", "", "The `file` containing the password of JWK provisioner to use");
  flags::AddAPIURL(c);
  flags::AddAttestationCAURL(c);
  flags::AddAttestationCASlug(c);
  flags::AddTPMDevice(c);
  flags::AddTPMStorageDirectory(c);
  flags::AddX5CCert(c);
  flags::AddX5CKey(c);
  flags::AddPermanentIdentifier(c);
  // The machine-id attester's one-time token, as for start.
  f.String("identity-token", "",
           "A one-time-token for accessing the CA during the agent identity signing request");
  f.MarkSecret("identity-token");
  return cmd;
}

}  // namespace klev::tokencmd
