// TPM 2.0 routines shared by the backends: certification, PCR bank reads,
// quotes and signatures.
#include <openssl/bn.h>

#include "attest/internal.h"
#include "crypto/keys/raw.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

namespace {

// Runs TPM 2.0 commands through tpm2::Commands and turns the answers into the package's own types.
// Callers pass TPM handles they have already resolved; nothing here opens or closes one. certify
// and quote20 return attestation bytes with an encoded signature, while signECDSA and signRSA map
// the caller's hash to a TPM algorithm, send a ready digest and return a bare signature.
// readAllPCRs20 and quote20 share SelectPCRs, which bounds PCR indexes to 0 to 23.
constexpr int kNumPCRs = 24;

// Overwrites sel with a 3-byte bitmap in which PCR i is bit i % 8 of byte i / 8: PCR 10 is bit 2
// of byte 1, so {0, 10} gives 01 04 00. A repeated index sets the same bit again. On a bad index
// sel is left partly filled and must not be sent.
base::Error SelectPCRs(TPMS_PCR_SELECTION& sel, uint16_t alg, const std::vector<int>& pcrs) {
  sel = {};
  sel.hash = alg;
  sel.sizeofSelect = 3;
  for (int i : pcrs) {
    if (i < 0 || i >= kNumPCRs) return base::Errorf("invalid PCR index %d", i);
    sel.pcrSelect[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return {};
}

// 0 stands for a hash without a TPM algorithm here; signECDSA and signRSA test for it and answer
// IncorrectHash before anything is sent to the TPM.
uint16_t TPMHash(keys::Hash h) {
  switch (h) {
    case keys::Hash::kSHA1:
      return TPM2_ALG_SHA1;
    case keys::Hash::kSHA256:
      return TPM2_ALG_SHA256;
    case keys::Hash::kSHA384:
      return TPM2_ALG_SHA384;
    case keys::Hash::kSHA512:
      return TPM2_ALG_SHA512;
    default:
      return 0;
  }
}

// The digest cut to the curve order as ECDSA prescribes.
base::Result<Bytes> TruncateDigest(std::span<const uint8_t> digest, int orderBits) {
  size_t orderBytes = static_cast<size_t>((orderBits + 7) / 8);
  if (digest.size() <= orderBytes && digest.size() * 8 <= static_cast<size_t>(orderBits))
    return Bytes(digest.begin(), digest.end());
  std::span<const uint8_t> kept = digest.first(std::min(digest.size(), orderBytes));
  BIGNUM* bn = BN_bin2bn(kept.data(), static_cast<int>(kept.size()), nullptr);
  if (!bn) return base::New("failed truncating digest");
  // Bits left over when the order is not a whole number of bytes: a 66-byte prefix under a 521-bit
  // order has 528 - 521 = 7, shifted out on the right so that the leftmost bits stay. A 48-byte
  // digest under a 256-bit order is cut to 32 bytes and needs no shift.
  int excess = static_cast<int>(kept.size() * 8) - orderBits;
  if (excess > 0) BN_rshift(bn, bn, excess);
  Bytes out(kept.size());
  // Padded to the prefix length, as a plain conversion would drop leading zero bytes and shorten
  // the digest.
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

}  // namespace

// Has the AK sign a statement about the key at keyHandle, with qualifyingData bound into it. The
// public area is read from the TPM first, so that the result carries the encoded key next to its
// attestation.
base::Result<CertificationParameters> certify(tpm2::Commands& tpm, uint32_t keyHandle,
                                              uint32_t akHandle,
                                              std::span<const uint8_t> qualifyingData,
                                              const TPMT_SIG_SCHEME& scheme) {
  auto pub = tpm.ReadPublic(keyHandle);
  if (!pub.ok()) return base::Errorf("tpm2.ReadPublic() failed: %v", pub.error());
  auto encoded = tpm2::MarshalPublic(pub->outPublic.publicArea);
  if (!encoded.ok()) return base::Errorf("could not encode public key: %v", encoded.error());
  TPM2B_DATA qd{};
  KLEV_TRY(tpm2::CopyTo(qd, qualifyingData, "qualifying data"));
  auto att = tpm.Certify(keyHandle, akHandle, qd, scheme);
  if (!att.ok()) return base::Errorf("tpm2.Certify() failed: %v", att.error());
  KLEV_ASSIGN_OR_RETURN(Bytes sig, tpm2::MarshalSignature(att->signature));
  CertificationParameters out;
  out.Public = std::move(*encoded);
  out.CreateAttestation = tpm2::BytesOf(att->attest);
  out.CreateSignature = std::move(sig);
  return out;
}

base::Result<std::map<int, Bytes>> readAllPCRs20(tpm2::Commands& tpm, uint16_t alg) {
  std::map<int, Bytes> got;
  // Asks again for whatever is still missing, because a TPM may answer fewer PCRs than were
  // selected: at eight digests an answer, 24 PCRs take three rounds. The attempt limit ends the
  // loop for a bank that yields nothing.
  for (int attempt = 0; attempt < kNumPCRs && got.size() < kNumPCRs; ++attempt) {
    std::vector<int> missing;
    for (int i = 0; i < kNumPCRs; ++i)
      if (!got.count(i)) missing.push_back(i);
    TPML_PCR_SELECTION sel{};
    sel.count = 1;
    KLEV_TRY(SelectPCRs(sel.pcrSelections[0], alg, missing));
    auto r = tpm.PCRRead(sel);
    if (!r.ok())
      return base::Errorf("tpm2.ReadPCRs(hash 0x%04x, pcrs %v) failed: %w", alg, missing,
                          r.error());
    // The TPM names what it read in its selection, in ascending order, and
    // gives the digests in that order.
    uint32_t next = 0;
    for (uint32_t s = 0; s < r->selection.count && s < TPM2_NUM_PCR_BANKS; ++s) {
      const TPMS_PCR_SELECTION& out = r->selection.pcrSelections[s];
      for (int byte = 0; byte < out.sizeofSelect && byte < TPM2_PCR_SELECT_MAX; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          if (!(out.pcrSelect[byte] & (1u << bit))) continue;
          if (next >= r->values.count) break;
          // The digest is consumed before the bank and index are checked, so that next stays in
          // step with the selection bits even when an entry is passed over.
          const TPM2B_DIGEST& d = r->values.digests[next++];
          int index = byte * 8 + bit;
          if (out.hash == alg && index < kNumPCRs) got[index] = tpm2::BytesOf(d);
        }
      }
    }
  }
  if (got.size() < kNumPCRs)
    return base::Errorf("failed to read all PCRs, only read %d", got.size());
  return got;
}

base::Result<Quote> quote20(tpm2::Commands& tpm, uint32_t akHandle, uint16_t alg,
                            std::span<const uint8_t> nonce, const std::vector<int>& pcrs) {
  TPM2B_DATA qd{};
  KLEV_TRY(tpm2::CopyTo(qd, nonce, "nonce"));
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  KLEV_TRY(SelectPCRs(sel.pcrSelections[0], alg, pcrs));
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_NULL;  // the AK's own scheme applies
  KLEV_ASSIGN_OR_RETURN(tpm2::AttestResult att, tpm.Quote(akHandle, qd, scheme, sel));
  const TPMT_SIGNATURE& sig = att.signature;
  if (sig.sigAlg != TPM2_ALG_RSASSA && sig.sigAlg != TPM2_ALG_RSAPSS)
    return base::Errorf("packing quote signature: unsupported signature algorithm 0x%04x",
                        sig.sigAlg);
  // Both accepted schemes keep their signature in the same structure, so reading the rsassa member
  // serves RSAPSS too.
  const TPMS_SIGNATURE_RSA& rsa = sig.signature.rsassa;
  Quote out;
  out.Version = attest::TPMVersion::k20;
  out.Quote = tpm2::BytesOf(att.attest);
  // The wire form of a TPMT_SIGNATURE, which validate20Quote unmarshals: algorithm, hash and
  // length as big-endian 16-bit values, then the signature. A 256-byte signature has the length
  // bytes 01 00.
  out.Signature = {static_cast<uint8_t>(sig.sigAlg >> 8),   static_cast<uint8_t>(sig.sigAlg),
                   static_cast<uint8_t>(rsa.hash >> 8),     static_cast<uint8_t>(rsa.hash),
                   static_cast<uint8_t>(rsa.sig.size >> 8), static_cast<uint8_t>(rsa.sig.size)};
  out.Signature.insert(out.Signature.end(), rsa.sig.buffer, rsa.sig.buffer + rsa.sig.size);
  return out;
}

// A hash the TPM has no algorithm for; matches keys::ErrUnsupportedHash.
base::Error IncorrectHash(keys::Hash hash) {
  return base::MakeError<base::WrapError>(
      base::Sprintf("incorrect hash algorithm: %v", keys::HashName(hash)),
      std::vector<base::Error>{keys::ErrUnsupportedHash});
}

base::Result<Bytes> signECDSA(tpm2::Commands& tpm, uint32_t keyHandle,
                              std::span<const uint8_t> digest, const keys::PublicKey& pub,
                              const keys::SignerOpts& opts) {
  // An empty ticket in the null hierarchy tells the TPM that it did not compute the digest itself.
  // An unrestricted signing key accepts that; a restricted one does not.
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  // Without a hash in opts the key's default is used; signRSA has no such fallback.
  keys::Hash hash = opts.hash != keys::Hash::kNone ? opts.hash : keys::DefaultHash(pub);
  uint16_t alg = TPMHash(hash);
  if (alg == 0) return IncorrectHash(hash);
  KLEV_ASSIGN_OR_RETURN(Bytes cut, TruncateDigest(digest, pub.Bits()));
  TPM2B_DIGEST tpmDigest{};
  if (base::Error err = tpm2::CopyTo(tpmDigest, cut, "digest"))
    return base::Errorf("cannot sign: %v", err);
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = alg;
  auto sig = tpm.Sign(keyHandle, tpmDigest, scheme, validation);
  if (!sig.ok()) return base::Errorf("cannot sign: %v", sig.error());
  if (sig->sigAlg != TPM2_ALG_ECDSA)
    return base::Errorf("expected ECDSA signature, got: 0x%04x", sig->sigAlg);
  const TPMS_SIGNATURE_ECC& ecc = sig->signature.ecdsa;
  auto der = keys::ECDSASignatureDER({ecc.signatureR.buffer, ecc.signatureR.size},
                                     {ecc.signatureS.buffer, ecc.signatureS.size});
  if (!der.ok()) return base::New("failed encoding ECDSA signature");
  return der;
}

base::Result<Bytes> signRSA(tpm2::Commands& tpm, uint32_t keyHandle,
                            std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  uint16_t alg = TPMHash(opts.hash);
  if (alg == 0) return IncorrectHash(opts.hash);
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_RSASSA;
  scheme.details.rsassa.hashAlg = alg;
  // The PSS scheme sent to the TPM has a hash but no room for a salt length, so a request is
  // refused unless it is one of the two symbolic lengths or the digest's own: with a 32-byte
  // digest, 32 passes and 20 fails.
  if (opts.pss) {
    int salt = opts.salt_length;
    if (salt != keys::kPSSSaltLengthAuto && salt != keys::kPSSSaltLengthEqualsHash &&
        salt != static_cast<int>(digest.size()))
      return base::Errorf(
          "PSS salt length %d is incorrect, salt length must be rsa.PSSSaltLengthAuto (%d), "
          "rsa.PSSSaltLengthEqualsHash (%d) or %d (the digest length)",
          salt, keys::kPSSSaltLengthAuto, keys::kPSSSaltLengthEqualsHash, digest.size());
    scheme.scheme = TPM2_ALG_RSAPSS;
    scheme.details.rsapss.hashAlg = alg;
  }
  TPM2B_DIGEST tpmDigest{};
  if (base::Error err = tpm2::CopyTo(tpmDigest, digest, "digest"))
    return base::Errorf("cannot sign: %v", err);
  auto sig = tpm.Sign(keyHandle, tpmDigest, scheme, validation);
  if (!sig.ok()) return base::Errorf("cannot sign: %v", sig.error());
  if (sig->sigAlg != TPM2_ALG_RSASSA && sig->sigAlg != TPM2_ALG_RSAPSS)
    return base::Errorf("expected RSA signature, got: 0x%04x", sig->sigAlg);
  return tpm2::BytesOf(sig->signature.rsassa.sig);
}

}  // namespace klev::attest
