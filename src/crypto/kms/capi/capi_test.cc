// The key half of the CNG key manager on the software provider, with the
// openssl command line verifying its signatures, and the failure ways of
// the key-storage calls through a replaced procedure table.
#include "crypto/kms/capi/capi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <functional>

#include "crypto/kms/kms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/x509/x509.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::capi {
namespace capi_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SA = apiv1::SignatureAlgorithm;

// The fixture gives each test a fresh folder tree and a manager opened with empty options. SetUp
// must succeed before a test body uses km_, so a failure in New stops there with its message and
// km_ is not dereferenced.
class CAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    auto km = New({}, {});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    km_ = *km;
  }
  // The table set with ReplaceProcs outlives a single test, so it is reset here even for tests
  // that leave it alone. Members are destroyed after TearDown, which means km_ is released with
  // the table already reset.
  void TearDown() override { ReplaceProcs(nullptr); }

  // The public key as a PEM file for openssl.
  fs::path PEM(const keys::PublicKey& pub, const std::string& name) {
    // A failed encoding is reported with EXPECT rather than ASSERT because the helper returns a
    // value, and the ASSERT macros need a void function.
    auto der = pub.MarshalPKIX();
    EXPECT_TRUE(der.ok());
    fs::path p = work_ / name;
    std::string pem = x509::EncodePEM("PUBLIC KEY", *der);
    ncrypt::testing::WriteFile(p, Bytes(pem.begin(), pem.end()));
    return p;
  }

  // The key files of the software provider in a scope.
  size_t KeyFiles(bool machine) {
    fs::path dir = ncrypt::testing::KeyFolder(folders_, machine);
    // The folder may not exist before the first key is written in that scope. directory_iterator
    // throws on a missing path, so the absence is counted as zero keys.
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    // The comparison adds 1 for a .key file and 0 for another entry, so other files in the folder
    // do not change the count.
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".key";
    return n;
  }

  // Declaration order matters here: work_ is initialised from folders_.root(), so folders_ has to
  // come first. Destruction runs the other way, so km_ is released while the temporary folders
  // still exist.
  certstore::testing::TempFolders folders_;
  fs::path work_ = folders_.root() / "work";
  std::shared_ptr<CAPIKMS> km_;
};

// Each key is created, read back by name, compared with the exported public blob and used for
// signatures that openssl checks against the PEM of the same key. An error in naming, blob
// decoding or signature encoding thus shows up against an independent reading.
TEST_F(CAPITest, KeysAreCreatedFoundAndSignForOpenSSL) {
  struct Case {
    SA alg;
    int bits;
    // An empty curve marks the RSA row. The later tests of *c.curve look at the first character,
    // which is the terminator for that row and 'P' for the others.
    const char* curve;
  } cases[] = {{SA::kSHA256WithRSA, 2048, ""},
               {SA::kUnspecified, 0, "P-256"},
               {SA::kECDSAWithSHA256, 0, "P-256"},
               {SA::kECDSAWithSHA384, 0, "P-384"},
               {SA::kECDSAWithSHA512, 0, "P-521"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(apiv1::String(c.alg));
    apiv1::CreateKeyRequest req;
    // The algorithm's number makes the key name distinct for each row, so no creation collides
    // with a key left by an earlier row in the same machine scope.
    req.Name = "capi:key=web-" + std::to_string(static_cast<int>(c.alg)) + ";store-location=machine";
    req.SignatureAlgorithm = c.alg;
    req.Bits = c.bits;
    auto resp = km_->CreateKey(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // The name carries the provider unescaped and the provider's unique name.
    EXPECT_THAT(resp->Name, StartsWith("capi:provider=Microsoft Software Key Storage Provider;key="));
    // The response can be handed straight on to CreateSigner: the key name it returns and the
    // signing key it proposes must be the same text.
    EXPECT_EQ(resp->CreateSignerRequest.SigningKey, resp->Name);
    auto parsed = parseURI(resp->Name);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->providerName, kSoftwareProvider);
    EXPECT_FALSE(parsed->keyContainerName.empty());

    const auto& pub = std::get<keys::PublicKey>(resp->PublicKey);
    if (*c.curve) {
      EXPECT_EQ(pub.Curve(), c.curve);
    } else {
      EXPECT_EQ(pub.Bits(), 2048);
    }
    // Found again by the returned name, in the machine scope it was made in.
    std::string name = resp->Name + ";store-location=machine";
    // The location is appended because a name without store-location is read as user, and the key
    // lies in the machine scope. The user scope would not hold it.
    auto again = km_->GetPublicKey({name});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(std::get<keys::PublicKey>(*again).Equal(pub));
    // ... and equal to the blob the key storage exports.
    NCRYPT_KEY_HANDLE k = 0;
    // The raw call takes UTF-16 and the bare container name, so the parsed name is used here and
    // not the whole URI.
    auto wide = UTF16(parsed->keyContainerName);
    ASSERT_EQ(ncrypt::NCryptOpenKey(km_->providerHandle(), &k, wide->c_str(), 0,
                                    ncrypt::NCRYPT_MACHINE_KEY_FLAG),
              0u);
    Bytes blob = ncrypt::testing::Export(k, *c.curve ? ncrypt::BCRYPT_ECCPUBLIC_BLOB
                                                      : ncrypt::BCRYPT_RSAPUBLIC_BLOB);
    // The RSA blob carries its own sizes, while the ECC decoder is told which curve to expect and
    // checks the blob's magic against it.
    auto from_blob = *c.curve ? unmarshalECC(blob, c.curve) : unmarshalRSA(blob);
    // The handle is freed before the assertion on the decoded key, since a failing ASSERT returns
    // from the test at once and would leave it open.
    ncrypt::NCryptFreeObject(k);
    ASSERT_TRUE(from_blob.ok()) << from_blob.error().Message();
    EXPECT_TRUE(from_blob->Equal(pub));

    apiv1::CreateSignerRequest sreq;
    sreq.SigningKey = name;
    auto signer = km_->CreateSigner(sreq);
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    EXPECT_TRUE((*signer)->Public().Equal(pub));
    fs::path pem = PEM(pub, "pub.pem");
    Bytes digest = ncrypt::testing::SHA256Of("hello capi");
    if (*c.curve) {
      // The options are not read for ECDSA: a PSS request still gives ECDSA.
      for (bool pss : {false, true}) {
        auto sig = (*signer)->Sign(digest, {keys::Hash::kSHA256, pss, 0});
        ASSERT_TRUE(sig.ok()) << sig.error().Message();
        // ECDSA signatures need no padding options on the openssl side. Passing the empty option
        // text for both values of pss shows that the same kind of signature came out.
        EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(work_, pem, digest, *sig, ""));
      }
      // The rest of the loop body concerns RSA padding and has no meaning for an elliptic curve
      // key.
      continue;
    }
    // Each row pairs signer options with the openssl options that must accept the result. For a
    // 2048-bit key and SHA-256, salt -1 means the hash length, 32; salt 0 means the longest that
    // fits, 256 - 32 - 2 = 222; the named constant asks for a salt of no bytes.
    struct Pad {
      keys::SignerOpts opts;
      std::string openssl;
    } pads[] = {
        {{keys::Hash::kSHA256, false, 0}, "-pkeyopt digest:sha256"},
        {{keys::Hash::kSHA256, true, -1},
         "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
        {{keys::Hash::kSHA256, true, 0},
         "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:222"},
        {{keys::Hash::kSHA256, true, keys::kPSSSaltLengthZero},
         "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:0"},
    };
    for (const auto& p : pads) {
      auto sig = (*signer)->Sign(digest, p.opts);
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(work_, pem, digest, *sig, p.openssl)) << p.openssl;
    }
    // The 48-byte digest does not have the length of SHA-224 either, but the expected message
    // names the hash. The refusal is thus about the algorithm in the options, not about the
    // digest's size.
    Bytes d384(48, 7);
    auto bad = (*signer)->Sign(d384, {keys::Hash::kSHA224, false, 0});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "unsupported RSA hash algorithm SHA-224");
  }
}

TEST_F(CAPITest, AKeyWithoutANameGetsAUUIDAndDeletesByName) {
  auto resp = km_->CreateKey({"capi:"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // With no store-location the key goes to the user scope, so the count is taken there.
  EXPECT_EQ(KeyFiles(false), 1u);
  auto u = parseURI(resp->Name);
  ASSERT_TRUE(u.ok());
  // The container is a version-4 UUID; the unique name is the provider's.
  NCRYPT_KEY_HANDLE k = 0;
  // This opening with flags 0 shows two things at once: the returned name works as a container
  // name, and the key is in the user scope.
  ASSERT_EQ(ncrypt::NCryptOpenKey(km_->providerHandle(), &k, UTF16(u->keyContainerName)->c_str(),
                                  0, 0),
            0u);
  auto container = certstore::StringFromUTF16(
      ncrypt::testing::TextProperty(k, u"Algorithm Name"));  // ECDSA_P256: the default algorithm
  EXPECT_EQ(container, "ECDSA_P256");
  ncrypt::NCryptFreeObject(k);

  // Deletion takes the name exactly as CreateKey returned it. The file count then proves that the
  // key is gone from disk, and the failed lookup proves that the provider no longer finds it.
  ASSERT_TRUE(km_->DeleteKey({resp->Name}).ok());
  EXPECT_EQ(KeyFiles(false), 0u);
  auto gone = km_->GetPublicKey({resp->Name});
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Message(), HasSubstr("unable to open key: NCryptOpenKey for container"));
  EXPECT_THAT(gone.error().Message(), HasSubstr("returned NTE_BAD_KEYSET"));
}

TEST_F(CAPITest, RefusedRequests) {
  // A second manager on the smart card provider is enough for its refusals: creation and the
  // machine scope are rejected on the provider's name.
  auto sc = New({}, {.URI = "capi:provider=Microsoft Smart Card Key Storage Provider"});
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  struct Case {
    const char* what;
    // Each call is reduced to its error, so that operations with different result types fit one
    // table. DeleteKey already returns a plain error and needs no .error().
    std::function<base::Error()> call;
    std::string want;
  } cases[] = {
      {"empty name", [&] { return km_->CreateKey({""}).error(); },
       "createKeyRequest 'name' cannot be empty"},
      {"smart card keys", [&] { return (*sc)->CreateKey({"capi:key=a"}).error(); },
       "cannot create keys on Microsoft Smart Card Key Storage Provider"},
      {"smart card machine scope",
       [&] { return (*sc)->GetPublicKey({"capi:key=a;store-location=machine"}).error(); },
       "machine store cannot be used with the Microsoft Smart Card Key Storage Provider"},
      {"smart card signer machine scope",
       [&] { return (*sc)->CreateSigner({.SigningKey = "capi:key=a;store-location=machine"}).error(); },
       "machine store cannot be used with the Microsoft Smart Card Key Storage Provider"},
      {"capital M", [&] { return km_->GetPublicKey({"capi:key=a;store-location=Machine"}).error(); },
       "invalid storeLocation Machine"},
      {"key-scope plays no part in the key's scope",
       [&] { return km_->DeleteKey({"capi:key=a;store-location=elsewhere;key-scope=machine"}); },
       "invalid storeLocation elsewhere"},
      {"RSA-PSS", [&] {
         return km_->CreateKey({.Name = "capi:key=p", .SignatureAlgorithm = SA::kSHA256WithRSAPSS}).error();
       },
       "unsupported algorithm SHA256-RSAPSS"},
      {"Ed25519", [&] {
         return km_->CreateKey({.Name = "capi:key=p", .SignatureAlgorithm = SA::kPureEd25519}).error();
       },
       "unsupported algorithm Ed25519"},
      {"key spec 3", [&] { return km_->CreateKey({"capi:key=p;key-spec=3"}).error(); },
       "failed determining KeySpec to use: invalid value set for key-spec: \"3\""},
      {"no key", [&] { return km_->GetPublicKey({"capi:store=My"}).error(); }, "key not specified"},
      {"no key to delete", [&] { return km_->DeleteKey({"capi:store=My"}); }, "key not specified"},
      {"other scheme", [&] { return km_->GetPublicKey({"kms:key=a"}).error(); },
       "failed to parse URI: "},
      {"bad sha1", [&] { return km_->LoadCertificate({"capi:sha1=zz;pin-value=secret"}).error(); },
       "failed getting sha1 from URI \"capi:sha1=zz;pin-value=\": value \"zz\" is not a valid "
       "hexadecimal number"},
      {"bad serial", [&] { return km_->LoadCertificate({"capi:serial=12z"}).error(); },
       "failed getting serial from URI \"capi:serial=12z\": "},
      {"no key and no certificate", [&] { return km_->CreateSigner({.SigningKey = "capi:store=My"}).error(); },
       "key not specified: \"sha1\", \"key-id\", or \"issuer\" and one of \"serial\" or \"cn\" is "
       "required to find a certificate"},
      {"unknown provider", [&] { return New({}, {.URI = "capi:provider=Nobody"}).error(); },
       "could not open nCrypt provider: NCryptOpenStorageProvider returned 0x8009001E"},
      // The TPM's own provider names the TPM it could not reach.
      {"platform provider without a TPM", [&] {
         tpmtest::NoPlatformTPM none;
         return New({}, {.URI = uri::New("capi", {{"provider", {kPlatformProvider}}}).String()})
             .error();
       },
       "could not open nCrypt provider: no TPM answers at the TPM device \"/nonexistent/tpmrm0\""},
  };
  for (const auto& c : cases) {
    base::Error err = c.call();
    ASSERT_TRUE(err) << c.what;
    // Prefix matching lets a row leave out a detail that follows. In the sha1 row the quote comes
    // directly after "pin-value=", so the match still fails if the PIN's text appears in the
    // message.
    EXPECT_THAT(err.Message(), StartsWith(c.want)) << c.what;
  }
  // Nothing of the refused requests reached the provider.
  EXPECT_EQ(KeyFiles(false) + KeyFiles(true), 0u);
}

TEST_F(CAPITest, NamesFlagsAndKeySpecs) {
  struct Flags {
    const char* provider;
    const char* location;
    // The good values are 0 for the user scope and 0x20 for the machine scope. The smart card
    // provider accepts just user and the platform provider just machine, while the software
    // provider takes both.
    int64_t want;  // -1: refused
  } flags[] = {
      {kSoftwareProvider, "user", 0},
      {kSoftwareProvider, "machine", 0x20},
      {kSmartCardProvider, "user", 0},
      {kSmartCardProvider, "machine", -1},
      {kPlatformProvider, "user", -1},
      {kPlatformProvider, "machine", 0x20},
      {kSoftwareProvider, "Machine", -1},
  };
  for (const auto& f : flags) {
    uriAttributes u;
    u.storeLocation = f.location;
    // The scope set here disagrees with the "user" rows on purpose: were it read, those rows would
    // give 0x20 or a different refusal.
    u.keyScope = "machine";  // never read for key flags
    auto got = getKeyFlags(f.provider, u);
    if (f.want < 0) {
      EXPECT_FALSE(got.ok()) << f.provider << " " << f.location;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, f.want) << f.provider << " " << f.location;
    }
  }
  // Case and underscores do not count, so "at_sign_ature" gives 2 just as "AT_SIGNATURE" does.
  // Empty, "none" and "NULL" mean 0, but the bare word "signature" is refused, as is a number
  // outside 0 to 2.
  struct Spec {
    const char* value;
    int64_t want;
  } specs[] = {{"", 0},           {"0", 0},           {"none", 0},         {"NULL", 0},
               {"1", 1},          {"AT_KEYEXCHANGE", 1}, {"2", 2},          {"AT_SIGNATURE", 2},
               {"at_signature", 2}, {"at_sign_ature", 2}, {"3", -1},         {"signature", -1}};
  for (const auto& s : specs) {
    auto got = setKeySpec(s.value);
    if (s.want < 0) {
      ASSERT_FALSE(got.ok()) << s.value;
      EXPECT_EQ(got.error().Message(), base::Sprintf("invalid value set for key-spec: %q", s.value));
    } else {
      ASSERT_TRUE(got.ok()) << s.value;
      EXPECT_EQ(*got, s.want) << s.value;
    }
  }

  // Defaults, hex forms and the keyset predicates.
  auto u = parseURI("capi:key=k;sha1=0x0A:0b;key-id=CAFE;serial=1f;delete-key=TRUE;key-scope=user");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->hash, (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(u->keyID, (Bytes{0xca, 0xfe}));
  // The serial contains a letter, so it is read as hexadecimal: 1f is 1 * 16 + 15 = 31. The
  // digits-only serial further down is read as decimal and stays 123.
  EXPECT_EQ(u->serialNumber->String(), "31");
  EXPECT_EQ(u->storeLocation, "user");
  EXPECT_EQ(u->storeName, "My");
  EXPECT_EQ(u->intermediateStoreLocation, "user");
  EXPECT_EQ(u->intermediateStoreName, "CA");
  EXPECT_TRUE(u->deleteKey);
  EXPECT_FALSE(u->skipFindCertificateKey);
  // The keyset follows key-scope when it is given.
  EXPECT_TRUE(u->isUserKeyset());
  EXPECT_FALSE(u->isMachineKeyset());
  auto dec = parseURI("capi:serial=123;store-location=machine;store=");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->serialNumber->String(), "123");
  EXPECT_EQ(dec->storeName, "My");  // an empty value takes the default
  // Without a key-scope the keyset follows store-location, here machine.
  EXPECT_TRUE(dec->isMachineKeyset());
  EXPECT_FALSE(dec->isUserKeyset());
}

TEST_F(CAPITest, PINHashAndSignatureEncodings) {
  // An ASCII PIN of n characters is hashed as 2n bytes, every second zero.
  auto h = hashPasswordUTF16("1234");
  ASSERT_TRUE(h.ok());
  // The PIN is hashed as little-endian UTF-16 without a terminator: "1234" gives these eight
  // bytes, and a trailing zero unit would change the SHA-1.
  const uint8_t le[] = {'1', 0, '2', 0, '3', 0, '4', 0};
  Bytes want(20);
  SHA1(le, sizeof le, want.data());
  EXPECT_EQ(*h, want);
  // Beyond ASCII: "é" (U+00E9) and "😀" (a surrogate pair).
  auto h2 = hashPasswordUTF16("\xC3\xA9\xF0\x9F\x98\x80");
  // The accented letter is one unit, 00E9, stored as E9 00. The second character is U+1F600, which
  // becomes the pair D83D DE00 and so 3D D8 00 DE. The hash therefore covers six bytes for two
  // characters.
  const uint8_t le2[] = {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
  SHA1(le2, sizeof le2, want.data());
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(*h2, want);
  // The length argument keeps the zero byte inside the string; built from the literal alone it
  // would end after "a". A PIN with an embedded zero is refused rather than cut short.
  EXPECT_FALSE(hashPasswordUTF16(std::string("a\0b", 3)).ok());

  // The input is r and s as two halves of equal length. In the first row r = 0001 shrinks to 01
  // and s = 8002 grows to 00 80 02, so the content is 2 + 1 + 2 + 3 = 8 bytes. In the second row r
  // is zero and keeps a single zero byte, because a DER integer cannot be empty.
  struct DER {
    Bytes rs;
    Bytes want;
  } ders[] = {
      // Leading zeros dropped; a set top bit gets one zero in front.
      {{0x00, 0x01, 0x80, 0x02}, {0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x03, 0x00, 0x80, 0x02}},
      {{0x00, 0x00, 0x00, 0x7f}, {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x7f}},
  };
  for (const auto& d : ders) EXPECT_EQ(*ecdsaDER(d.rs), d.want);
  // P-521 sized halves need a long-form length.
  Bytes big(132, 0xff);
  Bytes der = *ecdsaDER(big);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 0x81);
  EXPECT_EQ(der.size(), 3u + 2 * (2 + 67));

  // RSA blobs.
  auto rsa_blob = [](uint32_t magic, uint32_t exp_size, uint32_t mod_size, size_t body) {
    Bytes b;
    for (uint32_t v : {magic, 2048u, exp_size, mod_size, 0u, 0u})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    b.resize(b.size() + body, 0x01);
    return b;
  };
  // The rows follow the order of decoding: header, magic, exponent size, exponent bytes, modulus
  // bytes. An exponent of 9 bytes is 72 bits and is refused although the body is complete. With a
  // body of 100 bytes the exponent takes 3, which leaves 97 of the 256 for the modulus.
  struct Blob {
    Bytes blob;
    std::string want;
  } blobs[] = {
      {{}, "EOF"},
      {Bytes(10), "unexpected EOF"},
      {rsa_blob(0x31415353, 3, 256, 259), "invalid header magic 31415353"},
      {rsa_blob(0x31415352, 9, 256, 265), "unsupported public exponent size (72 bits)"},
      {rsa_blob(0x31415352, 3, 256, 0), "failed to read public exponent EOF"},
      {rsa_blob(0x31415352, 3, 256, 2), "failed to read correct public exponent size, read 2 expected 3"},
      {rsa_blob(0x31415352, 3, 256, 3), "failed to read modulus EOF"},
      {rsa_blob(0x31415352, 3, 256, 100), "failed to read correct modulus size, read 97 expected 256"},
  };
  for (const auto& b : blobs) {
    auto got = unmarshalRSA(b.blob);
    ASSERT_FALSE(got.ok()) << b.want;
    EXPECT_EQ(got.error().Message(), b.want);
  }
  // A header alone: four bytes of magic and the coordinate size 32, low byte first. The magic
  // belongs to P-256, so asking for P-384 fails before a coordinate is read.
  Bytes ecc = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
  auto wrong = unmarshalECC(ecc, "P-384");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "elliptic curve blob did not contain expected magic");
  auto short_x = unmarshalECC(ecc, "P-256");
  ASSERT_FALSE(short_x.ok());
  EXPECT_EQ(short_x.error().Message(), "failed to read key X EOF");
  // Now X is complete with 32 bytes and Y has 5, so decoding gets past X and reports the short Y.
  ecc.resize(8 + 32 + 5);
  auto short_y = unmarshalECC(ecc, "P-256");
  ASSERT_FALSE(short_y.ok());
  EXPECT_EQ(short_y.error().Message(), "failed to read key Y size, read 5 expected 32");
}

// The replaced procedures: hooks around the real ones.
struct Hooks {
  std::function<SECURITY_STATUS(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, const char16_t*, uint32_t,
                                uint32_t)>
      open_key;
  std::function<SECURITY_STATUS(NCRYPT_HANDLE, const char16_t*, uint8_t*, uint32_t, uint32_t*,
                                uint32_t)>
      get_property;
  std::function<SECURITY_STATUS(NCRYPT_KEY_HANDLE, const void*, const uint8_t*, uint32_t,
                                uint8_t*, uint32_t, uint32_t*, uint32_t)>
      sign;
  std::function<SECURITY_STATUS(NCRYPT_HANDLE)> free_object;
};
// Shared by the table's functions and the tests. Hooks often hold references to a test's locals,
// so one must not be called after the test body has ended; TearDown sees to that.
Hooks hooks;

// The lambdas look at hooks at call time, so a test can set, change or clear a hook after the
// table is installed. An empty hook falls through to the real call, and the table's other entries
// stay as DefaultProcs gives them.
NCryptProcs HookedProcs() {
  NCryptProcs p = DefaultProcs();
  p.OpenKey = [](NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key, const char16_t* name,
                 uint32_t spec, uint32_t flags) {
    if (hooks.open_key) return hooks.open_key(prov, key, name, spec, flags);
    return ncrypt::NCryptOpenKey(prov, key, name, spec, flags);
  };
  p.GetProperty = [](NCRYPT_HANDLE h, const char16_t* name, uint8_t* out, uint32_t size,
                     uint32_t* result, uint32_t flags) {
    if (hooks.get_property) return hooks.get_property(h, name, out, size, result, flags);
    return ncrypt::NCryptGetProperty(h, name, out, size, result, flags);
  };
  p.SignHash = [](NCRYPT_KEY_HANDLE k, const void* pad, const uint8_t* d, uint32_t n, uint8_t* sig,
                  uint32_t size, uint32_t* result, uint32_t flags) {
    if (hooks.sign) return hooks.sign(k, pad, d, n, sig, size, result, flags);
    return ncrypt::NCryptSignHash(k, pad, d, n, sig, size, result, flags);
  };
  p.FreeObject = [](NCRYPT_HANDLE h) {
    if (hooks.free_object) return hooks.free_object(h);
    return ncrypt::NCryptFreeObject(h);
  };
  return p;
}

class CAPIHookTest : public CAPITest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so km_ is opened through the default procedures, and a hook left
    // from elsewhere cannot disturb it.
    CAPITest::SetUp();
    hooks = {};
    procs_ = HookedProcs();
    // The address of the member is handed over, so procs_ has to stay in place until the table is
    // reset in TearDown.
    ReplaceProcs(&procs_);
  }
  void TearDown() override {
    // The table is reset before the hooks are cleared. When km_ is destroyed later, its calls no
    // longer pass through HookedProcs.
    CAPITest::TearDown();
    hooks = {};
  }
  // Kept as a member and not as a local of SetUp, because ReplaceProcs receives a pointer to it.
  NCryptProcs procs_;
};

// A key-storage call can fail by its status or by the thread's last error. The test drives both
// through the hooks, then the fallback for the curve name, an empty property and the two outcomes
// of freeing a provider.
TEST_F(CAPIHookTest, TheTwoFailureWaysOfTheCalls) {
  auto made = km_->CreateKey({.Name = "capi:key=k", .SignatureAlgorithm = SA::kSHA256WithRSA, .Bits = 2048});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The last error counts even when the status is success, with 1008 as the tolerated exception.
  // With both set, 87 and NTE_BAD_FLAGS, the message carries just the last error.
  struct Case {
    const char* what;
    uint32_t last_error;
    SECURITY_STATUS status;
    std::string want;  // empty: success
  } cases[] = {
      {"ERROR_NO_TOKEN is tolerated", 1008, 0, ""},
      {"another last error fails despite success", 5, 0,
       "unable to open key: NCryptOpenKey returned Access is denied. 5"},
      {"a status", 0, ncrypt::NTE_BAD_KEYSET,
       "unable to open key: NCryptOpenKey for container \"k\" returned NTE_BAD_KEYSET"},
      {"a status without a name", 0, 0x80090030,
       "unable to open key: NCryptOpenKey for container \"k\" returned 0x80090030"},
      {"the last error comes first", 87, ncrypt::NTE_BAD_FLAGS,
       "unable to open key: NCryptOpenKey returned The parameter is incorrect. 87"},
  };
  for (const auto& c : cases) {
    hooks.open_key = [&](NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key, const char16_t* name,
                         uint32_t spec, uint32_t flags) -> SECURITY_STATUS {
      // With a forced status the real call is skipped and the key handle stays unset. The last
      // error is set after the real call, since that call could otherwise overwrite it.
      SECURITY_STATUS st = c.status ? c.status : ncrypt::NCryptOpenKey(prov, key, name, spec, flags);
      certstore::SetLastError(c.last_error);
      return st;
    };
    auto got = km_->GetPublicKey({"capi:key=k"});
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
    }
  }
  hooks.open_key = nullptr;

  // The curve falls back to the algorithm name.
  auto ec = km_->CreateKey({.Name = "capi:key=e", .SignatureAlgorithm = SA::kECDSAWithSHA384});
  ASSERT_TRUE(ec.ok());
  // The hook captures this string by reference, so assigning a new name further down changes which
  // property is refused without installing another hook. The comparison with name is by content,
  // not by pointer.
  std::u16string refused = u"ECCCurveName";
  hooks.get_property = [&](NCRYPT_HANDLE h, const char16_t* name, uint8_t* out, uint32_t size,
                           uint32_t* result, uint32_t flags) -> SECURITY_STATUS {
    if (name == refused) return ncrypt::NTE_NOT_SUPPORTED;
    return ncrypt::NCryptGetProperty(h, name, out, size, result, flags);
  };
  auto pub = km_->GetPublicKey({"capi:key=e"});
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(std::get<keys::PublicKey>(*pub).Curve(), "P-384");
  // The algorithm group has no fallback, unlike the curve name: without it the key's type is
  // unknown and the lookup fails. The message says "during size check" because the refusal already
  // hits the first call, which asks for the length.
  refused = u"Algorithm Group";
  auto no_group = km_->GetPublicKey({"capi:key=e"});
  ASSERT_FALSE(no_group.ok());
  EXPECT_EQ(no_group.error().Message(),
            "unable to get NCRYPT_ALGORITHM_GROUP_PROPERTY: NCryptGetProperty(Algorithm Group) "
            "returned NTE_NOT_SUPPORTED during size check");
  // A size query that answers zero bytes is an error, not an empty value.
  hooks.get_property = [](NCRYPT_HANDLE, const char16_t*, uint8_t*, uint32_t, uint32_t* result,
                          uint32_t) -> SECURITY_STATUS {
    *result = 0;
    return 0;
  };
  auto empty = km_->GetPublicKey({"capi:key=e"});
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().Message(), HasSubstr("returned an empty value"));
  hooks.get_property = nullptr;

  // The free call's two ways.
  hooks.free_object = [](NCRYPT_HANDLE h) -> SECURITY_STATUS {
    ncrypt::NCryptFreeObject(h);
    certstore::SetLastError(6);
    return 0;
  };
  auto other = New({}, {});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->Close().Message(), "NCryptFreeObject returned The handle is invalid.");
  hooks.free_object = nullptr;
  auto third = New({}, {});
  ASSERT_TRUE((*third)->Close().ok());
  EXPECT_TRUE((*third)->Close().ok());  // nothing left to free
}

// The real signing call still runs behind the hook, so the recorded padding is also padding the
// provider accepted, as the 256-byte signatures show.
TEST_F(CAPIHookTest, PaddingAndSaltReachTheProvider) {
  auto made = km_->CreateKey({.Name = "capi:key=r", .SignatureAlgorithm = SA::kSHA256WithRSA, .Bits = 2048});
  ASSERT_TRUE(made.ok());
  auto ec = km_->CreateKey({.Name = "capi:key=e"});
  ASSERT_TRUE(ec.ok());
  uint32_t seen_flags = 99, seen_salt = 0;
  std::u16string seen_hash;
  bool seen_padding = false;
  // The algorithm name is copied out of the padding record while the call runs, because that
  // record belongs to the caller and may be gone afterwards. Signing asks for the size first, so
  // the values left behind are those of the last call.
  hooks.sign = [&](NCRYPT_KEY_HANDLE k, const void* pad, const uint8_t* d, uint32_t n,
                   uint8_t* sig, uint32_t size, uint32_t* result, uint32_t flags) {
    seen_flags = flags;
    seen_padding = pad != nullptr;
    if (flags == ncrypt::BCRYPT_PAD_PSS) {
      const auto* info = static_cast<const ncrypt::BCRYPT_PSS_PADDING_INFO*>(pad);
      seen_salt = info->cbSalt;
      seen_hash = info->pszAlgId;
    } else if (flags == ncrypt::BCRYPT_PAD_PKCS1) {
      seen_hash = static_cast<const ncrypt::BCRYPT_PKCS1_PADDING_INFO*>(pad)->pszAlgId;
    }
    return ncrypt::NCryptSignHash(k, pad, d, n, sig, size, result, flags);
  };
  auto rsa = km_->CreateSigner({.SigningKey = "capi:key=r"});
  ASSERT_TRUE(rsa.ok()) << rsa.error().Message();
  Bytes d256(32, 1), d384(48, 2), d1(20, 3);
  // The salt of 0 is resolved from the key and hash sizes: 256 - 32 - 2 = 222 for SHA-256 and 256
  // - 48 - 2 = 206 for SHA-384. A positive salt such as 20 passes unchanged, and for PKCS #1 the
  // salt of -1 has no effect.
  struct Case {
    Bytes digest;
    keys::SignerOpts opts;
    uint32_t flags, salt;
    std::u16string hash;
  } cases[] = {
      {d256, {keys::Hash::kSHA256, true, 0}, ncrypt::BCRYPT_PAD_PSS, 222, u"SHA256"},
      {d256, {keys::Hash::kSHA256, true, -1}, ncrypt::BCRYPT_PAD_PSS, 32, u"SHA256"},
      {d256, {keys::Hash::kSHA256, true, keys::kPSSSaltLengthZero}, ncrypt::BCRYPT_PAD_PSS, 0,
       u"SHA256"},
      {d384, {keys::Hash::kSHA384, true, 20}, ncrypt::BCRYPT_PAD_PSS, 20, u"SHA384"},
      {d384, {keys::Hash::kSHA384, true, 0}, ncrypt::BCRYPT_PAD_PSS, 206, u"SHA384"},
      {d256, {keys::Hash::kSHA256, false, -1}, ncrypt::BCRYPT_PAD_PKCS1, 0, u"SHA256"},
      {d1, {keys::Hash::kSHA1, false, 0}, ncrypt::BCRYPT_PAD_PKCS1, 0, u"SHA1"},
  };
  for (const auto& c : cases) {
    // The hook writes the salt just for PSS. Without this reset a PKCS #1 row would still see the
    // 206 of the row before it.
    seen_salt = 0;
    auto sig = (*rsa)->Sign(c.digest, c.opts);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    EXPECT_EQ(seen_flags, c.flags);
    EXPECT_EQ(seen_salt, c.salt);
    EXPECT_EQ(seen_hash, c.hash);
    EXPECT_EQ(sig->size(), 256u);
  }
  // A negative salt without a meaning of its own is refused, and so is an empty digest.
  auto neg = (*rsa)->Sign(d256, {keys::Hash::kSHA256, true, -3});
  ASSERT_FALSE(neg.ok());
  EXPECT_FALSE((*rsa)->Sign({}, {}).ok());

  auto ecdsa = km_->CreateSigner({.SigningKey = "capi:key=e"});
  ASSERT_TRUE(ecdsa.ok());
  // The options name SHA-512 and PSS while the digest has 32 bytes. It must sign all the same,
  // with flags 0 and a null padding pointer; the last RSA row left other values in both, so the
  // hook has to have run.
  ASSERT_TRUE((*ecdsa)->Sign(d256, {keys::Hash::kSHA512, true, 0}).ok());
  EXPECT_EQ(seen_flags, 0u);
  EXPECT_FALSE(seen_padding);

  // A signature call that answers with a status.
  hooks.sign = [](NCRYPT_KEY_HANDLE, const void*, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                  uint32_t*, uint32_t) -> SECURITY_STATUS { return ncrypt::NTE_INVALID_PARAMETER; };
  auto failed = (*rsa)->Sign(d256, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "NCryptSignHash failed: NCryptSignHash returned NTE_INVALID_PARAMETER during size check");
}

// The unique name is read after the key has been finalized, when it already exists on disk.
// Failing that read checks that CreateKey takes the key away again instead of leaving one whose
// name the caller was never told.
TEST_F(CAPIHookTest, AKeyThatFailsAfterFinalizingIsDeletedAgain) {
  hooks.get_property = [](NCRYPT_HANDLE h, const char16_t* name, uint8_t* out, uint32_t size,
                          uint32_t* result, uint32_t flags) -> SECURITY_STATUS {
    // The view makes this a comparison of text; comparing the two pointers would say nothing about
    // the names.
    if (std::u16string_view(name) == u"Unique Name") return ncrypt::NTE_NOT_SUPPORTED;
    return ncrypt::NCryptGetProperty(h, name, out, size, result, flags);
  };
  auto resp = km_->CreateKey({"capi:key=orphan;store-location=machine"});
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), StartsWith("unable to retrieve NCRYPT_UNIQUE_NAME_PROPERTY: "));
  EXPECT_EQ(KeyFiles(true), 0u);
  hooks.get_property = nullptr;
  // The name is free again.
  EXPECT_TRUE(km_->CreateKey({"capi:key=orphan;store-location=machine"}).ok());
  EXPECT_EQ(KeyFiles(true), 1u);
}

TEST_F(CAPITest, PINsOfTheSoftwareProviderAndOptionsAreIgnored) {
  // The PIN in the URI wins over the one in the options, so pin() gives 1234 and not 9999. The
  // key's own PIN differs again, and signing through a name without a PIN works, since the
  // software provider asks for none.
  auto km = New({}, {.URI = "capi:pin-value=1234", .Pin = "9999"});
  ASSERT_TRUE(km.ok());
  EXPECT_EQ((*km)->pin(), "1234");
  auto resp = (*km)->CreateKey({"capi:key=p;pin-value=5678"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto signer = (*km)->CreateSigner({.SigningKey = "capi:key=p"});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_TRUE((*signer)->Sign(Bytes(32, 1), {}).ok());
}

TEST_F(CAPITest, RegisteredUnderCapi) {
  // Registration comes first because kms::New finds the manager by type or scheme. The casts then
  // check the concrete type in one case and the certificate chain interface in the other.
  kms::RegisterKeyManagers();
  auto km = kms::New({}, {.Type = "capi", .URI = "capi:provider=Microsoft Software Key Storage Provider"});
  ASSERT_TRUE(km.ok()) << km.error().Message();
  EXPECT_NE(dynamic_cast<CAPIKMS*>(km->get()), nullptr);
  // No type is given here, so the manager has to be chosen from the URI's scheme.
  auto by_scheme = kms::New({}, {.URI = "capi:"});
  ASSERT_TRUE(by_scheme.ok()) << by_scheme.error().Message();
  EXPECT_NE(dynamic_cast<apiv1::CertificateChainManager*>(by_scheme->get()), nullptr);
}

}  // namespace
}  // namespace capi_test
}  // namespace klev::capi
