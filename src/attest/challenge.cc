// The verifier side: checks of an AK's attestation parameters and of a
// key's certification, and the credential-activation challenges for them.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "attest/internal.h"
#include "base/secret.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

namespace {

// The magic a TPM writes at the head of structures it generates itself. A restricted key refuses
// to sign outside data that begins with it, so under such a key's signature it marks a real
// attestation.
constexpr uint32_t kGeneratedValue = 0xFF544347;
// Masks over objectAttributes. An AK must have all four set, while a certified application key
// must have the first three and lack kRestricted.
constexpr uint32_t kFixedTPM = 0x2;
constexpr uint32_t kFixedParent = 0x10;
constexpr uint32_t kSensitiveDataOrigin = 0x20;
constexpr uint32_t kRestricted = 0x10000;
constexpr int kMinRSABits = 2048;
constexpr size_t kSecretSize = 32;

void PutU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

base::Result<keys::Hash> HashConstructor(uint16_t alg) {
  keys::Hash h = tpm2::HashOf(alg);
  if (h == keys::Hash::kNone) return base::Errorf("hash algorithm 0x%04x is not supported", alg);
  return h;
}

// Reads exactly n bytes from the source, or from the system's when there
// is none.
base::Result<Bytes> ReadRandom(base::Reader* random, size_t n) {
  Bytes out(n);
  if (!random) {
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      return base::New(keys::OpenSSLError());
    return out;
  }
  size_t got = 0;
  while (got < n) {
    // A reader may return less than asked, so each pass fills what is still open. With 31 bytes
    // available for a 32-byte request, got stops at 31 and the end of file becomes
    // ErrUnexpectedEOF.
    base::ReadResult r = random->Read(std::span(out).subspan(got));
    got += std::min(r.n, n - got);
    // An error that arrives with the last needed byte is ignored, since the request has been met.
    if (got < n && r.err) return r.err == base::ErrEOF ? base::ErrUnexpectedEOF : r.err;
    // A reader that returns nothing and no error could otherwise keep this loop running forever.
    if (got < n && r.n == 0) return base::ErrUnexpectedEOF;
  }
  return out;
}

// Whether a TPM object name (algorithm, digest) names the public area.
base::Result<bool> NameMatches(std::span<const uint8_t> name, std::span<const uint8_t> publicArea) {
  // The name is a two-byte big-endian algorithm followed by the digest: 00 0B and 32 bytes for
  // SHA-256.
  if (name.size() < 2) return base::New("name has no digest");
  uint16_t alg = static_cast<uint16_t>((name[0] << 8) | name[1]);
  KLEV_ASSIGN_OR_RETURN(keys::Hash h, HashConstructor(alg));
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(h, publicArea));
  // The four-iterator form also compares lengths, so a shortened or extended digest does not
  // match.
  return std::equal(digest.begin(), digest.end(), name.begin() + 2, name.end());
}

base::Error VerifyRSA(const keys::PublicKey& pub, keys::Hash hash, std::span<const uint8_t> message,
                      const TPMT_SIGNATURE& sig) {
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(hash, message));
  return pub.Verify(digest, tpm2::BytesOf(sig.signature.rsassa.sig),
                    keys::SignerOpts{.hash = hash, .pss = false});
}

// For TPM 1.2 the parameters are judged by the public key alone: it must parse and be large
// enough.
base::Error checkAKParameters12(const AttestationParameters& ak) {
  auto pub = ParseTPM12PubKey(ak.Public);
  if (!pub.ok()) return base::Errorf("unmarshalling public key: %v", pub.error());
  // Rounds up to whole bytes: 2047 bits give (2047 + 7) / 8 * 8 = 2048 and pass, 1024 stay 1024
  // and fail.
  int bits = (pub->Bits() + 7) / 8 * 8;
  if (bits < kMinRSABits)
    return base::Errorf("attestation key too small: must be at least %d bits but was %d bits",
                        kMinRSABits, bits);
  return {};
}

// Links the parts step by step: the creation data to the attestation by hash, the attestation to
// the public area by name, and the attestation to the key by signature. The order decides which
// error is reported when several things are wrong, and the tests depend on it.
base::Error checkAKParameters20(const AttestationParameters& ak) {
  if (ak.CreateSignature.size() < 8)
    return base::Errorf("signature is too short to be valid: only %d bytes",
                        ak.CreateSignature.size());
  auto pub = tpm2::UnmarshalPublic(ak.Public);
  if (!pub.ok()) return base::Errorf("DecodePublic() failed: %v", pub.error());
  auto data = tpm2::UnmarshalCreationData(ak.CreateData);
  if (!data.ok()) return base::Errorf("DecodeCreationData() failed: %v", data.error());
  auto att = tpm2::UnmarshalAttest(ak.CreateAttestation);
  if (!att.ok()) return base::Errorf("DecodeAttestationData() failed: %v", att.error());
  if (att->type != TPM2_ST_ATTEST_CREATION)
    return base::Errorf("attestation does not apply to creation data, got tag %x", att->type);
  if (pub->type != TPM2_ALG_RSA)
    return base::Errorf("public key of alg 0x%x not supported", pub->type);
  int bits = pub->unique.rsa.size * 8;
  if (bits < kMinRSABits)
    return base::Errorf("attestation key too small: must be at least %d bits but was %d bits",
                        kMinRSABits, bits);

  // The creation hash is made with the object's own name algorithm, so a key named with SHA-384
  // needs a SHA-384 digest here.
  auto nameHash = HashConstructor(pub->nameAlg);
  if (!nameHash.ok()) return base::Errorf("HashConstructor() failed: %v", nameHash.error());
  KLEV_ASSIGN_OR_RETURN(Bytes createDigest, keys::Digest(*nameHash, ak.CreateData));
  if (createDigest != tpm2::BytesOf(att->attested.creation.creationHash))
    return base::New("attestation refers to different public key");
  if (att->magic != kGeneratedValue)
    return base::New("creation attestation was not produced by a TPM");
  uint32_t attrs = pub->objectAttributes;
  if (!(attrs & kFixedTPM)) return base::New("AK is exportable");
  // All three bits must be set: the TPM made the private part itself, keeps it under its parent,
  // and signs with it only what the TPM has produced or hashed, which is what gives the magic its
  // meaning.
  if ((attrs & (kRestricted | kFixedParent | kSensitiveDataOrigin)) !=
      (kRestricted | kFixedParent | kSensitiveDataOrigin))
    return base::New("provided key is not limited to attestation");
  // Without this, a valid attestation of some other key could be paired with this public area.
  KLEV_ASSIGN_OR_RETURN(bool same, NameMatches(tpm2::BytesOf(att->attested.creation.objectName),
                                               ak.Public));
  if (!same) return base::New("creation attestation refers to a different key");

  const TPMT_RSA_SCHEME& scheme = pub->parameters.rsaDetail.scheme;
  // The hash for the signature check comes from the AK's own scheme, and a null scheme has none to
  // offer.
  if (scheme.scheme == TPM2_ALG_NULL) return base::New("AK has no signing scheme");
  KLEV_ASSIGN_OR_RETURN(keys::Hash sigHash, HashConstructor(scheme.details.anySig.hashAlg));
  KLEV_ASSIGN_OR_RETURN(keys::PublicKey key, tpm2::PublicKeyOf(*pub));
  auto sig = tpm2::UnmarshalSignature(ak.CreateSignature);
  if (!sig.ok()) return base::Errorf("DecodeSignature() failed: %v", sig.error());
  // The signature covers the attestation, whose fields were read above before being proven, so the
  // earlier results count only once this passes.
  if (base::Error err = VerifyRSA(key, sigHash, ak.CreateAttestation, *sig))
    return base::Errorf("could not verify attestation: %v", err);
  return {};
}

// The AK's name from its creation attestation.
base::Result<Bytes> CreationName(const AttestationParameters& ak) {
  auto att = tpm2::UnmarshalAttest(ak.CreateAttestation);
  if (!att.ok()) return base::Errorf("DecodeAttestationData() failed: %v", att.error());
  if (att->type != TPM2_ST_ATTEST_CREATION)
    return base::New("attestation was not for a creation event");
  Bytes name = tpm2::BytesOf(att->attested.creation.objectName);
  // A name without a digest is a bare handle (4 bytes).
  if (name.size() <= 4) return base::New("attestation creation info name has no digest");
  return name;
}

// RSAES-OAEP with SHA-1 and its MGF1, the seed taken from the source.
base::Result<Bytes> EncryptOAEPSHA1(const keys::PublicKey& ek, base::Reader* random,
                                    std::span<const uint8_t> msg, std::string_view label) {
  // The padding is built here and RSA runs raw, because OpenSSL's own OAEP would draw the seed
  // itself and not from the reader.
  constexpr size_t hLen = 20;
  size_t k = static_cast<size_t>((ek.Bits() + 7) / 8);
  // An RSA-2048 key has k = 256, which leaves 256 - 42 = 214 bytes for the message. The test also
  // keeps the subtraction below from wrapping around.
  if (msg.size() + 2 * hLen + 2 > k) return base::New("message too long for RSA key size");
  KLEV_ASSIGN_OR_RETURN(Bytes lHash, keys::Digest(keys::Hash::kSHA1,
                                                  std::span(reinterpret_cast<const uint8_t*>(
                                                                label.data()),
                                                            label.size())));
  Bytes db = lHash;
  // Fills with zeros up to the 0x01 mark. For an 80-byte message and k = 256, db becomes 154 bytes
  // here, 20 of hash and 134 of zeros, and 235 after the mark and the message.
  db.resize(k - msg.size() - hLen - 2, 0);
  db.push_back(0x01);
  Append(db, msg);
  KLEV_ASSIGN_OR_RETURN(Bytes seed, ReadRandom(random, hLen));
  // MGF1 hashes the input followed by a four-byte counter and cuts the run of digests to len. For
  // 235 bytes it takes 12 rounds, 240 bytes, and drops 5.
  auto mgf1 = [](std::span<const uint8_t> in, size_t len) -> base::Result<Bytes> {
    Bytes out;
    for (uint32_t counter = 0; out.size() < len; ++counter) {
      Bytes m(in.begin(), in.end());
      PutU32(m, counter);
      KLEV_ASSIGN_OR_RETURN(Bytes d, keys::Digest(keys::Hash::kSHA1, m));
      Append(out, d);
    }
    out.resize(len);
    return out;
  };
  // The seed's mask is computed from the already masked db, so the order is fixed; the receiver
  // undoes the two steps in reverse.
  KLEV_ASSIGN_OR_RETURN(Bytes dbMask, mgf1(seed, db.size()));
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
  KLEV_ASSIGN_OR_RETURN(Bytes seedMask, mgf1(db, hLen));
  for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
  // The leading zero keeps the number below the modulus, and with the 20 and 235 bytes it makes
  // exactly k = 256, the length raw RSA requires.
  Bytes em = {0x00};
  Append(em, seed);
  Append(em, db);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, ek.get(), nullptr), EVP_PKEY_CTX_free);
  size_t n = k;
  Bytes out(k);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &n, em.data(), em.size()) != 1)
    return base::New(keys::OpenSSLError());
  out.resize(n);
  return out;
}

// The key and the IV must be 16 bytes each, as OpenSSL reads that many through the bare pointers.
base::Result<Bytes> EncryptCBC(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> secret) {
  // n bytes of value n, 1 to 16 of them.
  Bytes padded(secret.begin(), secret.end());
  // Whole blocks get a full block more: 32 bytes give pad = 16 and 48 bytes of output, so the
  // receiver can always find and strip the padding.
  size_t pad = 16 - secret.size() % 16;
  padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
  Bytes out(padded.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  int n = 0;
  // OpenSSL's own padding is off because the input is padded already; whole blocks all come out of
  // the update, so no final call is needed.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, padded.data(), static_cast<int>(padded.size())) !=
          1)
    return base::New(keys::OpenSSLError());
  base::WipeMemory(padded.data(), padded.size());
  return out;
}

// The challenge in the activation format of the platform's TPM service.
base::Result<EncryptedCredential> generateChallenge12(const keys::PublicKey& ek,
                                                      base::Reader* random,
                                                      std::span<const uint8_t> akPublic,
                                                      std::span<const uint8_t> secret) {
  // Takes 16 bytes for the key, 16 for the IV and later 20 for the OAEP seed; with the 32-byte
  // secret drawn before, one challenge uses 84 bytes of the reader, in a fixed order.
  KLEV_ASSIGN_OR_RETURN(Bytes key, ReadRandom(random, 16));
  KLEV_ASSIGN_OR_RETURN(Bytes iv, ReadRandom(random, 16));
  KLEV_ASSIGN_OR_RETURN(Bytes akDigest, keys::Digest(keys::Hash::kSHA1, akPublic));

  // Ten bytes of header, the 16-byte key, the 20-byte AK digest and 26 bytes of PCR information:
  // 72 in all.
  Bytes activation;  // TPM_EK_BLOB_ACTIVATE
  PutU16(activation, 0x002B);
  PutU32(activation, 0x0000000A);
  PutU16(activation, 0x0001);
  PutU16(activation, key.size());
  Append(activation, key);
  // The digest binds the blob to one AK: the TPM releases the AES key only when the AK given at
  // activation has this public key.
  Append(activation, akDigest);
  PutU16(activation, 3);  // empty TPM_PCR_INFO_SHORT: no PCRs, locality 0, no digest
  activation.insert(activation.end(), {0, 0, 0, 0x01});
  activation.insert(activation.end(), 20, 0);

  Bytes ekBlob;  // TPM_EK_BLOB
  PutU16(ekBlob, 0x000C);
  PutU16(ekBlob, 0x0001);
  // The size counts activation alone, 72, and not this eight-byte header; together they make 80
  // bytes, below the 214 that RSA-2048 allows.
  PutU32(ekBlob, static_cast<uint32_t>(activation.size()));
  Append(ekBlob, activation);

  EncryptedCredential out;
  auto credential = EncryptOAEPSHA1(ek, random, ekBlob, "TCPA");
  // Both buffers hold the AES key in the clear, so they are wiped before the result is looked at,
  // which covers a failed encryption too.
  base::WipeMemory(ekBlob.data(), ekBlob.size());
  base::WipeMemory(activation.data(), activation.size());
  if (!credential.ok()) return base::Errorf("EncryptOAEP() failed: %v", credential.error());
  out.Credential = std::move(*credential);
  KLEV_ASSIGN_OR_RETURN(Bytes ciphertext, EncryptCBC(key, iv, secret));
  base::WipeMemory(key.data(), key.size());
  PutU32(out.Secret, 2);
  Append(out.Secret, iv);
  Append(out.Secret, ciphertext);
  return out;
}

// The challenge in the TCSD's activation format: a TPM_ASYM_CA_CONTENTS
// under the EK and a TPM_SYM_CA_ATTESTATION holding the IV and the
// AES-128-CBC ciphertext.
base::Result<EncryptedCredential> generateChallengeTCSD(const keys::PublicKey& ek,
                                                        base::Reader* random,
                                                        std::span<const uint8_t> akPublic,
                                                        std::span<const uint8_t> secret) {
  constexpr uint32_t kAlgAES128 = 0x00000006;
  constexpr uint16_t kESSymCBCPKCS5 = 0x00FF;
  constexpr uint16_t kSSNone = 0x0001;
  KLEV_ASSIGN_OR_RETURN(Bytes key, ReadRandom(random, 16));
  KLEV_ASSIGN_OR_RETURN(Bytes iv, ReadRandom(random, 16));
  KLEV_ASSIGN_OR_RETURN(Bytes akDigest, keys::Digest(keys::Hash::kSHA1, akPublic));

  Bytes contents;  // TPM_ASYM_CA_CONTENTS
  PutU32(contents, kAlgAES128);
  PutU16(contents, kESSymCBCPKCS5);
  PutU16(contents, key.size());
  Append(contents, key);
  Append(contents, akDigest);
  EncryptedCredential out;
  auto credential = EncryptOAEPSHA1(ek, random, contents, "TCPA");
  base::WipeMemory(contents.data(), contents.size());
  if (!credential.ok()) return base::Errorf("EncryptOAEP() failed: %v", credential.error());
  out.Credential = std::move(*credential);

  KLEV_ASSIGN_OR_RETURN(Bytes ciphertext, EncryptCBC(key, iv, secret));
  base::WipeMemory(key.data(), key.size());
  // Counts the IV and the ciphertext but not the parameters between: 16 + 48 = 64. The IV starts
  // at offset 28, after this field and 24 bytes of parameters.
  PutU32(out.Secret, static_cast<uint32_t>(iv.size() + ciphertext.size()));
  PutU32(out.Secret, kAlgAES128);  // TPM_KEY_PARMS
  PutU16(out.Secret, kESSymCBCPKCS5);
  PutU16(out.Secret, kSSNone);
  PutU32(out.Secret, 12);   // TPM_SYMMETRIC_KEY_PARMS follow
  PutU32(out.Secret, 128);  // key length in bits
  PutU32(out.Secret, 128);  // block size in bits
  PutU32(out.Secret, 0);    // the IV travels in front of the ciphertext
  Append(out.Secret, iv);
  Append(out.Secret, ciphertext);
  return out;
}

}  // namespace

base::Error ActivationParameters::checkAKParameters() const {
  switch (TPMVersion) {
    case attest::TPMVersion::k12:
      return checkAKParameters12(AKParameters);
    case attest::TPMVersion::k20:
      return checkAKParameters20(AKParameters);
    default:
      return base::Errorf("TPM version %d not supported", static_cast<int>(TPMVersion));
  }
}

// Returns the secret, which the verifier keeps, and the challenge, which goes to the TPM; a TPM
// holding both the EK and the AK gets the same secret back. The AK is checked first, so a bad AK
// is reported even when the EK is missing too.
base::Result<std::pair<Bytes, EncryptedCredential>> ActivationParameters::Generate() const {
  KLEV_TRY(checkAKParameters());
  if (!EK) return base::New("no EK provided");
  auto secret = ReadRandom(Random, kSecretSize);
  if (!secret.ok()) return base::Errorf("error generating activation secret: %v", secret.error());
  EncryptedCredential cred;
  switch (TPMVersion) {
    case attest::TPMVersion::k12: {
      // Only the 1.2 formats need RSA, as they encrypt with OAEP; the 2.0 branch takes ECC keys as
      // well.
      if (EK.Type() != keys::KeyType::kRSA)
        return base::Errorf("got EK of type %s, want an RSA key", KeyTypeName(EK));
      auto made = AKParameters.UseTCSDActivationFormat
                      ? generateChallengeTCSD(EK, Random, AKParameters.Public, *secret)
                      : generateChallenge12(EK, Random, AKParameters.Public, *secret);
      if (!made.ok()) return base::Errorf("challenge generation failed: %v", made.error());
      cred = std::move(*made);
      break;
    }
    case attest::TPMVersion::k20: {
      KLEV_ASSIGN_OR_RETURN(Bytes name, CreationName(AKParameters));
      // makeCredential20 gets no reader, so on this path Random supplies only the secret.
      auto made = makeCredential20(EK, name, *secret);
      if (!made.ok()) return base::Errorf("generating credential: %w", made.error());
      cred = std::move(*made);
      break;
    }
    default:
      return base::Errorf("unrecognised TPM version: %v", static_cast<int>(TPMVersion));
  }
  return std::pair{std::move(*secret), std::move(cred)};
}

// Shows that a key was certified by the holder of opts.Public: the public area is tied to the
// attestation by name, and the attestation to the AK by signature.
base::Error CertificationParameters::Verify(const VerifyOpts& opts) const {
  auto pub = tpm2::UnmarshalPublic(Public);
  if (!pub.ok()) return base::Errorf("DecodePublic() failed: %v", pub.error());
  auto att = tpm2::UnmarshalAttest(CreateAttestation);
  if (!att.ok()) return base::Errorf("DecodeAttestationData() failed: %v", att.error());
  if (att->type != TPM2_ST_ATTEST_CERTIFY)
    return base::Errorf("attestation does not apply to certification data, got tag %x", att->type);
  switch (pub->type) {
    case TPM2_ALG_RSA: {
      int bits = pub->unique.rsa.size * 8;
      if (bits < kMinRSABits)
        return base::Errorf("attested key too small: must be at least %d bits but was %d bits",
                            kMinRSABits, bits);
      break;
    }
    case TPM2_ALG_ECC: {
      uint16_t curve = pub->parameters.eccDetail.curveID;
      if (curve != 3 && curve != 4 && curve != 5 && curve != 15 && curve != 16)
        return base::New("attested key uses insecure curve");
      break;
    }
    default:
      return base::Errorf("public key of alg 0x%x not supported", pub->type);
  }
  if (att->magic != kGeneratedValue)
    return base::New("creation attestation was not produced by a TPM");
  uint32_t attrs = pub->objectAttributes;
  if (!(attrs & kFixedTPM)) return base::New("provided key is exportable");
  // The reverse of the AK rule: a restricted key cannot sign arbitrary data, which an application
  // key has to do.
  if (attrs & kRestricted) return base::New("provided key is restricted");
  if (!(attrs & kFixedParent)) return base::New("provided key can be duplicated to a different parent");
  if (!(attrs & kSensitiveDataOrigin)) return base::New("provided key is not created by TPM");
  KLEV_ASSIGN_OR_RETURN(bool same, NameMatches(tpm2::BytesOf(att->attested.certify.name), Public));
  if (!same) return base::New("certification refers to a different key");

  if (opts.Public.Type() != keys::KeyType::kRSA)
    return base::New("only RSA verification keys are supported");
  if (opts.Hash == keys::Hash::kNone || !keys::HashMD(opts.Hash))
    return base::New("hash function is unavailable");
  if (CreateSignature.size() < 8)
    return base::Errorf("signature invalid: length of %d is shorter than 8",
                        CreateSignature.size());
  auto sig = tpm2::UnmarshalSignature(CreateSignature);
  if (!sig.ok()) return base::Errorf("DecodeSignature() failed: %v", sig.error());
  // Uses the caller's key and hash, not anything taken from the parameters, since the parameters
  // cannot vouch for themselves.
  if (base::Error err = VerifyRSA(opts.Public, opts.Hash, CreateAttestation, *sig))
    return base::Errorf("could not verify attestation: %v", err);
  return {};
}

base::Result<std::pair<Bytes, EncryptedCredential>> CertificationParameters::Generate(
    base::Reader* random, const VerifyOpts& verify, const ActivateOpts& activate) const {
  KLEV_TRY(Verify(verify));
  if (!activate.EK) return base::New("no EK provided");
  auto secret = ReadRandom(random, kSecretSize);
  if (!secret.ok()) return base::Errorf("error generating activation secret: %v", secret.error());
  auto att = tpm2::UnmarshalAttest(CreateAttestation);
  if (!att.ok()) return base::Errorf("DecodeAttestationData() failed: %v", att.error());
  if (att->type != TPM2_ST_ATTEST_CERTIFY)
    return base::Errorf("attestation does not apply to certify data, got %x", att->type);
  if (!activate.VerifierKeyNameDigest || activate.VerifierKeyNameDigest->Value.empty())
    return base::New("no verifier key name digest provided");
  // Rebuilds the TPM name of the key that will activate: two bytes of algorithm, then the digest,
  // as in 00 0B and 32 bytes. The credential opens only for an object with that name, so a wrong
  // digest shows up only at activation.
  Bytes name;
  PutU16(name, activate.VerifierKeyNameDigest->Alg);
  Append(name, activate.VerifierKeyNameDigest->Value);
  auto made = makeCredential20(activate.EK, name, *secret);
  if (!made.ok()) return base::Errorf("generating credential: %w", made.error());
  return std::pair{std::move(*secret), std::move(*made)};
}

}  // namespace klev::attest
