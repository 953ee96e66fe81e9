// Users of one machine against the real agent, as root, with its doubles
// and a software TPM: two real users log in with reload servers of their
// own, and each signs with and renews only the key and certificate of its
// own session; the machine's files keep the machine's certificates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/platform/platform_testing.h"
#include "testing/agent/agent.h"

namespace klev::ipcsrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::PyClient;

std::string B64(const std::string& s) {
  return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// An SSH certificate file as ssh-keygen reads it: key id, serial, validity
// and signing CA ("" when it cannot read it). Each issuance differs.
std::string SSHCertificate(const fs::path& file) {
  std::string out;
  if (agenttest::Sh("ssh-keygen -L -f '" + file.string() + "' 2>/dev/null", &out) != 0) return "";
  // The first line names the file; the nonce makes each text unique.
  std::string blob = agenttest::ReadFile(file);
  return out.substr(out.find('\n') + 1) + blob;
}

// The PEM form of an authorized-keys public key file, by ssh-keygen.
std::string PublicPEM(const fs::path& file) {
  std::string out;
  if (agenttest::Sh("ssh-keygen -e -m PKCS8 -f '" + file.string() + "'", &out) != 0) return "";
  return out;
}

// A logged-in user: its reload server (the Python one, as the user, on a
// socket in a folder of the user's) and its IPC client.
struct Session {
  std::string name, sid, socket;
  std::unique_ptr<Child> reloader;
  std::unique_ptr<PyClient> ipc;
};

class UsersEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/klev-users-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    stubs_ = new std::string(std::string(tmpl) + "/py");
    ASSERT_TRUE(testing::GeneratePythonStubs(*stubs_));
    for (auto& p : fs::recursive_directory_iterator(tmpl)) fs::permissions(p.path(), fs::perms(0755));
    fs::permissions(tmpl, fs::perms(0755));
  }
  static void TearDownTestSuite() {
    fs::remove_all(fs::path(*stubs_).parent_path());
    delete stubs_;
  }

  Session Open(const platform::testing::TestUser& user) {
    Session s;
    s.name = user.name();
    s.sid = "S-1-22-1-" + std::to_string(user.uid());
    fs::path home = agent_->Dir() / ("home-" + user.name());
    fs::create_directory(home);
    EXPECT_EQ(::chown(home.c_str(), user.uid(), user.uid()), 0);
    ::chmod(home.c_str(), 0700);
    s.socket = (home / "reloader.sock").string();
    s.reloader = std::make_unique<Child>(PyClient::Argv(*stubs_, {"reloader", s.socket}, user.uid()));
    EXPECT_EQ(s.reloader->ReadLine(), "ready\n");
    s.ipc = std::make_unique<PyClient>(*stubs_, agent_->IPCSocket().string(), user.uid());
    return s;
  }
  json Login(Session& s) {
    return s.ipc->Call("Login", {{"uid", s.sid}, {"username", s.name}, {"reloader", s.socket}}, json::array(),
                       120);
  }
  // The user's own folder of an endpoint's files.
  fs::path UserFiles(const std::string& user, const std::string& endpoint) const {
    return agent_->AgentPath() / "users" / user / "certificates" / endpoint;
  }
  // Whether sig (Base64) is a signature of msg by the key in pubFile.
  bool Verifies(PyClient& py, const fs::path& pubFile, const json& sig, const std::string& msg) {
    std::string pem = PublicPEM(pubFile);
    if (pem.empty()) return false;
    for (const char* alg : {"sha256", "sha384", "sha512", ""}) {
      auto v = py.Do({{"verify", {{"pub", pem}, {"sig", sig}, {"msg", B64(msg)}, {"alg", alg}}}});
      if (v["ok"] == true) return true;
    }
    return false;
  }

  static std::string* stubs_;
  std::unique_ptr<agenttest::Agent> agent_;
};

std::string* UsersEndToEnd::stubs_ = nullptr;

TEST_F(UsersEndToEnd, EachUserSignsAndRenewsOnlyItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding the test users needs root";
  auto started = agenttest::Agent::Start({.endpoints = agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agent_ = std::move(*started);
  const std::string ssh = agenttest::kSSHID, vpn = agenttest::kVPNID;
  const fs::path machineSSH = agent_->CertificateFile("ssh-user", true);
  const fs::path machineWeb = agent_->CertificateFile("web");
  const std::string sshCert = SSHCertificate(machineSSH), webSerial = agenttest::OpenSSLSerial(machineWeb);
  ASSERT_FALSE(sshCert.empty());
  ASSERT_FALSE(webSerial.empty());

  platform::testing::TestUser alice("klevta"), bob("klevth");
  Session a = Open(alice), b = Open(bob);
  ASSERT_TRUE(a.ipc->started() && b.ipc->started());

  // Before its login a user holds nothing of "ssh-user".
  auto early = a.ipc->Call("Sign", {{"endpoint_id", ssh}, {"message", B64("hello")}});
  EXPECT_EQ(early["code"], "PERMISSION_DENIED") << early;
  EXPECT_EQ(early["details"], "endpoint \"" + ssh + "\" is not available to this user");
  EXPECT_EQ(a.ipc->Call("RenewEndpoint", {{"endpoint_id", ssh}})["code"], "PERMISSION_DENIED");

  for (Session* s : {&a, &b}) {
    auto in = Login(*s);
    ASSERT_EQ(in["code"], "OK") << s->name << in << agent_->Stderr();
  }
  // Each login issued the user's own certificate in the user's own folder.
  const std::string aliceCert = SSHCertificate(UserFiles(a.name, "ssh-user") / "service-cert.pub");
  const std::string bobCert = SSHCertificate(UserFiles(b.name, "ssh-user") / "service-cert.pub");
  ASSERT_FALSE(aliceCert.empty()) << agent_->Stderr();
  ASSERT_FALSE(bobCert.empty());
  EXPECT_NE(aliceCert, bobCert);
  EXPECT_EQ(SSHCertificate(machineSSH), sshCert);

  auto root = std::make_unique<PyClient>(*stubs_, agent_->IPCSocket().string());
  // Each is shown the files of its own session; root the machine's.
  auto crtFile = [&](PyClient& py) {
    auto cfg = py.Call("GetConfiguration");
    EXPECT_EQ(cfg["code"], "OK") << cfg;
    for (const auto& e : cfg["resp"]["endpoints"])
      if (e["id"] == ssh) return e["certificate_info"].value("crt_file", "");
    return std::string();
  };
  EXPECT_EQ(crtFile(*a.ipc), (UserFiles(a.name, "ssh-user") / "service-cert.pub").string());
  EXPECT_EQ(crtFile(*b.ipc), (UserFiles(b.name, "ssh-user") / "service-cert.pub").string());
  EXPECT_EQ(crtFile(*root), machineSSH.string());
  // Each signs with the key certified in its own folder.
  struct Signer {
    PyClient* ipc;
    fs::path own;
  };
  const fs::path alicePub = UserFiles(a.name, "ssh-user") / "service.pub";
  const fs::path bobPub = UserFiles(b.name, "ssh-user") / "service.pub";
  const fs::path rootPub = machineSSH.parent_path() / "service.pub";
  // The agent made each user a key of its own, apart from the machine's.
  const std::string aliceKey = PublicPEM(alicePub), bobKey = PublicPEM(bobPub),
                    rootKey = PublicPEM(rootPub);
  ASSERT_FALSE(aliceKey.empty() || bobKey.empty() || rootKey.empty());
  EXPECT_NE(aliceKey, bobKey);
  EXPECT_NE(aliceKey, rootKey);
  EXPECT_NE(bobKey, rootKey);
  for (const Signer& s : {Signer{a.ipc.get(), alicePub}, Signer{b.ipc.get(), bobPub},
                          Signer{root.get(), rootPub}}) {
    auto got = s.ipc->Call("Sign", {{"endpoint_id", ssh}, {"message", B64("hello")}});
    ASSERT_EQ(got["code"], "OK") << s.own << got;
    EXPECT_TRUE(Verifies(*s.ipc, s.own, got["resp"]["signature"], "hello")) << s.own;
  }

  // A renewal replaces the caller's certificate alone.
  auto renewed = a.ipc->Call("RenewEndpoint", {{"endpoint_id", ssh}}, json::array(), 120);
  ASSERT_EQ(renewed["code"], "OK") << renewed;
  const std::string aliceRenewed = SSHCertificate(UserFiles(a.name, "ssh-user") / "service-cert.pub");
  EXPECT_NE(aliceRenewed, aliceCert);
  EXPECT_EQ(SSHCertificate(UserFiles(b.name, "ssh-user") / "service-cert.pub"), bobCert);
  EXPECT_EQ(SSHCertificate(machineSSH), sshCert);
  // It certified the same key of alice's again.
  EXPECT_EQ(PublicPEM(alicePub), aliceKey);
  // The certificate it answered is the one in its folder.
  EXPECT_EQ(Trim(renewed["resp"]["ssh_certificate"].get<std::string>()).substr(0, 60),
            agenttest::ReadFile(UserFiles(a.name, "ssh-user") / "service-cert.pub").substr(0, 60));

  // The device's endpoint: self-tests only, and no renewal.
  auto hw = b.ipc->Call("Sign", {{"endpoint_id", vpn}, {"message", B64("TLS handshake")}});
  EXPECT_EQ(hw["code"], "PERMISSION_DENIED");
  EXPECT_EQ(hw["details"], "endpoint \"" + vpn + "\" signs only the self-test messages for this user");
  auto hwRenew = b.ipc->Call("RenewEndpoint", {{"endpoint_id", vpn}});
  EXPECT_EQ(hwRenew["code"], "PERMISSION_DENIED");
  EXPECT_EQ(hwRenew["details"], "endpoint \"" + vpn + "\" is not one of this user's endpoints");

  // The machine's files kept the machine's certificates.
  EXPECT_EQ(agenttest::OpenSSLSerial(machineWeb), webSerial);
  EXPECT_EQ(SSHCertificate(machineSSH), sshCert);
  // After a logout the user holds nothing again.
  ASSERT_EQ(b.ipc->Call("Logout", {{"username", b.name}})["code"], "OK");
  EXPECT_EQ(b.ipc->Call("Sign", {{"endpoint_id", ssh}, {"message", B64("hello")}})["code"],
            "PERMISSION_DENIED");

  a.ipc.reset();
  b.ipc.reset();
  a.reloader.reset();
  b.reloader.reset();
  agent_.reset();
}

// The identities an SSH agent lists (ssh-add -L as root), each as "type
// base64" without its comment; the comments apart.
struct Listed {
  std::set<std::string> keys;
  std::set<std::string> comments;
};
Listed ListAgent(const fs::path& socket) {
  Listed out;
  std::string text;
  agenttest::Sh("SSH_AUTH_SOCK='" + socket.string() + "' ssh-add -L 2>/dev/null", &text);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, blob, comment;
    if (!(words >> type >> blob)) continue;
    std::getline(words >> std::ws, comment);
    out.keys.insert(type + " " + blob);
    out.comments.insert(comment);
  }
  return out;
}

// The "type base64" of an authorized-keys line in a file.
std::string KeyLine(const fs::path& file) {
  std::istringstream words(agenttest::ReadFile(file));
  std::string type, blob;
  words >> type >> blob;
  return type + " " + blob;
}

// Root's SSH agent is the machine's: the users' sessions, logging in,
// renewing and logging out, never put their keys into it nor take the
// machine's certificate out of it.
TEST_F(UsersEndToEnd, RootsSSHAgentHoldsTheMachinesIdentitiesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding the test users needs root";
  auto started = agenttest::Agent::Start({.endpoints = agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agent_ = std::move(*started);
  const fs::path socket = agent_->Dir() / "ssh.sock";
  const fs::path machine = agent_->CertificateFile("ssh-user", true).parent_path();
  // The machine's "ssh-user" key, bare and with its certificate.
  auto machineKeys = [&] {
    return std::set<std::string>{KeyLine(machine / "service.pub"),
                                 KeyLine(machine / "service-cert.pub")};
  };
  const std::set<std::string> own = machineKeys();
  ASSERT_EQ(own.size(), 2u);
  auto expectMachineOnly = [&](const std::string& when) {
    Listed got = ListAgent(socket);
    EXPECT_EQ(got.keys, machineKeys()) << when;
    EXPECT_EQ(got.comments, std::set<std::string>{"ssh-user"}) << when;
  };
  expectMachineOnly("before any login");

  platform::testing::TestUser alice("klevtsa"), bob("klevtsb");
  Session a = Open(alice), b = Open(bob);
  ASSERT_TRUE(a.ipc->started() && b.ipc->started());
  ASSERT_EQ(Login(a)["code"], "OK") << agent_->Stderr();
  ASSERT_TRUE(fs::exists(UserFiles(a.name, "ssh-user") / "service-cert.pub"));
  expectMachineOnly("after the first login");
  ASSERT_EQ(Login(b)["code"], "OK");
  expectMachineOnly("after both logins");
  auto renewed = b.ipc->Call("RenewEndpoint", {{"endpoint_id", agenttest::kSSHID}}, json::array(), 120);
  ASSERT_EQ(renewed["code"], "OK") << renewed;
  expectMachineOnly("after a user's renewal");

  ASSERT_EQ(a.ipc->Call("Logout", {{"username", a.name}})["code"], "OK");
  expectMachineOnly("after the first logout");
  ASSERT_EQ(b.ipc->Call("Logout", {{"username", b.name}})["code"], "OK");
  expectMachineOnly("after both logouts");
  EXPECT_EQ(machineKeys(), own);

  a.ipc.reset();
  b.ipc.reset();
  a.reloader.reset();
  b.reloader.reset();
  agent_.reset();
}

}  // namespace
}  // namespace klev::ipcsrv
