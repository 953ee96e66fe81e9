// Real PKCS#11 clients through Debian's p11-kit-client.so against the
// fixture server: pkcs11-tool (opensc), p11tool (gnutls), PyKCS11 and
// OpenSSL's pkcs11 engine; every signature is checked by openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "p11kit/testserver.h"
#include "internal/testenv/paths.h"

namespace klev::p11kit::testing {
namespace client_test {
namespace {

using ::testing::HasSubstr;

// Runs outside PKCS#11 client programs against one fixture server and checks what they print, read
// or sign. Suite set-up makes a temporary directory, starts the server on it and writes the digest
// and digestinfo files that the signing tests take as input. Client programs go through Client, or
// Tool for pkcs11-tool, which add the server's address to the environment and expect exit code 0.
// Openssl runs without that address and hands the exit code back for the test to judge. The tests
// share the directory and the server, so a file one test writes there is visible to the next.
std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
    // them; afterwards tmpl holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-p11kit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::filesystem::path(tmpl);
    // The directory is still empty here and nothing in this suite writes ca.pem, so the server has
    // to start before openssl can digest that file.
    auto s = FixtureServer::Start(*dir_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The suite takes over ownership as a raw pointer; TearDownTestSuite deletes it.
    server_ = s->release();
    // A SHA-256 digest, and its DigestInfo for CKM_RSA_PKCS.
    ASSERT_EQ(Openssl({"dgst", "-sha256", "-binary", "-out", Path("digest"), Path("ca.pem")}), 0);
    // The length is given because the 17th byte is zero: a constructor taking a plain C string
    // would stop after 16 bytes. With the 32-byte digest behind it, digestinfo is 19 + 32 = 51
    // bytes long.
    std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                       19);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first test runs.
    std::ofstream(*dir_ / "digestinfo", std::ios::binary) << prefix << Read(*dir_ / "digest");
  }
  static void TearDownTestSuite() {
    // Every client ended its connection with C_Finalize, or closed it
    // between two calls: both are a normal end.
    for (const std::string& r : server_->results()) EXPECT_TRUE(r.empty()) << r;
    // The results are read before this, as they belong to the server, and the directory is removed
    // only after the server is gone.
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }

  // Returns -1 when the program could not be run at all, and then leaves err untouched. Otherwise
  // err receives standard output followed by standard error, not just the latter.
  static int Openssl(std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.begin(), "openssl");
    auto r = RunProgram(args);
    if (!r.ok()) return -1;
    if (err) *err = r->out + r->err;
    return r->exitCode;
  }

  // The hex subject key identifier of a fixture certificate.
  static std::string KeyID(const std::string& label) {
    auto r = RunProgram({"openssl", "x509", "-in", Path(label + ".pem"), "-noout", "-ext",
                         "subjectKeyIdentifier"});
    if (!r.ok()) return "";
    std::string hex;
    // Starts after the first line, the extension's heading, because letters such as the b in
    // Subject would pass for hex digits. The separators drop out, so AB:CD becomes ABCD.
    for (char ch : r->out.substr(r->out.find('\n') + 1))
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    return hex;
  }

  // Runs a client with the server's address; fails the test on a non-zero
  // exit.
  static Output Client(std::vector<std::string> argv,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    // env is a by-value parameter, so the address is added to this call's list and not to the
    // caller's.
    env.emplace_back("P11_KIT_SERVER_ADDRESS", server_->address());
    auto r = RunProgram(argv, env);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // EXPECT_TRUE records a failure but carries on, so this return is what keeps the lines below
    // from using a result that is not there.
    if (!r.ok()) return {};
    EXPECT_EQ(r->exitCode, 0) << argv[0] << "\n" << r->out << r->err;
    return *r;
  }

  static Output Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", ClientModulePath()});
    return Client(args);
  }

  // Static, because gtest builds a new fixture object for each test while the suite hooks run
  // once. Both pointers are set in SetUpTestSuite and the helpers depend on them.
  static inline std::filesystem::path* dir_ = nullptr;
  static inline FixtureServer* server_ = nullptr;
};

TEST_F(ClientTest, Pkcs11ToolListsTheTokens) {
  Output info = Tool({"-I"});
  EXPECT_THAT(info.out, HasSubstr("Kestrilon"));
  EXPECT_THAT(info.out, HasSubstr("Klev Agent"));
  EXPECT_THAT(info.out, HasSubstr("2.40"));

  Output slots = Tool({"-L"});
  EXPECT_THAT(slots.out, HasSubstr("token label        : Endpoints"));
  EXPECT_THAT(slots.out, HasSubstr("token label        : Issuers"));
  EXPECT_THAT(slots.out, HasSubstr("serial num         : test-host"));

  Output mechs = Tool({"--slot", "1", "-M"});
  // The comma and space matter: without them the text would also match the start of RSA-PKCS-PSS,
  // and a missing plain mechanism would go unnoticed.
  EXPECT_THAT(mechs.out, HasSubstr("RSA-PKCS, "));
  EXPECT_THAT(mechs.out, HasSubstr("RSA-PKCS-PSS"));
  EXPECT_THAT(mechs.out, HasSubstr("ECDSA"));

  Output objects = Tool({"--slot", "1", "-O"});
  for (const char* label : {"rsa", "p256", "p384"})
    EXPECT_THAT(objects.out, HasSubstr(std::string("label:      ") + label)) << objects.out;
  EXPECT_THAT(objects.out, HasSubstr("EC_POINT 384 bits"));
  EXPECT_THAT(objects.out, HasSubstr("RSA 2048 bits"));

  Output issuers = Tool({"--slot", "2", "-O"});
  EXPECT_THAT(issuers.out, HasSubstr("label:      4096"));
}

TEST_F(ClientTest, Pkcs11ToolReadsACertificate) {
  Tool({"--slot", "1", "--read-object", "--type", "cert", "--label", "rsa", "-o", Path("rsa.read")});
  // Compares the whole files byte for byte, so a certificate cut short or re-encoded on its way
  // through the client fails.
  EXPECT_EQ(Read(*dir_ / "rsa.read"), Read(*dir_ / "rsa.der"));
}

TEST_F(ClientTest, Pkcs11ToolSignsWithEveryMechanism) {
  // input names the file given to the token; the check by openssl uses digest in each case.
  // RSA-PKCS pads exactly what it gets and so needs digestinfo, while openssl builds that wrapping
  // itself when told digest:sha256.
  struct Case {
    std::string label, mechanism;
    std::vector<std::string> toolArgs;
    std::string input;
    std::vector<std::string> verifyArgs;
  };
  const Case cases[] = {
      {"p256", "ECDSA", {"--signature-format", "openssl"}, "digest", {}},
      {"rsa", "RSA-PKCS", {}, "digestinfo", {"-pkeyopt", "digest:sha256"}},
      {"rsa", "RSA-PKCS-PSS", {"--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"}, "digest",
       {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:sha256", "-pkeyopt",
        "rsa_pss_saltlen:32"}},
      {"rsa", "RSA-PKCS-PSS",
       {"--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "--salt-len", "0"}, "digest",
       {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "digest:sha256", "-pkeyopt",
        "rsa_pss_saltlen:0"}},
  };
  // The two PSS cases share one signature file name. That works because a signature is verified
  // before the next case overwrites it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.mechanism);
    std::string sig = Path(c.label + "-" + c.mechanism + ".sig");
    // pkcs11-tool picks the signing key by its CKA_ID, the certificate's
    // subject key identifier.
    std::vector<std::string> args = {"--slot", "1", "--sign", "-m", c.mechanism, "--id",
                                     KeyID(c.label), "-i", Path(c.input), "-o", sig};
    args.insert(args.end(), c.toolArgs.begin(), c.toolArgs.end());
    Tool(args);
    std::vector<std::string> verify = {"pkeyutl", "-verify", "-pubin", "-inkey",
                                       Path(c.label + ".pub"), "-in", Path("digest"),
                                       "-sigfile", sig};
    verify.insert(verify.end(), c.verifyArgs.begin(), c.verifyArgs.end());
    std::string out;
    EXPECT_EQ(Openssl(verify, &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("Signature Verified Successfully"));
  }
}

TEST_F(ClientTest, P11toolListsEverything) {
  Output all = Client({"p11tool", "--provider", ClientModulePath(), "--list-all",
                       "pkcs11:token=Endpoints"});
  for (const char* label : {"rsa", "p256", "p384"})
    EXPECT_THAT(all.out, HasSubstr(std::string("object=") + label));
  EXPECT_THAT(all.out, HasSubstr("Type: X.509 Certificate"));
  EXPECT_THAT(all.out, HasSubstr("Type: Private key"));
  EXPECT_THAT(all.out, HasSubstr("Type: Public key"));
  Output tokens = Client({"p11tool", "--provider", ClientModulePath(), "--list-tokens"});
  EXPECT_THAT(tokens.out, HasSubstr("Label: Endpoints"));
  EXPECT_THAT(tokens.out, HasSubstr("Label: Issuers"));
}

TEST_F(ClientTest, PyKCS11) {
  Output o = Client({"/usr/bin/python3", (std::string(KLEV_SOURCE_DIR) + "/src/p11kit/testdata/pykcs11_client.py"),
                     ClientModulePath(), dir_->string()});
  // The script reports a passed check as a line of its own; the newline in the pattern pins the
  // end of the name.
  for (const char* check : {"size query", "dates", "empty id", "sensitive", "login", "ecdsa",
                            "pss salt 20", "multi-part", "close all"})
    EXPECT_THAT(o.out, HasSubstr(std::string("ok ") + check + "\n")) << o.out << o.err;
}

TEST_F(ClientTest, OpenSSLEngineSigns) {
  // Points the engine at the client module. Only the signing run below gets this file through
  // OPENSSL_CONF, so the verification does not depend on the engine.
  std::ofstream(*dir_ / "openssl.cnf")
      << "openssl_conf = init\n"
         "[init]\nengines = engines\n"
         "[engines]\npkcs11 = pkcs11\n"
         "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
      << ClientModulePath() << "\ninit = 0\n";
  std::string sig = Path("engine.sig");
  // Goes through Client and not Openssl, because here openssl is itself the PKCS#11 client and
  // needs the server's address.
  Client({"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign", "-inkey",
          "pkcs11:token=Endpoints;object=p256;type=private", "-in", Path("digest"), "-out", sig},
         {{"OPENSSL_CONF", Path("openssl.cnf")}});
  std::string out;
  EXPECT_EQ(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("p256.pub"), "-in",
                     Path("digest"), "-sigfile", sig},
                    &out),
            0)
      << out;
}

}  // namespace
}  // namespace client_test
}  // namespace klev::p11kit::testing
