// Encrypted PKCS #8 (PBES2) and the legacy RFC 1423 PEM encryption.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/pemutil/cipher.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/x509.h"

namespace klev::pemutil {

namespace {

using internal::CipherInfo;
namespace asn1 = x509::asn1;

constexpr const char* kOIDPBES2 = "1.2.840.113549.1.5.13";
constexpr const char* kOIDPBKDF2 = "1.2.840.113549.1.5.12";
constexpr const char* kOIDScrypt = "1.3.6.1.4.1.11591.4.11";
constexpr const char* kOIDHMACWithSHA256 = "1.2.840.113549.2.9";
constexpr uint64_t kPBKDF2Iterations = 600000;
constexpr size_t kSaltSize = 16;

// The PRFs of PBKDF2 by identifier.
const EVP_MD* PRFByOID(std::string_view oid) {
  if (oid == "1.2.840.113549.2.7") return EVP_sha1();
  if (oid == "1.2.840.113549.2.8") return EVP_sha224();
  if (oid == kOIDHMACWithSHA256) return EVP_sha256();
  if (oid == "1.2.840.113549.2.10") return EVP_sha384();
  if (oid == "1.2.840.113549.2.11") return EVP_sha512();
  if (oid == "1.2.840.113549.2.12") return EVP_sha512_224();
  if (oid == "1.2.840.113549.2.13") return EVP_sha512_256();
  return nullptr;
}

// The dotted text of the next element, an OBJECT IDENTIFIER.
base::Result<std::string> ReadOID(asn1::Reader& r) {
  KLEV_ASSIGN_OR_RETURN(asn1::Element e, r.NextExpect(asn1::kTagOID));
  KLEV_TRY(asn1::CheckObjectIdentifier(e.content));
  return asn1::OIDContentString(e.content);
}

// The next element, a non-negative INTEGER that fits 64 bits.
base::Result<uint64_t> ReadUint64(asn1::Reader& r) {
  KLEV_ASSIGN_OR_RETURN(asn1::Element e, r.NextExpect(asn1::kTagInteger));
  return asn1::ParseUint64(e.content);
}

bool NextIsInteger(const asn1::Reader& r) {
  return r.PeekIs(asn1::kUniversal, false, asn1::kTagInteger);
}

// An OBJECT IDENTIFIER element of dotted text.
base::Result<Bytes> OID(std::string_view dotted) {
  KLEV_ASSIGN_OR_RETURN(x509::OID oid, x509::OID::Parse(dotted));
  return asn1::TLV(asn1::kUniversal, false, asn1::kTagOID, oid.DER());
}

base::Result<base::SecretBytes> PBKDF2(std::span<const uint8_t> password,
                                       std::span<const uint8_t> salt, uint64_t iterations,
                                       const EVP_MD* md, size_t key_len) {
  base::SecretBytes key(key_len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(key_len), key.data()) != 1)
    return base::Errorf("error deriving key: %s", keys::OpenSSLError());
  return key;
}

// The key derivation of a PBES2 structure, read and checked.
struct KDF {
  bool scrypt = false;
  std::span<const uint8_t> salt;
  uint64_t iterations = 0;
  const EVP_MD* prf = nullptr;
  uint64_t n = 0, r = 0, p = 0;
  std::optional<uint64_t> key_len;
};

base::Result<KDF> ReadKDF(std::string_view oid, const asn1::Element& params) {
  KDF kdf;
  asn1::Reader outer(params.content);
  if (!params.Is(asn1::kUniversal, true, asn1::kTagSequence))
    return base::New("failed to unmarshal private key");
  if (oid == kOIDPBKDF2) {
    auto salt = outer.NextExpect(asn1::kTagOctetString);
    auto iter = salt.ok() ? ReadUint64(outer) : base::Result<uint64_t>(salt.error());
    if (!iter.ok()) return base::Errorf("failed to unmarshal private key: %w", iter.error());
    kdf.salt = salt->content;
    kdf.iterations = *iter;
    if (NextIsInteger(outer)) {
      KLEV_ASSIGN_OR_RETURN(uint64_t kl, ReadUint64(outer));
      kdf.key_len = kl;
    }
    kdf.prf = EVP_sha1();  // the default PRF when none is named
    if (!outer.Empty()) {
      auto prf = outer.NextExpect(asn1::kTagSequence);
      if (!prf.ok()) return base::Errorf("failed to unmarshal private key: %w", prf.error());
      asn1::Reader pr(prf->content);
      auto prf_oid = ReadOID(pr);
      if (!prf_oid.ok())
        return base::Errorf("failed to unmarshal private key: %w", prf_oid.error());
      kdf.prf = PRFByOID(*prf_oid);
      if (!kdf.prf) return base::Errorf("unsupported encrypted PEM: unknown PRF %s", *prf_oid);
    }
    if (kdf.iterations < 1)
      return base::New("unsupported encrypted PEM: iteration count must be positive");
    if (kdf.iterations > kMaxPBKDF2Iterations)
      return base::Errorf("unsupported encrypted PEM: iteration count %d exceeds the limit of %d",
                          kdf.iterations, kMaxPBKDF2Iterations);
    return kdf;
  }
  if (oid == kOIDScrypt) {
    kdf.scrypt = true;
    auto salt = outer.NextExpect(asn1::kTagOctetString);
    if (!salt.ok()) return base::Errorf("failed to unmarshal private key: %w", salt.error());
    kdf.salt = salt->content;
    auto n = ReadUint64(outer);
    auto r = n.ok() ? ReadUint64(outer) : n;
    auto p = r.ok() ? ReadUint64(outer) : r;
    if (!p.ok()) return base::Errorf("failed to unmarshal private key: %w", p.error());
    kdf.n = *n;
    kdf.r = *r;
    kdf.p = *p;
    if (NextIsInteger(outer)) {
      KLEV_ASSIGN_OR_RETURN(uint64_t kl, ReadUint64(outer));
      kdf.key_len = kl;
    }
    if (kdf.n < 2 || (kdf.n & (kdf.n - 1)) || kdf.r < 1 || kdf.p < 1)
      return base::New("unsupported encrypted PEM: invalid scrypt parameters");
    if (kdf.n > kMaxScryptN || kdf.r > kMaxScryptR || kdf.p > kMaxScryptP ||
        128 * kdf.n * kdf.r > kMaxScryptMemory)
      return base::Errorf(
          "unsupported encrypted PEM: scrypt parameters N=%d r=%d p=%d exceed the limits", kdf.n,
          kdf.r, kdf.p);
    return kdf;
  }
  return base::New("unsupported encrypted PEM: only PBKDF2 and scrypt are supported");
}

}  // namespace

base::Result<Block> EncryptPKCS8PrivateKey(const randutil::Reader& rand,
                                           std::span<const uint8_t> der_key,
                                           std::span<const uint8_t> password, PEMCipher id) {
  const CipherInfo* c = internal::CipherByID(id);
  if (!c) return base::Errorf("failed to encrypt PEM: unknown algorithm %d", static_cast<int>(id));
  uint8_t salt[kSaltSize];
  if (auto err = randutil::ReadFrom(rand, salt))
    return base::Errorf("failed to generate salt: %w", err);
  std::vector<uint8_t> iv(c->block_len);
  if (auto err = randutil::ReadFrom(rand, iv))
    return base::Errorf("failed to generate IV: %w", err);
  KLEV_ASSIGN_OR_RETURN(auto key,
                        PBKDF2(password, salt, kPBKDF2Iterations, EVP_sha256(), c->key_len));
  base::SecretBytes padded = internal::Pad(der_key, c->block_len);
  KLEV_ASSIGN_OR_RETURN(auto enc, internal::Crypt(internal::FetchCipher(c->name), true, key.span(),
                                                  iv, padded.span()));
  KLEV_ASSIGN_OR_RETURN(Bytes pbes2, OID(kOIDPBES2));
  KLEV_ASSIGN_OR_RETURN(Bytes pbkdf2, OID(kOIDPBKDF2));
  KLEV_ASSIGN_OR_RETURN(Bytes prf, OID(kOIDHMACWithSHA256));
  KLEV_ASSIGN_OR_RETURN(Bytes cipher, OID(c->oid));
  using asn1::OctetString, asn1::Sequence;
  Bytes info = Sequence({
      Sequence({pbes2, Sequence({Sequence({pbkdf2, Sequence({OctetString(salt),
                                                             asn1::Integer(kPBKDF2Iterations),
                                                             Sequence({prf, asn1::Null()})})}),
                                 Sequence({cipher, OctetString(iv)})})}),
      OctetString(enc.span()),
  });
  Block b;
  b.type = "ENCRYPTED PRIVATE KEY";
  b.bytes = base::SecretBytes(std::span<const uint8_t>(info));
  return b;
}

base::Result<base::SecretBytes> DecryptPKCS8PrivateKey(std::span<const uint8_t> data,
                                                       std::span<const uint8_t> password) {
  // EncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
  auto unmarshal = [](const base::Error& e) {
    return base::Errorf("failed to unmarshal private key: %w", e);
  };
  asn1::Reader top(data);
  auto info = top.NextExpect(asn1::kTagSequence);
  if (!info.ok()) return unmarshal(info.error());
  if (!top.Empty()) return base::New("failed to unmarshal private key: trailing data");
  asn1::Reader in(info->content);
  auto alg = in.NextExpect(asn1::kTagSequence);
  if (!alg.ok()) return unmarshal(alg.error());
  auto encrypted = in.NextExpect(asn1::kTagOctetString);
  if (!encrypted.ok()) return unmarshal(encrypted.error());
  asn1::Reader ar(alg->content);
  auto alg_oid = ReadOID(ar);
  if (!alg_oid.ok()) return unmarshal(alg_oid.error());
  if (*alg_oid != kOIDPBES2) return base::New("unsupported encrypted PEM: only PBES2 is supported");

  // PBES2-params: SEQUENCE { keyDerivationFunc, encryptionScheme }.
  auto params = ar.NextExpect(asn1::kTagSequence);
  if (!params.ok()) return unmarshal(params.error());
  asn1::Reader pr(params->content);
  auto kdf_alg = pr.NextExpect(asn1::kTagSequence);
  auto scheme = kdf_alg.ok() ? pr.NextExpect(asn1::kTagSequence) : kdf_alg;
  if (!scheme.ok()) return unmarshal(scheme.error());
  asn1::Reader kr(kdf_alg->content);
  auto kdf_oid = ReadOID(kr);
  if (!kdf_oid.ok()) return unmarshal(kdf_oid.error());
  if (kr.Empty()) return base::New("failed to unmarshal private key: missing KDF parameters");
  auto kdf_params = kr.NextExpect(asn1::kTagSequence);
  if (!kdf_params.ok()) return unmarshal(kdf_params.error());
  KLEV_ASSIGN_OR_RETURN(KDF kdf, ReadKDF(*kdf_oid, *kdf_params));

  asn1::Reader sr(scheme->content);
  auto cipher_oid = ReadOID(sr);
  if (!cipher_oid.ok()) return unmarshal(cipher_oid.error());
  const CipherInfo* c = internal::CipherByOID(*cipher_oid);
  if (!c) return base::Errorf("unsupported encrypted PEM: unknown algorithm %s", *cipher_oid);
  auto iv = sr.NextExpect(asn1::kTagOctetString);
  if (!iv.ok()) return unmarshal(iv.error());
  if (kdf.key_len && *kdf.key_len != c->key_len)
    return base::Errorf("unsupported encrypted PEM: key length %d does not fit %s", *kdf.key_len,
                        c->name);

  // Checked before the costly key derivation.
  auto ct = encrypted->content;
  if (ct.empty() || ct.size() % c->block_len != 0)
    return base::New("error decrypting PEM: invalid padding");
  if (iv->content.size() != c->block_len)
    return base::Errorf("error decrypting PEM: IV is %d bytes, want %d", iv->content.size(),
                        c->block_len);

  base::SecretBytes key;
  if (kdf.scrypt) {
    key = base::SecretBytes(c->key_len);
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(),
                       kdf.salt.data(), kdf.salt.size(), kdf.n, kdf.r, kdf.p, 2 * kMaxScryptMemory,
                       key.data(), key.size()) != 1)
      return base::Errorf("error deriving key: %s", keys::OpenSSLError());
  } else {
    KLEV_ASSIGN_OR_RETURN(key, PBKDF2(password, kdf.salt, kdf.iterations, kdf.prf, c->key_len));
  }
  KLEV_ASSIGN_OR_RETURN(auto plain, internal::Crypt(internal::FetchCipher(c->name), false,
                                                    key.span(), iv->content, ct));
  KLEV_TRY(internal::Unpad(plain, c->block_len));
  return plain;
}

base::Result<Block> EncryptPEMBlock(const randutil::Reader& rand, const std::string& type,
                                    std::span<const uint8_t> der_key,
                                    std::span<const uint8_t> password, PEMCipher id) {
  const CipherInfo* c = internal::CipherByID(id);
  if (!c) return base::Errorf("unknown encryption mode %d", static_cast<int>(id));
  std::vector<uint8_t> iv(c->block_len);
  if (auto err = randutil::ReadFrom(rand, iv)) return base::Errorf("cannot generate IV: %w", err);
  const EVP_CIPHER* cipher = internal::FetchCipher(c->name);
  if (!cipher) return base::Errorf("cipher %s not available", c->name);
  // RFC 1423: the key is MD5 over the password and the IV's first 8 bytes.
  base::SecretBytes key(c->key_len);
  if (EVP_BytesToKey(cipher, EVP_md5(), iv.data(), password.data(),
                     static_cast<int>(password.size()), 1, key.data(), nullptr) <= 0)
    return base::Errorf("error deriving key: %s", keys::OpenSSLError());
  base::SecretBytes padded = internal::Pad(der_key, c->block_len);
  KLEV_ASSIGN_OR_RETURN(auto enc, internal::Crypt(cipher, true, key.span(), iv, padded.span()));
  Block b;
  b.type = type;
  b.headers["Proc-Type"] = "4,ENCRYPTED";
  b.headers["DEK-Info"] = std::string(c->name) + "," + base::Hex(iv);
  b.bytes = std::move(enc);
  return b;
}

namespace internal {

base::Result<base::SecretBytes> DecryptLegacyPEMBlock(const Block& b,
                                                      std::span<const uint8_t> password) {
  auto it = b.headers.find("DEK-Info");
  if (it == b.headers.end()) return base::New("no DEK-Info header in block");
  size_t comma = it->second.find(',');
  if (comma == std::string::npos) return base::New("malformed DEK-Info header");
  const CipherInfo* c = CipherByName(std::string_view(it->second).substr(0, comma));
  if (!c) return base::New("unknown encryption mode");
  std::string_view hex = std::string_view(it->second).substr(comma + 1);
  auto decoded = base::DecodeHex(hex);
  if (!decoded) return base::New("malformed DEK-Info IV");
  std::vector<uint8_t> iv = std::move(*decoded);
  if (iv.size() != c->block_len) return base::New("incorrect IV size");
  if (b.bytes.size() % c->block_len != 0)
    return base::New("encrypted PEM data is not a multiple of the block size");
  const EVP_CIPHER* cipher = FetchCipher(c->name);
  if (!cipher) return base::Errorf("cipher %s not available", c->name);
  base::SecretBytes key(c->key_len);
  if (EVP_BytesToKey(cipher, EVP_md5(), iv.data(), password.data(),
                     static_cast<int>(password.size()), 1, key.data(), nullptr) <= 0)
    return base::Errorf("error deriving key: %s", keys::OpenSSLError());
  KLEV_ASSIGN_OR_RETURN(auto plain, Crypt(cipher, false, key.span(), iv, b.bytes.span()));
  KLEV_TRY(Unpad(plain, c->block_len));
  return plain;
}

}  // namespace internal

base::Result<base::SecretBytes> DecryptPEMBlock(const Block& block,
                                                std::span<const uint8_t> password) {
  auto it = block.headers.find("Proc-Type");
  if (it != block.headers.end() && it->second == "4,ENCRYPTED")
    return internal::DecryptLegacyPEMBlock(block, password);
  if (block.type == "ENCRYPTED PRIVATE KEY")
    return DecryptPKCS8PrivateKey(block.bytes.span(), password);
  return base::New("unsupported encrypted PEM");
}

}  // namespace klev::pemutil
