/*
 * Runs the sign command end to end against a software TPM and test servers, and checks what it
 * prints as well as what the CA received. The suite builds one attested device, a key store URI
 * and a configuration file, which the fixture's tests share. Exec runs the command in this process
 * and returns its error and both outputs. Finalized and LastToken read the CA's records, so a test
 * can count attestations and inspect the token behind the last request. Issued certificates are
 * judged by openssl and ssh-keygen.
 */
#include "internal/cli/internal/command/sign/sign.h"

#include "pkg/agent/identity_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "pkg/klev/klev.h"

namespace klev::sign {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The device on a software TPM with the CA and attestation CA doubles; the
// command reaches the TPM as the platform's and attests its AK itself.
class SignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new agent::testing::AttestedDevice();
    // A fatal failure here leaves suite_ null, and the check in SetUp then fails each test instead
    // of letting it use a device that was not set up.
    if (::testing::Test::HasFatalFailure()) return;
    suite_ = &device_->Suite();
    const json& info = suite_->Info();
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {info["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {info["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {device_->Records().string()}}};
    kms_ = uri::New("kms", v).String();
    pid_ = device_->Attester()->PermanentIdentifier();
    // agent.authorityId refers to the entry of certificateAuthorities by its id, so the two "ca-1"
    // must stay equal.
    json conf = {{"hostId", "host-sign"},
                 {"certificateAuthorities",
                  {{{"id", "ca-1"}, {"url", info["ca"]["url"]}, {"fingerprint", info["ca"]["fingerprint"]}}}},
                 {"agent", {{"authorityId", "ca-1"}, {"provisioner", "acme"}}}};
    config_ = (dir_->path() / "agent.json").string();
    std::ofstream(config_) << conf.dump();
  }
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(suite_);
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
  }

  struct Ran {
    base::Error err;
    std::string out;     // the command's output
    std::string procOut;  // the process's standard output
  };
  // Puts "sign" first, then the defaults unless withDefaults is false, then the test's own
  // arguments: {"--agent"} becomes sign, the permanent identifier, --config and --kms with their
  // values, --agent. Tests that check missing or different start flags pass false.
  Ran Exec(std::vector<std::string> args, bool withDefaults = true) {
    if (withDefaults) {
      args.insert(args.begin(), {pid_, "--config", config_, "--kms", kms_});
    }
    args.insert(args.begin(), "sign");
    std::stringstream out, err;
    // A new root for each run, so flag values set by one run are not seen by the next.
    command::Command root("klev-agent");
    root.AddCommand(New());
    // The command writes through this stream, but signed X.509 certificates go straight to stdout,
    // which has to be captured separately for the process.
    root.SetOut(&out);
    root.SetErr(&err);
    ::testing::internal::CaptureStdout();
    Ran r;
    r.err = root.Execute(base::Background(), args);
    r.procOut = ::testing::internal::GetCapturedStdout();
    r.out = out.str();
    return r;
  }

  // The name the CA double's files are kept under.
  static std::string Authority() {
    return *klevca::GetAuthorityName(suite_->Info()["ca"]["url"].get<std::string>());
  }
  static json CARecords() {
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"] : json::array();
  }
  // How many ACME orders the device finalized: each is one attestation.
  static int Finalized() {
    int n = 0;
    for (const auto& r : CARecords())
      if (r.value("path", "").ends_with("/finalize")) ++n;
    return n;
  }
  // The claims and header of the one-time token of the last request to path.
  static std::pair<json, json> LastToken(const std::string& path) {
    // Later matches overwrite earlier ones, which leaves the body of the last one recorded. The
    // returned pair holds the header first, then the claims.
    json body;
    for (const auto& r : CARecords())
      if (r.value("path", "") == path && r.contains("body")) body = json::parse(r["body"].get<std::string>());
    std::string ott = body.value("ott", "");
    // A token has the form header.claims.signature. For "aa.bbb.c" first is 2 and second 6, so the
    // claims are the 3 characters from position 3. An empty token gives npos for first, first + 1
    // wraps to 0, the search finds nothing, and the pair comes back empty.
    auto first = ott.find('.'), second = ott.find('.', first + 1);
    auto part = [](std::string s) {
      // Tokens use the URL alphabet without padding, the decoder gets the standard one. Each -
      // becomes +, each _ becomes /, and = fills up to a multiple of four: 22 characters get two.
      for (char& ch : s) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
      while (s.size() % 4) s += '=';
      auto raw = base::Base64Decode(s);
      return raw.ok() ? json::parse(std::string(raw->begin(), raw->end())) : json();
    };
    if (second == std::string::npos) return {};
    return std::pair<json, json>{part(ott.substr(0, first)), part(ott.substr(first + 1, second - first - 1))};
  }

  static x509::testing::CommandResult Run(const std::string& cmd) {
    return x509::testing::RunCommand(cmd);
  }
  std::string Audience() const {
    return suite_->Info()["ca"]["url"].get<std::string>() + "/1.0/sign#x5c/x5c";
  }

  static agent::testing::AttestedDevice* device_;
  static doubles::Suite* suite_;
  static x509::testing::TempDir* dir_;
  static std::string kms_, pid_, config_;
};
agent::testing::AttestedDevice* SignTest::device_ = nullptr;
doubles::Suite* SignTest::suite_ = nullptr;
// Made during static initialization because SetUpTestSuite already writes into it.
x509::testing::TempDir* SignTest::dir_ = new x509::testing::TempDir();
std::string SignTest::kms_, SignTest::pid_, SignTest::config_;

// The cases cover a bare host, a port with a root path, and a path with query and fragment; of
// these the scheme, host and port remain.
TEST(TokenAudienceTest, PathIsReplaced) {
  struct {
    const char* ca;
    const char* want;
  } cases[] = {
      {"https://ca.example.test", "https://ca.example.test/1.0/sign#x5c/devices"},
      {"https://ca.example.test:9443/", "https://ca.example.test:9443/1.0/sign#x5c/devices"},
      {"https://ca.example.test/prefix/ca?x=1#f", "https://ca.example.test/1.0/sign#x5c/devices"},
  };
  for (const auto& c : cases) {
    auto got = TokenAudience(c.ca, "devices");
    ASSERT_TRUE(got.ok()) << c.ca;
    EXPECT_EQ(*got, c.want) << c.ca;
  }
}

// Each case passes the checks that come before the one it is about, so the messages also pin their
// order: argument count, --kms, then the store's type or the configuration source. In the last
// case --att carries the good URI, so that the attester is made and the error comes from --kms.
TEST_F(SignTest, ArgumentsAndStartFlags) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "accepts 1 arg(s), received 0"},
      {{"a", "b", "--kms", "kms:"}, "accepts 1 arg(s), received 2"},
      {{"a", "--config", "x.json"}, "flag --kms is required"},
      {{pid_, "--kms", kms_}, "flags --config, --token, or --token-file are required"},
      {{pid_, "--kms", "tpmkms:name=x", "--att", kms_, "--config", "x.json"},
       "unsupported platform KMS type \"tpmkms\""},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.args, false);
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.out, "");
  }
  auto r = Exec({pid_, "--kms", kms_, "--token", "t", "--token-file", "f"}, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "if any flags in the group [token token-file] are set none of the others can be; "
            "[token token-file] were all set");

  // The help's examples.
  r = Exec({"--help"}, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("Sign an X.509 or an SSH certificate."));
  EXPECT_THAT(r.out, HasSubstr("--agent"));
  EXPECT_THAT(r.out, HasSubstr("--host --principal"));
}

// The agent's chain, also when a signing flag is given, verifies against
// the CA double's root.
TEST_F(SignTest, AgentPrintsTheChain) {
  // The CSR file does not exist; the run passes because --agent returns before the file would be
  // read.
  auto r = Exec({"--agent", "--csr", "/nonexistent.csr"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.procOut, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n') > 0, true);
  // The search starts at 1 to step over the first block at position 0; second is then where the
  // leaf ends and the rest of the chain begins.
  size_t second = r.out.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  auto leaf = dir_->Write("agent-leaf.pem", r.out.substr(0, second));
  auto rest = dir_->Write("agent-rest.pem", r.out.substr(second));
  auto v = Run("openssl verify -CAfile " + suite_->Info()["ca"]["root"].get<std::string>() +
               " -untrusted " + rest.string() + " " + leaf.string());
  EXPECT_EQ(v.status, 0) << v.output;
  auto text = Run("openssl x509 -noout -text -in " + leaf.string());
  EXPECT_THAT(text.output, HasSubstr(pid_.substr(0, 20)));
}

TEST_F(SignTest, CertificateRequestIsSigned) {
  auto key = dir_->path() / "svc.key";
  auto csr = dir_->path() / "svc.csr";
  // The alternative names are given as URI, IP, email, DNS, the reverse of the order in which run
  // collects them, so the "sans" check below also covers the order.
  auto made = Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                  key.string() + " -out " + csr.string() +
                  " -subj /CN=svc.example.test -addext "
                  "subjectAltName=URI:spiffe://example.test/svc,IP:192.0.2.7,email:ops@example.test,"
                  "DNS:svc.example.test,DNS:alt.example.test");
  ASSERT_EQ(made.status, 0) << made.output;

  const std::string authority = Authority();
  auto defaults = klevca::DefaultsFile(authority);
  // Kept to undo the second round's change, as the defaults file is where the CA URL for the
  // authority name comes from.
  std::string original;
  {
    std::ifstream in(defaults);
    std::stringstream ss;
    ss << in.rdbuf();
    original = ss.str();
  }
  // Second round: the CA URL carries a path; the audience does not.
  for (bool withPath : {false, true}) {
    SCOPED_TRACE(withPath ? "CA URL with a path" : "plain CA URL");
    if (withPath) {
      json d = json::parse(original);
      d["ca-url"] = d["ca-url"].get<std::string>() + "/some/prefix";
      std::ofstream(defaults) << d.dump();
    }
    auto r = Exec({"--csr", csr.string(), "--authority", authority, "--provisioner", "x5c"});
    // Restored before the first ASSERT, which would leave the function and let later tests run
    // with the changed URL.
    std::ofstream(defaults) << original;
    ASSERT_FALSE(r.err) << r.err.Message();
    // One empty line on the command's output per certificate, the
    // certificates on the process's standard output.
    size_t blocks = 0;
    for (size_t at = 0; (at = r.procOut.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
      ++blocks;
    ASSERT_GE(blocks, 2u) << r.procOut;
    EXPECT_EQ(r.out, std::string(blocks, '\n'));

    // The file holds the whole chain. openssl x509 reads the first certificate, the leaf; verify
    // uses the file twice, as the certificate to check and as the source of the intermediates.
    auto leaf = dir_->Write("svc.pem", r.procOut);
    auto text = Run("openssl x509 -noout -text -in " + leaf.string());
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_THAT(text.output, HasSubstr("CN = svc.example.test"));
    for (const char* name : {"DNS:svc.example.test", "DNS:alt.example.test", "email:ops@example.test",
                             "IP Address:192.0.2.7", "URI:spiffe://example.test/svc"})
      EXPECT_THAT(text.output, HasSubstr(name));
    auto v = Run("openssl verify -CAfile " + suite_->Info()["ca"]["root"].get<std::string>() +
                 " -untrusted " + leaf.string() + " " + leaf.string());
    EXPECT_EQ(v.status, 0) << v.output;

    auto [header, claims] = LastToken("/sign");
    EXPECT_EQ(claims["aud"], Audience());
    EXPECT_EQ(claims["iss"], "x5c");
    EXPECT_EQ(claims["sub"], "svc.example.test");
    EXPECT_EQ(claims["sans"], json({"svc.example.test", "alt.example.test", "ops@example.test",
                                    "192.0.2.7", "spiffe://example.test/svc"}));
    ASSERT_TRUE(header["x5c"].is_array());
    // The header carries the agent's own chain, which backs the request, and not the certificates
    // issued here.
    EXPECT_EQ(header["x5c"].size(), 2u);
  }
}

TEST_F(SignTest, SSHCertificates) {
  auto key = dir_->path() / "id_ed25519";
  auto made = Run("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
  ASSERT_EQ(made.status, 0) << made.output;
  std::string pub = key.string() + ".pub";

  // The first case leaves out --sub and expects the first principal as subject; the second sets it
  // to a name that is none of the principals.
  struct {
    std::vector<std::string> flags;
    std::string subject, type;
    std::vector<std::string> principals;
  } cases[] = {
      {{"--principal", "alice", "--principal", "ops"}, "alice", "user", {"alice", "ops"}},
      {{"--host", "--principal", "h1.example.test", "--principal", "h2.example.test", "--sub",
        "host-one"},
       "host-one",
       "host",
       {"h1.example.test", "h2.example.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> args = {"--ssh", pub, "--authority", Authority(), "--provisioner", "x5c"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Exec(args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.procOut, "");
    // The type is the one read from the returned certificate; the plain key would start with
    // "ssh-ed25519 ".
    ASSERT_TRUE(r.out.starts_with("ssh-ed25519-cert-v01@openssh.com ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" " + c.subject + "\n")) << r.out;
    auto file = dir_->Write("id-cert.pub", r.out);
    auto shown = Run("ssh-keygen -L -f " + file.string());
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_THAT(shown.output, HasSubstr(c.type + " certificate"));
    EXPECT_THAT(shown.output, HasSubstr("Key ID: \"" + c.subject + "\""));
    // The indent and the line end make each principal match the end of a line in the listing, so
    // the key ID, which may be the same name, does not count.
    for (const auto& p : c.principals) EXPECT_THAT(shown.output, HasSubstr("        " + p + "\n"));
    auto [header, claims] = LastToken("/ssh/sign");
    EXPECT_EQ(claims["aud"], Audience());
    EXPECT_EQ(claims["sub"], c.subject);
    EXPECT_EQ(claims["klev"]["ssh"]["keyID"], c.subject);
    EXPECT_EQ(claims["klev"]["ssh"]["certType"], c.type);
    EXPECT_EQ(claims["klev"]["ssh"]["principals"], json(c.principals));
  }
}

// Without a configuration file the token logs in to the management
// service, whose configuration names the agent's CA; nothing is registered.
TEST_F(SignTest, TokenLogsInForTheConfiguration) {
  // Only the management service is started here; the CA stays the suite's, named in the
  // configuration that the service hands out.
  auto mgmt = doubles::Suite::Start({.only = {"mgmt"}});
  ASSERT_TRUE(mgmt.ok()) << mgmt.error().Message();
  const json& info = suite_->Info();
  json conf = {{"hostId", "host-token"},
               {"certificateAuthorities",
                {{{"id", "ca-1"}, {"url", info["ca"]["url"]}, {"fingerprint", info["ca"]["fingerprint"]}}}},
               {"agent", {{"authorityId", "ca-1"}, {"provisioner", "acme"}}}};
  ASSERT_TRUE((*mgmt)->Control({{"op", "set_configuration"}, {"configuration", conf}}).ok());
  auto minted = (*mgmt)->Control({{"op", "mint_token"}});
  ASSERT_TRUE(minted.ok());
  std::string token = (*minted)["token"];
  // The blanks and the line end are there to be trimmed: the login below must carry the bare
  // token.
  auto file = dir_->Write("token", "  " + token + "\n");

  // The CA's records add up over the suite's tests, so the test compares the count before and
  // after.
  int before = Finalized();
  auto r = Exec({pid_, "--token-file", file.string(), "--kms", kms_, "--agent"}, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.out.starts_with("-----BEGIN CERTIFICATE-----")) << r.out;
  EXPECT_EQ(Finalized(), before + 1);

  auto records = (*mgmt)->Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
  ASSERT_TRUE(records.ok());
  int logins = 0;
  for (const auto& rec : (*records)["records"]) {
    if (rec["method"] != "Login") continue;
    ++logins;
    EXPECT_EQ(rec["request"]["token"], token);
    EXPECT_FALSE(rec["request"].contains("registration")) << rec["request"].dump();
  }
  EXPECT_EQ(logins, 1);
}

// The signing flags are checked only once the chain was obtained: each
// case attests the device first.
TEST_F(SignTest, FlagChecksFollowTheChain) {
  // Not a usable key, which does not matter: the flag checks fail before the file is read.
  auto pub = dir_->Write("unused.pub", "ssh-ed25519 AAAA\n");
  // The rows follow the order of the checks in run. Each has what the earlier checks ask for and
  // fails at the next; the first also lacks --authority, which shows that the clash of --csr and
  // --ssh is reported before it.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--csr", "a.csr", "--ssh", pub.string()}, "flags --csr, --ssh are incompatible"},
      {{"--csr", "a.csr", "--provisioner", "x5c"}, "flag --authority is required"},
      {{"--csr", "a.csr", "--authority", Authority()}, "flag --provisioner is required"},
      {{"--authority", Authority(), "--provisioner", "x5c"}, "flag --csr is required"},
      {{"--csr", "a.csr", "--authority", Authority(), "--provisioner", "x5c", "--principal", "p"},
       "flags --csr, --principal are incompatible"},
      {{"--csr", "a.csr", "--authority", Authority(), "--provisioner", "x5c", "--host"},
       "flags --csr, --host are incompatible"},
      {{"--ssh", pub.string(), "--authority", Authority(), "--provisioner", "x5c"},
       "flag --principal is required"},
  };
  for (const auto& c : cases) {
    int before = Finalized();
    auto r = Exec(c.args);
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(Finalized(), before + 1) << c.want;
    EXPECT_EQ(r.out, "");
  }
  // A request file that is missing fails after the checks.
  auto r = Exec({"--csr", (dir_->path() / "missing.csr").string(), "--authority", Authority(),
                 "--provisioner", "x5c"});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("missing.csr"));
}

}  // namespace
}  // namespace klev::sign
