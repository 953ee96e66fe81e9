/*
 * Table tests for the key location text, profile names and the choice of CA chain. Location cases
 * run in three ways: an endpoint to text, text to its parts, and a round trip from flags through
 * FormatKeyLocation back to equal flags. The host integration cases change one config step by
 * step, so each expectation there depends on the steps before it.
 */
#include <gtest/gtest.h>

#include "rpc/corvane/hostintegration.h"
#include "rpc/corvane/keylocation.h"

namespace {

using klev::corvane::FormatKeyLocation;
using klev::corvane::KeyLocation;
using klev::corvane::KeyLocationFlags;
using klev::corvane::ParseKeyLocation;

// Touching key_info makes it present even for NONE; a bare Endpoint() in the tables covers an
// endpoint with no key settings at all.
corvane::Endpoint WithProtection(corvane::KeyProtection p) {
  corvane::Endpoint e;
  e.mutable_key_info()->set_protection(p);
  return e;
}

TEST(KeyLocation, TextByProtectionAndFlags) {
  // Used with HARDWARE_ATTESTED to show that both flags are dropped there, and with NONE to show
  // the order of the words in the suffix.
  const KeyLocationFlags both{.unattributed = true, .shared_file = true};
  struct Case {
    corvane::Endpoint endpoint;
    KeyLocationFlags flags;
    std::string want;
  };
  const Case cases[] = {
      {corvane::Endpoint(), {}, "On Disk"},
      {WithProtection(corvane::HARDWARE), {}, "System Keychain / Platform Crypto Provider"},
      {WithProtection(corvane::HARDWARE_ATTESTED), both,
       "System Keychain / Platform Crypto Provider"},
      {WithProtection(corvane::HARDWARE_WITH_FALLBACK), {}, "On Disk"},
      {WithProtection(corvane::NONE), both, "On Disk [klev:unattributed shared-file]"},
      {corvane::Endpoint(), {.shared_file = true}, "On Disk [klev:shared-file]"},
      {WithProtection(corvane::HARDWARE),
       {.unattributed = true},
       "System Keychain / Platform Crypto Provider [klev:unattributed]"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyLocation(c.endpoint, c.flags), c.want);
}

TEST(KeyLocation, ParseSplitsAtTheLastSuffix) {
  struct Case {
    std::string text;
    std::string location;
    KeyLocationFlags flags;
  };
  // Word order does not matter, unknown words such as "shared-filex" set no flag though the suffix
  // is still cut, and a text without the closing bracket stays whole.
  const Case cases[] = {
      {"On Disk", "On Disk", {}},
      {"On Disk [klev:shared-file]", "On Disk", {.shared_file = true}},
      {"On Disk [klev:unattributed shared-file]", "On Disk", {true, true}},
      {"On Disk [klev:shared-file unattributed]", "On Disk", {true, true}},
      {"a [klev:x] [klev:unattributed]", "a [klev:x]", {.unattributed = true}},
      {"On Disk [klev:shared-file", "On Disk [klev:shared-file", {}},
      {"On Disk [klev:]", "On Disk", {}},
      {"On Disk [klev:shared-filex]", "On Disk", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseKeyLocation(c.text);
    EXPECT_EQ(parsed.location, c.location) << c.text;
    EXPECT_EQ(parsed.flags, c.flags) << c.text;
  }
  // Formatting and parsing agree.
  for (KeyLocationFlags f : {KeyLocationFlags{}, KeyLocationFlags{true, false},
                             KeyLocationFlags{false, true}, KeyLocationFlags{true, true}}) {
    auto parsed = ParseKeyLocation(FormatKeyLocation("On Disk", f));
    EXPECT_EQ(parsed.location, "On Disk");
    EXPECT_EQ(parsed.flags, f);
  }
}

TEST(HostIntegration, ProfileName) {
  EXPECT_EQ(klev::corvane::ProfileName("corp", "corp"), "corp");
  EXPECT_EQ(klev::corvane::ProfileName("corp", "Laptop Wi-Fi"), "corp (Laptop Wi-Fi)");
}

TEST(HostIntegration, CAChainOfTheSetMember) {
  // The members replace one another: once the VPN account is selected, the earlier "eth" must be
  // gone. CAChain would otherwise fall through to the Ethernet chain instead of returning an empty
  // string.
  corvane::ExtendedTypeConfig config;
  EXPECT_EQ(klev::corvane::CAChain(config), "");
  config.mutable_wifi_account()->set_ca_chain("wifi");
  EXPECT_EQ(klev::corvane::CAChain(config), "wifi");
  config.mutable_ethernet_account()->set_ca_chain("eth");
  EXPECT_EQ(klev::corvane::CAChain(config), "eth");
  // A VPN account whose IKE settings carry no chain supplies none.
  config.mutable_vpn_account()->mutable_ike()->set_eap(true);
  EXPECT_EQ(klev::corvane::CAChain(config), "");
  config.mutable_vpn_account()->mutable_ike()->set_ca_chain("vpn");
  EXPECT_EQ(klev::corvane::CAChain(config), "vpn");
}

}  // namespace
