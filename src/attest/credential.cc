// Credential protection as TPM2_MakeCredential does it, in software: a
// seed for the EK (RSA-OAEP, or ECDH with an ephemeral key), KDFa for the
// symmetric and HMAC keys, AES-128-CFB over the secret and an HMAC that binds
// it to the object's name.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "attest/internal.h"
#include "base/secret.h"

namespace klev::attest {

namespace {

constexpr size_t kSeedSize = 32;     // the EK's name algorithm, SHA-256
constexpr size_t kSymKeySize = 16;   // AES-128
// The explicit length keeps the terminating zero in the view: eight letters plus the zero make 9
// bytes. OAEP takes this label as it stands, whereas Label() adds the zero itself, so KDFe is
// given the plain text instead.
constexpr std::string_view kIdentity("IDENTITY\0", 9);

// Writes the low 16 bits, high byte first, so 258 becomes 01 02. Larger values lose their upper
// bits without an error, so callers must keep sizes below 65536.
void PutU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes Label(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);  // the label's terminating zero is part of it
  return out;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Both halves describe the same secret: seed stays on this side and feeds KDFa, while encrypted
// goes out so that the holder of the EK can recover it.
struct Seed {
  Bytes seed;
  Bytes encrypted;  // the EK's share, as the TPM takes it (without size)
};

// Draws a random seed and encrypts it under the EK. OAEP's digest, its MGF1 digest and its label
// must all match what the decrypting side uses, or the seed cannot be recovered.
base::Result<Seed> RSASeed(const keys::PublicKey& ek) {
  Seed s;
  s.seed.resize(kSeedSize);
  if (RAND_bytes(s.seed.data(), static_cast<int>(s.seed.size())) != 1)
    return base::Errorf("generating seed: %s", keys::OpenSSLError());
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ek.get(), nullptr));
  // The label has to be heap memory because the context takes ownership of it once set0 succeeds.
  // That call comes last in the chain, so on any failure the copy is still ours and is freed here.
  unsigned char* label = static_cast<unsigned char*>(OPENSSL_memdup(kIdentity.data(), kIdentity.size()));
  if (!ctx || !label || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(kIdentity.size())) != 1) {
    OPENSSL_free(label);
    return base::Errorf("encrypting seed: %s", keys::OpenSSLError());
  }
  size_t n = 0;
  // With a null output this call only reports the largest possible size, for instance 256 bytes
  // for a 2048-bit key. The second call writes the real length back to n, and the buffer is then
  // cut to it.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, s.seed.data(), s.seed.size()) != 1)
    return base::Errorf("encrypting seed: %s", keys::OpenSSLError());
  s.encrypted.resize(n);
  if (EVP_PKEY_encrypt(ctx.get(), s.encrypted.data(), &n, s.seed.data(), s.seed.size()) != 1)
    return base::Errorf("encrypting seed: %s", keys::OpenSSLError());
  s.encrypted.resize(n);
  return s;
}

// Returns a coordinate as exactly size big-endian bytes, padded with zeros on the left. Without
// the padding, a P-256 value that happens to fit in 31 bytes would change both the KDFe input and
// the encoded point.
base::Result<Bytes> Coordinate(EVP_PKEY* key, const char* name, size_t size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
    return base::Errorf("reading EC point: %s", keys::OpenSSLError());
  Bytes out(size);
  int ok = BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  BN_free(bn);
  if (ok < 0) return base::New("EC coordinate does not fit the curve");
  return out;
}

// Here the seed is not chosen but derived: ECDH between a one-time key and the EK gives z, and
// KDFe turns z into the seed. The other side repeats this with its private key and the ephemeral
// point.
base::Result<Seed> ECCSeed(const keys::PublicKey& ek) {
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(ek.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1)
    return base::Errorf("reading EK curve: %s", keys::OpenSSLError());
  // ECDH needs both keys on one curve, so the ephemeral key is generated on the group read from
  // the EK.
  keys::EVPKeyPtr eph(EVP_EC_gen(group));
  if (!eph) return base::Errorf("generating ephemeral key: %s", keys::OpenSSLError());
  // Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
  size_t size = static_cast<size_t>((ek.Bits() + 7) / 8);

  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, eph.get(), nullptr));
  size_t zlen = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), ek.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &zlen) != 1)
    return base::Errorf("ECDH: %s", keys::OpenSSLError());
  Bytes z(zlen);
  if (EVP_PKEY_derive(ctx.get(), z.data(), &zlen) != 1)
    return base::Errorf("ECDH: %s", keys::OpenSSLError());
  z.resize(zlen);

  KLEV_ASSIGN_OR_RETURN(Bytes ephX, Coordinate(eph.get(), OSSL_PKEY_PARAM_EC_PUB_X, size));
  KLEV_ASSIGN_OR_RETURN(Bytes ephY, Coordinate(eph.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size));
  KLEV_ASSIGN_OR_RETURN(Bytes ekX, Coordinate(ek.get(), OSSL_PKEY_PARAM_EC_PUB_X, size));
  Seed s;
  // The order is significant: ephemeral x first, then the EK's x. Swapping them gives a different
  // seed. The y coordinates do not enter the derivation, but ephY is still sent as part of the
  // point.
  KLEV_ASSIGN_OR_RETURN(s.seed, KDFe(z, "IDENTITY", ephX, ekX, kSeedSize * 8));
  // The EK's share is the ephemeral public point, a TPMS_ECC_POINT.
  PutU16(s.encrypted, ephX.size());
  Append(s.encrypted, ephX);
  PutU16(s.encrypted, ephY.size());
  Append(s.encrypted, ephY);
  return s;
}

}  // namespace

// KDFa (SP 800-108 counter mode, HMAC-SHA-256).
base::Result<Bytes> KDFa(std::span<const uint8_t> key, std::string_view label,
                         std::span<const uint8_t> contextU, std::span<const uint8_t> contextV,
                         size_t bits) {
  Bytes out;
  Bytes l = Label(label);
  // Each round adds 32 bytes and the excess is cut off afterwards. A request for 128 bits runs one
  // round and keeps the first 16 bytes; 256 bits also need just one.
  for (uint32_t counter = 1; out.size() * 8 < bits; ++counter) {
    Bytes msg;
    PutU32(msg, counter);
    Append(msg, l);
    Append(msg, contextU);
    Append(msg, contextV);
    // The requested length is part of every MAC input, so a 128-bit key is not simply the start of
    // a 256-bit key derived from the same inputs.
    PutU32(msg, static_cast<uint32_t>(bits));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac,
              &n))
      return base::Errorf("KDFa: %s", keys::OpenSSLError());
    out.insert(out.end(), mac, mac + n);
  }
  out.resize((bits + 7) / 8);
  return out;
}

// KDFe (SP 800-56A concatenation, SHA-256).
base::Result<Bytes> KDFe(std::span<const uint8_t> z, std::string_view use,
                         std::span<const uint8_t> partyU, std::span<const uint8_t> partyV,
                         size_t bits) {
  Bytes out;
  Bytes l = Label(use);
  for (uint32_t counter = 1; out.size() * 8 < bits; ++counter) {
    Bytes msg;
    // The counter comes before z and starts at 1. Unlike KDFa, the hash input does not include the
    // output length.
    PutU32(msg, counter);
    Append(msg, z);
    Append(msg, l);
    Append(msg, partyU);
    Append(msg, partyV);
    KLEV_ASSIGN_OR_RETURN(Bytes d, keys::Digest(keys::Hash::kSHA256, msg));
    Append(out, d);
  }
  out.resize((bits + 7) / 8);
  return out;
}

// Two keys come from one seed: the first encrypts the secret, the second authenticates the
// ciphertext together with the name. An RSA and an ECC EK differ only in how the seed is made and
// shared.
base::Result<EncryptedCredential> makeCredential20(const keys::PublicKey& ek,
                                                   std::span<const uint8_t> name,
                                                   std::span<const uint8_t> secret) {
  if (secret.size() > 64) return base::Errorf("secret of %d bytes is too long", secret.size());
  Seed seed;
  switch (ek.Type()) {
    case keys::KeyType::kRSA: {
      KLEV_ASSIGN_OR_RETURN(seed, RSASeed(ek));
      break;
    }
    case keys::KeyType::kECDSA: {
      KLEV_ASSIGN_OR_RETURN(seed, ECCSeed(ek));
      break;
    }
    default:
      return base::Errorf("unsupported EK type %s", KeyTypeName(ek));
  }

  // The name is the KDF context, so a different name yields a different encryption key even from
  // the same seed.
  KLEV_ASSIGN_OR_RETURN(Bytes symKey, KDFa(seed.seed, "STORAGE", name, {}, kSymKeySize * 8));
  Bytes plain;  // the credential value, a TPM2B_DIGEST
  PutU16(plain, secret.size());
  Append(plain, secret);
  // CFB works as a stream and adds no padding, so the ciphertext is as long as the input: a
  // 32-byte secret with its size prefix gives 34 bytes.
  Bytes encIdentity(plain.size());
  {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // The IV is fixed at zero and is not transmitted. Each call derives its key from a newly made
    // seed.
    uint8_t iv[16] = {};
    int n = 0, fin = 0;
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_cfb128(), nullptr, symKey.data(), iv) != 1 ||
        EVP_EncryptUpdate(c.get(), encIdentity.data(), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), encIdentity.data() + n, &fin) != 1)
      return base::Errorf("encrypting credential: %s", keys::OpenSSLError());
  }
  base::WipeMemory(plain.data(), plain.size());

  KLEV_ASSIGN_OR_RETURN(Bytes hmacKey, KDFa(seed.seed, "INTEGRITY", {}, {}, 32 * 8));
  // The seed can be wiped only now, since both KDFa calls read it. Its encrypted form is still
  // needed for the output below.
  base::WipeMemory(seed.seed.data(), seed.seed.size());
  // The MAC covers the ciphertext including the encrypted size prefix, followed by the name, which
  // is not itself written to the output.
  Bytes macInput = encIdentity;
  Append(macInput, name);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), hmacKey.data(), static_cast<int>(hmacKey.size()), macInput.data(),
            macInput.size(), mac, &macLen))
    return base::Errorf("credential HMAC: %s", keys::OpenSSLError());

  Bytes idObject;  // TPMS_ID_OBJECT: the integrity HMAC (a TPM2B), then encIdentity
  PutU16(idObject, macLen);
  idObject.insert(idObject.end(), mac, mac + macLen);
  // No size goes before encIdentity because its own prefix is inside the ciphertext. With a
  // 32-byte secret, idObject is 2 + 32 + 34 = 68 bytes, and Credential is 70 with its outer size.
  Append(idObject, encIdentity);
  EncryptedCredential out;
  PutU16(out.Credential, idObject.size());
  Append(out.Credential, idObject);
  // Adds the outer size that RSASeed and ECCSeed leave out. A P-256 share is 2 + 32 + 2 + 32 = 68
  // bytes, so Secret is 70.
  PutU16(out.Secret, seed.encrypted.size());
  Append(out.Secret, seed.encrypted);
  return out;
}

}  // namespace klev::attest
