// The kind records against golden JSON: member order, members written
// when empty versus left out, null lists, "0s", base64 of PEM bytes; the
// list decoder's dispatch on the type; and the identity operations.
#include <gtest/gtest.h>

#include "base/file.h"
#include "certificates/authority/provisioner/kinds.h"
#include "crypto/x509util/json.h"
#include "internal/testenv/paths.h"

namespace klev::provisioner {
namespace kinds_test {
namespace {

// An unreadable file is recorded as a failure and gives null. EXPECT is used since gtest's fatal
// assertions need a function that returns void.
JSON Golden(const char* name) {
  auto text = base::ReadFile(std::string(KLEV_SOURCE_DIR) +
                             "/src/certificates/authority/provisioner/testdata/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? JSON::parse(*text) : JSON();
}

// The list decoder creates records through the registered factories, so they must be in place
// before a test decodes. Registering again for each test is harmless.
class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterKinds(); }
};

List Decode(const JSON& j) {
  List list;
  auto err = UnmarshalJSON(j, list);
  // Not fatal, so the caller still gets the list; callers check its size before they index into
  // it.
  EXPECT_FALSE(err) << err.Message();
  return list;
}

TEST_F(KindsTest, FullRecordsRoundTrip) {
  JSON golden = Golden("kinds_full.json");
  List list = Decode(golden);
  ASSERT_EQ(list.size(), 11u);
  // The order of the elements in the golden file. The fixed indexes further down (2 for GCP, 3 for
  // AWS, 6 for X5C) rely on it.
  const Type want[] = {Type::JWK,  Type::OIDC,  Type::GCP,    Type::AWS,  Type::Azure, Type::ACME,
                       Type::X5C,  Type::K8sSA, Type::SSHPOP, Type::SCEP, Type::Nebula};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(golden[i]["type"].get<std::string>());
    // GetType alone would not prove which class was created; the dump comparison and the casts
    // below cover the members.
    EXPECT_EQ(list[i]->GetType(), want[i]);
    auto j = list[i]->MarshalJSON();
    ASSERT_TRUE(j.ok()) << j.error().Message();
    // The dumps compare member order too.
    EXPECT_EQ(j->dump(), golden[i].dump());
  }
  // Byte members hold the PEM text itself, not its base64.
  auto* x5c = dynamic_cast<X5C*>(list[6].get());
  // The cast gives null if the factory registered for the kind made another class, and the test
  // stops before using it.
  ASSERT_NE(x5c, nullptr);
  std::string roots(x5c->Roots.begin(), x5c->Roots.end());
  EXPECT_EQ(roots.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  auto* aws = dynamic_cast<AWS*>(list[3].get());
  ASSERT_NE(aws, nullptr);
  EXPECT_EQ(aws->InstanceAge.value, std::chrono::minutes(30));
  ASSERT_TRUE(aws->Options && aws->Options->X509);
  EXPECT_EQ(aws->Options->X509->Template, "{{ toJson .Subject }}");
  auto* gcp = dynamic_cast<GCP*>(list[2].get());
  ASSERT_NE(gcp, nullptr);
  // The optional must hold false, not be empty: a false in the JSON has to be written again, where
  // an absent member is left out.
  EXPECT_EQ(gcp->DisableSSHCAUser, std::optional<bool>(false));
}

TEST_F(KindsTest, EmptyRecords) {
  // Only type and name: each kind writes what it always writes.
  JSON golden = Golden("kinds_minimal.json");
  JSON input = JSON::array();
  // The golden file supplies the types, but the other members are dropped, so whatever else the
  // output holds comes from the records' own defaults.
  for (const auto& e : golden) input.push_back({{"type", e["type"]}, {"name", "n"}});
  List list = Decode(input);
  ASSERT_EQ(list.size(), golden.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(golden[i]["type"].get<std::string>());
    auto j = list[i]->MarshalJSON();
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->dump(), golden[i].dump());
    // Read back, written again: the same.
    List again = Decode(JSON::array({*j}));
    ASSERT_EQ(again.size(), 1u);
    // Null lists and other empty values must survive being read, or the second output would differ
    // from the first.
    EXPECT_EQ(again[0]->MarshalJSON()->dump(), golden[i].dump());
  }
}

TEST_F(KindsTest, ListDispatch) {
  JSON input = JSON::parse(R"([
    {"type": "JWK", "name": "upper", "unknownKey": {"deep": [1, 2]}},
    {"type": "jwk", "name": "lower"},
    {"type": "k8SsA", "name": "mixed"},
    {"type": "Unknown", "name": "skipped"},
    {"name": "no type"},
    {"type": "AWS", "name": "aws", "Accounts": ["1"], "IIDROOTS": "/x"}
  ])");
  List list = Decode(input);
  // Six elements go in and four come out. The unknown type and the missing type are dropped
  // without an error, so the later records move up: "mixed" is at index 2 and "aws" at 3.
  ASSERT_EQ(list.size(), 4u);
  auto* upper = dynamic_cast<JWK*>(list[0].get());
  auto* lower = dynamic_cast<JWK*>(list[1].get());
  ASSERT_TRUE(upper && lower);
  // The record keeps the type's spelling from the input while GetType gives the same kind for
  // both, so writing a record back does not change its letter case.
  EXPECT_EQ(upper->Type, "JWK");
  EXPECT_EQ(lower->Type, "jwk");
  EXPECT_EQ(upper->GetType(), Type::JWK);
  EXPECT_EQ(lower->GetType(), Type::JWK);
  EXPECT_EQ(list[2]->GetType(), Type::K8sSA);
  EXPECT_EQ(dynamic_cast<K8sSA*>(list[2].get())->Type, "k8SsA");
  // Keys match without regard to letter case.
  auto* aws = dynamic_cast<AWS*>(list[3].get());
  ASSERT_NE(aws, nullptr);
  // Read from "Accounts", and the roots below from "IIDROOTS"; neither has the spelling of the
  // error text's "accounts" key in MalformedElements.
  EXPECT_EQ(aws->Accounts, std::vector<std::string>{"1"});
  EXPECT_EQ(aws->IIDRoots, "/x");
  // The identifier is never read from JSON.
  EXPECT_EQ(aws->ID, "");
}

TEST_F(KindsTest, MalformedElements) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The first case fails as a list, being an object, and has its own prefix; the others fail
  // inside an element. Where the expected text ends in a colon and a space, the detail after it
  // comes from an inner decoder and is not compared.
  const Case cases[] = {
      {R"({"type":"AWS"})", "error unmarshaling provisioner list: "},
      {R"([{"type":"AWS","accounts":"one"}])",
       "error unmarshaling provisioner: cannot decode JSON string into field "
       "AWS.accounts of type []string"},
      {R"([{"type":"X5C","roots":"not base64!"}])", "error unmarshaling provisioner: "},
      {R"([{"type":"GCP","instanceAge":"forever"}])",
       "error unmarshaling provisioner: error parsing forever as duration: "},
      {R"([{"type":"SCEP","minimumPublicKeyLength":"2048"}])", "error unmarshaling provisioner: "},
      {R"([{"type":"JWK","key":{"kty":"EC","crv":"P-256","x":"AA","y":"AA"}}])",
       "error unmarshaling provisioner: "},
      {R"([{"type":"Azure","options":{"x509":"t"}}])", "error unmarshaling provisioner: "},
      {R"([7])", "error unmarshaling provisioner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    List list;
    // Each input is well-formed JSON, so parsing succeeds and the error comes from decoding the
    // list.
    auto err = UnmarshalJSON(JSON::parse(c.json), list);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
  }
}

TEST_F(KindsTest, IdentityOperations) {
  List list = Decode(Golden("kinds_full.json"));
  struct Want {
    std::string id;
    EncryptedKey key;
  };
  // In the order of the golden file. OIDC and Azure answer a bare value where most kinds put their
  // own name in front, and K8sSA's identifier is fixed. Only the JWK carries an encrypted key; the
  // empty braces expect empty strings and false.
  const Want want[] = {
      {"jwk-1:kid-1", {"kid-1", "eyJhbGciOiJQQkVTMi1IUzI1NitBMTI4S1cifQ.a.b.c.d", true}},
      {"client", {}},
      {"gcp/gcp", {}},
      {"aws/aws", {}},
      {"t", {}},
      {"acme/acme", {}},
      {"x5c/x5c", {}},
      {"k8ssa/k8sSA-default", {}},
      {"sshpop/sshpop", {}},
      {"scep/scep", {}},
      {"nebula/nebula", {}},
  };
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(list[i]->GetID(), want[i].id);
    // Decoding does not fill the stored identifier, so GetID falls back to the same rule as the
    // token's and both give one value.
    EXPECT_EQ(list[i]->GetIDForToken(), want[i].id);
    auto key = list[i]->GetEncryptedKey();
    EXPECT_EQ(key.kid, want[i].key.kid);
    EXPECT_EQ(key.key, want[i].key.key);
    EXPECT_EQ(key.ok, want[i].key.ok);
    EXPECT_FALSE(list[i]->GetName().empty());
  }

  // A stored identifier answers GetID; the rule still answers the token's.
  AWS aws;
  // With an identifier stored the two part: GetID returns it, while GetIDForToken still builds
  // "aws/prod" from the name.
  aws.ID = "0c2b1e3a-stored";
  aws.Name = "prod";
  EXPECT_EQ(aws.GetID(), "0c2b1e3a-stored");
  EXPECT_EQ(aws.GetIDForToken(), "aws/prod");

  K8sSA k8s;
  // The name plays no part in the identifier, so it is set to something that would show up if it
  // did.
  k8s.Name = "anything";
  EXPECT_EQ(k8s.GetID(), "k8ssa/k8sSA-default");
  EXPECT_EQ(k8s.GetIDForToken(), "k8ssa/k8sSA-default");

  Azure azure;
  azure.Name = "azure";
  // A name alone gives no identifier here; there is no fallback to a form like "azure/azure".
  EXPECT_EQ(azure.GetID(), "");

  // A decoded JWK without a key answers the empty key id.
  JWK jwk;
  ASSERT_FALSE(jwk.UnmarshalJSON(JSON::parse(R"({"type":"JWK","name":"j"})")));
  // The identifier is the name, a colon and the key id. With no key the last part is empty but the
  // colon stays.
  EXPECT_EQ(jwk.GetIDForToken(), "j:");
  auto key = jwk.GetEncryptedKey();
  EXPECT_EQ(key.kid, "");
  EXPECT_EQ(key.key, "");
  EXPECT_FALSE(key.ok);
  // Works on a copy, so clearing the member leaves the decoded list as it was.
  JWK withKey = *dynamic_cast<JWK*>(list[0].get());
  withKey.EncryptedKey.clear();
  key = withKey.GetEncryptedKey();
  // The key id comes from the public key and is still answered; ok turns false because there is no
  // encrypted key to hand out.
  EXPECT_EQ(key.kid, "kid-1");
  EXPECT_EQ(key.key, "");
  EXPECT_FALSE(key.ok);

  // The operations of the CA side are refused on records that Init has not
  // accepted.
  ACME acme;
  // The record was not decoded, so its type string is empty, and Init reports that first even
  // though the name is missing too.
  EXPECT_EQ(acme.Init(Config{}).Message(), "provisioner type cannot be empty");
  EXPECT_EQ(k8s.AuthorizeSign(base::Background(), "t").error().Message(),
            "k8ssa.AuthorizeSign; provisioner is not initialized");
  Nebula nebula;
  // Refused as unsupported, not as uninitialized, so running Init first is not what this message
  // asks for.
  EXPECT_EQ(nebula.AuthorizeRevoke(base::Background(), "t").Message(),
            "nebula provisioner does not support revoke");
  // Answered by a record that nothing was decoded into, so the kind comes from the class and not
  // from its type string.
  EXPECT_EQ(nebula.GetType(), Type::Nebula);
  EXPECT_EQ(nebula.AuthorizeSSHSign(base::Background(), "t").error().Message(),
            "nebula.AuthorizeSSHSign; provisioner is not initialized");
  EXPECT_EQ(nebula.AuthorizeSign(base::Background(), "t").error().Message(),
            "nebula.AuthorizeSign; provisioner is not initialized");
  SCEP scep;
  EXPECT_EQ(scep.AuthorizeSign(base::Background(), "t").error().Message(),
            "scep.AuthorizeSign; provisioner is not initialized");
}

}  // namespace
}  // namespace kinds_test
}  // namespace klev::provisioner
