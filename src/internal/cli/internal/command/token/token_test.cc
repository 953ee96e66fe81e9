#include "internal/cli/internal/command/token/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <openssl/ssl.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/testenv/paths.h"
#include "testing/cpp/doubles.h"

namespace klev::tokencmd {
namespace {

namespace fs = std::filesystem;

class TokenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tokencmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"LOCALAPPDATA", "PROGRAMDATA"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      fs::create_directories(dir_ / name);
      ::setenv(name, (dir_ / name).c_str(), 1);
    }
  }
  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  base::Error Run(std::vector<std::string> args, std::string* out = nullptr) {
    auto cmd = New();
    std::ostringstream o;
    cmd->SetOut(&o);
    auto err = cmd->Execute(base::Background(), args);
    if (out) *out = o.str();
    return err;
  }
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  tpmtest::NoPlatformTPM noTPM_;
};

TEST_F(TokenCommandTest, PasswordAndPasswordFileAreIncompatible) {
  std::string out;
  auto err = Run({"--kms", "kms:backend=softkms", "--att",
                  "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x",
                  "--team-id", "t1", "--ca-url", "https://ca.example.com", "--fingerprint", "ab",
                  "--provisioner", "p", "--api-url", "https://api.example.com", "--password",
                  "pw-secret", "--password-file", (dir_ / "pw").string()},
                 &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "flags --password, --password-file are incompatible");
  EXPECT_EQ(out, "");
}

TEST_F(TokenCommandTest, WithoutATPMOrCloudTheIdentityTokenIsRequired) {
  std::string out;
  auto err = Run({"--attestation-ca-url", "https://att.example.com/1.0", "--attestation-ca-slug",
                  "acme"},
                 &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed constructing the attester KMS URI: flag --identity-token is required");
  EXPECT_EQ(out, "");
}

// Without --kms the store is the key manager the flags describe, on the TPM
// that --tpm-device names: an attester that names no key manager (the
// machine id) is no store's address, and the key storage under the store
// reaches the flag's TPM, not the platform's (there is none here). Both get
// past the store: to the first setting the token needs, or to the
// attestation CA (which does not exist).
TEST_F(TokenCommandTest, WithoutKMSTheStoreIsTheFlagsKeyManager) {
  auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // the error's start
  } cases[] = {
      {"machine id",
       {"--att", "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x"},
       "flag --fingerprint is required"},
      {"tpm device",
       {"--tpm-device", (*tpm)->SocketPath().string(), "--tpm-storage-directory",
        (dir_ / "records").string(), "--attestation-ca-url", "https://att.invalid/1.0",
        "--attestation-ca-slug", "acme"},
       "failed to attest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--team-id", "t1", "--ca-url", "https://ca.example.com"});
    std::string out;
    auto err = Run(args, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_EQ(out, "");
  }
}

// The configuration file fills the flags the command line left unset; a
// value on the command line wins.
TEST_F(TokenCommandTest, TheConfigurationFileFillsUnsetFlags) {
  fs::path conf = dir_ / "agent.yaml";
  {
    std::ofstream f(conf);
    f << "team-id: t-from-file\nca-url: https://ca.example.com\n";
  }
  fs::permissions(conf, fs::perms(0600));
  std::vector<std::string> base = {
      "--config", conf.string(), "--kms", "kms:backend=softkms", "--att",
      "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x"};
  // team-id and ca-url come from the file: the next missing setting is
  // the fingerprint.
  auto err = Run(base);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "flag --fingerprint is required");
  // An empty ca-url on the command line wins over the file.
  auto args = base;
  args.insert(args.end(), {"--ca-url", ""});
  err = Run(args);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "flag --ca-url is required");
}

TEST_F(TokenCommandTest, FlagsInOrder) {
  auto cmd = New();
  std::vector<std::string> names;
  cmd->Flags().VisitAll([&](const auto& f) { names.push_back(f.name); });
  std::vector<std::string> want = {
      "agent-path", "kms", "att", "config", "cloud", "skip-cloud", "team", "team-id", "host-id",
      "ca-url", "fingerprint", "provisioner", "password", "password-file", "api-url",
      "attestation-ca-url", "attestation-ca-slug", "tpm-device", "tpm-storage-directory",
      "x5c-cert", "x5c-key", "permanent-identifier", "identity-token"};
  EXPECT_EQ(names, want);
}

// The management API's token endpoint: mutual TLS with client
// certificates of the CA double, answering a fixed token.
class tokenService {
 public:
  tokenService(const fs::path& dir, const std::string& clientRoots) {
    auto r = tpmtest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=api",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           (dir / "api.key").string(), "-out", (dir / "api.pem").string()});
    EXPECT_TRUE(r.ok() && r->exitCode == 0);
    root = (dir / "api.pem").string();
    server_ = std::make_unique<httplib::SSLServer>(root.c_str(), (dir / "api.key").c_str(),
                                                   clientRoots.c_str());
    server_->Post("/api/auth", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      clientCertificate = req.ssl && SSL_get0_peer_certificate(req.ssl) != nullptr;
      body = req.body;
      res.status = 201;
      res.set_content(R"({"token":"header.payload.signature"})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~tokenService() {
    server_->stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  std::string root;
  std::mutex mu;
  bool clientCertificate = false;
  std::string body;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// The whole command against the CA double's JWK provisioner (password
// file) and a token endpoint that requires the bootstrap certificate.
TEST_F(TokenCommandTest, PrintsTheTokenFromTheManagementAPI) {
  signal(SIGPIPE, SIG_IGN);
  auto suite = doubles::Suite::Start({.only = {"ca"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  const auto& ca = (*suite)->Info()["ca"];
  tokenService api(dir_, ca["root"].get<std::string>());
  // The API's certificate is trusted through the default verify paths.
  const char* oldCertFile = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> savedCertFile =
      oldCertFile ? std::optional<std::string>(oldCertFile) : std::nullopt;
  ::setenv("SSL_CERT_FILE", api.root.c_str(), 1);
  // The password file ends with a line break, which is not the password.
  std::string pw = tpmtest::Run({"cat", ca["jwk_password"].get<std::string>()})->out;
  {
    std::ofstream f(dir_ / "pw");
    f << pw << "\n";
  }
  std::string out;
  auto err = Run({"--kms", "kms:backend=softkms", "--att",
                  "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x",
                  "--team-id", "t1", "--team", "blue", "--host-id",
                  "0f8fad5b-d9cb-469f-a165-70867728950e", "--ca-url", ca["url"].get<std::string>(),
                  "--fingerprint", ca["fingerprint"].get<std::string>(), "--provisioner", "jwk",
                  "--api-url", api.URL(), "--password-file", (dir_ / "pw").string()},
                 &out);
  if (savedCertFile) ::setenv("SSL_CERT_FILE", savedCertFile->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "header.payload.signature\n");
  std::lock_guard lock(api.mu);
  EXPECT_TRUE(api.clientCertificate);
  EXPECT_NE(api.body.find("t1"), std::string::npos) << api.body;
}

// The built agent against a CA whose answers nest 100,000 levels (200 KB,
// far under the body bound), which once ended it with SIGSEGV: each ends
// the command with the decoder's error. A team id that is not UTF-8 once
// ended it with an exception out of the request body's writer.
TEST_F(TokenCommandTest, TheBinaryRefusesWhatItCannotReadWithAnError) {
  auto suite = doubles::Suite::Start({.only = {"ca"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  const auto& ca = (*suite)->Info()["ca"];
  std::string pw = tpmtest::Run({"cat", ca["jwk_password"].get<std::string>()})->out;
  std::ofstream(dir_ / "pw") << pw << "\n";
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string tooDeep = "JSON nested deeper than 64 levels";
  struct Case {
    std::string name;
    std::string fault;  // the CA double's path fault; empty for none
    nlohmann::json value;
    std::string teamID;
    std::string want;  // in standard error
  };
  const Case cases[] = {
      {"root", "path:/root/" + ca["fingerprint"].get<std::string>(),
       {{"body", "{\"ca\":" + nested + ",\"x\":1}"}}, "t1", tooDeep},
      {"provisioners", "path:/provisioners",
       {{"body", "{\"provisioners\":[" + nested + "],\"nextCursor\":\"\"}"}}, "t1", tooDeep},
      {"sign", "path:/sign", {{"body", "{\"crt\":" + nested + ",\"ca\":null}"}}, "t1", tooDeep},
      {"error", "path:/sign",
       {{"status", 400}, {"body", "{\"detail\":" + nested + ",\"status\":400,\"message\":\"bad\"}"}},
       "t1", "failed decoding CA error response: " + tooDeep},
      // Sent as U+FFFD to a token service that is not there.
      {"team id", "", nullptr, "t\xe9", "127.0.0.1:1"},
  };
  const std::string agent = KLEV_AGENT;
  for (const auto& c : cases) {
    ASSERT_TRUE((*suite)->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
    if (!c.fault.empty()) {
      auto set = (*suite)->Control(
          {{"op", "fault"}, {"server", "ca"}, {"name", c.fault}, {"value", c.value}});
      ASSERT_TRUE(set.ok()) << set.error().Message();
    }
    auto run = tpmtest::Run(
        {agent, "token", "--kms", "kms:backend=softkms", "--att",
         "machineid:agent-path=" + (dir_ / "agent").string() + ";machine-id=abc;ott=x",
         "--team-id", c.teamID, "--team", "blue", "--host-id",
         "0f8fad5b-d9cb-469f-a165-70867728950e", "--ca-url", ca["url"].get<std::string>(),
         "--fingerprint", ca["fingerprint"].get<std::string>(), "--provisioner", "jwk",
         "--api-url", "https://127.0.0.1:1", "--password-file", (dir_ / "pw").string()},
        {{"KLEV_TELEMETRY_DISABLED", "true"}, {"HOME", dir_.string()},
         {"XDG_RUNTIME_DIR", dir_.string()}, {"XDG_DATA_HOME", dir_.string()},
         {"XDG_CONFIG_HOME", dir_.string()}, {"XDG_STATE_HOME", dir_.string()},
         {"XDG_CACHE_HOME", dir_.string()}});
    ASSERT_TRUE(run.ok()) << run.error().Message();
    // A command's failure, not a signal (128 + its number).
    EXPECT_EQ(run->exitCode, 2) << c.name << ": " << run->err;
    EXPECT_NE(run->err.find(c.want), std::string::npos) << c.name << ": " << run->err;
    EXPECT_EQ(run->out, "") << c.name;
  }
}

}  // namespace
}  // namespace klev::tokencmd
