/*
 * Checks setupProfile, and the key and name helpers beside it, against a NetworkManager double
 * that records the calls it is sent. Most tests start from the fixture's endpoint, account and
 * chain, change a field or two, call Run and read the settings back from the double. The chain is
 * handed over directly, so no credential store takes part. A test that expects a profile must
 * first add a Wi-Fi device to the double. The default RADIUS server name, the environment and the
 * effective uid belong to the whole process, so a test that changes one puts it back.
 */
#include "internal/platform/wifi/wifi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/keyutil/keyutil.h"
#include "internal/platform/ncrypt/testing.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"
#include "internal/testenv/testenv.h"
#include "pkg/pkcs11uri/pkcs11uri.h"

namespace klev::wifi {
namespace {

using namespace std::chrono_literals;
namespace nm = networkmanager;
using ::testing::HasSubstr;

// AddConnection goes to this object, while Update goes to the path of the connection it changes,
// so the two are looked up separately.
constexpr const char* kSettings = "/org/freedesktop/NetworkManager/Settings";

// Makes a certificate with a fresh P-256 key that signs itself. The checks inside are EXPECT
// because ASSERT needs a function that returns void.
x509::Certificate SelfSigned(const std::string& cn, int64_t serial) {
  auto key = keyutil::GenerateSigner("EC", "P-256", 0);
  EXPECT_TRUE(key.ok());
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(serial);
  t.Subject.CommonName = cn;
  t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  // The template is passed as its own parent, which makes the certificate self-signed.
  auto der = x509::CreateCertificate(t, t, (*key)->Public(), **key);
  EXPECT_TRUE(der.ok()) << der.error().Message();
  // Parsed back from the DER so that Raw is filled, which PEM and the ca-cert comparisons read.
  return *x509::ParseCertificate(*der);
}

// Keeps the order of certs, which matters to its users: a chain is leaf first, and of the
// account's roots the first becomes ca-cert.
std::string PEM(const std::vector<x509::Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) out += x509::EncodePEM("CERTIFICATE", c.Raw);
  return out;
}

std::string Hex(const std::vector<uint8_t>& b) {
  // Describe prints "x.y=", the value and a newline. Cutting four characters removes "x.y=" and
  // keeps the newline, which is why the expected text below adds none after Hex.
  return nm::Describe({{"x", {{"y", b}}}}).substr(4, std::string::npos);
}

class WifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = nmtest::NetworkManagerDouble::Start();
    // The second certificate did not sign the first, as both are self-signed. The profile is
    // written all the same: setupProfile wants an issuer to be present and does not check the
    // signature.
    chain_ = {SelfSigned("laptop-7.corp.example", 1), SelfSigned("Corp Issuing CA", 2)};
    endpoint_.set_id("ep-1234");
    endpoint_.set_name("corp-wifi");
    endpoint_.set_display_name("Office");
    crt_ = dir_.Path("service.crt");
    key_ = dir_.Path("service.key");
    std::ofstream(crt_) << PEM(chain_);
    // Not a real key: the profile only names the file, so it has to exist but is not parsed.
    std::ofstream(key_) << "key";
    endpoint_.mutable_certificate_info()->set_crt_file(crt_);
    endpoint_.mutable_certificate_info()->set_key_file(key_);
    account_.set_ssid("Corp");
  }

  // Starts at the step after the chain is loaded. An error counts as true, so ASSERT_FALSE(Run())
  // means that the profile was written.
  base::Error Run() { return setupProfile(base::Background(), endpoint_, account_, chain_); }

  // Holds the additions since SetUp, oldest first, so a test that runs several times reads the
  // latest with back().
  std::vector<nm::Settings> Added() { return double_->Sent(kSettings, "AddConnection"); }

  platform::testing::TempDir dir_;
  std::string crt_, key_;
  std::unique_ptr<nmtest::NetworkManagerDouble> double_;
  std::vector<x509::Certificate> chain_;
  ::corvane::Endpoint endpoint_;
  ::corvane::WifiAccount account_;
};

TEST_F(WifiTest, NewProfileSettings) {
  // The Ethernet device comes first and there are two Wi-Fi devices, so the expected wlan0 shows
  // that other kinds are skipped and the first Wi-Fi device is taken.
  double_->AddEthernetDevice("eth0");
  double_->AddWiFiDevice("wlan0");
  double_->AddWiFiDevice("wlan1");
  auto roots = std::vector<x509::Certificate>{SelfSigned("RADIUS Root", 3), SelfSigned("Other", 4),
                                              SelfSigned("Third", 5)};
  // Of the three roots only the first is expected in ca-cert.
  account_.set_ca_chain(PEM(roots));
  ASSERT_FALSE(Run());
  auto added = Added();
  ASSERT_EQ(added.size(), 1u);
  auto login = currentLogin();
  ASSERT_TRUE(login.ok());
  std::vector<uint8_t> key = pathValue(key_);
  std::vector<uint8_t> crt = pathValue(crt_);
  // The terminating NUL is part of the value. It is built with a count because a plain "\0"
  // literal would append nothing.
  EXPECT_EQ(std::string(key.begin(), key.end()), "file://" + key_ + std::string(1, '\0'));
  // The whole text is compared, so a setting too many fails as well as one missing. Lines are
  // sorted by setting and then by key. The SSID is raw bytes: 43 6f 72 70 is "Corp".
  std::string want =
      "802-11-wireless.mode=\"infrastructure\"\n"
      "802-11-wireless.ssid=0x436f7270\n"
      "802-11-wireless-security.group=[\"ccmp\"]\n"
      "802-11-wireless-security.key-mgmt=\"wpa-eap\"\n"
      "802-11-wireless-security.pairwise=[\"ccmp\"]\n"
      "802-11-wireless-security.proto=[\"rsn\"]\n"
      "802-1x.ca-cert=" + Hex(roots[0].Raw) +
      "802-1x.client-cert=" + Hex(crt) +
      "802-1x.domain-match=\"radius.kestrilon.local\"\n"
      "802-1x.eap=[\"tls\"]\n"
      "802-1x.identity=\"laptop-7.corp.example\"\n"
      "802-1x.private-key=" + Hex(key) +
      "802-1x.private-key-password-flags=4\n"
      "connection.autoconnect=true\n"
      "connection.id=\"Corp (Office)\"\n"
      "connection.interface-name=\"wlan0\"\n"
      "connection.permissions=[\"user:" + *login + ":\"]\n"
      "connection.type=\"802-11-wireless\"\n"
      "user.data={\"kestrilon.tag\":\"kestrilon::agent::ep-1234\"}\n";
  EXPECT_EQ(nm::Describe(added[0]), want);
}

TEST_F(WifiTest, SecondRunUpdatesTheTaggedProfile) {
  double_->AddWiFiDevice("wlan0");
  ASSERT_FALSE(Run());
  auto first = double_->Connections();
  ASSERT_EQ(first.size(), 1u);
  // Both parts of the profile name change while the endpoint's id, and so the tag, stays. The
  // second run must find the profile by the tag alone.
  account_.set_ssid("Corp-5G");
  endpoint_.set_display_name("HQ");
  ASSERT_FALSE(Run());
  EXPECT_EQ(Added().size(), 1u);
  auto updates = double_->Sent(first[0].path, "Update");
  ASSERT_EQ(updates.size(), 1u);
  auto& u = updates[0];
  // The id stays as first written and does not become "Corp-5G (HQ)"; the new SSID only reaches
  // the wireless setting.
  EXPECT_EQ(u["connection"]["id"], nm::Value(std::string("Corp (Office)")));
  EXPECT_EQ(u["connection"]["uuid"], first[0].settings["connection"]["uuid"]);
  EXPECT_EQ(u["802-11-wireless"]["ssid"], nm::Value(std::vector<uint8_t>{'C', 'o', 'r', 'p', '-', '5', 'G'}));
  EXPECT_EQ(double_->Connections().size(), 1u);
}

TEST_F(WifiTest, TagDifferingInOneByteIsNotMatched) {
  double_->AddWiFiDevice("wlan0");
  // The near misses are another last digit, one digit fewer and a capital first letter, so a
  // prefix match or one that ignores case would be caught.
  for (const std::string& tag : {std::string("kestrilon::agent::ep-1235"),
                                 std::string("kestrilon::agent::ep-123"),
                                 std::string("Kestrilon::agent::ep-1234")}) {
    double_->AddConnection({{"connection", {{"id", std::string("Theirs")},
                                            {"type", std::string("802-11-wireless")}}},
                            {"user", {{"data", std::map<std::string, std::string>{{"kestrilon.tag", tag}}}}}});
  }
  // The same tag on another kind of connection does not count either.
  double_->AddConnection({{"connection", {{"id", std::string("Wired")}, {"type", std::string("802-3-ethernet")}}},
                          {"user", {{"data", std::map<std::string, std::string>{
                                                 {"kestrilon.tag", "kestrilon::agent::ep-1234"}}}}}});
  ASSERT_FALSE(Run());
  auto added = Added();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["connection"]["id"], nm::Value(std::string("Corp (Office)")));
  // Three near misses, the wired connection and the new profile make five: nothing was replaced.
  EXPECT_EQ(double_->Connections().size(), 5u);
}

TEST(WifiNames, ProfileNameAndTrimming) {
  EXPECT_EQ(ProfileName("Corp", "Corp"), "Corp");
  EXPECT_EQ(ProfileName("Corp", "Office"), "Corp (Office)");
  // An empty display name still differs from the SSID, so the brackets are written around nothing.
  EXPECT_EQ(ProfileName("Corp", ""), "Corp ()");
  // Characters are removed only from the ends: in the third case the asterisk between x and y
  // stays. A name made up of such characters becomes empty.
  struct {
    std::string in, want;
  } cases[] = {
      {":Corp?", "Corp"}, {"a:b", "a:b"}, {"|><?*\\/:x*y/:", "x*y"}, {"::", ""}, {"Corp", "Corp"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimName(c.in), c.want) << c.in;
}

TEST_F(WifiTest, TrimmedNameIsTheConnectionId) {
  double_->AddWiFiDevice("wlan0");
  account_.set_ssid(":Corp");
  endpoint_.set_display_name("Office?");
  ASSERT_FALSE(Run());
  // The finished name is trimmed, not its parts: ":Corp (Office?)" loses the leading colon, but
  // the question mark is shielded by the closing bracket.
  EXPECT_EQ(Added().at(0)["connection"]["id"], nm::Value(std::string("Corp (Office?)")));
}

TEST_F(WifiTest, RADIUSServerNames) {
  double_->AddWiFiDevice("wlan0");
  struct {
    bool external;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {false, {"a", "b"}, "radius.kestrilon.local"},
      {true, {"a", "b"}, "a;b"},
      {true, {}, ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    // A new id gives a new tag. With the old one, Run would update the earlier profile and back()
    // would still show that one's settings.
    endpoint_.set_id("ep-" + std::to_string(id++));
    account_.set_external_radius_server(c.external);
    account_.clear_server_common_names();
    for (const auto& n : c.names) account_.add_server_common_names(n);
    ASSERT_FALSE(Run());
    EXPECT_EQ(Added().back()["802-1x"]["domain-match"], nm::Value(c.want));
  }
  SetDefaultRADIUSServerName("nps.corp.example");
  account_.set_external_radius_server(false);
  endpoint_.set_id("ep-default");
  ASSERT_FALSE(Run());
  // The default is shared by the whole process, and other tests expect this name.
  SetDefaultRADIUSServerName("radius.kestrilon.local");
  EXPECT_EQ(Added().back()["802-1x"]["domain-match"], nm::Value(std::string("nps.corp.example")));
}

TEST_F(WifiTest, EmptyCAChainTrustsTheSystemRoots) {
  double_->AddWiFiDevice("wlan0");
  ASSERT_FALSE(Run());
  auto dot1x = Added().at(0)["802-1x"];
  // Without a chain in the account the profile names no root of its own and turns on the system's
  // instead.
  EXPECT_EQ(dot1x["system-ca-certs"], nm::Value(true));
  EXPECT_EQ(dot1x.count("ca-cert"), 0u);
}

TEST_F(WifiTest, OneDERRootAndABadBundle) {
  double_->AddWiFiDevice("wlan0");
  auto root = SelfSigned("DER Root", 9);
  // The account may also hold a single root as bare DER, whose bytes reach ca-cert unchanged.
  account_.set_ca_chain(std::string(root.Raw.begin(), root.Raw.end()));
  ASSERT_FALSE(Run());
  EXPECT_EQ(Added().at(0)["802-1x"]["ca-cert"], nm::Value(root.Raw));
  account_.set_ca_chain("not a certificate");
  base::Error err = Run();
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed parsing RADIUS CA chain: "));
}

TEST_F(WifiTest, AttestedKeyIsNamedByItsPKCS11URI) {
  double_->AddWiFiDevice("wlan0");
  endpoint_.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  // Whatever file is there, the TPM key is only reached through the token.
  for (bool keyFile : {true, false}) {
    if (!keyFile) endpoint_.mutable_certificate_info()->clear_key_file();
    ASSERT_FALSE(Run());
    auto added = Added().back();
    // The object name has an underscore where the endpoint's name has a hyphen.
    std::string uri = "pkcs11:object=corp_wifi;token=Endpoints";
    std::vector<uint8_t> want(uri.begin(), uri.end());
    want.push_back(0);
    EXPECT_EQ(added["802-1x"]["private-key"], nm::Value(want));
    // A machine-wide key gives a profile for every user.
    EXPECT_EQ(added["connection"].count("permissions"), 0u);
  }
}

// A key that neither a file nor the agent's token holds gets no profile:
// NetworkManager would keep it and fail at every connection.
TEST_F(WifiTest, KeyThatCannotBeReferencedFails) {
  double_->AddWiFiDevice("wlan0");
  // Each case breaks one thing. No key is made in a key store here, so for the first two the key
  // file's own failure ends the message; the third has a good key file, so the certificate file is
  // what is refused.
  struct {
    std::string name, keyFile, crtFile;
    ::corvane::KeyProtection protection;
    std::string want;
  } cases[] = {
      {"key kept in a key store", "", crt_, ::corvane::NONE,
       "the key of \"corp-wifi\" is in no key file and not on the agent's PKCS#11 token: the "
       "endpoint names no key file"},
      {"key file never written", dir_.Path("gone.key"), crt_, ::corvane::HARDWARE,
       "the key of \"corp-wifi\" is in no key file and not on the agent's PKCS#11 token: stat " +
           dir_.Path("gone.key") + ": no such file or directory"},
      {"certificate file never written", key_, dir_.Path("gone.crt"), ::corvane::NONE,
       "certificate file of \"corp-wifi\": stat " + dir_.Path("gone.crt") +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    endpoint_.mutable_certificate_info()->set_key_file(c.keyFile);
    endpoint_.mutable_certificate_info()->set_crt_file(c.crtFile);
    endpoint_.mutable_key_info()->set_protection(c.protection);
    EXPECT_EQ(Run().Message(), c.want) << c.name;
  }
  // The refusal comes before anything is sent, so no half-made profile stays behind.
  EXPECT_TRUE(Added().empty());
  EXPECT_TRUE(double_->Connections().empty());
}

// The reload service writes no key file for a key it made in its user's
// key store: a software key is named by its key-store file, a TPM key of
// root's key store by the agent's token, and another user's TPM key, which
// the token does not serve to NetworkManager's supplicant, fails clearly.
TEST_F(WifiTest, KeyMadeInTheKeyStore) {
  // Moves the user's key store into the test's directory, so keys of the account that runs the
  // test are neither found nor touched.
  testenv::ScopedEnv folder("LOCALAPPDATA", dir_.Path("localappdata"));
  const std::string software = ncrypt::testing::NewUserKeyFile(u"corp-wifi");
  ASSERT_FALSE(software.empty());
  // The TPM key's file (the exchange with a real one is eaptls_test's).
  ncrypt::testing::PlantUserPCPKeyFile(u"app-corp-wifi");

  const std::string gone = dir_.Path("never-written.key");
  const std::string noFile = "the key of \"corp-wifi\" is in no key file and not on the agent's "
                             "PKCS#11 token: stat " + gone + ": no such file or directory";
  // The uid is passed in, so root's view and a user's can both be tested without switching user.
  // Of file, pkcs11 and err exactly one is set in each case.
  struct {
    std::string name, keyFile;
    ::corvane::KeyProtection protection;
    uid_t euid;
    std::string file, pkcs11, err;
  } cases[] = {
      {"software key", gone, ::corvane::NONE, 0, software, "", ""},
      {"software key of a user", "", ::corvane::NONE, 1000, software, "", ""},
      {"a key file comes first", key_, ::corvane::NONE, 0, key_, "", ""},
      {"TPM key of root's", gone, ::corvane::HARDWARE, 0, "", pkcs11uri::Key("corp-wifi"), ""},
      {"TPM key by default", gone, ::corvane::KEY_PROTECTION_UNSPECIFIED, 0, "",
       pkcs11uri::Key("corp-wifi"), ""},
      {"TPM key of a user's", gone, ::corvane::HARDWARE_WITH_FALLBACK, 1000, "", "",
       "the key of \"corp-wifi\" is a TPM key in the key store of uid 1000, and the agent's "
       "PKCS#11 token serves such a key only to that user's own connections, not to "
       "NetworkManager's supplicant, which runs as root"},
      {"a protection the key store does not keep", gone, ::corvane::HARDWARE_ATTESTED_WITH_FALLBACK,
       0, "", "", noFile},
  };
  for (const auto& c : cases) {
    endpoint_.mutable_certificate_info()->set_key_file(c.keyFile);
    endpoint_.mutable_key_info()->set_protection(c.protection);
    auto got = profileKeyAs(endpoint_, c.euid);
    if (!c.err.empty()) {
      // An unexpected success compares as an empty string and fails, instead of asking a good
      // result for its error.
      EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->file, c.file) << c.name;
    EXPECT_EQ(got->pkcs11, c.pkcs11) << c.name;
  }
  // Named where it is, with the owner's mode it has.
  struct stat st {};
  // ProfileKey only names the key file and must not widen its mode for the supplicant, which reads
  // it as root. The mask drops the file type bits.
  ASSERT_EQ(::stat(software.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the key store holds none, the key file's failure is the answer.
  std::filesystem::remove(software);
  endpoint_.mutable_key_info()->set_protection(::corvane::NONE);
  endpoint_.mutable_certificate_info()->set_key_file(gone);
  EXPECT_EQ(profileKeyAs(endpoint_, 0).error().Message(), noFile);

  // Root's profile of its TPM key names the token; like every profile of
  // a key that is not hardware-attested it is root's own.
  double_->AddWiFiDevice("wlan0");
  endpoint_.mutable_key_info()->set_protection(::corvane::HARDWARE);
  // Run goes through ProfileKey, which uses the process's own effective uid, so the token's case
  // can be reached here only as root.
  if (::geteuid() == 0) {
    ASSERT_FALSE(Run());
    auto added = Added().back();
    std::string uri = pkcs11uri::Key("corp-wifi");
    std::vector<uint8_t> want(uri.begin(), uri.end());
    want.push_back(0);
    EXPECT_EQ(added["802-1x"]["private-key"], nm::Value(want));
    EXPECT_EQ(added["connection"]["permissions"],
              nm::Value(std::vector<std::string>{"user:root:"}));
  }
}

// NetworkManager reads a key-store file as root, which a network file
// system or FUSE may refuse.
TEST(WifiKeyStore, FileSystemsThatMayRefuseRoot) {
  // The type is 64 bits wide so that values such as 0xFE534D42 stay positive; in a signed 32-bit
  // integer they would turn negative and not compare equal.
  struct {
    int64_t type;
    bool refused;
  } cases[] = {{0x6969, true},     {0xFF534D42, true}, {0xFE534D42, true}, {0x65735546, true},
               {0xEF53, false},    {0x01021994, false}, {0x58465342, false}, {0x9123683E, false}};
  for (const auto& c : cases) EXPECT_EQ(rootMayBeRefused(c.type), c.refused) << std::hex << c.type;
}

// The session helper's user may not see into a folder of root's; the
// supplicant reads the file as root, so such a key file is still named.
TEST_F(WifiTest, KeyFileTheUserCannotLookAtIsLeftToNetworkManager) {
  // Opens the test's directory to other users, so that "private" alone, closed to all but its
  // owner, stands in the way.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::filesystem::create_directories(dir_.Path("private"));
  std::ofstream(dir_.Path("private/service.key")) << "key";
  ASSERT_EQ(::chmod(dir_.Path("private").c_str(), 0700), 0);
  endpoint_.mutable_certificate_info()->set_key_file(dir_.Path("private/service.key"));
  // Needs the test to run as root. Only the effective uid changes, so the process can return to 0
  // afterwards.
  ASSERT_EQ(::seteuid(65534), 0);
  auto key = ProfileKey(endpoint_);
  base::Error missing = regularFile(dir_.Path("gone.key"));
  // Root is taken back before any result is checked: an ASSERT that failed earlier would leave the
  // rest of the tests running as uid 65534.
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->file, dir_.Path("private/service.key"));
  EXPECT_TRUE(key->pkcs11.empty());
  // The folder of this file can be searched, so the lookup answers that the file is missing, not
  // that access is denied, and only the latter is let through.
  EXPECT_TRUE(missing) << "a file that is not there is refused whoever looks";
}

TEST_F(WifiTest, Refusals) {
  double_->AddEthernetDevice("eth0");
  EXPECT_EQ(Run().Message(), "no Wi-Fi devices detected");

  // There is still no Wi-Fi device, so getting this error shows that names are checked before
  // devices. The length is given because a plain literal would end at the NUL.
  account_.set_ssid(std::string("Co\0rp", 5));
  EXPECT_THAT(Run().Message(), HasSubstr("holds a NUL character"));
  account_.set_ssid("Corp");
  endpoint_.set_display_name(std::string("Off\0ice", 7));
  EXPECT_THAT(Run().Message(), HasSubstr("holds a NUL character"));
  endpoint_.set_display_name("Office");

  // Leaves the leaf alone; a chain needs at least one certificate after it.
  chain_.pop_back();
  EXPECT_EQ(Run().Message(), "certificate chain of \"corp-wifi\" holds no issuer certificate");

  // The null account is what gets reported, not a chain that could not be loaded, so Setup looks
  // at the account first.
  EXPECT_EQ(wifi::Setup(base::Background(), endpoint_, nullptr).Message(),
            "wifi integration of \"corp-wifi\" has no wifi account");
  EXPECT_TRUE(Added().empty());
}

TEST_F(WifiTest, NoNetworkManagerOnTheBus) {
  double_->StopNetworkManager();
  base::Error err = Run();
  // Is finds the cause beneath the "failed dialing" text put before it, so callers can tell this
  // case apart without reading the message.
  EXPECT_TRUE(base::Is(err, nm::ErrNotRunning)) << err.Message();
  EXPECT_EQ(err.Message(),
            "failed dialing NetworkManager: NetworkManager is not running on this computer");
}

TEST_F(WifiTest, CallsRunUnderTheDeadline) {
  double_->AddWiFiDevice("wlan0");
  // A timeout of zero has already run out when setupProfile is called, so the test does not depend
  // on timing. Run cannot be used because it passes a context without a deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 0s);
  base::Error err = setupProfile(ctx, endpoint_, account_, chain_);
  cancel();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_TRUE(Added().empty());
}

}  // namespace
}  // namespace klev::wifi
