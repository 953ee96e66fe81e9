// Password-protected JWE: PBES2 key unwrapping and AES-GCM content
// decryption over OpenSSL.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "crypto/jose/jose.h"

namespace klev::jose {
namespace {

// Ties an algorithm name to the hash for PBKDF2 and the cipher for the key unwrap. keyLen must
// equal the wrap cipher's key size, because OpenSSL reads that many bytes from the derived key.
struct pbes2Alg {
  std::string_view name;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*wrap)();
  size_t keyLen;
};

const pbes2Alg* PBES2Alg(std::string_view alg) {
  static const pbes2Alg kAlgs[] = {
      {"PBES2-HS256+A128KW", EVP_sha256, EVP_aes_128_wrap, 16},
      {"PBES2-HS384+A192KW", EVP_sha384, EVP_aes_192_wrap, 24},
      {"PBES2-HS512+A256KW", EVP_sha512, EVP_aes_256_wrap, 32},
  };
  for (const auto& a : kAlgs)
    if (a.name == alg) return &a;
  return nullptr;
}

// Sets keyLen to the content key's length in bytes and returns the cipher; for an unknown name it
// returns null and leaves keyLen untouched.
const EVP_CIPHER* GCMCipher(std::string_view enc, size_t* keyLen) {
  if (enc == "A128GCM") return *keyLen = 16, EVP_aes_128_gcm();
  if (enc == "A192GCM") return *keyLen = 24, EVP_aes_192_gcm();
  if (enc == "A256GCM") return *keyLen = 32, EVP_aes_256_gcm();
  return nullptr;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A missing member and one of the wrong type both read as empty, so callers need only one check
// for either.
std::string HeaderText(const nlohmann::json& h, const char* name) {
  auto it = h.find(name);
  return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// RFC 3394 key unwrap of the content key.
base::Result<base::SecretBytes> Unwrap(const pbes2Alg& alg, const base::SecretBytes& kek,
                                       std::span<const uint8_t> wrapped) {
  // The wrapping adds 8 bytes to a key of at least two 8-byte blocks, so 24 is the minimum; a
  // 32-byte key arrives as 40.
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0)
    return base::New("jose: invalid encrypted key length");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return ErrCryptoFailure;
  // OpenSSL wants wrap ciphers allowed explicitly, so the flag has to be set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  base::SecretBytes out(wrapped.size());
  int n = 0, fin = 0;
  // The null IV selects the standard's default initial value. Unwrapping compares it with what it
  // recovers, and that check is what exposes a key derived from a wrong password.
  if (EVP_DecryptInit_ex(ctx.get(), alg.wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, wrapped.data(),
                        static_cast<int>(wrapped.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1)
    return base::New("jose: error in cryptographic primitive (wrong password?)");
  // The output is 8 bytes shorter than the input, so the buffer is cut to what was written, 40 to
  // 32 for example. Decrypt relies on this exact size.
  base::SecretBytes key(out.span().subspan(0, static_cast<size_t>(n + fin)));
  return key;
}

}  // namespace

base::Result<JSONWebEncryption> ParseEncrypted(std::string_view compact) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    // Without a further dot the rest of the text becomes the last part. Empty parts count, so a
    // trailing dot adds one and "a.b.c.d." has five.
    size_t dot = compact.find('.', start);
    parts.push_back(compact.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5) return base::New("jose: compact JWE format must have five parts");
  JSONWebEncryption jwe;
  // Kept as received because the content is authenticated over this encoded text; serialising the
  // parsed header again could change its bytes and fail the tag.
  jwe.protected_ = std::string(parts[0]);
  KLEV_ASSIGN_OR_RETURN(Bytes header, Base64URLDecode(parts[0]));
  KLEV_ASSIGN_OR_RETURN(jwe.encryptedKey_, Base64URLDecode(parts[1]));
  KLEV_ASSIGN_OR_RETURN(jwe.iv_, Base64URLDecode(parts[2]));
  KLEV_ASSIGN_OR_RETURN(jwe.ciphertext_, Base64URLDecode(parts[3]));
  KLEV_ASSIGN_OR_RETURN(jwe.tag_, Base64URLDecode(parts[4]));
  auto parsed = base::ParseJSON(std::span<const uint8_t>(header),
                                {.invalid = "jose: invalid protected header"});
  if (!parsed.ok()) return parsed.error();
  jwe.header_ = std::move(parsed).value();
  if (!jwe.header_.is_object()) return base::New("jose: invalid protected header");
  // Only presence is checked here. Whether the algorithms are supported is decided in Decrypt.
  if (HeaderText(jwe.header_, "alg").empty() || HeaderText(jwe.header_, "enc").empty())
    return base::New("jose: protected header has no algorithm");
  // No critical extension is implemented, so any crit member is refused whatever it lists.
  // Ignoring zip would hand compressed bytes to the caller as if they were the plaintext.
  if (jwe.header_.contains("crit")) return base::New("jose: unsupported critical header");
  if (jwe.header_.contains("zip")) return base::New("jose: compressed content is not supported");
  return jwe;
}

// Derives a key from the password, unwraps the content key with it and decrypts the content. The
// algorithm names, iteration count and salt are checked first, so that a bad header fails before
// the costly derivation.
base::Result<base::SecretBytes> JSONWebEncryption::Decrypt(std::span<const uint8_t> password) const {
  std::string algName = HeaderText(header_, "alg");
  const pbes2Alg* alg = PBES2Alg(algName);
  if (!alg) return base::Errorf("%w: %q", ErrUnsupportedAlgorithm, algName);
  size_t cekLen = 0;
  const EVP_CIPHER* cipher = GCMCipher(HeaderText(header_, "enc"), &cekLen);
  if (!cipher) return base::Errorf("%w: %q", ErrUnsupportedAlgorithm, HeaderText(header_, "enc"));

  // Only a non-negative JSON integer passes; -5, 1000.5 and "1000" are all refused.
  auto p2c = header_.find("p2c");
  if (p2c == header_.end() || !p2c->is_number_unsigned())
    return base::New("jose: invalid PBES2 iteration count (p2c)");
  uint64_t count = p2c->get<uint64_t>();
  // The upper bound also keeps the narrowing to int in the PBKDF2 call in range.
  if (count == 0 || count > kMaxPBES2Count)
    return base::Errorf("jose: PBES2 iteration count %d is out of range (1 to %d)", count,
                        kMaxPBES2Count);
  std::string p2sText = HeaderText(header_, "p2s");
  KLEV_ASSIGN_OR_RETURN(Bytes p2s, Base64URLDecode(p2sText));
  // RFC 7518 asks for at least 8 bytes of salt input. An absent p2s reads as empty and ends here
  // as well.
  if (p2s.size() < 8) return base::New("jose: invalid PBES2 salt (p2s)");

  // The salt is the algorithm's name, a zero byte and the salt input.
  Bytes salt(alg->name.begin(), alg->name.end());
  // The name ties the derived key to the algorithm, so the same password and p2s give another key
  // under another alg. For PBES2-HS256+A128KW and a 16-byte p2s the salt is 18 + 1 + 16 = 35
  // bytes.
  salt.push_back(0);
  salt.insert(salt.end(), p2s.begin(), p2s.end());
  base::SecretBytes kek(alg->keyLen);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(count), alg->md(),
                        static_cast<int>(kek.size()), kek.data()) != 1)
    return ErrCryptoFailure;
  KLEV_ASSIGN_OR_RETURN(base::SecretBytes cek, Unwrap(*alg, kek, encryptedKey_));
  // The wrapping key and the content key have independent sizes: A128KW may carry a 32-byte key
  // for A256GCM. The length must match enc because OpenSSL reads as many bytes as the cipher
  // needs.
  if (cek.size() != cekLen) return base::New("jose: invalid content encryption key length");
  // The tag length is fixed here because the call that sets the tag below always reads 16 bytes.
  if (iv_.size() != 12 || tag_.size() != 16) return base::New("jose: invalid IV or tag length");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return ErrCryptoFailure;
  base::SecretBytes plain(ciphertext_.size());
  int n = 0, fin = 0, aad = 0;
  // OpenSSL takes the tag through a non-const pointer, and tag_ is const in this method, hence the
  // copy.
  Bytes tag = tag_;
  // The order matters: the cipher comes first, then the IV length, and only then key and IV. The
  // update with a null output feeds the header as associated data and must precede the ciphertext.
  // The tag is set before the final call, which verifies it; until that succeeds, plain holds
  // unauthenticated bytes and must not be returned.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv_.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &aad,
                        reinterpret_cast<const uint8_t*>(protected_.data()),
                        static_cast<int>(protected_.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext_.data(),
                        static_cast<int>(ciphertext_.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) != 1)
    return ErrCryptoFailure;
  return base::SecretBytes(plain.span().subspan(0, static_cast<size_t>(n + fin)));
}

}  // namespace klev::jose
