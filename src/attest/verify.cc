// Validating quotes against PCR values and a nonce.
#include <algorithm>
#include <map>

#include "attest/internal.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

namespace {

// Go's %#v of a byte slice: []byte{0x1, 0xab}.
std::string GoBytes(std::span<const uint8_t> b) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += base::Sprintf("0x%x", b[i]);
  }
  return out + "}";
}

// Hashes message itself and checks a PKCS #1 v1.5 signature over the digest; an empty error means
// the signature holds.
base::Error VerifyPKCS1(const keys::PublicKey& pub, keys::Hash hash,
                        std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(hash, message));
  return pub.Verify(digest, sig, keys::SignerOpts{.hash = hash, .pss = false});
}

}  // namespace

// The quote's version picks the validator. pcrs is both input and output: success sets
// quoteVerified on its entries, and the 1.2 path also sorts the vector by index.
base::Error AKPublic::Verify(const attest::Quote& quote, std::vector<PCR>& pcrs,
                             std::span<const uint8_t> nonce) const {
  switch (quote.Version) {
    case attest::TPMVersion::k12:
      return validate12Quote(*this, quote, pcrs, nonce);
    case attest::TPMVersion::k20:
      return validate20Quote(*this, quote, pcrs, nonce);
    default:
      return base::Errorf("quote used unknown tpm version 0x%x", static_cast<int>(quote.Version));
  }
}

// The order matters: the signature is checked over the raw quote bytes, and only then are those
// bytes parsed and compared with the nonce and the PCRs. A failed check returns before the last
// loop, so a rejected quote leaves quoteVerified as it was.
base::Error validate20Quote(const AKPublic& pub, const Quote& quote, std::vector<PCR>& pcrs,
                            std::span<const uint8_t> nonce) {
  auto sig = tpm2::UnmarshalSignature(quote.Signature);
  if (!sig.ok()) return base::Errorf("parse quote signature: %v", sig.error());
  if (pub.Public.Type() != keys::KeyType::kRSA)
    return base::Errorf("unsupported public key type %s", KeyTypeName(pub.Public));
  if (sig->sigAlg != TPM2_ALG_RSASSA && sig->sigAlg != TPM2_ALG_RSAPSS)
    return base::New("rsa public key provided for ec signature");
  if (base::Error err =
          VerifyPKCS1(pub.Public, pub.Hash, quote.Quote, tpm2::BytesOf(sig->signature.rsassa.sig)))
    return base::Errorf("invalid quote signature: %v", err);

  auto att = tpm2::UnmarshalAttest(quote.Quote);
  if (!att.ok()) return base::Errorf("parsing quote signature: %v", att.error());
  if (att->type != TPM2_ST_ATTEST_QUOTE)
    return base::Errorf("attestation isn't a quote, tag of type 0x%x", att->type);
  Bytes extra = tpm2::BytesOf(att->extraData);
  // Lengths are compared as well, so an empty nonce matches only empty extra data.
  if (!std::equal(extra.begin(), extra.end(), nonce.begin(), nonce.end()))
    return base::Errorf("nonce = %s, want %s", GoBytes(extra), GoBytes(nonce));

  const TPMS_QUOTE_INFO& info = att->attested.quote;
  if (info.pcrSelect.count == 0) return base::New("quote does not select any PCR");
  const TPMS_PCR_SELECTION& sel = info.pcrSelect.pcrSelections[0];
  // Any other bank becomes kNone, which leaves given empty, so the first selected PCR fails as not
  // provided.
  keys::Hash bank = sel.hash == TPM2_ALG_SHA1     ? keys::Hash::kSHA1
                    : sel.hash == TPM2_ALG_SHA256 ? keys::Hash::kSHA256
                                                  : keys::Hash::kNone;
  std::map<int, const PCR*> given;
  for (const PCR& p : pcrs)
    if (bank != keys::Hash::kNone && p.DigestAlg == bank) given[p.Index] = &p;

  // Ascending by construction, which is the order the TPM hashes the values in: select bytes 01 04
  // 00 give PCRs 0 and 10.
  std::vector<int> selected;
  for (int byte = 0; byte < sel.sizeofSelect && byte < TPM2_PCR_SELECT_MAX; ++byte)
    for (int bit = 0; bit < 8; ++bit)
      if (sel.pcrSelect[byte] & (1u << bit)) selected.push_back(byte * 8 + bit);

  Bytes concat;
  for (int index : selected) {
    auto it = given.find(index);
    if (it == given.end())
      return base::Errorf("quote was over PCR %d which wasn't provided", index);
    concat.insert(concat.end(), it->second->Digest.begin(), it->second->Digest.end());
  }
  // The other direction: a PCR of this bank that the quote does not cover is an error, where
  // otherwise it would pass without notice.
  for (const auto& [index, pcr] : given)
    if (std::find(selected.begin(), selected.end(), index) == selected.end())
      return base::Errorf("provided PCR %d was not included in quote", index);
  // The TPM hashes the concatenated values with the signing scheme's hash, not the bank's, hence
  // pub.Hash.
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(pub.Hash, concat));
  if (digest != tpm2::BytesOf(info.pcrDigest))
    return base::New("quote digest didn't match pcrs provided");

  for (PCR& p : pcrs)
    if (p.DigestAlg == bank &&
        std::find(selected.begin(), selected.end(), p.Index) != selected.end())
      p.quoteVerified = true;
  return {};
}

// Rebuilds the TPM_PCR_COMPOSITE from pcrs and compares its SHA-1 with the one in the signed
// quote. Entries are not filtered by bank as in validate20Quote, so pcrs must hold exactly the
// quoted PCRs, once each: a repeat would add its value twice but set one mask bit.
base::Error validate12Quote(const AKPublic& pub, const Quote& quote, std::vector<PCR>& pcrs,
                            std::span<const uint8_t> nonce) {
  if (pub.Public.Type() != keys::KeyType::kRSA)
    return base::Errorf("unsupported public key type: %s", KeyTypeName(pub.Public));
  if (base::Error err = VerifyPKCS1(pub.Public, keys::Hash::kSHA1, quote.Quote, quote.Signature))
    return base::Errorf("invalid quote signature: %v", err);
  // version, "QUOT", the PCR composite digest, the nonce digest
  if (quote.Quote.size() < 48)
    return base::Errorf("parsing quote: %v", base::New("unexpected EOF"));
  std::span<const uint8_t> q(quote.Quote);
  KLEV_ASSIGN_OR_RETURN(Bytes nonceDigest, keys::Digest(keys::Hash::kSHA1, nonce));
  // The length test above makes the fixed offsets valid: 4 version bytes, a 4-byte tag, the
  // composite digest at 8 and the nonce digest at 28, each 20 bytes, 48 in all.
  if (!std::equal(nonceDigest.begin(), nonceDigest.end(), q.begin() + 28))
    return base::New("invalid nonce");
  if (!std::equal(q.begin() + 4, q.begin() + 8, "QUOT"))
    return base::Errorf("quote wasn't a QUOT object: %x", Bytes(q.begin() + 4, q.begin() + 8));

  // The composite lists values by ascending index, so the caller's vector is sorted in place and
  // stays so even when a later check fails.
  std::sort(pcrs.begin(), pcrs.end(), [](const PCR& a, const PCR& b) { return a.Index < b.Index; });
  uint8_t mask[3] = {0, 0, 0};
  Bytes values;
  for (const PCR& p : pcrs) {
    if (p.Index < 0 || p.Index > 23) return base::Errorf("invalid PCR index: %d", p.Index);
    mask[p.Index / 8] |= static_cast<uint8_t>(1u << (p.Index % 8));
    values.insert(values.end(), p.Digest.begin(), p.Digest.end());
  }
  // A 2-byte selection size, 3 mask bytes, a big-endian 4-byte value length, then the values. PCRs
  // 0 and 1 with 20-byte digests start 00 03 03 00 00 00 00 00 28.
  Bytes composite = {0x00, 0x03, mask[0], mask[1], mask[2]};
  uint32_t n = static_cast<uint32_t>(values.size());
  composite.insert(composite.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  composite.insert(composite.end(), values.begin(), values.end());
  KLEV_ASSIGN_OR_RETURN(Bytes compositeDigest, keys::Digest(keys::Hash::kSHA1, composite));
  if (!std::equal(compositeDigest.begin(), compositeDigest.end(), q.begin() + 8))
    return base::New("PCRs passed didn't match quote");
  for (PCR& p : pcrs) p.quoteVerified = true;
  return {};
}

}  // namespace klev::attest
