// The endpoint key factory over the credential store with a software TPM
// as the platform's TPM and the key storage in a temporary folder: keys by
// protection and type, reuse, replacement, the attested-key refusal and
// the vanished-container repairs, checked against the log records.
#include "internal/platform/cryptoutil/signer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/pemutil/pemutil.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/kms/testing_test.h"
#include "internal/platform/platform.h"
#include "internal/platform/platform_testing.h"

namespace klev::cryptoutil {
namespace signer_test {
namespace {

namespace fs = std::filesystem;
using apiv1::SignatureAlgorithm;
using platformkms::testing::LogCapture;

// Leaves key_info absent when both protection and type are unspecified, so such an endpoint takes
// the factory's path for a missing message. If either one is given, both fields are set: HARDWARE
// with no type carries a key_info whose type is still zero.
corvane::Endpoint MakeEndpoint(std::string name, corvane::KeyProtection protection,
                               corvane::KeyType type = corvane::KEY_TYPE_UNSPECIFIED) {
  corvane::Endpoint e;
  e.set_name(std::move(name));
  if (protection != corvane::KEY_PROTECTION_UNSPECIFIED || type != corvane::KEY_TYPE_UNSPECIFIED) {
    e.mutable_key_info()->set_protection(protection);
    e.mutable_key_info()->set_type(type);
  }
  return e;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Shared ground for the factory tests: one store, its TPM and one log capture are bound into ctx_,
// and tests derive narrower contexts from it or build their own from log_.ctx to leave a part out.
// The assertions read what the factory did from three sides: the returned signer, the records in
// the TPM and the captured log text.
class SignerTest : public platformkms::testing::PlatformTPMTest {
 protected:
  void SetUp() override {
    PlatformTPMTest::SetUp();
    auto k = platformkms::New(log_.ctx, StorageURI());
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty store_.
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
    ctx_ = NewKeyManagerContext(NewTPMContext(log_.ctx, store_->TPM()), store_);
  }
  void TearDown() override {
    store_.reset();
    PlatformTPMTest::TearDown();
  }

  // Fails the test without ending it and returns null on an error, so callers assert on the
  // pointer before they use it. The streamed operands are evaluated only on failure, which keeps
  // error() from being asked of a good result.
  std::shared_ptr<keys::Signer> Must(const base::Context& ctx, const corvane::Endpoint& e) {
    auto s = CreateSigner(ctx, e);
    EXPECT_TRUE(s.ok()) << s.error().Message() << "\n" << log_.Text();
    return s.ok() ? *s : nullptr;
  }
  // Lists what the TPM holds on record, in the order ListKeys gives. Software and in-memory keys
  // do not show up here, so an empty list proves that a call made nothing in the TPM.
  std::vector<std::string> KeyNames() {
    std::vector<std::string> out;
    auto keys = store_->TPM()->ListKeys(base::Background());
    EXPECT_TRUE(keys.ok());
    if (keys.ok())
      for (const auto& k : *keys) out.push_back(k->Name());
    return out;
  }
  // The provider keeps machine keys below ProgramData and user keys below LocalAppData, so one
  // scope can be emptied without touching the other.
  fs::path PCPFolder(bool machine) const {
    return (machine ? env_->ProgramData() : env_->LocalAppData()) / "kestrilon-platform" / "keys" /
           "Microsoft Platform Crypto Provider";
  }
  // Removes the provider's key blobs behind the store's back.
  void VanishContainers(bool machine) {
    // With an error code the iterator does not throw on a missing folder but equals the end at
    // once. The loop is then skipped, n stays 0 and the assertion below reports the path.
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(PCPFolder(machine), ec)) {
      // Only the provider's side goes; the TPM record naming the container stays, which is the
      // state the repair tests need.
      fs::remove_all(e.path());
      ++n;
    }
    ASSERT_GT(n, 0u) << PCPFolder(machine);
  }

  // Declared first and so destroyed last: the store and the context below were both made from its
  // ctx.
  LogCapture log_;
  std::shared_ptr<platformkms::KMS> store_;
  base::Context ctx_;
};

TEST_F(SignerTest, UnspecifiedKeyOfTheSystemUserIsAMachineTPMKey) {
  // The default key scope depends on who runs the process. The "key-scope=machine" names expected
  // below hold only for the system user.
  ASSERT_TRUE(platform::IsSystemUser());
  auto signer = Must(ctx_, MakeEndpoint("web", corvane::KEY_PROTECTION_UNSPECIFIED));
  ASSERT_TRUE(signer);
  // The concrete type tells where the key lives: a TPM key comes back as this marshaller, an
  // in-memory one as PrivateKeyMarshaller, and a key from the software key storage as no
  // marshaller.
  auto* m = dynamic_cast<tpmSignerMarshaller*>(signer.get());
  ASSERT_NE(m, nullptr);
  // An unspecified type means RSA 2048 for a TPM key, whereas in memory and in the software key
  // storage it means ECDSA P-256.
  EXPECT_EQ(signer->Public().Type(), keys::KeyType::kRSA);
  EXPECT_EQ(signer->Public().Bits(), 2048);
  EXPECT_TRUE(m->key()->MachineKey());
  EXPECT_NE(log_.Text().find("creating key; no existing key found logger=cryptoutil "
                             "name=\"kms:key-scope=machine;name=web\" want.algorithm=RSA "
                             "want.bits=2048"),
            std::string::npos)
      << log_.Text();

  // The key signs, and its key file is the record.
  auto digest = keys::Digest(keys::Hash::kSHA256, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(digest.ok());
  auto sig = signer->Sign(*digest, {});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // Verify returns an error, so false here means that the signature is good.
  EXPECT_FALSE(signer->Public().Verify(*digest, *sig, {}));
  auto file = m->Marshal(base::Background(), corvane::X509, corvane::DEFAULT);
  ASSERT_TRUE(file.ok());
  auto record = m->key()->MarshalJSON();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), file->size()), *record);

  // Asked again: reused, logged at debug level only.
  LogCapture again;
  // The same TPM and store under a second log capture, so that the creation records of the first
  // call do not enter the count below.
  auto ctx = NewKeyManagerContext(NewTPMContext(again.ctx, store_->TPM()), store_);
  auto reused = Must(ctx, MakeEndpoint("web", corvane::KEY_PROTECTION_UNSPECIFIED));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->Public().Equal(signer->Public()));
  // Exactly one record from the factory: a warning or a creation record beside the reuse line
  // would make it two.
  EXPECT_EQ(Count(again.Text(), "logger=cryptoutil"), 1u) << again.Text();
  EXPECT_NE(again.Text().find("DBG reusing existing key logger=cryptoutil "
                              "name=\"kms:key-scope=machine;name=web\""),
            std::string::npos)
      << again.Text();
  EXPECT_EQ(KeyNames(), std::vector<std::string>{"web"});
}

TEST_F(SignerTest, WithoutTPM) {
  // Built from log_.ctx and not from ctx_, so the key manager is present and just the TPM is
  // missing. That alone must decide between an in-memory key and an error.
  auto ctx = NewKeyManagerContext(log_.ctx, store_);
  // An empty error marks a row that must yield a signer, and only then do want and bits count. The
  // enum has two similar attested-with-fallback values that behave differently:
  // KEY_PROTECTION_HARDWARE_ATTESTED_WITH_SOFTWARE_FALLBACK gives an in-memory key, while
  // HARDWARE_ATTESTED_WITH_FALLBACK is refused just like HARDWARE_ATTESTED.
  struct Case {
    corvane::KeyProtection protection;
    corvane::KeyType type;
    std::string error;
    keys::KeyType want = keys::KeyType::kUnknown;
    int bits = 0;
  } cases[] = {
      {corvane::KEY_PROTECTION_UNSPECIFIED, corvane::KEY_TYPE_UNSPECIFIED, "", keys::KeyType::kECDSA, 256},
      {corvane::HARDWARE_WITH_FALLBACK, corvane::RSA_3072, "", keys::KeyType::kRSA, 3072},
      {corvane::KEY_PROTECTION_HARDWARE_WITH_SOFTWARE_FALLBACK, corvane::ECDSA_P384, "",
       keys::KeyType::kECDSA, 384},
      {corvane::KEY_PROTECTION_HARDWARE_ATTESTED_WITH_SOFTWARE_FALLBACK, corvane::ED25519, "",
       keys::KeyType::kEd25519, 253},
      {corvane::HARDWARE, corvane::KEY_TYPE_UNSPECIFIED, "platform: tpm is not configured"},
      {corvane::HARDWARE_ATTESTED, corvane::KEY_TYPE_UNSPECIFIED,
       "platform: hardware attested keys not implemented"},
      {corvane::HARDWARE_ATTESTED_WITH_FALLBACK, corvane::KEY_TYPE_UNSPECIFIED,
       "platform: hardware attested keys not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protection) + "/" + std::to_string(c.type));
    auto s = CreateSigner(ctx, MakeEndpoint("mem", c.protection, c.type));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto* m = dynamic_cast<PrivateKeyMarshaller*>(s->get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((*s)->Public().Type(), c.want);
    if (c.want != keys::KeyType::kEd25519) {
      EXPECT_EQ((*s)->Public().Bits(), c.bits);
    }
  }
  // Asks the store's own TPM, which the context did not carry: the key manager that was in the
  // context must not have been used to make a key there.
  EXPECT_TRUE(KeyNames().empty());
}

TEST_F(SignerTest, TPMRefusesEd25519BeforeAskingAnyone) {
  auto s = CreateSigner(ctx_, MakeEndpoint("ed", corvane::HARDWARE, corvane::ED25519));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "platform: tpm does not support Ed25519 keys");
  // The whole log is searched, so neither a reuse nor a creation record was written: the type is
  // refused before a key is looked up.
  EXPECT_EQ(log_.Text().find("cryptoutil"), std::string::npos) << log_.Text();
  EXPECT_TRUE(KeyNames().empty());
}

TEST_F(SignerTest, MismatchingKeyIsRecreatedUnlessAttested) {
  // The software TPM makes no RSA keys above 2048 bits: ECDSA to RSA.
  auto first = Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_TRUE(first);
  // Same endpoint name, other type: the P-256 key found under "web" fails the match against RSA
  // 2048 and is replaced.
  auto second = Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::RSA_2048));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Public().Bits(), 2048);
  EXPECT_NE(log_.Text().find("WRN recreating key; existing key does not match the "
                             "requested type logger=cryptoutil "
                             "name=\"kms:key-scope=machine;name=web\" want.algorithm=RSA "
                             "want.bits=2048 got.algorithm=ECDSA got.bits=256"),
            std::string::npos)
      << log_.Text();
  // Still one name, so the old key was removed and not left beside the new one.
  EXPECT_EQ(KeyNames(), std::vector<std::string>{"web"});

  // An attested key keeps its name.
  auto t = store_->TPM();
  // The attestation key must exist first, as AttestKey refers to it by name. Both keys are made as
  // machine keys, the scope in which ctx_ will look for "vpn".
  ASSERT_TRUE(t->CreateAKWithConfig(base::Background(), "ak", {.MachineKey = true}).ok());
  auto attested = t->AttestKey(base::Background(), "ak", "vpn",
                               {.Algorithm = "ECDSA", .Size = 256, .MachineKey = true});
  ASSERT_TRUE(attested.ok()) << attested.error().Message();
  // Kept from before the refused call, to show afterwards that the key was neither deleted nor
  // made anew under the same name.
  keys::PublicKey before = (*attested)->Public();
  auto refused = CreateSigner(ctx_, MakeEndpoint("vpn", corvane::HARDWARE, corvane::RSA_2048));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "platform: refusing to replace key \"vpn\": the name is held by an attested key");
  EXPECT_NE(log_.Text().find("WRN refusing to recreate key; existing key does not "
                             "match the requested type logger=cryptoutil"),
            std::string::npos);
  // Read from the TPM again and not from the earlier handle, which would give the old public key
  // even if the record had been replaced.
  auto still = t->GetKey(base::Background(), "vpn");
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE((*still)->Public().Equal(before));
  // Matching, it is simply used.
  auto used = Must(ctx_, MakeEndpoint("vpn", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->Public().Equal(before));
}

TEST_F(SignerTest, VanishedContainerIsRepairedOnlyForUserRecords) {
  // A machine key whose container is gone stays as it is.
  ASSERT_TRUE(Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256)));
  VanishContainers(true);
  // The request matches the lost key in type and size, so the vanished container is the only
  // reason for the failure.
  auto left = CreateSigner(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_FALSE(left.ok());
  EXPECT_NE(left.error().Message().find("NTE_BAD_KEYSET"), std::string::npos)
      << left.error().Message();
  EXPECT_NE(log_.Text().find("endpoint key container is gone, and the record naming it is "
                             "not one this process can prove gone; leaving it in place "
                             "logger=cryptoutil name=\"kms:key-scope=machine;name=web\" "
                             "want.algorithm=ECDSA want.bits=256 record.scope=machine "
                             "record.found=true"),
            std::string::npos)
      << log_.Text();
  // The record outlives the failed call. Dropping it would let the next call mint a new key, which
  // no longer fits a certificate issued for the old one.
  EXPECT_EQ(KeyNames(), std::vector<std::string>{"web"});

  // A user key is minted again under the same name.
  auto user = NewKeyScopeContext(ctx_, "user");
  auto first = Must(user, MakeEndpoint("vpn", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_TRUE(first);
  // Empties just the user folder; the container belonging to "vpn" lies there because of the user
  // scope in the context.
  VanishContainers(false);
  auto again = Must(user, MakeEndpoint("vpn", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_TRUE(again);
  // A different public key proves that a new key was minted, as the old private part went with its
  // container.
  EXPECT_FALSE(again->Public().Equal(first->Public()));
  EXPECT_NE(log_.Text().find("endpoint key record exists but its container is gone; removing "
                             "the record and minting a new key under the same name, which "
                             "re-issues the endpoint's certificate logger=cryptoutil "
                             "name=\"kms:key-scope=user;name=vpn\""),
            std::string::npos)
      << log_.Text();
}

TEST_F(SignerTest, KeyScopeMismatchOnlyWarns) {
  ASSERT_TRUE(Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256)));
  // Only the scope changes; TPM, store and log are those of ctx_, so the machine key made above is
  // within reach.
  auto user = NewKeyScopeContext(ctx_, "user");
  // The store finds the machine key under the user-scope name; its record
  // says machine, which is reported and left alone.
  auto s = Must(user, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256));
  ASSERT_TRUE(s);
  EXPECT_NE(log_.Text().find("WRN endpoint key is in a different keyset than this process asked "
                             "for; its certificate and its key are in different scopes, and "
                             "renewals will not move it. A reset re-creates the key in the right "
                             "keyset logger=cryptoutil endpoint.name=web want=user got=machine"),
            std::string::npos)
      << log_.Text();
  // The record is read back to show that the warning is all that happens: the key is not moved to
  // the user keyset.
  auto record = store_->TPM()->GetKey(base::Background(), "web");
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE((*record)->MachineKey());
}

TEST_F(SignerTest, OrphanedPlatformCryptoProviderContainerIsDeleted) {
  // A key without its TPM record: the provider's container is deleted
  // before a new key is made.
  ASSERT_TRUE(Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256)));
  // The reverse of VanishContainers: the TPM's record file goes and the provider's container
  // stays. The factory then finds no key for "web" but does find the leftover container, whose
  // name has "app-" in front of the key name: "app-web".
  fs::remove(dir_ / "keys" / "key-web.tpmobj");
  ASSERT_TRUE(Must(ctx_, MakeEndpoint("web", corvane::HARDWARE, corvane::ECDSA_P256)));
  EXPECT_NE(log_.Text().find("deleting PCP key with no TPM storage record logger=cryptoutil "
                             "name=\"kms:key-scope=machine;name=web\" pcp.key=app-web"),
            std::string::npos)
      << log_.Text();

  // "ak-" names are probed as they are.
  ASSERT_TRUE(Must(ctx_, MakeEndpoint("ak-x", corvane::HARDWARE, corvane::ECDSA_P256)));
  EXPECT_NE(log_.Text().find("name=\"kms:key-scope=machine;name=ak-x\" want.algorithm=ECDSA "
                             "want.bits=256"),
            std::string::npos)
      << log_.Text();
}

TEST_F(SignerTest, StoreKeyIsNoMarshaller) {
  auto s = Must(ctx_, MakeEndpoint("soft", corvane::NONE));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Public().Curve(), "P-256");
  EXPECT_FALSE(AsSignerMarshaller(s).second);
  // Naming P-256 outright matches the key that the unspecified type produced, so it is reused.
  auto again = Must(ctx_, MakeEndpoint("soft", corvane::NONE, corvane::ECDSA_P256));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Public().Equal(s->Public()));
  auto rsa = Must(ctx_, MakeEndpoint("soft", corvane::NONE, corvane::RSA_2048));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->Public().Bits(), 2048);
  // Here the algorithm agrees and only the size differs, 2048 against 3072, which is enough to
  // have the key made again. The log line checked below belongs to this step, as its got.algorithm
  // is RSA; the step before replaced an ECDSA key.
  auto rsa3072 = Must(ctx_, MakeEndpoint("soft", corvane::NONE, corvane::RSA_3072));
  ASSERT_TRUE(rsa3072);
  EXPECT_EQ(rsa3072->Public().Bits(), 3072);
  EXPECT_NE(log_.Text().find("WRN recreating key; existing key does not match the requested type "
                             "logger=cryptoutil name=\"capi:key=soft;"
                             "provider=Microsoft+Software+Key+Storage+Provider;store=My;"
                             "store-location=user\" want.algorithm=RSA want.bits=3072 "
                             "got.algorithm=RSA got.bits=2048"),
            std::string::npos)
      << log_.Text();
  // The software key storage has no Ed25519 keys; its error comes through.
  auto ed = CreateSigner(ctx_, MakeEndpoint("soft-ed", corvane::NONE, corvane::ED25519));
  ASSERT_FALSE(ed.ok());
  EXPECT_EQ(ed.error().Message(), "unsupported algorithm Ed25519");
  // Protection NONE stays out of the TPM although the context offers one.
  EXPECT_TRUE(KeyNames().empty());
}

// A key name in the context gives a key of its own under that name, in the
// software key storage and in the TPM alike; without one the endpoint's
// name still names the key.
TEST_F(SignerTest, KeyNameInTheContextNamesAKeyOfItsOwn) {
  for (auto protection : {corvane::NONE, corvane::HARDWARE}) {
    SCOPED_TRACE(corvane::KeyProtection_Name(protection));
    // One endpoint serves all calls, so the key name in the context is the only thing that can
    // tell the keys apart.
    const auto e = MakeEndpoint("named", protection, corvane::ECDSA_P256);
    auto machine = Must(ctx_, e);
    auto alice = Must(NewKeyNameContext(ctx_, "named@S-1-22-1-1001"), e);
    auto bob = Must(NewKeyNameContext(ctx_, "named@S-1-22-1-1002"), e);
    ASSERT_TRUE(machine && alice && bob);
    EXPECT_FALSE(alice->Public().Equal(machine->Public()));
    EXPECT_FALSE(alice->Public().Equal(bob->Public()));
    EXPECT_FALSE(bob->Public().Equal(machine->Public()));
    // Each is found again under its own name.
    auto again = Must(NewKeyNameContext(ctx_, "named@S-1-22-1-1001"), e);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Public().Equal(alice->Public()));
    // Asked last, after the named keys exist, to show that they have not displaced the key under
    // the endpoint's own name.
    auto machineAgain = Must(ctx_, e);
    ASSERT_TRUE(machineAgain);
    EXPECT_TRUE(machineAgain->Public().Equal(machine->Public()));
  }
  // These three records come from the HARDWARE pass alone, since the NONE pass leaves nothing in
  // the TPM. Sorting removes the dependence on listing order; "named" comes first because it is a
  // prefix of the others.
  auto names = KeyNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"named", "named@S-1-22-1-1001", "named@S-1-22-1-1002"}));
}

TEST_F(SignerTest, OwnTPMKeyManagerWithoutOneInTheContext) {
  // Has a TPM but no key manager, so the factory has to open one of its own from the device and
  // the storage directory given here. The log shows which way was taken: the key name starts with
  // "tpmkms:" where the store's starts with "kms:".
  auto ctx = newTPMStorageDirectoryContext(
      newTPMDeviceContext(NewTPMContext(log_.ctx, store_->TPM()), swtpm_->TCTI()),
      (dir_ / "keys").string());
  auto signer = Must(ctx, MakeEndpoint("own", corvane::HARDWARE, corvane::ECDSA_P384));
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Public().Curve(), "P-384");
  EXPECT_NE(log_.Text().find("name=\"tpmkms:key-scope=machine;name=own\""), std::string::npos)
      << log_.Text();
  auto* m = dynamic_cast<tpmSignerMarshaller*>(signer.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->key()->Name(), "own");
  auto digest = keys::Digest(keys::Hash::kSHA384, std::vector<uint8_t>{4, 5, 6});
  ASSERT_TRUE(digest.ok());
  // The hash is passed to both Sign and Verify and has to agree with the digest, which is SHA-384
  // here to go with the P-384 key.
  auto sig = signer->Sign(*digest, {.hash = keys::Hash::kSHA384});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_FALSE(signer->Public().Verify(*digest, *sig, {.hash = keys::Hash::kSHA384}));

}

TEST(KeyMatchesTest, Table) {
  platform::testing::TempDir dir;
  // Makes a real key with openssl and returns its public half. The file name joins the argument
  // count and the last argument, for example "k2ED25519", which keeps the three keys apart. If
  // reading fails or the file holds something other than a private key, an empty public key comes
  // back.
  auto gen = [&](const std::vector<std::string>& args) {
    std::string path = dir.Path("k" + std::to_string(args.size()) + args.back());
    std::vector<std::string> argv{"openssl", "genpkey", "-quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-out", path});
    EXPECT_TRUE(platform::testing::Run(argv).Exited0());
    auto key = pemutil::Read(path);
    EXPECT_TRUE(key.ok());
    auto* s = key.ok() ? std::get_if<std::shared_ptr<keys::Signer>>(&*key) : nullptr;
    return s ? (*s)->Public() : keys::PublicKey();
  };
  keys::PublicKey rsa2047 = gen({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2047"});
  keys::PublicKey p384 = gen({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
  keys::PublicKey ed = gen({"-algorithm", "ED25519"});
  // An empty key converts to false, so a failed generation stops here and does not pass as a
  // mismatch further down.
  ASSERT_TRUE(rsa2047 && p384 && ed);
  EXPECT_EQ(rsa2047.Bits(), 2047);
  // 2047 bits fill 256 bytes, and 256 times 8 is 2048. The same rounding makes the next check
  // fail: the key counts as 2048, which is not the 2047 asked for.
  EXPECT_TRUE(keyMatches(rsa2047, SignatureAlgorithm::kSHA256WithRSA, 2048));
  EXPECT_FALSE(keyMatches(rsa2047, SignatureAlgorithm::kSHA256WithRSA, 2047));
  // The size fits, so it is the algorithm that decides: this RSA key matches the SHA-256 variant
  // and not the SHA-384 one.
  EXPECT_FALSE(keyMatches(rsa2047, SignatureAlgorithm::kSHA384WithRSA, 2048));
  // For elliptic curves the algorithm alone fixes the curve, P-384 for ECDSA with SHA-384, and the
  // size is passed as 0.
  EXPECT_TRUE(keyMatches(p384, SignatureAlgorithm::kECDSAWithSHA384, 0));
  EXPECT_FALSE(keyMatches(p384, SignatureAlgorithm::kECDSAWithSHA256, 0));
  EXPECT_TRUE(keyMatches(ed, SignatureAlgorithm::kPureEd25519, 0));
  EXPECT_FALSE(keyMatches(ed, SignatureAlgorithm::kECDSAWithSHA256, 0));
  // A public key that holds nothing matches no request, so a caller without a key gets false and
  // not a crash.
  EXPECT_FALSE(keyMatches(keys::PublicKey(), SignatureAlgorithm::kPureEd25519, 0));
}

}  // namespace
}  // namespace signer_test
}  // namespace klev::cryptoutil
