/*
 * Turns calls on named keys and AKs into reads and atomic writes of single files. The typed
 * methods at the end choose a prefix, a label and a codec and pass them to get, list, put or
 * remove. Calls by name check the name and ask has about the record before read, write or erase
 * touches it, while a listing walks the folders first and then reads each key found. read hands
 * decodeCached a pointer into the cache, so the lock must stay held across both. write and erase
 * drop the cache entry before they change anything.
 */
#include "crypto/tpm/storage/dirstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/file.h"
#include "base/format.h"

namespace klev::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".tpmobj";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Owns one descriptor and closes it on each way out of a scope. A negative number is a failed
// open, which callers test after wrapping it. Copying is off because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Keeps empty pieces so that CheckName can refuse them: "a//b" gives "a", "", "b" and "a/" gives
// "a", "". Even an empty key gives one element, so callers may use back() without a test.
std::vector<std::string> Split(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    out.emplace_back(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Must see the bare name, before a prefix is added: "key-" in front would turn an empty name or a
// leading ".." into an ordinary looking element.
base::Error CheckName(const std::string& name) {
  for (const std::string& element : Split(name)) {
    if (element.empty())
      return base::Errorf("invalid name %q: empty element (or leading, trailing or double \"/\")",
                          name);
    if (element == "." || element == "..")
      return base::Errorf("invalid name %q: element %q is not allowed", name, element);
    // A std::string can hold a NUL, but the system calls get c_str() and would stop there, so they
    // would act on another path than the one checked.
    if (element.find('\\') != std::string::npos || element.find('\0') != std::string::npos)
      return base::Errorf("invalid name %q: \"\\\" and NUL are not allowed", name);
  }
  return {};
}

void SyncFolder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Makes a folder (and its missing parents) with the folder mode, set
// explicitly so that the umask does not decide it.
base::Error MakeFolder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathErr("mkdir", dir, ENOTDIR);
  }
  if (errno != ENOENT) return base::PathErr("lstat", dir, errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) KLEV_TRY(MakeFolder(dir.parent_path()));
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    // Another process may have made the folder since the lstat above; that counts as success if it
    // is a real folder.
    if (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathErr("mkdir", dir, errno);
  }
  if (::chmod(dir.c_str(), kFolderMode) != 0) return base::PathErr("chmod", dir, errno);
  if (dir.has_parent_path()) SyncFolder(dir.parent_path());
  return {};
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

DirstoreOption WithCacheSize(uint64_t bytes) {
  return [bytes](dirstoreOptions& o) { o.cacheSizeMax = bytes; };
}

std::shared_ptr<Dirstore> NewDirstore(fs::path dir, const std::vector<DirstoreOption>& options) {
  dirstoreOptions o;
  for (const auto& option : options)
    if (option) option(o);
  return std::make_shared<Dirstore>(std::move(dir), o);
}

Dirstore::Dirstore(fs::path dir, dirstoreOptions options)
    : dir_(std::move(dir)), cacheSizeMax_(options.cacheSizeMax) {}

// Leading elements become folders and the last one gets the extension appended, not swapped in:
// "key-team/v1.2" becomes key-team/v1.2.tpmobj. No element holds a slash, so none can be an
// absolute path, which operator/= would put in place of the base.
base::Result<fs::path> Dirstore::pathOf(const std::string& storeKey) const {
  std::vector<std::string> elements = Split(storeKey);
  fs::path p = dir_;
  for (size_t i = 0; i + 1 < elements.size(); ++i) p /= elements[i];
  p /= elements.back() + std::string(kExtension);
  // The names were checked element by element; this catches anything that
  // still would not stay below the base folder.
  fs::path rel = p.lexically_normal().lexically_relative(dir_.lexically_normal());
  if (rel.empty() || *rel.begin() == "..")
    return base::Errorf("invalid name %q: leaves the store's folder", storeKey);
  return p;
}

// lstat looks at the entry itself, so a symbolic link is no folder here even when it points to
// one. For "key-team/web" just key-team is checked; a missing folder is left to the caller.
base::Error Dirstore::checkFolders(const std::string& storeKey) const {
  std::vector<std::string> elements = Split(storeKey);
  fs::path p = dir_;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    p /= elements[i];
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::PathErr("lstat", p, errno);
    }
    if (!S_ISDIR(st.st_mode)) return base::PathErr("open", p, ENOTDIR);
  }
  return {};
}

// Also forgets the cached value when the file is gone, for instance deleted by another process. A
// folder in the file's place counts as no record.
base::Result<bool> Dirstore::has(const std::string& storeKey) {
  KLEV_ASSIGN_OR_RETURN(fs::path p, pathOf(storeKey));
  KLEV_TRY(checkFolders(storeKey));
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      cacheDrop(storeKey);
      return false;
    }
    return base::PathErr("lstat", p, errno);
  }
  // A symbolic link counts as present here; a later read then fails on O_NOFOLLOW instead of
  // reporting that nothing was found.
  return !S_ISDIR(st.st_mode);
}

base::Result<std::string> Dirstore::read(const std::string& storeKey, fs::path* file,
                                         cached** entry) {
  *entry = nullptr;
  KLEV_ASSIGN_OR_RETURN(fs::path p, pathOf(storeKey));
  if (file) *file = p;
  KLEV_TRY(checkFolders(storeKey));
  // Opened before the stat, so that the identity and the contents come from one open file even if
  // a rename puts a new record in place meanwhile.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    cacheDrop(storeKey);
    return base::PathErr("open", p, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", p, errno);
  // All four fields must match. A hit still costs an open and a stat but saves reading and, once
  // the record was decoded, parsing.
  if (auto it = cache_.find(storeKey); it != cache_.end()) {
    const cached& c = it->second;
    if (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
        c.mtimeNs == MtimeNs(st)) {
      *entry = &it->second;
      return c.value;
    }
    cacheDrop(storeKey);
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", p, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The stat taken before reading names what was read: records are replaced
  // by rename, never rewritten in place, so a changed file has a new inode.
  if (static_cast<off_t>(out.size()) == st.st_size)
    *entry = cachePut(storeKey, cached{out, st.st_dev, st.st_ino, st.st_size, MtimeNs(st)});
  return out;
}

base::Error Dirstore::write(const std::string& storeKey, std::string_view value, bool replace) {
  KLEV_ASSIGN_OR_RETURN(fs::path p, pathOf(storeKey));
  cacheDrop(storeKey);
  KLEV_TRY(checkFolders(storeKey));
  fs::path folder = p.parent_path();
  KLEV_TRY(MakeFolder(folder));

  // Before this write adds one more: what killed writers left (key blobs)
  // goes, in a folder only the store writes.
  base::SweepTemporaries(folder);
  KLEV_ASSIGN_OR_RETURN(base::TempFile tmp, base::TempFile::Create(p));
  auto fail = [&](std::string_view op, const fs::path& path, int errnum) {
    return base::PathErr(op, path, errnum);
  };
  int fd = tmp.fd();
  if (::fchmod(fd, kFileMode) != 0) return fail("chmod", tmp.path(), errno);
  size_t off = 0;
  // write may take part of the data: if 4096 of 10000 bytes go out, off becomes 4096 and the next
  // call sends the remaining 5904.
  while (off < value.size()) {
    ssize_t n = ::write(fd, value.data() + off, value.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp.path(), errno);
    }
    off += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the name does; the other way round, a crash could
  // leave the record's name on an empty or partial file.
  if (::fsync(fd) != 0) return fail("sync", tmp.path(), errno);
  KLEV_TRY(tmp.Close());
  if (replace) {
    if (::rename(tmp.path().c_str(), p.c_str()) != 0) return fail("rename", p, errno);
    tmp.Committed();
  } else {
    // link never replaces: of two writers adding one record, one gets EEXIST.
    if (::link(tmp.path().c_str(), p.c_str()) != 0) {
      int e = errno;
      // Returned bare, because put compares it with ErrExists to tell a lost race from a disk
      // error.
      if (e == EEXIST) return ErrExists;
      return base::PathErr("link", p, e);
    }
    // The temporary's name goes when tmp is dropped.
  }
  SyncFolder(folder);
  return {};
}

base::Error Dirstore::erase(const std::string& storeKey) {
  KLEV_ASSIGN_OR_RETURN(fs::path p, pathOf(storeKey));
  cacheDrop(storeKey);
  KLEV_TRY(checkFolders(storeKey));
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return base::PathErr("remove", p, errno);
  if (S_ISDIR(st.st_mode)) return base::New("bad key");
  if (::unlink(p.c_str()) != 0) return base::PathErr("remove", p, errno);
  fs::path folder = p.parent_path();
  SyncFolder(folder);
  // Empty folders of the name go too, deepest first; never the base folder.
  auto belowBase = [&](const fs::path& f) {
    fs::path rel = f.lexically_normal().lexically_relative(dir_.lexically_normal());
    return !rel.empty() && rel != "." && *rel.begin() != "..";
  };
  // rmdir refuses a folder that still holds something, which ends the loop: deleting team/deep/x
  // removes key-team/deep, and key-team stays while web.tpmobj is in it.
  while (belowBase(folder)) {
    if (::rmdir(folder.c_str()) != 0) break;
    folder = folder.parent_path();
    SyncFolder(folder);
  }
  return {};
}

base::Error Dirstore::walk(std::string_view prefix, std::vector<std::string>& keys) const {
  // Folders still to read, with their store-key prefix; depth first, names
  // in lexical order.
  std::function<base::Error(const fs::path&, const std::string&, bool)> visit =
      [&](const fs::path& dir, const std::string& rel, bool root) -> base::Error {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (root && errno == ENOENT) return {};
      return base::PathErr("open", dir, errno);
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    // readdir returns null both at the end and on failure; errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::move(name), e->d_type);
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return base::PathErr("readdir", dir, readErr);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      fs::path child = dir / name;
      // Some filesystems do not fill in d_type, so the type is looked up. DT_LNK here stands for
      // anything that is neither folder nor regular file.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(child.c_str(), &st) != 0) return base::PathErr("lstat", child, errno);
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string key = rel.empty() ? name : rel + "/" + name;
      if (type == DT_DIR) {
        KLEV_TRY(visit(child, key, false));
        continue;
      }
      // Links are not followed: a record must be a file below the folder.
      if (type != DT_REG) continue;
      size_t dot = name.rfind('.');
      if (dot == std::string::npos || std::string_view(name).substr(dot) != kExtension) continue;
      // Cuts the seven characters of the extension: "key-web.tpmobj" has 14 and leaves "key-web".
      // The prefix is compared with the whole key, so the first element decides between key and
      // AK.
      key.resize(key.size() - kExtension.size());
      if (key.starts_with(prefix)) keys.push_back(std::move(key));
    }
    return {};
  };
  return visit(dir_, "", true);
}

Dirstore::cached* Dirstore::cachePut(const std::string& storeKey, cached entry) {
  uint64_t size = entry.value.size();
  if (cacheSizeMax_ == 0 || size > cacheSizeMax_) return nullptr;
  // An old entry goes first: its bytes would otherwise be counted too, and emplace would keep it
  // instead of the new one.
  cacheDrop(storeKey);
  // Victims come in the map's own order, not by age. With a bound of 150, 100 bytes held and 80 to
  // add, 180 is too much, so entries go until at most 70 bytes remain.
  while (cacheBytes_ + size > cacheSizeMax_ && !cache_.empty()) {
    auto victim = cache_.begin();
    cacheBytes_ -= victim->second.value.size();
    cache_.erase(victim);
  }
  cacheBytes_ += size;
  return &cache_.emplace(storeKey, std::move(entry)).first->second;
}

// Decodes once per cache entry and afterwards returns copies of the kept record. Without an entry
// it decodes on each call, and a failure is not kept.
template <class Record>
base::Result<Record> Dirstore::decodeCached(const std::string& value, cached* entry,
                                            base::Result<Record> (*decode)(std::string_view)) {
  std::shared_ptr<const Record>* slot = nullptr;
  if (entry) {
    if constexpr (std::is_same_v<Record, Key>)
      slot = &entry->key;
    else
      slot = &entry->ak;
    if (*slot) return Record(**slot);
  }
  auto record = decode(value);
  if (record.ok() && slot) *slot = std::make_shared<const Record>(*record);
  return record;
}

void Dirstore::cacheDrop(const std::string& storeKey) {
  auto it = cache_.find(storeKey);
  if (it == cache_.end()) return;
  cacheBytes_ -= it->second.value.size();
  cache_.erase(it);
}

template <class Record>
base::Result<Record> Dirstore::get(const std::string& name, std::string_view prefix,
                                   std::string_view what,
                                   base::Result<Record> (*decode)(std::string_view)) {
  if (base::Error err = CheckName(name))
    return base::Errorf("failed reading %s from store: %w", what, err);
  std::string storeKey = std::string(prefix) + name;
  // Held to the end: entry points into cache_, which another thread could change between read and
  // decodeCached.
  std::lock_guard lock(mu_);
  auto present = has(storeKey);
  if (!present.ok()) return base::Errorf("failed reading %s from store: %w", what, present.error());
  if (!*present) return ErrNotFound;
  cached* entry = nullptr;
  auto value = read(storeKey, nullptr, &entry);
  if (!value.ok()) return base::Errorf("failed reading %s from store: %w", what, value.error());
  auto record = decodeCached(*value, entry, decode);
  if (!record.ok()) return base::Errorf("failed unmarshaling %s: %w", what, record.error());
  return record;
}

template <class Record>
base::Result<std::vector<Record>> Dirstore::list(std::string_view prefix, std::string_view what,
                                                 base::Result<Record> (*decode)(std::string_view)) {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  if (base::Error err = walk(prefix, keys))
    return base::Errorf("failed reading %s from store: %w", what, err);
  std::vector<Record> out;
  out.reserve(keys.size());
  for (const std::string& storeKey : keys) {
    fs::path file;
    cached* entry = nullptr;
    auto value = read(storeKey, &file, &entry);
    if (!value.ok()) return base::Errorf("failed reading %s from store: %w", what, value.error());
    auto record = decodeCached(*value, entry, decode);
    if (!record.ok())
      return base::Errorf("failed unmarshaling %s: %w", what,
                          base::MakeError<base::PathError>("decode", file.string(), record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

std::vector<std::string> Dirstore::names(std::string_view prefix) const {
  // A folder that cannot be read ends the names there.
  std::vector<std::string> keys;
  walk(prefix, keys);
  for (std::string& k : keys) k.erase(0, prefix.size());
  return keys;
}

// Shared by add and update: update needs a record that exists, add one that does not. encoded is
// made before the lock is taken, but its error is looked at after the existence check, so
// ErrExists and ErrNotFound win over a serialization error.
base::Error Dirstore::put(const std::string& name, std::string_view prefix, std::string_view what,
                          base::Result<std::string> encoded, bool update) {
  if (base::Error err = CheckName(name))
    return base::Errorf("failed writing %s to disk: %w", what, err);
  std::string storeKey = std::string(prefix) + name;
  std::lock_guard lock(mu_);
  auto present = has(storeKey);
  if (!present.ok()) return base::Errorf("failed writing %s to disk: %w", what, present.error());
  if (update && !*present) return ErrNotFound;
  if (!update && *present) return ErrExists;
  if (!encoded.ok()) return base::Errorf("failed serializing %s: %w", what, encoded.error());
  base::Error err = write(storeKey, *encoded, update);
  // Another process may add the record after has looked; the link in write then fails, and the
  // caller sees the same error as from the check above.
  if (err == ErrExists) return err;
  if (err) return base::Errorf("failed writing %s to disk: %w", what, err);
  return {};
}

base::Error Dirstore::remove(const std::string& name, std::string_view prefix,
                             std::string_view what) {
  if (base::Error err = CheckName(name))
    return base::Errorf("failed deleting %s from disk: %w", what, err);
  std::string storeKey = std::string(prefix) + name;
  std::lock_guard lock(mu_);
  auto present = has(storeKey);
  if (!present.ok())
    return base::Errorf("failed deleting %s from disk: %w", what, present.error());
  if (!*present) return ErrNotFound;
  if (base::Error err = erase(storeKey))
    return base::Errorf("failed deleting %s from disk: %w", what, err);
  return {};
}

// The prefix keeps the two kinds apart: a key "web" is stored as "key-web", an AK "web" as
// "ak-web". It must be the same in all methods of one kind; the label goes into error texts.
base::Result<Key> Dirstore::GetKey(const std::string& name) {
  return get<Key>(name, "key-", "key", &UnmarshalKey);
}
base::Result<AK> Dirstore::GetAK(const std::string& name) {
  return get<AK>(name, "ak-", "AK", &UnmarshalAK);
}
base::Error Dirstore::AddKey(const Key& key) {
  return put(key.Name, "key-", "key", MarshalKey(key), false);
}
base::Error Dirstore::AddAK(const AK& ak) {
  return put(ak.Name, "ak-", "AK", MarshalAK(ak), false);
}
base::Error Dirstore::UpdateKey(const Key& key) {
  return put(key.Name, "key-", "key", MarshalKey(key), true);
}
base::Error Dirstore::UpdateAK(const AK& ak) {
  return put(ak.Name, "ak-", "AK", MarshalAK(ak), true);
}
base::Error Dirstore::DeleteKey(const std::string& name) { return remove(name, "key-", "key"); }
base::Error Dirstore::DeleteAK(const std::string& name) { return remove(name, "ak-", "AK"); }
base::Result<std::vector<Key>> Dirstore::ListKeys() {
  return list<Key>("key-", "key", &UnmarshalKey);
}
base::Result<std::vector<AK>> Dirstore::ListAKs() { return list<AK>("ak-", "AK", &UnmarshalAK); }
std::vector<std::string> Dirstore::ListKeyNames() { return names("key-"); }
std::vector<std::string> Dirstore::ListAKNames() { return names("ak-"); }

}  // namespace klev::storage
