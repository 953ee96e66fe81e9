/*
 * Drives a machine's TPM, 1.2 or 2.0, through the platform's TPM services and its key provider,
 * with the stored version choosing the branch where the two differ. Keys are persisted in the
 * provider: creating or loading one yields a handle that goes into a set of open handles, and
 * close frees what is still in it before the provider itself. Until a handle is tracked, the
 * method that got it must close it on failure. Public keys converted for newKey and loadKey are
 * cached beside the handles and dropped on deletion and close. The free functions decode byte
 * layouts and share no state.
 */
#include "attest/windows_tpm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "attest/internal.h"
#include "attest/tpm12.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/keys/raw.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

namespace {

constexpr uint32_t kRSA1Magic = 0x31415352;  // "RSA1"
constexpr uint32_t kSchemeCBC = 2;
constexpr int kNumPCRs = 24;

keys::PublicKey CertificateKey(const Certificate& cert) {
  return keys::PublicKey::FromEVP(X509_get0_pubkey(cert.get()));
}

// A TPM-services result as an error: the table's name, else its code.
base::Error TBSError(tbs::TBS_RESULT r) {
  if (base::Error named = maybeWinErr(r)) return named;
  return base::Errorf("TPM services returned 0x%08X", r);
}

base::Result<std::string> RandomName(std::string_view prefix) {
  // Five bytes give the ten hex digits of a generated name. Keys are found again by name, so a
  // failed random source is an error, not a name of zeros that two keys would share.
  uint8_t b[5] = {};
  if (RAND_bytes(b, sizeof b) != 1)
    return base::Errorf("reading %d random bytes for a key name failed: %v", sizeof b,
                        base::New(keys::OpenSSLError()));
  return std::string(prefix) + base::Hex(b);
}

// The PCRs by index as a list, each at the position of its index.
base::Result<std::vector<PCR>> PCRList(const std::map<int, Bytes>& got, HashAlg alg) {
  // Sized by the digests read, not by kNumPCRs. Map keys are distinct, so once each index lies
  // inside the size no position stays empty: three digests must be 0, 1 and 2, while 0, 1 and 5
  // fail at 5.
  std::vector<PCR> out(got.size());
  for (const auto& [index, digest] : got) {
    if (index < 0 || static_cast<size_t>(index) >= out.size())
      return base::Errorf("PCR index %d outside the %d PCRs read", index, out.size());
    out[index].Index = index;
    out[index].Digest = digest;
    out[index].DigestAlg = CryptoHash(alg);
  }
  return out;
}

}  // namespace

base::Result<attest::TPMVersion> tbsConvertVersion(const tbs::TPM_DEVICE_INFO& info) {
  switch (info.tpmVersion) {
    case 1:
      return attest::TPMVersion::k12;
    case 2:
      return attest::TPMVersion::k20;
    default:
      return base::Errorf("TBSInfo.TPMVersion %d unsupported", info.tpmVersion);
  }
}

base::Result<keys::PublicKey> decodeWindowsBcryptRSABlob(std::span<const uint8_t> blob) {
  // The fixed header is six 32-bit fields, 24 bytes; the exponent and then the modulus follow it.
  if (blob.size() < 24) return base::New(blob.empty() ? "EOF" : "unexpected EOF");
  auto le32 = [&](size_t off) {
    // Little-endian. The top byte is widened to unsigned before the shift, as 0x80 or more shifted
    // by 24 would overflow int.
    return blob[off] | blob[off + 1] << 8 | blob[off + 2] << 16 |
           static_cast<uint32_t>(blob[off + 3]) << 24;
  };
  uint32_t magic = le32(0), exponentLen = le32(8), modulusLen = le32(12);
  if (magic != kRSA1Magic) return base::Errorf("invalid header magic %x", magic);
  // Eight bytes are what e and exp can hold; a larger length would also make 8 - exponentLen wrap
  // around.
  if (exponentLen > 8) return base::New("exponent too large");
  // Reads as a stream does: what is there, up to the size asked for.
  size_t pos = 24;
  uint8_t exp[8] = {};
  if (exponentLen > 0) {
    if (pos == blob.size())
      return base::Errorf("failed to read public exponent: %v", base::New("EOF"));
    size_t n = std::min<size_t>(exponentLen, blob.size() - pos);
    // The exponent is big-endian and right-aligned in the eight bytes, so the leading ones stay
    // zero: length 3 with 01 00 01 lands in exp[5] to exp[7], and the loop below makes 65537 of
    // it.
    std::copy(blob.begin() + pos, blob.begin() + pos + n, exp + (8 - exponentLen));
    pos += n;
  }
  uint64_t e = 0;
  for (uint8_t b : exp) e = e << 8 | b;
  size_t n = std::min<size_t>(modulusLen, blob.size() - pos);
  if (n != modulusLen) {
    if (n == 0 && modulusLen > 0)
      return base::Errorf("failed to read modulus (%d, %v)", 0, base::New("EOF"));
    return base::Errorf("failed to read modulus (%d, %v)", n, "<nil>");
  }
  return keys::RSAPublicKeyFromRaw(blob.subspan(pos, n), e);
}

base::Result<Bytes> decryptCredential(std::span<const uint8_t> secretKey,
                                      std::span<const uint8_t> blob) {
  if (blob.size() < 4)
    return base::Errorf("reading scheme: %v", base::New(blob.empty() ? "EOF" : "unexpected EOF"));
  uint32_t scheme = static_cast<uint32_t>(blob[0]) << 24 | blob[1] << 16 | blob[2] << 8 | blob[3];
  if (scheme != kSchemeCBC) return base::New("can only handle CBC schemes");
  // Four bytes of scheme and 16 of IV must be there. A blob of exactly 20 passes here and fails on
  // the empty ciphertext below.
  if (blob.size() < 20) return base::New(blob.size() == 4 ? "EOF" : "unexpected EOF");
  std::span<const uint8_t> iv = blob.subspan(4, 16);
  std::span<const uint8_t> ciphertext = blob.subspan(20);
  // Refused rather than decrypted into nonsense or sliced out of range.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    return base::Errorf("reading ciphertext: %v",
                        base::Errorf("%d bytes are not a positive multiple of the AES block size",
                                     ciphertext.size()));
  const EVP_CIPHER* cipher = nullptr;
  switch (secretKey.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return base::Errorf("AES-CBC decryption failed: %v",
                          base::Errorf("invalid AES key size %d", secretKey.size()));
  }
  Bytes out(ciphertext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // The chain stops at the first failing step, so a null context reaches none of the calls.
  // OpenSSL's own padding is switched off: the output is then as long as the input, and the
  // padding is checked below, where a bad result can be wiped.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, secretKey.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Errorf("AES-CBC decryption failed: %v", base::New(keys::OpenSSLError()));
  // The last byte gives the number of padding bytes, 1 to 16, and each of them must hold that same
  // number. With 32 bytes ending in four bytes of 04, 28 are returned. back() is valid because an
  // empty ciphertext was refused above.
  size_t pad = out.back();
  bool padOK = pad >= 1 && pad <= 16 && pad <= out.size();
  for (size_t i = 0; padOK && i < pad; ++i) padOK = out[out.size() - 1 - i] == pad;
  if (!padOK) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::New("decrypted credential has invalid padding");
  }
  out.resize(out.size() - pad);
  return out;
}

base::Result<std::map<int, Bytes>> allPCRs12(tpm2::Transport& tpm) {
  std::map<int, Bytes> out;
  for (int i = 0; i < kNumPCRs; ++i) {
    auto v = tpm12::PCRRead(tpm, static_cast<uint32_t>(i));
    if (!v.ok()) return base::Errorf("tpm.ReadPCR() failed: %w", v.error());
    out[i] = std::move(*v);
  }
  if (out.size() != kNumPCRs)
    return base::Errorf("failed to read all PCRs, only read %d", out.size());
  return out;
}

base::Result<tpm12VendorAttributes> readTPM12VendorAttributes(tpm2::Transport& tpm) {
  auto answer = tpm12::GetCapability(tpm, tpm12::kCapProperty, tpm12::kCapPropManufacturer);
  if (!answer.ok()) return base::Errorf("tpm.GetCapability() failed: %w", answer.error());
  if (answer->size() < 4)
    return base::Errorf("manufacturer capability of %d bytes, want 4", answer->size());
  const Bytes& a = *answer;
  auto id =
      static_cast<TCGVendorID>(static_cast<uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3]);
  return tpm12VendorAttributes{id, String(id)};
}

base::Result<std::string> getAKName(const AKConfig* config) {
  if (config && !config->Name.empty()) return config->Name;
  return RandomName("ak-");
}

base::Result<std::string> getKeyName(const KeyConfig& config) {
  if (!config.Name.empty()) return config.Name;
  return RandomName("app-");
}

// --- windowsTPM ---

base::Error windowsTPM::close() {
  // Key handles go before the provider they came from. Clearing the set makes release return false
  // for an object closed later, which tells it that its handle is gone. Only the provider's own
  // close decides the result.
  for (NCRYPT_KEY_HANDLE h : open_) (void)closeNCryptObject(h);
  open_.clear();
  converted_.Clear();
  if (!pcp_) return {};
  return pcp_->Close();
}

base::Result<TPMInfo> windowsTPM::info() {
  TPMInfo out;
  out.Version = version_;
  out.Interface = TPMInterface::kKernelManaged;
  // The channel is asked for before the version is looked at, and ch must outlive the command
  // object built on it in the 2.0 branch.
  KLEV_ASSIGN_OR_RETURN(std::unique_ptr<tpm2::Transport> ch, pcp_->TPMCommandInterface());
  switch (version_) {
    case attest::TPMVersion::k12: {
      KLEV_ASSIGN_OR_RETURN(tpm12VendorAttributes attrs, readTPM12VendorAttributes(*ch));
      out.Manufacturer = attrs.manufacturer;
      out.VendorInfo = attrs.vendorInfo;
      return out;
    }
    case attest::TPMVersion::k20: {
      tpm2::Commands cmds(*ch);
      KLEV_ASSIGN_OR_RETURN(tpm20VendorAttributes attrs, readTPM20VendorAttributes(cmds));
      out.VendorInfo = attrs.vendorInfo;
      out.Manufacturer = attrs.manufacturer;
      out.FirmwareVersionMajor = attrs.fwMajor;
      out.FirmwareVersionMinor = attrs.fwMinor;
      return out;
    }
    default:
      return base::Errorf("unsupported TPM version: %x", static_cast<int>(version_));
  }
}

base::Result<std::vector<EK>> windowsTPM::ekCertificates() {
  auto certs = pcp_->EKCerts();
  if (!certs.ok()) return base::Errorf("could not read EKCerts: %v", certs.error());
  std::vector<EK> out;
  for (const Certificate& c : *certs) out.push_back(EK{CertificateKey(c), c, "", 0});
  return out;
}

base::Result<std::vector<EK>> windowsTPM::eks() {
  KLEV_ASSIGN_OR_RETURN(std::vector<EK> certs, ekCertificates());
  // Certificates win; the bare public key is the fallback for a TPM without them. A failure to
  // read them is returned as an error and does not lead to the fallback.
  if (!certs.empty()) return certs;
  auto pub = ekPub();
  if (!pub.ok()) return base::Errorf("could not read ek public key from tpm: %v", pub.error());
  KLEV_ASSIGN_OR_RETURN(TPMInfo i, info());
  std::string url;
  if (String(i.Manufacturer) == "Intel") url = intelEKURL(*pub);
  return std::vector<EK>{EK{*pub, nullptr, url, 0}};
}

base::Result<keys::PublicKey> windowsTPM::ekPub() {
  auto raw = pcp_->EKPub();
  if (!raw.ok()) return base::Errorf("could not read ekpub: %v", raw.error());
  auto key = decodeWindowsBcryptRSABlob(*raw);
  if (!key.ok()) return base::Errorf("could not decode ekpub: %v", key.error());
  return key;
}

base::Result<std::unique_ptr<AK>> windowsTPM::newAK(const AKConfig* config) {
  auto name = getAKName(config);
  if (!name.ok()) return base::Errorf("failed to create name for key: %w", name.error());
  auto hnd = pcp_->NewAK(*name);
  if (!hnd.ok()) return base::Errorf("pcp failed to mint attestation key: %v", hnd.error());
  auto props = pcp_->AKProperties(*hnd);
  // The handle is not tracked yet, so close would not find it; this path has to free it.
  if (!props.ok()) {
    (void)closeNCryptObject(*hnd);
    return base::Errorf("pcp failed to read attestation key properties: %v", props.error());
  }
  // Tracks only for the versions that get an object. The default branch closes the handle on the
  // spot, and a tracked copy would be closed a second time by close.
  if (version_ == attest::TPMVersion::k12 || version_ == attest::TPMVersion::k20) track(*hnd);
  switch (version_) {
    case attest::TPMVersion::k12:
      return std::make_unique<AK>(std::make_shared<windowsAK12>(*hnd, *name, props->RawPublic),
                                  std::nullopt);
    case attest::TPMVersion::k20:
      return std::make_unique<AK>(
          std::make_shared<windowsAK20>(*hnd, *name, props->RawPublic, props->RawCreationData,
                                        props->RawAttest, props->RawSignature),
          std::nullopt);
    default:
      (void)closeNCryptObject(*hnd);
      return base::Errorf("cannot handle TPM version: %v", static_cast<int>(version_));
  }
}

base::Result<std::unique_ptr<AK>> windowsTPM::loadAK(std::span<const uint8_t> record) {
  // The record must fit this TPM's version. The public area and creation data come from the
  // record, while the provider supplies only the handle for the name.
  auto sk = deserializeKey(record, version_);
  if (!sk.ok()) return base::Errorf("deserializeKey() failed: %v", sk.error());
  if (sk->Encoding != keyEncoding::kOSManaged)
    return base::Errorf("unsupported key encoding: %x", String(sk->Encoding));
  auto hnd = pcp_->LoadKeyByName(sk->Name);
  if (!hnd.ok()) return base::Errorf("pcp failed to load key: %v", hnd.error());
  if (version_ == attest::TPMVersion::k12 || version_ == attest::TPMVersion::k20) track(*hnd);
  switch (version_) {
    case attest::TPMVersion::k12:
      return std::make_unique<AK>(std::make_shared<windowsAK12>(*hnd, sk->Name, sk->Public),
                                  std::nullopt);
    case attest::TPMVersion::k20:
      return std::make_unique<AK>(
          std::make_shared<windowsAK20>(*hnd, sk->Name, sk->Public, sk->CreateData,
                                        sk->CreateAttestation, sk->CreateSignature),
          std::nullopt);
    default:
      (void)closeNCryptObject(*hnd);
      return base::Errorf("cannot handle TPM version: %v", static_cast<int>(version_));
  }
}

// Shared by AKs and application keys, since both are found by name. A key has to be loaded before
// it can be deleted, so a record whose key is already gone fails at the load.
base::Error windowsTPM::deleteRecord(std::span<const uint8_t> record) {
  auto sk = deserializeKey(record, attest::TPMVersion::k20);
  if (!sk.ok()) return base::Errorf("deserializeKey() failed: %w", sk.error());
  if (sk->Encoding != keyEncoding::kOSManaged)
    return base::Errorf("unsupported key encoding: %x", String(sk->Encoding));
  auto hnd = pcp_->LoadKeyByName(sk->Name);
  if (!hnd.ok()) return base::Errorf("pcp failed to load key: %w", hnd.error());
  // On the platform a successful deletion also frees the handle, so only the failure path closes
  // it.
  if (base::Error err = pcp_->DeleteKey(*hnd)) {
    (void)closeNCryptObject(*hnd);
    return base::Errorf("delete public key: %w", err);
  }
  converted_.Forget(sk->Public);
  return {};
}

base::Result<keys::PublicKey> windowsTPM::publicKey(const Bytes& pub) {
  // The lookup is by the exact bytes of the public area, so a new key under an old name misses.
  // Only a conversion that succeeded is added below; a malformed area is decoded and refused anew
  // each time.
  if (auto known = converted_.Find(pub)) return *known;
  auto decoded = tpm2::UnmarshalPublic(pub);
  if (!decoded.ok()) return base::Errorf("decode public key: %v", decoded.error());
  auto key = tpm2::PublicKeyOf(*decoded);
  if (!key.ok()) return base::Errorf("access public key: %v", key.error());
  converted_.Add(pub, *key);
  return key;
}

base::Error windowsTPM::deleteAK(std::span<const uint8_t> record) { return deleteRecord(record); }
base::Error windowsTPM::deleteKey(std::span<const uint8_t> record) { return deleteRecord(record); }

base::Result<std::unique_ptr<Key>> windowsTPM::newKey(AK& ak, const KeyConfig& config) {
  if (version_ != attest::TPMVersion::k20)
    return base::Errorf("key generation on TPM version %v is unsupported",
                        static_cast<int>(version_));
  // The certification below is done by a provider key, so another backend's AK is refused before
  // anything is created.
  auto* signer = dynamic_cast<windowsAK20*>(ak.impl());
  if (!signer) return base::Errorf("expected *windowsAK20, got: %s", ak.impl()->TypeName());
  auto name = getKeyName(config);
  if (!name.ok()) return base::Errorf("failed to create name for key: %w", name.error());
  auto created = pcp_->NewKey(*name, config);
  if (!created.ok()) return base::Errorf("pcp failed to mint application key: %v", created.error());
  // The handle goes on a failure below; the persisted key stays, so that
  // the next attempt with this name meets the already-exists error.
  struct Release {
    NCRYPT_KEY_HANDLE h;
    bool armed = true;
    ~Release() {
      if (armed) (void)closeNCryptObject(h);
    }
  } release{created->handle};

  // The AK certifies the new key together with the caller's qualifying data. This takes the place
  // of creation data, which the object below gets empty.
  auto cp = signer->certify(*this, KeyHandle{KeyHandle::Kind::kPlatform, created->handle},
                            config.QualifyingData);
  if (!cp.ok()) return base::Errorf("ak.Certify() failed: %v", cp.error());
  // The statement must be about the key just made, or the object would pair one key's handle with
  // another's certification.
  if (cp->Public != created->Public)
    return base::Errorf("certified incorrect key, expected: %v, certified: %v", created->Public,
                        cp->Public);
  auto pub = publicKey(created->Public);
  if (!pub.ok()) return pub.error();
  auto impl = std::make_shared<windowsAK20>(created->handle, *name, created->Public, Bytes{},
                                            std::move(cp->CreateAttestation),
                                            std::move(cp->CreateSignature));
  // No error return is left after this point. Ownership passes from the guard to the tracked set;
  // if the guard stayed armed, the handle would be closed on leaving and again by close.
  release.armed = false;
  track(created->handle);
  // The key gets a share in this backend, which must therefore itself be held by a shared_ptr.
  return std::make_unique<Key>(std::move(impl), std::move(*pub), shared_from_this());
}

base::Result<std::unique_ptr<Key>> windowsTPM::loadKey(std::span<const uint8_t> record) {
  if (version_ != attest::TPMVersion::k20)
    return base::Errorf("loading keys on TPM version %v is unsupported",
                        static_cast<int>(version_));
  auto sk = deserializeKey(record, attest::TPMVersion::k20);
  if (!sk.ok()) return base::Errorf("deserializeKey() failed: %v", sk.error());
  if (sk->Encoding != keyEncoding::kOSManaged)
    return base::Errorf("unsupported key encoding: %x", String(sk->Encoding));
  auto hnd = pcp_->LoadKeyByName(sk->Name);
  if (!hnd.ok()) return base::Errorf("pcp failed to load key: %v", hnd.error());
  // Goes through the cache, so loading the same key twice converts it once. It can fail while the
  // handle is still untracked, hence the close below.
  auto pub = publicKey(sk->Public);
  if (!pub.ok()) {
    (void)closeNCryptObject(*hnd);
    return pub.error();
  }
  auto impl = std::make_shared<windowsAK20>(*hnd, sk->Name, sk->Public, sk->CreateData,
                                            sk->CreateAttestation, sk->CreateSignature);
  track(*hnd);
  return std::make_unique<Key>(std::move(impl), std::move(*pub), shared_from_this());
}

base::Result<std::vector<PCR>> windowsTPM::pcrs(HashAlg alg) {
  switch (version_) {
    case attest::TPMVersion::k12: {
      if (alg != HashAlg::kSHA1)
        return base::Errorf("non-SHA1 algorithm %v is not supported on TPM 1.2", alg);
      auto ch = pcp_->TPMCommandInterface();
      if (!ch.ok()) return base::Errorf("TPMCommandInterface() failed: %v", ch.error());
      auto got = allPCRs12(**ch);
      if (!got.ok()) return base::Errorf("failed to read PCRs: %v", got.error());
      return PCRList(*got, alg);
    }
    case attest::TPMVersion::k20: {
      auto ch = pcp_->TPMCommandInterface();
      if (!ch.ok()) return base::Errorf("TPMCommandInterface() failed: %v", ch.error());
      tpm2::Commands cmds(**ch);
      auto got = readAllPCRs20(cmds, TPMAlg(alg));
      if (!got.ok()) return base::Errorf("failed to read PCRs: %v", got.error());
      return PCRList(*got, alg);
    }
    default:
      return base::Errorf("unsupported TPM version: %x", static_cast<int>(version_));
  }
}

base::Result<Bytes> windowsTPM::measurementLog() {
  // The context is made here, not taken from the provider. The leading 2 is the structure's
  // version, which lets the platform read the newer layout through the older pointer type the call
  // expects.
  tbs::TBS_CONTEXT_PARAMS2 params{
      2, tbs::TBS_CONTEXT_PARAMS2::kIncludeTPM12 | tbs::TBS_CONTEXT_PARAMS2::kIncludeTPM20};
  tbs::TBS_HCONTEXT ctx = 0;
  tbs::TBS_RESULT r =
      tbs::Tbsi_Context_Create(reinterpret_cast<const tbs::TBS_CONTEXT_PARAMS*>(&params), &ctx);
  if (r != tbs::TBS_SUCCESS) return TBSError(r);
  // Declared after the creation succeeded, so a context that was never made is not closed and each
  // return below closes it.
  struct Closer {
    tbs::TBS_HCONTEXT ctx;
    ~Closer() { (void)tbs::Tbsip_Context_Close(ctx); }
  } closer{ctx};
  uint32_t size = 0;
  // A null buffer asks for the size alone; the second call fills a buffer of that size and reports
  // its length in a variable of its own.
  r = tbs::Tbsi_Get_TCG_Log(ctx, nullptr, &size);
  if (r != tbs::TBS_SUCCESS) return TBSError(r);
  Bytes log(size);
  uint32_t got = size;
  r = tbs::Tbsi_Get_TCG_Log(ctx, log.data(), &got);
  if (r != tbs::TBS_SUCCESS) return TBSError(r);
  // Trims to what was written without growing past the buffer: with 4096 announced and 3000
  // written, 3000 bytes are returned.
  log.resize(std::min(got, size));
  return log;
}

}  // namespace klev::attest
