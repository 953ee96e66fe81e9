// For tests of reloader logins and user runtimes: an agent with an
// identity of its own, endpoint managers that sign at once and reload
// through the reloader they were built for, a recording event log, gRPC
// endpoint-reloader servers on UNIX sockets that record their calls and
// fail on demand, and logind sessions the test changes.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keyutil/keyutil.h"
#include "internal/platform/usersession/usersession.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/context.h"
#include "pkg/endpoint/testing_test.h"
#include "rpc/corvane/service.h"

namespace klev::agent::testing {

// Template and parent are the same certificate, so it is signed with its own new key. That key is
// dropped on return and the caller gets the certificate alone. The serial is 77 on every call: two
// certificates from here differ in key but not in serial number, so code that compares serials
// takes them for the same one.
inline x509::Certificate SelfSigned(const std::string& cn) {
  auto signer = *keyutil::GenerateSigner("EC", "P-256", 0);
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(77);
  t.Subject.CommonName = cn;
  t.Issuer.CommonName = cn;
  // The start lies an hour back, so the certificate is already valid when the agent reads it, and
  // 90 days remain after that.
  t.NotBefore = x509::Time::From(std::chrono::system_clock::now() - std::chrono::hours(1));
  t.NotAfter = x509::Time::From(std::chrono::system_clock::now() + std::chrono::hours(24 * 90));
  auto der = x509::CreateCertificate(t, t, signer->Public(), *signer);
  EXPECT_TRUE(der.ok()) << der.error().Message();
  auto c = x509::ParseCertificate(*der);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// The three severities go into one list, and the message is dropped, so a test can check which ids
// were written and in what order, but not at which level.
class RecordingEvents final : public osevent::Writer {
 public:
  base::Error Close() override { return {}; }
  void Error(osevent::ID id, std::string_view) override { Add(id); }
  void Info(osevent::ID id, std::string_view) override { Add(id); }
  void Warning(osevent::ID id, std::string_view) override { Add(id); }
  std::vector<osevent::ID> Take() {
    std::lock_guard l(mu_);
    // The exchange empties the list under the lock, so an event that arrives at the same time
    // lands either in this result or in the next one, not in both. A second Take tells only what
    // came after the first.
    return std::exchange(ids_, {});
  }

 private:
  void Add(osevent::ID id) {
    std::lock_guard l(mu_);
    ids_.push_back(id);
  }
  std::mutex mu_;
  std::vector<osevent::ID> ids_;
};

// A management-service client that keeps the status pushes.
class RecordingPushes final : public client::Client {
 public:
  base::Error PushStatus(const base::Context&, const ::corvane::PushStatusRequest& req) override {
    std::lock_guard l(mu_);
    pushes_.push_back(req);
    return {};
  }
  std::vector<::corvane::PushStatusRequest> Take() {
    std::lock_guard l(mu_);
    // As with the events, taking empties the list, so a test can check one pass at a time.
    return std::exchange(pushes_, {});
  }
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context&) override {
    return ::corvane::DeviceData();
  }
  // Fails on purpose: the configuration of these tests travels in the context that LoginTest::Ctx
  // builds, not through the client.
  base::Result<::corvane::Configuration> GetConfiguration(const base::Context&) override {
    return base::New("not here");
  }
  base::Result<std::shared_ptr<client::ConfigurationChannel>> GetConfigurationCh(
      const base::Context&, base::Duration, std::vector<client::ErrorCallback>) override {
    return base::New("not here");
  }
  base::Error PushHealth(const base::Context&, const ::corvane::PushHealthRequest&) override {
    return {};
  }
  // Succeeds without leaving a record. PushStatus is the one call of this client that a test can
  // look at afterwards.
  base::Error Login(const base::Context&, const std::string&, const ::corvane::Registration*,
                    base::Time) override {
    return {};
  }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Error Register(const base::Context&, const std::string&, const ::corvane::Registration&,
                       base::Time) override {
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<::corvane::PushStatusRequest> pushes_;
};

// An endpoint-reloader server of the tests: it records "<method> <id>" for
// every call and answers Internal for the ids in fail.
class RecordingReloadServer final : public klev::corvane::EndpointReloaderServer {
 public:
  grpc::Status Reload(grpc::ServerContext*, const ::corvane::RequestByEndpointID* req,
                      ::corvane::ReloadResponse*) override {
    return Note("Reload", req->id());
  }
  grpc::Status Check(grpc::ServerContext*, const ::corvane::RequestByEndpointID* req,
                     ::corvane::EndpointHealthReportsResponse*) override {
    return Note("Check", req->id());
  }
  grpc::Status CreateCertificateRequest(grpc::ServerContext*,
                                        const ::corvane::CreateCertificateRequestRequest* req,
                                        ::corvane::CreateCertificateRequestResponse*) override {
    return Note("CreateCertificateRequest", req->endpoint_id());
  }
  grpc::Status StoreCertificate(grpc::ServerContext*, const ::corvane::StoreCertificateRequest*,
                                ::corvane::StoreCertificateResponse*) override {
    // This request has no id noted, so the record reads "StoreCertificate " with a trailing space,
    // and FailFor("") is what makes it fail.
    return Note("StoreCertificate", "");
  }
  grpc::Status ReloadWorkload(grpc::ServerContext*, const ::corvane::ReloadWorkloadRequest* req,
                              ::corvane::ReloadWorkloadResponse*) override {
    return Note("ReloadWorkload", req->workload_id());
  }

  // The id stays in the set for the server's lifetime and applies to each method that notes it, be
  // it an endpoint id or a workload id. Calls answered before this one are not affected.
  void FailFor(std::string id) {
    std::lock_guard l(mu_);
    fail_.insert(std::move(id));
  }
  // Returns a copy and clears nothing, unlike Take of the other recorders, so the calls add up
  // over the whole test.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  // The call is recorded before the failure is decided, so refused calls are listed too: after
  // FailFor("ep-1"), a reload of ep-1 answers INTERNAL and still adds "Reload ep-1". The lock is
  // needed because gRPC may run handlers on several threads.
  grpc::Status Note(const std::string& method, const std::string& id) {
    std::lock_guard l(mu_);
    calls_.push_back(method + " " + id);
    if (fail_.contains(id)) return {grpc::StatusCode::INTERNAL, "reload of " + id + " failed"};
    return grpc::Status::OK;
  }
  std::mutex mu_;
  std::set<std::string> fail_;
  std::vector<std::string> calls_;
};

// A RecordingReloadServer served on a UNIX socket at path until destroyed.
class ReloaderServer {
 public:
  // BuildAndStart returns null when the server cannot start, for instance when the socket path
  // cannot be bound. Nothing is thrown, so a test has to check ok() before it relies on the
  // server.
  explicit ReloaderServer(const std::string& path) : path_(path) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    klev::corvane::RegisterEndpointReloaderServer(b, &reloader_);
    server_ = b.BuildAndStart();
  }
  ~ReloaderServer() {
    // The deadline gives running calls up to five seconds to finish; after that gRPC cancels them,
    // so a hanging call cannot block the end of a test for good.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  bool ok() const { return server_ != nullptr; }
  const std::string& path() const { return path_; }
  RecordingReloadServer& reloader() { return reloader_; }

 private:
  std::string path_;
  RecordingReloadServer reloader_;
  // Declared after reloader_ and so destroyed before it: the server holds a plain pointer to the
  // service and must go first.
  std::unique_ptr<grpc::Server> server_;
};

// Sessions the test changes while the agent reads them.
class MutableSessions final : public usersession::SessionSource {
 public:
  base::Result<std::vector<usersession::SessionRecord>> List() const override {
    // The copy is made under the lock, so the agent walks a list of its own while the test
    // replaces the sessions.
    std::lock_guard l(mu_);
    return sessions_;
  }
  void Set(std::vector<usersession::SessionRecord> s) {
    std::lock_guard l(mu_);
    sessions_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::vector<usersession::SessionRecord> sessions_;
};

// Sets up an agent whose outside contacts are replaced: identity, authority bootstrap and signing
// answer at once from the functions below, and state and certificates live in a temporary
// directory. Tests fill cfg, run the agent with Ctx(), and then look at signs, events, pushes and
// the session lists.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(endpoint::SetDefaultPath((dir.path() / "certs").string()));
    a = New("urn:ek:sha256:test", std::make_shared<endpoint::testing::MemoryEndpointAttester>(),
            nullptr, (dir.path() / "state.json").string(), nullptr, log.logger, nullptr, nullptr,
            nullptr, events);
    a->SetAuthorityBootstrap([](const base::Context&, const auto&) { return base::Error(); });
    // identityErr is looked at on each call, so a test can let one identity step fail and the next
    // succeed by changing it between passes.
    a->SetIdentityObtainer(
        [this](const base::Context&, bool) -> base::Result<std::vector<x509::Certificate>> {
          if (identityErr) return identityErr;
          return std::vector<x509::Certificate>{SelfSigned("urn:ek:sha256:test")};
        });
    a->SetManagerFactory([this](const base::Context&, const ::corvane::Endpoint& ep,
                                const ::corvane::CertificateAuthority*,
                                const ::corvane::CertificateAuthority*, auto, auto, auto,
                                std::shared_ptr<endpoint::ReloaderClient> reloader)
                             -> base::Result<EndpointManager> {
      auto m = std::make_shared<endpoint::Manager>();
      m->endpoint = ep;
      // The reloader the agent chose for this endpoint is kept in the manager, so reloads reach
      // the server behind it, such as a ReloaderServer.
      m->reloader = std::move(reloader);
      EndpointManager em;
      em.manager = m;
      // Signing and renewal are one function, so signs counts both together. It holds m by shared
      // pointer, which keeps the manager alive as long as either function exists.
      em.sign = em.renew = [this, m](const base::Context&, const endpoint::Chain&,
                                     std::shared_ptr<keys::Signer>)
          -> base::Result<endpoint::LifetimeInfo> {
        {
          std::lock_guard l(mu);
          // Counted before the refusal is decided: with "ep-1" in failSign, two attempts give
          // signs["ep-1"] == 2 although no certificate was made. The block ends the lock before
          // the key is generated.
          signs[m->GetId()]++;
          if (failSign.contains(m->GetId())) return base::New("CA said no");
        }
        m->signer = *keyutil::GenerateSigner("EC", "P-256", 0);
        auto cert = SelfSigned(m->GetName());
        endpoint::LifetimeInfo info;
        info.Service = m;
        info.Type = m->endpoint.certificate_info().type();
        info.SerialNumber = cert.SerialNumber;
        info.NotBefore = cert.NotBefore;
        info.NotAfter = cert.NotAfter;
        info.X509Certificate = cert;
        return info;
      };
      return em;
    });
    cfg.set_host_id("host-1");
    cfg.mutable_agent()->set_id("agent-1");
    auto* ca = cfg.add_certificate_authorities();
    ca->set_id("ca1");
    // The .invalid domain is reserved and does not resolve, so a step that went past the replaced
    // functions would fail instead of reaching a server.
    ca->set_url("https://ca.invalid");
  }
  // Runs before the fixture's members are destroyed, so the agent closes its session clients while
  // everything its callbacks use still exists.
  void TearDown() override { a->closeSessionClients(); }

  ::corvane::Endpoint* AddEndpoint(const std::string& id,
                                   ::corvane::KeyProtection p = ::corvane::NONE) {
    // The returned entry is the one inside cfg, so a test can set more fields on it, as long as it
    // does so before the Ctx() call that should carry them.
    auto* ep = cfg.add_endpoints();
    ep->set_id(id);
    ep->set_name("name-" + id);
    ep->set_authority_id("ca1");
    ep->mutable_certificate_info()->set_type(::corvane::X509);
    ep->mutable_key_info()->set_protection(p);
    return ep;
  }
  base::Context Ctx() const {
    // The context gets a copy of cfg. Later changes to cfg show only in a context made afterwards,
    // which is how a test moves from one configuration to the next.
    auto c = config::NewContext(base::Background(),
                                std::make_shared<::corvane::Configuration>(cfg));
    return client::NewContext(c, pushes);
  }
  // The endpoint ids of the session's list; "!" before the id of an entry
  // without a manager.
  std::vector<std::string> IDs(const std::string& session) {
    std::vector<std::string> out;
    auto table = a->snapshotValidities();
    // The table is a local copy, so indexing an unknown session gives an empty list and adds
    // nothing to the agent. An entry with neither manager nor endpoint is listed as "-".
    for (const auto& v : table[session])
      out.push_back(v.Service ? v.Service->GetId() : v.Endpoint ? "!" + v.Endpoint->id() : "-");
    return out;
  }
  std::vector<std::string> Messages(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : log.Records()) {
      std::string msg = r.value("msg", "");
      // Message and user are joined by a space, so a record without a user ends in one: "msg ".
      if (msg.starts_with(prefix)) out.push_back(msg + " " + r.value("user", ""));
    }
    return out;
  }

  // Declared before the agent and so destroyed after it, which keeps the state file and
  // certificates in place until the fixture has let go of the agent.
  endpoint::testing::TempDir dir;
  endpoint::testing::CapturedLog log;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingPushes> pushes = std::make_shared<RecordingPushes>();
  AgentPtr a;
  ::corvane::Configuration cfg;
  // Guards signs and failSign, which the signing function uses; a test that touches them while a
  // pass runs has to hold it as well.
  std::mutex mu;
  std::map<std::string, int> signs;
  std::set<std::string> failSign;
  base::Error identityErr;  // the identity step's answer, when set
};

}  // namespace klev::agent::testing
