// The OpenSSH private-key format ("openssh-key-v1").
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "base/format.h"
#include "crypto/internal/bcrypt_pbkdf/bcrypt_pbkdf.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/cipher.h"
#include "crypto/pemutil/keyder.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/wire.h"

namespace klev::pemutil {

namespace {

// The length is spelled out because the terminating zero byte belongs to the magic: 14 characters
// plus the zero make 15.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// Used both to derive the key and as the count stored in the KDF options; the two must agree or
// the written key cannot be decrypted.
constexpr int kWriteRounds = 16;

// BIGNUMs are wiped on release because many of them hold private values.
struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;

// SSH wire encoding (RFC 4251), into a buffer that is wiped at the end.
class Writer {
 public:
  void U32(uint32_t v) { sshutil::PutU32(buf_, v); }
  void Raw(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void String(std::span<const uint8_t> b) { sshutil::PutString(buf_, b); }
  void String(std::string_view s) { sshutil::PutString(buf_, s); }
  // A non-negative multiple-precision integer: big-endian, with a leading
  // zero byte when the top bit is set, empty for zero.
  void MPInt(const BIGNUM* v) {
    int n = BN_num_bytes(v);
    // One spare zero byte sits in front of the number, so the sign byte is there when needed. 0x7f
    // is written as 7f, 0x80 as 00 80, and zero as an empty string because start is then 1 in a
    // one-byte buffer.
    std::vector<uint8_t> b(static_cast<size_t>(n) + 1);
    BN_bn2binpad(v, b.data() + 1, n);
    size_t start = (n > 0 && (b[1] & 0x80)) ? 0 : 1;
    String(std::span<const uint8_t>(b).subspan(start));
    // The number may be a private exponent or prime, so the scratch copy is wiped too.
    base::WipeMemory(b.data(), b.size());
  }
  size_t size() const { return buf_.size(); }
  // Moves the content into wiped-on-release storage and leaves the writer empty, so a second call
  // gives an empty result.
  base::SecretBytes Take() {
    base::SecretBytes out{std::span<const uint8_t>(buf_)};
    base::WipeMemory(buf_.data(), buf_.size());
    buf_.clear();
    return out;
  }
  // Covers the early error returns, where Take was never reached.
  ~Writer() { base::WipeMemory(buf_.data(), buf_.size()); }

 private:
  std::vector<uint8_t> buf_;
};

// The shared reader, each read saying whether it succeeded.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : r_(d) {}
  // v is written only on success, so a failed read leaves the caller's value alone.
  bool U32(uint32_t& v) {
    uint32_t got = r_.U32();
    if (!r_.ok()) return false;
    v = got;
    return true;
  }
  bool String(std::span<const uint8_t>& out) {
    auto got = r_.String();
    if (!r_.ok()) return false;
    out = got;
    return true;
  }
  bool String(std::string& out) {
    std::span<const uint8_t> s;
    if (!String(s)) return false;
    out.assign(reinterpret_cast<const char*>(s.data()), s.size());
    return true;
  }
  // A non-negative mpint.
  bool MPInt(BN& out) {
    std::span<const uint8_t> s;
    if (!String(s)) return false;
    // A set top bit would make the mpint negative: 80 is refused, while 00 80 reads as 128. An
    // empty string reads as zero.
    if (!s.empty() && (s[0] & 0x80)) return false;
    out.reset(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    return out != nullptr;
  }
  std::span<const uint8_t> rest() const { return r_.Rest(); }

 private:
  sshutil::WireReader r_;
};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// With b null, OpenSSL allocates the number, and the returned BN owns it.
base::Result<BN> GetBN(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1)
    return base::Errorf("missing key parameter %s: %s", name, keys::OpenSSLError());
  return BN(b);
}

// "nistp256" and the key type for a curve, or empty.
std::string_view SSHCurve(const std::string& curve) {
  if (curve == "P-256") return "nistp256";
  if (curve == "P-384") return "nistp384";
  if (curve == "P-521") return "nistp521";
  return "";
}

// The inverse of SSHCurve; null marks an unknown curve and callers must test for it.
const char* OpenSSLGroup(std::string_view ssh_curve) {
  if (ssh_curve == "nistp256") return "P-256";
  if (ssh_curve == "nistp384") return "P-384";
  if (ssh_curve == "nistp521") return "P-521";
  return nullptr;
}

// The ciphers that OpenSSH private keys use.
struct SSHCipher {
  // key_len plus iv_len is how much KDF output a cipher uses, for example 32 + 16 = 48 for
  // aes256-ctr and 16 + 12 = 28 for aes128-gcm. block_len governs section alignment and padding,
  // and a non-zero tag_len selects the GCM path.
  const char* name;
  const char* ossl;
  size_t key_len, iv_len, block_len, tag_len;
};
constexpr SSHCipher kSSHCiphers[] = {
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16, 16},
};

// Null for names not in the table, which includes "none". The pointer refers to the static table
// and stays valid.
const SSHCipher* FindSSHCipher(std::string_view name) {
  for (const auto& c : kSSHCiphers)
    if (name == c.name) return &c;
  return nullptr;
}

// Decrypts and authenticates in one go; the plaintext is returned only once the final call has
// accepted the tag.
base::Result<base::SecretBytes> DecryptGCM(const SSHCipher& c, std::span<const uint8_t> key,
                                           std::span<const uint8_t> iv,
                                           std::span<const uint8_t> data,
                                           std::span<const uint8_t> tag) {
  const EVP_CIPHER* cipher = internal::FetchCipher(c.ossl);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  base::SecretBytes out(data.size());
  int n = 0, m = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV loaded. The tag must be set before the final call, which compares it.
  if (!cipher || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<uint8_t*>(tag.data())) != 1)
    return base::Errorf("error creating cipher: %s", keys::OpenSSLError());
  // A tag mismatch is reported as a wrong password, since a wrong derived key shows up this way. A
  // damaged section gives the same error.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    ERR_clear_error();
    return ErrIncorrectPassword;
  }
  return out;
}

// The private section's key fields, checked against the public blob when
// there is one.
base::Result<std::shared_ptr<keys::Signer>> ParseKeyFields(const std::string& type, Reader& r,
                                                           std::span<const uint8_t> pub_blob) {
  auto bad = [&](std::string_view what) {
    return base::Errorf("malformed %s private key: %s", type, what);
  };
  const bool checkPub = !pub_blob.empty();
  // The public blob is read in step with the private fields below; it begins with its own copy of
  // the type name.
  Reader pub(pub_blob);
  std::string pub_type;
  if (checkPub && (!pub.String(pub_type) || pub_type != type))
    return base::New("public key type does not match the private key");

  if (type == "ssh-ed25519") {
    std::span<const uint8_t> pk, sk, pk_blob;
    if (!r.String(pk) || !r.String(sk)) return bad("truncated");
    // The 64-byte private field is the 32-byte seed followed by a repeat of the public key, so the
    // public key appears twice in the section and both copies must agree.
    if (pk.size() != 32 || sk.size() != 64) return bad("bad key length");
    if (std::memcmp(sk.data() + 32, pk.data(), 32) != 0) return bad("inconsistent public key");
    if (checkPub &&
        (!pub.String(pk_blob) || pk_blob.size() != 32 || std::memcmp(pk_blob.data(), pk.data(), 32)))
      return base::New("public key does not match the private key");
    // Only the seed, the first half of sk, goes to OpenSSL, which derives the public key itself.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32);
    if (!k) return bad(keys::OpenSSLError());
    keys::EVPKeyPtr key(k);
    KLEV_ASSIGN_OR_RETURN(auto derived, internal::RawPublic(k));
    // Comparing with the derived key catches a seed that does not belong to the stored public key,
    // which the comparisons of stored copies cannot notice.
    if (std::memcmp(derived.data(), pk.data(), 32) != 0) return bad("inconsistent public key");
    return std::shared_ptr<keys::Signer>(std::make_shared<keys::PrivateKey>(std::move(key)));
  }

  std::unique_ptr<OSSL_PARAM_BLD, BNDeleter> bld(OSSL_PARAM_BLD_new());
  std::unique_ptr<BN_CTX, BNDeleter> bnctx(BN_CTX_new());
  const char* keytype = nullptr;
  // These are declared outside the branches because the parameter builder keeps references to
  // pushed values until OSSL_PARAM_BLD_to_param copies them. Moving them into a branch would leave
  // the builder with dangling pointers.
  BN n, e, d, iqmp, p, q, dp, dq, priv;
  std::string curve;
  std::span<const uint8_t> point;
  if (type == "ssh-rsa") {
    keytype = "RSA";
    if (!r.MPInt(n) || !r.MPInt(e) || !r.MPInt(d) || !r.MPInt(iqmp) || !r.MPInt(p) || !r.MPInt(q))
      return bad("truncated");
    BN pn, pe;
    // The public blob stores e before n, the reverse of the private section.
    if (checkPub && (!pub.MPInt(pe) || !pub.MPInt(pn) || BN_cmp(pn.get(), n.get()) ||
                  BN_cmp(pe.get(), e.get())))
      return base::New("public key does not match the private key");
    // Zero and one are refused before p-1 and q-1 serve as moduli; p = 1 would mean a division by
    // zero.
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()))
      return bad("bad prime");
    // The format stores iqmp but not the two CRT exponents, so they are computed as d mod (p-1)
    // and d mod (q-1). With p = 11, q = 5 and d = 27 they are 7 and 3.
    dp.reset(BN_new());
    dq.reset(BN_new());
    BN p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), d.get(), p1.get(), bnctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), bnctx.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
             type == "ecdsa-sha2-nistp521") {
    keytype = "EC";
    if (!r.String(curve) || !r.String(point) || !r.MPInt(priv)) return bad("truncated");
    const char* group = OpenSSLGroup(curve);
    // "ecdsa-sha2-" is 11 characters long, so the rest of the type must equal the curve field:
    // "ecdsa-sha2-nistp256" only goes with "nistp256".
    if (!group || type.substr(11) != curve) return bad("curve does not match the key type");
    std::string pub_curve;
    std::span<const uint8_t> pub_point;
    if (checkPub && (!pub.String(pub_curve) || !pub.String(pub_point) || pub_curve != curve ||
                  pub_point.size() != point.size() ||
                  std::memcmp(pub_point.data(), point.data(), point.size()) != 0))
      return base::New("public key does not match the private key");
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  } else {
    return base::Errorf("unsupported key type %q", type);
  }

  std::unique_ptr<OSSL_PARAM, BNDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, BNDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, keytype, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return bad(keys::OpenSSLError());
  keys::EVPKeyPtr key(k);
  std::unique_ptr<EVP_PKEY_CTX, BNDeleter> check(EVP_PKEY_CTX_new(k, nullptr));
  // Checks that the private and public halves belong together, for example that the EC point
  // matches the scalar, which the comparison with the public blob does not show.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return bad("inconsistent key");
  return std::shared_ptr<keys::Signer>(std::make_shared<keys::PrivateKey>(std::move(key)));
}

// Reads the decrypted private section.
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateSection(std::span<const uint8_t> section,
                                                                std::span<const uint8_t> pub_blob,
                                                                bool encrypted, size_t block) {
  Reader r(section);
  uint32_t check1, check2;
  if (!r.U32(check1) || !r.U32(check2)) return base::New("private section is truncated");
  // Decrypting with a wrong password gives noise, in which two equal words are very unlikely.
  // Testing them first keeps that case from surfacing as a malformed key.
  if (check1 != check2)
    return encrypted ? ErrIncorrectPassword : base::New("check bytes do not match");
  std::string type;
  if (!r.String(type)) return base::New("private section is truncated");
  // r is passed by reference, so it stands at the comment afterwards. The comment is read only to
  // get past it to the padding.
  KLEV_ASSIGN_OR_RETURN(auto key, ParseKeyFields(type, r, pub_blob));
  std::string comment;
  if (!r.String(comment)) return base::New("private section is truncated");
  auto pad = r.rest();
  // Padding is shorter than one block and counts up from 1: with a block of 8, the bytes 01 02 03
  // pass, while 8 bytes or 01 02 04 are refused.
  if (pad.size() >= block) return base::New("private section has too much padding");
  for (size_t i = 0; i < pad.size(); ++i)
    if (pad[i] != i + 1) return base::New("private section has invalid padding");
  return key;
}

}  // namespace

// Parses bare key fields with no public blob to compare against. On success data is moved on to
// the bytes after the fields; on failure it is left as it was.
base::Result<std::shared_ptr<keys::Signer>> ParseOpenSSHKeyFields(std::string_view type,
                                                                  std::span<const uint8_t>& data) {
  Reader r(data);
  KLEV_ASSIGN_OR_RETURN(auto key, ParseKeyFields(std::string(type), r, {}));
  data = r.rest();
  return key;
}

base::Result<Block> SerializeOpenSSHPrivateKey(const std::shared_ptr<keys::Signer>& signer,
                                               const Options& opts) {
  Context ctx;
  KLEV_TRY(Apply(ctx, opts));

  uint8_t check_bytes[4];
  if (auto err = randutil::Read(check_bytes))
    return base::Errorf("error generating random check : %w", err);
  uint32_t check = (uint32_t{check_bytes[0]} << 24) | (uint32_t{check_bytes[1]} << 16) |
                   (uint32_t{check_bytes[2]} << 8) | check_bytes[3];

  KLEV_ASSIGN_OR_RETURN(auto password, PasswordForEncryption(ctx));
  // Whether a password was set decides cipher, KDF and block size together. Unencrypted sections
  // are still padded, to 8 bytes.
  const bool encrypt = password.set;
  const std::string_view cipher_name = encrypt ? "aes256-ctr" : "none";
  const std::string_view kdf_name = encrypt ? "bcrypt" : "none";
  const size_t block = encrypt ? 16 : 8;

  const auto* key = dynamic_cast<const keys::PrivateKey*>(signer.get());
  const keys::KeyType kind = key ? key->Type() : keys::KeyType::kUnknown;
  if (!key || (kind != keys::KeyType::kRSA && kind != keys::KeyType::kECDSA &&
               kind != keys::KeyType::kEd25519)) {
    const keys::Signer* held = signer.get();
    // typeid on the object names its dynamic type for the message. A null signer cannot be
    // dereferenced, so the type of the pointer itself is named instead.
    const std::type_info& t = held ? typeid(*held) : typeid(signer);
    return base::Errorf("unsupported key type %s", keyutil::TypeName(t));
  }
  EVP_PKEY* k = key->get();

  // pub is written in the clear, while priv becomes the section that may be encrypted. Field order
  // in both must match what ParseKeyFields reads.
  Writer pub, priv;
  // The same random word goes in twice; ParsePrivateSection compares the two to recognize a wrong
  // password.
  priv.U32(check);
  priv.U32(check);
  if (kind == keys::KeyType::kRSA) {
    KLEV_ASSIGN_OR_RETURN(BN n, GetBN(k, OSSL_PKEY_PARAM_RSA_N));
    KLEV_ASSIGN_OR_RETURN(BN e, GetBN(k, OSSL_PKEY_PARAM_RSA_E));
    KLEV_ASSIGN_OR_RETURN(BN d, GetBN(k, OSSL_PKEY_PARAM_RSA_D));
    KLEV_ASSIGN_OR_RETURN(BN p, GetBN(k, OSSL_PKEY_PARAM_RSA_FACTOR1));
    KLEV_ASSIGN_OR_RETURN(BN q, GetBN(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
    KLEV_ASSIGN_OR_RETURN(BN iqmp, GetBN(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    pub.String("ssh-rsa");
    pub.MPInt(e.get());
    pub.MPInt(n.get());
    priv.String("ssh-rsa");
    priv.MPInt(n.get());
    priv.MPInt(e.get());
    priv.MPInt(d.get());
    priv.MPInt(iqmp.get());
    priv.MPInt(p.get());
    priv.MPInt(q.get());
  } else if (kind == keys::KeyType::kECDSA) {
    std::string curve = key->Public().Curve();
    std::string_view ssh_curve = SSHCurve(curve);
    if (ssh_curve.empty())
      return base::Errorf("error serializing key: unsupported curve %s", curve);
    std::string type = "ecdsa-sha2-" + std::string(ssh_curve);
    // Large enough for the biggest supported curve: an uncompressed P-521 point takes 1 + 2 * 66 =
    // 133 bytes. The leading 0x04 tested below marks the uncompressed form.
    uint8_t point[200];
    size_t plen = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                        &plen) != 1 ||
        plen == 0 || point[0] != 0x04)
      return base::Errorf("failed getting public key bytes: %w", base::New(keys::OpenSSLError()));
    auto scalar = GetBN(k, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!scalar.ok()) return base::Errorf("failed getting private key bytes: %w", scalar.error());
    pub.String(type);
    pub.String(ssh_curve);
    pub.String(std::span<const uint8_t>(point, plen));
    priv.String(type);
    priv.String(ssh_curve);
    priv.String(std::span<const uint8_t>(point, plen));
    priv.MPInt(scalar->get());
  } else {
    auto raw_pub = internal::RawPublic(k);
    if (!raw_pub.ok()) return base::Errorf("failed getting public key bytes: %w", raw_pub.error());
    auto raw_priv = internal::RawPrivate(k);
    if (!raw_priv.ok())
      return base::Errorf("failed getting private key bytes: %w", raw_priv.error());
    pub.String("ssh-ed25519");
    pub.String(*raw_pub);
    priv.String("ssh-ed25519");
    priv.String(*raw_pub);
    // Seed and public key are joined into the 64-byte form that the parser splits again.
    base::SecretBytes full(64);
    std::memcpy(full.data(), raw_priv->data(), 32);
    std::memcpy(full.data() + 32, raw_pub->data(), 32);
    priv.String(full.span());
  }
  priv.String(ctx.comment);
  // Pads with 1, 2, 3 and so on up to the block size: 131 bytes with a block of 8 get 01 to 05 and
  // become 136. An aligned section gets nothing.
  for (uint8_t i = 1; priv.size() % block != 0; ++i) priv.Raw(std::span<const uint8_t>(&i, 1));
  base::SecretBytes section = priv.Take();

  Writer kdf_opts;
  if (encrypt) {
    KLEV_ASSIGN_OR_RETURN(auto salt, randutil::Salt(16));
    // 48 bytes cover the 32-byte AES-256 key followed by the 16-byte initial counter block.
    auto derived = bcrypt_pbkdf::Key(password.password.span(), salt, kWriteRounds, 48);
    if (!derived.ok()) return base::Errorf("error deriving decryption key: %w", derived.error());
    auto enc =
        internal::Crypt(internal::FetchCipher("AES-256-CTR"), true, derived->span().subspan(0, 32),
                        derived->span().subspan(32, 16), section.span());
    if (!enc.ok()) return base::Errorf("error creating cipher: %w", enc.error());
    section = std::move(*enc);
    // Salt and rounds are stored unencrypted because a reader needs them before it can derive the
    // key.
    kdf_opts.String(salt);
    kdf_opts.U32(kWriteRounds);
  }

  Writer out;
  out.Raw(AsBytes(kMagic));
  out.String(cipher_name);
  out.String(kdf_name);
  // Without encryption nothing was written to kdf_opts, so this becomes a zero-length string, but
  // the field is still present.
  out.String(kdf_opts.Take().span());
  // The number of keys; the parser here accepts exactly one.
  out.U32(1);
  out.String(pub.Take().span());
  out.String(section.span());

  Block b;
  b.type = "OPENSSH PRIVATE KEY";
  b.bytes = out.Take();
  if (!ctx.filename.empty()) {
    std::string text = Encode(b);
    base::Error err = WriteFile(ctx.filename, text, ctx.perm);
    // The PEM text contains the private key, so it is wiped before err is looked at, on failure as
    // well as success.
    base::WipeMemory(text.data(), text.size());
    KLEV_TRY(err);
  }
  return b;
}

base::Result<std::shared_ptr<keys::Signer>> ParseOpenSSHPrivateKey(std::string_view data,
                                                                   const Options& opts) {
  Context ctx;
  // Defaults go in before Apply so that options can replace them. The name appears in the error
  // for undecodable input.
  ctx.filename = "PEM";
  ctx.perm = 0600;
  KLEV_TRY(Apply(ctx, opts));

  auto [block, rest] = Decode(data);
  if (!block) return base::Errorf("error decoding %s: not a valid PEM encoded block", ctx.filename);
  auto bytes = block->bytes.span();
  // The size test comes first so that memcmp does not read past a short block.
  if (bytes.size() < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return base::New("invalid openssh private key format");

  Reader r(bytes.subspan(kMagic.size()));
  std::string cipher_name, kdf_name;
  std::span<const uint8_t> kdf_opts, pub_blob, section;
  uint32_t nkeys = 0;
  if (!r.String(cipher_name) || !r.String(kdf_name) || !r.String(kdf_opts) || !r.U32(nkeys) ||
      !r.String(pub_blob) || !r.String(section))
    return base::New("error unmarshaling private key");
  auto parse_error = [](const base::Error& e) {
    return base::Errorf("error parsing private key: %w", e);
  };
  if (nkeys != 1) return parse_error(base::New("multiple keys are not supported"));

  // Both names must be "none" to take this path. "none" paired with a real KDF falls through and
  // fails the cipher lookup.
  if (cipher_name == "none" && kdf_name == "none") {
    if (!r.rest().empty()) return parse_error(base::New("trailing data after the private section"));
    auto key = ParsePrivateSection(section, pub_blob, false, 8);
    if (!key.ok()) return parse_error(key.error());
    return key;
  }

  // The password is obtained before the cipher and KDF names are checked, so a missing one is
  // reported ahead of an unsupported algorithm.
  KLEV_ASSIGN_OR_RETURN(auto password, PasswordForDecryption(ctx));
  const SSHCipher* c = FindSSHCipher(cipher_name);
  if (!c) return parse_error(base::Errorf("unsupported cipher %q", cipher_name));
  if (kdf_name != "bcrypt") return parse_error(base::Errorf("unsupported KDF %q", kdf_name));
  Reader kr(kdf_opts);
  std::span<const uint8_t> salt;
  uint32_t rounds = 0;
  if (!kr.String(salt) || !kr.U32(rounds) || !kr.rest().empty())
    return parse_error(base::New("malformed KDF options"));
  // The count comes from the file and sets the cost of the derivation, so it is capped first.
  // Comparing it unsigned also keeps a huge value from turning negative in the later cast to int.
  if (rounds > static_cast<uint32_t>(kMaxBcryptRounds))
    return parse_error(
        base::Errorf("bcrypt rounds %d exceed the limit of %d", rounds, kMaxBcryptRounds));
  // A GCM tag follows the section string and is not counted in its length. The other ciphers have
  // tag_len 0, so for them anything left over is an error.
  std::span<const uint8_t> tag = r.rest();
  if (tag.size() != c->tag_len)
    return parse_error(base::New("trailing data after the private section"));
  if (section.empty() || section.size() % c->block_len != 0)
    return parse_error(base::New("private section is not a multiple of the block size"));
  if (password.empty()) return parse_error(base::New("bcrypt_pbkdf: empty password"));
  // One derivation yields key and IV back to back; for aes256-ctr bytes 0 to 31 are the key and 32
  // to 47 the IV.
  auto derived =
      bcrypt_pbkdf::Key(password.span(), salt, static_cast<int>(rounds), c->key_len + c->iv_len);
  if (!derived.ok()) return parse_error(derived.error());
  auto key_bytes = derived->span().subspan(0, c->key_len);
  auto iv = derived->span().subspan(c->key_len, c->iv_len);
  base::Result<base::SecretBytes> plain =
      c->tag_len ? DecryptGCM(*c, key_bytes, iv, section, tag)
                 : internal::Crypt(internal::FetchCipher(c->ossl), false, key_bytes, iv, section);
  if (!plain.ok()) return parse_error(plain.error());
  // CTR and CBC carry no tag, so with them a wrong password usually shows only here, through the
  // check words.
  auto key = ParsePrivateSection(plain->span(), pub_blob, true, c->block_len);
  if (!key.ok()) return parse_error(key.error());
  return key;
}

}  // namespace klev::pemutil
