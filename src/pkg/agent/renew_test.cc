#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "pkg/agent/renew_testing.h"

namespace klev::agent {
namespace renew_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

class RenewTest : public RenewFixture {
 protected:
  void SetUp() override {
    RenewFixture::SetUp();
    BaseConfig();
    control = std::make_shared<ControlClient>();
  }
  void Init() {
    ASSERT_FALSE(a->initialize(Ctx()));
    (void)events->Take();
    pushesBefore = control->PushCount();
  }
  base::Error Pass() { return a->renewCertificates(Ctx()); }
  // The endpoint reports of the pushes since Init, in order.
  std::vector<std::pair<std::string, ::corvane::Status>> Reports() {
    std::vector<std::pair<std::string, ::corvane::Status>> out;
    auto pushes = control->Pushes();
    for (size_t i = pushesBefore; i < pushes.size(); ++i)
      for (const auto& r : pushes[i].endpoint_statuses()) out.emplace_back(r.id(), r.status());
    return out;
  }
  ::corvane::Hook ShellHook(const std::string& tag) {
    ::corvane::Hook h;
    h.set_shell("/bin/sh");
    h.add_before("echo before-" + tag + " >> " + (dir.path() / "hooks").string());
    h.add_after("echo after-" + tag + " >> " + (dir.path() / "hooks").string());
    h.add_on_error("echo <error> >> " + (dir.path() / ("errors-" + tag)).string());
    return h;
  }
  ::corvane::ManagedWorkload* AddWorkload(const std::string& id, ::corvane::ReloadMethod method,
                                          const std::vector<std::string>& members) {
    auto* mw = cfg.add_workloads();
    mw->mutable_workload()->set_id(id);
    mw->mutable_workload()->set_name("wl-" + id);
    mw->mutable_workload()->mutable_reload_info()->set_method(method);
    for (const auto& m : members) mw->add_managed_workload_endpoints()->set_managed_endpoint_id(m);
    return mw;
  }
  std::vector<int> EventIDs() {
    std::vector<int> out;
    for (const auto& [id, text] : events->Take()) out.push_back(id);
    return out;
  }

  size_t pushesBefore = 0;
};

TEST_F(RenewTest, DueAtAThirdOfTheLifetime) {
  AddEndpoint("e1");
  Init();
  SetNow(At(t0, 60 * kDay - 1));
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(Renewed().empty());
  auto skipped = log.WithMessage("skipping endpoint certificate renewal");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["endpointID"], "e1");
  EXPECT_EQ(skipped[0]["remaining"], (30 * kDay + 1) * int64_t{1000000000});
  // The pass still pushes the agent's report, and no endpoint's.
  ASSERT_EQ(control->PushCount(), pushesBefore + 1);
  EXPECT_EQ(control->Pushes().back().agent_status().id(), "agent-1");
  EXPECT_TRUE(Reports().empty());

  SetNow(At(t0, 60 * kDay));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Renewed(), std::vector<std::string>{"e1"});
  EXPECT_EQ(a->GetLifetimeInfo("e1")->NotBefore, At(t0, 60 * kDay));
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, ::corvane::Status>>{{"e1", ::corvane::OK}}));
  // The identity, issued with the same lifetime, was due too.
  EXPECT_EQ(EventIDs(), (std::vector<int>{700, 500, 600}));
  EXPECT_EQ(root->reloads, std::vector<std::string>(2, "e1"));  // the pass's and the renewal's
  // Renewed, it is no longer due.
  ClearRenewed();
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(Renewed().empty());
  EXPECT_EQ(log.WithMessage("completed certificate renewal").size(), 3u);
}

TEST_F(RenewTest, EarlierExpiryFirstAndTheStoredListUntouched) {
  AddEndpoint("late");
  AddEndpoint("early");
  script.times["late"] = {t0, At(t0, 80 * kDay)};
  script.times["early"] = {t0, At(t0, 70 * kDay)};
  Init();
  SetNow(At(t0, 75 * kDay));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Renewed(), (std::vector<std::string>{"early", "late"}));
  auto table = a->snapshotValidities();
  ASSERT_EQ(table[kRootReloader].size(), 2u);
  EXPECT_EQ(table[kRootReloader][0].Service->GetId(), "late");
  EXPECT_EQ(table[kRootReloader][1].Service->GetId(), "early");
}

TEST_F(RenewTest, LegacyKeyRenewedOnlineOnly) {
  AddEndpoint("old");
  script.legacy = {"old"};
  Init();
  a->setOffline(true);
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(Renewed().empty());
  a->setOffline(false);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Renewed(), std::vector<std::string>{"old"});
  // The new record uses the current key naming: the ordinary rule again.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Renewed(), std::vector<std::string>{"old"});
}

TEST_F(RenewTest, WorkloadBatchWithOneFailedMember) {
  {
    auto* h = AddEndpoint("e1")->mutable_hooks()->mutable_renew();
    h->set_shell("/bin/sh");
    h->add_before("echo e1 >> " + (dir.path() / "hooks").string());
  }
  {
    auto* h = AddEndpoint("e2")->mutable_hooks()->mutable_renew();
    h->set_shell("/bin/sh");
    h->add_before("echo e2 >> " + (dir.path() / "hooks").string());
  }
  script.times["e1"] = {t0, At(t0, 70 * kDay)};
  script.times["e2"] = {t0, At(t0, 71 * kDay)};
  *AddWorkload("w", ::corvane::CUSTOM, {"e1", "e2"})->mutable_workload()->mutable_hooks()->mutable_renew() =
      ShellHook("w");
  AddWorkload("auto", ::corvane::AUTOMATIC, {"e1"});
  AddWorkload("unspecified", ::corvane::RELOAD_METHOD_UNSPECIFIED, {"e1"});
  AddWorkload("allfailed", ::corvane::SIGNAL, {"e2"});
  AddWorkload("untouched", ::corvane::SIGNAL, {"other"});
  script.failRenew = {"e2"};
  Init();
  SetNow(At(t0, 69 * kDay));
  ASSERT_FALSE(Pass());

  EXPECT_EQ(ReadFile(dir.path() / "hooks"), "before-w\ne1\ne2\nafter-w\n");
  EXPECT_TRUE(Eventually([&] { return !ReadFile(dir.path() / "errors-w").empty(); }));
  EXPECT_EQ(ReadFile(dir.path() / "errors-w"), "workload batch had at least one endpoint failure\n");
  // Only the workload whose method asks for it and that has a renewed
  // member is reloaded, within the reload service's bound.
  EXPECT_EQ(root->Workloads(), std::vector<std::string>{"w"});
  ASSERT_EQ(root->deadlines.size(), 1u);
  EXPECT_GT(root->deadlines[0], endpoint::kReloaderCallTimeout - std::chrono::seconds(5));
  EXPECT_LE(root->deadlines[0], endpoint::kReloaderCallTimeout);

  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, ::corvane::Status>>{
                           {"e1", ::corvane::OK}, {"e2", ::corvane::ERROR}}));
  auto ev = events->Take();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].first, 700);  // the identity was due too
  EXPECT_EQ(ev[1].first, 500);
  EXPECT_EQ(ev[2].first, 600);
  EXPECT_EQ(ev[3].first, 501);
  EXPECT_NE(ev[3].second.find("CA said no"), std::string::npos) << ev[3].second;
  // The failed one keeps its old record and is due again next time.
  EXPECT_EQ(a->GetLifetimeInfo("e2")->NotAfter, At(t0, 71 * kDay));
  EXPECT_EQ(a->GetLifetimeInfo("e1")->NotBefore, At(t0, 69 * kDay));
  auto failed = log.WithMessage("certificate renewal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["endpointID"], "e2");
}

TEST_F(RenewTest, DisabledStoppedAndIdentityFailures) {
  AddEndpoint("e1");
  AddEndpoint("e2");
  Init();
  ASSERT_FALSE(a->DisableEndpoint("e1"));
  SetNow(At(t0, 89 * kDay));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Renewed(), std::vector<std::string>{"e2"});

  // A pass over a disabled endpoint's placeholder neither retries nor
  // reports it as unmanaged, however long it lasts.
  ASSERT_FALSE(a->initialize(Ctx()));
  ClearRenewed();
  pushesBefore = control->PushCount();
  ASSERT_FALSE(Pass());
  clk->Advance(std::chrono::minutes(30));
  ASSERT_FALSE(Pass());
  for (const auto& [id, status] : Reports()) EXPECT_NE(id, "e1");
  EXPECT_TRUE(log.WithMessage("retrying endpoint initialization").empty());

  // A stopped runner: nothing after the first line, no push.
  ASSERT_FALSE(a->StopRunner());
  const size_t pushes = control->PushCount();
  const size_t started = log.WithMessage("starting certificate renewal").size();
  SetNow(At(t0, 300 * kDay));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(log.WithMessage("starting certificate renewal").size(), started + 1);
  EXPECT_EQ(control->PushCount(), pushes);
  ASSERT_FALSE(a->StartRunner());

  // Without an identity the pass ends after the agent's ERROR report.
  a->SetIdentityChain({});
  identityErr = base::New("attestation CA unreachable");
  ClearRenewed();
  base::Error err = Pass();
  EXPECT_EQ(err.Message(), "attestation CA unreachable");
  EXPECT_TRUE(Renewed().empty());
  EXPECT_EQ(control->PushCount(), pushes + 1);
  auto last = control->Pushes().back();
  EXPECT_EQ(last.agent_status().status(), ::corvane::ERROR);
  EXPECT_EQ(last.endpoint_statuses_size(), 0);
  EXPECT_EQ(EventIDs().back(), 701);
}

TEST_F(RenewTest, FailedInitializationRetried) {
  AddEndpoint("e1");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  script.failBuild = {"e1", "att"};
  Init();
  ASSERT_FALSE(Pass());
  // Retried where it belongs, and failing again.
  auto retried = log.WithMessage("retrying endpoint initialization");
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(Reports().size(), 2u);
  for (const auto& [id, status] : Reports()) EXPECT_EQ(status, ::corvane::ERROR);

  script.failBuild.clear();
  pushesBefore = control->PushCount();
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(a->GetLifetimeInfo("e1"));
  EXPECT_TRUE(a->GetLifetimeInfo("att"));
  // The device runtime may defer its reload (nobody is logged on).
  for (const auto& [id, status] : Reports())
    if (id == "e1") {
      EXPECT_EQ(status, ::corvane::OK);
    }
}

TEST_F(RenewTest, PendingReloadRetriedWhileNotDue) {
  AddEndpoint("e1");
  root->failReload = true;
  Init();  // the first reload fails: pending
  ASSERT_FALSE(Pass());
  // A retry that fails again reports nothing.
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(root->reloads.size(), 2u);
  root->failReload = false;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(root->reloads.size(), 3u);
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, ::corvane::Status>>{{"e1", ::corvane::OK}}));
  // Done: nothing more is retried.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(root->reloads.size(), 3u);
  EXPECT_TRUE(Renewed().empty());
}

// ---------------------------------------------------------------------------
// On demand.

TEST_F(RenewTest, OnDemandX509ChainVerifiesWithOpenSSL) {
  // openssl checks the times against the real clock.
  t0 = x509::Time::FromUnix(x509::Time::From(std::chrono::system_clock::now()).Unix());
  SetNow(t0);
  AddEndpoint("Web1");
  *AddWorkload("w", ::corvane::DBUS, {"Web1"})->mutable_workload()->mutable_hooks()->mutable_renew() =
      ShellHook("w");
  Init();
  ::corvane::Endpoint asked;
  asked.set_id("WEB1");  // another letter case
  auto resp = a->RenewEndpoint(Ctx(), asked);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->has_x509_certificate_chain());
  const std::string pem = resp->x509_certificate_chain();
  size_t blocks = 0;
  for (size_t p = 0; (p = pem.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++blocks;
  EXPECT_EQ(blocks, 3u);  // the leaf, then its issuers

  WriteFile(dir.path() / "chain.pem", pem);
  WriteFile(dir.path() / "root.pem", x509::EncodePEM("CERTIFICATE", ca.root.Raw));
  const std::string cmd = "openssl verify -CAfile " + (dir.path() / "root.pem").string() +
                          " -untrusted " + (dir.path() / "chain.pem").string() + " " +
                          (dir.path() / "chain.pem").string() + " > " +
                          (dir.path() / "verify.out").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir.path() / "verify.out");

  // Not due, renewed anyway; its workload's hooks ran around it and the
  // workload was reloaded.
  EXPECT_EQ(Renewed(), std::vector<std::string>{"Web1"});
  EXPECT_EQ(ReadFile(dir.path() / "hooks"), "before-w\nafter-w\n");
  EXPECT_EQ(root->Workloads(), std::vector<std::string>{"w"});
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, ::corvane::Status>>{{"Web1", ::corvane::OK}}));
  // The stored record is the new one: the next pass finds nothing due.
  auto stored = a->GetX509Certificate("Web1");
  ASSERT_TRUE(stored.leaf);
  EXPECT_NE(pem.find(x509::EncodePEM("CERTIFICATE", stored.leaf->Raw)), std::string::npos);
  ClearRenewed();
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(Renewed().empty());
}

TEST_F(RenewTest, OnDemandSSHCertificateReadBySSHKeygen) {
  AddEndpoint("ssh")->mutable_certificate_info()->set_type(::corvane::SSH_USER);
  Init();
  ::corvane::Endpoint asked;
  asked.set_id("ssh");
  auto resp = a->RenewEndpoint(Ctx(), asked);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->has_ssh_certificate());
  const std::string line = resp->ssh_certificate();
  EXPECT_EQ(line.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), std::string::npos);  // an EC key
  EXPECT_EQ(line.rfind("ecdsa-sha2-nistp256-cert-v01@openssh.com ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  WriteFile(dir.path() / "id-cert.pub", line);
  const std::string cmd = "ssh-keygen -L -f " + (dir.path() / "id-cert.pub").string() + " > " +
                          (dir.path() / "keygen.out").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir.path() / "keygen.out");
  const std::string listed = ReadFile(dir.path() / "keygen.out");
  EXPECT_NE(listed.find("user certificate"), std::string::npos) << listed;
  EXPECT_NE(listed.find("alice"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Key ID: \"name-ssh\""), std::string::npos) << listed;
}

TEST_F(RenewTest, OnDemandRefusals) {
  AddEndpoint("e1");
  AddEndpoint("broken");
  AddEndpoint("off");
  AddEndpoint("fails");
  script.failBuild = {"broken"};
  script.failRenew = {"fails"};
  Init();
  ASSERT_FALSE(a->DisableEndpoint("OFF"));
  struct Case {
    std::string id;
    const base::Error* want;
  } cases[] = {
      {"nobody", &ErrEndpointNotFound},
      {"BROKEN", &ErrEndpointNotInitialized},
      {"off", &ErrEndpointDisabled},
  };
  for (const auto& c : cases) {
    ::corvane::Endpoint asked;
    asked.set_id(c.id);
    auto resp = a->RenewEndpoint(Ctx(), asked);
    ASSERT_FALSE(resp.ok()) << c.id;
    EXPECT_TRUE(base::Is(resp.error(), *c.want)) << c.id << ": " << resp.error().Message();
  }
  EXPECT_TRUE(Renewed().empty());

  // A failed renewal is pushed as ERROR and returned; the old record stays.
  const auto before = a->GetLifetimeInfo("fails")->NotAfter;
  ::corvane::Endpoint asked;
  asked.set_id("fails");
  auto resp = a->RenewEndpoint(Ctx(), asked);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "CA said no");
  EXPECT_EQ(Reports(), (std::vector<std::pair<std::string, ::corvane::Status>>{{"fails", ::corvane::ERROR}}));
  EXPECT_EQ(a->GetLifetimeInfo("fails")->NotAfter, before);
}

TEST_F(RenewTest, OnDemandStoppedDoesNotWaitForARunningPass) {
  AddEndpoint("e1");
  Init();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  script.onRenew = [&, released](const std::string&) {
    entered.set_value();
    released.wait();
  };
  SetNow(At(t0, 80 * kDay));
  auto pass = std::async(std::launch::async, [&] { return Pass(); });
  entered.get_future().wait();  // the pass holds the gate
  ASSERT_FALSE(a->StopRunner());
  ::corvane::Endpoint asked;
  asked.set_id("e1");
  auto resp = a->RenewEndpoint(Ctx(), asked);
  EXPECT_TRUE(base::Is(resp.error(), ErrAgentStopped));
  // Status views answer while the pass holds the gate.
  EXPECT_TRUE(a->GetEndpointStatuses().ok());
  release.set_value();
  EXPECT_FALSE(pass.get());
}

// A pass that gives way, called off by an initialization pass that asks
// for the gate: a renewal still waiting on the CA ends with no report, no
// event and no new record, its on-error hook told why; a renewal that had
// committed finishes, and the initialization pass waits for that alone.
// Either way the pass starts no further renewal.
TEST_F(RenewTest, ARenewalPassThatGivesWay) {
  auto* e1 = AddEndpoint("e1");
  *e1->mutable_hooks()->mutable_renew() = ShellHook("e1");
  AddEndpoint("e2");
  script.times["e2"] = {t0, At(t0, 91 * kDay)};  // renewed after e1
  Init();
  SetNow(At(t0, 80 * kDay));
  const fs::path errors = dir.path() / "errors-e1";
  const std::string calledOff =
      "certificate renewal called off: another reconcile pass asked for the gate; the next "
      "renewal pass renews it";
  struct Case {
    std::string name;
    bool committed;
  } cases[] = {{"waiting on the CA", false}, {"committed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRenewed();
    (void)events->Take();
    pushesBefore = control->PushCount();
    std::error_code ec;
    fs::remove(errors, ec);
    const size_t calledOffBefore = log.WithMessage(calledOff).size();
    std::promise<void> entered;
    std::atomic<bool> release{false}, endedInside{false};
    script.onRenewCA = [&](const base::Context& ctx, const std::string& id) {
      if (id != "e1") return;
      if (c.committed) {
        EXPECT_FALSE(endpoint::Commit(ctx));
      }
      entered.set_value();
      while (!release && !ctx.IsDone()) std::this_thread::sleep_for(5ms);
      endedInside = ctx.IsDone();
    };
    auto way = std::make_shared<GiveWay>();
    auto pass = std::async(std::launch::async, [&] { return a->renewCertificates(WithGiveWay(Ctx(), way)); });
    entered.get_future().wait();
    auto init = std::async(std::launch::async, [&] { return a->initialize(Ctx()); });
    if (c.committed) {
      EXPECT_EQ(init.wait_for(300ms), std::future_status::timeout) << "a committed renewal finishes";
      release = true;
    }
    ASSERT_EQ(init.wait_for(10s), std::future_status::ready) << "the pass did not give way";
    EXPECT_FALSE(init.get());
    EXPECT_FALSE(pass.get());
    EXPECT_TRUE(way->CalledOff());
    EXPECT_EQ(endedInside.load(), !c.committed);
    EXPECT_EQ(Renewed(), std::vector<std::string>{"e1"}) << "e2 was not started";
    bool failed = false;
    for (const auto& [id, status] : Reports()) failed = failed || status == ::corvane::ERROR;
    EXPECT_FALSE(failed);
    const auto ids = EventIDs();
    const bool renewedEvent =
        std::find(ids.begin(), ids.end(), static_cast<int>(osevent::ID::CertificateRenewed)) !=
        ids.end();
    EXPECT_EQ(renewedEvent, c.committed);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<int>(osevent::ID::CertificateRenewFailed)), 0);
    EXPECT_EQ(log.WithMessage(calledOff).size() - calledOffBefore, c.committed ? 0u : 1u);
    if (!c.committed) {
      EXPECT_TRUE(Eventually([&] {
        return ReadFile(errors).find("called off: another reconcile pass asked for the gate") !=
               std::string::npos;
      })) << ReadFile(errors);
    }
    script.onRenewCA = nullptr;
  }
}

// A renewal, by the pass or on request, runs under a deadline of its own.
TEST_F(RenewTest, RenewalHasADeadline) {
  AddEndpoint("e1");
  Init();
  SetNow(At(t0, 80 * kDay));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Pass());
  ::corvane::Endpoint asked;
  asked.set_id("e1");
  ASSERT_TRUE(a->RenewEndpoint(Ctx(), asked).ok());
  const auto end = std::chrono::steady_clock::now();
  std::lock_guard l(script.mu);
  ASSERT_EQ(script.renewDeadlines.size(), 2u);
  for (const auto& d : script.renewDeadlines) {
    ASSERT_TRUE(d.has_value()) << "renewal without a deadline";
    EXPECT_GE(*d, start + kEndpointSignTimeout);
    EXPECT_LE(*d, end + kEndpointSignTimeout);
  }
}

// Each signing of the initialization pass runs under a deadline, and a
// pass whose context ends stops at the endpoint it is at: the endpoints
// after it are not signed, nothing is reloaded, and the gate is free for
// the next pass.
TEST_F(RenewTest, InitializationSigningHasADeadlineAndEndsWithItsContext) {
  AddEndpoint("e1");
  AddEndpoint("e2");
  std::mutex mu;
  std::vector<std::string> signedIDs;
  std::vector<std::optional<base::SteadyTime>> deadlines;
  std::promise<void> entered;
  bool block = true;
  script.onSign = [&](const base::Context& ctx, const std::string& id) {
    bool wait = false;
    {
      std::lock_guard l(mu);
      signedIDs.push_back(id);
      deadlines.push_back(ctx.Deadline());
      wait = block && id == "e1";
    }
    if (!wait) return;
    entered.set_value();
    ctx.Done().Wait();  // a CA that never answers
  };
  auto [ctx, cancel] = base::WithCancel(Ctx());
  const auto start = std::chrono::steady_clock::now();
  auto pass = std::async(std::launch::async, [&, c = ctx] { return a->initialize(c); });
  entered.get_future().wait();
  const auto signing = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready) << "the pass held on after its context ended";
  base::Error err = pass.get();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << (err ? err.Message() : "no error");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(signedIDs, std::vector<std::string>{"e1"});
    ASSERT_EQ(deadlines.size(), 1u);
    ASSERT_TRUE(deadlines[0].has_value()) << "signing without a deadline";
    EXPECT_GE(*deadlines[0], start + kEndpointSignTimeout);
    EXPECT_LE(*deadlines[0], signing + kEndpointSignTimeout);
    block = false;
    signedIDs.clear();
  }
  {
    std::lock_guard l(root->mu);
    EXPECT_TRUE(root->reloads.empty());
  }
  EXPECT_FALSE(a->IsEndpointReady("e2"));

  // The gate was left: the next pass runs and signs both.
  auto next = std::async(std::launch::async, [&] { return a->initialize(Ctx()); });
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "the reconcile gate is still held";
  EXPECT_FALSE(next.get());
  std::lock_guard l(mu);
  EXPECT_EQ(signedIDs, (std::vector<std::string>{"e1", "e2"}));
}

}  // namespace
}  // namespace renew_test
}  // namespace klev::agent
