// Parsing an AK's public blob.

#include "attest/internal.h"
#include "crypto/keys/raw.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

namespace {

// A big-endian cursor over bytes it does not own. The position never passes the end, so the
// subtraction in each length check cannot wrap, even when the requested size comes from the blob.
// A failed read leaves both the position and the output unchanged.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool U16(uint16_t& v) {
    if (data_.size() - pos_ < 2) return false;
    v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    // The bytes are widened before the shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
        (uint32_t{data_[pos_ + 2]} << 8) | data_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() - pos_ < n) return false;
    // The result is a view into the caller's bytes, so it is valid only as long as they are.
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace


base::Result<keys::PublicKey> ParseTPM12PubKey(std::span<const uint8_t> blob) {
  Reader r(blob);
  uint32_t algorithm = 0, parmSize = 0;
  uint16_t encScheme = 0, sigScheme = 0;
  std::span<const uint8_t> parms;
  if (!r.U32(algorithm) || !r.U16(encScheme) || !r.U16(sigScheme) || !r.U32(parmSize) ||
      !r.Take(parmSize, parms))
    return base::New("unexpected end of TPM_KEY_PARMS");
  // The layout of the parameter block depends on the algorithm, so this check must come before the
  // block is read as RSA parameters.
  if (algorithm != 0x00000001) return base::Errorf("unsupported key algorithm 0x%x", algorithm);
  // A reader of its own keeps the RSA fields inside the declared parmSize; they cannot run on into
  // the modulus that follows in the outer blob.
  Reader p(parms);
  uint32_t keyLength = 0, numPrimes = 0, exponentSize = 0;
  std::span<const uint8_t> exponent;
  if (!p.U32(keyLength) || !p.U32(numPrimes) || !p.U32(exponentSize) ||
      !p.Take(exponentSize, exponent))
    return base::New("unexpected end of TPM_RSA_KEY_PARMS");
  uint32_t modulusSize = 0;
  std::span<const uint8_t> modulus;
  if (!r.U32(modulusSize) || !r.Take(modulusSize, modulus))
    return base::New("unexpected end of TPM_STORE_PUBKEY");
  if (modulus.empty()) return base::New("empty modulus");
  // Eight bytes are what the 64-bit accumulator below holds; a ninth would push the first one out.
  if (exponent.size() > 8) return base::New("exponent too large");
  uint64_t e = 0;
  // For example, the bytes 01 00 01 give 1, then 256, then 65537.
  for (uint8_t b : exponent) e = (e << 8) | b;
  // An exponent of size zero skips the loop and leaves e at 0, which stands for the default
  // exponent.
  if (e == 0) e = 65537;

  return keys::RSAPublicKeyFromRaw(modulus, e);
}

base::Result<AKPublic> ParseAKPublic(attest::TPMVersion version, std::span<const uint8_t> pub) {
  switch (version) {
    case attest::TPMVersion::k12: {
      auto key = ParseTPM12PubKey(pub);
      if (!key.ok()) return base::Errorf("parsing public key: %v", key.error());
      // The TPM 1.2 blob is not asked for a digest: SHA-1 is fixed for this version.
      return AKPublic{*key, keys::Hash::kSHA1};
    }
    case attest::TPMVersion::k20: {
      auto area = tpm2::UnmarshalPublic(pub);
      if (!area.ok()) return base::Errorf("parsing TPM public key structure: %v", area.error());
      uint16_t hashAlg = 0;
      if (area->type == TPM2_ALG_RSA) {
        // Without a scheme the key names no digest, and there would be no hash to return with it.
        if (area->parameters.rsaDetail.scheme.scheme == TPM2_ALG_NULL)
          return base::New("parsing public key: missing rsa signature scheme");
        // The scheme details are a union; anySig reads the hash whichever signature scheme was
        // chosen.
        hashAlg = area->parameters.rsaDetail.scheme.details.anySig.hashAlg;
      } else if (area->type == TPM2_ALG_ECC) {
        if (area->parameters.eccDetail.scheme.scheme == TPM2_ALG_NULL)
          return base::New("parsing public key: missing ecc signature scheme");
        hashAlg = area->parameters.eccDetail.scheme.details.anySig.hashAlg;
      } else {
        return base::New("parsing public key: missing asymmetric parameters");
      }
      auto key = tpm2::PublicKeyOf(*area);
      if (!key.ok()) return base::Errorf("parsing public key: %v", key.error());
      keys::Hash hash = tpm2::HashOf(hashAlg);
      // An algorithm that HashOf does not map is an error here, so a successful result has a
      // usable hash.
      if (hash == keys::Hash::kNone)
        return base::Errorf("invalid public key hash: %v",
                            base::Sprintf("unsupported hash algorithm 0x%04x", hashAlg));
      return AKPublic{*key, hash};
    }
    // kAgnostic ends here too: the caller has to say which encoding the bytes have.
    default:
      return base::Errorf("unknown tpm version 0x%x", static_cast<int>(version));
  }
}

}  // namespace klev::attest
