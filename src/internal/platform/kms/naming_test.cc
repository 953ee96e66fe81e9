// The name rules of the credential store, and the description reader over
// the certificate stores in a temporary folder.
#include "internal/platform/kms/naming.h"

#include <gtest/gtest.h>

#include "internal/platform/certstore/folders.h"
#include "internal/platform/certstore/testing.h"

namespace klev::platformkms {
namespace {

// The rows follow the tag through its steps: cut at the first "-", lower-case, skip what is not a
// letter or digit, stop at 8. So "3F2A9C10-77AA-..." gives "3f2a9c10", "AB_cd.ef" loses "_" and
// "." and gives "abcdef", and an id with nothing usable in its first part leaves the bare "_".
TEST(NamingTest, EndpointKeyName) {
  struct Case {
    std::string name, id, want;
  } cases[] = {
      {"corp-wifi", "3F2A9C10-77AA-4B1E-9D00-5E6F7A8B9C0D", "corp-wifi_3f2a9c10"},
      {"corp-wifi", "AB_cd.ef", "corp-wifi_abcdef"},
      {"corp-wifi", "x1y2z3w4v5u6", "corp-wifi_x1y2z3w4"},
      {"corp-wifi", "", "corp-wifi_"},
      {"corp-wifi", "-abc", "corp-wifi_"},
      {"corp-wifi", "..__-abc", "corp-wifi_"},
      {"vpn", "ABCDEFGH", "vpn_abcdefgh"},
      // The Kelvin sign lower-cases to "k", U+0130 to "i" (with a combining
      // dot that is skipped); other letters outside ASCII are skipped.
      {"vpn", "\u212A1", "vpn_k1"},
      {"vpn", "\u0130x", "vpn_ix"},
      {"vpn", "\u00e9t\u00e9", "vpn_t"},
      {"vpn", "\xff\xfe" "ab", "vpn_ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(EndpointKeyName(c.name, c.id), c.want);
  }
}

// The hexadecimal suffix of a legacy or identity key name has to be exact: 7 or 9 digits, upper
// case, a "g" or a "_" in place of the "-" each fail. EndpointNameFromKey is looser, taking 6 to 8
// digits of either case, so the two rules cannot stand in for each other.
TEST(NamingTest, KeyNameShapes) {
  struct Case {
    std::string key, endpoint;
    bool legacy;
  } legacy[] = {
      {"web-0a1b2c3d", "web", true},    {"web-0a1b2c3", "web", false},
      {"web-0a1b2c3d4", "web", false},  {"web-0A1B2C3D", "web", false},
      {"web", "web", false},            {"web_0a1b2c3d", "web", false},
      {"web-0a1b2c3g", "web", false},   {"web.x-0a1b2c3d", "web.x", true},
  };
  for (const Case& c : legacy) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsLegacyEndpointKeyName(c.key, c.endpoint), c.legacy);
  }
  EXPECT_TRUE(isAgentIdentityKeyName("klev-agent-0a1b2c3d"));
  EXPECT_FALSE(isAgentIdentityKeyName("klev-agent"));
  EXPECT_FALSE(isAgentIdentityKeyName("klev-agent-0A1B2C3D"));
  EXPECT_FALSE(isAgentIdentityKeyName("klev-agent-0a1b2c3"));
  EXPECT_FALSE(isAgentIdentityKeyName("xklev-agent-0a1b2c3d"));

  // Near misses are passed over, not reported: "klev-agent" has no suffix and the last name has
  // upper-case digits, so the first name comes back empty.
  auto none = selectAgentIdentityKey({"web_1", "klev-agent", "klev-agent-0A1B2C3D"});
  EXPECT_EQ(none.first, "");
  EXPECT_TRUE(none.second.empty());
  // The numbers run downwards to show that the list's order decides and nothing is sorted:
  // 00000003 is chosen because it comes first, though 00000001 is the smallest.
  auto three = selectAgentIdentityKey(
      {"web_1", "klev-agent-00000003", "x", "klev-agent-00000002", "klev-agent-00000001"});
  EXPECT_EQ(three.first, "klev-agent-00000003");
  EXPECT_EQ(three.second, (std::vector<std::string>{"klev-agent-00000002", "klev-agent-00000001"}));
}

// The two suffix rules differ in case and length. "web_ABC" keeps its end because a stable tag is
// lower-case, while "vpn-0A1B2C" loses its six digits; "web_123456789" has nine characters after
// the "_" and "vpn-0a1b2" only five digits, so both stay whole. An ordinary name such as "my_site"
// also ends in what reads as a tag and becomes "my".
TEST(NamingTest, EndpointNameAndDescriptions) {
  struct Case {
    std::string key, endpoint;
    std::vector<std::string> descriptions;
  } cases[] = {
      {"corp-wifi_3f2a9c10", "corp-wifi", {"endpoint:corp-wifi_3f2a9c10", "endpoint:corp-wifi"}},
      {"vpn-0A1B2C", "vpn", {"endpoint:vpn-0A1B2C", "endpoint:vpn"}},
      {"klev-agent-0a1b2c3d", "klev-agent",
       {"endpoint:klev-agent-0a1b2c3d", "endpoint:klev-agent", "klev-agent-id"}},
      {"klev-agent", "klev-agent", {"endpoint:klev-agent", "klev-agent-id"}},
      {"corp-wifi_", "corp-wifi", {"endpoint:corp-wifi_", "endpoint:corp-wifi"}},
      {"web", "web", {"endpoint:web"}},
      {"my_site", "my", {"endpoint:my_site", "endpoint:my"}},
      // One suffix only: the stable tag goes, the per-issuance part stays.
      {"vpn-0a1b2c3d_abc", "vpn-0a1b2c3d", {"endpoint:vpn-0a1b2c3d_abc", "endpoint:vpn-0a1b2c3d"}},
      {"vpn-0a1b2", "vpn-0a1b2", {"endpoint:vpn-0a1b2"}},
      {"vpn-0a1b2c3d4", "vpn-0a1b2c3d4", {"endpoint:vpn-0a1b2c3d4"}},
      {"web_ABC", "web_ABC", {"endpoint:web_ABC"}},
      {"web_123456789", "web_123456789", {"endpoint:web_123456789"}},
      {"klev", "klev", {"endpoint:klev"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EndpointNameFromKey(c.key), c.endpoint);
    // The vectors are compared with their order: the full key name first, then the endpoint name
    // if it differs, then the agent's own description.
    EXPECT_EQ(AcceptableDescriptions(c.key), c.descriptions);
  }
}

// The reserved rule works on "klev-agent" itself or "klev-agent-" in front, so "klev-agentx" is an
// ordinary endpoint and its container matches. The rows with "." and "+" would go wrong if a name
// were ever read as a pattern: "a.b" must not accept "axb".
TEST(NamingTest, Containers) {
  struct Case {
    std::string container, endpoint;
    bool endpointContainer;
  } cases[] = {
      {"app-web-0a1b2c3d", "web", true},
      {"app-web-0a1b2c3", "web", false},
      {"app-web-0A1B2C3D", "web", false},
      {"app-web_0a1b2c3d", "web", false},
      {"web-0a1b2c3d", "web", false},
      {"", "web", false},
      {"app-web-0a1b2c3d", "", false},
      // The agent's own names and containers never match.
      {"app-klev-agent-0a1b2c3d", "klev-agent", false},
      {"app-klev-agent-x-0a1b2c3d", "klev-agent-x", false},
      {"app-klev-agentx-0a1b2c3d", "klev-agentx", true},
      // Names match literally, whatever characters they hold.
      {"app-a.b-0a1b2c3d", "a.b", true},
      {"app-axb-0a1b2c3d", "a.b", false},
      {"app-a+b-0a1b2c3d", "a+b", true},
      {"app-aab-0a1b2c3d", "a+b", false},
      {"app-[x]-0a1b2c3d", "[x]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container + " " + c.endpoint);
    EXPECT_EQ(isEndpointCertContainer(c.container, c.endpoint), c.endpointContainer);
    // No row uses "app-other", so with that container kept both tests must agree on every row. The
    // case where the kept container is the one asked about follows the loop.
    EXPECT_EQ(isSupersededEndpointContainer(c.container, c.endpoint, "app-other"),
              c.endpointContainer);
  }
  EXPECT_FALSE(isSupersededEndpointContainer("app-web-0a1b2c3d", "web", "app-web-0a1b2c3d"));
  // The superseded test has no reserved-name rule of its own for endpoint
  // names, but the agent's containers are always refused.
  EXPECT_FALSE(isSupersededEndpointContainer("app-klev-agent-0a1b2c3d", "klev-agent", "app-x"));
}

TEST(NamingTest, SmallTests) {
  // A null error means no failure at all, so it must not read as a missing key. The wrapped error
  // counts through its "%w" layer, while the load failure with another code, or the code without
  // the load failure, does not.
  EXPECT_FALSE(HardwareKeyMissing(nullptr));
  EXPECT_TRUE(HardwareKeyMissing(base::Errorf(
      "signing: %w", base::New("pcp failed to load key: NTE_BAD_KEYSET (0x80090016)"))));
  EXPECT_FALSE(HardwareKeyMissing(base::New("pcp failed to load key: NTE_BAD_DATA")));
  EXPECT_FALSE(HardwareKeyMissing(base::New("NTE_BAD_KEYSET")));

  // In the user scope only the SIDs decide, compared without regard to case. Two empty SIDs are
  // equal but do not count, and neither local system nor elevation makes up for a different owner.
  EXPECT_TRUE(keysetReachable("user", "S-1-22-1-1000", "s-1-22-1-1000", false, false));
  EXPECT_FALSE(keysetReachable("user", "", "", true, true));
  EXPECT_FALSE(keysetReachable("user", "S-1-22-1-1000", "S-1-22-1-1001", true, true));
  // In the machine scope the SIDs play no part: local system or elevation is enough alone, and
  // equal SIDs without either are not. An empty location or "Machine" with a capital is no known
  // scope and gives false.
  EXPECT_TRUE(keysetReachable("machine", "", "", true, false));
  EXPECT_TRUE(keysetReachable("machine", "", "", false, true));
  EXPECT_FALSE(keysetReachable("machine", "x", "x", false, false));
  EXPECT_FALSE(keysetReachable("", "x", "x", true, true));
  EXPECT_FALSE(keysetReachable("Machine", "x", "x", true, true));
}

// Certificates with and without descriptions in a store of a temporary
// folder; the text is cut at its first NUL.
TEST(NamingTest, ReadDescriptions) {
  // Must be in place before the store is opened and last until the final readDescriptions, since
  // both work on the stores in its folder.
  certstore::testing::TempFolders folders;
  using namespace certstore;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
  ASSERT_NE(store, nullptr);
  struct Entry {
    std::vector<uint8_t> der;
    std::u16string description;  // stored with its terminator
  };
  // The third text needs its length given, or the string would end at the NUL: 13 characters of
  // "klev-agent-id", the NUL and 4 of "junk" make 18.
  std::vector<Entry> entries = {
      {testing::QuickCert(1, "a"), u"endpoint:web"},
      {testing::QuickCert(2, "b"), u""},
      {testing::QuickCert(3, "c"), std::u16string(u"klev-agent-id\0junk", 18)},
      {testing::QuickCert(4, "d"), u"\u00e9t\u00e9"},
  };
  for (const Entry& e : entries) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, e.der.data(),
                                                    static_cast<uint32_t>(e.der.size()));
    ASSERT_NE(c, nullptr);
    // The entry with the empty text gets no property at all, which is how a certificate without a
    // description enters the store.
    if (!e.description.empty()) {
      // The blob's size counts bytes and includes the terminator: "endpoint:web" is 12 UTF-16
      // units, 13 with the NUL, so 26 bytes.
      std::u16string text = e.description + u'\0';
      CRYPT_DATA_BLOB blob{static_cast<uint32_t>(text.size() * 2),
                           reinterpret_cast<uint8_t*>(text.data())};
      ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_DESCRIPTION_PROP_ID, 0, &blob));
    }
    // The store keeps a context of its own, so the one created here is still the loop's to free.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(c);
  }
  CertCloseStore(store, 0);

  auto got = readDescriptions("machine", "My");
  // The second certificate is absent because it has no description, the third is cut before
  // "junk", and the fourth comes back as UTF-8. The keys are the lower-case half of the certSHA1
  // pair.
  std::map<std::string, std::string> want = {
      {certSHA1(entries[0].der).first, "endpoint:web"},
      {certSHA1(entries[2].der).first, "klev-agent-id"},
      {certSHA1(entries[3].der).first, "\u00e9t\u00e9"},
  };
  EXPECT_EQ(got, want);
  // A SHA-1 digest is 20 bytes, so each hex form has 40 characters.
  EXPECT_EQ(certSHA1(entries[0].der).first.size(), 40u);
  EXPECT_EQ(certSHA1(entries[0].der).second.size(), 40u);
  for (char c : certSHA1(entries[0].der).first) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // The user's store is another one; a store that is not there reads empty.
  EXPECT_TRUE(readDescriptions("user", "My").empty());
  EXPECT_TRUE(readDescriptions("machine", "Nowhere").empty());
  // The explicit length 3 carries the NUL into the view, so this asks for a name with a NUL inside
  // and not for a store called "M".
  EXPECT_TRUE(readDescriptions("machine", std::string("M\0y", 3)).empty());
}

// A chain of one certificate is enough, since issuer and subject are both taken from the leaf. The
// whole request name is compared, so a change in the order of its fields fails here too.
TEST(NamingTest, IdentityCleanupRequest) {
  certstore::testing::TempFolders folders;
  auto der = certstore::testing::QuickCert(9, "klev-agent");
  auto cert = x509::ParseCertificate(der);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto req = identityCleanupRequest({*cert}, "machine");
  EXPECT_EQ(req.Name, "kms:delete-key=true;issuer=klev-agent;store-location=machine");
  EXPECT_EQ(req.RawSubject, cert->RawSubject);
}

}  // namespace
}  // namespace klev::platformkms
