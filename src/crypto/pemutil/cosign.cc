// Encrypted cosign private keys: a JSON envelope with scrypt and a NaCl
// secret box around a PKCS #8 key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "crypto/pemutil/keyder.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::pemutil {

namespace {

// A missing or non-string field becomes empty bytes, not an error. The caller's length checks then
// refuse an empty nonce or ciphertext; an empty salt goes to scrypt as it is.
base::Result<std::vector<uint8_t>> Base64Field(const nlohmann::json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) return std::vector<uint8_t>{};
  auto b = Base64Decode(j[name].get<std::string>());
  if (!b) return base::Errorf("error unmarshaling key: illegal base64 data in %q", name);
  return std::move(*b);
}

// A missing number is 0, which the caller later refuses as "error generating key". Negative and
// fractional numbers are errors here.
base::Result<uint64_t> UintField(const nlohmann::json& j, const char* name) {
  if (!j.contains(name)) return uint64_t{0};
  if (!j[name].is_number_unsigned()) return base::Errorf("error unmarshaling key: bad %q", name);
  return j[name].get<uint64_t>();
}

}  // namespace

// Works from the outside in: check the JSON shape, derive the box key from the password with
// scrypt, open the box and parse the PKCS #8 key inside. The names, nonce length and cost limits
// are checked before scrypt runs, so a bad envelope is refused without that work.
base::Result<std::shared_ptr<keys::Signer>> ParseCosignPrivateKey(
    std::span<const uint8_t> data, std::span<const uint8_t> password) {
  auto parsed = base::ParseJSON(data, {.invalid = "error unmarshaling key"});
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& env = *parsed;
  if (!env.is_object()) return base::New("error unmarshaling key");
  // value() throws on a member of another type: each level is checked first.
  const nlohmann::json kdf = env.value("kdf", nlohmann::json::object());
  const nlohmann::json cipher = env.value("cipher", nlohmann::json::object());
  if (!kdf.is_object() || !cipher.is_object()) return base::New("error unmarshaling key");
  const nlohmann::json params = kdf.value("params", nlohmann::json::object());
  if (!params.is_object()) return base::New("error unmarshaling key");
  // Absent or null gives an empty string, which then fails as an unsupported name; any other type
  // gives nullopt, which is a decoding error.
  auto text = [](const nlohmann::json& j, const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> kdf_text = text(kdf, "name"), cipher_text = text(cipher, "name");
  if (!kdf_text || !cipher_text) return base::New("error unmarshaling key");
  KLEV_ASSIGN_OR_RETURN(auto salt, Base64Field(kdf, "salt"));
  KLEV_ASSIGN_OR_RETURN(auto nonce, Base64Field(cipher, "nonce"));
  KLEV_ASSIGN_OR_RETURN(auto ciphertext, Base64Field(env, "ciphertext"));
  KLEV_ASSIGN_OR_RETURN(uint64_t n, UintField(params, "N"));
  KLEV_ASSIGN_OR_RETURN(uint64_t r, UintField(params, "r"));
  KLEV_ASSIGN_OR_RETURN(uint64_t p, UintField(params, "p"));
  const std::string& kdf_name = *kdf_text;
  const std::string& cipher_name = *cipher_text;

  if (kdf_name != "scrypt") return base::Errorf("error parsing key: unsupported kdf %s", kdf_name);
  if (cipher_name != "nacl/secretbox")
    return base::Errorf("error parsing key: unsupported cipher %s", cipher_name);
  // The box functions read a fixed number of nonce bytes from a bare pointer.
  if (nonce.size() != crypto_secretbox_NONCEBYTES)
    return base::New("error parsing key: nonce must be 24 bytes long");
  // The product comes last so that it is computed only when n and r are within their own limits.
  // For N=32768 and r=8 it is 128 * 32768 * 8 = 33554432 bytes.
  if (n > kMaxScryptN || r > kMaxScryptR || p > kMaxScryptP || 128 * n * r > kMaxScryptMemory)
    return base::Errorf("error parsing key: scrypt parameters N=%d r=%d p=%d exceed the limits", n,
                        r, p);

  base::SecretBytes key(crypto_secretbox_KEYBYTES);
  // n & (n - 1) is zero only for powers of two, which scrypt requires: 1000 & 999 is 992, so 1000
  // is refused. OpenSSL's memory cap also counts buffers besides the product checked above, hence
  // the doubled limit.
  if (n < 2 || (n & (n - 1)) || r < 1 || p < 1 ||
      EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                     salt.size(), n, r, p, 2 * kMaxScryptMemory, key.data(), key.size()) != 1) {
    ERR_clear_error();
    return base::New("error generating key");
  }
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return base::New("error opening secret box: libsodium unavailable");
  // Must come before the subtraction below, which would wrap for a shorter input.
  if (ciphertext.size() < crypto_secretbox_MACBYTES) return ErrIncorrectPassword;
  base::SecretBytes plain(ciphertext.size() - crypto_secretbox_MACBYTES);
  // The box is authenticated: a wrong password gives a wrong key and fails here, and so does
  // altered ciphertext. The two cannot be told apart.
  if (crypto_secretbox_open_easy(plain.data(), ciphertext.data(), ciphertext.size(), nonce.data(),
                                 key.data()) != 0)
    return ErrIncorrectPassword;
  auto k = internal::ParsePKCS8PrivateKey(plain.span());
  if (!k.ok()) return base::Errorf("error parsing pkcs8 key: %w", k.error());
  return k;
}

}  // namespace klev::pemutil
