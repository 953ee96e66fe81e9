#include "internal/platform/vpn/vpn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/keyutil/keyutil.h"
#include "crypto/x509/x509.h"
#include "internal/platform/ncrypt/testing.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"
#include "internal/testenv/testenv.h"

namespace klev::vpn {
namespace {

namespace nm = networkmanager;
using ::testing::HasSubstr;

// AddConnection is called on this object, while Update is called on the connection's own path;
// that is why the tests look in two places.
constexpr const char* kSettings = "/org/freedesktop/NetworkManager/Settings";

// A self-signed certificate of a new key of that type ("EC" or "RSA").
std::string RootPEM(const std::string& type = "EC") {
  // Anything but "RSA" yields a P-256 key. The type matters for keys in the TPM, where Setup reads
  // it from the certificate.
  auto key = type == "RSA" ? keyutil::GenerateSigner("RSA", "", 2048)
                           : keyutil::GenerateSigner("EC", "P-256", 0);
  EXPECT_TRUE(key.ok());
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(1);
  t.Subject.CommonName = "Endpoint Root";
  t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  // Template and parent are the same and the key signs itself, which makes the certificate
  // self-signed.
  auto der = x509::CreateCertificate(t, t, (*key)->Public(), **key);
  EXPECT_TRUE(der.ok());
  return x509::EncodePEM("CERTIFICATE", *der);
}

class VPNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = nmtest::NetworkManagerDouble::Start();
    root_ = dir_.Path("root_ca.crt");
    std::ofstream(root_) << RootPEM();
    endpoint_.set_id("ep-9");
    endpoint_.set_name("corp-vpn");
    endpoint_.set_display_name("Office");
    auto* info = endpoint_.mutable_certificate_info();
    info->set_crt_file(dir_.Path("service.crt"));
    info->set_key_file(dir_.Path("service.key"));
    info->set_root_file(root_);
    // A certificate unrelated to the root and a key file holding just a word are enough here: on
    // the file route Setup writes their paths and parses neither. Tests that need a matching set
    // make it with IssueFor.
    std::ofstream(dir_.Path("service.crt")) << RootPEM();
    std::ofstream(dir_.Path("service.key")) << "key";
    account_.set_connection_type(::corvane::IKE_V2_IPSEC);
    account_.set_remote_address("gw1.corp.example");
    account_.mutable_ike()->set_eap(true);
  }

  // The socket is a process-wide setting, so without this a test that sets it would change the
  // outcome of the next one.
  void TearDown() override { SetKeyAgentSocket(""); }

  // Goes through Setup and thus uses the real effective uid; tests that must name the uid call
  // setupAs instead.
  base::Error Run() { return vpn::Setup(base::Background(), endpoint_, &account_); }
  // Returns the settings of all additions since SetUp, oldest first, so a second new connection in
  // the same test is at index 1.
  std::vector<nm::Settings> Added() { return double_->Sent(kSettings, "AddConnection"); }

  platform::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<nmtest::NetworkManagerDouble> double_;
  ::corvane::Endpoint endpoint_;
  ::corvane::VPNAccount account_;
};

// What every profile of the fixture's endpoint holds besides its "vpn"
// setting (and the file route's "permissions"), as nm::Describe writes it.
const std::string kConnectionLines =
    "connection.autoconnect=false\n"
    "connection.id=\"gw1.corp.example (Office)\"\n"
    "connection.type=\"vpn\"\n"
    "ipv4.method=\"auto\"\n"
    "ipv6.method=\"auto\"\n";

TEST(VPNNames, EntryName) {
  EXPECT_EQ(EntryName("gw1", "Office"), "gw1 (Office)");
  EXPECT_EQ(EntryName("gw1", "gw1"), "gw1");
}

TEST_F(VPNTest, NewConnectionSettings) {
  ASSERT_FALSE(Run());
  auto added = Added();
  ASSERT_EQ(added.size(), 1u);
  auto& s = added[0];
  // The login differs between machines, so only the entry's form is checked. The entry is then
  // erased to let the rest be compared exactly.
  auto perms = std::get<std::vector<std::string>>(s["connection"]["permissions"]);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_THAT(perms[0], ::testing::MatchesRegex("user:.+:"));
  s["connection"].erase("permissions");
  // The options appear in the sorted order of std::map. Comparing the whole text also catches an
  // entry that should not be there.
  std::string want =
      kConnectionLines +
      "vpn.data={\"address\":\"gw1.corp.example\" \"cert-source\":\"file\" \"certificate\":\"" + root_ +
      "\" \"esp\":\"aes256gcm16-ecp384\" \"ike\":\"aes256gcm16-prfsha384-ecp384\" \"method\":\"eap-tls\""
      " \"proposal\":\"yes\" \"usercert\":\"" + dir_.Path("service.crt") + "\" \"userkey\":\"" +
      dir_.Path("service.key") + "\" \"virtual\":\"yes\"}\n"
      "vpn.service-type=\"org.freedesktop.NetworkManager.strongswan\"\n";
  EXPECT_EQ(nm::Describe(s), want);
}

TEST_F(VPNTest, ExistingConnectionOfThatNameIsUpdated) {
  // Planted with a UUID, to see later that an update keeps it.
  std::string path = double_->AddConnection(
      {{"connection", {{"id", std::string("gw1.corp.example (Office)")}, {"type", std::string("vpn")},
                       {"uuid", std::string("0b5f4c6e-1111-4222-8333-944455556666")}}},
       {"vpn", {{"service-type", std::string(kServiceType)}}}});
  // Another plugin's connection of the same name is not ours.
  double_->AddConnection({{"connection", {{"id", std::string("gw1")}, {"type", std::string("vpn")}}},
                          {"vpn", {{"service-type", std::string("org.freedesktop.NetworkManager.openvpn")}}}});
  // Address and display name are equal, so the entry name is plain "gw1". That is the openvpn
  // connection's id, but its service type differs, and the planted strongSwan connection has
  // another id: neither is updated.
  account_.set_remote_address("gw1");
  endpoint_.set_display_name("gw1");
  ASSERT_FALSE(Run());
  EXPECT_EQ(Added().size(), 1u);  // a new one beside the openvpn one
  EXPECT_TRUE(double_->Sent(path, "Update").empty());

  // The entry name is now "gw1.corp.example (Office)", which matches the planted connection in id,
  // type and service.
  account_.set_remote_address("gw1.corp.example");
  endpoint_.set_display_name("Office");
  ASSERT_FALSE(Run());
  auto updates = double_->Sent(path, "Update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["connection"]["uuid"], nm::Value(std::string("0b5f4c6e-1111-4222-8333-944455556666")));
  EXPECT_EQ(Added().size(), 1u);
  // Two planted connections and the one added by the first run; the second run updated and added
  // none.
  EXPECT_EQ(double_->Connections().size(), 3u);
}

// Setup returns the first refusal that applies, so each step puts right what the step before it
// spoiled; otherwise the earlier message would come back.
TEST_F(VPNTest, AccountChecks) {
  account_.set_connection_type(::corvane::IPSEC);
  EXPECT_EQ(Run().Message(), "automatic configuration of VPN type \"IPSEC\" is currently not supported");
  account_.set_connection_type(::corvane::IKE_V2_IPSEC);
  account_.mutable_ike()->set_eap(false);
  EXPECT_EQ(Run().Message(), "automatic configuration of non EAP-TLS VPN is currently not supported");
  // An account without the ike message is refused in the same words as one whose eap is false.
  account_.clear_ike();
  EXPECT_EQ(Run().Message(), "automatic configuration of non EAP-TLS VPN is currently not supported");
  EXPECT_EQ(vpn::Setup(base::Background(), endpoint_, nullptr).Message(),
            "vpn integration of \"corp-vpn\" has no vpn account");
  account_.mutable_ike()->set_eap(true);
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "gw".
  account_.set_remote_address(std::string("gw\0x", 4));
  EXPECT_THAT(Run().Message(), HasSubstr("holds a NUL character"));
  // One look at the end covers the refused runs above, as the double keeps what it was sent.
  EXPECT_TRUE(Added().empty());
}

TEST_F(VPNTest, NamesAreTrimmedAndLongAddressesKeptWhole) {
  // The address has 300 + 8 = 308 characters, and " (Office:)" brings the id to 318. Neither is
  // shortened, and the colon inside the parentheses survives the trimming.
  std::string address(300, 'a');
  address += ".example";
  account_.set_remote_address(address);
  endpoint_.set_display_name("Office:");
  ASSERT_FALSE(Run());
  auto added = Added().at(0);
  EXPECT_EQ(added["connection"]["id"], nm::Value(address + " (Office:)"));
  auto data = std::get<std::map<std::string, std::string>>(added["vpn"]["data"]);
  EXPECT_EQ(data["address"], address);

  // Equal parts give the name "*gw2", which is trimmed to "gw2". No connection has that id yet, so
  // a second one is added.
  account_.set_remote_address("*gw2");
  endpoint_.set_display_name("*gw2");
  ASSERT_FALSE(Run());
  EXPECT_EQ(Added().at(1)["connection"]["id"], nm::Value(std::string("gw2")));
}

// Shared by the tests in which the certificate has an EC key and the private key stays in the TPM.
const std::string kECDSARefusal =
    "failed saving the VPN connection's settings: the key of \"corp-vpn\" is an ECDSA key that "
    "stays in the TPM, and strongSwan's NetworkManager plugin takes such a key only from an SSH "
    "agent, through which it signs with RSA keys alone";

TEST_F(VPNTest, RootAndKeyFiles) {
  // The root is read before the certificate and key are looked at, and its error is passed on
  // without a prefix, so the test asks just for the file's name.
  endpoint_.mutable_certificate_info()->set_root_file(dir_.Path("missing.crt"));
  base::Error err = Run();
  EXPECT_THAT(err.Message(), HasSubstr("missing.crt"));
  endpoint_.mutable_certificate_info()->set_root_file(root_);

  // Every key that no file holds fails before anything is written.
  struct {
    // Each case sets both paths and the protection, so nothing carries over from the case before.
    // The missing certificate comes with a usable key file, which leaves the certificate as the
    // sole reason to refuse.
    std::string name, keyFile, crtFile;
    ::corvane::KeyProtection protection;
    std::string want;
  } cases[] = {
      {"no key file", "", dir_.Path("service.crt"), ::corvane::NONE,
       "failed saving the VPN connection's settings: the key of \"corp-vpn\" is in no key file and "
       "not on the "
       "agent's PKCS#11 token"},
      {"missing key file", dir_.Path("gone.key"), dir_.Path("service.crt"), ::corvane::HARDWARE,
       "failed saving the VPN connection's settings: the key of \"corp-vpn\" is in no key file and "
       "not on the "
       "agent's PKCS#11 token: stat " +
           dir_.Path("gone.key") + ": no such file or directory"},
      {"key file is a folder", dir_.Path(""), dir_.Path("service.crt"), ::corvane::NONE,
       "not a regular file"},
      {"ECDSA key in the TPM", dir_.Path("service.key"), dir_.Path("service.crt"),
       ::corvane::HARDWARE_ATTESTED, kECDSARefusal},
      {"missing certificate", dir_.Path("service.key"), dir_.Path("gone.crt"), ::corvane::NONE,
       "failed saving the VPN connection's settings: certificate file of \"corp-vpn\": stat " +
           dir_.Path("gone.crt") + ": no such file or directory"},
  };
  // No key agent socket is set in this test. The ECDSA case still gets the ECDSA message because
  // Setup checks the key's type before it asks for the socket.
  for (const auto& c : cases) {
    endpoint_.mutable_certificate_info()->set_key_file(c.keyFile);
    endpoint_.mutable_certificate_info()->set_crt_file(c.crtFile);
    endpoint_.mutable_key_info()->set_protection(c.protection);
    // A substring is enough, since some cases give just the telling part of a longer message.
    EXPECT_THAT(Run().Message(), HasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(Added().empty());
}

// A failed command is recorded but does not stop the caller, which gets the output either way.
// argv needs at least two entries, because the failure message prints argv[1].
std::string RunOK(const std::vector<std::string>& argv) {
  auto o = platform::testing::Run(argv, true);
  EXPECT_TRUE(o.Exited0()) << argv[0] << " " << argv[1] << ": " << o.out;
  return o.out;
}

// The endpoint's certificate for the key in keyFile, under a root of its
// own in the endpoint's root file.
void IssueFor(const std::string& keyFile, const platform::testing::TempDir& dir,
              const std::string& root) {
  // The root's key comes first, as it signs both the root and, at the end, the endpoint's
  // certificate.
  RunOK({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         dir.Path("root.key")});
  // Replaces the fixture's root in place, so the endpoint's root file now names the issuer of the
  // certificate made below.
  RunOK({"openssl", "req", "-x509", "-new", "-key", dir.Path("root.key"), "-subj",
         "/CN=Endpoint Root", "-days", "2", "-out", root});
  // The request is signed with the endpoint's key, and that is how the key's public half gets into
  // the certificate.
  RunOK({"openssl", "req", "-new", "-key", keyFile, "-subj", "/CN=laptop-7.corp.example", "-out",
         dir.Path("service.csr")});
  // Overwrites service.crt, the path the endpoint already names. The fixed serial spares openssl a
  // serial file.
  RunOK({"openssl", "x509", "-req", "-in", dir.Path("service.csr"), "-CA", root, "-CAkey",
         dir.Path("root.key"), "-set_serial", "7", "-days", "2", "-out", dir.Path("service.crt")});
}

// strongSwan's own tooling takes the profile's files as they are: the key
// belongs to the certificate, the certificate chains to the root the
// profile trusts, and the key signs.
void StrongSwanTakes(const nm::Settings& profile, const platform::testing::TempDir& dir) {
  // The paths come from the profile itself, so the check covers what Setup wrote. It suits the
  // file route alone, since an agent profile has no "userkey"; dir just holds the probe request.
  auto data = std::get<std::map<std::string, std::string>>(profile.at("vpn").at("data"));
  const std::string key = data["userkey"], cert = data["usercert"], root = data["certificate"];
  const auto run = RunOK;

  // The public key is derived once from the private key and once from the certificate; equal PEM
  // text shows that they belong together.
  std::string fromKey = run({"pki", "--pub", "--in", key, "--type", "priv", "--outform", "pem"});
  std::string fromCert = run({"pki", "--pub", "--in", cert, "--type", "x509", "--outform", "pem"});
  // Drops whatever the tool printed before the PEM block. Output without such a block makes substr
  // throw, which fails the test.
  auto pem = [](const std::string& out) { return out.substr(out.find("-----BEGIN")); };
  EXPECT_EQ(pem(fromKey), pem(fromCert));
  EXPECT_THAT(run({"pki", "--verify", "--in", cert, "--cacert", root}),
              HasSubstr("certificate trusted"));
  // Making a request needs a signature by the key, and openssl then verifies it with the public
  // key inside: strongSwan's tool signs, another program checks.
  std::string req =
      run({"pki", "--req", "--in", key, "--type", "priv", "--dn", "CN=probe", "--outform", "pem"});
  std::ofstream(dir.Path("probe.csr")) << pem(req);
  EXPECT_THAT(run({"openssl", "req", "-verify", "-noout", "-in", dir.Path("probe.csr")}),
              HasSubstr("verify OK"));
}

bool HavePKI() { return ::access("/usr/bin/pki", X_OK) == 0; }

TEST_F(VPNTest, StrongSwanLoadsTheProfilesKeyAndCertificate) {
  if (!HavePKI()) GTEST_SKIP() << "strongSwan's pki is not installed";
  // A software key as the endpoint manager writes it (SEC 1, 0600), its
  // certificate under the endpoint's root.
  RunOK({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         dir_.Path("service.key")});
  ASSERT_EQ(::chmod(dir_.Path("service.key").c_str(), 0600), 0);
  // Needs the new key in place, because the certificate is issued for it; the fixture's
  // placeholder would not load.
  IssueFor(dir_.Path("service.key"), dir_, root_);
  ASSERT_FALSE(Run());
  StrongSwanTakes(Added().at(0), dir_);
}

// A software key that the reload service made in its user's key store has
// no key file of the endpoint's: the profile names the key store's own
// file, which strongSwan reads as it stands. A TPM key there stays on the
// agent's token, which strongSwan's plugin cannot name.
TEST_F(VPNTest, KeyMadeInTheKeyStore) {
  // Set before the key files are made, and in force until the test ends, so the Setup calls below
  // see the same folder.
  testenv::ScopedEnv folder("LOCALAPPDATA", dir_.Path("localappdata"));
  const std::string file = ncrypt::testing::NewUserKeyFile(u"corp-vpn");
  ASSERT_FALSE(file.empty());
  endpoint_.mutable_key_info()->set_protection(::corvane::NONE);
  // The endpoint names a key file that does not exist, so the userkey found in the profile must
  // come from the key store.
  endpoint_.mutable_certificate_info()->set_key_file(dir_.Path("never-written.key"));
  // Without pki the fixture's unrelated certificate stays, which Setup accepts on the file route.
  if (HavePKI()) IssueFor(file, dir_, root_);
  ASSERT_FALSE(Run());
  auto data = std::get<std::map<std::string, std::string>>(Added().at(0)["vpn"]["data"]);
  EXPECT_EQ(data["userkey"], file);
  if (HavePKI()) StrongSwanTakes(Added().at(0), dir_);

  // From here on the same endpoint has a TPM key under its name, and the protection is raised to
  // match.
  ncrypt::testing::PlantUserPCPKeyFile(u"app-corp-vpn");
  endpoint_.mutable_key_info()->set_protection(::corvane::HARDWARE);
  // A TPM key of root's (the machine's session) comes from the SSH agent for
  // VPN keys, an RSA one only; a user's session's from nowhere.
  SetKeyAgentSocket(dir_.Path("vpn-keys.sock"));
  // Run uses the real effective uid, so the expected outcome depends on who runs the test.
  if (::geteuid() == 0) {
    // service.crt does not hold an RSA certificate yet, so the key's type is refused although a
    // socket is set.
    EXPECT_EQ(Run().Message(), kECDSARefusal);
    // Changing the certificate is enough to get past the refusal, because Setup takes the key's
    // type from it.
    std::ofstream(dir_.Path("service.crt")) << RootPEM("RSA");
    ASSERT_FALSE(Run());
    using Values = std::map<std::string, std::string>;
    // The file route's profile of the same name, updated.
    auto connections = double_->Connections();
    // The entry name has not changed, so moving from the file to the agent reuses the connection
    // instead of adding another.
    ASSERT_EQ(connections.size(), 1u);
    auto updates = double_->Sent(connections[0].path, "Update");
    ASSERT_EQ(updates.size(), 1u);
    auto vpn = updates[0]["vpn"];
    // The first profile was tied to one login. The update is built anew without permissions, so
    // the restriction does not linger.
    EXPECT_EQ(updates[0]["connection"].count("permissions"), 0u);
    EXPECT_EQ(std::get<Values>(vpn["data"])["cert-source"], "agent");
    EXPECT_EQ(std::get<Values>(vpn["secrets"])["agent"], dir_.Path("vpn-keys.sock"));
  } else {
    EXPECT_THAT(Run().Message(), HasSubstr("is a TPM key of a user's session"));
  }
}

// A machine's RSA key that stays in the TPM: the plugin asks the agent's
// SSH agent for VPN keys, by the certificate's public key, for it. The
// socket is the profile's own secret, and the profile is machine-wide, as
// the key is.
TEST_F(VPNTest, ATPMKeyOfTheMachineComesFromTheSSHAgentForVPNKeys) {
  // Setup requires an RSA certificate on this route, and the fixture's is EC.
  std::ofstream(dir_.Path("service.crt")) << RootPEM("RSA");
  endpoint_.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  // Nothing listens on this path and no such file exists: Setup writes the path into the profile
  // without connecting to it.
  SetKeyAgentSocket(dir_.Path("vpn-keys.sock"));
  ASSERT_FALSE(Run());
  auto added = Added();
  ASSERT_EQ(added.size(), 1u);
  std::string want =
      kConnectionLines +
      "vpn.data={\"address\":\"gw1.corp.example\" \"agent-flags\":\"0\" \"cert-source\":\"agent\""
      " \"certificate\":\"" + root_ +
      "\" \"esp\":\"aes256gcm16-ecp384\" \"ike\":\"aes256gcm16-prfsha384-ecp384\" \"method\":\"eap-tls\""
      " \"proposal\":\"yes\" \"usercert\":\"" + dir_.Path("service.crt") + "\" \"virtual\":\"yes\"}\n"
      "vpn.secrets={\"agent\":\"" + dir_.Path("vpn-keys.sock") + "\"}\n"
      "vpn.service-type=\"org.freedesktop.NetworkManager.strongswan\"\n";
  // Compared without erasing anything, so a "permissions" or "userkey" entry would fail the test.
  // The fixture's service.key exists, yet a hardware-attested key is not taken from it.
  EXPECT_EQ(nm::Describe(added[0]), want);
}

// Where no source of the plugin carries the key, nothing is written and
// the refusal says why.
TEST_F(VPNTest, TPMKeysThatNoSourceCarriesAreRefused) {
  testenv::ScopedEnv folder("LOCALAPPDATA", dir_.Path("localappdata"));
  ncrypt::testing::PlantUserPCPKeyFile(u"app-corp-vpn");
  endpoint_.mutable_certificate_info()->set_key_file(dir_.Path("never-written.key"));
  // Named variables rather than temporaries, since the cases below hold references to them.
  const std::string rsa = RootPEM("RSA"), ecdsa = RootPEM("EC");
  struct {
    std::string name;
    ::corvane::KeyProtection protection;
    const std::string& leaf;
    std::string socket;
    // Handed to setupAs, so that the machine's case (0) and a user's (1000) are both tested
    // whoever runs the test.
    uid_t euid;
    std::string want;
  } cases[] = {
      {"ECDSA key of the machine", ::corvane::HARDWARE_ATTESTED, ecdsa, dir_.Path("vpn-keys.sock"),
       0, kECDSARefusal},
      {"no SSH agent for VPN keys", ::corvane::HARDWARE_ATTESTED, rsa, "", 0,
       "failed saving the VPN connection's settings: the key of \"corp-vpn\" stays in the TPM, "
       "and strongSwan's NetworkManager plugin takes such a key only from an SSH agent, but the "
       "agent serves no SSH agent for VPN keys (its vpn-key-agent setting is empty)"},
      {"RSA key of a user's session", ::corvane::HARDWARE, rsa, dir_.Path("vpn-keys.sock"), 1000,
       "failed saving the VPN connection's settings: the key of \"corp-vpn\" is a TPM key of a "
       "user's session (in the key store of uid 1000), and strongSwan's NetworkManager plugin, "
       "which runs as root, takes such a key only from an SSH agent; the agent's SSH agent for "
       "VPN keys serves the machine's keys alone, never a user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream truncates the file and closes at the end of the statement, so setupAs
    // reads the complete new certificate.
    std::ofstream(dir_.Path("service.crt")) << c.leaf;
    endpoint_.mutable_key_info()->set_protection(c.protection);
    // Set anew for each case, as the second one needs it empty after the first has filled it.
    SetKeyAgentSocket(c.socket);
    EXPECT_EQ(setupAs(base::Background(), endpoint_, &account_, c.euid).Message(), c.want);
  }
  EXPECT_TRUE(Added().empty());
}

TEST_F(VPNTest, NoNetworkManagerOnTheBus) {
  // The fixture's endpoint and account pass the checks that come before the connection to
  // NetworkManager, so the error stems from reaching it. base::Is finds the cause beneath Setup's
  // own prefix.
  double_->StopNetworkManager();
  base::Error err = Run();
  EXPECT_TRUE(base::Is(err, nm::ErrNotRunning)) << err.Message();
}

}  // namespace
}  // namespace klev::vpn
