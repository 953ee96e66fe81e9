// The software provider: OpenSSL keys as PKCS#8 files, one per container,
// in <scope root>/kestrilon-platform/keys/<provider name>/.
//
// A key file is named by the key's unique name and ".key": the first 32 hex
// digits of the SHA-256 of the container name in UTF-16LE, so that no
// container name becomes a file name. It holds a few header lines (the
// container name in base64, the algorithm, the legacy key spec) and then the
// unencrypted PKCS#8 private key in PEM, which `openssl pkey` reads as it
// stands. Linux offers no per-user protection of key material of the
// platform's kind: the file's mode (0600 in 0700 folders) is the protection.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/base64.h"
#include "base/format.h"
#include "base/net.h"
#include "base/secret.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/ncrypt/keyfiles.h"
#include "internal/platform/ncrypt/provider.h"

namespace klev::ncrypt {
namespace {

// Generates RSA and ECDSA keys, keeps those with a container name in key files, and signs with
// them. Creating a key only checks that its name is free; the key pair comes into being, and the
// file with it, in Finalize. Opening reads a file back into a key that counts as finalized from
// the start. Both ways end in SoftwareKey, where a set key_ is the mark of a usable key.
// NTE_BAD_KEYSET steers the flow: it makes opening try the name as a unique name, and lets
// creating move an unreadable file out of the way.
constexpr std::string_view kFileHeader = "kestrilon software key\n";
constexpr size_t kMaxKeyFile = 1u << 20;

// One row per supported algorithm. The rows are static, so keys and parsed files hold plain
// pointers to them.
struct Algorithm {
  std::u16string_view name;
  bool rsa;
  const char* curve;          // OpenSSL's group name
  std::u16string_view cng_curve;
  uint32_t bits;              // curve size; RSA: the default
  uint32_t magic;
};

constexpr Algorithm kAlgorithms[] = {
    {u"RSA", true, nullptr, u"", 2048, BCRYPT_RSAPUBLIC_MAGIC},
    {u"ECDSA_P256", false, "P-256", u"nistP256", 256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC},
    {u"ECDSA_P384", false, "P-384", u"nistP384", 384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC},
    {u"ECDSA_P521", false, "P-521", u"nistP521", 521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC},
};

// The match is exact, case included; null means the algorithm is not supported.
const Algorithm* FindAlgorithm(std::u16string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

using keyfiles::IsUniqueName;
using keyfiles::StatusForErrno;
using keyfiles::Text;
using keyfiles::U32;
using keyfiles::UniqueName;

SECURITY_STATUS OpenFolder(bool machine, bool create, base::UniqueFd& out) {
  return keyfiles::OpenFolder(MS_KEY_STORAGE_PROVIDER, machine, create, out);
}

// What ReadKeyFile fills in. algorithm stays null until a known name is read, and key stays empty
// after a header-only read.
struct KeyFile {
  std::u16string container;
  const Algorithm* algorithm = nullptr;
  uint32_t legacy_key_spec = 0;
  keys::EVPKeyPtr key;
};

// Reads a key file; with header_only the private key is not parsed.
SECURITY_STATUS ReadKeyFile(int dir, const std::string& file, bool header_only, KeyFile& out) {
  // This buffer holds the private key in the clear, hence SecretBytes. text below is a view into
  // it, so it has to live until the PEM is parsed.
  base::SecretBytes buf;
  size_t off = 0;
  if (SECURITY_STATUS st = keyfiles::ReadFile(dir, file, kMaxKeyFile, buf, off)) return st;
  std::string_view text(reinterpret_cast<const char*>(buf.data()), off);
  if (!text.starts_with(kFileHeader)) return NTE_BAD_KEYSET;
  text.remove_prefix(kFileHeader.size());
  bool have_container = false;
  // Header lines may come in any order, a repeated field overrides the earlier one, and a field of
  // another name is skipped. Each line must end in a newline and contain ": ", or the file counts
  // as damaged.
  while (!text.empty() && !text.starts_with("-----BEGIN")) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return NTE_BAD_KEYSET;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return NTE_BAD_KEYSET;
    std::string_view field = line.substr(0, colon), value = line.substr(colon + 2);
    if (field == "container") {
      auto raw = base::Base64Decode(value);
      // UTF-16LE takes two bytes per unit, so an odd count cannot be a container name. The bytes
      // 41 00 become 0x0041, "A".
      if (!raw.ok() || raw->size() % 2 != 0) return NTE_BAD_KEYSET;
      out.container.clear();
      for (size_t i = 0; i < raw->size(); i += 2)
        out.container.push_back(static_cast<char16_t>((*raw)[i] | (*raw)[i + 1] << 8));
      have_container = true;
    } else if (field == "algorithm") {
      auto name = certstore::UTF16FromString(value);
      if (!name.ok()) return NTE_BAD_KEYSET;
      // An unknown algorithm leaves a null here, which the check after the loop turns into
      // NTE_BAD_KEYSET.
      out.algorithm = FindAlgorithm(*name);
    } else if (field == "key-spec") {
      if (value == "0" || value == "1" || value == "2")
        out.legacy_key_spec = static_cast<uint32_t>(value[0] - '0');
      else
        return NTE_BAD_KEYSET;
    }
  }
  // The container and the algorithm are required; a missing key-spec line leaves the default 0.
  if (!have_container || !out.algorithm) return NTE_BAD_KEYSET;
  if (header_only) return ERROR_SUCCESS;
  // The BIO reads text in place without copying it, and freeing the BIO leaves the buffer alone.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return NTE_NO_MEMORY;
  // A password callback that gives none: an encrypted key is not one of ours.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; },
                                          nullptr);
  BIO_free(bio);
  if (!key) return NTE_BAD_KEYSET;
  // out owns the key from here on, so the mismatch return below does not leak it.
  out.key.reset(key);
  keys::PublicKey pub = keys::PublicKey::FromEVP(key);
  // The key must be what the header says. An RSA key may have any size, as the header records
  // none; an ECDSA key must match the curve size, so a 384-bit key under ECDSA_P256 is refused.
  if (out.algorithm->rsa ? pub.Type() != keys::KeyType::kRSA
                         : (pub.Type() != keys::KeyType::kECDSA ||
                            static_cast<uint32_t>(pub.Bits()) != out.algorithm->bits))
    return NTE_BAD_KEYSET;
  return ERROR_SUCCESS;
}

// Writes the key file exclusively: a temporary file, synced, then renamed
// into place only when the name is free.
SECURITY_STATUS WriteKeyFile(int dir, const std::string& file, const std::u16string& container,
                             const Algorithm& alg, uint32_t legacy_key_spec, EVP_PKEY* key) {
  Bytes raw = Text(container);
  // Cuts the two-byte terminator off, so that the header decodes to exactly the container name.
  // OpenKey compares the two and would find them unequal with a trailing NUL.
  raw.resize(raw.size() - 2);
  std::string header = std::string(kFileHeader) + "container: " + base::Base64Encode(raw) +
                       "\nalgorithm: " + certstore::StringFromUTF16(alg.name) +
                       "\nkey-spec: " + std::to_string(legacy_key_spec) + "\n";
  BIO* bio = BIO_new(BIO_s_secmem());
  if (!bio) return NTE_NO_MEMORY;
  // No cipher and no password: the key is written unencrypted, the one form that ReadKeyFile
  // accepts.
  if (PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return NTE_FAIL;
  }
  char* pem = nullptr;
  // pem points into the BIO's own memory, so the bytes must be copied out before BIO_free.
  long pem_len = BIO_get_mem_data(bio, &pem);
  base::SecretBytes data(header.size() + static_cast<size_t>(pem_len));
  std::memcpy(data.data(), header.data(), header.size());
  std::memcpy(data.data() + header.size(), pem, static_cast<size_t>(pem_len));
  BIO_free(bio);  // a secure-memory BIO wipes itself

  return keyfiles::WriteFile(dir, file, data.span());
}

// Removes the older damaged copies of file beside the one kept as aside:
// each holds private-key material, and only the newest says anything the
// others do not.
void RemoveOlderDamagedCopies(int dir, const std::string& file, const std::string& aside) {
  // The prefix includes the full key file name, so damaged copies of other keys are not touched. A
  // copy that cannot be removed is left without an error.
  const std::string prefix = file + ".damaged-";
  for (const auto& n : keyfiles::EntryNames(dir))
    if (n.starts_with(prefix) && n != aside) ::unlinkat(dir, n.c_str(), 0);
}

// Renames a damaged key file to "<file>.damaged-<UTC time>" (no key file's
// name, and none that a sweep of temporaries takes), owner-only, removes
// the older damaged copies of that file, and tells the damaged-key handler.
SECURITY_STATUS MoveAside(int dir, const std::string& file, bool machine) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside;
  // The first try has no number; when that name is taken, "-1", "-2" and so on up to "-100"
  // follow. Then, or on any other error, the call fails.
  for (int n = 0;; ++n) {
    aside = file + ".damaged-" + stamp + (n ? "-" + std::to_string(n) : "");
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so an existing copy
    // cannot be overwritten in between.
    if (::renameat2(dir, file.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && n < 100) continue;
    return StatusForErrno(errno);
  }
  // O_NOFOLLOW keeps the mode change off a symlink's target, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. When the open fails, the file keeps its mode and the move still counts.
  base::UniqueFd kept(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (kept) ::fchmod(kept.get(), 0600);
  // Older copies go only after the rename has succeeded, so a failed move costs no copy.
  RemoveOlderDamagedCopies(dir, file, aside);
  ::fsync(dir);
  // The handler runs within the call that creates the new key, after the name has become free.
  NotifyDamagedKey(machine, file, aside);
  return ERROR_SUCCESS;
}

// Gives null for an absent or unknown name, and sets size only on a match. The size lets SignRSA
// check the digest's length.
const EVP_MD* DigestFor(const char16_t* alg_id, size_t* size) {
  if (!alg_id) return nullptr;
  std::u16string_view id(alg_id);
  struct {
    std::u16string_view name;
    const EVP_MD* (*md)();
    size_t size;
  } table[] = {{u"SHA1", EVP_sha1, 20},
               {u"SHA256", EVP_sha256, 32},
               {u"SHA384", EVP_sha384, 48},
               {u"SHA512", EVP_sha512, 64}};
  for (const auto& row : table) {
    if (row.name == id) {
      *size = row.size;
      return row.md();
    }
  }
  return nullptr;
}

// Pads with zero bytes on the left to the full width. A value that needs only 31 bytes comes out
// as 00 and those 31 bytes for a width of 32, which keeps r and s at fixed places in the
// signature.
Bytes BigEndian(const BIGNUM* bn, size_t width) {
  Bytes out(width);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

// A key in one of two states. Without key_ its length can be set and it can be finalized; with
// key_ it can sign and export, and its length is fixed. No call leads back to the first state.
class SoftwareKey final : public KeyObject {
 public:
  // A new key: key_ stays empty until Finalize, and rsa_bits_ starts at the table's default.
  SoftwareKey(const Algorithm* alg, std::optional<std::u16string> container, bool machine,
              uint32_t legacy_key_spec)
      : alg_(alg),
        container_(std::move(container)),
        machine_(machine),
        legacy_key_spec_(legacy_key_spec),
        rsa_bits_(alg->bits) {}

  // An opened key.
  SoftwareKey(KeyFile file, bool machine)
      : alg_(file.algorithm),
        container_(std::move(file.container)),
        machine_(machine),
        legacy_key_spec_(file.legacy_key_spec),
        rsa_bits_(0),
        key_(std::move(file.key)) {
    // The header does not record the RSA length, so it is taken from the key itself. This needs a
    // file read in full, since a header-only read has no key.
    rsa_bits_ = static_cast<uint32_t>(keys::PublicKey::FromEVP(key_.get()).Bits());
  }

  SECURITY_STATUS GetProperty(std::u16string_view name, Bytes& value) override {
    if (name == NCRYPT_ALGORITHM_GROUP_PROPERTY) {
      value = Text(alg_->rsa ? u"RSA" : u"ECDSA");
    } else if (name == NCRYPT_ALGORITHM_PROPERTY) {
      value = Text(alg_->name);
    } else if (name == NCRYPT_ECC_CURVE_NAME_PROPERTY) {
      if (alg_->rsa) return NTE_NOT_SUPPORTED;
      value = Text(alg_->cng_curve);
    } else if (name == NCRYPT_LENGTH_PROPERTY) {
      // Before Finalize an RSA key reports the length it will be generated with.
      value = U32(alg_->rsa ? rsa_bits_ : alg_->bits);
    } else if (name == NCRYPT_UNIQUE_NAME_PROPERTY) {
      // The unique name is derived from the container name, so an ephemeral key has none.
      if (!container_) return NTE_NOT_SUPPORTED;
      std::string unique = UniqueName(*container_);
      // Widening char by char is enough, because the unique name consists of hex digits.
      value = Text(std::u16string(unique.begin(), unique.end()));
    } else {
      return NTE_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS SetProperty(std::u16string_view name, std::span<const uint8_t> value) override {
    if (name != NCRYPT_LENGTH_PROPERTY) return NTE_NOT_SUPPORTED;
    // The length feeds key generation, so a change after that would no longer describe the key.
    if (key_) return NTE_BAD_KEY_STATE;
    if (value.size() != 4) return NTE_INVALID_PARAMETER;
    // Little-endian: 00 0C 00 00 gives 0x0C00, 3072 bits. The cast keeps the top byte from being
    // shifted into the sign bit of an int.
    uint32_t bits = value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24;
    if (alg_->rsa) {
      if (bits < 512 || bits > 16384) return NTE_INVALID_PARAMETER;
      // Only RSA stores the value. For ECDSA the curve fixes the length, and setting that same
      // length succeeds without effect.
      rsa_bits_ = bits;
    } else if (bits != alg_->bits) {
      return NTE_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS Finalize() override {
    if (key_) return NTE_BAD_KEY_STATE;
    // EVP_PKEY_Q_keygen is variadic and reads the RSA length as a size_t, so the 32-bit field must
    // be widened explicitly.
    keys::EVPKeyPtr key(alg_->rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{rsa_bits_})
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", alg_->curve));
    if (!key) return NTE_FAIL;
    if (container_) {
      base::UniqueFd dir;
      // The one place that asks for the folder to be created; lookups pass false and leave the
      // disk as it is.
      if (SECURITY_STATUS st = OpenFolder(machine_, true, dir)) return st;
      // CreatePersistedKey saw the name free, but another key may have taken it since. The
      // exclusive write decides, so the later of two keys fails here instead of replacing the
      // first.
      if (SECURITY_STATUS st = WriteKeyFile(dir.get(), UniqueName(*container_) + ".key",
                                            *container_, *alg_, legacy_key_spec_, key.get()))
        return st;
    }
    // Set last: when the folder or the file fails, the object stays unfinalized and Finalize can
    // be called again, which generates a new key.
    key_ = std::move(key);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS Delete() override {
    // The test of key_ matters for a named key too: a file under that name may have been written
    // by another key object, and dropping this one must not remove it.
    if (!container_ || !key_) return ERROR_SUCCESS;  // nothing was written
    base::UniqueFd dir;
    if (SECURITY_STATUS st = OpenFolder(machine_, false, dir)) return st;
    return keyfiles::RemoveFile(dir.get(), UniqueName(*container_) + ".key");
  }

  SECURITY_STATUS Export(std::u16string_view blob_type, Bytes& blob) override {
    if (!key_) return NTE_BAD_KEY_STATE;
    // Only the public half is handed over, so no blob type can yield private material.
    return keyfiles::PublicBlob(keys::PublicKey::FromEVP(key_.get()), blob_type, blob);
  }

  SECURITY_STATUS Sign(const void* padding_info, std::span<const uint8_t> digest, uint32_t flags,
                       bool size_only, Bytes& signature) override {
    if (!key_) return NTE_BAD_KEY_STATE;
    // Nothing here prompts the user, so the silent flag has no effect. It must be cleared because
    // both signing paths compare the remaining flags for equality.
    flags &= ~NCRYPT_SILENT_FLAG;
    // padding_info is not passed on for ECDSA, so whatever a caller gives there is ignored.
    return alg_->rsa ? SignRSA(padding_info, digest, flags, size_only, signature)
                     : SignECDSA(digest, flags, size_only, signature);
  }

  base::Result<keys::PublicKey> PublicKey() override {
    if (!key_) return base::New("key is not finalized");
    return keys::PublicKey::FromEVP(key_.get());
  }
  uint32_t LegacyKeySpec() const override { return legacy_key_spec_; }
  std::u16string ContainerName() const override { return container_.value_or(u""); }

 private:
  SECURITY_STATUS SignRSA(const void* padding_info, std::span<const uint8_t> digest,
                          uint32_t flags, bool size_only, Bytes& signature) {
    if ((flags != BCRYPT_PAD_PKCS1 && flags != BCRYPT_PAD_PSS) || !padding_info)
      return NTE_INVALID_PARAMETER;
    // The flag also decides which struct padding_info is read as, so the caller must pass the one
    // that matches.
    bool pss = flags == BCRYPT_PAD_PSS;
    size_t hash_size = 0;
    const char16_t* alg_id = pss ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding_info)->pszAlgId
                                 : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding_info)->pszAlgId;
    const EVP_MD* md = DigestFor(alg_id, &hash_size);
    // The digest must have the length of the named hash, such as 32 bytes for SHA256.
    if (!md || digest.size() != hash_size) return NTE_INVALID_PARAMETER;
    int mod_bits = EVP_PKEY_get_bits(key_.get());
    size_t mod_bytes = static_cast<size_t>((mod_bits + 7) / 8);
    uint32_t salt = 0;
    if (pss) {
      salt = static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding_info)->cbSalt;
      // The encoded message is one bit shorter than the modulus.
      size_t em_len = static_cast<size_t>((mod_bits - 1 + 7) / 8);
      // PSS needs room for the hash, the salt and two more bytes. With 2048 bits and SHA256,
      // em_len is 256 and the salt may have up to 256 - 32 - 2 = 222 bytes. With 512 bits and
      // SHA512, 64 is less than 66 and no salt fits; testing that first keeps the unsigned
      // subtraction from wrapping.
      if (em_len < hash_size + 2 || salt > em_len - hash_size - 2) return NTE_INVALID_PARAMETER;
    }
    // Placed after the checks, so that a size query refuses the same arguments as the real call,
    // yet does no private-key work.
    if (size_only) {
      signature.resize(mod_bytes);
      return ERROR_SUCCESS;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    if (!ctx) return NTE_NO_MEMORY;
    // The steps stop at the first failure, and ok carries the result past the one place where ctx
    // is freed. For PSS, the mask generation uses the same hash as the digest.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              (!pss || (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(salt)) == 1 &&
                        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1));
    size_t len = mod_bytes;
    signature.resize(len);
    // len goes in as the buffer's capacity and comes out as the bytes written.
    ok = ok && EVP_PKEY_sign(ctx, signature.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return NTE_FAIL;
    signature.resize(len);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS SignECDSA(std::span<const uint8_t> digest, uint32_t flags, bool size_only,
                            Bytes& signature) {
    if (flags != 0) return NTE_INVALID_PARAMETER;
    // Rounded up to whole bytes: 521 bits take 66, so a P-521 signature has 132 bytes, and a P-256
    // one 64.
    size_t width = (alg_->bits + 7) / 8;
    if (size_only) {
      signature.resize(2 * width);
      return ERROR_SUCCESS;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    if (!ctx) return NTE_NO_MEMORY;
    // EVP_PKEY_get_size gives the largest DER signature. The actual one is often shorter, and len
    // then holds its length.
    Bytes der(static_cast<size_t>(EVP_PKEY_get_size(key_.get())));
    size_t len = der.size();
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return NTE_FAIL;
    // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) return NTE_FAIL;
    // OpenSSL returns DER, while callers get r followed by s at fixed width. The get0 pointers
    // belong to sig, so both numbers are copied out before it is freed.
    Bytes r = BigEndian(ECDSA_SIG_get0_r(sig), width), s = BigEndian(ECDSA_SIG_get0_s(sig), width);
    ECDSA_SIG_free(sig);
    signature = std::move(r);
    signature.insert(signature.end(), s.begin(), s.end());
    return ERROR_SUCCESS;
  }

  const Algorithm* alg_;
  std::optional<std::u16string> container_;  // none: ephemeral
  bool machine_;
  uint32_t legacy_key_spec_;
  // The length to generate with before Finalize, the key's own length for an opened key. ECDSA
  // keys report alg_->bits instead.
  uint32_t rsa_bits_;
  keys::EVPKeyPtr key_;  // set once finalized
};

// Holds no state of its own: each call opens the folder again and works from the files it finds.
class SoftwareProvider final : public ProviderObject {
 public:
  SECURITY_STATUS GetProperty(std::u16string_view, Bytes&) override { return NTE_NOT_SUPPORTED; }
  SECURITY_STATUS SetProperty(std::u16string_view, std::span<const uint8_t>) override {
    return NTE_NOT_SUPPORTED;
  }

  SECURITY_STATUS CreatePersistedKey(std::u16string_view algorithm, const std::u16string* name,
                                     uint32_t legacy_key_spec, bool machine,
                                     std::unique_ptr<KeyObject>& key) override {
    const Algorithm* alg = FindAlgorithm(algorithm);
    if (!alg) return NTE_NOT_SUPPORTED;
    std::optional<std::u16string> container;
    if (name) {
      base::UniqueFd dir;
      SECURITY_STATUS st = OpenFolder(machine, false, dir);
      if (st == ERROR_SUCCESS) {
        struct stat sb{};
        std::string file = UniqueName(*name) + ".key";
        // With AT_SYMLINK_NOFOLLOW even a dangling symlink counts as an entry that holds the name.
        if (::fstatat(dir.get(), file.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
          // A file that no longer reads as a key would hold the name for
          // good; it is kept aside for inspection and the name is free.
          KeyFile existing;
          // Read in full, so that damage in the private key is noticed too. Only NTE_BAD_KEYSET
          // frees the name; a good key, something other than a regular file, or a read that failed
          // for another reason leaves it taken.
          if (!S_ISREG(sb.st_mode) ||
              ReadKeyFile(dir.get(), file, false, existing) != NTE_BAD_KEYSET)
            return NTE_EXISTS;
          if (SECURITY_STATUS moved = MoveAside(dir.get(), file, machine)) return moved;
        } else if (errno != ENOENT) {
          return StatusForErrno(errno);
        }
      } else if (st != NTE_BAD_KEYSET) {  // a missing folder holds no key yet
        return st;
      }
      container = *name;
    }
    // Nothing is on disk yet, so a key dropped before Finalize leaves no trace.
    key = std::make_unique<SoftwareKey>(alg, std::move(container), machine, legacy_key_spec);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS OpenKey(std::u16string_view name, bool machine,
                          std::unique_ptr<KeyObject>& key) override {
    base::UniqueFd dir;
    if (SECURITY_STATUS st = OpenFolder(machine, false, dir)) return st;
    KeyFile file;
    SECURITY_STATUS st = ReadKeyFile(dir.get(), UniqueName(name) + ".key", false, file);
    // The file name is a shortened hash, so the recorded container must also equal the name asked
    // for.
    if (st == ERROR_SUCCESS && file.container != name) st = NTE_BAD_KEYSET;
    // The container name comes first; only when that finds no usable key is the same text tried as
    // a unique name.
    if (st == NTE_BAD_KEYSET && IsUniqueName(name)) {
      // The unique name: the file's own name, which must follow from the
      // container it records.
      KeyFile by_unique;
      std::string unique = certstore::StringFromUTF16(name);
      st = ReadKeyFile(dir.get(), unique + ".key", false, by_unique);
      // A key file renamed to another key's unique name fails here, as its recorded container
      // hashes to something else.
      if (st == ERROR_SUCCESS && UniqueName(by_unique.container) != unique) st = NTE_BAD_KEYSET;
      if (st == ERROR_SUCCESS) file = std::move(by_unique);
    }
    if (st != ERROR_SUCCESS) return st;
    key = std::make_unique<SoftwareKey>(std::move(file), machine);
    return ERROR_SUCCESS;
  }

  std::vector<std::u16string> KeyNames(bool machine) override {
    std::vector<std::u16string> names;
    base::UniqueFd dir;
    // A folder that is missing or cannot be opened gives an empty list, since this call has no
    // status to return.
    if (OpenFolder(machine, false, dir) != ERROR_SUCCESS) return names;
    std::vector<std::string> files = keyfiles::ListKeyFiles(dir.get(), ".key");
    for (const auto& f : files) {
      KeyFile file;
      // Only headers are read, so listing parses no private key. Files that fail to read, or whose
      // name does not follow from their container, are left out without stopping the list.
      if (ReadKeyFile(dir.get(), f, true, file) == ERROR_SUCCESS &&
          UniqueName(file.container) + ".key" == f)
        names.push_back(std::move(file.container));
    }
    return names;
  }
};

}  // namespace

std::unique_ptr<ProviderObject> NewSoftwareProvider() { return std::make_unique<SoftwareProvider>(); }

}  // namespace klev::ncrypt
