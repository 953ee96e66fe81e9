/*
 * Runs the tpm command in-process against swtpm software TPMs and compares its streams and exact
 * error texts with fixed strings or with what openssl and the tpm2 tools compute on their own. The
 * fixture tests share one TPM, started once for the suite, so a test must not change its state for
 * the next one. The other TPM tests start their own because they need it without EK certificates.
 * A test names its TPM with --tpm-device or, to check the default lookup, through the platform's
 * environment.
 */
#include "internal/cli/internal/command/tpm/tpm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "attest/attest.h"
#include "base/base64.h"
#include "crypto/tpm/testing/ekservice.h"
#include "crypto/tpm/testing/manufacturer.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/keymanager.h"

namespace klev::tpmcmd {
namespace {

namespace fs = std::filesystem;

// An empty error means success, so tests check it before they trust the output.
struct Outcome {
  std::string error, out, err;
};

// Each call builds a new command, so no flag value of one run reaches the next. The arguments go
// in without a program name.
Outcome Tpm(std::vector<std::string> args) {
  auto cmd = New();
  std::ostringstream out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  base::Error e = cmd->Execute(base::Background(), args);
  return {e ? e.Message() : "", out.str(), err.str()};
}

// Going through the shell allows pipes and redirections. A failure is recorded but does not stop
// the test, and the caller goes on with whatever was printed. A pipeline's exit code is that of
// its last command, so an earlier openssl failure shows only as a wrong result. Trailing line ends
// are dropped, as the shell's own command substitution does.
std::string Sh(const std::string& command) {
  auto r = tpmtest::Run({"/bin/sh", "-c", command});
  EXPECT_TRUE(r.ok() && r->exitCode == 0) << command << ": " << (r.ok() ? r->err : "");
  std::string out = r.ok() ? r->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class TPMCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = tpmtest::Swtpm::Start({});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tpm_ = std::move(*t);
  }
  // Ends the TPM with the suite instead of leaving it to the destruction of static objects.
  static void TearDownTestSuite() { tpm_.reset(); }
  static std::string Device() { return tpm_->SocketPath().string(); }
  // Static because gtest makes a new fixture object for each test, while the TPM has to outlive
  // them.
  static std::unique_ptr<tpmtest::Swtpm> tpm_;
};
std::unique_ptr<tpmtest::Swtpm> TPMCommandTest::tpm_;

TEST_F(TPMCommandTest, TableListsTheFactsAndEveryEK) {
  Outcome r = Tpm({"--tpm-device", Device()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Nine lines are the two border lines, six rows of facts and at least one EK row; the indexes
  // below rely on it.
  ASSERT_GE(got.size(), 9u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "+\n") << "one line end after the table";
  // An ASCII box without a header and without rules between rows.
  EXPECT_EQ(got.front(), got.back());
  EXPECT_EQ(got.front().find_first_not_of("+-"), std::string::npos) << got.front();
  // The search starts at 1 to skip the left border, so it finds the bar between the columns. In "|
  // Kind  | software |" it gives 8: the left cell is the 6 characters from 2, the right cell
  // starts at 10.
  size_t value_at = got[1].find("| ", 1);
  ASSERT_NE(value_at, std::string::npos);
  auto row = [&](size_t i) {
    std::string l = got[i];
    std::string left = l.substr(2, value_at - 2);
    std::string right = l.substr(value_at + 2);
    while (!left.empty() && left.back() == ' ') left.pop_back();
    // Searching from the end finds the closing border even if the value itself contains a bar.
    right = right.substr(0, right.rfind(" |"));
    while (!right.empty() && right.back() == ' ') right.pop_back();
    return std::make_pair(left, right);
  };
  EXPECT_EQ(row(1), std::make_pair(std::string("Version"), std::string("TPM 2.0")));
  EXPECT_EQ(row(2), std::make_pair(std::string("Interface"), std::string("command-channel")));
  EXPECT_EQ(row(3), std::make_pair(std::string("Kind"), std::string("software")));
  EXPECT_EQ(row(4).first, "Manufacturer");
  // Calling rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(row(4).second.rfind("IBM (<IBM>, ", 0), 0u) << row(4).second;
  EXPECT_EQ(row(5).first, "Vendor Info");
  EXPECT_EQ(row(6).first, "Firmware Version");
  // One row per EK in the collector's order; the TPM layer reads the RSA EK.
  std::vector<std::string> eks;
  // Rows 1 to 6 are the facts, and the last line is the border, which the condition leaves out.
  // With nine lines only row 7 is read.
  for (size_t i = 7; i + 1 < got.size(); ++i) {
    eks.push_back(row(i).first);
    EXPECT_EQ(row(i).second.rfind("urn:ek:sha256:", 0), 0u) << row(i).second;
  }
  EXPECT_EQ(eks, (std::vector<std::string>{"EK URI (RSA 2048)"}));
  // Equal lengths show that each cell is padded to its column's width.
  for (const auto& l : got) EXPECT_EQ(l.size(), got.front().size()) << l;
}

TEST_F(TPMCommandTest, FingerprintIsTheRSAEKsDigestByTheTools) {
  fs::path pem = tpm_->Dir() / "ek-rsa.pem";
  auto read = tpm_->Tool({"tpm2_readpublic", "-c", "0x81010001", "-f", "pem", "-o", pem.string()});
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // The digest covers the DER form of the public key, not the PEM text. Its 32 bytes become 44
  // characters of standard, padded Base64, and -w0 keeps out the line end that would break the
  // comparison.
  std::string digest = Sh("openssl pkey -pubin -in " + pem.string() +
                          " -outform DER | openssl dgst -sha256 -binary | base64 -w0");
  Outcome r = Tpm({"--fingerprint", "--tpm-device", Device()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "urn:ek:sha256:" + digest + "\n");
}

TEST_F(TPMCommandTest, CertificateVerifiesAgainstTheTPMsCA) {
  Outcome r = Tpm({"--certificate", "--tpm-device", Device()});
  ASSERT_EQ(r.error, "");
  // The PEM block ends its own line and one empty line follows.
  ASSERT_TRUE(r.out.ends_with("-----END CERTIFICATE-----\n\n")) << r.out;
  fs::path cert = tpm_->Dir() / "ek-out.pem";
  std::ofstream(cert) << r.out;
  // With -partial_chain the issuer counts as a trust anchor even if it is not self-signed. The "||
  // true" keeps Sh from failing on the exit code, so that openssl's message appears in the
  // comparison below.
  std::string verified =
      Sh("openssl verify -partial_chain -CAfile " + tpm_->IssuerCert().string() + " " +
         cert.string() + " 2>&1 || true");
  EXPECT_EQ(verified, cert.string() + ": OK");
  // The RSA one: its key is the RSA EK.
  std::string alg = Sh("openssl x509 -noout -text -in " + cert.string() +
                       " | grep 'Public Key Algorithm'");
  EXPECT_NE(alg.find("rsaEncryption"), std::string::npos) << alg;
}

TEST_F(TPMCommandTest, JSONIsTheReportIndentedWithAnEmptyLineAfter) {
  Outcome r = Tpm({"--json", "--tpm-device", Device()});
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.out.ends_with("}\n\n")) << r.out;
  // Compared as text because parsing would lose the tab indentation.
  EXPECT_EQ(r.out.rfind("{\n\t\"kind\": \"software\",\n\t\"info\": {\n\t\t\"version\": \"2.0\"", 0),
            0u)
      << r.out;
  // ordered_json keeps the document's key order; plain nlohmann::json sorts keys and would put
  // "eks" before "kind".
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "info", "eks", "supportedAlgorithms"}));
  ASSERT_EQ(j["eks"].size(), 1u);
  EXPECT_EQ(j["eks"][0]["type"], "RSA 2048");
}

// The platform's setting naming a software TPM's socket, as on a machine
// that runs swtpm for the agent: reported as a software TPM, not a device of
// the kernel.
TEST_F(TPMCommandTest, ThePlatformsSoftwareTPMIsReportedAsOne) {
  tpmtest::PlatformEnvironment env(*tpm_, tpm_->Dir() / "platform");
  // No --tpm-device here: the socket has to be found through the environment set above.
  Outcome r = Tpm({"--json"});
  ASSERT_EQ(r.error, "");
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["kind"], "software") << r.out;
  EXPECT_EQ(j["info"]["interface"], "command-channel") << r.out;
}

TEST_F(TPMCommandTest, DeprecatedStorageFlagOnlyWarns) {
  // The run without the deprecated flag is the reference: the flag may add a warning on the error
  // stream but must leave the output as it was.
  Outcome plain = Tpm({"--fingerprint", "--tpm-device", Device()});
  Outcome r = Tpm({"--fingerprint", "--tpm-device", Device(), "--tpm-storage-directory", "/x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err,
            "Flag --tpm-storage-directory has been deprecated, TPM information collection is "
            "read-only and does not use key storage\n");
  EXPECT_EQ(r.out, plain.out);
}

TEST(TPMCommand, WithoutAnEKCertificate) {
  // The suite's TPM has EK certificates, so this case needs one of its own.
  auto t = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  Outcome r = Tpm({"--certificate", "--tpm-device", (*t)->SocketPath().string()});
  EXPECT_EQ(r.error,
            "failed retrieving EK certificate PEM: EK \"RSA 2048\" does not have a certificate");
  EXPECT_EQ(r.out, "");
  // The other forms do not need it.
  EXPECT_EQ(Tpm({"--fingerprint", "--tpm-device", (*t)->SocketPath().string()}).error, "");
}

// The platform's TPM answering as Intel, whose EK certificate comes from
// the vendor's service: a loopback server of the test, trusted through
// SSL_CERT_FILE.
TEST(TPMCommand, CertificateDownloadedFromTheVendor) {
  // Without a certificate in the TPM, the command has to turn to the vendor's service.
  auto t = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const fs::path d = (*t)->Dir();
  tpmtest::PlatformEnvironment env(**t, d / "platform");
  auto svc = tpmtest::EKService::Start(d / "service");
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  tpmtest::ManufacturerFilter filter(d / "filter.sock", (*t)->SocketPath());
  ASSERT_TRUE(filter.Ok()) << filter.Error();
  // Set after env is built and with overwriting on, so that the command reaches the TPM through
  // the filter whatever the variable held before.
  setenv("KLEV_PLATFORM_TPM_DEVICE", (d / "filter.sock").c_str(), 1);
  setenv("SSL_CERT_FILE", (*svc)->RootCA().c_str(), 1);
  // Undoes the process-wide settings even when an ASSERT returns early. The host is saved when the
  // object is made, so it must be declared before the new host is set.
  struct Restore {
    std::string host = attest::IntelEKCertServiceHost();
    ~Restore() {
      attest::SetIntelEKCertServiceHost(host);
      unsetenv("SSL_CERT_FILE");
    }
  } restore;
  attest::SetIntelEKCertServiceHost((*svc)->Host());

  // The EK and the certificate's address, without a download.
  Outcome plain = Tpm({"--json"});
  ASSERT_EQ(plain.error, "");
  auto report = nlohmann::json::parse(plain.out);
  ASSERT_EQ(report["eks"].size(), 1u) << plain.out;
  const std::string url = report["eks"][0]["url"];
  const std::string prefix = "https://" + (*svc)->Host();
  ASSERT_EQ(url.rfind(prefix + "/ekcertservice/", 0), 0u) << url;
  // Reporting the address must not contact the service.
  EXPECT_TRUE((*svc)->Requests()->empty());

  // Without an answer the download fails with the service's status.
  Outcome missing = Tpm({"--certificate"});
  // No answer has been registered yet, hence the 404. This request still counts in the list
  // checked at the end.
  EXPECT_EQ(missing.error, "failed retrieving TPM EKs: failed downloading EK certificate: "
                           "http request to \"" + url +
                               "\" failed with status 404");
  EXPECT_EQ(missing.out, "");

  // A certificate for the EK's key, issued by a CA of the test.
  const std::string s = d.string();
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ekca "
     "-days 1 -keyout " + s + "/ca.key -out " + s + "/ca.pem 2>/dev/null");
  // The tools talk to the TPM's own socket, not to the filter.
  const std::string tcti = " -T swtpm:path=" + (*t)->SocketPath().string();
  // Creates the RSA EK again to export its public key for the certificate. The flush then removes
  // the transient objects, which would otherwise take up the TPM's few slots.
  Sh("tpm2_createek" + tcti + " -c " + s + "/ek.ctx -G rsa -u " + s + "/ek.pub >/dev/null && "
     "tpm2_readpublic" + tcti + " -c " + s + "/ek.ctx -f pem -o " + s + "/ek.pem >/dev/null && "
     "tpm2_flushcontext" + tcti + " -t");
  // An EK is a decryption key and cannot sign a certificate request, so -force_pubkey places its
  // public key in the certificate directly.
  Sh("openssl x509 -new -subj /CN=ek -days 1 -force_pubkey " + s + "/ek.pem -CA " + s +
     "/ca.pem -CAkey " + s + "/ca.key -outform DER -out " + s + "/ek-cert.der 2>/dev/null");
  std::ifstream in(d / "ek-cert.der", std::ios::binary);
  std::string certDER((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(certDER.empty());
  // The padding is stripped here and the answer below ends in a percent-encoded "=", so the
  // command has to undo the percent encoding as well as the URL-safe alphabet.
  std::string encoded =
      base::Base64URLEncode({reinterpret_cast<const uint8_t*>(certDER.data()), certDER.size()});
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // Answers and recorded requests go by path, so the scheme and host are cut off.
  const std::string path = url.substr(prefix.size());
  ASSERT_FALSE((*svc)->Answer(path, 200, R"({"certificate":")" + encoded + "%3D\"}"));

  Outcome r = Tpm({"--certificate"});
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(r.out.ends_with("-----END CERTIFICATE-----\n\n")) << r.out;
  std::ofstream(d / "downloaded.pem") << r.out;
  // No -partial_chain is needed, since the test's CA is self-signed.
  EXPECT_EQ(Sh("openssl verify -CAfile " + s + "/ca.pem " + s + "/downloaded.pem 2>&1 || true"),
            s + "/downloaded.pem: OK");
  EXPECT_EQ(Sh("openssl x509 -outform DER -in " + s + "/downloaded.pem | sha256sum"),
            Sh("sha256sum < " + s + "/ek-cert.der"));
  // Exactly two requests: the one that got 404 and the one that got the certificate.
  EXPECT_EQ(*(*svc)->Requests(), (std::vector<std::string>{path, path}));
  // Shows that the TPM's answers really passed through the filter and were changed.
  EXPECT_GT(filter.Patched(), 0);
}

TEST(TPMCommand, RefusalsAndMissingTPMs) {
  tpmtest::NoPlatformTPM none;
  std::string probed;
  // Joined from the same list the platform code gives, so the expected text follows the paths of
  // the machine running the test.
  for (const auto& p : platform::SwtpmSocketPaths()) probed += (probed.empty() ? "" : ", ") + p;
  ASSERT_TRUE(probed.ends_with("/swtpm.sock")) << probed;
  // The flag conflicts are reported while no TPM can be found, so that check comes before the TPM
  // is opened. The flags set are listed in the group's order, not the command line's: the last
  // case passes --certificate first, yet fingerprint leads.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "no TPM available: neither a hardware TPM nor a software TPM (swtpm) socket could be "
           "opened (probed sockets: " + probed + ")"},
      {{"--tpm-device", "/nonexistent/tpmrm0"},
       "no TPM available: the configured TPM device \"/nonexistent/tpmrm0\" could not be opened"},
      {{"--fingerprint", "--json"},
       "if any flags in the group [fingerprint certificate json] are set none of the others can "
       "be; [fingerprint json] were all set"},
      {{"--certificate", "--fingerprint", "--json"},
       "if any flags in the group [fingerprint certificate json] are set none of the others can "
       "be; [fingerprint certificate json] were all set"},
  };
  for (const auto& c : cases) {
    Outcome r = Tpm(c.args);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST(TPMCommand, Help) {
  auto cmd = New();
  // The help text is taken without running the command, so this test needs no TPM.
  std::string help = cmd->UsageString();
  EXPECT_EQ(help.rfind("Retrieve TPM information and EK.\n\nUsage:\n  tpm [flags]\n\nExamples:\n"
                       "  # Get TPM information:\n  klev-agent tpm\n\n",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find("  klev-agent tpm --json\n\nFlags:\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("tpm-storage-directory"), std::string::npos) << "hidden";
  // The deprecated flag is missing from the help but must stay registered, or old command lines
  // would fail to parse.
  std::vector<std::string> names;
  for (const auto& f : cmd->Flags().flags()) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"fingerprint", "certificate", "tpm-device",
                                             "tpm-storage-directory", "json"}));
}

}  // namespace
}  // namespace klev::tpmcmd
