// The credential store's construction and key operations, over a software
// TPM reached as the platform's TPM, the key storage and certificate stores
// in a temporary folder, with openssl checking signatures.
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/selfattest.h"

#include <gtest/gtest.h>

#include "crypto/kms/kms.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/kms/testing_test.h"

namespace klev::platformkms {
namespace {

using apiv1::SignatureAlgorithm;
using namespace testing;

// Adds nothing to its base. TEST_F takes the suite name from the class, so this gives the tests
// below the name KMSTest.
class KMSTest : public PlatformTPMTest {};

TEST_F(KMSTest, New) {
  // One store to open: the input, then what it must report. A URI that leaves out
  // storage-cache-size gets it as 0, while a given value is kept, so "kms:backend=capi" gains
  // ";storage-cache-size=0" and 4096 stays 4096. The rows that default to ECDSA expect 0 bits, as
  // a size goes with the RSA default.
  struct Case {
    std::string in, uri, type;
    bool tpm;
    SignatureAlgorithm alg;
    int bits;
  } cases[] = {
      {"", "kms:storage-cache-size=0", "tpmkms", true, SignatureAlgorithm::kSHA256WithRSA, 2048},
      {"KMS:", "kms:storage-cache-size=0", "tpmkms", true, SignatureAlgorithm::kSHA256WithRSA, 2048},
      {"kms:backend=capi", "kms:backend=capi;storage-cache-size=0", "capi", false,
       SignatureAlgorithm::kECDSAWithSHA256, 0},
      {"kms:backend=softkms", "kms:backend=softkms;storage-cache-size=0", "softkms", false,
       SignatureAlgorithm::kECDSAWithSHA256, 0},
      {"kms:storage-cache-size=4096", "kms:storage-cache-size=4096", "tpmkms", true,
       SignatureAlgorithm::kSHA256WithRSA, 2048},
      {"kms:backend=capi?storage-cache-size=7", "kms:backend=capi?storage-cache-size=7", "capi",
       false, SignatureAlgorithm::kECDSAWithSHA256, 0},
  };
  for (const Case& c : cases) {
    // ASSERT_TRUE below returns from the whole test, so an input that fails to open also stops the
    // cases after it. The trace puts that input in the failure message.
    SCOPED_TRACE(c.in);
    auto k = New(base::Background(), c.in);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_EQ((*k)->URI(), c.uri);
    EXPECT_EQ(URI(k->get()), c.uri);
    EXPECT_EQ((*k)->Type(), c.type);
    EXPECT_EQ((*k)->TPM() != nullptr, c.tpm);
    EXPECT_EQ((*k)->defaultSigAlg(), c.alg);
    EXPECT_EQ((*k)->defaultBits(), c.bits);
    // None of these three back end types gets a default attestation client. SelfAttestationClient
    // below covers the type that does.
    EXPECT_EQ((*k)->attestationClient(), nullptr);
  }

  // The whole message is compared, prefixes included. The first two inputs use another scheme and
  // fail while the URI is parsed. The third parses, and fails later because its back end is
  // unknown, hence the different prefix.
  struct Failure {
    std::string in, err;
  } failures[] = {
      {"tpmkms:", "error parsing KMS URI \"tpmkms:\": error parsing tpmkms:: scheme not expected"},
      {"capi:key=x", "error parsing KMS URI \"capi:key=x\": error parsing capi:key=x: scheme not expected"},
      {"kms:backend=other",
       "error initializing kms: failed parsing options: unsupported backend \"other\""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.in);
    auto k = New(base::Background(), f.in);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().Message(), f.err);
  }

  // Both free functions accept a null store, and answer with a bare "kms:" and a null handle.
  EXPECT_EQ(URI(nullptr), "kms:");
  EXPECT_EQ(TPM(nullptr), nullptr);
}

TEST_F(KMSTest, URIForms) {
  // The result is encoded anew, not patched: the keys come out in alphabetical order, the space as
  // "+" and "/" as "%2F". The expected text must therefore be in encoded form.
  auto u = uncachedStorageURI("kms:name=a b;storage-directory=/x");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(*u, "kms:name=a+b;storage-cache-size=0;storage-directory=%2Fx");
  // The scheme changes from "kms" to "tpmkms" and the values stay, including one that follows "?".
  // A URI of another scheme, such as "softkms:", is refused.
  auto t = tpmHandleURI("kms:device=/dev/x?storage-cache-size=9");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Scheme(), "tpmkms");
  EXPECT_EQ(t->Get("device"), "/dev/x");
  EXPECT_EQ(t->Get("storage-cache-size"), "9");
  EXPECT_FALSE(tpmHandleURI("softkms:").ok());
}

// Keys made without algorithm and size on the TPM-backed store are RSA
// 2048 with SHA256-RSA; a name that holds a key is never created again.
TEST_F(KMSTest, CreateKeyOnTheTPM) {
  auto k = New(base::Background(), StorageURI());
  ASSERT_TRUE(k.ok()) << k.error().Message();
  auto created = (*k)->CreateKey({.Name = "kms:name=web_3f2a9c10",
                                  .ProtectionLevel = apiv1::ProtectionLevel::kHSM,
                                  .Extractable = true});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  keys::PublicKey pub = StandardKey(created->PublicKey);
  EXPECT_EQ(pub.Type(), keys::KeyType::kRSA);
  EXPECT_EQ(pub.Bits(), 2048);

  // The store's own handle reads the record the key manager wrote: the
  // records are not cached.
  auto record = (*k)->TPM()->GetKey(base::Background(), "web_3f2a9c10");
  ASSERT_TRUE(record.ok()) << record.error().Message();
  // The record is found under the bare name, without the "kms:name=" of the request, and must hold
  // the same key that the creation returned.
  EXPECT_TRUE((*record)->Public().Equal(pub));

  // The signer is opened from the SigningKey that the creation returned, not from the name, so
  // this also checks that the returned value can be used as it is.
  auto signer = (*k)->CreateSigner({.SigningKey = created->CreateSignerRequest.SigningKey});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // Signing takes a finished digest, so the content is arbitrary, but the length must be the 32
  // bytes of SHA-256.
  Bytes digest(32, 7);
  auto sig = (*signer)->Sign(digest, {.hash = keys::Hash::kSHA256});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // three files are complete before openssl reads them.
  std::ofstream(dir_ / "pub.pem") << PEM(pub);
  std::ofstream(dir_ / "digest", std::ios::binary).write(reinterpret_cast<const char*>(digest.data()), 32);
  std::ofstream(dir_ / "sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(sig->data()), static_cast<std::streamsize>(sig->size()));
  // pkeyutl takes the input as an already computed digest, and digest:sha256 names its hash. Its
  // default RSA padding is PKCS #1 v1.5, so a PSS signature would not pass.
  auto verify = tpmtest::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                              (dir_ / "pub.pem").string(), "-in", (dir_ / "digest").string(),
                              "-sigfile", (dir_ / "sig").string(), "-pkeyopt", "digest:sha256"});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;

  // The second request asks for ECDSA where the first key is RSA, and still fails: the name alone
  // decides. Reading the public key afterwards shows that the refused call did not replace the
  // key.
  auto again = (*k)->CreateKey({.Name = "kms:name=web_3f2a9c10",
                                .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), apiv1::ErrAlreadyExists));
  EXPECT_EQ(again.error().Message(), "already exists");
  auto still = (*k)->GetPublicKey({.Name = "kms:name=web_3f2a9c10"});
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(StandardKey(*still).Equal(pub));

  // A request's own algorithm and size are kept.
  auto ec = (*k)->CreateKey({.Name = "kms:name=ec", .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
  ASSERT_TRUE(ec.ok()) << ec.error().Message();
  EXPECT_EQ(StandardKey(ec->PublicKey).Type(), keys::KeyType::kECDSA);
  auto listed = (*k)->TPM()->ListKeys(base::Background());
  ASSERT_TRUE(listed.ok());
  // The RSA key and "ec" make two. The refused creation must not have left a record of its own.
  EXPECT_EQ(listed->size(), 2u);
  // DeleteKey returns an error that converts to false when there is none, so EXPECT_FALSE means
  // the key was deleted.
  EXPECT_FALSE((*k)->DeleteKey({.Name = "kms:name=ec"}));
  EXPECT_FALSE((*k)->DeleteKey({.Name = "kms:name=web_3f2a9c10"}));
}

// On the CNG back end keys default to ECDSA P-256.
TEST_F(KMSTest, CreateKeyInTheKeyStorage) {
  auto k = New(base::Background(), "kms:backend=capi");
  ASSERT_TRUE(k.ok()) << k.error().Message();
  auto created = (*k)->CreateKey({.Name = "kms:name=web"});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(StandardKey(created->PublicKey).Type(), keys::KeyType::kECDSA);
  EXPECT_EQ(StandardKey(created->PublicKey).Curve(), "P-256");
  // The rule against creating a name twice holds here too, with the same message as on the TPM.
  auto again = (*k)->CreateKey({.Name = "kms:name=web"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "already exists");
}

// A client that gives back a fixed chain.
class FixedClient final : public apiv1::AttestationClient {
 public:
  // The chain is empty because the tests compare which client object arrives, not what it returns.
  base::Result<std::vector<x509::Certificate>> Attest(const base::Context&) override {
    return std::vector<x509::Certificate>{};
  }
};

TEST_F(KMSTest, PassThroughAndCleanup) {
  auto soft = New(base::Background(), "kms:backend=softkms");
  ASSERT_TRUE(soft.ok()) << soft.error().Message();
  // The software back end cannot clean up: that is no failure.
  EXPECT_FALSE((*soft)->CleanupCredentials({.Name = "kms:issuer=x"}));
  // Unlike CleanupCredentials above, Cleanup and SearchCertificates pass the not-implemented error
  // on to the caller.
  EXPECT_TRUE(base::Is((*soft)->Cleanup(base::Background()), apiv1::ErrNotImplemented));
  EXPECT_EQ((*soft)->Cleanup(base::Background()).Message(), "not implemented");
  auto search = (*soft)->SearchCertificates({.Name = "kms:store=My"});
  ASSERT_FALSE(search.ok());
  EXPECT_TRUE(base::Is(search.error(), apiv1::ErrNotImplemented));

  // The CNG back end's clean-up needs an issuer; its error comes back.
  auto cng = New(base::Background(), "kms:backend=capi");
  ASSERT_TRUE(cng.ok());
  EXPECT_EQ((*cng)->CleanupCredentials({.Name = "kms:store-location=machine"}).Message(),
            "\"issuer\" is required");

  // The request's client goes to the back end; without one, the store's.
  auto inner = std::make_shared<ForwardingKM>(wrapPlatformKMS(nullptr), "softkms");
  std::shared_ptr<apiv1::AttestationClient> seen;
  std::string seenName;
  // Stands in for the back end's own method and records what reaches it. It captures by reference,
  // so seen and seenName must be alive whenever the store is called.
  inner->createAttestation = [&](const apiv1::CreateAttestationRequest& req)
      -> base::Result<apiv1::CreateAttestationResponse> {
    seen = req.AttestationClient;
    seenName = req.Name;
    return apiv1::CreateAttestationResponse{};
  };
  auto k = KMS::FromBackend(base::Background(), "kms:", inner);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  auto client = std::make_shared<FixedClient>();
  ASSERT_TRUE((*k)->CreateAttestation({.Name = "kms:name=k", .AttestationClient = client}).ok());
  EXPECT_EQ(seen, client);
  EXPECT_EQ(seenName, "kms:name=k");
  ASSERT_TRUE((*k)->CreateAttestation({.Name = "kms:name=k"}).ok());
  // seen still held the client of the first call, so null here proves that the second request
  // arrived without one and that nothing was carried over.
  EXPECT_EQ(seen, nullptr);

  EVP_PKEY* raw = EVP_EC_gen("P-256");
  auto key = keys::PrivateKey::FromEVP(raw);
  // Releases the reference EVP_EC_gen gave. The key is used after this, so it relies on FromEVP
  // having taken its own.
  EVP_PKEY_free(raw);
  // A P-256 key made in software is refused, and the message names the type of its public key.
  EXPECT_EQ(newECDH(*key).Message(), "unsupported key type *ecdsa.PublicKey");
}

// A back end of the type that needs a self-attestation client gets one
// from the store's URI, fails when none can be made, and keeps the one a
// factory gives as the store's default client.
TEST_F(KMSTest, SelfAttestationClient) {
  auto inner = std::make_shared<ForwardingKM>(wrapPlatformKMS(nullptr), "mackms");
  auto self = KMS::FromBackend(base::Background(), "kms:", inner);
  ASSERT_TRUE(self.ok()) << self.error().Message();
  // The cast gives null for a client of another class as well as for no client, so the next check
  // covers both.
  auto* made = dynamic_cast<selfAttestationClient*>((*self)->attestationClient().get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->endpoint("self-attest"), "https://attestation.kestrilon.com/1.0/self-attest");
  // A root file that cannot be read fails the whole construction, rather than giving a store
  // without a client.
  auto none = KMS::FromBackend(base::Background(), "kms:attestation-ca-root=/nonexistent", inner);
  ASSERT_FALSE(none.ok());
  // Just the start is compared, since the rest is the reason for the failed read, which can differ
  // between systems.
  EXPECT_TRUE(none.error().Message().starts_with(
      "error initializing attestation client: failed to read \"/nonexistent\": "))
      << none.error().Message();

  auto client = std::make_shared<FixedClient>();
  std::string tag;
  // The factory stays set beyond this store and refers to locals of this test. It is therefore
  // cleared right after FromBackend and before the next ASSERT, which could return early and leave
  // it in place with dangling references.
  SetAttestationClientFactory([&](const base::Context&, const uri::URI& u)
                                  -> base::Result<std::shared_ptr<apiv1::AttestationClient>> {
    tag = u.Get("tag");
    return std::shared_ptr<apiv1::AttestationClient>(client);
  });
  auto k = KMS::FromBackend(base::Background(), "kms:tag=com.example", inner);
  SetAttestationClientFactory(nullptr);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  // The store must hold the very object the factory returned, and the tag shows that the factory
  // was given the store's own parsed URI.
  EXPECT_EQ((*k)->attestationClient(), client);
  EXPECT_EQ((*k)->TPM(), nullptr);
  EXPECT_EQ((*k)->defaultSigAlg(), SignatureAlgorithm::kECDSAWithSHA256);
  EXPECT_EQ(tag, "com.example");
}

}  // namespace
}  // namespace klev::platformkms
