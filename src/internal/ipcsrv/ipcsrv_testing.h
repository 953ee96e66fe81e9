// Test doubles of what the IPC server talks to: an agent, a broadcaster,
// and a Python gRPC client driven line by line.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "testing/cpp/child.h"
#include "internal/testenv/paths.h"


namespace klev::ipcsrv::testing {

using Child = testproc::Child;

// Generates the Python modules of the schema files into dir, for
// testdata/ipc_client.py (the test target defines KLEV_PROTOC and
// KLEV_GRPC_PYTHON_PLUGIN); false when protoc fails.
#if defined(KLEV_PROTOC) && defined(KLEV_GRPC_PYTHON_PLUGIN)
inline bool GeneratePythonStubs(const std::string& dir) {
  // protoc writes modules only for the files named on its command line, not for what they import.
  // A schema that one of these imports has to be listed too, or the generated Python fails at
  // import.
  static const char* const kSchemaFiles[] = {
      "buf/validate/validate.proto", "pagination/pagination.proto", "inventory/platforms.proto",
      "inventory/inventory.proto",   "corvane/config.proto",        "corvane/corvane.proto",
      "corvane/admin.proto",         "corvane/ipc.proto",           "memslog/memslog.proto"};
  // protoc does not create its output directory, so it must exist before the run. This overload
  // throws on failure, so that case does not come back as false.
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {KLEV_PROTOC, (std::string("-I") + KLEV_SOURCE_DIR + "/src/rpc/proto"),
                                   "--python_out=" + dir, "--grpc_python_out=" + dir,
                                   std::string("--plugin=protoc-gen-grpc_python=") +
                                       KLEV_GRPC_PYTHON_PLUGIN};
  for (const char* f : kSchemaFiles) argv.push_back(f);
  Child protoc(argv);
  if (!protoc.started()) return false;
  protoc.CloseInput();
  // The output is read to its end before the wait, since a child blocked on a full pipe would
  // never exit.
  protoc.ReadAll();
  return protoc.Wait() == 0;
}
#endif

// The Python client of testdata/ipc_client.py, as root or as another user.
class PyClient {
 public:
  PyClient(const std::string& stubs, const std::string& socket, std::optional<uid_t> as = {})
      : child_(Argv(stubs, {socket}, as)) {}
  // With as = 1000 the command becomes setpriv --reuid=1000 --regid=1000 --clear-groups --
  // python3, the script, stubs and args. The group id is taken to equal the user id, and changing
  // ids this way needs a privileged test process. Without as, the client runs as the test's own
  // user.
  static std::vector<std::string> Argv(const std::string& stubs, std::vector<std::string> args,
                                       std::optional<uid_t> as) {
    std::vector<std::string> argv;
    if (as) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*as),
              "--regid=" + std::to_string(*as), "--clear-groups", "--"};
    }
    argv.push_back("/usr/bin/python3");
    argv.push_back((std::string(KLEV_SOURCE_DIR) + "/src/internal/ipcsrv/testdata/ipc_client.py"));
    argv.push_back(stubs);
    for (auto& a : args) argv.push_back(a);
    return argv;
  }
  bool started() const { return child_.started(); }
  // Client and test move in lockstep: one line of JSON out, one line back. dump() without an
  // indent escapes newlines inside strings, so a command stays on one line. There is no lock, so
  // two threads must not share a client. Failures of the exchange come back as a "code", like an
  // answer, and do not throw.
  nlohmann::json Do(const nlohmann::json& cmd) {
    if (!child_.WriteLine(cmd.dump())) return {{"code", "NO_CLIENT"}};
    auto line = child_.ReadLine();
    // With exceptions switched off, bad JSON gives a discarded value. An empty line is bad JSON
    // too and ends as BAD_ANSWER with empty details.
    auto got = nlohmann::json::parse(line, nullptr, false);
    if (got.is_discarded()) return {{"code", "BAD_ANSWER"}, {"details", line}};
    return got;
  }
  nlohmann::json Call(const std::string& method, nlohmann::json req = nlohmann::json::object(),
                      nlohmann::json md = nlohmann::json::array(), double timeout = 10) {
    return Do({{"m", method}, {"req", req}, {"md", md}, {"timeout", timeout}});
  }

 private:
  Child child_;
};

// A broadcaster whose events the test publishes.
class FakeBroadcaster final : public Broadcaster {
 public:
  // The queue is registered before Listen returns, so an event published after that is offered to
  // it. queues_ keeps a reference for the broadcaster's whole life, also after the listener has
  // gone.
  EventQueue Listen(const base::Context& ctx) override {
    auto q = std::make_shared<base::Channel<EventPtr>>(8);
    {
      std::lock_guard lock(mu_);
      queues_.push_back(q);
    }
    // Closed once the listener's context ends.
    std::weak_ptr<base::Channel<EventPtr>> weak = q;
    auto done = ctx.Done();
    done.Subscribe([weak] {
      if (auto q = weak.lock()) q->Close();
    });
    // Covers a context that ended before the subscription, whatever Subscribe does in that case.
    // Close may then run twice on the same queue.
    if (ctx.IsDone()) q->Close();
    return q;
  }
  // Listeners share one immutable copy of the event. The result of TrySend is ignored: an event
  // that a queue does not take is lost to that listener, and the test is not held up.
  void Publish(const ::corvane::Event& e) {
    auto ev = std::make_shared<const ::corvane::Event>(e);
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->TrySend(ev);
  }
  // Closed queues stay in queues_, so the count has to ask each one instead of using the size.
  int Listeners() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& q : queues_)
      if (!q->Closed()) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Channel<EventPtr>>> queues_;
};

// An agent with scripted state. Safe from any thread.
class FakeAgent final : public agent::Interface {
 public:
  // Guards the plain fields below; passes_wait is atomic and is read without it. It is not
  // recursive: code that holds it, such as the function given to Locked, must not call a method
  // that takes it.
  std::mutex mu;
  config::ConfigurationPtr config;
  agent::StatusesBySession statuses;
  std::map<std::string, std::string> sessions;  // user name -> SID
  std::map<std::string, std::shared_ptr<keys::Signer>> signers;  // the machine's, by id
  // Session -> id -> the key a user's runtime holds.
  std::map<std::string, std::map<std::string, std::shared_ptr<keys::Signer>>> session_signers;
  // Filled before RenewEndpoint makes its checks, so a renewal that then fails is listed here but
  // not in renewed.
  std::vector<std::vector<std::string>> renewed_in;  // the sessions of each renewal
  std::map<std::string, agent::X509Certificate> certificates;  // the machine's, by id
  // Session -> id -> the certificate a user's runtime holds.
  std::map<std::string, std::map<std::string, agent::X509Certificate>> session_certificates;
  std::set<std::string> ready;
  std::map<std::string, agent::ReloaderClientPtr> reloaders;
  // While set, AddReloader returns it and leaves reloaders as it was.
  base::Error add_reloader_error;
  // AddReloader and RenewSessionEndpoint wait for their context's end
  // (WaitingPass).
  std::atomic<bool> passes_wait{false};
  base::Event pass_entered;
  // Empty until a pass has ended, then the message of the context's error or "never ended". A
  // later pass overwrites it.
  std::string pass_ended;
  base::Error renew_error;
  std::vector<std::string> renewed;  // ids of the renewed endpoints
  std::vector<std::string> calls;    // Disable:..., StopRunner, ...
  bool stopped = false;
  // What f returns, read under the lock: a test reads what the server's
  // threads wrote through a client whose ordering the race checker cannot
  // see (another process, or gRPC's own threads).
  template <class F>
  auto Locked(F&& f) {
    // The plain auto return type drops references, so f's result is copied while the lock is still
    // held.
    std::lock_guard lock(mu);
    return f();
  }
  // When set, GetAgentStatus and RenewSessionEndpoint throw it.
  std::string throw_text;
  // An empty text switches the throwing off again.
  void SetThrow(std::string text) {
    std::lock_guard lock(mu);
    throw_text = std::move(text);
  }

  // With passes_wait: a pass that waits for the gate or the CA, until its
  // context ends (a while for a context that never does); the error it
  // ends with. Sets pass_entered when it begins, records pass_ended.
  base::Error WaitingPass(const base::Context& ctx) {
    // Copied under the lock and set outside it, so a test can assign a fresh event between passes.
    // This relies on copies of a base::Event sharing one state.
    base::Event entered;
    {
      std::lock_guard lock(mu);
      entered = pass_entered;
    }
    entered.Set();
    (void)ctx.Done().WaitFor(std::chrono::seconds(20));
    // The lock is taken only after the wait; holding it for up to 20 seconds would block the
    // agent's other methods and the test's own reads.
    std::lock_guard lock(mu);
    pass_ended = ctx.IsDone() ? ctx.Err().Message() : "never ended";
    return ctx.IsDone() ? ctx.Err() : base::New("never ended");
  }

  base::Error AddReloader(const base::Context& ctx, const std::string& name,
                          agent::ReloaderClientPtr client) override {
    // Tested before mu is taken, because WaitingPass locks it itself.
    if (passes_wait) return WaitingPass(ctx);
    agent::ReloaderClientPtr old;
    {
      std::lock_guard lock(mu);
      if (add_reloader_error) return add_reloader_error;
      // For a new name operator[] inserts a null pointer, so old is null and nothing is closed.
      old = reloaders[name];
      reloaders[name] = std::move(client);
    }
    // Closed after mu is released: a Close that led back into this class, for instance to
    // DeleteReloader, would deadlock on it.
    if (old) (void)old->Close();
    return {};
  }
  ::corvane::Certificate Certificate() override { return {}; }
  config::ConfigurationPtr Configuration() override {
    std::lock_guard lock(mu);
    return config;
  }
  // The call is recorded even when no reloader has that name.
  void DeleteReloader(const std::string& name) override {
    agent::ReloaderClientPtr old;
    {
      std::lock_guard lock(mu);
      calls.push_back("DeleteReloader:" + name);
      if (auto it = reloaders.find(name); it != reloaders.end()) {
        old = it->second;
        reloaders.erase(it);
      }
    }
    if (old) (void)old->Close();
  }
  base::Error DisableEndpoint(const std::string& id) override { return Toggle("Disable", id); }
  base::Error EnableEndpoint(const base::Context&, const std::string& id) override {
    return Toggle("Enable", id);
  }
  ::corvane::CertificateStatusReport GetAgentCertificateStatusReport() override { return {}; }
  // A throw passes through the lock guard, so mu is free again afterwards. A null config leaves
  // the field of the status unset.
  base::Result<::corvane::AgentStatus> GetAgentStatus() override {
    std::lock_guard lock(mu);
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
    ::corvane::AgentStatus st;
    if (config) *st.mutable_config() = *config;
    st.set_is_running(!stopped);
    return st;
  }
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context&) override {
    ::corvane::DeviceData d;
    d.set_assurance(::corvane::DeviceData::default_instance().assurance());
    return d;
  }
  std::optional<::corvane::Endpoint> GetEndpoint(const std::string& id) override {
    std::lock_guard lock(mu);
    if (config)
      for (const auto& e : config->endpoints())
        if (e.id() == id) return e;
    return std::nullopt;
  }
  std::optional<::corvane::Endpoint> GetEndpointByName(const std::string& name) override {
    std::lock_guard lock(mu);
    if (config)
      for (const auto& e : config->endpoints())
        if (e.name() == name) return e;
    return std::nullopt;
  }
  base::Result<::corvane::ManagedEndpointStatus> GetEndpointStatus(
      const std::string& id) override {
    std::lock_guard lock(mu);
    // An endpoint may be listed under several sessions; the first match in iteration order is
    // returned.
    for (const auto& [name, list] : statuses)
      for (const auto& st : list)
        if (st.endpoint().id() == id) return st;
    return agent::ErrEndpointNotFound;
  }
  base::Result<std::vector<::corvane::ManagedEndpointStatus>> GetEndpointStatuses() override {
    std::lock_guard lock(mu);
    std::vector<::corvane::ManagedEndpointStatus> all;
    // The session names are lost here, and an endpoint held in two sessions appears twice.
    for (const auto& [name, list] : statuses) all.insert(all.end(), list.begin(), list.end());
    return all;
  }
  base::Result<agent::StatusesBySession> GetEndpointStatusesBySession() override {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::shared_ptr<keys::Signer> GetSigner(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = signers.find(id);
    return it == signers.end() ? nullptr : it->second;
  }
  // A session with an entry in session_signers is answered from that entry alone. If it holds only
  // "x", asking for "y" gives null even when the machine's signers have "y".
  std::shared_ptr<keys::Signer> GetSessionSigner(const std::string& session,
                                                 const std::string& id) override {
    std::lock_guard lock(mu);
    if (auto s = session_signers.find(session); s != session_signers.end()) {
      auto it = s->second.find(id);
      return it == s->second.end() ? nullptr : it->second;
    }
    // Without an entry of their own, just the root and device sessions see the machine's keys;
    // another session gets null.
    if (session != agent::kRootReloader && session != agent::kDeviceReloader) return nullptr;
    auto it = signers.find(id);
    return it == signers.end() ? nullptr : it->second;
  }
  agent::X509Certificate GetX509Certificate(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = certificates.find(id);
    return it == certificates.end() ? agent::X509Certificate{} : it->second;
  }
  // Follows the rule of GetSessionSigner, with an empty certificate in place of null.
  agent::X509Certificate GetSessionX509Certificate(const std::string& session,
                                                   const std::string& id) override {
    std::lock_guard lock(mu);
    if (auto s = session_certificates.find(session); s != session_certificates.end()) {
      auto it = s->second.find(id);
      return it == s->second.end() ? agent::X509Certificate{} : it->second;
    }
    if (session != agent::kRootReloader && session != agent::kDeviceReloader) return {};
    auto it = certificates.find(id);
    return it == certificates.end() ? agent::X509Certificate{} : it->second;
  }
  bool HasIdentity() override { return true; }
  agent::IdentityChain Identity(const base::Context&) override { return {}; }
  bool IsEndpointReady(const std::string& id) override {
    std::lock_guard lock(mu);
    return ready.count(id) > 0;
  }
  base::Result<bool> IsRunnerStopped() override {
    std::lock_guard lock(mu);
    return stopped;
  }
  base::Result<::corvane::RenewEndpointResponse> RenewEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint) override {
    std::lock_guard lock(mu);
    // Checked ahead of renew_error, so a caller that forgets to put the configuration into the
    // context is noticed even in a test of failing renewals.
    if (!config::FromContext(ctx)) return base::New("no configuration in the context");
    if (renew_error) return renew_error;
    renewed.push_back(endpoint.id());
    ::corvane::RenewEndpointResponse r;
    // Endpoint "e1" gets "chain of e1", which lets a test tell whose answer it received.
    r.set_x509_certificate_chain("chain of " + endpoint.id());
    return r;
  }
  base::Result<::corvane::RenewEndpointResponse> RenewSessionEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint,
      const std::vector<std::string>& sessions) override {
    if (passes_wait) return WaitingPass(ctx);
    {
      // The scope ends before RenewEndpoint is called, since that locks mu again. A scripted throw
      // comes first and leaves renewed_in untouched.
      std::lock_guard lock(mu);
      if (!throw_text.empty()) throw std::runtime_error(throw_text);
      renewed_in.push_back(sessions);
    }
    return RenewEndpoint(ctx, endpoint);
  }
  // Does not look at the current state, so starting a running agent succeeds and is recorded
  // again.
  base::Error StartRunner() override {
    std::lock_guard lock(mu);
    calls.push_back("StartRunner");
    stopped = false;
    return {};
  }
  base::Error StopRunner() override {
    std::lock_guard lock(mu);
    calls.push_back("StopRunner");
    stopped = true;
    return {};
  }
  std::map<std::string, std::string> UserSessionSIDs() override {
    std::lock_guard lock(mu);
    return sessions;
  }

 private:
  // Records a call such as "Disable:e1" only when some session has a status for that id. The
  // status itself is not changed.
  base::Error Toggle(const char* what, const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& [name, list] : statuses)
      for (const auto& st : list)
        if (st.endpoint().id() == id) {
          calls.push_back(std::string(what) + ":" + id);
          return {};
        }
    return agent::ErrEndpointNotFound;
  }
};

// A software key of the kind: "ed25519", "P-256", "P-384", "P-521", "rsa".
inline std::shared_ptr<keys::Signer> NewKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (kind == "rsa") {
    // The bit count is read through a variable argument list as a size_t, so the cast matters: a
    // plain int there would be undefined behaviour.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  } else {
    // Any other kind is handed to OpenSSL as the curve name.
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  }
  auto key = keys::PrivateKey::FromEVP(k);
  // Drops this function's reference, so the key made by FromEVP has to hold its own.
  EVP_PKEY_free(k);
  return key;
}

inline std::string PublicPEM(const keys::Signer& s) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, s.Public().get());
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(n));
  BIO_free(bio);
  return pem;
}

}  // namespace klev::ipcsrv::testing
