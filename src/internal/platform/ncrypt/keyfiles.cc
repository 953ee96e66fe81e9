/*
 * Stores keys as files named by a hash of the container name, and encodes the values and
 * public-key blobs that go with them. OpenFolder walks from the scope's root to the provider's
 * folder and hands out a descriptor; reading, writing, listing and removing then work relative to
 * that descriptor rather than to a path. System errors pass through StatusForErrno to become the
 * API's status codes. Integers and UTF-16 text are written low byte first, while the big numbers
 * inside the key blobs are big-endian.
 */
#include "internal/platform/ncrypt/keyfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "internal/platform/certstore/folders.h"

namespace klev::ncrypt::keyfiles {

namespace {

// The older builds' temporaries (".tmp-" and random digits): they hold key
// material and are removed once no write can still be making them. Today's
// follow the atomic writes' scheme and go at the folder's open.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr time_t kStaleTempSeconds = 600;

// Returns 0 or an errno value. It recurses up to the nearest ancestor that exists and makes the
// missing folders on the way back down, each with mode; folders already there keep theirs.
uint32_t MakeRoot(const std::filesystem::path& root, mode_t mode) {
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return static_cast<uint32_t>(errno);
  // The root folder is its own parent, which ends the recursion.
  if (root.has_parent_path() && root.parent_path() != root) {
    if (uint32_t e = MakeRoot(root.parent_path(), mode)) return e;
  }
  // EEXIST means that another process made the folder after the stat, which serves as well.
  if (::mkdir(root.c_str(), mode) != 0 && errno != EEXIST) return static_cast<uint32_t>(errno);
  return 0;
}

// Errors are passed over, so a leftover that cannot be removed does not stop the write that called
// this.
void RemoveStaleTemporaries(int dir) {
  time_t now = ::time(nullptr);
  for (const std::string& name : EntryNames(dir)) {
    if (!name.starts_with(kTempPrefix) || base::IsTemporaryName(name)) continue;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        now - st.st_mtime > kStaleTempSeconds)
      ::unlinkat(dir, name.c_str(), 0);
  }
}

// Pads with zeros on the left up to width: 65537 in 4 bytes becomes 00 01 00 01.
Bytes BigEndian(const BIGNUM* bn, size_t width) {
  Bytes out(width);
  BN_bn2binpad(bn, out.data(), static_cast<int>(width));
  return out;
}

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;

// With bn null on entry OpenSSL allocates the number, and the caller of the getter owns it, hence
// the BNPtr. Null means that the key has no such parameter.
BNPtr GetBN(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BNPtr(bn);
}

}  // namespace

std::vector<std::string> EntryNames(int dir) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and the caller's dir stays open.
  int dupfd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return names;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The text "A" gives 41 00 00 00: one unit, then the two-byte terminator.
Bytes Text(std::u16string_view s) {
  Bytes out;
  out.reserve((s.size() + 1) * 2);
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// 0x01020304 gives 04 03 02 01.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string UniqueName(std::u16string_view container) {
  Bytes raw = Text(container);
  // The terminator that Text appends is not part of the hashed name.
  raw.resize(raw.size() - 2);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(raw.data(), raw.size(), digest);
  // Half of the 32-byte digest, 16 bytes, makes the 32 digits that IsUniqueName checks for.
  return base::Hex(std::span<const uint8_t>(digest, 16));
}

// Upper-case digits are refused, so a name has one accepted spelling.
bool IsUniqueName(std::u16string_view name) {
  if (name.size() != 32) return false;
  for (char16_t c : name)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

// ELOOP is what ReadFile gets when the name is a symbolic link, since it opens with O_NOFOLLOW. A
// missing file or folder reads as a missing key set.
SECURITY_STATUS StatusForErrno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return NTE_PERM;
    case ENOENT:
    case ENOTDIR:
      return NTE_BAD_KEYSET;
    case ENOMEM:
      return NTE_NO_MEMORY;
    default:
      return NTE_FAIL;
  }
}

SECURITY_STATUS ScopeRoot(bool machine, std::filesystem::path& root) {
  if (machine) {
    root = certstore::ProgramDataDir();
    return ERROR_SUCCESS;
  }
  auto dir = certstore::LocalAppDataDir();
  if (!dir.ok()) return NTE_BAD_KEYSET;
  root = *dir;
  return ERROR_SUCCESS;
}

// out is set only on success. Without create, the first missing folder ends the walk with
// NTE_BAD_KEYSET.
SECURITY_STATUS OpenFolder(std::u16string_view provider_name, bool machine, bool create,
                           base::UniqueFd& out) {
  std::filesystem::path root;
  if (SECURITY_STATUS st = ScopeRoot(machine, root)) return st;
  if (create) {
    if (uint32_t e = MakeRoot(root, machine ? 0755 : 0700))
      return StatusForErrno(static_cast<int>(e));
  }
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return StatusForErrno(errno);
  std::string provider = certstore::StringFromUTF16(provider_name);
  // The platform folder is shared with the certificate stores, which every
  // user reads on the machine; the key folders are the owner's only.
  struct Step {
    const char* name;
    mode_t mode;
  } steps[] = {{"kestrilon-platform", static_cast<mode_t>(machine ? 0755 : 0700)},
               {"keys", 0700},
               {provider.c_str(), 0700}};
  for (const auto& step : steps) {
    // Each folder is opened relative to its parent's descriptor, so renaming or replacing a parent
    // during the walk cannot lead it elsewhere.
    int child = ::openat(fd.get(), step.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0 && errno == ENOENT && create) {
      // Losing the race to another creator is fine: the open below takes the folder that the other
      // one made.
      if (::mkdirat(fd.get(), step.name, step.mode) != 0 && errno != EEXIST)
        return StatusForErrno(errno);
      child = ::openat(fd.get(), step.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat's mode is cut by the umask; fchmod sets the exact one. Folders that the first open
      // found keep the mode they have.
      if (child >= 0) ::fchmod(child, step.mode);
    }
    if (child < 0) return StatusForErrno(errno);
    fd = base::UniqueFd(child);
  }
  // What writes killed before their rename left (private keys).
  base::SweepTemporariesAt(fd.get());
  out = std::move(fd);
  return ERROR_SUCCESS;
}

SECURITY_STATUS ReadFile(int dir, const std::string& file, size_t max, base::SecretBytes& out,
                         size_t& size) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO.
  base::UniqueFd fd(::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? NTE_BAD_KEYSET : StatusForErrno(errno);
  // The spare byte tells a file of exactly max bytes from a longer one. With max 10, a 10-byte
  // file leaves one byte free and the next read returns 0, while an 11-byte file fills the buffer
  // and is refused.
  out = base::SecretBytes(max + 1);
  size = 0;
  for (;;) {
    if (size == out.size()) return NTE_BAD_KEYSET;
    ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NTE_BAD_KEYSET;
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS WriteFile(int dir, const std::string& file, std::span<const uint8_t> data) {
  RemoveStaleTemporaries(dir);
  auto made = base::TempFile::CreateAt(dir, file);
  if (!made.ok()) {
    auto* e = base::As<base::ErrnoError>(made.error());
    return e ? StatusForErrno(e->errnum()) : NTE_FAIL;
  }
  base::TempFile& tmp = *made;
  int fd = tmp.fd();
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusForErrno(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the final name exists; otherwise a crash could leave that
  // name on an incomplete key.
  if (::fsync(fd) != 0) return StatusForErrno(errno);
  if (tmp.Close()) return NTE_FAIL;
  if (::renameat2(dir, tmp.path().c_str(), dir, file.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return NTE_EXISTS;
    if (errno != EINVAL && errno != ENOSYS) return StatusForErrno(errno);
    // A file system without the no-replace rename: a link fails just as
    // surely when the name is taken. The temporary's name goes with tmp.
    if (::linkat(dir, tmp.path().c_str(), dir, file.c_str(), 0) != 0)
      return errno == EEXIST ? NTE_EXISTS : StatusForErrno(errno);
  } else {
    // The rename used up the temporary name, so tmp is told that there is nothing left to remove.
    tmp.Committed();
  }
  ::fsync(dir);
  return ERROR_SUCCESS;
}

SECURITY_STATUS RemoveFile(int dir, const std::string& file) {
  if (::unlinkat(dir, file.c_str(), 0) != 0) return StatusForErrno(errno);
  ::fsync(dir);
  return ERROR_SUCCESS;
}

std::vector<std::string> ListKeyFiles(int dir, std::string_view extension) {
  std::vector<std::string> files;
  int dupfd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return files;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return files;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // A ".key" file's name has 32 + 4 = 36 characters. The length test also guarantees that the
    // subtraction below stays within the name, and it leaves out files set aside under a longer
    // name.
    if (n.size() == 32 + extension.size() && n.ends_with(extension) &&
        IsUniqueName(std::u16string(n.begin(), n.end() - extension.size())))
      files.emplace_back(n);
  }
  ::closedir(d);
  // Directory order is up to the file system; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// The blob is cleared first and filled only once the numbers have been fetched, so it is empty on
// each error return.
SECURITY_STATUS PublicBlob(const keys::PublicKey& pub, std::u16string_view blob_type, Bytes& blob) {
  blob.clear();
  EVP_PKEY* key = pub.get();
  if (!key) return NTE_BAD_KEY_STATE;
  if (pub.Type() == keys::KeyType::kRSA && blob_type == BCRYPT_RSAPUBLIC_BLOB) {
    BNPtr n = GetBN(key, OSSL_PKEY_PARAM_RSA_N), e = GetBN(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return NTE_FAIL;
    Bytes exp = BigEndian(e.get(), static_cast<size_t>(BN_num_bytes(e.get())));
    Bytes mod = BigEndian(n.get(), static_cast<size_t>(BN_num_bytes(n.get())));
    PutU32(blob, BCRYPT_RSAPUBLIC_MAGIC);
    PutU32(blob, static_cast<uint32_t>(BN_num_bits(n.get())));
    PutU32(blob, static_cast<uint32_t>(exp.size()));
    PutU32(blob, static_cast<uint32_t>(mod.size()));
    // These two header fields are the lengths of the primes, which a public blob does not carry. A
    // 2048-bit key with exponent 65537 thus takes 24 + 3 + 256 = 283 bytes.
    PutU32(blob, 0);
    PutU32(blob, 0);
    blob.insert(blob.end(), exp.begin(), exp.end());
    blob.insert(blob.end(), mod.begin(), mod.end());
    return ERROR_SUCCESS;
  }
  if (pub.Type() == keys::KeyType::kECDSA && blob_type == BCRYPT_ECCPUBLIC_BLOB) {
    uint32_t magic = 0;
    switch (pub.Bits()) {
      case 256:
        magic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
        break;
      case 384:
        magic = BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
        break;
      case 521:
        magic = BCRYPT_ECDSA_PUBLIC_P521_MAGIC;
        break;
      default:
        return NTE_NOT_SUPPORTED;
    }
    BNPtr x = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return NTE_FAIL;
    // Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66. Both coordinates are padded to
    // this width, because a reader splits X from Y by it; a P-521 blob has 8 + 2 * 66 = 140 bytes.
    size_t width = (static_cast<size_t>(pub.Bits()) + 7) / 8;
    PutU32(blob, magic);
    PutU32(blob, static_cast<uint32_t>(width));
    Bytes bx = BigEndian(x.get(), width), by = BigEndian(y.get(), width);
    blob.insert(blob.end(), bx.begin(), bx.end());
    blob.insert(blob.end(), by.begin(), by.end());
    return ERROR_SUCCESS;
  }
  return NTE_NOT_SUPPORTED;
}

}  // namespace klev::ncrypt::keyfiles
