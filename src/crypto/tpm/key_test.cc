// Application keys on both routes of one software TPM: plain and attested
// keys, their certifications checked by the verifier and tpm2_print, their
// records, exports signed with by OpenSSL's tpm2 provider, and the edge
// cases of creation, listing and deletion.
#include "crypto/tpm/key.h"

#include <gtest/gtest.h>

#include <regex>

#include "attest/backend.h"
#include "crypto/tpm/routes_testing.h"

namespace klev::tpm {
namespace {

using testing::Route;
using testing::RouteTest;

// Runs the same checks over a socket TPM and a platform provider, with Platform() choosing the
// expectations that differ between them. Tests create AKs and keys through the handle tpm_, then
// look at the result from outside it: the decoded record, the provider's own key list, the
// software TPM's transient handles, or a separate process. Both tpm_ and the wrapper RefusingStore
// work on one store, store_, so a record left behind through one handle is visible through the
// other. An AK has to exist before a key can be attested by it, and its keys have to be deleted
// before it can be.
class KeyTest : public RouteTest {
 protected:
  // The digest the route's AK certifies with.
  keys::Hash CertifyHash() const { return Platform() ? keys::Hash::kSHA1 : keys::Hash::kSHA256; }

  // A failure here is only recorded, since gtest's ASSERT macros cannot be used in a function that
  // returns a value. The caller gets null and has to assert on the pointer before using it.
  std::shared_ptr<AK> MustAK(const std::string& name, bool machine = false) {
    auto ak = tpm_->CreateAKWithConfig(base::Background(), name, {.MachineKey = machine});
    EXPECT_TRUE(ak.ok()) << ak.error().Message();
    return ak.ok() ? *ak : nullptr;
  }

  // Decodes the key's stored data as a TPM 2.0 record. On a decoding error the caller gets a
  // default record, so its later expectations fail instead of dereferencing an empty result.
  attest::serializedKey Record(const Key& key) {
    auto record = attest::deserializeKey(key.Data(), attest::TPMVersion::k20);
    EXPECT_TRUE(record.ok()) << record.error().Message();
    return record.ok() ? *record : attest::serializedKey{};
  }
};

// Each case passes an empty name, which makes the handle generate one of ten lower-case hex
// digits. The second case shows the RSA default: size 0 gives a key whose public part reports 2048
// bits.
TEST_P(KeyTest, PlainKeys) {
  struct Case {
    std::string algorithm;
    int size;
    keys::KeyType type;
    int bits;
  } cases[] = {
      {"RSA", 2048, keys::KeyType::kRSA, 2048},
      {"RSA", 0, keys::KeyType::kRSA, 2048},
      {"ECDSA", 256, keys::KeyType::kECDSA, 256},
      {"ECDSA", 384, keys::KeyType::kECDSA, 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.size));
    auto key = tpm_->CreateKey(base::Background(), "", {.Algorithm = c.algorithm, .Size = c.size});
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_TRUE(std::regex_match((*key)->Name(), std::regex("[0-9a-f]{10}")));
    EXPECT_FALSE((*key)->WasAttested());
    attest::serializedKey record = Record(**key);
    // The routes keep different things in the record. On the platform route the provider holds the
    // key, so the record has just the name to open it by and no blob; on the socket route the
    // record itself has to carry the key blob.
    if (Platform()) {
      EXPECT_EQ(record.Encoding, attest::keyEncoding::kOSManaged);
      EXPECT_EQ(record.Name, "app-" + (*key)->Name());
      EXPECT_TRUE(record.Blob.empty());
      EXPECT_TRUE(ProviderHasKey(record.Name, false));
    } else {
      EXPECT_EQ(record.Encoding, attest::keyEncoding::kEncrypted);
      EXPECT_FALSE(record.Blob.empty());
    }
    // A key made without an AK has no creation attestation on either route.
    EXPECT_TRUE(record.CreateAttestation.empty());
    keys::PublicKey pub = (*key)->Public();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub.Type(), c.type);
    EXPECT_EQ(pub.Bits(), c.bits);

    auto json = (*key)->MarshalJSON();
    ASSERT_TRUE(json.ok());
    // regex_match has to cover the whole string, so "createdAt" must come straight after "data".
    // An "attestedBy" or "chain" member, even an empty one, would break the match.
    EXPECT_TRUE(std::regex_match(
        *json, std::regex(R"re(\{"name":"[0-9a-f]{10}","data":"[A-Za-z0-9+/=]+","createdAt":"[^"]+"\})re")))
        << *json;

    // A base::Error converts to true when it holds an error, so EXPECT_FALSE on a call that
    // returns one means the call succeeded.
    EXPECT_FALSE(tpm_->DeleteKey(base::Background(), (*key)->Name()));
    if (Platform()) {
      EXPECT_FALSE(ProviderHasKey(record.Name, false));
    }
  }
  // Loaded keys occupy transient slots in the TPM, of which there are few. After four rounds of
  // creating, reading and deleting, an empty list shows that no operation left an object loaded.
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

// Attests an ECDSA and an RSA key with one AK, then checks two certifications of each: the one
// stored at creation and a new one made on request.
TEST_P(KeyTest, AttestedKeysCertifyAndRecertify) {
  auto ak = MustAK("dev");
  ASSERT_TRUE(ak);
  keys::PublicKey akPub = ak->Public();
  Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto [algorithm, size] :
       {std::pair<std::string, int>{"ECDSA", 256}, std::pair<std::string, int>{"RSA", 0}}) {
    SCOPED_TRACE(algorithm);
    auto key = tpm_->AttestKey(base::Background(), "dev", "web-" + algorithm,
                               {.Algorithm = algorithm, .Size = size, .QualifyingData = nonce});
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_TRUE((*key)->WasAttested());
    EXPECT_TRUE((*key)->WasAttestedBy(*ak));
    EXPECT_EQ((*key)->AttestedBy(), "dev");

    auto params = (*key)->CertificationParameters(base::Background());
    ASSERT_TRUE(params.ok()) << params.error().Message();
    // Verification needs the AK's public key, not the certified key's, and the hash that the AK
    // signs with, which is SHA-1 on the platform route and SHA-256 on the socket route.
    base::Error verified = params->Verify({.Public = akPub, .Hash = CertifyHash()});
    EXPECT_FALSE(verified) << verified.Message();

    // These bytes differ from the creation nonce in both length and content, so a Recertify that
    // handed back the stored certification would be caught below.
    Bytes fresh{0xCA, 0xFE, 0xBA, 0xBE};
    auto again = (*key)->Recertify(base::Background(), {.QualifyingData = fresh});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(again->Verify({.Public = akPub, .Hash = CertifyHash()}));
    // tpm2_print shows quotes only; tpm2-pytss reads a certification.
    auto file = Write("attest.bin", again->CreateAttestation);
    // The script parses the attestation and prints its type tag and its extra data, the field that
    // carries the qualifying data. For the fresh bytes CA FE BA BE the second word must be
    // "cafebabe"; the creation nonce would have printed as "0102030405060708".
    auto shown = tpmtest::Run(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom tpm2_pytss.types import TPMS_ATTEST\n"
         "a, _ = TPMS_ATTEST.unmarshal(open(sys.argv[1], 'rb').read())\n"
         "print(hex(a.type), bytes(a.extraData).hex())",
         file.string()});
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown->out, "0x8017 cafebabe\n") << shown->err;

    auto json = (*key)->MarshalJSON();
    ASSERT_TRUE(json.ok());
    // The searched text runs from "attestedBy" directly into "createdAt", so it also shows that no
    // "chain" member is written while the chain is empty.
    EXPECT_NE(json->find(R"(,"attestedBy":"dev","createdAt":)"), std::string::npos) << *json;
  }
  auto attested = tpm_->GetKeysAttestedBy(base::Background(), "dev");
  ASSERT_TRUE(attested.ok());
  EXPECT_EQ(attested->size(), 2u);
  // AK names are compared with case, and a name that attested nothing gives an empty list, not an
  // error.
  auto none = tpm_->GetKeysAttestedBy(base::Background(), "DEV");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The keys go first because DeleteAK refuses while a key attested by that AK is still recorded.
  EXPECT_FALSE(tpm_->DeleteKey(base::Background(), "web-ECDSA"));
  EXPECT_FALSE(tpm_->DeleteKey(base::Background(), "web-RSA"));
  EXPECT_FALSE(tpm_->DeleteAK(base::Background(), "dev"));
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

TEST_P(KeyTest, MachineScopeFollowsTheAK) {
  ASSERT_TRUE(MustAK("user"));
  ASSERT_TRUE(MustAK("machine", true));
  // The AK is in user scope and the request asks for machine scope. The call must fail without
  // recording "k", which the GetKey below confirms and which leaves the name free for the matching
  // request.
  auto mismatch = tpm_->AttestKey(base::Background(), "user", "k",
                                  {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(),
            "AttestKeyConfig.MachineKey=true does not match AK \"user\" scope (MachineKey=false); "
            "attested keys inherit their AK's scope");
  EXPECT_TRUE(base::Is(tpm_->GetKey(base::Background(), "k").error(), ErrNotFound));

  auto key = tpm_->AttestKey(base::Background(), "machine", "k",
                             {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_TRUE((*key)->MachineKey());
  // The provider keeps user and machine keys apart, so the key has to be found in the machine
  // scope and be absent from the user scope under the same name.
  if (Platform()) {
    EXPECT_TRUE(ProviderHasKey("app-k", true));
    EXPECT_FALSE(ProviderHasKey("app-k", false));
  }
  auto plain = tpm_->CreateKey(base::Background(), "p",
                               {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // Public() opens the key itself and returns none on failure, so a value here shows that the
  // machine scope is used for reading the key as well as for creating it.
  EXPECT_TRUE((*plain)->Public());
  if (Platform()) {
    EXPECT_TRUE(ProviderHasKey("app-p", true));
  }
}

// The AK "dev" and the key "x" stay in place throughout. The counts at the end rely on them, and
// on every refused request in between leaving no record.
TEST_P(KeyTest, EdgeCases) {
  ASSERT_TRUE(MustAK("dev"));
  auto key = tpm_->CreateKey(base::Background(), "x", {.Algorithm = "ECDSA", .Size = 256});
  ASSERT_TRUE(key.ok()) << key.error().Message();

  struct Case {
    std::string name;
    std::string algorithm;
    int size;
    std::string err;
  } cases[] = {
      // An existing name is refused before the parameters are looked at.
      {"x", "rsa", 0, "failed creating key \"x\": already exists"},
      {"y", "rsa", 2048, "invalid key creation parameters: unsupported algorithm \"rsa\""},
      {"y", "RSA", 3072,
       "invalid key creation parameters: 3072 bits RSA keys are (currently) not supported in "
       "klev-agent/crypto; maximum is 2048"},
      {"y", "RSA", 1024,
       "invalid key creation parameters: 1024 bits RSA keys are not supported; minimum is 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.algorithm);
    // The braces fill Algorithm and Size by position, which works for both config types because
    // they start with the same two fields. For AttestKey the qualifying data stays empty, and that
    // is allowed at creation.
    auto created = tpm_->CreateKey(base::Background(), c.name, {c.algorithm, c.size});
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().Message(), c.err);
    auto attested = tpm_->AttestKey(base::Background(), "dev", c.name, {c.algorithm, c.size});
    ASSERT_FALSE(attested.ok());
    std::string want = c.err;
    // Both calls share one table of messages. The first 31 characters, "invalid key creation
    // parameters", are swapped for the attestation wording and the detail after them is kept. The
    // "already exists" message has another beginning and is expected unchanged from both calls.
    if (want.starts_with("invalid key creation"))
      want.replace(0, 31, "invalid key attestation parameters");
    EXPECT_EQ(attested.error().Message(), want);
  }
  EXPECT_TRUE(base::Is(tpm_->CreateKey(base::Background(), "x", {"ECDSA", 256}).error(),
                       ErrExists));

  // A curve size of 224 gets past the parameter check and is refused by the creation step. The
  // message therefore begins with "failed creating key" instead of "invalid key creation
  // parameters", and the platform route adds its own prefix.
  auto p224 = tpm_->CreateKey(base::Background(), "y", {"ECDSA", 224});
  ASSERT_FALSE(p224.ok());
  EXPECT_EQ(p224.error().Message(),
            Platform() ? "failed creating key \"y\": pcp failed to mint application key: "
                         "unsupported ECDSA key size: 224"
                       : "failed creating key \"y\": unsupported ECDSA key size: 224");
  if (Platform()) {
    EXPECT_FALSE(ProviderHasKey("app-y", false));
  }

  auto noAK = tpm_->AttestKey(base::Background(), "nope", "z", {"ECDSA", 256});
  ASSERT_FALSE(noAK.ok());
  EXPECT_EQ(noAK.error().Message(), "failed getting AK \"nope\": not found");
  EXPECT_TRUE(base::Is(noAK.error(), ErrNotFound));

  // A plain key has no AK to certify it, so the call fails even though qualifying data is given.
  auto plainRecert = (*key)->Recertify(base::Background(), {.QualifyingData = {1}});
  ASSERT_FALSE(plainRecert.ok());
  EXPECT_EQ(plainRecert.error().Message(), "key \"x\" was not attested");
  auto attested = tpm_->AttestKey(base::Background(), "dev", "", {"ECDSA", 256});
  ASSERT_TRUE(attested.ok()) << attested.error().Message();
  EXPECT_TRUE(std::regex_match((*attested)->Name(), std::regex("[0-9a-f]{10}")));
  // Empty qualifying data is accepted when a key is attested but refused when it is recertified.
  auto empty = (*attested)->Recertify(base::Background(), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "qualifying data required");

  auto missing = tpm_->DeleteKey(base::Background(), "nope");
  EXPECT_EQ(missing.Message(), "failed getting key \"nope\": not found");
  EXPECT_TRUE(base::Is(missing, ErrNotFound));
  EXPECT_EQ(tpm_->GetKey(base::Background(), "nope").error().Message(),
            "failed getting key \"nope\": not found");

  // The two keys are "x" and the attested one with the generated name; "y" and "z" were refused.
  // Just the attested one counts against the AK below.
  auto list = tpm_->ListKeys(base::Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);

  // The AK cannot go while its key is recorded.
  EXPECT_EQ(tpm_->DeleteAK(base::Background(), "dev").Message(),
            "failed deleting AK \"dev\" because 1 key(s) exist that were attested by it");
}

TEST_P(KeyTest, CertificateChain) {
  auto key = tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  keys::PublicKey pub = (*key)->Public();
  ASSERT_TRUE(pub);
  // The certificate is made for an unrelated key, so its leaf does not match. The key is then read
  // again from the store, since the Key object in hand is a snapshot and would not show what was
  // written.
  base::Error wrong = (*key)->SetCertificateChain(
      base::Background(), {testing::CertificateFor(testing::NewSoftwareKey())});
  EXPECT_EQ(wrong.Message(), "public key does not match the leaf certificate public key");
  auto unchanged = tpm_->GetKey(base::Background(), "web");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_TRUE((*unchanged)->CertificateChain().empty());
  // A null certificate has to be turned into an error before its public key is read.
  EXPECT_EQ((*key)->SetCertificateChain(base::Background(), {nullptr}).Message(),
            "unexpected type for certificate public key: <nil>");

  attest::Certificate leaf = testing::CertificateFor(pub);
  ASSERT_FALSE((*key)->SetCertificateChain(base::Background(), {leaf}));
  auto read = tpm_->GetKey(base::Background(), "web");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ((*read)->CertificateChain().size(), 1u);
  // X509_cmp returns 0 for equal certificates. The left side has been through the store, so this
  // checks the encoding in both directions.
  EXPECT_EQ(X509_cmp((*read)->Certificate().get(), leaf.get()), 0);
  auto json = (*read)->MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"re(","chain":[")re"), std::string::npos);
  // Clearing goes through the first Key object, while the one in "read" still holds the old chain.
  // The check below therefore fetches the record anew.
  ASSERT_FALSE((*key)->SetCertificateChain(base::Background(), {}));
  EXPECT_TRUE((*tpm_->GetKey(base::Background(), "web"))->CertificateChain().empty());
}

TEST_P(KeyTest, ExportSignsWithOpenSSL) {
  auto key = tpm_->CreateKey(base::Background(), "web", {"ECDSA", 256});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto attestedAK = MustAK("dev");
  ASSERT_TRUE(attestedAK);
  auto attested = tpm_->AttestKey(base::Background(), "dev", "att", {"RSA", 2048});
  ASSERT_TRUE(attested.ok()) << attested.error().Message();
  for (const std::shared_ptr<Key>& k : {*key, *attested}) {
    SCOPED_TRACE(k->Name());
    auto tss2 = k->ToTSS2(base::Background());
    // The platform route cannot hand out the key's blobs, so the export has to fail with this
    // error for plain and attested keys alike, and there is nothing to sign with.
    if (Platform()) {
      ASSERT_FALSE(tss2.ok());
      EXPECT_EQ(tss2.error().Message(), "failed getting key blobs: not implemented");
      continue;
    }
    ASSERT_TRUE(tss2.ok()) << tss2.error().Message();
    auto pem = tss2::EncodeToMemory(&*tss2);
    ASSERT_TRUE(pem.ok());
    auto keyFile = Write(k->Name() + ".tss2", *pem);
    auto pubFile = Write(k->Name() + ".pub.pem", testing::PEM(k->Public()));
    // The input is 32 bytes, the length of a SHA-256 digest, because pkeyutl signs it as a
    // finished digest. The digest:sha256 option names the hash it stands for.
    Bytes digest(32, 0x5A);
    auto digestFile = Write("digest.bin", digest);
    auto sigFile = dir_ / (k->Name() + ".sig");
    // The tpm2 provider runs in a separate process and finds its TPM through this variable. It has
    // to be the same software TPM, as the exported key can be loaded only under the parent it was
    // made with.
    std::map<std::string, std::string> env{{"TPM2OPENSSL_TCTI", swtpm_->TCTI()}};
    auto sign = tpmtest::Run({"openssl", "pkeyutl", "-provider", "tpm2", "-provider", "default",
                              "-sign", "-inkey", keyFile.string(), "-in", digestFile.string(), "-pkeyopt",
                              "digest:sha256",
                              "-out", sigFile.string()},
                             env);
    ASSERT_TRUE(sign.ok());
    ASSERT_EQ(sign->exitCode, 0) << sign->err;
    // Verification uses the public key file alone, without the tpm2 provider, so the signature is
    // judged independently of the TPM that made it.
    auto verify = tpmtest::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                pubFile.string(), "-in", digestFile.string(), "-pkeyopt", "digest:sha256", "-sigfile",
                                sigFile.string()});
    ASSERT_TRUE(verify.ok());
    EXPECT_EQ(verify->exitCode, 0) << verify->out << verify->err;
  }
}

// A store that refuses to add records.
class RefusingStore final : public storage::TPMStore {
 public:
  // The flag picks the step that fails. With false, AddKey fails with "disk full" and nothing
  // reaches the inner store; with true, AddKey goes through and Persist fails with "sync failed".
  explicit RefusingStore(std::shared_ptr<storage::TPMStore> inner, bool persist)
      : inner_(std::move(inner)), persist_(persist) {}
  base::Error AddAK(const storage::AK& a) override { return inner_->AddAK(a); }
  base::Error AddKey(const storage::Key& k) override {
    if (!persist_) return base::New("disk full");
    return inner_->AddKey(k);
  }
  base::Error DeleteAK(const std::string& n) override { return inner_->DeleteAK(n); }
  base::Error DeleteKey(const std::string& n) override { return inner_->DeleteKey(n); }
  base::Result<storage::AK> GetAK(const std::string& n) override { return inner_->GetAK(n); }
  base::Result<storage::Key> GetKey(const std::string& n) override { return inner_->GetKey(n); }
  std::vector<std::string> ListAKNames() override { return inner_->ListAKNames(); }
  base::Result<std::vector<storage::AK>> ListAKs() override { return inner_->ListAKs(); }
  std::vector<std::string> ListKeyNames() override { return inner_->ListKeyNames(); }
  base::Result<std::vector<storage::Key>> ListKeys() override { return inner_->ListKeys(); }
  base::Error Load() override { return inner_->Load(); }
  // In the true case the record is already in the inner store when this fails, so the caller has
  // to take it out again.
  base::Error Persist() override { return persist_ ? base::New("sync failed") : base::Error{}; }
  base::Error UpdateAK(const storage::AK& a) override { return inner_->UpdateAK(a); }
  base::Error UpdateKey(const storage::Key& k) override { return inner_->UpdateKey(k); }

 private:
  std::shared_ptr<storage::TPMStore> inner_;
  bool persist_;
};

TEST_P(KeyTest, FailedRecordsLeaveNoProviderKey) {
  ASSERT_TRUE(MustAK("dev"));
  for (bool persistFails : {false, true}) {
    SCOPED_TRACE(persistFails);
    // The wrapper sits on the store that tpm_ uses. The new handle can thus find the AK "dev", and
    // tpm_ can see whether a failed creation left a record.
    auto refusing = MustNew({WithStore(std::make_shared<RefusingStore>(store_, persistFails))});
    auto plain = refusing->CreateKey(base::Background(), "p", {"ECDSA", 256});
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().Message(),
              persistFails ? "failed persisting key \"p\" to storage: sync failed"
                           : "failed adding key \"p\" to storage: disk full");
    auto attested = refusing->AttestKey(base::Background(), "dev", "a", {"ECDSA", 256});
    ASSERT_FALSE(attested.ok());
    EXPECT_EQ(attested.error().Message(), persistFails
                                              ? "failed persisting key \"a\": sync failed"
                                              : "failed adding key \"a\" to storage: disk full");
    if (Platform()) {
      EXPECT_FALSE(ProviderHasKey("app-p", false));
      EXPECT_FALSE(ProviderHasKey("app-a", false));
    }
    // This matters most in the second round, where the record had been added before the failure.
    EXPECT_TRUE(base::Is(tpm_->GetKey(base::Background(), "p").error(), ErrNotFound));
  }
  // The names are free again.
  EXPECT_TRUE(tpm_->CreateKey(base::Background(), "p", {"ECDSA", 256}).ok());
  EXPECT_TRUE(tpm_->AttestKey(base::Background(), "dev", "a", {"ECDSA", 256}).ok());

  if (!Platform()) return;
  // The provider key is removed without the handle knowing, so DeleteKey finds the record but
  // cannot delete the key behind it. It must report a PartialDeleteError that names the key and
  // wraps the cause, and still remove the record.
  ASSERT_TRUE(DeleteProviderKey("app-p", false));
  base::Error partial = tpm_->DeleteKey(base::Background(), "p");
  auto* p = base::As<PartialDeleteError>(partial);
  ASSERT_NE(p, nullptr) << partial.Message();
  EXPECT_EQ(p->Name, "p");
  EXPECT_TRUE(base::Is(partial, p->Underlying));
  EXPECT_TRUE(base::Is(tpm_->GetKey(base::Background(), "p").error(), ErrNotFound));
}

// A provider key that exists already is a creation error like any other:
// it is not reported as an existing key.
class PlatformKeyTest : public KeyTest {};

// Makes a provider key directly under the name the handle would use for "taken", with no record in
// the store. Finalizing makes it persistent, so it outlives the handles freed below.
TEST_P(PlatformKeyTest, ExistingProviderKeyIsACreationError) {
  ncrypt::NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(ncrypt::NCryptOpenStorageProvider(&prov, ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, 0), 0u);
  ncrypt::NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(ncrypt::NCryptCreatePersistedKey(prov, &key, ncrypt::NCRYPT_ECDSA_P256_ALGORITHM,
                                             u"app-taken", 0, 0),
            0u);
  ASSERT_EQ(ncrypt::NCryptFinalizeKey(key, 0), 0u);
  ncrypt::NCryptFreeObject(key);
  ncrypt::NCryptFreeObject(prov);

  auto created = tpm_->CreateKey(base::Background(), "taken", {"ECDSA", 256});
  ASSERT_FALSE(created.ok());
  std::string msg = created.error().Message();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // system's own text after the code is left open.
  EXPECT_EQ(msg.rfind("failed creating key \"taken\": pcp failed to mint application key: "
                      "NCryptCreatePersistedKey returned 8009000F: ",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find("NCrypt persisted key already exists"), std::string::npos);
  // ErrExists stands for a name already in the handle's store, so a collision inside the provider
  // must not match it.
  EXPECT_FALSE(base::Is(created.error(), ErrExists));
  EXPECT_TRUE(base::Is(tpm_->GetKey(base::Background(), "taken").error(), ErrNotFound));
}

// Provider keys exist on the platform route only.
INSTANTIATE_TEST_SUITE_P(Platform, PlatformKeyTest, ::testing::Values(Route::kPlatform),
                         testing::RouteName);
// Each KeyTest case runs once per route. Deriving PlatformKeyTest from KeyTest shares the fixture
// but does not run these cases again, because gtest ties a TEST_P to the suite it names.
INSTANTIATE_TEST_SUITE_P(Routes, KeyTest, ::testing::Values(Route::kSocket, Route::kPlatform),
                         testing::RouteName);

}  // namespace
}  // namespace klev::tpm
