/*
 * Provides X25519 key agreement through libsodium, and XEdDSA signatures made with the same
 * 32-byte keys. Signing clamps the stored scalar, derives the matching Ed25519 key pair and builds
 * an ordinary R || s signature. Verification maps the Montgomery public key to Edwards form and
 * hands it to libsodium's Ed25519 verifier. Both sides fix the sign bit of the Edwards point at 0,
 * because a u-coordinate does not carry it; if one side changed that convention, signatures would
 * stop verifying. CalculateKeyPair and HashToScalar rely on Sign having called EnsureSodium first.
 */
#include "crypto/x25519/x25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace klev::x25519 {

namespace {

// The static runs sodium_init once even when threads race here. It returns 1 if the library was
// already initialised, so the test is for a negative result, not for nonzero.
void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fprintf(stderr, "panic: libsodium failed to initialise\n");
    std::abort();
  }
}

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;

BN FromLE(std::span<const uint8_t> b) {
  return BN(BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The order of the Ed25519 group, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Little-endian s < order.
bool CanonicalScalar(const uint8_t s[32]) {
  // Starts at index 31, the most significant byte, and the first differing byte decides. The
  // running time depends on s, so this suits public signature values and not secrets.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

// The XEdDSA key pair of k: the clamped scalar a (negated when needed) and
// A = a·B with its sign bit clear.
void CalculateKeyPair(const uint8_t k[32], uint8_t a[32], uint8_t A[32]) {
  // The reduction takes 64 bytes, so k sits in the low half and the zero upper half leaves its
  // value unchanged.
  uint8_t wide[64] = {};
  std::memcpy(wide, k, 32);
  // Clamping as X25519 does it: a first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes
  // 0x40.
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  crypto_core_ed25519_scalar_reduce(a, wide);
  sodium_memzero(wide, sizeof wide);
  // The noclamp variant is needed because a is already clamped and then reduced; clamping again
  // would change the scalar, and A would no longer match the X25519 public key.
  crypto_scalarmult_ed25519_base_noclamp(A, a);
  // Negating a turns A into -A, which has the same y and the opposite sign bit, so clearing the
  // bit gives exactly the encoding that belongs to the new a.
  if (A[31] & 0x80) {
    crypto_core_ed25519_scalar_negate(a, a);
    A[31] &= 0x7f;
  }
}

// SHA-512 of the parts, reduced modulo the group order.
void HashToScalar(uint8_t out[32], std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  uint8_t digest[64];
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(out, digest);
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

base::Result<PublicKey> PublicKey::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != kKeySize) return base::Errorf("x25519: bad public key length: %d", b.size());
  PublicKey p;
  std::memcpy(p.key_.data(), b.data(), kKeySize);
  return p;
}

keys::PublicKey PublicKey::ToEVP() const {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key_.data(), key_.size());
  keys::PublicKey out = keys::PublicKey::FromEVP(k);
  // FromEVP holds its own reference, so the one created above is released here.
  EVP_PKEY_free(k);
  return out;
}

base::Result<std::vector<uint8_t>> PublicKey::ToEd25519() const {
  // y = (u - 1) / (u + 1) mod p; the top bit of u is ignored and values of
  // p and above are reduced.
  std::unique_ptr<BN_CTX, BNDeleter> ctx(BN_CTX_new());
  uint8_t ub[32];
  std::memcpy(ub, key_.data(), 32);
  ub[31] &= 0x7f;
  BN p(BN_new()), u(FromLE(ub)), one(BN_new()), num(BN_new()), den(BN_new()), y(BN_new());
  // Builds p = 2^255 - 19 from a zero value.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  // For the base point u = 9 this gives 8 / 10, so y = 4/5.
  BN_mod_sub(num.get(), u.get(), one.get(), p.get(), ctx.get());
  BN_mod_add(den.get(), u.get(), one.get(), p.get(), ctx.get());
  // Happens for u = p - 1, where BN_mod_inverse would fail.
  if (BN_is_zero(den.get())) {
    BN_zero(y.get());  // the inverse of 0 is taken as 0
  } else {
    BN inv(BN_mod_inverse(nullptr, den.get(), p.get(), ctx.get()));
    if (!inv) return base::New("x25519: invalid public key");
    BN_mod_mul(y.get(), num.get(), inv.get(), p.get(), ctx.get());
  }
  // The point must be on the curve: x^2 = (y^2 - 1) / (d y^2 + 1) must have
  // a root, d = -121665/121666.
  BN y2(BN_new()), d(BN_new()), t(BN_new()), x2(BN_new());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN c121666(BN_new()), c121665(BN_new());
  BN_set_word(c121666.get(), 121666);
  BN_set_word(c121665.get(), 121665);
  BN inv666(BN_mod_inverse(nullptr, c121666.get(), p.get(), ctx.get()));
  BN_mod_mul(d.get(), c121665.get(), inv666.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(t.get(), t.get(), one.get(), p.get(), ctx.get());
  BN tinv(BN_mod_inverse(nullptr, t.get(), p.get(), ctx.get()));
  BN_mod_sub(x2.get(), y2.get(), one.get(), p.get(), ctx.get());
  if (!tinv) return base::New("x25519: invalid public key");
  BN_mod_mul(x2.get(), x2.get(), tinv.get(), p.get(), ctx.get());
  // The root itself is dropped; what matters is that it exists. BN_mod_sqrt returns null when x^2
  // is not a square.
  BN root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  if (!root) return base::New("x25519: public key is not a point on the curve");
  std::vector<uint8_t> out(32);
  // Padding keeps the length at 32 when y is small, and y < p leaves the sign bit at 0.
  BN_bn2lebinpad(y.get(), out.data(), 32);
  out[31] &= 0x7f;
  return out;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<PrivateKey> PrivateKey::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != kKeySize) return base::Errorf("x25519: bad private key length: %d", b.size());
  PrivateKey k;
  std::memcpy(k.key_.data(), b.data(), kKeySize);
  return k;
}

bool PrivateKey::Equal(const PrivateKey& o) const {
  return CRYPTO_memcmp(key_.data(), o.key_.data(), kKeySize) == 0;
}

base::Result<x25519::PublicKey> PrivateKey::PublicKey() const {
  EnsureSodium();
  uint8_t pub[32];
  if (crypto_scalarmult_base(pub, key_.data()) != 0)
    return base::New("x25519: invalid private key");
  return x25519::PublicKey::FromBytes(pub);
}

keys::PublicKey PrivateKey::Public() const {
  auto pub = PublicKey();
  if (!pub.ok()) return {};
  return pub->ToEVP();
}

base::Result<std::array<uint8_t, 32>> PrivateKey::SharedKey(const x25519::PublicKey& peer) const {
  EnsureSodium();
  std::array<uint8_t, 32> out;
  if (crypto_scalarmult(out.data(), key_.data(), peer.Bytes().data()) != 0)
    return base::New("x25519: bad input point: low order point");
  return out;
}

base::Result<keys::Bytes> PrivateKey::Sign(std::span<const uint8_t> message,
                                           const keys::SignerOpts& opts) {
  if (opts.hash != keys::Hash::kNone) return base::New("x25519: cannot sign hashed message");
  return x25519::Sign({}, *this, message);
}

base::Result<std::pair<PublicKey, PrivateKey>> GenerateKey(const randutil::Reader& rand) {
  uint8_t k[32];
  KLEV_TRY(randutil::ReadFrom(rand, k));
  // k has exactly kKeySize bytes, so the length check passes and priv can be dereferenced below
  // without a test.
  auto priv = PrivateKey::FromBytes(k);
  OPENSSL_cleanse(k, sizeof k);
  KLEV_ASSIGN_OR_RETURN(auto pub, priv->PublicKey());
  return std::make_pair(pub, std::move(*priv));
}

base::Result<keys::Bytes> Sign(const randutil::Reader& rand, const PrivateKey& key,
                               std::span<const uint8_t> message) {
  EnsureSodium();
  if (key.Bytes().size() != kKeySize) {
    std::fprintf(stderr, "panic: x25519: bad private key length: %zu\n", key.Bytes().size());
    std::abort();
  }
  uint8_t a[32], A[32], Z[64];
  CalculateKeyPair(key.Bytes().data(), a, A);
  // Z is drawn before anything is hashed, so a failing reader ends signing with its own error and
  // no signature.
  if (auto err = randutil::ReadFrom(rand, Z)) {
    sodium_memzero(a, sizeof a);
    return err;
  }
  uint8_t prefix[32];
  // As a little-endian number the prefix is 2^256 - 2. No canonical point encoding has these
  // bytes, so the nonce hash cannot collide in form with the hash for h, which starts with R.
  std::memset(prefix, 0xff, sizeof prefix);
  prefix[0] = 0xfe;
  uint8_t r[32], R[32], h[32], ha[32], s[32];
  // The nonce depends on the secret a, the message and Z. Two messages signed with the same r
  // would reveal a, so a repeated Z alone must not repeat r.
  HashToScalar(r, {prefix, a, message, Z});
  crypto_scalarmult_ed25519_base_noclamp(R, r);
  HashToScalar(h, {R, A, message});
  crypto_core_ed25519_scalar_mul(ha, h, a);
  // s = r + h·a, hence s·B = R + h·A, which is the equation Verify relies on.
  crypto_core_ed25519_scalar_add(s, r, ha);
  keys::Bytes sig(kSignatureSize);
  std::memcpy(sig.data(), R, 32);
  std::memcpy(sig.data() + 32, s, 32);
  sodium_memzero(a, sizeof a);
  sodium_memzero(r, sizeof r);
  sodium_memzero(ha, sizeof ha);
  sodium_memzero(Z, sizeof Z);
  return sig;
}

bool Verify(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  EnsureSodium();
  if (key.Bytes().size() != kKeySize) return false;
  // The group order is below 2^253, so a reduced s has the top three bits of its last byte clear.
  if (sig.size() != kSignatureSize || (sig[63] & 0xe0) != 0) return false;
  auto ed = key.ToEd25519();
  if (!ed.ok()) return false;
  if (!CanonicalScalar(sig.data() + 32)) return false;
  // R' = s·B - h·A with h = SHA-512(R || A || M): the Ed25519 equation over
  // the converted key.
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(),
                                             ed->data()) == 0;
}

}  // namespace klev::x25519
