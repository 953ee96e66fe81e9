/*
 * Checks how the agent picks its base path, names authorities, lays out their files and makes its
 * CA calls. The base path is process-wide state that Init reads from the environment, so the tests
 * set the variables first and then call Init. The authority tests share one CA double, whose list
 * of received requests shows whether a call reached the CA and what it carried. Faults switched on
 * in the double make it answer differently until it is reset. A base::Error is true when it holds
 * an error, so ASSERT_FALSE on a call means that it must succeed.
 */
#include "pkg/klev/klev.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/platform.h"
#include "internal/testenv/testenv.h"

namespace klev::klevca {
namespace {

using testenv::ScopedEnv;

TEST(InitTest, BasePathFromEnvironment) {
  struct Case {
    std::optional<std::string> agent_path, klevpath;
    std::string want;  // "" for the platform state folder
  };
  // The first variable that is set and not empty wins, so an empty KLEV_AGENT_PATH falls through
  // to KLEVPATH. In the fourth case the doubled slash collapses, "." goes, "c/.." cancels out and
  // the trailing slash is dropped, which leaves "/tmp/a/b".
  const Case cases[] = {
      {"/tmp/agent", "/tmp/other", "/tmp/agent"},
      {std::nullopt, "/tmp/other", "/tmp/other"},
      {"", "/tmp/other", "/tmp/other"},
      {"/tmp/a//b/./c/../", std::nullopt, "/tmp/a/b"},
      {std::nullopt, "/tmp/x/", "/tmp/x"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both variables are controlled in every round, even those a case leaves unset, so a value
    // from the surrounding shell can't decide the result.
    ScopedEnv agent("KLEV_AGENT_PATH", c.agent_path);
    ScopedEnv klevpath("KLEVPATH", c.klevpath);
    Init();
    EXPECT_EQ(BasePath(), c.want.empty() ? platform::StateDir() : c.want)
        << c.agent_path.value_or("<unset>") << " " << c.klevpath.value_or("<unset>");
  }
}

TEST(InitTest, CreatesNothing) {
  auto dir = std::filesystem::temp_directory_path() /
             ("klevca-init-" + std::to_string(getpid()));
  // The base lies one level below a folder that doesn't exist either. The last check looks at that
  // parent, so creating any part of the path fails the test.
  auto base = dir / "agent";
  ScopedEnv agent("KLEV_AGENT_PATH", base.string());
  Init();
  EXPECT_EQ(BasePath(), base.string());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace klev::klevca

#include <sys/stat.h>

#include "certificates/authority/provisioner/azure.h"
#include "certificates/authority/provisioner/jwk.h"
#include "certificates/ca/catest_test.h"
#include "certificates/errs/errors.h"

namespace klev::klevca {
namespace {

using catest::CADouble;

// Gives each test an empty base path of its own while the CA double is shared, so files written by
// one test are never found by the next.
class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here makes gtest skip the test body, so no test runs against a double
    // that didn't start.
    ASSERT_TRUE(ca().ok());
    ca().Reset();
    base_ = ca().Dir() / ("agent-" + std::to_string(++counter_));
    setenv("KLEV_AGENT_PATH", base_.c_str(), 1);
    // Must follow setenv, because BasePath returns what Init stored and doesn't follow later
    // changes of the variable.
    Init();
  }
  void TearDown() override { unsetenv("KLEV_AGENT_PATH"); }
  static CADouble& ca() { return CADouble::Get(); }
  std::filesystem::path base_;
  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at 0 and every test would get "agent-1".
  static inline int counter_ = 0;
};

TEST(AuthorityNameTest, Forms) {
  // A port is dropped only when its number is the default of its own scheme: "0443" counts as 443
  // under https, while 443 under http stays. IPv6 brackets are kept only where a port follows, as
  // they separate the address from it. User info, path and an empty port leave no trace in the
  // name.
  const std::pair<std::string, std::string> cases[] = {
      {"https://ca.example:9000/1.0", "ca.example:9000"},
      {"https://ca.example", "ca.example"},
      {"https://ca.example:443/acme", "ca.example"},
      {"HTTPS://ca.example:0443", "ca.example"},
      {"http://ca.example:80", "ca.example"},
      {"http://ca.example:443", "ca.example:443"},
      {"https://ca.example:/x", "ca.example"},
      {"https://[::1]:443", "::1"},
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"https://user@127.0.0.1:8443", "127.0.0.1:8443"},
  };
  for (const auto& [in, want] : cases) {
    auto got = GetAuthorityName(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(GetAuthorityName("ca.example").error().Message(),
            "url \"ca.example\" does not have a hostname");
  // The name becomes a folder below "authorities", where ".." would mean the parent folder, so
  // such a host has to be an error.
  EXPECT_FALSE(GetAuthorityName("https://../x").ok());
  EXPECT_EQ(GetAuthorityName("https://ca.example:9x").error().Message(),
            "url \"https://ca.example:9x\" does not have a valid port");
}

TEST_F(AuthorityTest, BootstrapWritesRootThenDefaults) {
  std::string url = ca().URL();
  std::string fp = ca().Fingerprint();
  ASSERT_FALSE(Bootstrap(base::Background(), url, fp));
  const std::string name = *GetAuthorityName(url);  // 127.0.0.1 and the double's port
  std::string root = RootFile(name);
  std::string defaults = DefaultsFile(name);
  EXPECT_EQ(catest::ReadFile(root), catest::ReadFile(ca().RootFile()));
  std::string text = catest::ReadFile(defaults);
  // Compares the exact text: two-space indent, keys in alphabetical order, no newline at the end,
  // and the fingerprint in the form it was passed.
  EXPECT_EQ(text, "{\n  \"ca-url\": \"" + url + "\",\n  \"fingerprint\": \"" + fp +
                      "\",\n  \"root\": \"" + root + "\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  // The mask leaves just the permission bits; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((base_ / "authorities" / name / "certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((base_ / "authorities" / name / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ca().Records().size(), 1u);

  // Already installed: no request. Upper case and dashes match too.
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string dashed;
  // Puts a dash before each even index except 0, so "a1b2c3" becomes "a1-b2-c3".
  for (size_t i = 0; i < fp.size(); ++i) dashed += (i && i % 2 == 0 ? "-" : "") + fp.substr(i, 1);
  for (const auto& f : {fp, upper, dashed}) ASSERT_FALSE(Bootstrap(base::Background(), url, f));
  EXPECT_EQ(ca().Records().size(), 1u);

  // Another root from the CA: refused, the earlier files stay.
  ca().Fault("root_other", true, 0);
  ASSERT_FALSE(Bootstrap(base::Background(), url, fp));  // nothing to do
  // With one of the two files gone the install is no longer complete, so the next Bootstrap has to
  // ask the CA again and meets the wrong root.
  std::filesystem::remove(defaults);
  auto err = Bootstrap(base::Background(), url, fp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "root certificate fingerprint does not match");
  // The fingerprint is checked before anything is written, so a refused root neither replaces the
  // good one nor leaves defaults behind.
  EXPECT_EQ(catest::ReadFile(root), catest::ReadFile(ca().RootFile()));
  EXPECT_FALSE(std::filesystem::exists(defaults));
  EXPECT_TRUE(VerifyAuthority(base::Background(), url, fp));
  // Clears the fault, so the CA hands out its real root again and the dashed fingerprint must
  // match it.
  ca().Reset();
  EXPECT_FALSE(VerifyAuthority(base::Background(), url, dashed));

  auto local = LocalRoot(name);
  ASSERT_TRUE(local.ok());
  // Finding the prefix at position 0 means "starts with"; the rest of the message is the system's
  // own error text and isn't compared.
  EXPECT_EQ(LocalRoot("nowhere").error().Message().rfind(
                "error reading root certificate for \"nowhere\": ", 0),
            0u);
}

// The steps build on each other: Bootstrap installs the files that the calls read, and the chain
// and key from the first Sign are what Renew presents later.
TEST_F(AuthorityTest, CallsOfABootstrappedAuthority) {
  std::string url = ca().URL();
  ASSERT_FALSE(Bootstrap(base::Background(), url, ca().Fingerprint()));
  const std::string a = *GetAuthorityName(url);
  EXPECT_EQ(*GetCaURL(a), url);
  auto root = Root(base::Background(), a);
  ASSERT_TRUE(root.ok()) << root.error().Message();

  std::filesystem::path key_file;
  std::string csr = ca().Request("klev-device", &key_file);
  auto chain = Sign(base::Background(), a, csr, ca().Token("klev-device"),
                    {WithTemplateData({{"endpointId", "e1"}, {"kind", "x509"}}),
                     WithX509Duration("2h")});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(chain->size(), 2u);
  auto records = ca().Records();
  EXPECT_EQ(records.back()["templateData"], nlohmann::json({{"endpointId", "e1"}, {"kind", "x509"}}));
  // "soon" is neither an RFC 3339 time nor a duration, so the option can't be applied and the call
  // has to fail.
  EXPECT_FALSE(Sign(base::Background(), a, csr, "t", {WithX509Duration("soon")}).ok());

  // Without "certChain": "crt" then "ca".
  ca().Fault("no_cert_chain", true);
  auto bare = Sign(base::Background(), a, ca().Request("klev-device-2"), ca().Token("klev-device-2"));
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->size(), 2u);

  // Renewal with a key only the signer holds.
  auto signer = std::make_shared<catest::HeldSigner>(catest::ReadKey(key_file));
  auto renewed = Renew(base::Background(), a, *chain, signer);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(renewed->size(), 2u);
  // At least one signature shows that the TLS handshake used the held key. The exact number
  // depends on the handshake, so it isn't fixed here.
  EXPECT_GE(signer->Calls(), 1);
  records = ca().Records();
  EXPECT_EQ(records.back()["path"], "/renew");
  // Indexing a JSON object with a missing key yields null, so these two checks pass when the
  // renewal sent neither header. The HTTP client further down must send a request id.
  EXPECT_TRUE(records.back()["user_agent"].is_null());
  EXPECT_TRUE(records.back()["request_id"].is_null());

  // Provisioners across pages; names match exactly.
  auto prov = Provisioner(base::Background(), a, "azure");
  ASSERT_TRUE(prov.ok()) << prov.error().Message();
  EXPECT_EQ((*prov)->GetName(), "azure");
  EXPECT_EQ(Provisioner(base::Background(), a, "Azure").error().Message(),
            "provisioner \"Azure\" not found");

  // The HTTP client trusts the CA's root alone and sends request ids.
  auto http = NewHTTPClient(a);
  ASSERT_TRUE(http.ok());
  httpware::Request req;
  req.url = url + "/provisioners";
  auto resp = http->Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(ca().Records().back()["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(NewHTTPClient("nowhere").error().Message().rfind(
                "failed to create client for \"nowhere\": ", 0),
            0u);
  // Valid JSON without an address. This overwrites the defaults that the calls above depend on, so
  // it has to stay the last step.
  catest::WriteFile(DefaultsFile(a), R"({"fingerprint":"x"})");
  EXPECT_EQ(GetCaURL(a).error().Message(), "error reading " + DefaultsFile(a) + ": ca-url is empty");
}

TEST_F(AuthorityTest, SSHCertificatesRequestsAndProvisionerRecords) {
  ASSERT_FALSE(Bootstrap(base::Background(), ca().URL(), ca().Fingerprint()));
  const std::string a = *GetAuthorityName(ca().URL());

  // The certificate comes back as the base64 of its wire form, which
  // ssh-keygen reads.
  auto wire = catest::SSHPublicKey(ca().Dir(), "klevca-ssh");
  ASSERT_FALSE(wire.empty());
  // The wire form holds zero bytes, as each field starts with a four-byte length (00 00 00 0b
  // before "ssh-ed25519"). Building the string from the range keeps them, where a C string would
  // end at the first.
  auto cert = SSHSign(base::Background(), a, std::string(wire.begin(), wire.end()), "user",
                      ca().Token(""),
                      {WithSSHTemplateData({{"team", "blue"}}), WithSSHDuration("1h")});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto file = ca().Dir() / "klevca-ssh-cert.pub";
  // An OpenSSH public key file is the key type, a space and the base64 text, so the result needs
  // the type put in front before ssh-keygen can read it.
  catest::WriteFile(file, "ssh-ed25519-cert-v01@openssh.com " + *cert + "\n");
  EXPECT_EQ(catest::Run("ssh-keygen -L -f " + file.string()), 0);
  EXPECT_EQ(ca().Records().back()["templateData"], nlohmann::json({{"team", "blue"}}));

  // A request that is no PEM fails here; nothing reaches the CA.
  size_t sent = ca().Records().size();
  auto bad = Sign(base::Background(), a, "not a certificate request", ca().Token("x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "error decoding csr");
  EXPECT_EQ(ca().Records().size(), sent);

  // Listed provisioners are their kinds' own records.
  auto azure = Provisioner(base::Background(), a, "azure");
  ASSERT_TRUE(azure.ok()) << azure.error().Message();
  // The cast gives null when the object is of another kind, so this checks the type that was built
  // and not just the name.
  EXPECT_NE(std::dynamic_pointer_cast<provisioner::Azure>(*azure), nullptr);
  auto jwk = Provisioner(base::Background(), a, "jwk");
  ASSERT_TRUE(jwk.ok()) << jwk.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<provisioner::JWK>(*jwk), nullptr);
}

// Another service of the CA's host, such as an attestation CA, keeps its
// root beside the CA's: the CA's bootstrap writes its own folder and
// leaves the host's folder, where an earlier release kept every root of
// the host, to what it holds.
TEST_F(AuthorityTest, AuthoritiesOfOneHostKeepTheirOwnRoots) {
  const std::string url = ca().URL();
  const std::string name = *GetAuthorityName(url);
  // If the double ran on the default port, both names would share one folder and the checks below
  // would prove nothing.
  ASSERT_NE(name, "127.0.0.1");
  const auto host = base_ / "authorities" / "127.0.0.1";
  // Only has to differ from the CA's root; it is compared as text and never parsed here.
  const std::string other = "-----BEGIN CERTIFICATE-----\nb3RoZXI=\n-----END CERTIFICATE-----\n";
  std::filesystem::create_directories(host / "certs");
  catest::WriteFile(host / "certs" / "root_ca.crt", other);

  // A root without defaults in the host's folder is the host's service's,
  // until the CA has its own.
  EXPECT_EQ(RootFile(name), (host / "certs" / "root_ca.crt").string());
  ASSERT_FALSE(Bootstrap(base::Background(), url, ca().Fingerprint()));
  EXPECT_EQ(RootFile(name), (base_ / "authorities" / name / "certs" / "root_ca.crt").string());
  EXPECT_EQ(catest::ReadFile(RootFile(name)), catest::ReadFile(ca().RootFile()));
  EXPECT_EQ(catest::ReadFile(host / "certs" / "root_ca.crt"), other);
  EXPECT_EQ(RootFile("127.0.0.1"), (host / "certs" / "root_ca.crt").string());
  // The other service, on a port without a folder of its own, still finds
  // the root put there for it.
  EXPECT_EQ(RootFile("127.0.0.1:1"), (host / "certs" / "root_ca.crt").string());
}

// An install of the earlier release keeps its CA in the host's folder: the
// CA's calls read it there, offline too, and a bootstrap of the same root
// fetches and writes nothing; a folder whose defaults name another port is
// not this authority's.
TEST_F(AuthorityTest, AnEarlierInstallsHostFolderStillServes) {
  const std::string url = ca().URL();
  const std::string name = *GetAuthorityName(url);
  const auto host = base_ / "authorities" / "127.0.0.1";
  const std::string root = (host / "certs" / "root_ca.crt").string();
  std::filesystem::create_directories(host / "certs");
  std::filesystem::create_directories(host / "config");
  catest::WriteFile(root, catest::ReadFile(ca().RootFile()));
  // The address stored here includes the double's port, and that is what marks the host's folder
  // as this authority's.
  catest::WriteFile(host / "config" / "defaults.json",
                    nlohmann::json({{"ca-url", url}, {"fingerprint", ca().Fingerprint()},
                                    {"root", root}})
                        .dump(2));
  EXPECT_EQ(RootFile(name), root);
  EXPECT_EQ(*GetCaURL(name), url);
  ASSERT_TRUE(LocalRoot(name).ok());
  ASSERT_FALSE(Bootstrap(base::Background(), url, ca().Fingerprint()));
  EXPECT_EQ(ca().Records().size(), 0u);
  // Had Bootstrap written a root there, RootFile would have moved on to the new folder and left
  // the earlier install unused.
  EXPECT_FALSE(std::filesystem::exists(base_ / "authorities" / name));
  auto provisioner = Provisioner(base::Background(), name, "jwk");
  ASSERT_TRUE(provisioner.ok()) << provisioner.error().Message();

  // Same host, but port 1 isn't the one in the stored address. Unlike a folder without defaults,
  // this one is therefore passed over, and the path returned is the authority's own, although
  // nothing exists there yet.
  const std::string elsewhere = "127.0.0.1:1";
  EXPECT_EQ(RootFile(elsewhere), (base_ / "authorities" / elsewhere / "certs" /
                                  "root_ca.crt").string());
  EXPECT_FALSE(GetCaURL(elsewhere).ok());
}

}  // namespace
}  // namespace klev::klevca
