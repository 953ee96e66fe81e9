// Reloader logins against real gRPC endpoint-reloader servers on UNIX
// sockets, reached through the IPC server's reloader client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/ipcsrv/reloader_client.h"
#include "pkg/agent/unmanaged.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/agent/hooks_testing.h"
#include "pkg/agent/login_testing.h"

namespace klev::agent {
namespace login_test {
namespace {

using testing::LoginTest;
using testing::ReloaderServer;

class GRPCLoginTest : public LoginTest {
 protected:
  // A user's reloader server, and the agent's client of it.
  std::pair<std::unique_ptr<ReloaderServer>, ReloaderClientPtr> User(const std::string& name) {
    auto server = std::make_unique<ReloaderServer>((dir.path() / (name + ".sock")).string());
    EXPECT_TRUE(server->ok());
    auto client = ipcsrv::DialReloader(server->path(), ::geteuid());
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return {std::move(server), client.ok() ? *client : nullptr};
  }
  static std::vector<std::pair<std::string, ::corvane::Status>> Statuses(
      const ::corvane::PushStatusRequest& push) {
    std::vector<std::pair<std::string, ::corvane::Status>> out;
    for (const auto& s : push.endpoint_statuses()) out.emplace_back(s.id(), s.status());
    return out;
  }
};

TEST_F(GRPCLoginTest, AdmissionGateOffline) {
  AddEndpoint("soft");
  identityErr = base::New("the CA is out of reach");
  auto [alice, aliceClient] = User("alice");
  auto [bob, bobClient] = User("bob");
  ASSERT_TRUE(aliceClient && bobClient);
  const std::string refused =
      "refusing reloader login until the agent can initialize endpoints; the reloader retries";

  // Offline before the first pass: the authorities are not built yet.
  a->setOffline(true);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(base::Is(a->AddReloader(Ctx(), "alice", aliceClient), ErrAgentNotReady));
  EXPECT_TRUE(base::Is(a->AddReloader(Ctx(), "bob", bobClient), ErrAgentNotReady));
  auto lines = log.WithMessage(refused);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["reason"],
            "no identity certificate yet, and the boot pass has not built the authorities map");
  EXPECT_EQ(lines[1]["reloader"], "bob");

  // Offline after the first pass, still without an identity: admitted.
  ASSERT_FALSE(a->initialize(Ctx()));
  ASSERT_FALSE(a->HasIdentity());
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  EXPECT_EQ(IDs("alice"), std::vector<std::string>{"soft"});
  EXPECT_EQ(alice->reloader().Calls(), std::vector<std::string>{"Reload soft"});
  EXPECT_EQ(log.WithMessage("admitting reloader login after refusing it").size(), 1u);
  auto opened = log.WithMessage(
      "the gate that refused this reloader has opened; a later refusal is logged again");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["reloader"], "bob");

  // Back online without an identity: bob's next refusal is logged again,
  // with the online reason.
  a->setOffline(false);
  EXPECT_TRUE(base::Is(a->AddReloader(Ctx(), "bob", bobClient), ErrAgentNotReady));
  lines = log.WithMessage(refused);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["reloader"], "bob");
  EXPECT_EQ(lines[2]["reason"], "no identity certificate yet, and the control plane is reachable");
  EXPECT_EQ(a->getReloader("bob"), nullptr);
}

TEST_F(GRPCLoginTest, TwoUserReloaders) {
  AddEndpoint("soft");
  AddEndpoint("broken");
  AddEndpoint("reloadfail");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  AddEndpoint("nokey")->clear_key_info();  // counts as not attested
  failSign = {"broken"};
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_EQ(IDs(kDeviceReloader), std::vector<std::string>{"att"});
  pushes->Take();

  auto [alice, aliceClient] = User("alice");
  auto [bob, bobClient] = User("bob");
  ASSERT_TRUE(aliceClient && bobClient);
  alice->reloader().FailFor("reloadfail");
  // Single endpoints never fail a login.
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  ASSERT_FALSE(a->AddReloader(Ctx(), "bob", bobClient));

  // Each user reloader has its own entry of every endpoint that is not
  // attested; the attested one stays with the device runtime alone.
  const std::vector<std::string> served = {"soft", "broken", "reloadfail", "nokey"};
  EXPECT_EQ(IDs("alice"), served);
  EXPECT_EQ(IDs("bob"), served);
  EXPECT_EQ(IDs(kDeviceReloader), std::vector<std::string>{"att"});
  const std::vector<std::string> reloads = {"Reload soft", "Reload reloadfail", "Reload nokey"};
  EXPECT_EQ(alice->reloader().Calls(), reloads);
  EXPECT_EQ(bob->reloader().Calls(), reloads);
  // Each endpoint was signed once in each login pass.
  EXPECT_EQ(signs["soft"], 2);
  EXPECT_EQ(signs["att"], 1);  // the initialization pass only

  // Each login pushes once: the failures first, then the reloads.
  auto sent = pushes->Take();
  ASSERT_EQ(sent.size(), 2u);
  using P = std::vector<std::pair<std::string, ::corvane::Status>>;
  EXPECT_EQ(Statuses(sent[0]), (P{{"broken", ::corvane::ERROR},
                                  {"soft", ::corvane::OK},
                                  {"reloadfail", ::corvane::WARNING},
                                  {"nokey", ::corvane::OK}}));
  EXPECT_EQ(Statuses(sent[1]), (P{{"broken", ::corvane::ERROR},
                                  {"soft", ::corvane::OK},
                                  {"reloadfail", ::corvane::OK},
                                  {"nokey", ::corvane::OK}}));
  EXPECT_EQ(sent[1].agent_status().id(), "agent-1");

  // A logout drops the user's list and leaves the other's.
  a->DeleteReloader("alice");
  EXPECT_FALSE(a->snapshotValidities().contains("alice"));
  EXPECT_EQ(IDs("bob"), served);
  EXPECT_EQ(a->deviceRuntime()->SnapshotUsers().size(), 1u);
}

// Each logged-in user holds a key and a certificate of its own for an
// endpoint it serves: a session signs with and renews its own only.
TEST_F(GRPCLoginTest, EachSessionSignsAndRenewsItsOwnKey) {
  const ::corvane::Endpoint soft = *AddEndpoint("soft");
  ASSERT_FALSE(a->initialize(Ctx()));
  auto [alice, aliceClient] = User("alice");
  auto [bob, bobClient] = User("bob");
  ASSERT_TRUE(aliceClient && bobClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  ASSERT_FALSE(a->AddReloader(Ctx(), "bob", bobClient));

  auto aliceKey = a->GetSessionSigner("alice", "soft");
  auto bobKey = a->GetSessionSigner("bob", "soft");
  ASSERT_TRUE(aliceKey && bobKey);
  EXPECT_FALSE(aliceKey->Public().Equal(bobKey->Public()));
  EXPECT_EQ(a->GetSessionSigner("carol", "soft"), nullptr);
  EXPECT_EQ(a->GetSessionSigner("alice", "SOFT"), nullptr);  // ids match exactly

  auto managerOf = [&](const std::string& session) {
    return a->snapshotValidities()[session].front().Service;
  };
  // And its files in a folder of its own, apart from the machine's.
  EXPECT_EQ(managerOf("alice")->endpointDir(), (dir.path() / "users/alice/certs/name-soft").string());
  EXPECT_EQ(managerOf("bob")->endpointDir(), (dir.path() / "users/bob/certs/name-soft").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "users/bob/certs/name-soft"));
  // A name never climbs out of its folder.
  struct Case {
    std::string session, folder;
  };
  for (const Case& c : {Case{"../certs", "..%2Fcerts"}, Case{"host\\alice", "host%5Calice"},
                        Case{"a%2Fb", "a%252Fb"}}) {
    auto got = userSessionPath(c.session);
    ASSERT_TRUE(got.ok()) << c.session;
    EXPECT_EQ(*got, (dir.path() / "users" / c.folder / "certs").string());
  }
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(userSessionPath(bad).ok()) << bad;
  const auto aliceManager = managerOf("alice");
  std::vector<std::shared_ptr<endpoint::Manager>> renewed;
  a->SetEndpointRenewer([&](const base::Context&, const std::shared_ptr<endpoint::Manager>& m,
                            const endpoint::Chain&, std::shared_ptr<keys::Signer>)
                            -> base::Result<endpoint::LifetimeInfo> {
    renewed.push_back(m);
    auto cert = testing::SelfSigned(m->GetName());
    endpoint::LifetimeInfo info;
    info.Service = m;
    info.Type = ::corvane::X509;
    info.NotBefore = cert.NotBefore;
    info.NotAfter = cert.NotAfter;
    info.X509Certificate = cert;
    return info;
  });
  auto r = a->RenewSessionEndpoint(Ctx(), soft, {"carol", "bob"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0], managerOf("bob"));
  EXPECT_EQ(managerOf("alice"), aliceManager);

  // No session, or only sessions that do not hold it: not found.
  for (const std::vector<std::string>& sessions :
       {std::vector<std::string>{}, std::vector<std::string>{"carol"}}) {
    auto none = a->RenewSessionEndpoint(Ctx(), soft, sessions);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(base::Is(none.error(), ErrEndpointNotFound)) << none.error().Message();
  }
  EXPECT_EQ(renewed.size(), 1u);
}

TEST_F(GRPCLoginTest, StoppedRunnerBuildsNothingAndRunsNoHook) {
  const auto out = (dir.path() / "hooks.txt").string();
  auto* ep = AddEndpoint("soft");
  auto* renew = ep->mutable_hooks()->mutable_renew();
  renew->set_shell("/bin/sh");
  renew->add_after("echo renew-after >> " + out);
  auto* mw = cfg.add_workloads();
  mw->mutable_workload()->set_id("w-1");
  mw->mutable_workload()->set_name("web");
  auto* sign = mw->mutable_workload()->mutable_hooks()->mutable_sign();
  sign->set_shell("/bin/sh");
  sign->add_before("echo sign-before >> " + out);
  mw->add_managed_workload_endpoints()->set_managed_endpoint_id("soft");
  ASSERT_FALSE(a->initialize(Ctx()));
  std::filesystem::remove(out);  // the device runtime's session ran the workload's hook
  ASSERT_FALSE(a->StopRunner());

  auto [alice, aliceClient] = User("alice");
  ASSERT_TRUE(aliceClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  EXPECT_EQ(IDs("alice"), std::vector<std::string>{"-"});  // the type only
  EXPECT_EQ(log.WithMessage("skipping certificate issuance").size(), 1u);
  auto table = a->snapshotValidities();
  EXPECT_EQ(table["alice"].at(0).Type, ::corvane::X509);
  EXPECT_TRUE(alice->reloader().Calls().empty());
  EXPECT_EQ(signs["soft"], 0);
  EXPECT_FALSE(testing::Exists(out));
}

TEST_F(GRPCLoginTest, WorkloadWithAFailedMemberRunsOnErrorAndAfter) {
  const auto out = (dir.path() / "hooks.txt").string();
  AddEndpoint("good");
  AddEndpoint("bad");
  failSign = {"bad"};
  auto* mw = cfg.add_workloads();
  mw->mutable_workload()->set_id("w-1");
  mw->mutable_workload()->set_name("web");
  auto* h = mw->mutable_workload()->mutable_hooks()->mutable_sign();
  h->set_shell("/bin/sh");
  h->add_before("echo before >> " + out);
  h->add_after("echo after >> " + out);
  h->add_on_error("echo error >> " + out);
  for (const char* id : {"good", "bad"})
    mw->add_managed_workload_endpoints()->set_managed_endpoint_id(id);
  ASSERT_FALSE(a->initialize(Ctx()));
  // The device runtime's session runs the hooks too, serving none of the
  // members: before and after, and no on-error.
  EXPECT_EQ(testing::ReadFile(out), "before\nafter\n");
  std::filesystem::remove(out);

  auto [alice, aliceClient] = User("alice");
  ASSERT_TRUE(aliceClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  // The on-error commands run on a task of their own.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(out).find("error") != std::string::npos; }));
  std::string text = testing::ReadFile(out);
  EXPECT_EQ(text.find("before"), 0u);
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_EQ(text.find("before", 1), std::string::npos);  // once, for alice's pass
  EXPECT_EQ(alice->reloader().Calls(), std::vector<std::string>{"Reload good"});
  // The hook's task ends once its shell has been reaped.
  EXPECT_TRUE(testing::WaitFor([] { return testing::ChildCount() == 0; }));
}

TEST_F(GRPCLoginTest, DeferredWiFiReloadRetriedAtTheNextLogin) {
  auto* ep = AddEndpoint("wifi", ::corvane::HARDWARE_ATTESTED);
  ep->mutable_reload_info()->set_method(::corvane::PLATFORM);
  ep->add_host_integrations()->set_type(::corvane::HostIntegration::WIFI);
  AddEndpoint("soft");
  AddEndpoint("broken");
  failSign = {"broken"};
  // Nobody is logged on: the device runtime defers the profile's reload.
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_TRUE(a->reloads().IsReloadPending("wifi"));
  EXPECT_EQ(log.WithMessage("deferring service reload until a user session is available").size(),
            1u);
  events->Take();
  pushes->Take();

  auto [alice, aliceClient] = User("alice");
  ASSERT_TRUE(aliceClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  // The user's own endpoints are reloaded first, then the device runtime
  // hands the deferred reload to the user who logged on.
  EXPECT_EQ(alice->reloader().Calls(),
            (std::vector<std::string>{"Reload soft", "Reload wifi"}));
  EXPECT_FALSE(a->reloads().IsReloadPending("wifi"));
  auto written = events->Take();
  EXPECT_EQ(std::count(written.begin(), written.end(), osevent::ID::EndpointReloaded), 2);
  // The push: the failures, then the reloads, then the retried reloads.
  auto sent = pushes->Take();
  ASSERT_EQ(sent.size(), 1u);
  using P = std::vector<std::pair<std::string, ::corvane::Status>>;
  EXPECT_EQ(Statuses(sent[0]),
            (P{{"broken", ::corvane::ERROR}, {"soft", ::corvane::OK}, {"wifi", ::corvane::OK}}));

  // Nothing left to retry at the next login.
  auto [bob, bobClient] = User("bob");
  ASSERT_TRUE(bobClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "bob", bobClient));
  EXPECT_EQ(bob->reloader().Calls(), std::vector<std::string>{"Reload soft"});
  EXPECT_EQ(alice->reloader().Calls().size(), 2u);
}

// The renewal pass reports the endpoints no reloader holds, after the
// grace, with the reason of the moment, until a user logs in.
TEST_F(GRPCLoginTest, RenewalPassReportsUnmanagedEndpointsUntilALogin) {
  auto fake = std::make_shared<clock::testing::Fake>(clock::New()->Now());
  a->SetClock(fake);
  AddEndpoint("soft");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  ASSERT_FALSE(a->initialize(Ctx()));
  auto unmanaged = [&]() -> std::optional<::corvane::CertificateStatusReport> {
    std::optional<::corvane::CertificateStatusReport> out;
    for (const auto& push : pushes->Take())
      for (const auto& s : push.endpoint_statuses())
        if (s.id() == "soft") out = s;
    return out;
  };
  const std::string warning =
      "endpoints are configured but not managed; their certificates are not being issued or "
      "renewed";
  pushes->Take();
  ASSERT_FALSE(a->renewCertificates(Ctx()));
  EXPECT_FALSE(unmanaged());  // within the grace

  fake->Advance(std::chrono::minutes(5));
  ASSERT_FALSE(a->renewCertificates(Ctx()));
  auto r = unmanaged();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), ::corvane::ERROR);
  EXPECT_EQ(r->reason(), kReasonNoReloader);
  auto warned = log.WithMessage(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["endpoints"], "name-soft");
  EXPECT_EQ(warned[0]["reloaders"], 0);

  // With session helpers configured, nobody logged on is the reason; the
  // warning waits for its interval.
  a->UseSessionHelpers({.Executable = "/nonexistent/helper"});
  fake->Advance(std::chrono::minutes(1));
  ASSERT_FALSE(a->renewCertificates(Ctx()));
  r = unmanaged();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason(), kReasonNoUserLoggedOn);
  EXPECT_EQ(log.WithMessage(warning).size(), 1u);

  auto [alice, aliceClient] = User("alice");
  ASSERT_TRUE(aliceClient);
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", aliceClient));
  ASSERT_FALSE(a->renewCertificates(Ctx()));
  r = unmanaged();
  EXPECT_TRUE(!r || r->status() != ::corvane::ERROR);
  EXPECT_EQ(log.WithMessage("all configured endpoints are managed again").size(), 1u);
}

}  // namespace
}  // namespace login_test
}  // namespace klev::agent
