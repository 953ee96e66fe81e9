/*
 * Makes keys in memory, and loads signers, RSA decrypters, public keys and certificates from PEM
 * data or files. A requested algorithm is looked up in a table, and the result goes to a
 * replaceable generator. Loading turns a name into a file path with FileName, parses the file, and
 * narrows the parsed variant to the type wanted. The generator slot is shared by the whole process
 * and guarded by a mutex. Register makes the manager available under its type.
 */
#include "crypto/kms/softkms/softkms.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <typeinfo>
#include <variant>

#include "base/file.h"
#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::softkms {

namespace {

using apiv1::SignatureAlgorithm;

struct AlgorithmAttributes {
  std::string_view type;
  std::string_view curve;
};

// Maps a signature algorithm to the key type and curve the generator needs. An unspecified
// algorithm means EC on P-256. RSA rows have no curve, and their hash and padding do not affect
// the key; its size comes from the request. An algorithm without a row is refused by CreateKey.
const std::map<SignatureAlgorithm, AlgorithmAttributes>& Attributes() {
  static const std::map<SignatureAlgorithm, AlgorithmAttributes> table = {
      {SignatureAlgorithm::kUnspecified, {"EC", "P-256"}},
      {SignatureAlgorithm::kSHA256WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA384WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA512WithRSA, {"RSA", ""}},
      {SignatureAlgorithm::kSHA256WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kSHA384WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kSHA512WithRSAPSS, {"RSA", ""}},
      {SignatureAlgorithm::kECDSAWithSHA256, {"EC", "P-256"}},
      {SignatureAlgorithm::kECDSAWithSHA384, {"EC", "P-384"}},
      {SignatureAlgorithm::kECDSAWithSHA512, {"EC", "P-521"}},
      {SignatureAlgorithm::kPureEd25519, {"OKP", "Ed25519"}},
      {SignatureAlgorithm::kMLDSA44, {"AKP", "ML-DSA-44"}},
      {SignatureAlgorithm::kMLDSA65, {"AKP", "ML-DSA-65"}},
      {SignatureAlgorithm::kMLDSA87, {"AKP", "ML-DSA-87"}},
  };
  return table;
}

base::Result<keyutil::KeyPair> DefaultGenerateKey(std::string_view kty, std::string_view crv,
                                                  int bits) {
  // Zero bits means that the caller gave no size, so RSA gets 3072; a request for 4096 passes
  // through as 4096. Other key types get bits unchanged.
  if (kty == "RSA" && bits == 0) bits = 3072;
  return keyutil::GenerateKeyPair(kty, crv, bits);
}

// Guards the function held in GenerateSlot; hold it for reads as well as writes, since
// SetGenerateKey may run on another thread.
std::mutex generate_mu;
GenerateKeyFunc& GenerateSlot() {
  static GenerateKeyFunc fn = DefaultGenerateKey;
  return fn;
}

// Returns a copy, so the lock is released before the slow key generation starts. A key already
// being made keeps the function it began with when SetGenerateKey swaps the slot.
GenerateKeyFunc Generator() {
  std::lock_guard lock(generate_mu);
  return GenerateSlot();
}

// A missing file anywhere in the chain becomes a NotFoundError with a
// fixed message; other errors pass unchanged.
base::Error MapNotFound(const base::Error& err, const char* message) {
  if (base::Is(err, base::ErrNotExist)) return apiv1::NotFound(message);
  return err;
}

pemutil::Options ReaderOptions(const std::optional<base::SecretBytes>& password,
                               const apiv1::PasswordPrompter& prompter, const char* prompt) {
  pemutil::Options opts;
  // A password that is present wins over the prompter, so the user is not asked for what the
  // request already holds. With neither, the options stay empty.
  if (password) {
    opts.push_back(pemutil::WithPassword(password->span()));
  } else if (prompter) {
    opts.push_back(pemutil::WithPasswordPrompt(prompt, prompter));
  }
  return opts;
}

// The view copies nothing, so it is valid only as long as the bytes it was made from.
std::string_view View(const apiv1::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Null means that the parsed object is of another kind, such as a certificate or a bare public
// key; callers turn that into their own error.
std::shared_ptr<keys::Signer> SignerOf(const pemutil::Object& obj) {
  auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
  return s ? *s : nullptr;
}

std::shared_ptr<keys::Signer> SignerOf(const keyutil::Key& key) {
  auto* s = std::get_if<std::shared_ptr<keys::Signer>>(&key);
  return s ? *s : nullptr;
}

// A decrypter from a parsed key: an RSA private key held in software.
std::shared_ptr<apiv1::Decrypter> DecrypterOf(const std::shared_ptr<keys::Signer>& signer) {
  // The cast of a null signer is null too, so callers can pass the result of SignerOf straight in
  // and test once at the end.
  auto key = std::dynamic_pointer_cast<keys::PrivateKey>(signer);
  if (!key || key->Type() != keys::KeyType::kRSA) return nullptr;
  return std::make_shared<RSADecrypter>(std::move(key));
}

// The public key of a signer, in the form that key managers return.
base::Result<apiv1::PublicKey> PublicOf(const std::shared_ptr<keys::Signer>& signer) {
  // The signer must not be null, since the last line dereferences it; CreateKey and GetPublicKey
  // check first. X25519 has its own public key type, so it is picked out before the general case,
  // and a failure to derive the public key is passed on.
  if (auto* x = dynamic_cast<const x25519::PrivateKey*>(signer.get())) {
    KLEV_ASSIGN_OR_RETURN(auto pub, x->PublicKey());
    return apiv1::PublicKey(pub);
  }
  if (dynamic_cast<const mldsa::PrivateKey*>(signer.get())) return apiv1::PublicKey(mldsa::PublicKey{});
  return apiv1::PublicKey(signer->Public());
}

template <class T>
base::Error Unsupported(const T& value) {
  return base::Errorf("unsupported public key type %s", keyutil::TypeName(typeid(value)));
}

}  // namespace

// An empty function restores the default generator, which is how a caller undoes an earlier
// replacement.
void SetGenerateKey(GenerateKeyFunc fn) {
  std::lock_guard lock(generate_mu);
  GenerateSlot() = fn ? std::move(fn) : GenerateKeyFunc(DefaultGenerateKey);
}

// Accepts a plain file name or a softkms URI. A name that does not parse as such a URI is returned
// unchanged, so "key.pem" stays "key.pem". For a URI, the "path" value comes first, then the path
// part, then the opaque part; the result is empty if these are all empty.
std::string FileName(std::string_view name) {
  auto u = uri::ParseWithScheme("softkms", name);
  if (!u.ok()) return std::string(name);
  if (std::string path = u->Get("path"); !path.empty()) return path;
  if (std::string path = u->Path(); !path.empty()) return path;
  return u->Opaque();
}

base::Error SoftKMS::Close() { return {}; }

base::Result<apiv1::CreateKeyResponse> SoftKMS::CreateKey(const apiv1::CreateKeyRequest& req) {
  auto it = Attributes().find(req.SignatureAlgorithm);
  if (it == Attributes().end())
    return base::Errorf("softKMS does not support signature algorithm '%s'",
                        apiv1::String(req.SignatureAlgorithm));
  // For example, kECDSAWithSHA384 with Bits 0 calls the generator with "EC", "P-384" and 0, while
  // kSHA256WithRSA with Bits 0 reaches the default generator as "RSA" and becomes a 3072-bit key.
  KLEV_ASSIGN_OR_RETURN(keyutil::KeyPair pair,
                        Generator()(it->second.type, it->second.curve, req.Bits));
  // A generator set through SetGenerateKey may succeed without giving a private key; PublicOf
  // would then dereference null.
  if (!pair.private_key)
    return base::Errorf("softKMS createKey result is not a crypto.Signer: type %s",
                        keyutil::TypeName(typeid(std::nullptr_t)));
  KLEV_ASSIGN_OR_RETURN(apiv1::PublicKey pub, PublicOf(pair.private_key));
  apiv1::CreateKeyResponse resp;
  resp.Name = FileName(req.Name);
  resp.PublicKey = std::move(pub);
  resp.PrivateKey = pair.private_key;
  // With the key itself in the request, CreateSigner returns it at once and reads no file. That
  // matters because nothing has been written under this name here.
  resp.CreateSignerRequest.Signer = pair.private_key;
  resp.CreateSignerRequest.SigningKey = resp.Name;
  return resp;
}

base::Result<std::shared_ptr<keys::Signer>> SoftKMS::CreateSigner(
    const apiv1::CreateSignerRequest& req) {
  auto opts = ReaderOptions(req.Password, req.PasswordPrompter,
                            "Please enter the password to decrypt the signing key");
  // Sources are tried in a fixed order: a ready signer, then PEM bytes, then a file. The first one
  // present decides, so a PEM that fails to parse is an error and does not fall back to the file.
  if (req.Signer) return req.Signer;
  if (!req.SigningKeyPEM.empty()) {
    KLEV_ASSIGN_OR_RETURN(keyutil::Key key, pemutil::ParseKey(View(req.SigningKeyPEM), opts));
    auto signer = SignerOf(key);
    if (!signer) return base::New("signingKeyPEM is not a crypto.Signer");
    return signer;
  }
  if (!req.SigningKey.empty()) {
    auto obj = pemutil::Read(FileName(req.SigningKey), opts);
    // Only the file source can be missing, so the not-found mapping is applied here and not to the
    // PEM branch above.
    if (!obj.ok()) return MapNotFound(obj.error(), "key not found");
    auto signer = SignerOf(*obj);
    if (!signer) return base::New("signingKey is not a crypto.Signer");
    return signer;
  }
  return base::New("failed to load softKMS: please define signingKeyPEM or signingKey");
}

base::Result<std::shared_ptr<apiv1::Decrypter>> SoftKMS::CreateDecrypter(
    const apiv1::CreateDecrypterRequest& req) {
  auto opts = ReaderOptions(req.Password, req.PasswordPrompter,
                            "Please enter the password to decrypt the decryption key");
  // Same order as in CreateSigner: ready object, PEM bytes, file. The difference is the narrowing
  // by DecrypterOf, which refuses a valid key that is not RSA, such as an EC key.
  if (req.Decrypter) return req.Decrypter;
  if (!req.DecryptionKeyPEM.empty()) {
    KLEV_ASSIGN_OR_RETURN(keyutil::Key key, pemutil::ParseKey(View(req.DecryptionKeyPEM), opts));
    auto decrypter = DecrypterOf(SignerOf(key));
    if (!decrypter) return base::New("decryptorKeyPEM is not a crypto.Decrypter");
    return decrypter;
  }
  if (!req.DecryptionKey.empty()) {
    auto obj = pemutil::Read(FileName(req.DecryptionKey), opts);
    if (!obj.ok()) return MapNotFound(obj.error(), "key not found");
    auto decrypter = DecrypterOf(SignerOf(*obj));
    if (!decrypter) return base::New("decryptionKey is not a crypto.Decrypter");
    return decrypter;
  }
  return base::New("failed to load softKMS: please define decryptionKeyPEM or decryptionKey");
}

base::Result<apiv1::PublicKey> SoftKMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  auto obj = pemutil::Read(FileName(req.Name));
  if (!obj.ok()) return MapNotFound(obj.error(), "key not found");
  // The file may hold a private key, a public key or a certificate. The branches are chosen at
  // compile time for each type in the variant, so a type added to it later lands in the final else
  // and is reported as unsupported.
  return std::visit(
      [](const auto& v) -> base::Result<apiv1::PublicKey> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<keys::Signer>>) {
          if (!v) return Unsupported(v);
          return PublicOf(v);
        } else if constexpr (std::is_same_v<T, keys::PublicKey>) {
          // Key types are listed explicitly, so a new one is refused until it is added here.
          switch (v.Type()) {
            case keys::KeyType::kRSA:
            case keys::KeyType::kECDSA:
            case keys::KeyType::kEd25519:
            case keys::KeyType::kX25519:
              return apiv1::PublicKey(v);
            default:
              return Unsupported(v);
          }
        } else if constexpr (std::is_same_v<T, x25519::PublicKey> ||
                             std::is_same_v<T, mldsa::PublicKey>) {
          return apiv1::PublicKey(v);
        } else if constexpr (std::is_same_v<T, x509::Certificate>) {
          // A certificate can be parsed and still carry no usable public key, so this is checked
          // before the key is returned.
          if (!v.PublicKey) return Unsupported(v);
          return apiv1::PublicKey(v.PublicKey);
        } else {
          return Unsupported(v);
        }
      },
      *obj);
}

base::Result<x509::Certificate> SoftKMS::LoadCertificate(const apiv1::LoadCertificateRequest& req) {
  if (req.Name.empty()) return base::New("loadCertificateRequest 'name' cannot be empty");
  auto certs = pemutil::ReadCertificateBundle(FileName(req.Name));
  if (!certs.ok()) return MapNotFound(certs.error(), "certificate not found");
  // Needed before front(), which is undefined on an empty vector. When the bundle has several
  // certificates, the first is returned and the rest are dropped.
  if (certs->empty()) return apiv1::NotFound("certificate not found");
  return std::move(certs->front());
}

base::Result<std::vector<x509::Certificate>> SoftKMS::LoadCertificateChain(
    const apiv1::LoadCertificateChainRequest& req) {
  if (req.Name.empty()) return base::New("loadCertificateChainRequest 'name' cannot be empty");
  auto certs = pemutil::ReadCertificateBundle(FileName(req.Name));
  if (!certs.ok()) return MapNotFound(certs.error(), "certificate not found");
  return std::move(*certs);
}

base::Result<std::shared_ptr<SoftKMS>> New(const base::Context&, const apiv1::Options&) {
  return std::make_shared<SoftKMS>();
}

// Must run before a key manager of type kSoftKMS is looked up. The lambda unwraps the result of
// New and converts the pointer to the base type that the registry expects.
void Register() {
  apiv1::Register(apiv1::kSoftKMS, [](const base::Context& ctx, const apiv1::Options& opts)
                                       -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    KLEV_ASSIGN_OR_RETURN(auto km, New(ctx, opts));
    return std::shared_ptr<apiv1::KeyManager>(std::move(km));
  });
}

// Decrypts with OAEP or, when opts.oaep is false, with PKCS #1 v1.5 padding, in which case the
// hash and label are ignored. OpenSSL is called twice: once for the buffer size, once for the
// data.
base::Result<base::SecretBytes> RSADecrypter::Decrypt(std::span<const uint8_t> ciphertext,
                                                      const apiv1::DecrypterOpts& opts) {
  struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_->get(), nullptr));
  auto fail = [](const char* what) {
    return base::Errorf("rsa decryption failed: %s: %s", what, keys::OpenSSLError());
  };
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return fail("init");
  if (opts.oaep) {
    const EVP_MD* md = keys::HashMD(opts.hash);
    if (!md) return base::New("rsa decryption failed: OAEP needs a hash");
    // The padding mode has to be set first, because OpenSSL accepts the OAEP and MGF1 settings
    // only in a matching mode. Both digests use the same hash, so the encrypting side must do so
    // too.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)
      return fail("padding");
    if (!opts.label.empty()) {
      // The context takes ownership of the label on success and frees it with OPENSSL_free, so it
      // needs its own OpenSSL-allocated copy. On failure ownership stays here, hence the explicit
      // free.
      auto* label = static_cast<unsigned char*>(OPENSSL_memdup(opts.label.data(), opts.label.size()));
      if (!label) return fail("label");
      if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(opts.label.size())) <= 0) {
        OPENSSL_free(label);
        return fail("label");
      }
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return fail("padding");
  }
  size_t n = 0;
  // With a null output this gives the largest possible size, not the real one: 256 bytes for a
  // 2048-bit key.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, ciphertext.data(), ciphertext.size()) <= 0)
    return fail("size");
  base::SecretBytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, ciphertext.data(), ciphertext.size()) <= 0)
    return fail("decrypt");
  // The second call took n as the buffer capacity and set it to the real length. A 32-byte secret
  // under a 2048-bit key leaves n at 32, and the unused tail is cut off.
  out.Truncate(n);
  return out;
}

}  // namespace klev::softkms
