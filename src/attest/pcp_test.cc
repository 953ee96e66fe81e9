// The platform backend's decoders, error texts and TPM 1.2 encodings, with
// scripted provider and TPM answers for what a software TPM never says.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <thread>

#include "attest/internal.h"
#include "attest/pcp.h"
#include "attest/tpm12.h"
#include "attest/windows_tpm.h"
#include "base/io.h"
#include "internal/platform/certstore/folders.h"

namespace klev::attest {
namespace {

// Appends v low byte first, the order the key blob and RSA blob headers use: 0x4D504350 goes in as
// 50 43 50 4D.
void LE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends v high byte first, as TPM structures store numbers: 0x79 goes in as 00 00 00 79.
void BE32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// The two-byte form, used for TPM2B size prefixes and the 16-bit fields of TPM 1.2 structures:
// 0x00C4 goes in as 00 C4.
void BE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Turns an error or a result into text, so that one EXPECT_EQ checks both that a call failed and
// how it worded the failure. Success gives "<ok>", so a call that wrongly succeeds shows up as a
// text mismatch.
std::string Msg(const base::Error& e) { return e ? e.Message() : "<ok>"; }
template <typename T>
std::string Msg(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().Message();
}

TEST(PCPErrorsTest, TableNamesCodesByTheirLow32Bits) {
  EXPECT_EQ(winErrTableSize(), 128u);
  EXPECT_EQ(Msg(maybeWinErr(0x80280001)), "tpm or subsystem failure: TPM_E_AUTHFAIL");
  EXPECT_EQ(Msg(maybeWinErr(0x8028003C)), "tpm or subsystem failure: TPM_E_AREA_LOCKED");
  EXPECT_EQ(Msg(maybeWinErr(0x80284016)),
            "tpm or subsystem failure: TBS_E_PROVISIONING_INCOMPLETE");
  // A status sign-extended to 64 bits has to find the same entry as its plain 32-bit form
  // 80090016.
  EXPECT_EQ(Msg(maybeWinErr(0xFFFFFFFF80090016ull)), "tpm or subsystem failure: NTE_BAD_KEYSET");
  EXPECT_EQ(Msg(maybeWinErr(0x80092004)), "tpm or subsystem failure: CRYPT_E_NOT_FOUND");
  EXPECT_FALSE(maybeWinErr(0x8009000F));  // NTE_EXISTS: newKey's own case
  // The code right after TPM_E_AREA_LOCKED (3C) is not in the table. An unknown code gives an
  // empty error, not a generic text, so a caller has to word that failure itself.
  EXPECT_FALSE(maybeWinErr(0x8028003D));
  EXPECT_FALSE(maybeWinErr(0));
}

TEST(PCPDecodeTest, UTF16) {
  // The zero unit after "TPM" ends the text, so the x behind it is dropped.
  EXPECT_EQ(utf16ToString(Bytes{'T', 0, 'P', 0, 'M', 0, 0, 0, 'x', 0}), "TPM");
  EXPECT_EQ(utf16ToString(Bytes{'a', 0, 'b'}), "a");
  EXPECT_EQ(utf16ToString(Bytes{}), "");
}

// An opaque key blob with the given header size, tpm type and parts.
Bytes KeyBlob(uint32_t headerSize, uint32_t tpmType, const Bytes& pub, const Bytes& priv) {
  Bytes b;
  LE32(b, 0x4D504350);
  LE32(b, headerSize);
  LE32(b, tpmType);
  LE32(b, 0);
  LE32(b, static_cast<uint32_t>(pub.size()));
  LE32(b, static_cast<uint32_t>(priv.size()));
  // Six words are written above; these seven bring the fixed part to 13 * 4 = 52 bytes, the
  // smallest header size that keeps every field.
  for (int i = 0; i < 7; ++i) LE32(b, 0);
  // Pads the header up to headerSize with a byte that is easy to tell from data. With 80, 28
  // filler bytes lie between the fixed part and the public area; a size below 52 would cut fields
  // off.
  b.resize(headerSize, 0xEE);
  b.insert(b.end(), pub.begin(), pub.end());
  b.insert(b.end(), priv.begin(), priv.end());
  return b;
}

TEST(PCPDecodeTest, KeyBlob) {
  // Both parts carry a two-byte big-endian size of their own (3 and 2), inside the lengths that
  // the header gives (5 and 4). The decoder strips it and returns the bare contents.
  Bytes pub = {0, 3, 'p', 'u', 'b'}, priv = {0, 2, 's', 'k'};
  auto ok = decodeKeyBlob(KeyBlob(52, 2, pub, priv));
  ASSERT_TRUE(ok.ok()) << Msg(ok);
  EXPECT_EQ(ok->first, (Bytes{'p', 'u', 'b'}));
  EXPECT_EQ(ok->second, (Bytes{'s', 'k'}));
  // The parts start where the header size says, whatever lies before.
  auto far = decodeKeyBlob(KeyBlob(80, 2, pub, priv));
  ASSERT_TRUE(far.ok()) << Msg(far);
  EXPECT_EQ(far->first, (Bytes{'p', 'u', 'b'}));

  // The header still promises 4 private bytes while 3 are left. A read that gets part of its data
  // reports "unexpected EOF"; one that finds nothing at all, as with headerOnly below, reports
  // "EOF".
  Bytes truncatedPriv = KeyBlob(52, 2, pub, priv);
  truncatedPriv.pop_back();
  Bytes headerOnly = KeyBlob(52, 2, pub, priv);
  headerOnly.resize(52);
  // 14 bytes hold the magic, the header size, the TPM type and only half of the fourth word, the
  // flags.
  Bytes shortField = KeyBlob(52, 2, pub, priv);
  shortField.resize(14);
  struct Case {
    Bytes blob;
    std::string want;
  };
  // The last two cases have header lengths that match the data, but parts too short for their own
  // two-byte size prefix: one byte of public area, and no private area at all.
  const Case cases[] = {
      {{0, 0, 0, 0}, "invalid header magic 0"},
      {{0x50, 0x43}, "failed to read header magic: unexpected EOF"},
      {KeyBlob(52, 1, pub, priv), "TPM 1.2 currently unsupported"},
      {shortField, "failed to read key flags: unexpected EOF"},
      {headerOnly, "failed to read public key: EOF"},
      {truncatedPriv, "failed to read private blob: unexpected EOF"},
      {KeyBlob(52, 2, {7}, priv), "failed to read public key: 1 bytes hold no TPM2B_PUBLIC"},
      {KeyBlob(52, 2, pub, {}), "failed to read private blob: 0 bytes hold no TPM2B_PRIVATE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(decodeKeyBlob(c.blob)), c.want);
}

// A TPM 1.2 identity binding around a TPM_PUBKEY with the given exponent
// and modulus, followed by the signature.
Bytes Binding12(const Bytes& exponent, const Bytes& modulus, const Bytes& sig, Bytes* pubkey) {
  // 4 version bytes, the 4-byte ordinal and a 20-byte digest make 28 bytes in front of the public
  // key. The signature has no length of its own: it is whatever follows the key.
  Bytes b = {1, 1, 0, 0};
  BE32(b, 0x79);                // ordinal
  b.insert(b.end(), 20, 0xAA);  // label and CA digest
  Bytes pk;
  BE32(pk, 1);  // TPM_ALG_RSA
  BE16(pk, 1);
  BE16(pk, 2);
  // The size of the RSA parameters that follow: key bits, number of primes and exponent length
  // take 4 bytes each, then the exponent. For the exponent 1, 0, 1 that is 15.
  BE32(pk, 12 + static_cast<uint32_t>(exponent.size()));
  BE32(pk, 2048);
  BE32(pk, 2);
  BE32(pk, static_cast<uint32_t>(exponent.size()));
  pk.insert(pk.end(), exponent.begin(), exponent.end());
  BE32(pk, static_cast<uint32_t>(modulus.size()));
  pk.insert(pk.end(), modulus.begin(), modulus.end());
  // Hands out the key's exact bytes, so that a test can compare them with the decoder's RawPublic
  // or use them alone as an AK's public area.
  if (pubkey) *pubkey = pk;
  b.insert(b.end(), pk.begin(), pk.end());
  b.insert(b.end(), sig.begin(), sig.end());
  return b;
}

TEST(PCPDecodeTest, IdentityBindings) {
  Bytes modulus(256, 0xC3), sig = {9, 8, 7}, pubkey;
  auto v12 = decodeAKProps12(Binding12({1, 0, 1}, modulus, sig, &pubkey));
  ASSERT_TRUE(v12.ok()) << Msg(v12);
  EXPECT_EQ(v12->RawPublic, pubkey);
  EXPECT_EQ(v12->RawSignature, sig);
  auto key = ParseTPM12PubKey(v12->RawPublic);
  ASSERT_TRUE(key.ok()) << Msg(key);
  EXPECT_EQ(key->Bits(), 2048);
  // An exponent of length zero is accepted, and a binding that ends with the key gives an empty
  // signature and no error.
  EXPECT_TRUE(decodeAKProps12(Binding12({}, modulus, {}, nullptr))->RawSignature.empty());
  // Without a signature the modulus comes last, so the cut leaves 246 of the 256 bytes that its
  // length field announces.
  Bytes cut = Binding12({1, 0, 1}, modulus, {}, nullptr);
  cut.resize(cut.size() - 10);
  EXPECT_EQ(Msg(decodeAKProps12(cut)), "failed to decode public: unexpected EOF");
  // 30 bytes leave only 2 after the 28-byte prefix, too few for the first 4-byte field of the key.
  EXPECT_EQ(Msg(decodeAKProps12(Bytes(30, 0))), "failed to decode public: unexpected EOF");

  // The TPM 2.0 binding is three parts, each behind a two-byte size: public area, creation data
  // and attestation. Here they take 4 + 3 + 5 = 12 bytes.
  Bytes v20;
  for (const Bytes& part : {Bytes{1, 2}, Bytes{3}, Bytes{4, 5, 6}}) {
    BE16(v20, static_cast<uint16_t>(part.size()));
    v20.insert(v20.end(), part.begin(), part.end());
  }
  // The signature comes last and has no size prefix, so the decoder has to take all the remaining
  // bytes.
  v20.insert(v20.end(), {0, 0x14, 0, 4});
  auto d = decodeAKProps20(v20);
  ASSERT_TRUE(d.ok()) << Msg(d);
  EXPECT_EQ(d->RawPublic, (Bytes{1, 2}));
  EXPECT_EQ(d->RawCreationData, (Bytes{3}));
  EXPECT_EQ(d->RawAttest, (Bytes{4, 5, 6}));
  EXPECT_EQ(d->RawSignature, (Bytes{0, 0x14, 0, 4}));
  struct Case {
    Bytes binding;
    std::string want;
  };
  // Each case stops at a different point: half a size; 1 of 5 public bytes; a complete public area
  // with nothing behind it; and an empty creation data part, which is allowed, before an
  // attestation size of 2 without data.
  const Case cases[] = {
      {{0}, "failed to decode TPM2B_PUBLIC.size: unexpected EOF"},
      {{0, 5, 1}, "failed to decode TPM2B_PUBLIC.data: unexpected EOF"},
      {{0, 1, 1}, "failed to decode TPM2B_CREATION_DATA.size: EOF"},
      {{0, 1, 1, 0, 0, 0, 2}, "failed to decode TPM2B_ATTEST.data: EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(decodeAKProps20(c.binding)), c.want);
}

// Builds a 24-byte header of six little-endian words and appends rest, which holds the exponent
// and then the modulus. The lengths are taken from the arguments and not from rest, so that a test
// can announce more than it delivers.
Bytes RSABlob(uint32_t magic, uint32_t expLen, uint32_t modLen, const Bytes& rest) {
  Bytes b;
  LE32(b, magic);
  LE32(b, modLen * 8);
  LE32(b, expLen);
  LE32(b, modLen);
  LE32(b, 0);
  LE32(b, 0);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(PlatformDecodeTest, RSAPublicKeyBlob) {
  Bytes modulus(256, 0);
  // The top bit of the first byte must be set, or the modulus would be shorter than the 2048 bits
  // checked below.
  modulus[0] = 0xC5;
  modulus[255] = 0x01;
  Bytes rest = {1, 0, 1};
  rest.insert(rest.end(), modulus.begin(), modulus.end());
  auto key = decodeWindowsBcryptRSABlob(RSABlob(0x31415352, 3, 256, rest));
  ASSERT_TRUE(key.ok()) << Msg(key);
  EXPECT_EQ(key->Bits(), 2048);
  // OpenSSL allocates the number when the pointer starts as null, and the caller then has to free
  // it. The exponent bytes 1, 0, 1 read big-endian are 65536 + 1 = 65537.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // Three exponent bytes and 246 of the 256 modulus bytes that the header announces; the count
  // that was read appears in the error text.
  Bytes short246 = {1, 0, 1};
  short246.insert(short246.end(), 246, 0xC5);
  struct Case {
    Bytes blob;
    std::string want;
  };
  // In the fourth case the exponent is one byte short. Its read still takes the two bytes there,
  // so the failure shows up only at the modulus, where nothing is left. With no bytes at all, the
  // exponent read itself fails. The last blob is shorter than the 24-byte header.
  const Case cases[] = {
      {RSABlob(0, 3, 256, rest), "invalid header magic 0"},
      {RSABlob(0x31415352, 9, 256, rest), "exponent too large"},
      {RSABlob(0x31415352, 3, 256, short246), "failed to read modulus (246, <nil>)"},
      {RSABlob(0x31415352, 3, 256, {1, 0}), "failed to read modulus (0, EOF)"},
      {RSABlob(0x31415352, 3, 256, {}), "failed to read public exponent: EOF"},
      {Bytes(10, 0), "unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(decodeWindowsBcryptRSABlob(c.blob)), c.want);
}

// Random bytes read from a fixed stream.
class FixedRandom final : public base::Reader {
 public:
  // Fills the whole buffer and carries on counting in the next call, so the stream is 1, 2, 3 and
  // so on, however the reads are split. After 255 it wraps to 0.
  base::ReadResult Read(std::span<uint8_t> buf) override {
    for (uint8_t& b : buf) b = next_++;
    return {buf.size(), {}};
  }

 private:
  uint8_t next_ = 1;
};

TEST(PlatformDecodeTest, TPM12CredentialFromTheVerifier) {
  // The verifier's TPM 1.2 challenge: after the 32-byte secret, the next 16
  // random bytes are the AES key that the TPM releases on activation.
  EVP_PKEY* ekKey = EVP_RSA_gen(2048);
  ASSERT_NE(ekKey, nullptr);
  // The next line frees ekKey while ek is used further down, so ek must hold a reference of its
  // own by then.
  keys::PublicKey ek = keys::PublicKey::FromEVP(ekKey);
  EVP_PKEY_free(ekKey);
  // Only the TPM_PUBKEY that Binding12 hands out through its last argument is wanted; the binding
  // itself is thrown away.
  Bytes modulus(256, 0xC3), pubkey;
  (void)Binding12({1, 0, 1}, modulus, {}, &pubkey);
  FixedRandom random;
  ActivationParameters params{.TPMVersion = TPMVersion::k12,
                              .EK = ek,
                              .AKParameters = AttestationParameters{.Public = pubkey},
                              .Random = &random};
  auto made = params.Generate();
  ASSERT_TRUE(made.ok()) << Msg(made);
  Bytes key;
  // FixedRandom gave the secret the bytes 1 to 32, so the AES key is 33 to 48. If Generate drew
  // its random values in another order, this key would not match and the decryption below would
  // fail.
  for (uint8_t i = 33; i <= 48; ++i) key.push_back(i);
  auto secret = decryptCredential(key, made->second.Secret);
  ASSERT_TRUE(secret.ok()) << Msg(secret);
  EXPECT_EQ(*secret, made->first);

  // A wrong AES key is noticed by the padding of the decrypted text, which is the error expected
  // here.
  Bytes wrongKey(16, 0x42);
  EXPECT_EQ(Msg(decryptCredential(wrongKey, made->second.Secret)),
            "decrypted credential has invalid padding");
  // Changes the scheme field at the head of the blob. It has to be refused before any decryption,
  // even though the key is the right one.
  Bytes scheme1 = made->second.Secret;
  scheme1[3] = 1;
  Bytes ragged = made->second.Secret;
  ragged.pop_back();
  struct Case {
    Bytes key;
    Bytes blob;
    std::string want;
  };
  // The ciphertext starts at byte 20: a blob of 19 bytes ends inside the header, while 20 bytes
  // give a full header and an empty ciphertext. The ragged blob lacks one byte of its last 16-byte
  // block.
  const Case cases[] = {
      {key, {0, 0}, "reading scheme: unexpected EOF"},
      {key, scheme1, "can only handle CBC schemes"},
      {key, Bytes(made->second.Secret.begin(), made->second.Secret.begin() + 19), "unexpected EOF"},
      {key, Bytes(made->second.Secret.begin(), made->second.Secret.begin() + 20),
       "reading ciphertext: 0 bytes are not a positive multiple of the AES block size"},
      {key, ragged,
       "reading ciphertext: " + std::to_string(ragged.size() - 20) +
           " bytes are not a positive multiple of the AES block size"},
      {Bytes(15, 1), made->second.Secret,
       "AES-CBC decryption failed: invalid AES key size 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(decryptCredential(c.key, c.blob)), c.want);
}

TEST(PlatformDecodeTest, VersionsAndNames) {
  // The second field decides: 1 stands for TPM 1.2 and 2 for TPM 2.0. Any other value is an error
  // and not a guess at the nearest version.
  EXPECT_EQ(*tbsConvertVersion({1, 1, 0, 0}), TPMVersion::k12);
  EXPECT_EQ(*tbsConvertVersion({1, 2, 0, 0}), TPMVersion::k20);
  EXPECT_EQ(Msg(tbsConvertVersion({1, 3, 0, 0})), "TBSInfo.TPMVersion 3 unsupported");
  // A null config asks for a generated name: the 3 characters "ak-" and 10 hex digits make 13.
  // Application keys have the 4 characters "app-" and the same number of digits, so 14.
  auto ak = getAKName(nullptr);
  ASSERT_TRUE(ak.ok());
  EXPECT_EQ(ak->size(), 13u);
  EXPECT_EQ(ak->rfind("ak-", 0), 0u);
  EXPECT_EQ(ak->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  auto app = getKeyName(KeyConfig{});
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->size(), 14u);
  EXPECT_EQ(app->rfind("app-", 0), 0u);
  // Generated names are random, so two calls must differ; a repeated name would meet the existing
  // key in the provider.
  EXPECT_NE(*getKeyName(KeyConfig{}), *app);
  // A name set by the caller is used as it stands, without a prefix.
  AKConfig named{.Name = "custom"};
  EXPECT_EQ(*getAKName(&named), "custom");
  EXPECT_EQ(*getKeyName(KeyConfig{.Name = "mine"}), "mine");
}

// A provider whose answers the test writes: properties by name, and the
// calls it saw.
struct ScriptedProvider {
  // Each entry fills in the property's value and returns a status. A name without an entry is
  // answered with NTE_NOT_SUPPORTED.
  std::map<std::u16string, std::function<SECURITY_STATUS(Bytes&)>> props;
  SECURITY_STATUS openKey = 0;
  SECURITY_STATUS create = 0;
  // Fails unless a test changes it, so that key creation stops right after the calls whose order
  // is checked and needs no scripted key blob.
  SECURITY_STATUS finalize = ncrypt::NTE_FAIL;
  // Opens, frees, creations, property writes, finalizations and deletions in the order they came.
  // Property reads and key exports are not recorded.
  std::vector<std::string> calls;
  tbs::TPM_DEVICE_INFO device{1, 2, 0, 0};

  // The procedures keep a pointer to this object, so it must outlive the table they are installed
  // in; the tests declare it before their scopedPCPProcedures. For the same reason, a field
  // changed after installation takes effect at the next call.
  pcpProcedures Procedures() {
    pcpProcedures p;
    // Handles are fixed numbers that show where they came from: 100 is the provider, 200 an opened
    // key, 300 a created one. An entry such as "free 300" therefore tells which handle was given
    // back.
    p.NCryptOpenStorageProvider = [this](NCRYPT_PROV_HANDLE* h, const char16_t*, uint32_t) {
      calls.push_back("open");
      *h = 100;
      return SECURITY_STATUS{0};
    };
    p.NCryptFreeObject = [this](NCRYPT_HANDLE h) {
      calls.push_back("free " + std::to_string(h));
      return SECURITY_STATUS{0};
    };
    p.NCryptGetProperty = [this](NCRYPT_HANDLE, const char16_t* name, uint8_t* out, uint32_t size,
                                 uint32_t* written, uint32_t) -> SECURITY_STATUS {
      auto it = props.find(name);
      if (it == props.end()) return ncrypt::NTE_NOT_SUPPORTED;
      Bytes v;
      // The entry runs on each call, and a property is read with two calls, one for the size and
      // one for the bytes. It has to give a value of the same length both times.
      if (SECURITY_STATUS st = it->second(v)) return st;
      *written = static_cast<uint32_t>(v.size());
      if (!out) return 0;
      // The needed size has already been written at this point, so a caller with a short buffer
      // learns how much to allocate.
      if (size < v.size()) return ncrypt::NTE_BUFFER_TOO_SMALL;
      std::copy(v.begin(), v.end(), out);
      return 0;
    };
    p.NCryptSetProperty = [this](NCRYPT_HANDLE, const char16_t* name, const uint8_t*, uint32_t,
                                 uint32_t) {
      calls.push_back("set " + certstore::StringFromUTF16(name));
      return SECURITY_STATUS{0};
    };
    p.NCryptOpenKey = [this](NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* k, const char16_t*, uint32_t,
                             uint32_t) {
      // The handle is set even when the scripted status is a failure, so the code under test has
      // to go by the status and not by the handle. The creation below does the same.
      calls.push_back("openkey");
      *k = 200;
      return openKey;
    };
    p.NCryptCreatePersistedKey = [this](NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* k,
                                        const char16_t* alg, const char16_t*, uint32_t, uint32_t) {
      calls.push_back("create " + certstore::StringFromUTF16(alg));
      *k = 300;
      return create;
    };
    p.NCryptFinalizeKey = [this](NCRYPT_KEY_HANDLE, uint32_t) {
      calls.push_back("finalize");
      return finalize;
    };
    // Deleting records no separate free, because a deleted key's handle is gone. A test can thus
    // notice a handle that is both deleted and freed.
    p.NCryptDeleteKey = [this](NCRYPT_KEY_HANDLE h, uint32_t) {
      calls.push_back("delete " + std::to_string(h));
      return SECURITY_STATUS{0};
    };
    p.NCryptExportKey = [](NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, const char16_t*, const void*,
                           uint8_t*, uint32_t, uint32_t*, uint32_t) { return ncrypt::NTE_FAIL; };
    // The store functions are the real ones, so the memory stores made by Store are walked and
    // closed as on the platform.
    p.CertEnumCertificatesInStore = certstore::CertEnumCertificatesInStore;
    p.CertCloseStore = certstore::CertCloseStore;
    p.CertFreeCertificateContext = certstore::CertFreeCertificateContext;
    // Ignores the size argument and copies the whole structure, so out must have room for a
    // TPM_DEVICE_INFO.
    p.Tbsi_GetDeviceInfo = [this](uint32_t, void* out) {
      std::memcpy(out, &device, sizeof device);
      return tbs::TBS_SUCCESS;
    };
    return p;
  }
};

// The certificate store properties hold a store handle, not certificates. This gives the pointer's
// 8 bytes, low byte first, as such a property returns them.
Bytes Handle8(const void* p) {
  Bytes b;
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// A memory store holding the DER certificates.
certstore::HCERTSTORE Store(const std::vector<Bytes>& certs) {
  // The handle goes to whoever reads the property, and that reader has to close it.
  auto s = certstore::CertOpenStore(certstore::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const Bytes& der : certs) {
    auto c = certstore::CertCreateCertificateContext(certstore::X509_ASN_ENCODING, der.data(),
                                                     static_cast<uint32_t>(der.size()));
    // ADD_ALWAYS keeps duplicates, which the test that adds the same certificate twice and expects
    // two relies on. The store holds its own copy, so the context is freed right after.
    certstore::CertAddCertificateContextToStore(s, c, certstore::CERT_STORE_ADD_ALWAYS, nullptr);
    certstore::CertFreeCertificateContext(c);
  }
  return s;
}

Bytes SelfSignedDER() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Versions count from zero in the encoding: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ek"), -1, -1, 0);
  // The issuer is copied from the subject, so the subject entry has to be added first. The
  // signature covers all these fields and therefore comes last.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  // Starting from null makes OpenSSL allocate the output buffer, which has to be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(k);
  return out;
}

TEST(PCPScriptedTest, EKCertificateStores) {
  ScriptedProvider sp;
  Bytes der = SelfSignedDER();
  scopedPCPProcedures procs(sp.Procedures());
  auto pcp = openPCP(false);
  ASSERT_TRUE(pcp.ok());

  // An RSA store with one certificate and no ECC store.
  sp.props[u"PCP_RSA_EKNVCERT"] = [&](Bytes& v) {
    v = Handle8(Store({der}));
    return SECURITY_STATUS{0};
  };
  // The missing ECC property is answered with NTE_NOT_SUPPORTED. That counts as having no
  // certificates and must not hide the one from the RSA store.
  auto one = (*pcp)->EKCerts();
  ASSERT_TRUE(one.ok()) << Msg(one);
  EXPECT_EQ(one->size(), 1u);

  // Both empty: the untyped store.
  sp.props[u"PCP_RSA_EKNVCERT"] = [&](Bytes& v) {
    v = Handle8(Store({}));
    return SECURITY_STATUS{0};
  };
  sp.props[u"PCP_ECC_EKNVCERT"] = sp.props[u"PCP_RSA_EKNVCERT"];
  sp.props[u"PCP_EKNVCERT"] = [&](Bytes& v) {
    v = Handle8(Store({der, der}));
    return SECURITY_STATUS{0};
  };
  auto fallback = (*pcp)->EKCerts();
  ASSERT_TRUE(fallback.ok()) << Msg(fallback);
  EXPECT_EQ(fallback->size(), 2u);
  // With the typed stores empty and the untyped one gone, there is nothing left to fall back on,
  // so the status of the last read (80090029, NTE_NOT_SUPPORTED) is reported.
  sp.props.erase(u"PCP_EKNVCERT");
  // The thread's last error: the end of the store walked before.
  EXPECT_EQ(Msg((*pcp)->EKCerts()),
            "Failed to read PCP_EKNVCERT: NCryptGetProperty returned 80090029, " +
                certstore::ErrorText(certstore::CRYPT_E_NOT_FOUND));
}

TEST(PCPScriptedTest, LongCertificatesAreRefused) {
  ScriptedProvider sp;
  pcpProcedures p = sp.Procedures();
  // One byte over the limit: 1048576 + 1. A limit tested with the wrong comparison would let
  // exactly this size through.
  Bytes huge(kMaxEKCertificateSize + 1, 0x30);
  certstore::CERT_CONTEXT ctx{certstore::X509_ASN_ENCODING, huge.data(),
                              static_cast<uint32_t>(huge.size()), nullptr};
  int freed = 0, closed = 0;
  p.CertEnumCertificatesInStore = [&](certstore::HCERTSTORE, certstore::PCCERT_CONTEXT prev) {
    // Gives the long certificate first and would end the walk on a second call.
    return prev ? nullptr : &ctx;
  };
  // Counts the call and reports success. On the platform the next enumeration call frees the
  // previous context, so a walk that stops early has to free it itself.
  p.CertFreeCertificateContext = [&](certstore::PCCERT_CONTEXT) { return ++freed > 0; };
  p.CertCloseStore = [&](certstore::HCERTSTORE, uint32_t) { return ++closed > 0; };
  sp.props[u"PCP_RSA_EKNVCERT"] = [&](Bytes& v) {
    // Any handle that is not zero will do, since the replaced store functions never look at it.
    v = Bytes(8, 1);
    return SECURITY_STATUS{0};
  };
  scopedPCPProcedures procs(std::move(p));
  auto certs = getPCPCerts(100, "PCP_RSA_EKNVCERT");
  EXPECT_EQ(Msg(certs),
            "certificate of 1048577 bytes in PCP_RSA_EKNVCERT is longer than the 1048576 bytes "
            "allowed");
  // Exactly one of each: the refusal must release both the certificate it stopped at and the
  // store, and neither of them twice.
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(closed, 1);
}

TEST(PCPScriptedTest, KeysAndTheirErrors) {
  ScriptedProvider sp;
  scopedPCPProcedures procs(sp.Procedures());
  auto pcp = openPCP(true);
  ASSERT_TRUE(pcp.ok());

  // This code is in the error table, so the table's text is returned. The next status is not in it
  // and gets the general HRESULT wording.
  sp.openKey = ncrypt::NTE_BAD_KEYSET;
  EXPECT_EQ(Msg((*pcp)->LoadKeyByName("app-x")), "tpm or subsystem failure: NTE_BAD_KEYSET");
  sp.openKey = ncrypt::NTE_DEVICE_NOT_READY;
  // Cleared so that the text comes from the returned status. An error left on the thread by an
  // earlier call would otherwise be reported, as the certificate store test shows.
  certstore::SetLastError(0);
  EXPECT_EQ(Msg((*pcp)->LoadKeyByName("app-x")),
            "NCryptOpenKey returned HRESULT 0x80090030: " +
                certstore::ErrorText(ncrypt::NTE_DEVICE_NOT_READY));
  // The explicit length keeps the NUL inside the name. The provider takes names as zero-terminated
  // text, so this one would reach it as "a" and could mean another key.
  EXPECT_EQ(Msg((*pcp)->LoadKeyByName(std::string("a\0b", 3))),
            "text \"a\\x00b\" contains a NUL character");

  // Refused before any provider call.
  sp.calls.clear();
  EXPECT_EQ(Msg((*pcp)->NewKey("k", {.Algorithm = "ECDSA", .Size = 224})),
            "unsupported ECDSA key size: 224");
  // Algorithm names are compared with their case, so "ecdsa" is unknown although "ECDSA" is
  // supported.
  EXPECT_EQ(Msg((*pcp)->NewKey("k", {.Algorithm = "ecdsa", .Size = 256})),
            "unsupported algorithm type: \"ecdsa\"");
  EXPECT_TRUE(sp.calls.empty());

  // RSA without a size leaves the length alone; the failure frees the
  // handle and deletes nothing.
  EXPECT_EQ(Msg((*pcp)->NewKey("k", {.Algorithm = "RSA", .Size = 0})),
            "NCryptFinalizeKey returned 80090020: " + certstore::ErrorText(ncrypt::NTE_FAIL));
  EXPECT_EQ(sp.calls, (std::vector<std::string>{"create RSA", "finalize", "free 300"}));
  sp.calls.clear();
  (void)(*pcp)->NewAK("ak-1");
  // An AK has a fixed length and a usage, so both properties are written. They must fall between
  // creation and finalization, because the key is generated when it is finalized.
  EXPECT_EQ(sp.calls,
            (std::vector<std::string>{"create RSA", "set Length", "set PCP_KEY_USAGE_POLICY",
                                      "finalize", "free 300"}));

  // A name that exists: the wrapped error by identity; an AK opens it.
  sp.create = ncrypt::NTE_EXISTS;
  auto exists = (*pcp)->NewKey("k", {.Algorithm = "ECDSA", .Size = 384});
  ASSERT_FALSE(exists.ok());
  // Callers recognise this case by the wrapped error, not by its text, so the wrapping has to
  // survive any change of wording.
  EXPECT_TRUE(base::Is(exists.error(), errPersistedKeyExists));
  EXPECT_EQ(exists.error().Message(),
            "NCryptCreatePersistedKey returned 0x8009000F: NCrypt persisted key already exists");
  sp.openKey = 0;
  auto ak = (*pcp)->NewAK("ak-1");
  ASSERT_TRUE(ak.ok()) << Msg(ak);
  // 200 is the handle from opening the key by name; 300 would mean that the handle of the failed
  // creation was returned.
  EXPECT_EQ(*ak, 200u);

  // Identity bindings and activation.
  sp.props[u"PCP_TPM12_IDBINDING"] = [](Bytes& v) {
    v = {1, 1, 0};
    return SECURITY_STATUS{0};
  };
  // Three bytes are one less than the version bytes that open a TPM 1.2 binding.
  EXPECT_EQ(Msg((*pcp)->AKProperties(200)), "identity binding of 3 bytes is too short");
  Bytes modulus(256, 0xC3);
  sp.props[u"PCP_TPM12_IDBINDING"] = [&](Bytes& v) {
    v = Binding12({1, 0, 1}, modulus, {5}, nullptr);
    return SECURITY_STATUS{0};
  };
  auto v12 = (*pcp)->AKProperties(200);
  ASSERT_TRUE(v12.ok()) << Msg(v12);
  EXPECT_EQ(v12->RawSignature, Bytes{5});
  sp.props[u"PCP_TPM12_IDBINDING"] = [](Bytes& v) {
    v = {};
    return SECURITY_STATUS{0};
  };
  // A status of success with no bytes is still an error, so a caller never gets an empty binding
  // to decode.
  EXPECT_EQ(Msg((*pcp)->AKProperties(200)),
            "NCryptGetProperty returned an empty value for key \"PCP_TPM12_IDBINDING\"");

  // An empty blob is refused first; the activation property is not even scripted at this point.
  EXPECT_EQ(Msg((*pcp)->ActivateCredential(200, {})), "empty activation blob");
  sp.props[u"PCP_TPM12_IDACTIVATION"] = [](Bytes& v) {
    v = Bytes(32, 0x11);
    return SECURITY_STATUS{0};
  };
  // The scripted provider never looks at the blob it is given. What is checked is that the 32
  // bytes read from the activation property come back unchanged.
  auto secret = (*pcp)->ActivateCredential(200, Bytes{1, 2});
  ASSERT_TRUE(secret.ok()) << Msg(secret);
  EXPECT_EQ(*secret, Bytes(32, 0x11));
}

// A step after the finalization fails: the attestation library's policy
// frees the handle and keeps the key, the plain keys' policy deletes it
// (which frees the handle too); each names the failure its own way.
TEST(PCPScriptedTest, CreatePCPKeyKeepsOrDeletesAsThePolicySays) {
  ScriptedProvider sp;
  // Finalization succeeds here, so the first failure is the export of the key blob, which the
  // script always refuses with NTE_FAIL (80090020).
  sp.finalize = 0;
  scopedPCPProcedures procs(sp.Procedures());
  // It captures nothing, because the policy's callError is a plain function pointer.
  auto fixed = [](uint32_t) { return base::New("named by the caller"); };
  struct Case {
    pcpKeyPolicy policy;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {{.scope = ncrypt::NCRYPT_MACHINE_KEY_FLAG},
       "NCryptGetProperty for hKey blob original query returned 80090020 (" +
           certstore::ErrorText(ncrypt::NTE_FAIL) + ")",
       {"create ECDSA_P256", "finalize", "free 300"}},
      {{.callError = fixed, .deleteOnFailure = true},
       "NCryptGetProperty for hKey blob original query returned 80090020 (named by the caller)",
       {"create ECDSA_P256", "finalize", "delete 300"}},
  };
  for (const Case& c : cases) {
    sp.calls.clear();
    // Without a callError the text comes from the platform's error state, so each case starts with
    // a clean one.
    certstore::SetLastError(0);
    // Length and usage are zero, which is why neither expected call list has a "set" between the
    // creation and the finalization.
    auto key = createPCPKey(100, "k", ncrypt::NCRYPT_ECDSA_P256_ALGORITHM, 0, 0, c.policy);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(Msg(key.error()), c.want);
    EXPECT_EQ(sp.calls, c.calls);
  }
}

TEST(PCPScriptedTest, ProbeAndOpenReportTheTBSVersion) {
  ScriptedProvider sp;
  sp.props[u"PCP_PLATFORM_TYPE"] = [](Bytes& v) {
    v = {'T', 0, 0, 0};
    return SECURITY_STATUS{0};
  };
  sp.props[u"PCP_PROVIDER_VERSION"] = sp.props[u"PCP_PLATFORM_TYPE"];
  // A version that tbsConvertVersion does not know. The probe and the open both fail on it after
  // they have opened the provider, so both have to release it on their error path.
  sp.device.tpmVersion = 3;
  scopedPCPProcedures procs(sp.Procedures());
  EXPECT_EQ(Msg(probeSystemTPMs()),
            "tbsConvertVersion(3) failed: TBSInfo.TPMVersion 3 unsupported");
  EXPECT_EQ(Msg(OpenTPM(nullptr)), "tbsConvertVersion(3) failed: TBSInfo.TPMVersion 3 unsupported");
  // Every provider handle opened went again.
  int opens = 0, frees = 0;
  // A comparison adds 1 when it is true. One open from the probe and one from OpenTPM make 2, and
  // each must have its own "free 100".
  for (const std::string& c : sp.calls) {
    opens += c == "open";
    frees += c == "free 100";
  }
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(frees, 2);

  // The table reads the device structure at each call, so this change turns the scripted TPM into
  // a 1.2 without installing anything again.
  sp.device.tpmVersion = 1;
  auto probed = probeSystemTPMs();
  ASSERT_TRUE(probed.ok()) << Msg(probed);
  ASSERT_EQ(probed->size(), 1u);
  EXPECT_EQ((*probed)[0].Version, TPMVersion::k12);
  EXPECT_EQ((*probed)[0].Path, "");
  // A TPM 2.0 is asked for, a TPM 1.2 is there.
  OpenConfig want20{.TPMVersion = TPMVersion::k20};
  // The version asked for filters the probed TPMs. One of another version is the same as none, not
  // a version error.
  EXPECT_EQ(Msg(OpenTPM(&want20)), "TPM device not available");

  // The TPM 1.2 branches that need no TPM.
  auto tpm = OpenTPM(nullptr);
  ASSERT_TRUE(tpm.ok()) << Msg(tpm);
  EXPECT_EQ((*tpm)->Version(), TPMVersion::k12);
  EXPECT_EQ(Msg((*tpm)->PCRs(HashAlg::kSHA256)),
            "non-SHA1 algorithm SHA256 is not supported on TPM 1.2");
  // An AK on the scripted key handle 200, whose public area is the single byte 1. That byte
  // appears as "AQ==" in the JSON record below.
  AK ak(std::make_shared<windowsAK12>(200, "ak-12", Bytes{1}), std::nullopt);
  EXPECT_EQ(Msg((*tpm)->NewKey(ak, nullptr)), "key generation on TPM version 1 is unsupported");
  EXPECT_EQ(Msg((*tpm)->LoadKey(Bytes{'{', '}'})), "loading keys on TPM version 1 is unsupported");
  auto record = ak.Marshal();
  ASSERT_TRUE(record.ok());
  // The exact text matters, because stored records are read back from it. A TPM 1.2 key has no
  // creation evidence, and its private part stays with the provider under the name, so these
  // fields are null.
  EXPECT_EQ(std::string(record->begin(), record->end()),
            R"({"KeyEncoding":1,"TPMVersion":1,"Public":"AQ==","CreateData":null,)"
            R"("CreateAttestation":null,"CreateSignature":null,"Name":"ak-12","KeyBlob":null})");
  EXPECT_EQ(Msg(ak.Certify(**tpm, KeyHandle{})), "not implemented");
  EXPECT_EQ(Msg(ak.Blobs()), "not implemented");
  EXPECT_TRUE(ak.AttestationParameters().CreateData.empty());
  // Closing the AK takes the TPM as an argument, so it has to come before the TPM itself is
  // closed.
  EXPECT_EQ(Msg(ak.Close(**tpm)), "<ok>");
  EXPECT_EQ(Msg((*tpm)->Close()), "<ok>");
}

// A backend of another kind.
class otherBackend final : public tpmBase {
 public:
  // The text that the key objects put in their error when they are handed a backend that is not a
  // windowsTPM.
  std::string TypeName() const override { return "*attest.otherBackend"; }
  base::Error close() override { return {}; }
  base::Error deleteAK(std::span<const uint8_t>) override { return {}; }
  base::Error deleteKey(std::span<const uint8_t>) override { return {}; }
  base::Result<std::vector<EK>> ekCertificates() override { return std::vector<EK>{}; }
  base::Result<std::vector<EK>> eks() override { return std::vector<EK>{}; }
  base::Result<TPMInfo> info() override { return TPMInfo{}; }
  base::Result<std::unique_ptr<AK>> loadAK(std::span<const uint8_t>) override {
    return base::New("no");
  }
  base::Result<std::unique_ptr<Key>> loadKey(std::span<const uint8_t>) override {
    return base::New("no");
  }
  base::Result<Bytes> measurementLog() override { return Bytes{}; }
  base::Result<std::unique_ptr<AK>> newAK(const AKConfig*) override { return base::New("no"); }
  base::Result<std::unique_ptr<Key>> newKey(AK&, const KeyConfig&) override {
    return base::New("no");
  }
  base::Result<std::vector<PCR>> pcrs(HashAlg) override { return std::vector<PCR>{}; }
  attest::TPMVersion tpmVersion() override { return TPMVersion::k20; }
};

TEST(PlatformKeyObjectsTest, BackendAndHandleChecks) {
  otherBackend other;
  // Handle 0 and an empty public area are enough, since every call on this key below fails before
  // a key would be used.
  windowsAK12 ak12(0, "ak", {});
  // The bank is checked before the backend.
  EXPECT_EQ(Msg(ak12.quote(other, Bytes{1}, HashAlg::kSHA256, {0})),
            "only SHA1 algorithms supported on TPM 1.2, not SHA256");
  EXPECT_EQ(Msg(ak12.quote(other, Bytes{1}, HashAlg::kSHA1, {0})),
            "expected *windowsTPM, got *attest.otherBackend");
  EXPECT_EQ(Msg(ak12.activateCredential(other, {}, nullptr)),
            "expected *windowsTPM, got *attest.otherBackend");

  // The four byte strings are the public area, the creation data, the attestation and the
  // signature. Each has its own value, so that a mix-up shows in the checks below.
  windowsAK20 ak20(0, "ak", {1}, {2}, {3}, {4});
  EXPECT_EQ(Msg(ak20.quote(other, Bytes{1}, HashAlg::kSHA1, {0})),
            "expected *windowsTPM, got *attest.otherBackend");
  EXPECT_EQ(Msg(ak20.sign(other, Bytes(32), keys::PublicKey(), {})),
            "expected *windowsTPM, got *attest.otherBackend");
  // The right kind of backend but without a provider. The handle's kind has to be checked before
  // the provider is touched.
  windowsTPM tpm(TPMVersion::k20, nullptr);
  EXPECT_EQ(Msg(ak20.certify(tpm, KeyHandle{KeyHandle::Kind::kTPM, 5}, {})),
            "expected uinptr, got tpmutil.Handle");
  CertificationParameters cp = ak20.certificationParameters();
  // The certification parameters leave the creation data out, while the attestation parameters
  // further down carry it.
  EXPECT_TRUE(cp.CreateData.empty());
  EXPECT_EQ(cp.CreateAttestation, Bytes{3});
  AttestationParameters ap = ak20.attestationParameters();
  EXPECT_EQ(ap.CreateData, Bytes{2});
  EXPECT_EQ(ak20.handle()->kind, KeyHandle::Kind::kPlatform);
}

// A TPM 1.2 that answers from a script and signs quotes with a software
// key, checking the authorisation of each quote.
class TPM12 final : public tpm2::Transport {
 public:
  // The object owns this key and frees it in the destructor. It signs the quotes, and Public gives
  // the half that verifies them.
  TPM12() : key_(EVP_RSA_gen(2048)) {}
  ~TPM12() override { EVP_PKEY_free(key_); }

  base::Result<Bytes> Submit(std::span<const uint8_t> cmd) override {
    // A command starts with a 2-byte tag and a 4-byte size, so the ordinal is at bytes 6 to 9.
    // Nothing here checks the length; a command needs at least 10 bytes.
    uint32_t ordinal = static_cast<uint32_t>(cmd[6]) << 24 | cmd[7] << 16 | cmd[8] << 8 | cmd[9];
    ordinals.push_back(ordinal);
    if (fail) return Reply(0x00C4, 0x26, {});  // TPM_BAD_ORDINAL
    switch (ordinal) {
      case tpm12::kOrdGetCapability: {
        Bytes body;
        BE32(body, static_cast<uint32_t>(capability.size()));
        body.insert(body.end(), capability.begin(), capability.end());
        return Reply(0x00C4, 0, body);
      }
      case tpm12::kOrdPCRRead:
        // Byte 13 is the low byte of the PCR index, so PCR 23 reads as twenty bytes of 23. Quote
        // must put the same values in its composite, or reads and quotes would disagree.
        return Reply(0x00C4, 0, Bytes(20, cmd[13]));
      case tpm12::kOrdOIAP: {
        Bytes body;
        // The session handle is arbitrary, since Quote skips the handle it gets back. The nonce
        // behind it matters: the caller's authorisation is computed over it.
        BE32(body, 0x02000001);
        body.insert(body.end(), nonceEven_.begin(), nonceEven_.end());
        return Reply(0x00C4, 0, body);
      }
      case tpm12::kOrdQuote:
        return Quote(cmd);
    }
    return Reply(0x00C4, 0x0A, {});
  }
  base::Error Close() override { return {}; }

  keys::PublicKey Public() const { return keys::PublicKey::FromEVP(key_); }

  // The manufacturer as the TPM reports it, four bytes that read big-endian as 0x494E5443. Tests
  // replace it to try odd answers.
  Bytes capability = {0x49, 0x4E, 0x54, 0x43};
  bool fail = false;
  bool corruptAuth = false;
  std::vector<uint32_t> ordinals;

 private:
  static Bytes Reply(uint16_t tag, uint32_t code, const Bytes& body) {
    Bytes r;
    BE16(r, tag);
    // The size counts the 10 header bytes too: the OIAP answer has a body of 4 + 20 bytes and so
    // announces 34.
    BE32(r, static_cast<uint32_t>(10 + body.size()));
    BE32(r, code);
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  static Bytes Sha1(const Bytes& b) {
    Bytes out(20);
    SHA1(b.data(), b.size(), out.data());
    return out;
  }
  // The authorisation code of commands and answers. Its key must equal the secret that the tests
  // pass to tpm12::Quote as the last argument, or Quote answers TPM_AUTHFAIL.
  static Bytes Hmac(const Bytes& data) {
    Bytes key(20, 0), out(20);
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), 20, data.data(), data.size(), out.data(), &n);
    return out;
  }

  base::Result<Bytes> Quote(std::span<const uint8_t> cmd) {
    // keyHandle(4) externalData(20) selection(2+3) authHandle(4)
    // nonceOdd(20) continue(1) privAuth(20)
    Bytes external(cmd.begin() + 14, cmd.begin() + 34);
    // A two-byte size and three bitmap bytes. The offsets assume this size, so a longer selection
    // would shift every field behind it. The whole command is 10 + 74 = 84 bytes.
    Bytes selection(cmd.begin() + 34, cmd.begin() + 39);
    Bytes nonceOdd(cmd.begin() + 43, cmd.begin() + 63);
    uint8_t cont = cmd[63];
    Bytes privAuth(cmd.begin() + 64, cmd.begin() + 84);
    // The digest covers the ordinal and the parameters but not the key handle, which TPM 1.2
    // leaves out of the authorised data.
    Bytes params;
    BE32(params, tpm12::kOrdQuote);
    params.insert(params.end(), external.begin(), external.end());
    params.insert(params.end(), selection.begin(), selection.end());
    // The HMAC input is this digest, the TPM's nonce, the caller's nonce and the continue flag: 20
    // + 20 + 20 + 1 = 61 bytes. Another order would give another code.
    Bytes in = Sha1(params);
    in.insert(in.end(), nonceEven_.begin(), nonceEven_.end());
    in.insert(in.end(), nonceOdd.begin(), nonceOdd.end());
    in.push_back(cont);
    if (Hmac(in) != privAuth) return Reply(0x00C4, 0x01, {});  // TPM_AUTHFAIL

    Bytes composite = selection;
    int count = 0;
    // PCR i is bit i % 8 of bitmap byte i / 8, behind the two size bytes. PCRs 0, 7 and 16 give
    // the bitmap 81 00 01, a count of 3 and 60 bytes of values.
    for (int i = 0; i < 24; ++i) count += (selection[2 + i / 8] >> (i % 8)) & 1;
    BE32(composite, static_cast<uint32_t>(count * 20));
    for (int i = 0; i < 24; ++i)
      if ((selection[2 + i / 8] >> (i % 8)) & 1)
        composite.insert(composite.end(), 20, static_cast<uint8_t>(i));
    Bytes info = {1, 1, 0, 0, 'Q', 'U', 'O', 'T'};
    Bytes cd = Sha1(composite);
    info.insert(info.end(), cd.begin(), cd.end());
    info.insert(info.end(), external.begin(), external.end());
    Bytes digest = Sha1(info);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    // The signature length of a 2048-bit key. The signing call takes it as the room available and
    // sets it to the length written.
    size_t sigLen = 256;
    Bytes sig(sigLen);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);

    Bytes newEven(20, 0x77), body = composite;
    BE32(body, static_cast<uint32_t>(sigLen));
    body.insert(body.end(), sig.begin(), sig.end());
    // The answer's digest covers the return code, the ordinal and the output parameters. The
    // return code and the ordinal are not part of body, so the data is put together a second time
    // here.
    Bytes rp;
    BE32(rp, 0);
    BE32(rp, tpm12::kOrdQuote);
    rp.insert(rp.end(), composite.begin(), composite.end());
    BE32(rp, static_cast<uint32_t>(sigLen));
    rp.insert(rp.end(), sig.begin(), sig.end());
    Bytes rin = Sha1(rp);
    // The answer is authorised over the new TPM nonce, together with the nonce the caller sent.
    // That ties it to this very command.
    rin.insert(rin.end(), newEven.begin(), newEven.end());
    rin.insert(rin.end(), nonceOdd.begin(), nonceOdd.end());
    // The continue flag, 0 for a session that ends. The same value has to be sent in body below,
    // since the caller computes its check from what it receives.
    rin.push_back(0);
    Bytes resAuth = Hmac(rin);
    // One flipped bit leaves the quote and its signature intact, so only the check of the answer's
    // authorisation can notice it.
    if (corruptAuth) resAuth[0] ^= 1;
    body.insert(body.end(), newEven.begin(), newEven.end());
    body.push_back(0);
    body.insert(body.end(), resAuth.begin(), resAuth.end());
    // The tag 00C5 announces the authorisation block at the end of the answer; the plain answers
    // above have 00C4.
    return Reply(0x00C5, 0, body);
  }

  EVP_PKEY* key_;
  // Given out by OIAP and used again to check the command in Quote. It never changes, so each
  // session starts with the same value.
  Bytes nonceEven_ = Bytes(20, 0x42);
};

TEST(TPM12Test, VendorPCRsAndQuotes) {
  TPM12 tpm;
  auto vendor = readTPM12VendorAttributes(tpm);
  ASSERT_TRUE(vendor.ok()) << Msg(vendor);
  EXPECT_EQ(vendor->vendorInfo, "Intel");
  EXPECT_EQ(static_cast<uint32_t>(vendor->manufacturer), 0x494E5443u);
  tpm.capability = {0x00, 0x00, 0x00};
  EXPECT_EQ(Msg(readTPM12VendorAttributes(tpm)), "manufacturer capability of 3 bytes, want 4");
  // An unknown manufacturer is no error; its vendor text is just empty.
  tpm.capability = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(readTPM12VendorAttributes(tpm)->vendorInfo, "");

  auto pcrs = allPCRs12(tpm);
  ASSERT_TRUE(pcrs.ok()) << Msg(pcrs);
  ASSERT_EQ(pcrs->size(), 24u);
  EXPECT_EQ(pcrs->at(23), Bytes(20, 23));

  Bytes nonce = {1, 2, 3, 4};
  std::vector<int> selected = {0, 7, 16};
  // The key handle is arbitrary, because the scripted TPM does not look at it. The selection needs
  // all three bitmap bytes, since PCR 16 is in the third.
  auto q = tpm12::Quote(tpm, 0x01000000, nonce, selected, Bytes(20, 0));
  ASSERT_TRUE(q.ok()) << Msg(q);
  // The TPM returns only the composite and the signature, so the signed structure has to be
  // rebuilt from the nonce and the composite before the quote can be verified.
  auto info = tpm12::NewQuoteInfo(nonce, selected, q->pcrComposite);
  ASSERT_TRUE(info.ok()) << Msg(info);
  // The library's own TPM 1.2 quote check accepts it.
  Quote quote{TPMVersion::k12, *info, q->signature};
  std::vector<PCR> given;
  for (int i : selected)
    given.push_back(PCR{i, Bytes(20, static_cast<uint8_t>(i)), keys::Hash::kSHA1});
  AKPublic pub{tpm.Public(), keys::Hash::kSHA1};
  base::Error err = pub.Verify(quote, given, nonce);
  EXPECT_FALSE(err) << err.Message();
  // The nonce is part of the signed data, so the same quote must fail for any other nonce.
  EXPECT_TRUE(pub.Verify(quote, given, Bytes{9}));
  // The composite covers PCRs 0, 7 and 16. Asking for a subset must fail too, because the quote
  // does not answer that question.
  EXPECT_EQ(Msg(tpm12::NewQuoteInfo(nonce, {0, 7}, q->pcrComposite)),
            "the PCR composite does not select the PCRs asked for");

  tpm.corruptAuth = true;
  EXPECT_EQ(Msg(tpm12::Quote(tpm, 0x01000000, nonce, selected, Bytes(20, 0))),
            "the answer's authorisation does not match");
  tpm.corruptAuth = false;
  // Three bitmap bytes hold the PCRs 0 to 23, so 24 is the first index that does not fit.
  EXPECT_EQ(Msg(tpm12::Quote(tpm, 0x01000000, nonce, {24}, Bytes(20, 0))), "invalid PCR index: 24");

  tpm.fail = true;
  EXPECT_EQ(Msg(allPCRs12(tpm)), "tpm.ReadPCR() failed: TPM 1.2 error code 0x26");
  EXPECT_EQ(Msg(readTPM12VendorAttributes(tpm)),
            "tpm.GetCapability() failed: TPM 1.2 error code 0x26");
}

TEST(PlatformOpenTest, FirstProbesAtTheSameMoment) {
  ScriptedProvider sp;
  sp.props[u"PCP_PLATFORM_TYPE"] = [](Bytes& v) {
    v = {'T', 0};
    return SECURITY_STATUS{0};
  };
  sp.props[u"PCP_PROVIDER_VERSION"] = sp.props[u"PCP_PLATFORM_TYPE"];
  // The procedure table is replaced before the threads start; the calls
  // into it from both are what is checked.
  pcpProcedures p = sp.Procedures();
  // Opening and freeing both append to the provider's list of calls, which is not made for several
  // threads. The other scripted procedures that a probe uses only read.
  std::mutex mu;
  // The original is copied before it is replaced; a wrapper that looked it up in the table would
  // call itself.
  auto open = p.NCryptOpenStorageProvider;
  p.NCryptOpenStorageProvider = [&](NCRYPT_PROV_HANDLE* h, const char16_t* n, uint32_t f) {
    std::lock_guard<std::mutex> lock(mu);
    return open(h, n, f);
  };
  auto freeObj = p.NCryptFreeObject;
  p.NCryptFreeObject = [&](NCRYPT_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu);
    return freeObj(h);
  };
  // The wrappers refer to the mutex and the copied procedures above, which are declared earlier
  // and so outlive the table.
  scopedPCPProcedures procs(std::move(p));
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = probeSystemTPMs();
      if (r.ok() && r->size() == 1) ++found;
    });
  // All threads have to end before the old table is put back on leaving the test, because
  // replacing it is not thread-safe.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
}

}  // namespace
}  // namespace klev::attest
