// A whole klev-agent for tests of the commands that talk to it: the
// built binary started with `start` against the management service, CA
// and attestation CA doubles and a software TPM, every folder, socket and
// log in a temporary folder. Start returns once the agent accepts
// connections; the destructor stops it (SIGTERM, then SIGKILL), reaps it
// and removes the folder.
//
//   auto agent = agenttest::Agent::Start({.endpoints = {web, ssh}});
//   std::string out = agenttest::Sh((*agent)->Command("status --json"));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/tpm/testing/swtpm.h"
#include "testing/cpp/doubles.h"

namespace klev::agenttest {

struct AgentOptions {
  // The configuration's endpoints, in the management service's JSON form;
  // an endpoint without "authorityId" gets the CA double's ("ca-1").
  std::vector<nlohmann::json> endpoints;
  // The configuration's managed workloads, in the same form.
  std::vector<nlohmann::json> workloads;
  // Arguments after the fixture's own (the later value of a flag wins).
  std::vector<std::string> extraArgs;
  // Words after "start" and before the flags ({"managed"} for the service).
  std::vector<std::string> subcommand;
  // Environment assignments the agent gets besides the fixture's own
  // (such as "NOTIFY_SOCKET=..."); Command and Env leave them out.
  std::vector<std::string> extraEnv;
  // Runs with the agent's folder (its environment's root) once the
  // doubles are up and before the agent starts: settings of a test's own.
  std::function<base::Error(const std::filesystem::path& dir, const doubles::Suite&)> prepare;
  // The attester and the credential store reach the software TPM over its
  // socket, as for an agent whose TPM device is named: its TPM keys are
  // records of the key manager's folder, in no container of the key
  // storage. By default they go through the platform's TPM (the same
  // software TPM).
  bool kmsOverTPMSocket = false;
  // Seconds to wait for the agent to accept connections.
  int startTimeoutSeconds = 180;
  // The attester's and key manager's URIs are left to the agent, as an
  // installed one builds them: instead of --att and --kms it gets
  // --attestation-ca-url and --attestation-ca-slug of the attestation CA
  // double and --tpm-storage-directory Records(), and trusts that CA
  // by the root its authorities folder keeps for it (prepare puts it
  // there; without one, the system's roots).
  bool attesterFromFlags = false;
  // As attesterFromFlags, with the attestation CA's root copied into the
  // folder of its host, as scripts/run-local starts it.
  bool derivedURIs = false;
  // KLEV_PLATFORM_TPM_DEVICE names the software TPM in the agent's
  // environment besides --tpm-device; false leaves the flag alone to name
  // it, as for an administrator who starts the agent on a TPM of their
  // choice (Command and Env keep the variable).
  bool tpmVariable = true;
  // Milliseconds after the agent's start at which the software TPM comes
  // up (its socket missing until then); 0 for before it, -1 for never.
  int tpmDelayMs = 0;
};

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> Start(const AgentOptions& options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path IPCSocket() const { return dir_ / "ipc.sock"; }
  // The SSH agent for VPN keys.
  std::filesystem::path VPNKeySocket() const { return dir_ / "vpn-keys.sock"; }
  // The agent's folder: state.json and the certificates folder.
  std::filesystem::path AgentPath() const { return dir_ / "agent"; }
  // The key manager's records (the TPM keys' and software keys' files).
  std::filesystem::path Records() const { return dir_ / "records"; }
  // The certificate file of an endpoint without a crtFile of its own:
  // "service.crt" for X.509, "service-cert.pub" for SSH.
  std::filesystem::path CertificateFile(const std::string& name, bool ssh = false) const {
    return AgentPath() / "certificates" / name / (ssh ? "service-cert.pub" : "service.crt");
  }
  doubles::Suite& Doubles() const { return *doubles_; }
  // Replaces the endpoints of the management service's configuration
  // (the rest as Start made it); the agent's next poll takes it.
  base::Error SetEndpoints(const std::vector<nlohmann::json>& endpoints);
  tpmtest::Swtpm& TPM() const { return *tpm_; }
  pid_t Pid() const { return pid_; }

  // A shell command line running klev-agent with args (a shell text) in
  // the agent's folders and nothing else of the test's environment but
  // env (assignments such as "TZ=Asia/Kolkata").
  std::string Command(const std::string& args, const std::string& env = "") const;
  // The environment assignments of Command, for a command of one's own.
  std::string Env() const;

  // The agent's standard error so far, and the first line holding text,
  // waited for up to seconds ("" when it never came).
  std::string Stderr() const;
  std::string WaitFor(const std::string& text, int seconds = 60) const;

  // Stops the agent (SIGTERM; SIGKILL after 30 s) and returns its exit
  // code (-1 when killed); a sanitizer report on its standard error fails
  // the running test. Safe to call twice.
  int Stop();
  // Kills the agent with SIGKILL and reaps it: a crash. What it had loaded
  // in the software TPM stays loaded, as on a TPM without a resource
  // manager.
  void Kill();
  // Starts the stopped agent again with the same flags and environment
  // (its standard error goes on in the same file) and returns once it
  // accepts connections again; nothing else is reset.
  base::Error Restart(int timeoutSeconds = 180);
  // Starts the stopped agent again like Restart but returns at once: for a
  // kill in the middle of its boot.
  base::Error Launch();

 private:
  Agent() = default;
  base::Error Spawn(int timeoutSeconds);

  std::filesystem::path dir_;
  std::unique_ptr<tpmtest::Swtpm> tpm_;
  std::unique_ptr<doubles::Suite> doubles_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::vector<std::string> argv_, env_;
  nlohmann::json workloads_;
  // The length of the standard error before the current run.
  size_t runStart_ = 0;
};

// Three endpoints of the CA double: "web" (X.509 over a software key the
// agent's reload server makes), "ssh-user" (an SSH user certificate, key
// id "alice-id", principal "alice") and "vpn" (X.509 over a TPM key
// attested by ACME device attestation); ids kWebID, kSSHID, kVPNID.
inline constexpr char kWebID[] = "0a1b2c3d-0000-4000-8000-000000000001";
inline constexpr char kSSHID[] = "0a1b2c3d-0000-4000-8000-000000000002";
inline constexpr char kVPNID[] = "0a1b2c3d-0000-4000-8000-000000000003";
std::vector<nlohmann::json> SampleEndpoints();

// The agent's state folder in a fixture's folder (what prepare is given),
// where it also keeps its CA files ("authorities"): the first folder of
// XDG_CONFIG_DIRS and the product's, the agent running as root.
std::filesystem::path StateDir(const std::filesystem::path& dir);

// Runs a shell command; its exit code, its standard output in out.
int Sh(const std::string& command, std::string* out = nullptr);

// The serial of a certificate file in decimal, by openssl and Python
// ("" when either fails).
std::string OpenSSLSerial(const std::string& file);

// openssl's serial line for a certificate file ("serial=" and the hex, with
// the line's end; "" when openssl fails): what a test compares to see
// whether a file was renewed.
std::string SerialLine(const std::filesystem::path& file);

// How many times text stands in log (the agent's messages are one line each).
size_t LinesWith(const std::string& log, const std::string& text);

// The text of a file ("" when unreadable).
std::string ReadFile(const std::filesystem::path& path);

// The profiling server listens on one fixed port for the whole machine:
// a test that starts an agent with --pprof holds this first, so that the
// test runs of two clones on one machine take turns for it. The lock is an
// abstract socket's name, which leaves nothing on disk and goes with the
// process however it ends.
class ProfilingPortLock {
 public:
  ProfilingPortLock();
  ~ProfilingPortLock();
  ProfilingPortLock(const ProfilingPortLock&) = delete;
  ProfilingPortLock& operator=(const ProfilingPortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace klev::agenttest
