/*
 * Issues certificates and revocation lists with the software CA, then checks their fields and, in
 * several tests, has the openssl command judge them, so that command must be installed. A typical
 * test calls MakeAuthority for a root and an intermediate, builds a second CA from the returned
 * certificates and signers, and issues a leaf with it. The remaining tests cover refused requests,
 * a missing issuer, the registry entry and the key manager shared between threads.
 */
#include "certificates/cas/softcas/softcas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "certificates/authority/provisioner/sign_options.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/x509/testing.h"

namespace klev::softcas {
namespace {

using casapiv1::CertificateAuthorityType;
using ::testing::HasSubstr;
using x509::testing::RunCommand;
using x509::testing::TempDir;
using std::chrono::hours;
using std::chrono::minutes;

// A key manager that counts the keys it made, over the software one.
class CountingKeyManager final : public apiv1::KeyManager {
 public:
  base::Error Close() override { return {}; }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override {
    // Counted before the call is passed on, so even a failed attempt to create a key would show.
    ++created;
    return soft.CreateKey(req);
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return soft.CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return soft.GetPublicKey(req);
  }
  // Atomic because SoftCAS calls CreateKey outside its own lock, so calls from several threads may
  // overlap here.
  std::atomic<int> created{0};
  softkms::SoftKMS soft;
};

// The path length is the number of further CA certificates allowed below this one: 1 for the root,
// which has an intermediate under it, and 0 for the intermediate, which signs only leaves.
x509::Certificate CATemplate(const std::string& cn, int pathLen) {
  x509::Certificate t;
  t.Subject.CommonName = cn;
  t.IsCA = true;
  t.BasicConstraintsValid = true;
  t.MaxPathLen = pathLen;
  // Tells a real limit of 0 apart from a length that was left unset.
  t.MaxPathLenZero = pathLen == 0;
  // Certificate signing is needed for openssl to accept the issuer, and CRL signing for the
  // revocation list test.
  t.KeyUsage = x509::KeyUsageCertSign | x509::KeyUsageCRLSign;
  return t;
}

// Wraps the DER bytes as PEM, the form in which the tests hand certificates to openssl.
std::string PEM(const x509::Certificate& c) { return x509::EncodePEM("CERTIFICATE", c.Raw); }

// The CA kept here is the creator: it holds the key manager but no chain or signer, so tests that
// issue leaves build another CA from the two responses.
struct Authority {
  std::shared_ptr<SoftCAS> cas;
  casapiv1::CreateCertificateAuthorityResponse root, intermediate;
};

// Makes a root and an intermediate under it with one creator. The defaults give a P-256 root; the
// RSA-PSS test passes its own key request and algorithm. The checks are EXPECT, since gtest's
// ASSERT can't be used in a function that returns a value.
Authority MakeAuthority(std::optional<apiv1::CreateKeyRequest> rootKey = std::nullopt,
                        x509::SignatureAlgorithm rootAlg = x509::SignatureAlgorithm::kUnknown) {
  Authority a;
  auto creator = New(casapiv1::Options{.IsCreator = true});
  EXPECT_TRUE(creator.ok());
  a.cas = *creator;
  casapiv1::CreateCertificateAuthorityRequest root;
  root.Type = CertificateAuthorityType::RootAuthority;
  root.Template = CATemplate("Test Root", 1);
  // Only the root is given an algorithm. The intermediate's stays unset, so createCertificate has
  // to choose it from the signer or the parent.
  root.Template->SignatureAlgorithm = rootAlg;
  root.Lifetime = hours(48);
  root.CreateKey = rootKey;
  auto r = a.cas->CreateCertificateAuthority(root);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  a.root = *r;
  casapiv1::CreateCertificateAuthorityRequest inter;
  inter.Type = CertificateAuthorityType::IntermediateAuthority;
  inter.Template = CATemplate("Test Intermediate", 0);
  // Shorter than the root's 48 hours, so the intermediate ends before its issuer does.
  inter.Lifetime = hours(24);
  // The root's response serves directly as the parent, as it carries both the certificate and the
  // signer that an intermediate needs.
  inter.Parent = std::make_shared<casapiv1::CreateCertificateAuthorityResponse>(a.root);
  auto i = a.cas->CreateCertificateAuthority(inter);
  EXPECT_TRUE(i.ok()) << i.error().Message();
  a.intermediate = *i;
  return a;
}

// Issuer, dates and signature algorithm are left unset for the CA to fill in.
x509::Certificate LeafTemplate(const keys::PublicKey& pub) {
  x509::Certificate t;
  t.Subject.CommonName = "leaf.example.com";
  t.DNSNames = {"leaf.example.com"};
  t.PublicKey = pub;
  t.KeyUsage = x509::KeyUsageDigitalSignature;
  t.ExtKeyUsage = {x509::ExtKeyUsage::kServerAuth};
  return t;
}

// Follows a whole chain from root to leaf, first through the fields and then through openssl.
TEST(SoftCAS, RootIntermediateLeafVerifiedByOpenSSL) {
  Authority a = MakeAuthority();
  // The root: P-256 from the software key manager, self-signed, no chain.
  ASSERT_TRUE(a.root.Certificate);
  EXPECT_EQ(a.root.Name, "Test Root");
  EXPECT_TRUE(a.root.CertificateChain.empty());
  EXPECT_EQ(a.root.Certificate->PublicKey.Curve(), "P-256");
  EXPECT_EQ(a.root.Certificate->SignatureAlgorithm, x509::SignatureAlgorithm::kECDSAWithSHA256);
  // The parent's certificate plus the parent's own chain, which is empty for a root, makes one
  // entry.
  ASSERT_EQ(a.intermediate.CertificateChain.size(), 1u);
  EXPECT_EQ(a.intermediate.CertificateChain[0].Raw, a.root.Certificate->Raw);
  // The creator was given no key manager, so this one was made by the first authority request.
  EXPECT_TRUE(a.cas->KeyManager());

  // The intermediate must come first: the first certificate names the issuer and has to match the
  // signer's key.
  auto issuer = New(casapiv1::Options{
      .CertificateChain = {*a.intermediate.Certificate, *a.root.Certificate},
      .Signer = a.intermediate.Signer});
  ASSERT_TRUE(issuer.ok());
  // A P-384 subject under a P-256 issuer, so a mix-up of the subject's key and the signing key
  // would show in verification.
  auto leafKey = x509::testing::Key("p384");
  casapiv1::CreateCertificateRequest req;
  req.Template = LeafTemplate(leafKey->Public());
  req.Lifetime = hours(1);
  req.Backdate = minutes(1);
  auto leaf = (*issuer)->CreateCertificate(req);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  // The intermediate and the root; the leaf itself is not part of the chain.
  EXPECT_EQ(leaf->CertificateChain.size(), 2u);
  EXPECT_EQ(leaf->Certificate->Issuer.CommonName, "Test Intermediate");
  // One hour forward and one minute back from a single clock reading: 3600 + 60 = 3660 seconds.
  EXPECT_EQ(leaf->Certificate->NotAfter.Unix() - leaf->Certificate->NotBefore.Unix(), 3660);

  TempDir dir;
  auto rootPEM = dir.Write("root.pem", PEM(*a.root.Certificate));
  auto interPEM = dir.Write("inter.pem", PEM(*a.intermediate.Certificate));
  auto leafPEM = dir.Write("leaf.pem", PEM(*leaf->Certificate));
  // Only the root is trusted. The intermediate is offered as untrusted, so openssl must check its
  // signature and extensions to reach the root, with stricter rules from -x509_strict.
  auto r = RunCommand("openssl verify -x509_strict -CAfile " + rootPEM.string() + " -untrusted " +
                      interPEM.string() + " " + leafPEM.string());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(": OK"));
}

// Issues a leaf, revokes it in a signed list, and checks both the list's signature and its effect
// on the leaf.
TEST(SoftCAS, RevocationListVerifiedByOpenSSL) {
  Authority a = MakeAuthority();
  auto issuer = New(casapiv1::Options{
      .CertificateChain = {*a.intermediate.Certificate, *a.root.Certificate},
      .Signer = a.intermediate.Signer});
  ASSERT_TRUE(issuer.ok());
  casapiv1::CreateCertificateRequest leafReq;
  leafReq.Template = LeafTemplate(x509::testing::Key("p256")->Public());
  leafReq.Lifetime = hours(1);
  auto leaf = (*issuer)->CreateCertificate(leafReq);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();

  x509::RevocationList list;
  list.Number = x509::BigInt::FromInt64(7);
  // Times in a revocation list are whole seconds, hence the truncation.
  list.ThisUpdate = x509::Time::From(std::chrono::system_clock::now()).Truncate();
  list.NextUpdate = x509::Time::From(std::chrono::system_clock::now() + hours(24)).Truncate();
  x509::RevocationListEntry entry;
  entry.SerialNumber = leaf->Certificate->SerialNumber;
  entry.RevocationTime = list.ThisUpdate;
  // Reason 1 is key compromise in X.509, which openssl prints by name below.
  entry.ReasonCode = 1;
  list.RevokedCertificateEntries = {entry};
  auto crl = (*issuer)->CreateCRL(casapiv1::CreateCRLRequest{list});
  ASSERT_TRUE(crl.ok()) << crl.error().Message();

  TempDir dir;
  auto interPEM = dir.Write("inter.pem", PEM(*a.intermediate.Certificate));
  auto rootPEM = dir.Write("root.pem", PEM(*a.root.Certificate));
  auto crlPath = dir.Write("list.crl", crl->CRL);
  // The intermediate is the CA file here because its key signed the list, not the root's.
  auto r = RunCommand("openssl crl -inform DER -noout -text -verify -CAfile " + interPEM.string() +
                      " -in " + crlPath.string());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("verify OK"));
  EXPECT_THAT(r.output, HasSubstr("Key Compromise"));
  // The leaf is refused once the list is checked.
  auto leafPEM = dir.Write("leaf.pem", PEM(*leaf->Certificate));
  // The list is converted from DER to PEM for the -CRLfile option of the next command.
  auto pemCRL = RunCommand("openssl crl -inform DER -in " + crlPath.string() + " -out " +
                           (dir.path() / "list.pem").string());
  ASSERT_EQ(pemCRL.status, 0) << pemCRL.output;
  // With -crl_check openssl looks up revocation for the leaf alone, so no list from the root is
  // needed.
  auto v = RunCommand("openssl verify -crl_check -CRLfile " + (dir.path() / "list.pem").string() +
                      " -CAfile " + rootPEM.string() + " -untrusted " + interPEM.string() + " " +
                      leafPEM.string());
  // A nonzero status could have other causes, so the output must also name the revocation.
  EXPECT_NE(v.status, 0);
  EXPECT_THAT(v.output, HasSubstr("revoked"));

  auto creator = New(casapiv1::Options{.IsCreator = true});
  // The creator has no chain, so it fails on the issuer check although the list is valid. The next
  // call has a working issuer but no list.
  EXPECT_FALSE((*creator)->CreateCRL(casapiv1::CreateCRLRequest{list}).ok());
  EXPECT_FALSE((*issuer)->CreateCRL({}).ok());
}

// Covers two ways in which the algorithm is chosen when the template names none: from an RSA
// parent, and from a signer that names its own.
TEST(SoftCAS, RSAPSSParentPassesItsAlgorithmOn) {
  apiv1::CreateKeyRequest rsa;
  rsa.SignatureAlgorithm = apiv1::SignatureAlgorithm::kSHA256WithRSAPSS;
  rsa.Bits = 2048;
  // The root's template must name PSS itself: it is its own parent, so it has nothing to inherit
  // from.
  Authority a = MakeAuthority(rsa, x509::SignatureAlgorithm::kSHA256WithRSAPSS);
  EXPECT_EQ(a.root.Certificate->SignatureAlgorithm, x509::SignatureAlgorithm::kSHA256WithRSAPSS);
  // The intermediate is signed by the RSA-PSS root without asking for it.
  EXPECT_EQ(a.intermediate.Certificate->SignatureAlgorithm,
            x509::SignatureAlgorithm::kSHA256WithRSAPSS);
  TempDir dir;
  auto rootPEM = dir.Write("root.pem", PEM(*a.root.Certificate));
  auto interPEM = dir.Write("inter.pem", PEM(*a.intermediate.Certificate));
  auto text = RunCommand("openssl x509 -noout -text -in " + interPEM.string());
  // openssl prints this name for PSS with any hash; the field check above is what pins SHA-256.
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: rsassaPss"));
  auto r = RunCommand("openssl verify -CAfile " + rootPEM.string() + " " + interPEM.string());
  EXPECT_EQ(r.status, 0) << r.output;

  // A signer that names its algorithm wins over the parent's.
  class Getter final : public keys::Signer, public casapiv1::SignatureAlgorithmGetter {
   public:
    // Wraps the root's signer and passes public key and signing through unchanged. The second base
    // class is what the dynamic_cast in createCertificate finds.
    explicit Getter(std::shared_ptr<keys::Signer> s) : s_(std::move(s)) {}
    keys::PublicKey Public() const override { return s_->Public(); }
    base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
      return s_->Sign(d, o);
    }
    x509::SignatureAlgorithm SignatureAlgorithm() const override {
      // Differs from the root's PSS with SHA-256 in both padding and hash, yet the same RSA key
      // can produce it, so the leaf shows which rule won.
      return x509::SignatureAlgorithm::kSHA384WithRSA;
    }

   private:
    std::shared_ptr<keys::Signer> s_;
  };
  auto cas = New(casapiv1::Options{.CertificateChain = {*a.root.Certificate},
                                   .Signer = std::make_shared<Getter>(a.root.Signer)});
  ASSERT_TRUE(cas.ok());
  casapiv1::CreateCertificateRequest req;
  // The leaf's key is P-256, but the signature still has to be RSA, since the algorithm belongs to
  // the signing key and not to the subject's.
  req.Template = LeafTemplate(x509::testing::Key("p256")->Public());
  req.Lifetime = hours(1);
  auto leaf = (*cas)->CreateCertificate(req);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  EXPECT_EQ(leaf->Certificate->SignatureAlgorithm, x509::SignatureAlgorithm::kSHA384WithRSA);
}

// Requests that are refused must not reach the key manager, because a key made for them would stay
// behind.
TEST(SoftCAS, InvalidTypeLeavesNoKey) {
  auto km = std::make_shared<CountingKeyManager>();
  auto cas = New(casapiv1::Options{.IsCreator = true, .KeyManager = km});
  ASSERT_TRUE(cas.ok());
  casapiv1::CreateCertificateAuthorityRequest req;
  // A value that is neither root nor intermediate. It skips the parent checks, and with a valid
  // template and lifetime it gets as far as the type check.
  req.Type = static_cast<CertificateAuthorityType>(3);
  req.Template = CATemplate("x", 0);
  req.Lifetime = hours(1);
  auto r = (*cas)->CreateCertificateAuthority(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "createCertificateAuthorityRequest `type=3' is invalid or not supported");
  EXPECT_EQ(km->created, 0);

  struct Case {
    casapiv1::CreateCertificateAuthorityRequest req;
    std::string want;
  };
  // Each request lacks one more thing than the checks before it look for. The order of the checks
  // (template, lifetime, parent, parent's certificate) decides which message comes back.
  casapiv1::CreateCertificateAuthorityRequest noTemplate;
  noTemplate.Lifetime = hours(1);
  casapiv1::CreateCertificateAuthorityRequest noLifetime;
  noLifetime.Template = CATemplate("x", 0);
  casapiv1::CreateCertificateAuthorityRequest noParent;
  noParent.Type = CertificateAuthorityType::IntermediateAuthority;
  noParent.Template = CATemplate("x", 0);
  noParent.Lifetime = hours(1);
  casapiv1::CreateCertificateAuthorityRequest noParentCert = noParent;
  // The parent exists but is blank, so its certificate is reported first, before its missing
  // signer.
  noParentCert.Parent = std::make_shared<casapiv1::CreateCertificateAuthorityResponse>();
  for (const auto& c : std::vector<Case>{
           {noTemplate, "createCertificateAuthorityRequest `template` cannot be nil"},
           {noLifetime, "createCertificateAuthorityRequest `lifetime` cannot be 0"},
           {noParent, "createCertificateAuthorityRequest `parent` cannot be nil"},
           {noParentCert, "createCertificateAuthorityRequest `parent.template` cannot be nil"}}) {
    auto got = (*cas)->CreateCertificateAuthority(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Still zero after the invalid type and the four incomplete requests.
  EXPECT_EQ(km->created, 0);
}

// Four threads make their first authority at once on a CA with no key manager. Without a lock held
// across test and creation, each could make its own.
TEST(SoftCAS, KeyManagerMadeOnceUnderConcurrentCalls) {
  auto cas = New(casapiv1::Options{.IsCreator = true});
  ASSERT_TRUE(cas.ok());
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element; that needs no lock, and the
  // joins below come before the reads.
  std::vector<std::shared_ptr<apiv1::KeyManager>> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      casapiv1::CreateCertificateAuthorityRequest req;
      // Type stays at its default, which has to be root: a request without a parent succeeds.
      req.Template = CATemplate("root " + std::to_string(i), 1);
      req.Lifetime = hours(1);
      auto r = (*cas)->CreateCertificateAuthority(req);
      EXPECT_TRUE(r.ok());
      // Read after this thread's own request, when the key manager must already exist.
      seen[i] = (*cas)->KeyManager();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& km : seen) EXPECT_EQ(km, seen[0]);
  EXPECT_TRUE(seen[0]);
}

// Gives the same dated template to creation, which must keep the dates, and to renewal, which must
// replace them.
TEST(SoftCAS, ValidityKeptOnCreateAndReplacedOnRenew) {
  Authority a = MakeAuthority();
  auto cas = New(casapiv1::Options{.CertificateChain = {*a.root.Certificate},
                                   .Signer = a.root.Signer});
  ASSERT_TRUE(cas.ok());
  x509::Certificate tmpl = LeafTemplate(x509::testing::Key("p256")->Public());
  // Two hours back and five ahead can't result from a one-hour lifetime, so dates recomputed from
  // the request would be noticed.
  x509::Time start = x509::Time::From(std::chrono::system_clock::now() - hours(2));
  x509::Time end = x509::Time::From(std::chrono::system_clock::now() + hours(5));
  // Certificates store whole seconds; with a fraction left in, the comparisons below would fail.
  tmpl.NotBefore = start.Truncate();
  tmpl.NotAfter = end.Truncate();
  casapiv1::CreateCertificateRequest create;
  create.Template = tmpl;
  create.Lifetime = hours(1);
  auto c = (*cas)->CreateCertificate(create);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Certificate->NotBefore, start.Truncate());
  EXPECT_EQ(c->Certificate->NotAfter, end.Truncate());

  casapiv1::RenewCertificateRequest renew;
  renew.Template = tmpl;
  renew.Lifetime = hours(1);
  renew.Backdate = minutes(1);
  auto r = (*cas)->RenewCertificate(renew);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Renewal gives 3600 + 60 = 3660 seconds, where the template's own dates span seven hours.
  EXPECT_EQ(r->Certificate->NotAfter.Unix() - r->Certificate->NotBefore.Unix(), 3660);
  // The new start is about a minute ago, well after the template's start of two hours ago.
  EXPECT_GT(r->Certificate->NotBefore, start);

  casapiv1::RevokeCertificateRequest revoke;
  revoke.Certificate = *r->Certificate;
  auto v = (*cas)->RevokeCertificate(revoke);
  ASSERT_TRUE(v.ok());
  // Revocation signs nothing: the same bytes come back, with the one-certificate chain.
  EXPECT_EQ(v->Certificate->Raw, r->Certificate->Raw);
  EXPECT_EQ(v->CertificateChain.size(), 1u);

  casapiv1::CreateCertificateRequest none;
  none.Lifetime = hours(1);
  EXPECT_EQ((*cas)->CreateCertificate(none).error().Message(),
            "createCertificateRequest `template` cannot be nil");
  casapiv1::RenewCertificateRequest zero;
  zero.Template = tmpl;
  EXPECT_EQ((*cas)->RenewCertificate(zero).error().Message(),
            "createCertificateRequest `lifetime` cannot be 0");
}

// Signing reads the first certificate of the chain, so a CA without one must fail before that
// read, whether its chain comes from the members or from a function.
TEST(SoftCAS, EmptyChainIsAnErrorNotACrash) {
  auto creator = New(casapiv1::Options{.IsCreator = true});
  ASSERT_TRUE(creator.ok());
  casapiv1::CreateCertificateRequest req;
  req.Template = LeafTemplate(x509::testing::Key("p256")->Public());
  req.Lifetime = hours(1);
  EXPECT_FALSE((*creator)->CreateCertificate(req).ok());
  casapiv1::RenewCertificateRequest renew;
  renew.Template = req.Template;
  renew.Lifetime = hours(1);
  EXPECT_FALSE((*creator)->RenewCertificate(renew).ok());

  // Counts how often the CA asks the function for its issuer.
  int calls = 0;
  auto signerFn = New(casapiv1::Options{.CertificateSigner = [&]() {
    ++calls;
    // The function succeeds and gives a signer but no certificates. New accepts this, since it
    // only tests that a function is set; the empty chain shows when something is to be signed.
    return base::Result<std::pair<std::vector<x509::Certificate>, std::shared_ptr<keys::Signer>>>(
        std::make_pair(std::vector<x509::Certificate>{},
                       std::shared_ptr<keys::Signer>(x509::testing::Key("p256"))));
  }});
  ASSERT_TRUE(signerFn.ok());
  EXPECT_FALSE((*signerFn)->CreateCertificate(req).ok());
  // GetSigner does not look at the chain, so the same issuer is good enough here.
  EXPECT_TRUE((*signerFn)->GetSigner().ok());
  // One call for CreateCertificate and one for GetSigner; New makes none.
  EXPECT_EQ(calls, 2);

  // With both missing, the chain is reported first.
  EXPECT_EQ(New(casapiv1::Options{}).error().Message(), "softCAS 'CertificateChain' cannot be nil");
  // One blank certificate makes the chain non-empty, which is all New asks of it, so the missing
  // signer is reported next.
  EXPECT_EQ(New(casapiv1::Options{.CertificateChain = {x509::Certificate{}}}).error().Message(),
            "softCAS 'signer' cannot be nil");
}

TEST(SoftCAS, RegisteredConstructor) {
  Register();
  casapiv1::Options opts;
  opts.Type = "SoftCAS";
  EXPECT_FALSE(opts.Validate());
  // The registered constructor goes through New, which would refuse these options without a chain
  // and a signer.
  opts.IsCreator = true;
  auto fn = casapiv1::LoadCertificateAuthorityServiceNewFunc(opts.Type);
  ASSERT_TRUE(fn);
  auto svc = (*fn)(base::Context(), opts);
  ASSERT_TRUE(svc.ok());
  // The registry returns the general interface; the cast shows that a SoftCAS is behind it.
  EXPECT_NE(dynamic_cast<SoftCAS*>(svc->get()), nullptr);
}

// The provisioner extension that a template already carries is replaced in
// its place; openssl sees one of it, between the same neighbours.
TEST(SoftCAS, ProvisionerExtensionReplacedInIssuedCertificate) {
  Authority a = MakeAuthority();
  auto cas = New(casapiv1::Options{.CertificateChain = {*a.root.Certificate},
                                   .Signer = a.root.Signer});
  ASSERT_TRUE(cas.ok());
  x509::Certificate tmpl = LeafTemplate(x509::testing::Key("p256")->Public());
  // Two neighbours with identifiers of their own mark the place where the provisioner extension
  // has to stay.
  const x509::Extension before{{1, 2, 3, 4, 1}, false, {0x05, 0x00}};
  const x509::Extension after{{1, 2, 3, 4, 2}, false, {0x05, 0x00}};
  tmpl.ExtraExtensions = {before,
                          {provisioner::kKestrilonOIDProvisioner, false, {0x04, 0x03, 'o', 'l', 'd'}},
                          after};
  auto opt = provisioner::newProvisionerExtensionOption(provisioner::Type::JWK, "admin@example",
                                                        "kid-123");
  // Modify edits the template in place and returns an error value, false on success. It has to run
  // before the template is copied into the request.
  ASSERT_FALSE(opt->Modify(tmpl, {}));
  casapiv1::CreateCertificateRequest req;
  req.Template = tmpl;
  req.Lifetime = hours(1);
  auto leaf = (*cas)->CreateCertificate(req);
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();

  TempDir dir;
  dir.Write("leaf.der", leaf->Certificate->Raw);
  // asn1parse lists the elements in the order of the encoding, so positions in its text can stand
  // for positions in the certificate.
  auto r = RunCommand("openssl asn1parse -inform DER -in " + (dir.path() / "leaf.der").string());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string oid = "1.3.6.1.4.1.37476.9000.64.1";
  size_t first = r.output.find(oid);
  ASSERT_NE(first, std::string::npos) << r.output;
  // Searching again from just past the first match finds any second copy, as would result from
  // appending instead of replacing.
  EXPECT_EQ(r.output.find(oid, first + 1), std::string::npos) << "more than one:\n" << r.output;
  // The leading colon ties the match to the start of a printed identifier, so the digits can't
  // match inside a longer one.
  size_t b = r.output.find(":1.2.3.4.1");
  size_t e = r.output.find(":1.2.3.4.2");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  // Before, provisioner, after: the order the template had.
  EXPECT_LT(b, first);
  EXPECT_LT(first, e);
  // The new value names the provisioner; the old one ("old") is gone.
  EXPECT_THAT(r.output, HasSubstr("61646D696E406578616D706C65"));  // admin@example
  // These digits are the old value's five bytes in hex: 04 03, then 6F 6C 64 for "old".
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("04036F6C64")));
}

}  // namespace
}  // namespace klev::softcas
