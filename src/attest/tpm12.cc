/*
 * Encodes TPM 1.2 commands as big-endian bytes, submits them through a Transport and takes the
 * answers apart. Each command goes through Run, which frames it and checks the response header, so
 * callers see only the body. Quote makes two round trips: one opens an OIAP session, the next
 * spends it on the quote, with an HMAC under the usage secret guarding both directions.
 * NewQuoteInfo then rebuilds, from the same data and PCR list plus Quote's composite, the bytes
 * that the signature covers. Nothing is kept between calls.
 */
#include "attest/tpm12.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/format.h"

namespace klev::attest::tpm12 {

namespace {

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutU32(Bytes& b, uint32_t v) {
  // s must be signed: the loop ends when it drops from 0 to -8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Append(Bytes& b, std::span<const uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }

// Does no bounds check, so callers must ensure that off + 4 bytes exist. The top byte is widened
// first because a plain uint8_t promotes to int, where a shift by 24 could reach the sign bit.
uint32_t GetU32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
}

Bytes SHA1(std::span<const uint8_t> data) {
  Bytes out(SHA_DIGEST_LENGTH);
  ::SHA1(data.data(), data.size(), out.data());
  return out;
}

Bytes HMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(SHA_DIGEST_LENGTH);
  unsigned int len = 0;
  ::HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &len);
  return out;
}

// A command with its header; the size is filled in.
Bytes Command(uint16_t tag, uint32_t ordinal, std::span<const uint8_t> body) {
  Bytes cmd;
  PutU16(cmd, tag);
  // The size counts the header too: 2 bytes of tag, 4 of size, 4 of ordinal. GetCapability's
  // 12-byte body thus gives 22.
  PutU32(cmd, static_cast<uint32_t>(10 + body.size()));
  PutU32(cmd, ordinal);
  Append(cmd, body);
  return cmd;
}

// Sends a command and returns the response's body after the header,
// checking the header's size and return code.
base::Result<Bytes> Run(tpm2::Transport& tpm, uint16_t tag, uint32_t ordinal,
                        std::span<const uint8_t> body, uint16_t wantTag) {
  KLEV_ASSIGN_OR_RETURN(Bytes rsp, tpm.Submit(Command(tag, ordinal, body)));
  // Must come before the header reads below, which index without checking.
  if (rsp.size() < 10) return base::Errorf("short response of %d bytes", rsp.size());
  uint16_t rtag = static_cast<uint16_t>(rsp[0] << 8 | rsp[1]);
  uint32_t size = GetU32(rsp, 2);
  uint32_t code = GetU32(rsp, 6);
  if (size != rsp.size())
    return base::Errorf("response says %d bytes but has %d", size, rsp.size());
  // Tested before the tag, because a failed authorised command is answered with the plain response
  // tag; the other order would hide the TPM's error code.
  if (code != 0) return base::Error(std::make_shared<ResponseError>(code));
  if (rtag != wantTag) return base::Errorf("unexpected response tag 0x%04x", rtag);
  return Bytes(rsp.begin() + 10, rsp.end());
}

// Reads a response front to back. It borrows the bytes, and the spans from Take point into them,
// so the buffer must outlive both.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  base::Result<std::span<const uint8_t>> Take(size_t n, const char* what) {
    // off_ never exceeds the size, so this subtraction can't wrap, whereas off_ + n could with a
    // huge length taken from the response.
    if (b_.size() - off_ < n) return base::Errorf("response too short for %s", what);
    auto out = b_.subspan(off_, n);
    off_ += n;
    return out;
  }
  base::Result<uint32_t> U32(const char* what) {
    KLEV_ASSIGN_OR_RETURN(auto s, Take(4, what));
    return GetU32(s, 0);
  }
  base::Result<uint16_t> U16(const char* what) {
    KLEV_ASSIGN_OR_RETURN(auto s, Take(2, what));
    return static_cast<uint16_t>(s[0] << 8 | s[1]);
  }
  size_t left() const { return b_.size() - off_; }

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

}  // namespace

std::string ResponseError::Message() const {
  return base::Sprintf("TPM 1.2 error code 0x%x", code_);
}

base::Result<Bytes> GetCapability(tpm2::Transport& tpm, uint32_t capArea, uint32_t subCap) {
  Bytes body;
  PutU32(body, capArea);
  // Length in bytes of the subCap field that follows.
  PutU32(body, 4);
  PutU32(body, subCap);
  KLEV_ASSIGN_OR_RETURN(Bytes rsp,
                        Run(tpm, kTagRquCommand, kOrdGetCapability, body, kTagRspCommand));
  Cursor c(rsp);
  KLEV_ASSIGN_OR_RETURN(uint32_t n, c.U32("the capability's size"));
  KLEV_ASSIGN_OR_RETURN(auto data, c.Take(n, "the capability"));
  return Bytes(data.begin(), data.end());
}

base::Result<Bytes> PCRRead(tpm2::Transport& tpm, uint32_t index) {
  Bytes body;
  PutU32(body, index);
  KLEV_ASSIGN_OR_RETURN(Bytes rsp, Run(tpm, kTagRquCommand, kOrdPCRRead, body, kTagRspCommand));
  // The digest comes without a length prefix, so the body's size is the only thing to check.
  if (rsp.size() != kDigestSize)
    return base::Errorf("PCR value of %d bytes, want %d", rsp.size(), kDigestSize);
  return rsp;
}

// Encodes a 2-byte mask length, then one bit per PCR, lowest bit first. PCRs 0 and 10 give 00 03
// 01 04 00. Order and duplicates don't matter, and an empty list gives a zero mask.
base::Result<Bytes> PCRSelection(const std::vector<int>& pcrs) {
  uint8_t mask[3] = {0, 0, 0};
  for (int i : pcrs) {
    if (i < 0 || i > 23) return base::Errorf("invalid PCR index: %d", i);
    mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  Bytes out;
  PutU16(out, 3);
  out.insert(out.end(), mask, mask + 3);
  return out;
}

base::Result<QuoteResult> Quote(tpm2::Transport& tpm, uint32_t keyHandle,
                                std::span<const uint8_t> data, const std::vector<int>& pcrs,
                                std::span<const uint8_t> usageAuth) {
  if (usageAuth.size() != kDigestSize)
    return base::Errorf("usage secret of %d bytes, want %d", usageAuth.size(), kDigestSize);
  KLEV_ASSIGN_OR_RETURN(Bytes selection, PCRSelection(pcrs));
  // Hashing lets data of any length fit the fixed-size field; NewQuoteInfo hashes the same data
  // again.
  Bytes externalData = SHA1(data);

  KLEV_ASSIGN_OR_RETURN(Bytes oiap, Run(tpm, kTagRquCommand, kOrdOIAP, {}, kTagRspCommand));
  if (oiap.size() != 4 + kDigestSize)
    return base::Errorf("OIAP answer of %d bytes, want %d", oiap.size(), 4 + kDigestSize);
  uint32_t authHandle = GetU32(oiap, 0);
  Bytes nonceEven(oiap.begin() + 4, oiap.end());
  // A fresh nonce per quote; it also enters the response HMAC below, which ties the answer to this
  // request.
  Bytes nonceOdd(kDigestSize);
  if (RAND_bytes(nonceOdd.data(), static_cast<int>(nonceOdd.size())) != 1)
    return base::New("reading random bytes for the session nonce failed");
  // Zero ends the session with this command, so no separate call closes it. The HMAC input and the
  // body must carry the same value.
  const uint8_t continueSession = 0;

  // privAuth = HMAC(usage secret, SHA1(ordinal || externalData || targetPCR)
  //                 || nonceEven || nonceOdd || continueAuthSession)
  Bytes params;
  // keyHandle is sent in the body but stays out of this digest.
  PutU32(params, kOrdQuote);
  Append(params, externalData);
  Append(params, selection);
  Bytes authInput = SHA1(params);
  Append(authInput, nonceEven);
  Append(authInput, nonceOdd);
  authInput.push_back(continueSession);
  Bytes privAuth = HMACSHA1(usageAuth, authInput);

  Bytes body;
  PutU32(body, keyHandle);
  Append(body, externalData);
  Append(body, selection);
  PutU32(body, authHandle);
  Append(body, nonceOdd);
  body.push_back(continueSession);
  Append(body, privAuth);
  KLEV_ASSIGN_OR_RETURN(Bytes rsp,
                        Run(tpm, kTagRquAuth1Command, kOrdQuote, body, kTagRspAuth1Command));

  Cursor c(rsp);
  KLEV_ASSIGN_OR_RETURN(uint16_t selSize, c.U16("the PCR selection"));
  KLEV_ASSIGN_OR_RETURN(auto selBytes, c.Take(selSize, "the PCR selection"));
  KLEV_ASSIGN_OR_RETURN(uint32_t valueSize, c.U32("the PCR values' size"));
  KLEV_ASSIGN_OR_RETURN(auto values, c.Take(valueSize, "the PCR values"));
  KLEV_ASSIGN_OR_RETURN(uint32_t sigSize, c.U32("the signature's size"));
  KLEV_ASSIGN_OR_RETURN(auto sig, c.Take(sigSize, "the signature"));
  KLEV_ASSIGN_OR_RETURN(auto newNonceEven, c.Take(kDigestSize, "the session nonce"));
  KLEV_ASSIGN_OR_RETURN(auto cont, c.Take(1, "the session flag"));
  KLEV_ASSIGN_OR_RETURN(auto resAuth, c.Take(kDigestSize, "the answer's authorisation"));
  if (c.left() != 0) return base::Errorf("%d bytes after the quote's answer", c.left());

  QuoteResult out;
  // Keeps both length fields exactly as received, since the response HMAC and NewQuoteInfo hash
  // these bytes as a whole.
  PutU16(out.pcrComposite, selSize);
  Append(out.pcrComposite, selBytes);
  PutU32(out.pcrComposite, valueSize);
  Append(out.pcrComposite, values);
  out.signature.assign(sig.begin(), sig.end());

  // resAuth = HMAC(usage secret, SHA1(returnCode || ordinal || pcrData ||
  //                sigSize || sig) || nonceEven || nonceOdd || continueAuthSession)
  Bytes rparams;
  // The return code is known to be 0 here, as Run turns any other into an error.
  PutU32(rparams, 0);
  PutU32(rparams, kOrdQuote);
  Append(rparams, out.pcrComposite);
  PutU32(rparams, sigSize);
  Append(rparams, sig);
  Bytes rinput = SHA1(rparams);
  // The answer is authenticated with the TPM's new even nonce, not the one from OIAP, while the
  // odd nonce stays the same.
  Append(rinput, newNonceEven);
  Append(rinput, nonceOdd);
  rinput.push_back(cont[0]);
  Bytes want = HMACSHA1(usageAuth, rinput);
  // Compares in constant time; the composite and signature reach the caller only if this matches.
  if (CRYPTO_memcmp(want.data(), resAuth.data(), kDigestSize) != 0)
    return base::New("the answer's authorisation does not match");
  return out;
}

// Works on bytes alone, without the TPM. The composite must begin with exactly the selection that
// pcrs encodes to, so a composite for other PCRs is refused.
base::Result<Bytes> NewQuoteInfo(std::span<const uint8_t> data, const std::vector<int>& pcrs,
                                 std::span<const uint8_t> pcrComposite) {
  KLEV_ASSIGN_OR_RETURN(Bytes selection, PCRSelection(pcrs));
  if (pcrComposite.size() < selection.size() ||
      !std::equal(selection.begin(), selection.end(), pcrComposite.begin()))
    return base::New("the PCR composite does not select the PCRs asked for");
  // The prefix comparison above has proved these bytes exist, so the result of the skip can be
  // dropped.
  Cursor c(pcrComposite);
  (void)c.Take(selection.size(), "the PCR selection");
  KLEV_ASSIGN_OR_RETURN(uint32_t valueSize, c.U32("the PCR values' size"));
  size_t selected = 0;
  for (int i = 0; i < 24; ++i)
    if (selection[2 + i / 8] & (1u << (i % 8))) ++selected;
  // For PCRs 0 and 10 the size field must say 40, two 20-byte digests, and exactly 40 bytes must
  // remain.
  if (valueSize != selected * kDigestSize || c.left() != valueSize)
    return base::Errorf("PCR composite holds %d bytes of values for %d PCRs", valueSize, selected);

  // Fixed 8-byte prefix; with the composite's digest and then the data's digest, the result is 48
  // bytes. The order matters, because the signature is checked over these exact bytes.
  Bytes info = {1, 1, 0, 0, 'Q', 'U', 'O', 'T'};
  Append(info, SHA1(pcrComposite));
  Append(info, SHA1(data));
  return info;
}

}  // namespace klev::attest::tpm12
