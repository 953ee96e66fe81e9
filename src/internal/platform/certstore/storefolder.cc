/*
 * Keeps a certificate store as a folder of record files whose names carry a sequence number and
 * the certificate's SHA-1. Open walks down to the folder and keeps its descriptor, on which the
 * later calls work. Begin takes the exclusive lock and hands out a Writer, which lists, reads,
 * writes and removes under it. Folder's own ListEntries and ReadEntry take no lock: a write
 * reaches its final name by rename, so a reader meets either the old file or the new one.
 */
#include "internal/platform/certstore/storefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "internal/platform/certstore/certstore.h"

namespace klev::certstore::internal {
namespace {

constexpr char kMagic[4] = {'K', 'C', 'S', '1'};
// No certificate with its properties comes near this; a bigger file is not
// one of ours.
constexpr size_t kMaxEntryFile = 4u << 20;
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kReadChunk = 16u << 10;

// Low byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool GetU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Through unsigned char, because a signed char of 0x80 or more would spread its sign bit over
  // the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool GetBytes(std::string_view& in, size_t n, Bytes& out) {
  if (in.size() < n) return false;
  out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  in.remove_prefix(n);
  return true;
}

// Takes a user's file-system identity for the life of the scope (this
// thread only: the file-system ids are per thread).
class ScopedIdentity {
 public:
  explicit ScopedIdentity(const std::optional<Identity>& as) : active_(as.has_value()) {
    if (!active_) return;
    // Both calls return the previous id, which the destructor puts back.
    old_gid_ = static_cast<gid_t>(setfsgid(as->gid));
    old_uid_ = static_cast<uid_t>(setfsuid(as->uid));
  }
  ~ScopedIdentity() {
    if (!active_) return;
    setfsuid(old_uid_);
    setfsgid(old_gid_);
  }
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

 private:
  bool active_;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

// Opens (or makes) one folder below parent without following a link.
int OpenChild(int parent, const char* name, bool create, mode_t mode, uint32_t* code) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means that another process made the folder since the failed open; the second open
    // then takes that one.
    if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST) {
      *code = CodeForErrno(errno, ERROR_WRITE_FAULT);
      return -1;
    }
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The mode is set explicitly so that the umask cannot narrow it.
    if (fd >= 0) ::fchmod(fd, mode);
  }
  if (fd < 0) *code = CodeForErrno(errno, ERROR_READ_FAULT);
  return fd;
}

// Makes root and its missing parents.
uint32_t MakeRoot(const std::filesystem::path& root, mode_t mode) {
  // Climbs to the nearest ancestor that exists, then makes the folders on the way back down; "/"
  // is its own parent, which ends the climb. stat follows links, so the root may be reached
  // through one.
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ERROR_FILE_NOT_FOUND;
  if (errno != ENOENT) return CodeForErrno(errno, ERROR_READ_FAULT);
  if (root.has_parent_path() && root.parent_path() != root) {
    if (uint32_t c = MakeRoot(root.parent_path(), mode)) return c;
  }
  if (::mkdir(root.c_str(), mode) != 0 && errno != EEXIST)
    return CodeForErrno(errno, ERROR_WRITE_FAULT);
  return 0;
}

// Reads and decodes one entry file; none when it is gone, not a regular
// file, too big or damaged.
std::optional<Record> ReadEntryFile(int dir, const std::string& name, std::string& buf) {
  // O_NONBLOCK: a FIFO in the folder must not stall the reader; reading a
  // folder fails, so no stat is needed to tell a regular file.
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  buf.resize(kReadChunk);
  size_t off = 0;
  for (;;) {
    if (off == buf.size()) {
      // The buffer doubles from 16 KiB and reaches 4 MiB after eight steps; a file that fills that
      // is given up.
      if (buf.size() >= kMaxEntryFile) return std::nullopt;
      buf.resize(std::min(buf.size() * 2, kMaxEntryFile + 1));
    }
    ssize_t n = ::read(fd.get(), buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  if (off > kMaxEntryFile) return std::nullopt;
  return DecodeRecord(std::string_view(buf.data(), off));
}

}  // namespace

Thumbprint SHA1Of(const uint8_t* data, size_t size) {
  Thumbprint t{};
  SHA1(data, size, t.data());
  return t;
}

// Layout: magic, DER length, DER, property count, then id, length and value of each property. A
// 3-byte DER with one 2-byte property takes 4 + 4 + 3 + 4 + 4 + 4 + 2 = 25 bytes.
std::string EncodeRecord(const Record& r) {
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, static_cast<uint32_t>(r.der.size()));
  out.append(r.der.begin(), r.der.end());
  PutU32(out, static_cast<uint32_t>(r.props.size()));
  for (const auto& [id, value] : r.props) {
    PutU32(out, id);
    PutU32(out, static_cast<uint32_t>(value.size()));
    out.append(value.begin(), value.end());
  }
  return out;
}

// An empty DER, a length beyond the input and bytes left over all give none. No memory is reserved
// for count, so a huge one just fails at the first missing property. If an id occurs twice, the
// later value wins.
std::optional<Record> DecodeRecord(std::string_view in) {
  if (in.size() < sizeof kMagic || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  in.remove_prefix(sizeof kMagic);
  Record r;
  uint32_t n = 0;
  if (!GetU32(in, n) || n == 0 || !GetBytes(in, n, r.der)) return std::nullopt;
  uint32_t count = 0;
  if (!GetU32(in, count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, len = 0;
    Bytes value;
    if (!GetU32(in, id) || !GetU32(in, len) || !GetBytes(in, len, value)) return std::nullopt;
    r.props[id] = std::move(value);
  }
  if (!in.empty()) return std::nullopt;
  return r;
}

// The zero padding makes the order of names the order of numbers: 10 becomes 000000000000000a and
// 16 becomes 0000000000000010, while a bare "a" would sort after "10".
std::string EntryName(uint64_t seq, const Thumbprint& thumb) {
  return base::Sprintf("%016x-", seq) + base::Hex(thumb);
}

std::optional<Listed> ParseEntryName(std::string_view name) {
  if (name.size() != 16 + 1 + 40 || name[16] != '-') return std::nullopt;
  // Written in lower case only, so a name in capitals is not an entry.
  if (name.find_first_of("ABCDEF") != std::string_view::npos) return std::nullopt;
  auto seq = base::DecodeHex(name.substr(0, 16));
  auto thumb = base::DecodeHex(name.substr(17));
  if (!seq || !thumb) return std::nullopt;
  Listed l;
  for (uint8_t b : *seq) l.seq = l.seq << 8 | b;
  std::copy(thumb->begin(), thumb->end(), l.thumb.begin());
  l.name = std::string(name);
  return l;
}

uint32_t CodeForErrno(int errnum, uint32_t fallback) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS:
    // What open reports for a symbolic link under O_NOFOLLOW.
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return fallback;
  }
}

std::unique_ptr<Folder> Folder::Open(const std::filesystem::path& root, bool machine,
                                     const std::string& escaped_name, bool create,
                                     std::optional<Identity> as, uint32_t* code) {
  ScopedIdentity id(as);
  mode_t dir_mode = machine ? 0755 : 0700;
  if (create) {
    if (uint32_t c = MakeRoot(root, dir_mode)) {
      *code = c;
      return nullptr;
    }
  }
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    *code = CodeForErrno(errno, ERROR_READ_FAULT);
    return nullptr;
  }
  // Each element is opened relative to the descriptor of the one before, so a folder higher up
  // that is swapped meanwhile cannot redirect the walk.
  for (const char* part : {"kestrilon-platform", "certstores", escaped_name.c_str()}) {
    base::UniqueFd child(OpenChild(fd.get(), part, create, dir_mode, code));
    if (!child) return nullptr;
    fd = std::move(child);
  }
  auto f = std::unique_ptr<Folder>(new Folder());
  f->path_ = root / "kestrilon-platform" / "certstores" / escaped_name;
  f->dir_ = std::move(fd);
  f->file_mode_ = machine ? 0644 : 0600;
  f->as_ = as;
  // What writers killed before their rename left.
  base::SweepTemporariesAt(f->dir_.get());
  return f;
}

Folder::~Folder() = default;

std::vector<Listed> Folder::ListEntries() const {
  ScopedIdentity id(as_);
  std::vector<Listed> names;
  // closedir closes the descriptor it works on, so it gets a duplicate and dir_ stays open. The
  // duplicate shares its read position with dir_, so without the rewind a second listing would
  // start where the last one ended.
  int dupfd = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return names;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    if (auto l = ParseEntryName(e->d_name)) names.push_back(std::move(*l));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return names;
}

std::optional<Record> Folder::ReadEntry(const Listed& entry) const {
  ScopedIdentity id(as_);
  std::string buf;
  auto rec = ReadEntryFile(dir_.get(), entry.name, buf);
  // The hash covers the DER alone: a property changed in the file does not fail this check.
  if (!rec || SHA1Of(rec->der.data(), rec->der.size()) != entry.thumb) return std::nullopt;
  return rec;
}

// Waits until no other writer holds the lock. Each call opens .lock anew and flock belongs to that
// opening, so writers within one process exclude each other too, and a second Begin on a thread
// whose first writer still lives would wait for ever. The folder must outlive its writer, which
// points back to it.
std::unique_ptr<Folder::Writer> Folder::Begin(uint32_t* code) {
  ScopedIdentity id(as_);
  base::UniqueFd lock(::openat(dir_.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                               file_mode_));
  if (!lock) {
    *code = CodeForErrno(errno, ERROR_WRITE_FAULT);
    return nullptr;
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      *code = CodeForErrno(errno, ERROR_WRITE_FAULT);
      return nullptr;
    }
  }
  auto w = std::unique_ptr<Writer>(new Writer(this));
  w->lock_ = std::move(lock);
  return w;
}

Folder::Writer::~Writer() {
  // An explicit unlock frees the lock even if a forked child still holds a copy of the descriptor.
  if (lock_) ::flock(lock_.get(), LOCK_UN);
}

// Gives the entries as readdir yields them, unsorted, unlike ListEntries.
std::vector<Listed> Folder::Writer::List() {
  ScopedIdentity id(f_->as_);
  std::vector<Listed> out;
  int dupfd = ::fcntl(f_->dir_.get(), F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return out;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (auto l = ParseEntryName(name)) {
      out.push_back(std::move(*l));
    } else if (name.starts_with(kTempPrefix) || base::IsTemporaryName(name)) {
      // Under the lock no writer is at work: this is what a killed one left
      // (".tmp-" alone is the older builds' name).
      ::unlinkat(f_->dir_.get(), e->d_name, 0);
    }
  }
  ::closedir(d);
  return out;
}

// Checks the record's format alone; unlike ReadEntry it does not compare the thumbprint with the
// name.
std::optional<Record> Folder::Writer::Read(const std::string& name) {
  ScopedIdentity id(f_->as_);
  std::string buf;
  return ReadEntryFile(f_->dir_.get(), name, buf);
}

// Fills a temporary file in the same folder, then renames it over name, replacing an entry already
// there. The data is synced before the rename, or a power cut could leave the name on an
// incomplete file; the folder is synced last to make the rename itself durable.
uint32_t Folder::Writer::Write(const std::string& name, const Record& r) {
  // Declared first so that it is destroyed last: the temporary file's destructor still runs under
  // the user's identity.
  ScopedIdentity id(f_->as_);
  std::string data = EncodeRecord(r);
  auto made = base::TempFile::CreateAt(f_->dir_.get(), name);
  if (!made.ok()) {
    auto* e = base::As<base::ErrnoError>(made.error());
    return CodeForErrno(e ? e->errnum() : EIO, ERROR_WRITE_FAULT);
  }
  base::TempFile& tmp = *made;
  auto fail = [&](int errnum) { return CodeForErrno(errnum, ERROR_WRITE_FAULT); };
  if (::fchmod(tmp.fd(), f_->file_mode_) != 0) return fail(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(tmp.fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return fail(errno);
  if (tmp.Close()) return fail(EIO);
  if (::renameat(f_->dir_.get(), tmp.path().c_str(), f_->dir_.get(), name.c_str()) != 0)
    return fail(errno);
  tmp.Committed();
  f_->sync();
  return 0;
}

uint32_t Folder::Writer::Remove(const std::string& name) {
  ScopedIdentity id(f_->as_);
  // An entry that is already gone counts as removed.
  if (::unlinkat(f_->dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return CodeForErrno(errno, ERROR_WRITE_FAULT);
  // Durable before the caller hears of it: a certificate deleted and then
  // back after a power cut would be offered again.
  f_->sync();
  return 0;
}

namespace {
std::atomic<SyncObserver> g_sync_observer{nullptr};
}  // namespace

void SetSyncObserver(SyncObserver observer) { g_sync_observer = observer; }

// Write and Remove call this with the lock held and the identity taken, so the observer runs under
// both; one that calls Begin on the same store would wait for ever.
void Folder::sync() {
  if (!dir_) return;
  ::fsync(dir_.get());
  if (SyncObserver o = g_sync_observer.load()) o(path_);
}

}  // namespace klev::certstore::internal
