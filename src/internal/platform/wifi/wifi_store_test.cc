// Setup end to end: the endpoint's chain from the credential store over a
// software TPM, the profile into NetworkManager on a private bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "crypto/kms/uri/uri.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/testing_test.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"
#include "internal/platform/wifi/wifi.h"
#include "pkg/klev/klev.h"

namespace klev::wifi {
namespace {

namespace nm = networkmanager;
namespace pt = platformkms::testing;

// Points KLEV_AGENT_PATH at the test's directory for the length of one test. klevca::Init is
// called again after each change of the variable, and TearDown undoes SetUp in reverse order, the
// base class last.
class WifiStoreTest : public pt::PlatformTPMTest {
 protected:
  void SetUp() override {
    PlatformTPMTest::SetUp();
    ::setenv("KLEV_AGENT_PATH", dir_.c_str(), 1);
    klevca::Init();
  }
  void TearDown() override {
    ::unsetenv("KLEV_AGENT_PATH");
    klevca::Init();
    PlatformTPMTest::TearDown();
  }
};

// Stores a chain for a fresh TPM key under the endpoint's name and expects Setup, which is handed
// neither store nor chain, to find it by that name.
TEST_F(WifiStoreTest, ProfileOfTheStoredChain) {
  auto store = platformkms::New(
      base::Background(), uri::New("kms", uri::ValueMap{{"storage-directory", {(dir_ / "tpm").string()}}}).String());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto key = (*store)->CreateKey({.Name = "kms:name=corp-wifi"});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  pt::PKI pki(dir_ / "pki");
  auto leaf = pki.Issue(std::get<keys::PublicKey>(key->PublicKey), "laptop-7.corp.example", 1001);
  ASSERT_FALSE((*store)->StoreCertificateChain({.Name = "kms:name=corp-wifi", .CertificateChain = pki.Chain(leaf)}));
  // Gives up the test's own store before Setup runs, so the chain has to come back from what was
  // stored.
  store->reset();

  auto nmDouble = nmtest::NetworkManagerDouble::Start();
  nmDouble->AddWiFiDevice("wlan0");
  ::corvane::Endpoint ep;
  ep.set_id("ep-1");
  ep.set_name("corp-wifi");
  ep.set_display_name("Corp");
  ep.mutable_certificate_info()->set_crt_file((dir_ / "service.crt").string());
  ep.mutable_certificate_info()->set_key_file((dir_ / "service.key").string());
  // Placeholder contents are enough here: Setup succeeds on them, so the files have to exist, but
  // the identity comes from the stored chain.
  std::ofstream(dir_ / "service.crt") << "chain";
  std::ofstream(dir_ / "service.key") << "key";
  ::corvane::WifiAccount account;
  account.set_ssid("Corp");
  ASSERT_FALSE(wifi::Setup(base::Background(), ep, &account));
  auto added = nmDouble->Sent("/org/freedesktop/NetworkManager/Settings", "AddConnection");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["802-1x"]["identity"], nm::Value(std::string("laptop-7.corp.example")));
  // The display name equals the SSID, so the id is the bare SSID and not "Corp (Corp)".
  EXPECT_EQ(added[0]["connection"]["id"], nm::Value(std::string("Corp")));

  // An endpoint the store holds no chain for.
  ep.set_name("other");
  // Only the name changed, and with it what ChainName returns. rfind from position 0 can match
  // only at the start, so this checks the prefix and leaves the cause after it open.
  base::Error err = wifi::Setup(base::Background(), ep, &account);
  EXPECT_EQ(err.Message().rfind("error loading certificate chain: ", 0), 0u) << err.Message();
}

// An attested chain is stored under the attested key's stable name, not
// under the endpoint's.
TEST_F(WifiStoreTest, AttestedChainIsFoundUnderItsKeyName) {
  const std::string id = "3F2A9C10-77AA-4BBB-8CCC-0123456789AB";
  // The key name is the endpoint's name, an underscore and the first eight digits of the id in
  // lower case.
  const std::string keyName = platformkms::EndpointKeyName("web", id);
  ASSERT_EQ(keyName, "web_3f2a9c10");
  auto store = platformkms::New(
      base::Background(),
      uri::New("kms", uri::ValueMap{{"storage-directory", {(dir_ / "tpm").string()}}}).String());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto key = (*store)->CreateKey({.Name = "kms:name=" + keyName});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  pt::PKI pki(dir_ / "pki");
  auto leaf = pki.Issue(std::get<keys::PublicKey>(key->PublicKey), "web.corp.example", 1002);
  ASSERT_FALSE((*store)->StoreCertificateChain(
      {.Name = "kms:name=" + keyName, .CertificateChain = pki.Chain(leaf)}));
  store->reset();

  auto nmDouble = nmtest::NetworkManagerDouble::Start();
  nmDouble->AddWiFiDevice("wlan0");
  ::corvane::Endpoint ep;
  ep.set_id(id);
  ep.set_name("web");
  ep.set_display_name("Corp");
  // This is what makes ChainName return web_3f2a9c10; with no attested protection it would look
  // for a chain named web, which was not stored.
  ep.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  ep.mutable_certificate_info()->set_crt_file((dir_ / "web.crt").string());
  std::ofstream(dir_ / "web.crt") << "chain";
  ::corvane::WifiAccount account;
  account.set_ssid("Corp");
  ASSERT_FALSE(wifi::Setup(base::Background(), ep, &account));
  auto added = nmDouble->Sent("/org/freedesktop/NetworkManager/Settings", "AddConnection");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["802-1x"]["identity"], nm::Value(std::string("web.corp.example")));
  // The token's object is named after the endpoint, web, although key and chain are stored as
  // web_3f2a9c10.
  std::string uri = "pkcs11:object=web;token=Endpoints";
  std::vector<uint8_t> want(uri.begin(), uri.end());
  want.push_back(0);
  EXPECT_EQ(added[0]["802-1x"]["private-key"], nm::Value(want));
}

}  // namespace
}  // namespace klev::wifi
