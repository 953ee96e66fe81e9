/*
 * Tests the provisioner list decoder, the default answers of Base, the registration-authority
 * wrapper, the identity JSON, the HTTP client and the package tables. The list tests run on
 * TestKind, a small record that the fixture registers under three kinds, so JSON goes through the
 * kind registry into records and back without a real provisioner. The registry is shared by the
 * whole process, which is why the fixture empties it after each test. The other tests build their
 * records directly and need no registration.
 */
#include "certificates/authority/provisioner/provisioner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "base/net.h"
#include "certificates/errs/errors.h"
#include "vistrolix/httpware/server.h"

namespace klev::provisioner {
namespace provisioner_test {
namespace {

namespace jsonutil = x509util::jsonutil;

// A small kind for the tests: its type, a name and claims.
class TestKind final : public Base {
 public:
  // The kind is fixed here and never read from JSON, so GetType shows which factory the list
  // decoder called.
  explicit TestKind(Type t) : type_(t) {}

  EncryptedKey GetEncryptedKey() const override { return {}; }
  std::string GetID() const override { return String(type_) + "/" + name_; }
  std::string GetIDForToken() const override { return GetID(); }
  std::string GetName() const override { return name_; }
  // Gives the token back unchanged, so a test can tell that a wrapper passed on both the call and
  // its argument.
  base::Result<std::string> GetTokenID(const std::string& token) const override { return token; }
  Type GetType() const override { return type_; }
  base::Error Init(const Config&) override { return {}; }

  base::Result<JSON> MarshalJSON() const override {
    JSON j = JSON::object();
    j["type"] = String(type_);
    j["name"] = name_;
    if (claims_) j["claims"] = provisioner::MarshalJSON(*claims_);
    return j;
  }
  // Both members are optional, and a null claims value counts as absent. Claims are decoded into a
  // local first, so claims_ is set only after they decode. The names given to ReadString reappear
  // in the message that Failures expects.
  base::Error UnmarshalJSON(const JSON& j) override {
    if (const JSON* n = jsonutil::Field(j, "name"))
      KLEV_TRY(jsonutil::ReadString(*n, name_, "TestKind", "name"));
    if (const JSON* c = jsonutil::Field(j, "claims"); c && !c->is_null()) {
      Claims claims;
      KLEV_TRY(provisioner::UnmarshalJSON(*c, claims));
      claims_ = claims;
    }
    return {};
  }

  const std::optional<Claims>& claims() const { return claims_; }

 private:
  Type type_;
  std::string name_;
  std::optional<Claims> claims_;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GCP stays unregistered, which Failures relies on. The factory captures t by value because it
    // is called after the loop variable is gone.
    for (Type t : {Type::JWK, Type::OIDC, Type::X5C})
      RegisterKind(t, [t] { return std::make_shared<TestKind>(t); });
  }
  void TearDown() override { ResetKindsForTesting(); }
};

TEST_F(ListTest, Decodes) {
  List list;
  // Three of the seven elements survive: the unknown kind, the missing type, the empty type and
  // the null are skipped. "TYPE" with "oidc" shows that neither the member name nor the kind
  // depends on letter case.
  ASSERT_FALSE(ParseListJSON(R"([
      {"type": "JWK", "name": "first", "claims": {"defaultTLSCertDuration": "1h"}},
      {"type": "unknown-kind", "name": "skipped"},
      {"name": "no type"},
      {"type": "", "name": "empty type"},
      {"TYPE": "oidc", "name": "second"},
      null,
      {"type": "x5c", "name": "third"}
    ])",
                             list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->GetType(), Type::JWK);
  EXPECT_EQ(list[0]->GetName(), "first");
  auto* first = dynamic_cast<TestKind*>(list[0].get());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->claims());
  EXPECT_EQ(first->claims()->DefaultTLSDur, Duration(std::chrono::hours(1)));
  EXPECT_EQ(list[1]->GetType(), Type::OIDC);
  EXPECT_EQ(list[1]->GetName(), "second");
  EXPECT_EQ(list[2]->GetID(), "X5C/third");

  auto written = MarshalJSON(list);
  ASSERT_TRUE(written.ok());
  // Comparing the whole text pins the order of members as well as their values. The input "1h"
  // comes back as "1h0m0s", and "oidc" as "OIDC".
  EXPECT_EQ(written->dump(),
            R"([{"type":"JWK","name":"first","claims":{"defaultTLSCertDuration":"1h0m0s"}},)"
            R"({"type":"OIDC","name":"second"},{"type":"X5C","name":"third"}])");
  List again;
  ASSERT_FALSE(UnmarshalJSON(*written, again));
  EXPECT_EQ(again.size(), 3u);
}

TEST_F(ListTest, Failures) {
  // One bad element fails the whole list, even after a good one. GCP differs from the unknown kind
  // in Decodes: a known kind without a factory is an error, not a skipped element.
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {R"([{"type": "jwk"}, {"type": 1}])", "error unmarshaling provisioner"},
      {R"([{"type": ["jwk"]}])", "error unmarshaling provisioner"},
      {R"([42])", "error unmarshaling provisioner"},
      {R"({"type": "jwk"})",
       "error unmarshaling provisioner list: expected a JSON array, got object"},
      {R"([{"type": "jwk", "name": 7}])",
       "error unmarshaling provisioner: cannot decode JSON number 7 into field "
       "TestKind.name of type string"},
      {R"([{"type": "gcp"}])",
       "error unmarshaling provisioner: no record is registered for kind GCP"},
  };
  for (const auto& c : cases) {
    // The list starts with one record to expose a partial write: appending the good first element
    // of the first case would make the size 2, and clearing the list before failing on [42] would
    // make it 0.
    List list{std::make_shared<TestKind>(Type::JWK)};
    base::Error err = ParseListJSON(c.in, list);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(list.size(), 1u);  // unchanged
  }
  List list;
  base::Error err = ParseListJSON("[{", list);
  ASSERT_TRUE(err);
  // rfind at position 0 is a starts-with test; the rest of the message is the JSON parser's own
  // wording.
  EXPECT_EQ(err.Message().rfind("error unmarshaling provisioner list: ", 0), 0u);
  // A JSON null is no error and reads as a list without provisioners.
  ASSERT_FALSE(ParseListJSON("null", list));
  EXPECT_TRUE(list.empty());
}

TEST(Type, Names) {
  EXPECT_EQ(String(Type::K8sSA), "K8sSA");
  EXPECT_EQ(String(Type::Nebula), "Nebula");
  // Numbers that stand for no kind, here 0 and 12, give an empty name.
  EXPECT_EQ(String(static_cast<Type>(0)), "");
  EXPECT_EQ(String(static_cast<Type>(12)), "");
  EXPECT_EQ(base::Sprintf("%v %d", Type::SSHPOP, Type::SSHPOP), "SSHPOP 9");
  // The lookup matches the lower-case form, so "k8ssa" is found and "K8sSA" is not; a caller has
  // to lower the case first.
  EXPECT_EQ(TypeFromListName("k8ssa"), Type::K8sSA);
  EXPECT_FALSE(TypeFromListName("K8sSA"));
}

TEST(Base, AnswersUnimplementedOperations) {
  TestKind k(Type::JWK);
  base::Context ctx;
  struct {
    base::Error err;
    const char* text;
  } cases[] = {
      {k.AuthorizeSign(ctx, "t").error(), "provisioner.AuthorizeSign not implemented"},
      {k.AuthorizeRevoke(ctx, "t"), "provisioner.AuthorizeRevoke not implemented"},
      {k.AuthorizeRenew(ctx, x509::Certificate{}), "provisioner.AuthorizeRenew not implemented"},
      {k.AuthorizeSSHSign(ctx, "t").error(), "provisioner.AuthorizeSSHSign not implemented"},
      {k.AuthorizeSSHRevoke(ctx, "t"), "provisioner.AuthorizeSSHRevoke not implemented"},
      {k.AuthorizeSSHRenew(ctx, "t").error(), "provisioner.AuthorizeSSHRenew not implemented"},
      {k.AuthorizeSSHRekey(ctx, "t").error(), "provisioner.AuthorizeSSHRekey not implemented"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // The CA error must be reachable from the returned one. Its public message is the default
    // text, so the name of the operation appears only in the internal message.
    auto* ca = base::As<errs::Error>(c.err);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->StatusCode(), 401);
    EXPECT_EQ(ca->PublicMessage(), errs::kUnauthorizedDefaultMsg);
  }
}

TEST(RAProvisioner, PassesThrough) {
  auto inner = std::make_shared<TestKind>(Type::ACME);
  ASSERT_FALSE(inner->UnmarshalJSON(JSON::parse(R"({"name":"acme-ra"})")));
  // EndpointID is empty, so the JSON expected below has no "endpointId" member.
  RAInfo info{"auth-1", "", "prov-1", "ACME", "acme-ra"};
  raProvisioner ra(inner, info);
  EXPECT_EQ(ra.RAInfo(), info);
  EXPECT_EQ(ra.GetType(), Type::ACME);
  EXPECT_EQ(ra.GetName(), "acme-ra");
  EXPECT_EQ(*ra.GetTokenID("tok"), "tok");
  // The refusal comes from the Base of the inner record, which shows that the wrapper hands errors
  // on unchanged.
  EXPECT_EQ(ra.AuthorizeSign(base::Context(), "t").error().Message(),
            "provisioner.AuthorizeSign not implemented");
  EXPECT_EQ(MarshalJSON(info).dump(),
            R"({"authorityId":"auth-1","provisionerId":"prov-1","provisionerType":"ACME",)"
            R"("provisionerName":"acme-ra"})");
  RAInfo back;
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(info), back));
  EXPECT_EQ(back, info);
}

TEST(Identity, JSON) {
  // The critical options are empty and are written as null; null must read back as an empty map
  // for the equality below to hold.
  Identity id{{"jane", "jane@example.com"}, {{{"permit-pty", ""}}, {}}};
  JSON j = MarshalJSON(id);
  EXPECT_EQ(j.dump(),
            R"({"usernames":["jane","jane@example.com"],"permissions":{"extensions":)"
            R"({"permit-pty":""},"criticalOptions":null}})");
  Identity back;
  ASSERT_FALSE(UnmarshalJSON(j, back));
  EXPECT_EQ(back, id);
  // Text in place of an array and a number in place of a text both fail, and neither may alter the
  // value already in back.
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"usernames":"jane"})"), back));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"permissions":{"extensions":{"a":1}}})"), back));
  EXPECT_EQ(back, id);
}

TEST(HTTPClient, OverTheDefaultTransport) {
  // Port 0 lets the system pick a free port; the real address is read from the listener below.
  auto listener = base::Listen(base::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  httpware::Server server;
  server.Get("/keys", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(R"({"keys":[]})", "application/json");
  });
  server.Post("/hook", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("got " + req.body, "text/plain");
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread uses the listener and the server by reference, so it has to be joined before they
  // go out of scope.
  std::thread serving([&, c = ctx] { (void)httpware::Serve(c, *listener, server); });

  std::string base = "http://" + (*listener)->Addr().address;
  auto client = NewHTTPClient();
  auto got = client->Get(ctx, base + "/keys");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"keys":[]})");
  std::string age;
  ASSERT_FALSE(got->headers["Cache-Control"].empty());
  // A partial match is needed because the directive follows another one: "public, max-age=3600"
  // yields "3600".
  EXPECT_TRUE(re2::RE2::PartialMatch(got->headers["Cache-Control"][0], maxAgeRegexp(), &age));
  EXPECT_EQ(age, "3600");

  httpware::Request req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = base + "/hook";
  req.body = "payload";
  auto posted = client->Do(req);
  ASSERT_TRUE(posted.ok()) << posted.error().Message();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "got payload");

  // Cancelling makes Serve return; without it the join would wait forever. It comes after the last
  // request because the requests use the same context.
  cancel();
  serving.join();
}

TEST(Tables, Azure) {
  const auto& envs = azureEnvironments();
  EXPECT_EQ(envs.size(), 6u);
  EXPECT_EQ(envs.at("AzurePublicCloud"), "https://management.azure.com/");
  EXPECT_EQ(envs.at("AzureCloud"), envs.at("AzurePublicCloud"));
  EXPECT_EQ(envs.at("AzureUSGovernment"), "https://management.usgovcloudapi.net/");
  EXPECT_EQ(envs.at("AzureUSGovernmentCloud"), envs.at("AzureUSGovernment"));
  EXPECT_EQ(envs.at("AzureChinaCloud"), "https://management.chinacloudapi.cn/");
  EXPECT_EQ(envs.at("AzureGermanCloud"), "https://management.microsoftazure.de/");

  std::string sub, group, type, name;
  // The resource type may span a slash: the name is the part after the last slash, "vm1", which
  // leaves "compute/virtualmachines" for the type.
  EXPECT_TRUE(re2::RE2::FullMatch(
      "/SUBSCRIPTIONS/s-1/resourcegroups/rg/providers/microsoft.compute/virtualmachines/vm1",
      azureResourceIDRegexp(), &sub, &group, &type, &name));
  EXPECT_EQ(sub, "s-1");
  EXPECT_EQ(group, "rg");
  EXPECT_EQ(type, "compute/virtualmachines");
  EXPECT_EQ(name, "vm1");
  EXPECT_TRUE(re2::RE2::FullMatch(
      "/subscriptions/s/resourceGroups/g/providers/Microsoft.ManagedIdentity/"
      "userAssignedIdentities/id",
      azureResourceIDRegexp()));
  // This ID has the right shape but a resource type that the pattern does not accept.
  EXPECT_FALSE(re2::RE2::FullMatch(
      "/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/accounts/a",
      azureResourceIDRegexp()));
}

}  // namespace
}  // namespace provisioner_test
}  // namespace klev::provisioner
