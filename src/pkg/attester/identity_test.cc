// The software identity and the machine-id attester against the CA double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "certificates/ca/catest_test.h"
#include "crypto/kms/kms.h"
#include "crypto/x509/testing.h"
#include "pkg/attester/identity.h"
#include "pkg/attester/machineid.h"
#include "pkg/config/config.h"
#include "pkg/klev/klev.h"
#include "pkg/token/jwk/jwk.h"

namespace klev::attester {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using catest::CADouble;
using catest::ReadFile;
using x509::testing::RunCommand;

// The name the CA double's files are kept under: its host and port.
std::string Authority() { return *klevca::GetAuthorityName(CADouble::Get().URL()); }

int Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

int CountBlocks(const std::string& pem) {
  int n = 0;
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos;
       ++pos)
    ++n;
  return n;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca().ok());
    ca().Reset();
    dir_ = ca().Dir() / ("identity-" + std::to_string(++counter_));
    setenv("KLEV_AGENT_PATH", (dir_ / "base").c_str(), 1);
    klevca::Init();
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), ca().URL(), ca().Fingerprint()));
    ca().Reset();  // forget the root fetch
  }
  void TearDown() override { unsetenv("KLEV_AGENT_PATH"); }
  static CADouble& ca() { return CADouble::Get(); }

  uri::URI AgentURI(const fs::path& agent_path) {
    return *uri::Parse("machineid:agent-path=" + agent_path.string());
  }

  // A configuration naming the CA double, with a host and an agent id.
  base::Context ConfigContext(const std::string& agent_id, const std::string& host_id = "h-1",
                              const std::string& authority_id = "ca-1") {
    auto c = std::make_shared<corvane::Configuration>();
    c->set_host_id(host_id);
    auto* a = c->add_certificate_authorities();
    a->set_id("ca-1");
    a->set_url(ca().URL());
    c->mutable_agent()->set_id(agent_id);
    c->mutable_agent()->set_authority_id(authority_id);
    return config::NewContext(base::Background(), c);
  }

  // A one-time token of the CA's JWK provisioner, made by our token code.
  std::string JWKToken(const std::string& subject, const std::vector<std::string>& sans) {
    auto key = catest::ReadKey(ca().CA()["jwk_key"].get<std::string>());
    EXPECT_TRUE(key);
    jwk::Token t{.Issuer = "jwk", .Subject = subject, .Audience = ca().URL() + "/1.0/sign#jwk/jwk"};
    auto tok = t.GenerateX509Token(sans, std::shared_ptr<keys::Signer>(key));
    EXPECT_TRUE(tok.ok()) << tok.error().Message();
    return tok.ok() ? *tok : "";
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(IdentityTest, FirstStartThenKeyWithoutCertificate) {
  const fs::path agent = dir_ / "a" / "b";
  auto id = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(Mode(agent / "identity"), 0755);
  EXPECT_EQ(Mode(agent / "identity" / "agent.key"), 0600);
  EXPECT_FALSE(fs::exists(agent / "identity" / "agent.crt"));
  EXPECT_TRUE((*id)->identityChain().empty());
  EXPECT_EQ((*id)->identityKeyPath(), (agent / "identity" / "agent.key").string());

  // One unencrypted PKCS #8 block of a P-256 key, as openssl reads it.
  std::string key_pem = ReadFile(agent / "identity" / "agent.key");
  EXPECT_THAT(key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  auto r = RunCommand("/usr/bin/openssl pkey -noout -text -in " +
                      (agent / "identity" / "agent.key").string());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("NIST CURVE: P-256"));

  // The identity signs with that key.
  auto pub = (*id)->Public();
  auto digest = *keys::Digest(keys::Hash::kSHA256, Bytes{1, 2, 3});
  auto sig = (*id)->Sign(digest, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_FALSE(pub.Verify(digest, *sig, {}));
  ASSERT_FALSE((*id)->Close());
  EXPECT_FALSE((*id)->Close());  // twice is harmless

  // Again: the key is reused, never rewritten, and there is no chain.
  auto again = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE((*again)->Public().Equal(pub));
  EXPECT_EQ(ReadFile(agent / "identity" / "agent.key"), key_pem);
  EXPECT_TRUE((*again)->identityChain().empty());
}

TEST_F(IdentityTest, FilesThatStopConstruction) {
  const fs::path agent = dir_;
  ASSERT_TRUE(newSoftkmsIdentity(AgentURI(agent)).ok());
  const fs::path crt = agent / "identity" / "agent.crt";
  const fs::path key = agent / "identity" / "agent.key";

  catest::WriteFile(crt, "not a certificate\n");
  auto bad_crt = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_FALSE(bad_crt.ok());
  EXPECT_THAT(bad_crt.error().Message(),
              StartsWith("failed reading certificate bundle \"" + crt.string() + "\": "));
  fs::remove(crt);

  // A key file that does not read as a key is an error, and stays as it is.
  catest::WriteFile(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string before = ReadFile(key);
  auto bad_key = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_THAT(bad_key.error().Message(),
              StartsWith("failed getting public key for \"softkms:path=" + key.string() + "\": "));
  EXPECT_EQ(ReadFile(key), before);

  // A file where the folder should be.
  const fs::path blocked = dir_ / "blocked";
  catest::WriteFile(blocked, "x");
  auto no_dir = newSoftkmsIdentity(AgentURI(blocked / "below"));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_THAT(no_dir.error().Message(),
              StartsWith("failed checking agent identity directory exists: "));
}

TEST_F(IdentityTest, SignRestartRenew) {
  const fs::path agent = dir_;
  auto id = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto csr = (*id)->CreateCertificateRequest("device-9", {"urn:kestrilon:host:h-9"});
  ASSERT_TRUE(csr.ok()) << csr.error().Message();

  base::Context ctx = ConfigContext("agent-1");
  auto chain = (*id)->sign(ctx, Authority(), ca().Token("device-9"), *csr);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);  // leaf and intermediate
  EXPECT_EQ(chain->front().Subject.CommonName, "device-9");
  EXPECT_TRUE(chain->front().PublicKey.Equal((*id)->Public()));
  auto records = ca().Records();
  EXPECT_EQ(records.back()["path"], "/sign");
  EXPECT_EQ(records.back()["templateData"], nlohmann::json({{"endpointId", "agent-1"}, {"kind", 4}}));

  const fs::path crt = agent / "identity" / "agent.crt";
  EXPECT_EQ(Mode(crt), 0600);
  std::string pem = ReadFile(crt);
  EXPECT_EQ(CountBlocks(pem), 2);

  // A restart reads the same chain back, leaf first.
  ASSERT_FALSE((*id)->Close());
  id = newSoftkmsIdentity(AgentURI(agent));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto loaded = (*id)->identityChain();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].Raw, (*chain)[0].Raw);
  EXPECT_EQ(loaded[1].Raw, (*chain)[1].Raw);

  // Renewal over mutual TLS keeps the key and replaces the chain.
  auto renewed = (*id)->renew(ctx, Authority());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_NE(renewed->front().Raw, loaded[0].Raw);
  EXPECT_TRUE(renewed->front().PublicKey.Equal((*id)->Public()));
  EXPECT_EQ(ca().Records().back()["path"], "/renew");
  std::string renewed_pem = ReadFile(crt);
  EXPECT_NE(renewed_pem, pem);

  // A failed renewal keeps the old chain in memory and on disk; the next
  // one renews again.
  ca().Fault("path:/renew", {{"status", 403}});
  auto failed = (*id)->renew(ctx, Authority());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), StartsWith("failed to renew agent certificate: "));
  EXPECT_EQ((*id)->identityChain().front().Raw, renewed->front().Raw);
  EXPECT_EQ(ReadFile(crt), renewed_pem);
  auto next = (*id)->renew(ctx, Authority());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*id)->identityChain().front().Raw, next->front().Raw);
}

TEST_F(IdentityTest, SignWithoutAgentIDAndRefused) {
  auto id = newSoftkmsIdentity(AgentURI(dir_));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto csr = (*id)->CreateCertificateRequest("device-10", {});
  ASSERT_TRUE(csr.ok());

  // A refused token changes nothing.
  auto refused = (*id)->sign(ConfigContext(""), Authority(), "not-a-token", *csr);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), StartsWith("failed to request certificate: "));
  EXPECT_TRUE((*id)->identityChain().empty());
  EXPECT_FALSE(fs::exists(dir_ / "identity" / "agent.crt"));

  auto chain = (*id)->sign(ConfigContext(""), Authority(), ca().Token("device-10"), *csr);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_TRUE(ca().Records().back()["templateData"].is_null());
}

TEST_F(IdentityTest, PersistReplacesTheFileWhole) {
  auto id = newSoftkmsIdentity(AgentURI(dir_));
  ASSERT_TRUE(id.ok());
  auto csr = (*id)->CreateCertificateRequest("device-11", {});
  auto chain = (*id)->sign(ConfigContext("a"), Authority(), ca().Token("device-11"), *csr);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  const std::string path = (dir_ / "one.crt").string();
  catest::WriteFile(path, std::string(10000, 'x'));  // longer than the new content
  ASSERT_FALSE(persistIdentity({chain->front()}, path));
  std::string pem = ReadFile(path);
  EXPECT_EQ(CountBlocks(pem), 1);
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_LT(pem.size(), 10000u);
  EXPECT_EQ(Mode(path), 0600);
  auto err = persistIdentity(*chain, (dir_ / "missing" / "a.crt").string());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("failed to write agent identity certifiate to \""));
}

// ---------------------------------------------------------------------------
// The machine-id attester.

TEST(RedactOTTTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"machineid:agent-path=/a;machine-id=m;ott=eyJ.x.y", "machineid:agent-path=/a;machine-id=m"},
      {"machineid:ott=s;machine-id=m", "machineid:machine-id=m"},
      {"machineid:machine-id=m?ott=s&x=1", "machineid:machine-id=m?x=1"},
      {"machineid:machine-id=m?ott=s", "machineid:machine-id=m"},
      {"machineid:o%74t=s;ott;machine-id=m#f", "machineid:machine-id=m#f"},
      {"machineid:otter=1", "machineid:otter=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactOTT(in), want) << in;
}

TEST_F(IdentityTest, MachineIDWithoutTokenFailsAfterTheKeyExists) {
  std::string kuri = "machineid:agent-path=" + dir_.string() + ";machine-id=m-1";
  auto a = New(kuri);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "ott must be provided");
  EXPECT_TRUE(fs::exists(dir_ / "identity" / "agent.key"));

  // A URI that does not parse is shown without its token.
  const std::string bad_uri = "machineid:agent-path=/x;ott=secret-token;%zz=1";
  auto bad = New(bad_uri);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed determining attester type: "));
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("secret-token")));
  auto direct = newMachineIDAttester({}, bad_uri);
  ASSERT_FALSE(direct.ok());
  EXPECT_THAT(direct.error().Message(), StartsWith("failed to parse \"machineid:agent-path=/x;"));
  EXPECT_THAT(direct.error().Message(), ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(IdentityTest, MachineIDSignsOnceThenRenews) {
  const std::vector<std::string> host_san = {"urn:kestrilon:host:h-1"};
  std::string ott = JWKToken("m-1", host_san);
  std::string kuri = "machineid:agent-path=" + dir_.string() + ";machine-id=m-1;ott=" + ott;
  auto made = New(kuri);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto* a = dynamic_cast<PlatformAttester*>(made->get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->PermanentIdentifier(), "m-1");
  EXPECT_EQ(a->URI(), "machineid:agent-path=" + dir_.string() + ";machine-id=m-1");

  // The authority must be in the configuration.
  auto missing = a->Identity(ConfigContext("agent-1", "h-1", "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "failed to get authority \"nope\" from config: authority \"nope\" not found");
  EXPECT_FALSE(a->Identity(base::Background()).ok());

  base::Context ctx = ConfigContext("agent-1");
  auto first = a->Identity(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->front().Subject.CommonName, "m-1");
  EXPECT_EQ(first->front().URIs.size(), 1u);
  auto records = ca().Records();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["path"], "/sign");
  EXPECT_EQ(records[0]["provisioner"], "jwk");
  EXPECT_EQ(records[0]["sans"], nlohmann::json(host_san));
  EXPECT_EQ(records[0]["templateData"], nlohmann::json({{"endpointId", "agent-1"}, {"kind", 4}}));

  auto second = a->Identity(ctx);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(ca().Records().back()["path"], "/renew");
  ASSERT_FALSE((*made)->Close());

  // After a restart the identity on disk renews; the token, used or not,
  // is never sent again.
  ca().Reset();
  auto restarted = New("machineid:agent-path=" + dir_.string() + ";machine-id=m-1;ott=unused");
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  auto third = dynamic_cast<PlatformAttester*>(restarted->get())->Identity(ctx);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  records = ca().Records();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["path"], "/renew");
  EXPECT_TRUE((*restarted)->Public().Equal(first->front().PublicKey));

  // Its requests carry the caller's SANs.
  auto csr = (*restarted)->CreateCertificateRequest("m-1", {"m.example"}, {});
  ASSERT_TRUE(csr.ok());
  EXPECT_EQ(csr->DNSNames, std::vector<std::string>{"m.example"});
}

TEST_F(IdentityTest, MachineIDSendsItsTokenOnceUnderConcurrentCalls) {
  std::string ott = JWKToken("m-2", {"urn:kestrilon:host:h-1"});
  auto made = New("machineid:agent-path=" + dir_.string() + ";machine-id=m-2;ott=" + ott);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto* a = dynamic_cast<PlatformAttester*>(made->get());
  base::Context ctx = ConfigContext("agent-2");
  base::Result<Chain> results[2] = {base::New("not run"), base::New("not run")};
  std::thread t1([&] { results[0] = a->Identity(ctx); });
  std::thread t2([&] { results[1] = a->Identity(ctx); });
  t1.join();
  t2.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().Message();
  int signs = 0, renewals = 0;
  for (const auto& r : ca().Records()) {
    signs += r["path"] == "/sign";
    renewals += r["path"] == "/renew";
  }
  EXPECT_EQ(signs, 1);
  EXPECT_EQ(renewals, 1);
}

TEST_F(IdentityTest, MachineIDWithoutMachineIDFailsInTheRequest) {
  auto made = New("machineid:agent-path=" + dir_.string() + ";ott=t");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->PermanentIdentifier(), "");
  auto id = dynamic_cast<PlatformAttester*>(made->get())->Identity(ConfigContext("agent-3"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "failed creating agent CSR: subject common name cannot be empty");
  EXPECT_TRUE(ca().Records().empty());
}

}  // namespace
}  // namespace klev::attester
