#include "internal/cli/internal/boot/boot.h"

#include <execinfo.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tlsutil/grpc.h"
#include "crypto/tpm/available/available.h"
#include "crypto/tpm/tpm2/leftovers.h"
#include "internal/cli/internal/boot/pprof.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "internal/cli/internal/login/login.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/keystoresigners.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/ncrypt/damagedkeys.h"
#include "internal/platform/platform.h"
#include "internal/platform/signals.h"
#include "internal/platform/vpn/vpn.h"
#include "internal/reloadsrv/reloadsrv.h"
#include "internal/socket/socket.h"
#include "internal/telemetry/telemetry.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/config.h"
#include "pkg/agent/context.h"
#include "pkg/attester/attester.h"
#include "pkg/broadcast/broadcast.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"
#include "pkg/environment/sysinfo.h"
#include "pkg/ipc/ipc.h"
#include "pkg/klev/klev.h"
#include "pkg/notify/notify.h"
#include "pkg/pkcs11server/pkcs11server.h"
#include "pkg/ssh/agent.h"
#include "trace/trace.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::boot {
namespace {

using Task = std::function<base::Error(const base::Context&)>;

// How long the PKCS#11 provider holds new connections for the agent.
constexpr std::chrono::seconds kPKCS11ReadyWait{300};
// How often the idle agent returns freed allocator memory to the system.
constexpr std::chrono::seconds kTrimInterval{30};

// The broadcaster as the IPC server listens to it.
class IPCBroadcaster final : public ipcsrv::Broadcaster {
 public:
  explicit IPCBroadcaster(std::shared_ptr<broadcast::Broadcaster> b) : b_(std::move(b)) {}
  ipcsrv::EventQueue Listen(const base::Context& ctx) override { return b_->Listen(ctx); }

 private:
  std::shared_ptr<broadcast::Broadcaster> b_;
};

// A context that carries the built-in SSH agent and the SSH agent for VPN
// keys (either may be none): endpoint signing adds certificates and keys
// to them, the passes remove them.
base::Context WithSSHAgents(const base::Context& parent, const std::shared_ptr<ssh::Agent>& ssh,
                            const std::shared_ptr<endpoint::VPNKeyAgent>& vpn) {
  base::Context ctx = parent;
  if (ssh) ctx = endpoint::WithSSHAgent(ctx, ssh);
  if (vpn) ctx = endpoint::WithVPNKeyAgent(ctx, vpn);
  return ctx;
}

// The SSH agents as the IPC server hands them to the machine's reloader
// login and to renewals.
class IPCSSHAgent final : public ipcsrv::SSHAgent {
 public:
  IPCSSHAgent(std::shared_ptr<ssh::Agent> ssh, std::shared_ptr<endpoint::VPNKeyAgent> vpn)
      : ssh_(std::move(ssh)), vpn_(std::move(vpn)) {}
  base::Context NewContext(const base::Context& parent) const override {
    return WithSSHAgents(parent, ssh_, vpn_);
  }

 private:
  std::shared_ptr<ssh::Agent> ssh_;
  std::shared_ptr<endpoint::VPNKeyAgent> vpn_;
};

// The SSH agent for VPN keys as endpoint signing feeds it: the key the
// agent core holds (a hardware-attested endpoint's), or the TPM key that
// this process's own reload service made in the key store for the
// machine's session, which the core holds no signer of.
class VPNKeys final : public endpoint::VPNKeyAgent {
 public:
  VPNKeys(std::shared_ptr<ssh::Agent> agent, std::shared_ptr<platformkms::KeyStoreSigners> keyStore)
      : agent_(std::move(agent)), keyStore_(std::move(keyStore)) {}

  base::Result<bool> AddKey(const base::Context& ctx, const ::corvane::Endpoint& endpoint,
                            const x509::Certificate& leaf,
                            std::shared_ptr<keys::Signer> signer) override {
    if (!signer && keyStore_) signer = keyStore_->Find(endpoint, leaf);
    if (!signer) return false;
    if (!signer->Public().Equal(leaf.PublicKey))
      return base::Errorf("the key of %q is not the one its certificate names", endpoint.name());
    KLEV_TRY(agent_->AddKey(ctx, signer, endpoint.name(), leaf.NotAfter.ToBase()));
    return true;
  }
  base::Error RemoveKey(const keys::PublicKey& key) override {
    KLEV_ASSIGN_OR_RETURN(sshutil::PublicKey pub, sshutil::NewPublicKey(key));
    base::Error err = agent_->Remove(pub);
    return base::Is(err, ssh::ErrNotFound) ? base::Error() : err;
  }
  base::Result<bool> HoldsKey(const keys::PublicKey& key) override {
    KLEV_ASSIGN_OR_RETURN(sshutil::PublicKey pub, sshutil::NewPublicKey(key));
    return agent_->keyring().Holds(pub.wire);
  }

 private:
  std::shared_ptr<ssh::Agent> agent_;
  std::shared_ptr<platformkms::KeyStoreSigners> keyStore_;
};

// The host facts of the device record, from the boot's device facts.
base::Result<ipcsrv::HostInfo> HostInfoOf(const environment::Environment& env) {
  const environment::Info* info = env.GetSystemInfo();
  if (!info) return base::New("the host facts could not be gathered at boot");
  ipcsrv::HostInfo h;
  h.ips = info->Facts.IPs;
  h.mac_addresses = info->Facts.MACs;
  h.os.type = info->Facts.OS.Type;
  h.os.family = info->Facts.OS.Family;
  h.os.platform = info->Facts.OS.Platform;
  h.os.version = info->Facts.OS.Version;
  h.os.name = info->Facts.OS.Name;
  h.os.major = info->Facts.OS.Major;
  h.os.minor = info->Facts.OS.Minor;
  h.os.patch = info->Facts.OS.Patch;
  h.hostname = info->Hostname;
  h.computer_name = info->ComputerName;
  h.serial = info->Serial;
  return h;
}

// The endpoint-reload client of this agent's own reload server, as the
// agent's root reloader: every call ends with its context.
class RootReloader final : public agent::ReloaderClient {
 public:
  explicit RootReloader(std::shared_ptr<reloader::Client> c) : c_(std::move(c)) {}
  ~RootReloader() override { (void)Close(); }

  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return c_->Reload(cc, req, resp); });
  }
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return c_->Check(cc, req, resp); });
  }
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp) override {
    return Do(ctx,
              [&](grpc::ClientContext* cc) { return c_->CreateCertificateRequest(cc, req, resp); });
  }
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return c_->StoreCertificate(cc, req, resp); });
  }
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return c_->ReloadWorkload(cc, req, resp); });
  }
  base::Error Close() override { return c_->Close(); }

 private:
  template <class Call>
  grpc::Status Do(const base::Context& ctx, Call call) {
    auto cc = std::make_shared<grpc::ClientContext>();
    if (auto deadline = ctx.Deadline())
      cc->set_deadline(std::chrono::system_clock::now() +
                       (*deadline - std::chrono::steady_clock::now()));
    auto done = ctx.Done();
    uint64_t sub = done.Subscribe([cc] { cc->TryCancel(); });
    grpc::Status st = call(cc.get());
    done.Unsubscribe(sub);
    return st;
  }

  std::shared_ptr<reloader::Client> c_;
};

// The stack of the current thread, one frame a line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Logs the crash, leaves the handlers half a second to write it, then
// ends the process abnormally: handing the exception on would only turn
// it into an ordinary error of the caller.
[[noreturn]] void Crashed(const slog::Logger& log, const std::string& what) {
  log.Error("process crashed", "error", what, "stack trace", StackTrace());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::abort();
}

// The task under the crash guard: the task group would otherwise turn a
// throw into an ordinary error.
Task Guarded(const slog::Logger& log, Task task) {
  return [log, task = std::move(task)](const base::Context& c) -> base::Error {
    try {
      return task(c);
    } catch (const std::exception& e) {
      Crashed(log, e.what());
    } catch (...) {
      Crashed(log, "unknown exception");
    }
  };
}

// A server's end caused by the context is no failure of the server: the
// task then returns none, so that the group reports the error that made
// the agent stop.
base::Error UnlessEnded(const base::Context& ctx, base::Error err) {
  if (err && ctx.IsDone() && base::Is(err, ctx.Err())) return {};
  return err;
}

// Logs msg with the cause and returns the wrapped cause.
base::Error FailWith(const slog::Logger& log, std::string_view msg, const base::Error& err) {
  log.Error(msg, "error", err.Message());
  return base::Wrap(err, msg);
}

// The agent identity certificate of this device that the machine store
// holds (the one that ends last, expired or not), with the chain stored
// beside it and the name of its key: proof of an earlier enrolment, and
// what the agent signs with until a new identity is stored.
struct StoredIdentity {
  std::string keyName;
  std::vector<x509::Certificate> chain;  // leaf first
};

std::optional<StoredIdentity> storedIdentity(platformkms::KMS& store,
                                             const std::string& permanentIdentifier) {
  auto found = store.SearchCertificates({.Name = "kms:store=My;store-location=machine"});
  if (!found.ok()) return std::nullopt;
  std::optional<StoredIdentity> out;
  for (const auto& r : found->Results) {
    std::string_view key = r.KeyName;
    if (key.starts_with(platformkms::kTPMContainerPrefix))
      key.remove_prefix(platformkms::kTPMContainerPrefix.size());
    if (!r.Certificate || !platformkms::isAgentIdentityKeyName(key)) continue;
    const x509::Certificate& c = *r.Certificate;
    if (c.Subject.CommonName != permanentIdentifier) continue;
    if (out && !(out->chain.front().NotAfter < c.NotAfter)) continue;
    out = StoredIdentity{std::string(key), {c}};
  }
  if (!out) return out;
  auto chain = store.LoadCertificateChain(
      {.Name = uri::New("kms", uri::ValueMap{{"key-scope", {"machine"}},
                                             {"name", {out->keyName}},
                                             {"store-location", {"machine"}}})
                   .String()});
  if (chain.ok() && !chain->empty() && chain->front().Raw == out->chain.front().Raw)
    out->chain = std::move(*chain);
  return out;
}

base::Error WritePIDFile(const slog::Logger& log, const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        base::Error err = base::New(ec.message());
        log.Error("failed making pidfile directory", "error", err.Message());
        return base::Errorf("failed making pidfile directory %q: %w", dir.string(), err);
      }
      ::chmod(dir.c_str(), 0744);
    }
  }
  // A fresh temporary beside it, renamed over it: nothing a fixed name in
  // a shared folder points at is opened or truncated.
  if (base::Error err = base::WriteFileAtomic(path, std::to_string(::getpid()) + "\n", 0644))
    return FailWith(log, "failed writing pidfile", err);
  return {};
}

// Removes what a run killed midway left in the agent's own folders: the
// temporaries of atomic writes (private keys and key blobs among them) and
// the management connection's TLS folders of earlier builds. The users'
// endpoint files are the agent's writes too ("users/<name>/certificates"
// beside the machine's), left the same way by a kill during a user's login
// or renewal.
void SweepLeftovers(const slog::Logger& log, const flags::Start& s) {
  const std::filesystem::path agent(s.AgentPath);
  int temporaries = base::SweepTemporaries(agent);
  temporaries += base::SweepTemporariesBelow(agent / "certificates");
  temporaries += base::SweepTemporariesBelow(agent / "users");
  temporaries += base::SweepTemporariesBelow(
      s.TPMStorageDirectory.empty() ? agent / "tpm" : std::filesystem::path(s.TPMStorageDirectory));
  temporaries += base::SweepTemporaries(platform::RunDir());
  int folders = tlsutil::SweepCertificateFeedFolders();
  if (temporaries > 0 || folders > 0)
    log.Info("removed files an interrupted run left", "temporaries", temporaries,
             "tlsFolders", folders);
}

// When the wait for a TPM the flags name that does not answer yet is
// recorded again: a machine whose TPM comes up late (a software TPM
// started beside the agent, a slow firmware) is waited for, however long,
// and the record says that the agent is still there.
constexpr auto kConfiguredTPMWaitReport = std::chrono::minutes(1);

// Waits for the TPM that --tpm-device names when the attester's or the key
// manager's URI is to be made from it: without the wait a TPM that is not
// up yet would be taken for none, and the URIs would fall back to forms that
// need no TPM. URIs given whole name their own TPM. The wait ends when the
// TPM answers or the agent is asked to stop: ending on its own would only
// have the service manager start the agent again later, and leave a
// foreground agent ended.
base::Error WaitForConfiguredTPM(const base::Context& ctx, const slog::Logger& log,
                                 const flags::Start& s) {
  const std::string& device = s.TPMDevice;
  if (device.empty() || (!s.Attester.empty() && !s.KMS.empty())) return {};
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&] {
    return base::FormatDuration(
        std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start));
  };
  bool began = false, reported = false;
  for (;;) {
    base::Error err = available::Check({tpm::WithDeviceName(device)});
    if (!err) {
      if (began) log.Info("the configured TPM device answers", "device", device, "after", waited());
      return {};
    }
    if (!began) {
      log.Warn("waiting for the configured TPM device until it answers or the agent is stopped",
               "device", device, "error", err.Message());
      began = true;
    } else if (!reported && std::chrono::steady_clock::now() - start >= kConfiguredTPMWaitReport) {
      log.Warn("still waiting for the configured TPM device", "device", device, "waited", waited(),
               "error", err.Message());
      reported = true;
    }
    if (base::Error done = ctx.Sleep(std::chrono::milliseconds(200))) {
      log.Info("stopped waiting for the configured TPM device", "device", device, "waited",
               waited());
      return done;
    }
  }
}

// Runs the cleanups added to it in reverse order when dropped.
struct Cleanups {
  std::vector<std::function<void()>> fns;
  void Add(std::function<void()> f) { fns.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

base::Error RunTasks(const base::Context& ctx, std::ostream& out, const options& o,
                     flags::Start& s, const environment::Environment& env,
                     const slog::Logger& log, Cleanups& cleanups, base::TaskGroup& group,
                     bool& waited);

base::Error Run(const base::Context& ctx, std::ostream& out, const options& o, flags::Start& s) {
  const slog::Logger log = o.logger.value_or(slog::Logger());
  // The boot probes for a TPM, and a machine without one is a normal case
  // that the log reports: main keeps the TPM library's own lines off.

  // Signals are only logged here; the caller's context carries the
  // shutdown.
  auto [monitorCtx, stopMonitor] = base::WithCancel(ctx);
  std::thread monitor([c = monitorCtx, log] { platform::MonitorSignals(c, log); });
  struct Join {
    std::function<void()> stop;
    std::thread& t;
    ~Join() {
      stop();
      t.join();
    }
  } joinMonitor{stopMonitor, monitor};

  if (s.AgentPath.empty()) {
    log.Error("flag required but not defined", "flag", "agent-path");
    return base::MakeError<flags::RequiredError>("agent-path");
  }

  // The non-throwing remove: a destructor that threw would end the
  // process at the boot's end.
  struct RemovePID {
    std::string path;
    slog::Logger log;
    ~RemovePID() {
      if (path.empty()) return;
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) log.Warn("failed removing the PID file", "path", path, "error", ec.message());
    }
  } removePID{{}, log};
  if (!s.PIDFile.empty()) {
    KLEV_TRY(WritePIDFile(log, s.PIDFile));
    removePID.path = s.PIDFile;
  }

  // Stopped last, once every task has returned.
  std::unique_ptr<Profiler> profiler;
  if (s.PProf) profiler = StartProfiling(log);

  if (base::Error err = endpoint::SetDefaultPath(
          (std::filesystem::path(s.AgentPath) / "certificates").string()))
    return FailWith(log, "failed setting default endpoint path", err);
  SweepLeftovers(log, s);
  // The agent is the only user of a TPM it reaches without a resource
  // manager (a software TPM's socket, /dev/tpm0): what a killed run left
  // loaded there is flushed at the first open instead of filling its slots.
  tpm2::ClaimSoleUse([log](const std::string& what) { log.Warn(what); });
  struct DropNote {
    ~DropNote() { tpm2::ClaimSoleUse(); }
  } dropNote;
  // The TPM the flags name is the one of every layer below, the TPM
  // services of the credential store's key storage among them.
  platform::TPMDeviceChoice tpmDevice(s.TPMDevice);
  if (base::Error err = WaitForConfiguredTPM(ctx, log, s)) return err;

  environment::Environment env =
      environment::Gather(s.SkipCloud, s.SkipCloud, true, s.TPMDevice, log);

  // What the tasks use is closed after they have all returned: the group
  // is joined before these run.
  Cleanups cleanups;

  // The tasks: the first error cancels the rest. A step that fails once
  // the group has started tasks cancels the group and joins them before
  // the callers close the logger and the log store under them.
  base::TaskGroup group(ctx);
  bool waited = false;
  base::Error err = RunTasks(ctx, out, o, s, env, log, cleanups, group, waited);
  if (waited) return err;
  // A task's failure (or the end of the boot's context) that came first
  // made the step fail: the group's error tells why.
  const bool ended = group.context().IsDone();
  group.Cancel();
  base::Error groupErr = group.Wait();
  if (ended && groupErr) return groupErr;
  return err;
}

// The boot's steps from the task group on, one member a step in boot order.
// Each step reads what the earlier ones built and leaves what it builds for
// the later ones; current is the boot's current context, replaced as the
// steps go (the group's, then the agent's start context, then that carrying
// the SSH agent), and every task takes it as it stands when it starts.
class Steps {
 public:
  Steps(const base::Context& ctx, std::ostream& out, const options& o, flags::Start& s,
        const environment::Environment& env, const slog::Logger& log, Cleanups& cleanups,
        base::TaskGroup& group)
      : ctx_(ctx), out_(out), o_(o), s_(s), env_(env), log_(log), cleanups_(cleanups),
        group_(group), current_(group.context()) {}

  // The attester's and the key manager's addresses, built when the
  // settings leave them empty.
  base::Error BuildAddresses() {
    if (s_.Attester.empty()) {
      auto uri = command::AttesterURI(current_, log_, &env_, s_.AttesterURI(), noConfigFile_);
      if (!uri.ok()) return FailWith(log_, "failed constructing the attester URI", uri.error());
      s_.Attester = *uri;
    }
    if (s_.KMS.empty()) {
      auto uri = command::KMSURI(current_, log_, &env_, s_.AttesterURI(), noConfigFile_);
      if (!uri.ok()) return FailWith(log_, "failed constructing the KMS URI", uri.error());
      s_.KMS = *uri;
    }
    return {};
  }

  // The event broadcaster, and the event-log writer: the options' or one
  // of the boot's own, closed when the boot returns.
  void OpenEvents() {
    broadcaster_ = std::make_shared<broadcast::Broadcaster>(log_, current_);

    events_ = o_.osEvents;
    if (!events_) {
      events_ = osevent::Open(log_);
      cleanups_.Add([events = events_, log = log_] {
        if (base::Error err = events->Close())
          log.Warn("failed closing the OS event writer", "error", err.Message());
      });
    }

    // An endpoint whose software key file was damaged gets a new key; the
    // damaged file is kept, and the event log says where.
    ncrypt::SetDamagedKeyHandler([events = events_, log = log_](bool machine,
                                                               const std::string& file,
                                                               const std::string& aside) {
      log.Warn("moved a damaged key file aside for a new key", "file", file, "keptAs", aside,
               "scope", machine ? "machine" : "user");
      events->Warning(osevent::ID::KeyFileDamaged,
                      osevent::Message("A damaged key file was kept aside and a new key made in its place.",
                                       {{"file", file}, {"keptAs", aside},
                                        {"scope", machine ? "machine" : "user"}}));
    });
    cleanups_.Add([] { ncrypt::SetDamagedKeyHandler(nullptr); });
  }

  // The IPC service, with the permanent identifier the attester's address
  // carries; with session helpers users are registered from sessions.
  void NewIPCService() {
    uriIdentifier_ = attester::PermanentIdentifierFromURI(s_.Attester);
    ipcsrv::Dependencies deps;
    deps.default_path = [] { return endpoint::DefaultPath(); };
    deps.host_info = [env = env_] { return HostInfoOf(env); };
    deps.certificate_info = [](const ::corvane::Endpoint& e) {
      return endpoint::GetCertificateInfo(&e);
    };
    deps.session_certificate_info = [](const ::corvane::Endpoint& e, const std::string& session) {
      auto dir = agent::userSessionPath(session);
      if (!dir.ok()) return endpoint::GetCertificateInfo(&e);
      return endpoint::GetCertificateInfo(&e, {endpoint::WithDefaultPath(*dir)});
    };
    service_ = ipcsrv::Service::New(uriIdentifier_, log_,
                                    std::make_shared<IPCBroadcaster>(broadcaster_), o_.logsDB,
                                    std::move(deps));
    if (o_.sessionHelpers) service_->RegisterUsersFromSessions();
  }

  // With an IPC address: the IPC server task, then the bootstrap request
  // over IPC or from the interactive login, and the addresses rebuilt from
  // it. Without one, neither wait happens.
  base::Error ServeIPCAndBootstrap() {
    if (s_.IPC.empty()) return {};
    KLEV_TRY(StartIPCServer());
    auto request = AwaitBootstrap();
    if (!request.ok()) return request.error();
    if (*request) KLEV_TRY(ApplyBootstrapRequest(**request));
    return {};
  }

  // The platform key manager, closed once every task has returned.
  base::Error BuildKeyManager() {
    // The device the key manager's address names (the flag's, or a
    // software TPM found in the run folder) is the one its key storage
    // reaches as well.
    storeDevice_.UseDeviceOf(s_.KMS);
    auto kms = platform::KMS(logware::ContextWithLogger(current_, log_), s_.KMS);
    if (!kms.ok()) return FailWith(log_, "failed creating platform KMS", kms.error());
    store_ = *kms;
    cleanups_.Add([store = store_] { (void)store->Close(); });
    return {};
  }

  // The endpoint-reload server task and its client, the agent's root
  // reloader, unless the reloader is disabled.
  base::Error StartReloader() {
    if (s_.DisableReloader) return {};
    if (s_.IPC.empty()) return base::MakeError<flags::RequiredError>("ipc");
    if (s_.Reloader.empty()) return base::MakeError<flags::RequiredError>("reloader");
    auto ipcClient = ipc::NewClient(s_.IPC);
    if (!ipcClient.ok()) return FailWith(log_, "failed initializing IPC client", ipcClient.error());
    auto reloadClient = reloader::NewClient(s_.Reloader, ::getuid());
    if (!reloadClient.ok())
      return FailWith(log_, "failed creating endpoint reloader client", reloadClient.error());
    rootReloader_ = std::make_shared<RootReloader>(*reloadClient);
    reloadsrv::AgentClientPtr agentClient(std::move(*ipcClient));
    group_.Go(Guarded(log_, [agentClient, store = store_, addr = s_.Reloader,
                             log = log_](const base::Context& c) -> base::Error {
      reloadsrv::Serve(c, agentClient, store, addr,
                       {reloadsrv::WithLogger(log.With("logger", "reloadsrv"))});
      log.Warn("reloader exited");
      return base::New("reloader exited");
    }));
    return {};
  }

  // The device attester, with the old keys of a cleanup attester removed.
  base::Error NewAttester() {
    auto att = attester::New(s_.Attester, {attester::WithLogger(log_.With("logger", "attester")),
                                           attester::WithContext(current_)});
    if (!att.ok()) return FailWith(log_, "failed creating attester", att.error());
    attester_ = *att;
    cleanups_.Add([attester = attester_] { (void)attester->Close(); });
    // Before the clean-up: the login needs to know what this device held,
    // and the clean-up must leave the key of the stored identity.
    auto stored = storedIdentity(
        *store_, attester_->PermanentIdentifier().empty() ? s_.PermanentIdentifier
                                                          : attester_->PermanentIdentifier());
    heldIdentity_ = stored.has_value();
    const bool valid =
        stored && x509::Time::From(std::chrono::system_clock::now()) < stored->chain.front().NotAfter;
    if (stored && !valid) {
      identityExpired_ = true;
      log_.Warn("the agent identity certificate expired while the agent was stopped; booting from "
                "the cached configuration and requesting a new identity. If the control plane "
                "refuses the spent bootstrap token, write a fresh one to the token file: the next "
                "login attempt takes it",
                "notAfter", base::FormatRFC3339(stored->chain.front().NotAfter.ToBase()));
    }
    if (auto* k = dynamic_cast<attester::IdentityKeyAttester*>(attester_.get())) {
      log_.Info("cleaning old keys ...");
      std::vector<std::string> keep;
      if (stored) keep.push_back(stored->keyName);
      if (base::Error err = k->CleanupKeeping(current_, keep))
        log_.Error("failed cleaning keys", "error", err.Message());
      if (valid) {
        if (base::Error err =
                k->ResumeIdentity(current_, stored->keyName, stored->chain.front().PublicKey)) {
          log_.Warn("could not take up the stored agent identity key; requesting a new identity",
                    "key", stored->keyName, "error", err.Message());
        } else {
          log_.Info("resuming the stored agent identity certificate", "key", stored->keyName,
                    "notAfter", base::FormatRFC3339(stored->chain.front().NotAfter.ToBase()));
          identityChain_ = stored->chain;
        }
      }
    } else if (auto* c = dynamic_cast<attester::CleanupAttester*>(attester_.get())) {
      log_.Info("cleaning old keys ...");
      if (base::Error err = c->Cleanup(current_))
        log_.Error("failed cleaning keys", "error", err.Message());
    }
    return {};
  }

  // The agent's permanent identifier: the attester's, else the settings'.
  base::Error SettlePermanentIdentifier() {
    permanentIdentifier_ = attester_->PermanentIdentifier();
    if (permanentIdentifier_.empty()) permanentIdentifier_ = s_.PermanentIdentifier;
    if (permanentIdentifier_.empty())
      return base::MakeError<flags::RequiredError>("permanent-identifier");
    return {};
  }

  // The start configuration with its bootstrap-token generator, and a
  // first token when none is given.
  base::Error BuildStartConfig() {
    statePath_ = (std::filesystem::path(s_.AgentPath) / "state.json").string();
    cfg_.CacheFile = agent::CacheFileFor(statePath_);
    cfg_.Token = s_.Token;
    cfg_.TokenFile = s_.TokenFile;
    // A generator these flags can never run would take the place of the
    // given token on every retry: then the given token is all there is.
    if (base::Error err =
            command::CheckBootstrapTokenSettings(attester_.get(), s_.BootstrapToken())) {
      if (s_.Token.empty() && s_.TokenFile.empty())
        return FailWith(log_, "failed generating bootstrap token", err);
      log_.Debug(
          "bootstrap tokens cannot be minted with these flags; every login sends the given token",
          "reason", err.Message());
    } else {
      cfg_.TokenGenerator = [attester = attester_, store = store_,
                             settings = s_.BootstrapToken()](
                                const base::Context& c) -> base::Result<std::string> {
        return command::GenerateBootstrapToken(c, attester, store, settings);
      };
    }
    cfg_.HoldsIdentity = [heldIdentity = heldIdentity_](const base::Context&) {
      return heldIdentity;
    };
    cfg_.Register = s_.Register;
    cfg_.PermanentIdentifier = permanentIdentifier_;
    cfg_.Contacts = s_.Contact;
    cfg_.Attester = attester_;

    if (cfg_.TokenGenerator && cfg_.Token.empty() && cfg_.TokenFile.empty() &&
        cfg_.ConfigFile.empty()) {
      auto token = cfg_.TokenGenerator(current_);
      if (token.ok())
        cfg_.Token = *token;
      else
        log_.Warn("failed generating bootstrap token; will retry after boot", "error",
                  token.error().Message());
    }
    return {};
  }

  // The agent's start context, then the Agent, handed to the IPC service:
  // from now on every IPC call is served.
  base::Error NewAgent() {
    auto startCtx = agent::Context(current_, log_, &env_, cfg_);
    if (!startCtx.ok())
      return FailWith(log_, "failed initializing agent context", startCtx.error());
    current_ = *startCtx;

    agent_ = agent::New(permanentIdentifier_, attester_, store_, statePath_, notify::Noop(), log_,
                        broadcaster_, std::make_shared<const environment::Environment>(env_),
                        rootReloader_, events_);
    if (!identityChain_.empty()) agent_->SetIdentityChain(identityChain_);
    if (identityExpired_) agent_->NoteIdentityExpiredAtStart();
    if (o_.sessionHelpers)
      agent_->UseSessionHelpers({.Executable = o_.sessionHelpers->executable,
                                 .Args = o_.sessionHelpers->args,
                                 .Events = o_.sessionHelpers->events});
    service_->SetAgent(agent_);
    return {};
  }

  // With an SSH agent address: the SSH agent, its key, and its task; the
  // current context carries it from now on.
  base::Error StartSSHAgent() {
    if (s_.SSHAgent.empty()) return {};
    if (base::Error err = localsocket::Cleanup(s_.SSHAgent))
      return base::Errorf("failed cleaning up existing ssh-agent socket at %q: %w", s_.SSHAgent,
                          err);
    sshAgent_ = std::make_shared<ssh::Agent>(log_.With("logger", "ssh-agent"),
                                             std::make_shared<ssh::Keyring>());
    current_ = WithSSHAgents(current_, sshAgent_, nullptr);
    if (!s_.SSHKey.empty()) {
      auto key = ssh::CreateAgentKey(current_, s_.SSHKey);
      if (!key.ok())
        return base::Errorf("failed creating ssh key with uri %q: %w", uri::Redact(s_.SSHKey),
                            key.error());
      KLEV_TRY(sshAgent_->keyring().Add(*key));
    }
    group_.Go(Guarded(log_, [sshAgent = sshAgent_, addr = s_.SSHAgent,
                             log = log_](const base::Context& c) -> base::Error {
      base::Error err = UnlessEnded(c, sshAgent->Listen(c, addr));
      if (err) log.Error("ssh agent exited with error", "error", err.Message());
      return err;
    }));
    return {};
  }

  // With a VPN key agent path: the SSH agent of its own that serves the
  // machine's VPN endpoints' TPM keys to strongSwan, never to SSH clients,
  // and its task; the current context carries it from now on, and the VPN
  // profiles of this process name its socket. Then the IPC server hands
  // both SSH agents to the machine's reloader login and to renewals.
  base::Error StartVPNKeyAgent() {
    vpn::SetKeyAgentSocket(s_.VPNKeyAgent);
    if (!s_.VPNKeyAgent.empty()) {
      // strongSwan opens the socket from its own folder: a relative path
      // would name another file there.
      if (!std::filesystem::path(s_.VPNKeyAgent).is_absolute())
        return base::Errorf("the vpn-key-agent socket %q is not an absolute path", s_.VPNKeyAgent);
      if (base::Error err = localsocket::Cleanup(s_.VPNKeyAgent))
        return base::Errorf("failed cleaning up existing vpn-key-agent socket at %q: %w",
                            s_.VPNKeyAgent, err);
      auto agent = std::make_shared<ssh::Agent>(log_.With("logger", "vpn-key-agent"),
                                                std::make_shared<ssh::Keyring>());
      vpnKeys_ = std::make_shared<VPNKeys>(agent, keyStoreSigners());
      current_ = WithSSHAgents(current_, nullptr, vpnKeys_);
      group_.Go(Guarded(log_, [agent, addr = s_.VPNKeyAgent,
                               log = log_](const base::Context& c) -> base::Error {
        base::Error err = UnlessEnded(c, agent->Listen(c, addr));
        if (err) log.Error("vpn key agent exited with error", "error", err.Message());
        return err;
      }));
    }
    if (sshAgent_ || vpnKeys_) service_->SetSSHAgent(std::make_shared<IPCSSHAgent>(sshAgent_, vpnKeys_));
    return {};
  }

  // The run-loop task and the shutdown monitor, which stops the run loop
  // when the group's context ends first.
  void StartRunLoop() {
    base::Event runnerDone;
    group_.Go(Guarded(log_, [a = agent_, runnerDone, current = current_,
                             log = log_](const base::Context& c) -> base::Error {
      // The start context carries what the run loop needs; it ends with the
      // group's.
      (void)c;
      base::Error err = a->Run(current);
      runnerDone.Set();
      if (err)
        log.Error("runner exited with error", "error", err.Message());
      else
        log.Debug("runner exited; channel closed");
      return err;
    }));
    group_.Go([a = agent_, runnerDone, bootCtx = ctx_,
               log = log_](const base::Context& c) -> base::Error {
      log.Debug("shutdown monitor started");
      base::Event wake;
      auto done = c.Done();
      uint64_t s1 = done.Subscribe([wake] { wake.Set(); });
      uint64_t s2 = runnerDone.Subscribe([wake] { wake.Set(); });
      // While it waits, the monitor hands back to the system what the boot
      // and bursts of work (connections, renewals) left free in the
      // allocator.
      TrimWhileRunning(wake, a->Ready(), kTrimInterval, [] { ::malloc_trim(0); });
      done.Unsubscribe(s1);
      runnerDone.Unsubscribe(s2);
      if (!runnerDone.IsSet()) {
        base::Error cause = base::Cause(bootCtx);
        log.Warn("parent context invalidated; shutting down runner ...", "error",
                 c.Err() ? c.Err().Message() : std::string(), "cause",
                 cause ? cause.Message() : std::string());
        a->Shutdown();
      }
      log.Debug("shutdown monitor stopped");
      return {};
    });
  }

  // With a PKCS#11 path: the PKCS#11 server task, its connections held
  // until the agent is ready.
  base::Error StartPKCS11() {
    if (s_.PKCS11.empty()) return {};
    if (base::Error err = localsocket::Cleanup(s_.PKCS11))
      return base::Errorf("failed cleaning up existing PKCS#11 socket at %q: %w", s_.PKCS11, err);
    auto keyStore = keyStoreSigners();
    auto provider = std::make_shared<pkcs11server::Provider>(
        agent_, std::vector<pkcs11server::Option>{
                    pkcs11server::WithLogger(log_.With(pkcs11server::LoggerNameAttr())),
                    pkcs11server::WithReadyGate(agent_->Ready(), kPKCS11ReadyWait),
                    pkcs11server::WithKeyStoreSigners(
                        [keyStore](const ::corvane::Endpoint& ep, const x509::Certificate& leaf) {
                          return keyStore->Find(ep, leaf);
                        })});
    group_.Go(Guarded(log_, [provider, path = s_.PKCS11,
                             log = log_](const base::Context& c) -> base::Error {
      base::Error err = UnlessEnded(c, provider->Listen(c, path));
      if (err) log.Error("pkcs11 server exited with error", "error", err.Message());
      return err;
    }));
    return {};
  }

  // "agent boot complete" with what the agent runs with.
  void LogBootComplete() {
    std::string kind;
    if (auto t = attester::GetType(s_.Attester); t.ok()) kind = attester::String(*t);
    log_.Info("agent boot complete", "service.instance.id", telemetry::InstanceID(), "kms",
              RedactURI(s_.KMS), "attester", RedactURI(s_.Attester), "permanentIdentifer",
              permanentIdentifier_, "attester", kind, "stateFile", statePath_, "klevPath",
              klevca::BasePath());
  }

 private:
  // Removes a stale socket at the IPC address and starts the IPC server
  // task: the calls that need no agent are served from now on.
  base::Error StartIPCServer() {
    if (base::Error err = localsocket::Cleanup(s_.IPC)) {
      log_.Error("failed cleaning up existing IPC socket", "addr", s_.IPC, "error", err.Message());
      return base::Errorf("failed cleaning up existing IPC socket at %q: %w", s_.IPC, err);
    }
    group_.Go(Guarded(log_, [service = service_, addr = s_.IPC,
                             log = log_](const base::Context& c) -> base::Error {
      base::Error err = UnlessEnded(c, service->Serve(c, addr));
      if (err) log.Error("ipc server exited with error", "error", err.Message());
      return err;
    }));
    return {};
  }

  // The bootstrap request a Bootstrap call over IPC delivers, or the
  // interactive login's; none when neither is asked for.
  base::Result<std::optional<::corvane::BootstrapRequest>> AwaitBootstrap() {
    if (s_.IPCBootstrap) {
      auto req = service_->WaitBootstrap(current_);
      if (!req.ok()) return FailWith(log_, "failed waiting for bootstrap", req.error());
      return std::optional<::corvane::BootstrapRequest>(*req);
    }
    if (!s_.Login) return std::optional<::corvane::BootstrapRequest>();
    if (s_.Team.empty()) {
      log_.Error("`team` is required when `login` is provided");
      return base::MakeError<flags::RequiredError>("team");
    }
    if (s_.LoginDomain.empty()) {
      log_.Error("`login-domain` is required when `login` is provided");
      return base::MakeError<flags::RequiredError>("login-domain");
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
      return FailWith(log_, "failed retrieving host name", base::New(std::strerror(errno)));
    auto req = login::Run(current_, s_.LoginDomain, s_.Team, uriIdentifier_, host,
                          {login::WithLogger(log_.With("logger", "login")),
                           login::WithStdout(out_)});
    if (!req.ok()) return FailWith(log_, "failed logging in", req.error());
    return std::optional<::corvane::BootstrapRequest>(*req);
  }

  // Takes the request's settings and rebuilds the addresses from them; the
  // IPC service keeps the permanent identifier it was made with.
  base::Error ApplyBootstrapRequest(const ::corvane::BootstrapRequest& request) {
    ApplyBootstrap(s_, request);
    auto uri = command::AttesterURI(current_, log_, &env_, s_.AttesterURI(), noConfigFile_);
    if (!uri.ok())
      return FailWith(log_, "failed re-constructing the attester KMS URI", uri.error());
    s_.Attester = *uri;
    if (s_.KMS.empty()) {
      auto kms = command::KMSURI(current_, log_, &env_, s_.AttesterURI(), noConfigFile_);
      if (!kms.ok()) return FailWith(log_, "failed re-constructing the KMS URI", kms.error());
      s_.KMS = *kms;
    }
    return {};
  }

  const base::Context& ctx_;
  std::ostream& out_;
  const options& o_;
  flags::Start& s_;
  const environment::Environment& env_;
  const slog::Logger& log_;
  Cleanups& cleanups_;
  base::TaskGroup& group_;

  base::Context current_;
  const agent::Config noConfigFile_;
  std::shared_ptr<broadcast::Broadcaster> broadcaster_;
  std::shared_ptr<osevent::Writer> events_;
  std::string uriIdentifier_;
  std::shared_ptr<ipcsrv::Service> service_;
  platform::TPMDeviceChoice storeDevice_{""};
  std::shared_ptr<platformkms::KMS> store_;
  std::shared_ptr<agent::ReloaderClient> rootReloader_;
  std::shared_ptr<attester::Attester> attester_;
  bool heldIdentity_ = false;
  // The stored identity had expired at the start.
  bool identityExpired_ = false;
  // The stored identity chain the attester signs with again, if any.
  std::vector<x509::Certificate> identityChain_;
  std::string permanentIdentifier_;
  std::string statePath_;
  agent::Config cfg_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<ssh::Agent> sshAgent_;
  std::shared_ptr<endpoint::VPNKeyAgent> vpnKeys_;
  std::shared_ptr<platformkms::KeyStoreSigners> keyStore_;

  // The keys this process's own reload service makes in the key store, one
  // lookup for the PKCS#11 provider and the SSH agent for VPN keys.
  std::shared_ptr<platformkms::KeyStoreSigners> keyStoreSigners() {
    if (!keyStore_) keyStore_ = std::make_shared<platformkms::KeyStoreSigners>(store_);
    return keyStore_;
  }
};

// The boot's steps from the task group on, in boot order; waited tells
// whether they got as far as waiting for the group, whose result they then
// return.
base::Error RunTasks(const base::Context& ctx, std::ostream& out, const options& o,
                     flags::Start& s, const environment::Environment& env,
                     const slog::Logger& log, Cleanups& cleanups, base::TaskGroup& group,
                     bool& waited) {
  Steps steps(ctx, out, o, s, env, log, cleanups, group);
  KLEV_TRY(steps.BuildAddresses());
  steps.OpenEvents();
  steps.NewIPCService();
  KLEV_TRY(steps.ServeIPCAndBootstrap());
  KLEV_TRY(steps.BuildKeyManager());
  KLEV_TRY(steps.StartReloader());
  KLEV_TRY(steps.NewAttester());
  KLEV_TRY(steps.SettlePermanentIdentifier());
  KLEV_TRY(steps.BuildStartConfig());
  KLEV_TRY(steps.NewAgent());
  KLEV_TRY(steps.StartSSHAgent());
  KLEV_TRY(steps.StartVPNKeyAgent());
  steps.StartRunLoop();
  KLEV_TRY(steps.StartPKCS11());
  steps.LogBootComplete();

  waited = true;
  return group.Wait();
}

}  // namespace

void TrimWhileRunning(const base::Event& done, const base::Event& ready,
                      std::chrono::milliseconds interval, const std::function<void()>& trim) {
  // Ticks wait on readyOrDone until readiness, then on done alone.
  base::Event readyOrDone;
  uint64_t s1 = done.Subscribe([readyOrDone] { readyOrDone.Set(); });
  uint64_t s2 = ready.Subscribe([readyOrDone] { readyOrDone.Set(); });
  while (!readyOrDone.WaitFor(interval)) trim();
  done.Unsubscribe(s1);
  ready.Unsubscribe(s2);
  if (done.IsSet()) return;
  trim();
  while (!done.WaitFor(interval)) trim();
}

void ApplyBootstrap(flags::Start& s, const ::corvane::BootstrapRequest& request) {
  s.IPCBootstrap = false;
  s.Login = false;
  s.Team = request.team();
  s.Token = request.token();
  s.CAURL = request.ca_url();
  s.Fingerprint = request.fingerprint();
  s.APIURL = request.api_url();
  s.AttestationCAURL = request.attestation_ca_url();
  s.AttestationCASlug = request.attestation_ca_slug();
  s.IdentityToken = request.identity_token();
}

std::string RedactURI(std::string_view text) {
  static const char* const kSecretKeys[] = {"ott", "pin", "pin-value", "password"};
  auto isSep = [](char c) { return c == ':' || c == ';' || c == '&' || c == '?'; };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A pair starts after a separator; its key runs to '='.
    size_t end = i;
    while (end < text.size() && text[end] != '=' && !isSep(text[end])) ++end;
    std::string_view key = text.substr(i, end - i);
    out.append(key);
    i = end;
    if (i >= text.size()) break;
    if (text[i] != '=') {
      out += text[i++];
      continue;
    }
    out += '=';
    ++i;
    size_t valueEnd = i;
    while (valueEnd < text.size() && text[valueEnd] != ';' && text[valueEnd] != '&' &&
           text[valueEnd] != '?')
      ++valueEnd;
    bool secret = false;
    for (const char* k : kSecretKeys) secret = secret || key == k;
    if (secret && valueEnd > i)
      out += "REDACTED";
    else
      out.append(text.substr(i, valueEnd - i));
    i = valueEnd;
  }
  return out;
}

Option WithLogger(slog::Logger logger) {
  return [logger = std::move(logger)](options& o) { o.logger = logger; };
}

Option WithLogsDB(memslog::DBPtr db) {
  return [db = std::move(db)](options& o) { o.logsDB = db; };
}

Option WithOSEvents(std::shared_ptr<osevent::Writer> writer) {
  return [writer = std::move(writer)](options& o) { o.osEvents = writer; };
}

Option WithSessionHelpers(SessionHelperConfig config) {
  return [config = std::move(config)](options& o) { o.sessionHelpers = config; };
}

base::Error FromStartFlags(const base::Context& ctx, std::ostream* out, std::vector<Option> opts,
                           flags::Start s) {
  options o;
  std::ostream discard(nullptr);
  std::ostream& sink = out ? *out : discard;

  auto tracer = otelware::Tracer(trace::GetTracerProvider(), kTracerName, otelware::kVersion);
  auto [spanCtx, span] = tracer->Start(ctx, "FromStartFlags", {});
  span->SetAttributes({
      trace::String("flags.api-url", s.APIURL),
      trace::String("flags.ca-url", s.CAURL),
      trace::String("flags.certificate", s.Certificate),
      trace::String("flags.fingerprint", s.Fingerprint),
      trace::Bool("flags.login", s.Login),
      trace::String("flags.login-domain", s.LoginDomain),
      trace::String("flags.kms", RedactURI(s.KMS)),
      trace::String("flags.ipc", s.IPC),
      trace::String("flags.team", s.Team),
      trace::String("flags.tpm-device", s.TPMDevice),
      trace::String("flags.tpm-storeage-directory", s.TPMStorageDirectory),
  });

  base::Error err;
  try {
    for (const Option& opt : opts) opt(o);
    err = Run(spanCtx, sink, o, s);
  } catch (const std::exception& e) {
    Crashed(o.logger.value_or(slog::Logger()), e.what());
  } catch (...) {
    Crashed(o.logger.value_or(slog::Logger()), "unknown exception");
  }
  otelware::EndSpan(span, &err);
  return err;
}

}  // namespace klev::boot
