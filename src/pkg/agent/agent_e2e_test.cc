// The Agent end to end with its real peers: a software TPM behind the TPM
// attester, the management double (token login, configuration, recorded
// pushes), the CA double (ACME device attestation for the identity and an
// attested endpoint, X5C tokens for the others), the attestation CA double
// and the reload double as the "root" reloader, with the built-in SSH agent
// in the pass's context. The files the endpoint
// managers write are read by openssl and ssh-keygen; the OS events go
// through the platform's event-log writer into a journal socket of the
// test's own.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "crypto/kms/uri/uri.h"
#include "internal/ipcsrv/reloader_client.h"
#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/osevent/osevent.h"
#include "internal/platform/kms/kms.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/context.h"
#include "pkg/agent/identity_testing.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/testing_test.h"
#include "pkg/ssh/agent.h"

namespace klev::agent {
namespace agent_e2e_test {
namespace {

namespace fs = std::filesystem;
using endpoint::testing::CapturedLog;
using endpoint::testing::Cmd;
using nlohmann::json;

const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr char kX509ID[] = "0a1b2c3d-0000-4000-8000-000000000001";
constexpr char kSSHID[] = "0a1b2c3d-0000-4000-8000-000000000002";
constexpr char kAttestedID[] = "0a1b2c3d-0000-4000-8000-000000000003";
constexpr char kAgentID[] = "0a1b2c3d-0000-4000-8000-0000000000aa";

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<testing::AttestedDevice>(
        std::vector<std::string>{"mgmt", "ca", "attca", "reloader"});
    if (HasFatalFailure()) return;
    auto store = platformkms::New(
        base::Background(),
        uri::New("kms", uri::ValueMap{{"storage-directory", {device_->Records().string()}}})
            .String());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    kms_ = *store;
    ASSERT_FALSE(endpoint::SetDefaultPath((dir_.path() / "certificates").string()));
    const auto& info = device_->Suite().Info();
    auto root = ipcsrv::DialReloader(info["reloader"]["socket"].get<std::string>(), ::getuid());
    ASSERT_TRUE(root.ok()) << root.error().Message();
    rootReloader_ = *root;
    ASSERT_TRUE(Control({{"op", "describe_endpoint"},
                         {"endpoint_id", kX509ID},
                         {"common_name", "web.example"},
                         {"sans", {"web.example"}}}));
    cfg_ = BaseConfiguration();
    journal_ = std::make_unique<eventlog::testing::FakeJournal>((dir_.path() / "journal").string());
    events_ = osevent::Open(log_.logger, {.journal_socket = (dir_.path() / "journal").string(),
                                          .syslog_socket = (dir_.path() / "no-syslog").string()});
    ASSERT_FALSE(osevent::IsDiscarding(events_.get()));
  }
  void TearDown() override {
    agent_.reset();
    events_.reset();
    journal_.reset();
    rootReloader_.reset();
    kms_.reset();
    device_.reset();
  }

  bool Control(const json& req) {
    auto r = device_->Suite().Control(req);
    EXPECT_TRUE(r.ok()) << req.dump() << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok();
  }
  json Records(const std::string& server) {
    auto r = device_->Suite().Control({{"op", "records"}, {"server", server}, {"kind", server}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"] : json::array();
  }

  ::corvane::Configuration BaseConfiguration() const {
    const auto& info = device_->Suite().Info();
    ::corvane::Configuration c;
    c.set_host_id("host-e2e");
    c.mutable_agent()->set_id(kAgentID);
    c.mutable_agent()->set_authority_id("ca-1");
    c.mutable_agent()->set_provisioner("acme");
    auto* ca = c.add_certificate_authorities();
    ca->set_id("ca-1");
    ca->set_url(info["ca"]["url"].get<std::string>());
    ca->set_fingerprint(info["ca"]["fingerprint"].get<std::string>());

    // A software key the reload service makes, signed with an X5C token.
    auto* web = c.add_endpoints();
    web->set_id(kX509ID);
    web->set_name("web");
    web->set_kind(::corvane::WORKLOAD);
    web->set_authority_id("ca-1");
    web->set_provisioner("x5c");
    web->mutable_certificate_info()->set_type(::corvane::X509);
    web->mutable_key_info()->set_protection(::corvane::NONE);
    web->mutable_x509_certificate()->set_common_name("web.example");
    web->mutable_x509_certificate()->add_sans("web.example");
    web->mutable_updated_at()->set_seconds(1000);

    // An SSH user certificate over a key in the software key storage.
    auto* ssh = c.add_endpoints();
    ssh->set_id(kSSHID);
    ssh->set_name("ssh-user");
    ssh->set_kind(::corvane::DEVICE);
    ssh->set_authority_id("ca-1");
    ssh->set_provisioner("x5c");
    ssh->mutable_certificate_info()->set_type(::corvane::SSH_USER);
    ssh->mutable_certificate_info()->mutable_duration()->set_seconds(3600);
    ssh->mutable_key_info()->set_protection(::corvane::NONE);
    ssh->mutable_ssh_certificate()->set_key_id("alice-id");
    ssh->mutable_ssh_certificate()->add_principals("alice");

    // A TPM key attested to the CA through ACME device-attest-01.
    auto* vpn = c.add_endpoints();
    vpn->set_id(kAttestedID);
    vpn->set_name("vpn");
    vpn->set_kind(::corvane::DEVICE);
    vpn->set_authority_id("ca-1");
    vpn->set_provisioner("acme");
    vpn->mutable_certificate_info()->set_type(::corvane::X509);
    vpn->mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
    vpn->mutable_x509_certificate()->set_common_name("vpn.example");
    return c;
  }

  // Enrolment: the configuration is the management service's, fetched
  // after a token login; the context carries the logged-in client and the
  // built-in SSH agent.
  base::Context Enrol() {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(cfg_, &text, opts).ok());
    EXPECT_TRUE(Control({{"op", "set_configuration"}, {"configuration", json::parse(text)}}));
    auto token = device_->Suite().Control({{"op", "mint_token"}});
    EXPECT_TRUE(token.ok());
    Config start;
    start.Attester = device_->Attester();
    start.Token = token.ok() ? (*token)["token"].get<std::string>() : "";
    auto ctx = Context(base::Background(), log_.logger, nullptr, start);
    EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().Message());
    return endpoint::WithSSHAgent(ctx.ok() ? *ctx : base::Background(), sshAgent_);
  }

  AgentPtr NewAgent() {
    auto a = New(device_->Attester()->PermanentIdentifier(), device_->Attester(), kms_,
                 (dir_.path() / "state" / "state.json").string(), nullptr, log_.logger, nullptr,
                 nullptr, rootReloader_, events_);
    fs::create_directories(dir_.path() / "state");
    return a;
  }

  // The pushes the management double recorded, oldest first.
  std::vector<json> Pushes() {
    std::vector<json> out;
    for (const auto& r : Records("mgmt"))
      if (r["method"] == "PushStatus") out.push_back(r["request"]);
    return out;
  }

  // The events written so far: endpoint name (or "" for the agent's own)
  // and id, in order.
  std::vector<std::pair<std::string, std::string>> Events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : journal_->Drain(std::chrono::milliseconds(200))) {
      std::string name;
      const std::string msg = e["MESSAGE"];
      if (auto at = msg.find("endpointName="); at != std::string::npos)
        name = msg.substr(at + 13, msg.find('\n', at) - at - 13);
      out.emplace_back(name, e["EVENT_ID"]);
    }
    return out;
  }

  std::unique_ptr<testing::AttestedDevice> device_;
  endpoint::testing::TempDir dir_;
  std::unique_ptr<eventlog::testing::FakeJournal> journal_;
  std::shared_ptr<osevent::Writer> events_;
  std::shared_ptr<ssh::Agent> sshAgent_ = std::make_shared<ssh::Agent>();
  std::shared_ptr<platformkms::KMS> kms_;
  ReloaderClientPtr rootReloader_;
  ::corvane::Configuration cfg_;
  CapturedLog log_;
  AgentPtr agent_;
};

TEST_F(AgentEndToEndTest, EnrolSignServeAndAnswer) {
  if (HasFatalFailure()) return;
  base::Context ctx = Enrol();
  ASSERT_TRUE(config::FromContext(ctx));
  ASSERT_TRUE(client::FromContext(ctx).second);
  agent_ = NewAgent();
  EXPECT_FALSE(agent_->HasIdentity());
  EXPECT_FALSE(agent_->IsReady());

  base::Error err = agent_->initialize(ctx);
  ASSERT_FALSE(err) << err.Message() << "\n" << log_.buffer->String();
  agent_->markReadyIfServable(ctx);
  EXPECT_TRUE(agent_->IsReady());

  // The identity: an ACME order on the software TPM.
  ASSERT_TRUE(agent_->HasIdentity());
  auto id = agent_->Identity(ctx);
  ASSERT_GE(id.chain.size(), 2u);
  ASSERT_TRUE(id.signer);
  EXPECT_TRUE(id.chain[0]->PublicKey.Equal(id.signer->Public()));
  EXPECT_EQ(agent_->Certificate().serial_number(), id.chain[0]->SerialNumber->String());

  // Every endpoint is served by its session: the attested one by the
  // device runtime, the others by "root".
  auto table = agent_->snapshotValidities();
  ASSERT_EQ(table[kRootReloader].size(), 2u);
  ASSERT_EQ(table[kDeviceReloader].size(), 1u);
  EXPECT_EQ(table[kRootReloader][0].Service->GetId(), kX509ID);
  EXPECT_EQ(table[kRootReloader][1].Service->GetId(), kSSHID);
  EXPECT_EQ(table[kDeviceReloader][0].Service->GetId(), kAttestedID);
  for (const char* ep : {kX509ID, kSSHID, kAttestedID})
    EXPECT_TRUE(agent_->IsEndpointReady(ep)) << ep << "\n" << log_.buffer->String();

  // The files, read by the real tools.
  auto web = agent_->GetLifetimeInfo(kX509ID);
  ASSERT_TRUE(web && web->Service);
  auto paths = web->Service->x509FilePaths();
  auto verified =
      Cmd({"openssl", "verify", "-CAfile", paths.root, "-untrusted", paths.chain, paths.chain});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  auto subject = Cmd({"openssl", "x509", "-noout", "-subject", "-in", paths.chain});
  EXPECT_NE(subject.out.find("web.example"), std::string::npos) << subject.out;

  auto vpn = agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_TRUE(vpn && vpn->Service);
  auto vpnPaths = vpn->Service->x509FilePaths();
  auto vpnVerified = Cmd(
      {"openssl", "verify", "-CAfile", vpnPaths.root, "-untrusted", vpnPaths.chain, vpnPaths.chain});
  EXPECT_EQ(vpnVerified.exitCode, 0) << vpnVerified.out << vpnVerified.err;
  EXPECT_TRUE(vpn->X509Certificate);
  // The attested leaf names the device, whose key the TPM holds.
  ASSERT_TRUE(agent_->GetSigner(kAttestedID));
  EXPECT_TRUE(vpn->X509Certificate->PublicKey.Equal(agent_->GetSigner(kAttestedID)->Public()));

  auto ssh = agent_->GetLifetimeInfo(kSSHID);
  ASSERT_TRUE(ssh && ssh->Service && ssh->SSHCertificate);
  auto listed = Cmd({"ssh-keygen", "-L", "-f", ssh->Service->sshFilePaths().certificate});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("user certificate"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Key ID: \"alice-id\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("alice"), std::string::npos) << listed.out;

  // The SSH agent holds the certificate and its bare key.
  auto held = sshAgent_->keyring().List();
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 2u);
  auto certWire = ssh->SSHCertificate->Marshal();
  ASSERT_TRUE(certWire.ok());
  EXPECT_TRUE(std::any_of(held->begin(), held->end(),
                          [&](const auto& k) { return k.blob == *certWire; }));
  for (const auto& k : *held) EXPECT_EQ(k.comment, "ssh-user");

  // The status views.
  auto bySession = agent_->GetEndpointStatusesBySession();
  ASSERT_TRUE(bySession.ok());
  ASSERT_EQ((*bySession)[kDeviceReloader].size(), 1u);
  EXPECT_EQ((*bySession)[kDeviceReloader][0].endpoint().id(), kAttestedID);
  EXPECT_EQ((*bySession)[kDeviceReloader][0].certificate().key_info().protection(),
            ::corvane::HARDWARE_ATTESTED);
  auto all = agent_->GetEndpointStatuses();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  for (const auto& s : *all) {
    EXPECT_TRUE(s.is_enabled()) << s.endpoint().id();
    EXPECT_FALSE(s.endpoint().certificate_info().crt_file().empty()) << s.endpoint().id();
  }
  auto one = agent_->GetEndpointStatus(kX509ID);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->certificate().common_name(), "web.example");
  EXPECT_EQ(one->certificate().serial_number(), web->SerialNumber->String());
  auto x509 = agent_->GetX509Certificate(kX509ID);
  ASSERT_TRUE(x509.leaf);
  EXPECT_EQ(x509.leaf->Raw, web->X509Certificate->Raw);
  EXPECT_FALSE(x509.issuers.empty());
  EXPECT_EQ(agent_->GetEndpointByName("ssh-user")->id(), kSSHID);

  auto status = agent_->GetAgentStatus();
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(status->is_running());
  EXPECT_EQ(status->config().host_id(), "host-e2e");
  EXPECT_EQ(status->device_status().certificate().serial_number(),
            id.chain[0]->SerialNumber->String());
  EXPECT_EQ(status->device_status().last_status_report().status(), ::corvane::OK);
  EXPECT_GT(status->last_check_in().seconds(), 0);
  EXPECT_EQ(status->last_check_in().nanos(), 0);
  // Kept in the state file as RFC 3339 in whole UTC seconds.
  auto stateFile = json::parse(endpoint::testing::ReadText(dir_.path() / "state" / "state.json"));
  const std::string checkIn = stateFile["last_check_in"];
  EXPECT_EQ(checkIn.size(), 20u) << checkIn;
  EXPECT_EQ(checkIn.back(), 'Z') << checkIn;

  // What the management service heard: the identity first, then the pass's
  // report with the agent's status and no endpoint failure.
  auto pushes = Pushes();
  ASSERT_GE(pushes.size(), 2u) << Records("mgmt").dump();
  EXPECT_EQ(pushes.back()["host_id"], "host-e2e");
  EXPECT_EQ(pushes.back()["agent_status"]["id"], kAgentID);
  EXPECT_EQ(pushes.back()["agent_status"]["status"], "OK") << pushes.back().dump();
  // Every endpoint reloaded: the device runtime's first, then root's.
  std::vector<std::string> reported;
  for (const auto& r : pushes.back().value("endpoint_statuses", json::array())) {
    reported.push_back(r["id"]);
    EXPECT_EQ(r["status"], "OK") << r.dump();
  }
  EXPECT_EQ(reported, (std::vector<std::string>{kAttestedID, kX509ID, kSSHID}));
  // The reload service stored the software endpoint's chain on its key and
  // reloaded both of its endpoints.
  int stored = 0;
  std::vector<std::string> reloads;
  for (const auto& r : Records("reloader")) {
    if (r["method"] == "StoreCertificate") stored += r["key_matches"] == true;
    if (r["method"] == "Reload") reloads.push_back(r["request"]["id"]);
  }
  EXPECT_EQ(stored, 1) << Records("reloader").dump();
  EXPECT_EQ(reloads, (std::vector<std::string>{kX509ID, kSSHID}));

  // The event log: the identity, each endpoint issued, each reloaded.
  auto events = Events();
  auto has = [&](const std::string& name, const std::string& id) {
    return std::find(events.begin(), events.end(), std::pair{name, id}) != events.end();
  };
  EXPECT_TRUE(has("", "700"));
  for (const char* name : {"vpn", "web", "ssh-user"}) {
    EXPECT_TRUE(has(name, "400")) << name;
    EXPECT_TRUE(has(name, "600")) << name;
  }
  for (const auto& [name, id] : events) EXPECT_EQ(id.back(), '0') << name << " " << id;

  // The next pass clears the SSH agent first; entries gone already are
  // warned about one by one, and the pass goes on.
  ASSERT_FALSE(sshAgent_->keyring().RemoveAll());
  log_.buffer->Reset();
  ASSERT_FALSE(agent_->initialize(ctx));
  for (const char* msg : {"failed to remove SSH identity", "failed to remove SSH key"}) {
    auto warned = log_.WithMessage(msg);
    ASSERT_EQ(warned.size(), 1u) << msg << "\n" << log_.buffer->String();
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["name"], "ssh-user");
    EXPECT_EQ(warned[0]["endpointId"], kSSHID);
  }
  EXPECT_TRUE(log_.WithMessage("failed to remove SSH identities").empty());
  held = sshAgent_->keyring().List();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->size(), 2u) << "signed again and held again";
}

// After the first pass: a configuration update forces the renewal of the
// endpoint whose updated_at moved, keeps the others' certificates and drops
// a removed endpoint; a wake restores the trust anchors and runs a pass that
// leaves the SSH identities alone; an update that changes nothing forces
// nothing.
TEST_F(AgentEndToEndTest, UpdateAndWake) {
  if (HasFatalFailure()) return;
  base::Context ctx = Enrol();
  agent_ = NewAgent();
  ASSERT_FALSE(agent_->initialize(ctx)) << log_.buffer->String();
  auto first = *agent_->GetLifetimeInfo(kX509ID);
  auto firstVPN = *agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_EQ(sshAgent_->keyring().List()->size(), 2u);
  const size_t pushesBefore = Pushes().size();
  log_.buffer->Reset();
  (void)Events();
  using Event = std::pair<std::string, std::string>;
  // Issue and renewal events; reloads aside.
  auto certificateEvents = [&] {
    std::vector<Event> out;
    for (auto& e : Events())
      if (e.second[0] == '4' || e.second[0] == '5') out.push_back(e);
    return out;
  };

  // The update: web changed, the SSH endpoint is gone.
  ::corvane::Configuration updated = cfg_;
  updated.mutable_endpoints(0)->mutable_updated_at()->set_seconds(2000);
  updated.mutable_endpoints()->DeleteSubrange(1, 1);
  agent_->applyConfiguration(config::NewContext(ctx, std::make_shared<::corvane::Configuration>(updated)));
  EXPECT_TRUE(log_.WithMessage("failed to reinitialize agent with fresh configuration").empty())
      << log_.buffer->String();
  EXPECT_EQ(agent_->Configuration()->endpoints_size(), 2);
  auto web = agent_->GetLifetimeInfo(kX509ID);
  ASSERT_TRUE(web && web->X509Certificate);
  EXPECT_NE(web->X509Certificate->Raw, first.X509Certificate->Raw) << "forced: a new certificate";
  auto vpn = agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_TRUE(vpn && vpn->X509Certificate);
  EXPECT_TRUE(vpn->Reused);
  EXPECT_EQ(vpn->X509Certificate->Raw, firstVPN.X509Certificate->Raw);
  EXPECT_FALSE(agent_->GetLifetimeInfo(kSSHID));
  // The removed SSH endpoint's certificate and key left the SSH agent.
  EXPECT_TRUE(sshAgent_->keyring().List()->empty());
  EXPECT_TRUE(log_.WithMessage("failed to remove SSH identity").empty());
  EXPECT_TRUE(log_.WithMessage("failed to remove SSH key").empty());
  EXPECT_FALSE(agent_->IsEndpointReady(kSSHID));
  EXPECT_EQ(agent_->snapshotValidities()[kRootReloader].size(), 1u);
  {
    auto paths = web->Service->x509FilePaths();
    auto verified =
        Cmd({"openssl", "verify", "-CAfile", paths.root, "-untrusted", paths.chain, paths.chain});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    auto serial = Cmd({"openssl", "x509", "-noout", "-serial", "-in", paths.chain});
    EXPECT_EQ(serial.exitCode, 0);
    std::string hex = web->X509Certificate->SerialNumber->Hex();
    for (auto& c : hex) c = static_cast<char>(::toupper(c));
    EXPECT_NE(serial.out.find(hex), std::string::npos) << serial.out << " want " << hex;
  }
  // Renewed (forced), not issued; the reused attested endpoint writes none.
  EXPECT_EQ(certificateEvents(), (std::vector<Event>{{"web", "500"}}));
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), pushesBefore + 1) << "one push for the pass, the identity kept";
  std::vector<std::string> reported;
  for (const auto& r : pushes.back().value("endpoint_statuses", json::array()))
    reported.push_back(r["id"]);
  EXPECT_EQ(reported, (std::vector<std::string>{kAttestedID, kX509ID}));
  auto status = agent_->GetEndpointStatus(kX509ID);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->certificate().serial_number(), web->SerialNumber->String());

  // The wake: anchors restored for the X.509 endpoints, then a pass that
  // keeps the SSH identities.
  log_.buffer->Reset();
  agent_->restoreEndpointsIdentities(ctx);
  EXPECT_EQ(log_.WithMessage("completed endpoint identities restore").size(), 2u)
      << log_.buffer->String();
  EXPECT_TRUE(log_.WithMessage("failed to restore endpoint identities").empty());
  ASSERT_FALSE(agent_->initialize(WithSkipClearSSHKey(
      config::NewContext(ctx, std::make_shared<::corvane::Configuration>(updated)))));
  EXPECT_TRUE(log_.WithMessage("failed to remove SSH identities").empty());
  // The same updated_at forces nothing: the attested endpoint keeps its
  // chain; the software one, whose key only its reload service holds, is
  // issued anew as on every pass.
  EXPECT_EQ(certificateEvents(), (std::vector<Event>{{"web", "400"}}));
  std::map<std::string, bool> reused;
  for (const auto& r : log_.WithMessage("endpoint initialized"))
    reused[r["endpointName"]] = r["certificateReused"];
  EXPECT_EQ(reused, (std::map<std::string, bool>{{"vpn", true}, {"web", false}}));
  EXPECT_EQ(agent_->GetLifetimeInfo(kAttestedID)->X509Certificate->Raw,
            firstVPN.X509Certificate->Raw);
  EXPECT_TRUE(agent_->IsEndpointReady(kX509ID));
  EXPECT_TRUE(agent_->IsEndpointReady(kAttestedID));
}

// A restart: a new Agent over the same state folder, TPM and endpoint
// folder obtains its identity, keeps the attested chain on disk with its
// TPM key, and leaves out the endpoint disabled before the restart.
TEST_F(AgentEndToEndTest, RestartKeepsTheAttestedChainAndTheDisabledEndpoint) {
  if (HasFatalFailure()) return;
  base::Context ctx = Enrol();
  agent_ = NewAgent();
  ASSERT_FALSE(agent_->initialize(ctx)) << log_.buffer->String();
  auto firstVPN = *agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_FALSE(agent_->DisableEndpoint("0A1B2C3D-0000-4000-8000-000000000001"))
      << "letter case aside";
  agent_.reset();

  log_.buffer->Reset();
  agent_ = NewAgent();
  EXPECT_FALSE(agent_->HasIdentity());
  ASSERT_FALSE(agent_->initialize(ctx)) << log_.buffer->String();
  agent_->markReadyIfServable(ctx);
  EXPECT_TRUE(agent_->IsReady());
  EXPECT_TRUE(agent_->HasIdentity());

  auto vpn = agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_TRUE(vpn && vpn->X509Certificate);
  EXPECT_TRUE(vpn->Reused);
  EXPECT_EQ(vpn->X509Certificate->Raw, firstVPN.X509Certificate->Raw);
  ASSERT_TRUE(agent_->GetSigner(kAttestedID));
  EXPECT_TRUE(vpn->X509Certificate->PublicKey.Equal(agent_->GetSigner(kAttestedID)->Public()));

  // The disabled endpoint is a type-only entry: not built, not served.
  EXPECT_FALSE(agent_->GetLifetimeInfo(kX509ID));
  EXPECT_FALSE(agent_->IsEndpointReady(kX509ID));
  EXPECT_TRUE(base::Is(agent_->GetEndpointStatus(kX509ID).error(), ErrEndpointNotFound));
  auto root = agent_->snapshotValidities()[kRootReloader];
  ASSERT_EQ(root.size(), 2u);
  EXPECT_FALSE(root[0].Service || root[0].Endpoint);
  EXPECT_EQ(root[0].Type, ::corvane::X509);
  EXPECT_TRUE(agent_->IsEndpointReady(kSSHID));
  EXPECT_EQ(log_.WithMessage("skipping certificate issuance").size(), 1u);

  // Enabled again, by its configured spelling, it is issued at once, and
  // the next pass keeps it.
  ASSERT_FALSE(agent_->EnableEndpoint(ctx, kX509ID));
  EXPECT_TRUE(agent_->IsEndpointReady(kX509ID));
  ASSERT_FALSE(agent_->initialize(ctx));
  EXPECT_TRUE(agent_->IsEndpointReady(kX509ID));
  auto status = agent_->GetEndpointStatus(kX509ID);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(status->is_enabled());
}

// An offline restart with the CA and the management service down: a new
// authority cannot be bootstrapped, the cache stays, the pass goes on
// without an identity,
// the attested endpoint and the SSH endpoint are served from disk, web
// waits for the identity, and the reports are kept for the status views.
TEST_F(AgentEndToEndTest, OfflineRestartWithThePeersDown) {
  if (HasFatalFailure()) return;
  base::Context ctx = Enrol();
  agent_ = NewAgent();
  ASSERT_FALSE(agent_->initialize(ctx)) << log_.buffer->String();
  auto firstVPN = *agent_->GetLifetimeInfo(kAttestedID);
  agent_.reset();
  const fs::path cache = dir_.path() / "state" / "configuration.json";
  const std::string cached = endpoint::testing::ReadText(cache);
  ASSERT_NE(cached.find("host-e2e"), std::string::npos);
  ASSERT_TRUE(Control({{"op", "stop"}, {"server", "ca"}}));
  ASSERT_TRUE(Control({{"op", "stop"}, {"server", "mgmt"}}));
  (void)Events();

  log_.buffer->Reset();
  agent_ = NewAgent();
  agent_->setOffline(true);
  // A new authority whose root is not on disk yet cannot be bootstrapped.
  auto offlineCfg = std::make_shared<::corvane::Configuration>(cfg_);
  offlineCfg->set_host_id("host-offline");
  auto* added = offlineCfg->add_certificate_authorities();
  added->set_id("ca-2");
  added->set_url("https://127.0.0.1:1");
  added->set_fingerprint(std::string(64, '0'));
  ASSERT_FALSE(agent_->initialize(config::NewContext(ctx, offlineCfg))) << log_.buffer->String();
  EXPECT_EQ(log_.WithMessage("could not bootstrap every certificate authority while offline; "
                             "continuing with the roots already on disk")
                .size(),
            1u);
  EXPECT_EQ(endpoint::testing::ReadText(cache), cached) << "the cache is not rewritten";
  EXPECT_EQ(log_.WithMessage("continuing without an agent identity certificate; renewals wait "
                             "for the control plane")
                .size(),
            1u);
  EXPECT_FALSE(agent_->HasIdentity());
  EXPECT_EQ(agent_->GetAgentCertificateStatusReport().status(), ::corvane::ERROR);
  EXPECT_EQ(log_.WithMessage("push status failed").size(), 2u) << "the identity's and the pass's";

  // Served from disk with its TPM key, so the gate opens.
  auto vpn = agent_->GetLifetimeInfo(kAttestedID);
  ASSERT_TRUE(vpn && vpn->X509Certificate);
  EXPECT_TRUE(vpn->Reused);
  EXPECT_EQ(vpn->X509Certificate->Raw, firstVPN.X509Certificate->Raw);
  EXPECT_TRUE(agent_->IsEndpointReady(kAttestedID));
  agent_->markReadyIfServable(ctx);
  EXPECT_TRUE(agent_->IsReady());

  // web, whose key the reload service makes anew, waits for the identity:
  // a warning, an ERROR report. ssh-user's certificate on disk is still
  // valid and its key is the one the key storage kept: served stale.
  std::map<std::string, std::string> levels;
  for (const auto& r : log_.WithMessage("certificate issuance failed")) levels[r["service"]] = r["level"];
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"klev-agent", "ERROR"}, {"web", "WARN"}}));
  EXPECT_FALSE(agent_->IsEndpointReady(kX509ID));
  EXPECT_TRUE(agent_->IsEndpointReady(kSSHID));
  auto ssh = agent_->GetLifetimeInfo(kSSHID);
  ASSERT_TRUE(ssh);
  EXPECT_TRUE(ssh->Stale);
  auto web = agent_->GetEndpointStatus(kX509ID);
  ASSERT_TRUE(web.ok()) << web.error().Message();
  EXPECT_EQ(web->last_status_report().status(), ::corvane::ERROR);
  EXPECT_EQ(web->last_status_report().reason(),
            "agent identity not yet available; waiting for the control plane");
  EXPECT_FALSE(web->has_certificate());

  auto events = Events();
  auto has = [&](const std::string& name, const std::string& id) {
    return std::find(events.begin(), events.end(), std::pair{name, id}) != events.end();
  };
  EXPECT_TRUE(has("", "701"));
  EXPECT_TRUE(has("web", "401"));
  EXPECT_TRUE(has("ssh-user", "401"));
  EXPECT_FALSE(has("vpn", "400"));
  EXPECT_FALSE(has("vpn", "401"));
}

// An attested chain on disk that can no longer be kept while online (ten
// minutes left of an hour), with the CA out of reach: served stale, and the
// event words its real validity.
TEST_F(AgentEndToEndTest, StaleAttestedChainWhileTheCAIsUnreachable) {
  if (HasFatalFailure()) return;
  base::Context ctx = Enrol();
  agent_ = NewAgent();
  ASSERT_FALSE(agent_->initialize(ctx)) << log_.buffer->String();
  constexpr char kWifiID[] = "0a1b2c3d-0000-4000-8000-000000000004";
  auto* wifi = cfg_.add_endpoints();
  *wifi = cfg_.endpoints(2);
  wifi->set_id(kWifiID);
  wifi->set_name("wifi");
  wifi->mutable_x509_certificate()->set_common_name("wifi.example");
  auto cfg = std::make_shared<::corvane::Configuration>(cfg_);
  ASSERT_TRUE(Control({{"op", "ca_settings"}, {"acme_validity", {-3000, 600}}}));
  ASSERT_FALSE(agent_->initialize(config::NewContext(ctx, cfg)));
  ASSERT_TRUE(Control({{"op", "stop"}, {"server", "ca"}}));
  (void)Events();
  log_.buffer->Reset();

  ASSERT_FALSE(agent_->initialize(config::NewContext(ctx, cfg))) << log_.buffer->String();
  std::map<std::string, std::pair<bool, bool>> shapes;  // reused, stale
  for (const auto& r : log_.WithMessage("endpoint initialized"))
    shapes[r["endpointName"]] = {r["certificateReused"], r["certificateStale"]};
  EXPECT_EQ(shapes["vpn"], std::pair(true, false));
  EXPECT_EQ(shapes["wifi"], std::pair(false, true));
  EXPECT_TRUE(agent_->IsEndpointReady(kWifiID));
  ASSERT_TRUE(agent_->GetSigner(kWifiID));

  std::map<std::string, std::string> texts;
  for (auto& e : journal_->Drain(std::chrono::milliseconds(200)))
    if (e["EVENT_ID"] == "401") {
      const std::string msg = e["MESSAGE"];
      for (const char* name : {"wifi", "vpn"})
        if (msg.find(std::string("endpointName=") + name + "\n") != std::string::npos)
          texts[name] = msg;
    }
  EXPECT_FALSE(texts.contains("vpn"));
  EXPECT_NE(texts["wifi"].find("error=the certificate authority could not be reached; serving the "
                               "certificate already on disk, which is still valid"),
            std::string::npos)
      << texts["wifi"];
}

}  // namespace
}  // namespace agent_e2e_test
}  // namespace klev::agent
