// The doctor command: runs a fixed list of checks one after another (the
// machine's requirements, the running agent, the maker's services, the
// configured authorities, the endpoints' certificates and keys, and the
// certificate store) and prints each outcome, PASS, FAIL or SKIP with a
// description, as a table or as one JSON document. Only the renew check,
// run on request, changes anything. The command exits 0 whatever the
// checks found.
//
//   doctor::RunDiagnostics(ctx, out, ipc, agentPath, tpmDevice, tpmDir, pkcs11, module);
//
// The checks run on the calling thread, strictly in order; the network
// checks end within 10 s each.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "internal/cli/internal/command/command.h"
#include "internal/colorize/colorize.h"
#include "pkg/agent/state/state.h"
#include "rpc/corvane/service.h"

namespace klev::doctor {

// An outcome other than FAIL, found anywhere in a check's error chain.
class statusError final : public base::ErrorValue {
 public:
  statusError(std::string status, std::string message)
      : status_(std::move(status)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& Status() const { return status_; }
  const std::string& ColorizedStatus() const { return status_; }

 private:
  std::string status_, message_;
};
base::Error newSkipError(std::string message);

struct check {
  std::string name;
  std::string key;
  std::function<base::Error(const base::Context&)> fn;
  std::function<bool()> disabled;
  std::function<std::string(const base::Context&)> detail;
};

struct entry {
  std::string State;
  std::string Description;
};

// Runs one check: PASS with its detail, the statusError's status, or FAIL.
entry runCheck(const base::Context& ctx, const check& c);
// The table (80 columns) of the checks that are not disabled.
base::Result<std::string> printChecks(const base::Context& ctx, const std::vector<check>& checks,
                                      const colorize::Colors& colors);
// The JSON document of the checks that are not disabled, keys ascending.
base::Result<std::string> encodeChecks(const base::Context& ctx, const std::vector<check>& checks);

// The deployment targets of the connectivity checks.
struct Targets {
  std::string web, attestation, gateway, telemetry, control, fingerprint;
};
// From the shared build settings and their environment overrides.
Targets DefaultTargets();

struct Settings {
  bool renew = false;
  std::string ipc, tpmDevice, tpmStorageDirectory, pkcs11, module, agentPath;
  Targets targets;
};
// The list in run order, the certificate-store check last.
std::vector<check> buildChecks(const Settings& s, const state::State& st);

// The doctor's list as JSON for the diag report; never the renew check.
void RunDiagnostics(const base::Context& ctx, std::ostream& out, const std::string& ipc,
                    const std::string& agentPath, const std::string& tpmDevice,
                    const std::string& tpmStorageDirectory, const std::string& pkcs11,
                    const std::string& module);

std::unique_ptr<command::Command> New();

// Connectivity.

// The proxy the environment chooses for "https://" + target ("host:port"):
// HTTPS_PROXY then https_proxy, minus NO_PROXY then no_proxy; none (empty)
// for loopback and for localhost. A proxy without a scheme is "http://".
base::Result<std::string> proxyForTarget(std::string_view target);
// The proxy URL with its password replaced by "xxxxx".
std::string redactProxy(std::string_view proxy);
base::Error httpConnectivityCheck(const base::Context& ctx, const std::string& target);
base::Error grpcConnectivityCheck(const base::Context& ctx, const std::string& target);

// Signatures.

// The hash a key signs with (kNone: the message itself).
base::Result<keys::Hash> signatureOptions(const keys::PublicKey& key);
base::Result<std::vector<uint8_t>> signatureMessage(keys::Hash hash,
                                                    std::span<const uint8_t> message);
base::Error verifySignature(const keys::PublicKey& key, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature);
base::Result<keys::PublicKey> endpointPublicKey(const ::corvane::Endpoint& endpoint);

// The endpoints the endpoint checks consider.
std::vector<const ::corvane::Endpoint*> consideredEndpoints(const ::corvane::Configuration& config,
                                                            const state::State& st);

// "endpoint %q" or "%d endpoints (%s)".
std::string unverifiedEndpoints(const std::vector<std::string>& names);

// The certificate store as the certificate-store check sees it.
struct StoreResult {
  std::optional<x509::Certificate> certificate;
  std::string keyName;
};
class certificateStore {
 public:
  virtual ~certificateStore() = default;
  // One search per location ("machine", "user").
  virtual std::pair<std::vector<StoreResult>, base::Error> Search(const std::string& location) = 0;
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& keyURI) = 0;
  // The TPM key of the key link's container when the key storage has no
  // such container: a key the agent keeps as a record of its TPM storage
  // folder (a software TPM on its socket). None by default.
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateRecordSigner(const base::Context&,
                                                                         const std::string&) {
    return base::New("no TPM key records");
  }
};
struct certStoreEnvironment {
  // Opens the store; none uses the platform key manager.
  std::function<base::Result<std::shared_ptr<certificateStore>>(const base::Context&)> open;
  std::function<bool()> isSystemUser;
  // Where the platform store finds the agent's TPM key records (the
  // doctor's --tpm-device and --tpm-storage-directory).
  std::string tpmDevice, tpmStorageDirectory;
};
check newCertStoreCheck(const std::string& ipc, const state::State& st,
                        certStoreEnvironment env = {});

}  // namespace klev::doctor
