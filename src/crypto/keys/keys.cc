#include "crypto/keys/keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <utility>

#include "base/format.h"

namespace klev::keys {

namespace {

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) {
  if (!key) return nullptr;
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<EVP_PKEY>(key, EVPKeyDeleter());
}

// Applies the RSA padding that the options ask for to a sign or verify
// context.
base::Error ApplyRSAOptions(EVP_PKEY_CTX* ctx, const SignerOpts& opts, bool signing) {
  if (opts.pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0)
      return base::Errorf("failed setting PSS padding: %s", OpenSSLError());
    int salt = opts.salt_length;
    if (salt == kPSSSaltLengthEqualsHash) salt = RSA_PSS_SALTLEN_DIGEST;
    else if (salt == kPSSSaltLengthAuto) salt = signing ? RSA_PSS_SALTLEN_MAX : RSA_PSS_SALTLEN_AUTO;
    else if (salt == kPSSSaltLengthZero) salt = 0;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) <= 0)
      return base::Errorf("failed setting PSS salt length: %s", OpenSSLError());
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
    return base::Errorf("failed setting PKCS #1 padding: %s", OpenSSLError());
  }
  return {};
}

// The padding (RSA) and digest of the options, on a context set up to sign
// or to verify.
base::Error applyOptions(EVP_PKEY_CTX* ctx, KeyType t, const SignerOpts& opts, bool signing) {
  if (t == KeyType::kRSA) KLEV_TRY(ApplyRSAOptions(ctx, opts, signing));
  if (const EVP_MD* md = HashMD(opts.hash)) {
    if (EVP_PKEY_CTX_set_signature_md(ctx, md) != 1)
      return base::Errorf("failed setting digest: %s", OpenSSLError());
  }
  return {};
}

KeyType typeOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return KeyType::kRSA;
    case EVP_PKEY_EC: return KeyType::kECDSA;
    case EVP_PKEY_ED25519: return KeyType::kEd25519;
    case EVP_PKEY_X25519: return KeyType::kX25519;
    default: return KeyType::kUnknown;
  }
}

bool sameOptions(const SignerOpts& a, const SignerOpts& b) {
  return a.hash == b.hash && a.pss == b.pss && a.salt_length == b.salt_length;
}

// Signing contexts of one key, set up and kept for its next signatures.
// Making a context and setting it up looks the key's algorithms up by name
// in OpenSSL's tables, under locks every signing thread takes: done for
// each signature, that costs more than a tenth of a P-256 signature and
// grows with the threads signing at once. A context serves one signature
// at a time: take() hands it to one caller alone, give() takes it back.
// Safe from any thread.
class signContexts {
 public:
  struct context {
    EVP_PKEY_CTX* ctx;
    SignerOpts opts;  // what ctx is set up for
  };

  signContexts() = default;
  signContexts(const signContexts&) = delete;
  signContexts& operator=(const signContexts&) = delete;
  ~signContexts() {
    for (auto& slot : slots_) discard(slot.exchange(nullptr, std::memory_order_acquire));
  }

  // A kept context (set up for whatever it last signed with), or null.
  context* take() {
    for (auto& slot : slots_) {
      if (!slot.load(std::memory_order_relaxed)) continue;
      if (context* c = slot.exchange(nullptr, std::memory_order_acquire)) return c;
    }
    return nullptr;
  }
  // Keeps c for a later signature, or frees it when every place is taken.
  void give(context* c) {
    for (auto& slot : slots_) {
      context* empty = nullptr;
      if (slot.compare_exchange_strong(empty, c, std::memory_order_release,
                                       std::memory_order_relaxed))
        return;
    }
    discard(c);
  }
  static void discard(context* c) {
    if (!c) return;
    EVP_PKEY_CTX_free(c->ctx);
    delete c;
  }

 private:
  // More threads than this signing with one key at once make the rest
  // their contexts afresh.
  std::array<std::atomic<context*>, 8> slots_{};
};

// The private key's deleter, which holds the key's signing contexts: they
// live exactly as long as the key (its copies share them), and each holds a
// reference to the key that must go before the key can.
struct pooledKeyDeleter {
  std::shared_ptr<signContexts> contexts;
  void operator()(EVP_PKEY* k) {
    contexts.reset();
    EVP_PKEY_free(k);
  }
};

// A context of key set up to sign with opts.
base::Result<signContexts::context*> newSignContext(EVP_PKEY* key, KeyType t,
                                                    const SignerOpts& opts,
                                                    EVP_PKEY_CTX* reuse = nullptr) {
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(reuse ? reuse : EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
    return base::Errorf("failed initialising signature: %s", OpenSSLError());
  KLEV_TRY(applyOptions(ctx.get(), t, opts, true));
  return new signContexts::context{ctx.release(), opts};
}

// The digests Digest computes, fetched once: an implicit fetch on every
// digest takes the same locks as setting up a signing context.
const EVP_MD* fetchedMD(Hash h) {
  // Kept for the life of the process.
  static const std::array<EVP_MD*, 6> mds = [] {
    std::array<EVP_MD*, 6> out{};
    const std::pair<Hash, const char*> names[] = {{Hash::kSHA1, "SHA1"},
                                                  {Hash::kSHA224, "SHA224"},
                                                  {Hash::kSHA256, "SHA256"},
                                                  {Hash::kSHA384, "SHA384"},
                                                  {Hash::kSHA512, "SHA512"}};
    for (const auto& [x, name] : names)
      out[static_cast<size_t>(x)] = EVP_MD_fetch(nullptr, name, nullptr);
    return out;
  }();
  size_t i = static_cast<size_t>(h);
  return i < mds.size() && mds[i] ? mds[i] : HashMD(h);
}

}  // namespace

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string_view HashName(Hash h) {
  switch (h) {
    case Hash::kSHA1: return "SHA-1";
    case Hash::kSHA224: return "SHA-224";
    case Hash::kSHA256: return "SHA-256";
    case Hash::kSHA384: return "SHA-384";
    case Hash::kSHA512: return "SHA-512";
    case Hash::kNone: break;
  }
  return "unknown";
}

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::kSHA1: return 20;
    case Hash::kSHA224: return 28;
    case Hash::kSHA256: return 32;
    case Hash::kSHA384: return 48;
    case Hash::kSHA512: return 64;
    case Hash::kNone: break;
  }
  return 0;
}

const EVP_MD* HashMD(Hash h) {
  switch (h) {
    case Hash::kSHA1: return EVP_sha1();
    case Hash::kSHA224: return EVP_sha224();
    case Hash::kSHA256: return EVP_sha256();
    case Hash::kSHA384: return EVP_sha384();
    case Hash::kSHA512: return EVP_sha512();
    case Hash::kNone: break;
  }
  return nullptr;
}

base::Result<Bytes> Digest(Hash h, std::span<const uint8_t> data) {
  const EVP_MD* md = fetchedMD(h);
  if (!md) return base::New("unsupported hash function");
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
    return base::Errorf("failed computing digest: %s", OpenSSLError());
  out.resize(n);
  return out;
}

PublicKey PublicKey::FromEVP(EVP_PKEY* key) {
  PublicKey p;
  p.key_ = Share(key);
  return p;
}

base::Result<PublicKey> PublicKey::ParsePKIX(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return base::Errorf("failed parsing public key: %s", OpenSSLError());
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return base::New("failed parsing public key: trailing data");
  }
  PublicKey pub;
  pub.key_ = std::shared_ptr<EVP_PKEY>(key, EVPKeyDeleter());
  return pub;
}

KeyType PublicKey::Type() const { return key_ ? typeOf(key_.get()) : KeyType::kUnknown; }

int PublicKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

std::string PublicKey::Curve() const {
  if (Type() != KeyType::kECDSA) return "";
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                     &len) != 1)
    return "";
  std::string_view n(name, len);
  if (n == "prime256v1" || n == "P-256") return "P-256";
  if (n == "secp384r1" || n == "P-384") return "P-384";
  if (n == "secp521r1" || n == "P-521") return "P-521";
  return std::string(n);
}

base::Result<Bytes> PublicKey::MarshalPKIX() const {
  if (!key_) return base::New("missing public key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key_.get(), &der);
  if (n <= 0) return base::Errorf("failed marshaling public key: %s", OpenSSLError());
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool PublicKey::Equal(const PublicKey& other) const {
  if (!key_ || !other.key_) return key_ == other.key_;
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

base::Error PublicKey::Verify(std::span<const uint8_t> digest_or_message,
                              std::span<const uint8_t> sig, const SignerOpts& opts) const {
  if (!key_) return base::New("missing public key");
  KeyType t = Type();
  if (t == KeyType::kEd25519) {
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> md(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestVerify(md.get(), sig.data(), sig.size(), digest_or_message.data(),
                         digest_or_message.size()) != 1) {
      ERR_clear_error();
      return base::New("ed25519: invalid signature");
    }
    return {};
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
    return base::Errorf("failed initialising verification: %s", OpenSSLError());
  KLEV_TRY(applyOptions(ctx.get(), t, opts, false));
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest_or_message.data(),
                      digest_or_message.size()) != 1) {
    ERR_clear_error();
    return base::New(t == KeyType::kRSA ? "crypto/rsa: verification error"
                                        : "ecdsa: invalid signature");
  }
  return {};
}

PrivateKey::PrivateKey(EVPKeyPtr key)
    : key_(key.release(), pooledKeyDeleter{std::make_shared<signContexts>()}) {}

std::shared_ptr<PrivateKey> PrivateKey::FromEVP(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return std::make_shared<PrivateKey>(EVPKeyPtr(key));
}

PublicKey PrivateKey::Public() const { return PublicKey::FromEVP(key_.get()); }

base::Result<Bytes> PrivateKey::Sign(std::span<const uint8_t> digest, const SignerOpts& opts) {
  KeyType t = key_ ? typeOf(key_.get()) : KeyType::kUnknown;
  if (t == KeyType::kEd25519) {
    if (opts.hash != Hash::kNone)
      return base::New("ed25519: expected opts.HashFunc() zero (unhashed message)");
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> md(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, digest.data(), digest.size()) != 1)
      return base::Errorf("failed signing: %s", OpenSSLError());
    Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
      return base::Errorf("failed signing: %s", OpenSSLError());
    sig.resize(len);
    return sig;
  }
  if (t == KeyType::kX25519) return base::New("x25519 keys cannot sign digests");
  if (opts.hash != Hash::kNone && digest.size() != HashSize(opts.hash))
    return base::Errorf("input must be hashed with %s: got %d bytes", HashName(opts.hash),
                        digest.size());
  const auto* held = std::get_deleter<pooledKeyDeleter>(key_);
  signContexts* pool = held ? held->contexts.get() : nullptr;
  signContexts::context* c = pool ? pool->take() : nullptr;
  if (c && !sameOptions(c->opts, opts)) {
    // Set up afresh for these options; signing again resets what the last
    // signature with other options left behind.
    EVP_PKEY_CTX* ctx = std::exchange(c->ctx, nullptr);
    delete c;
    KLEV_ASSIGN_OR_RETURN(c, newSignContext(key_.get(), t, opts, ctx));
  } else if (!c) {
    KLEV_ASSIGN_OR_RETURN(c, newSignContext(key_.get(), t, opts));
  }
  // A context that failed is not kept: what it holds is not known.
  std::unique_ptr<signContexts::context, void (*)(signContexts::context*)> owned(
      c, signContexts::discard);
  size_t len = 0;
  if (EVP_PKEY_sign(c->ctx, nullptr, &len, digest.data(), digest.size()) != 1)
    return base::Errorf("failed signing: %s", OpenSSLError());
  Bytes sig(len);
  if (EVP_PKEY_sign(c->ctx, sig.data(), &len, digest.data(), digest.size()) != 1)
    return base::Errorf("failed signing: %s", OpenSSLError());
  sig.resize(len);
  if (pool) pool->give(owned.release());
  return sig;
}

Hash DefaultHash(const PublicKey& key) {
  switch (key.Type()) {
    case KeyType::kRSA: return Hash::kSHA256;
    case KeyType::kECDSA: {
      std::string c = key.Curve();
      if (c == "P-384") return Hash::kSHA384;
      if (c == "P-521") return Hash::kSHA512;
      return Hash::kSHA256;
    }
    default: return Hash::kNone;
  }
}

std::string_view TypeName(KeyType t, bool priv) {
  switch (t) {
    case KeyType::kRSA: return priv ? "*rsa.PrivateKey" : "*rsa.PublicKey";
    case KeyType::kECDSA: return priv ? "*ecdsa.PrivateKey" : "*ecdsa.PublicKey";
    case KeyType::kEd25519: return priv ? "ed25519.PrivateKey" : "ed25519.PublicKey";
    case KeyType::kX25519: return priv ? "*ecdh.PrivateKey" : "*ecdh.PublicKey";
    case KeyType::kUnknown: break;
  }
  return "";
}

}  // namespace klev::keys
