#include "internal/platform/softwarekeys/softwarekeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/net.h"
#include "internal/logctx/logctx.h"
#include "vistrolix/logware/logware.h"

namespace klev::softwarekeys {
namespace {

namespace fs = std::filesystem;

// Serialises Add and Replace, and so every write, within the process.
std::mutex& recordsLock() {
  static std::mutex mu;
  return mu;
}

// The zero time of the records' format; the clock's epoch stands for it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string formatTime(base::Time t) {
  if (t == base::Time{}) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(t, 0);
}

template <class Json>
base::Error readString(const Json& v, const char* member, std::string& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) {
    return base::Errorf("cannot decode JSON %s into field Key.%s of type string", v.type_name(),
                        member);
  }
  out = v.template get_ref<const std::string&>();
  return nullptr;
}

template <class Json>
base::Error readTime(const Json& v, base::Time& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) {
    return base::Errorf("cannot decode JSON %s into field Key.created_at of type time",
                        v.type_name());
  }
  const std::string& text = v.template get_ref<const std::string&>();
  if (text == kZeroTime) {
    out = base::Time{};
    return nullptr;
  }
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return nullptr;
}

template <class Json>
base::Error readKey(const Json& v, Key& key) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) {
    return base::Errorf("cannot decode JSON %s into a value of type softwarekeys.Key",
                        v.type_name());
  }
  struct Member {
    const char* name;
    std::string* field;
  };
  const Member members[] = {{"endpoint", &key.Endpoint},          {"provider", &key.Provider},
                            {"container", &key.Container},        {"store", &key.Store},
                            {"store_location", &key.StoreLocation}, {"owner", &key.Owner}};
  for (const auto& [name, value] : v.items()) {
    if (base::EqualFoldASCII(name, "created_at")) {
      KLEV_TRY(readTime(value, key.CreatedAt));
      continue;
    }
    for (const auto& m : members) {
      if (base::EqualFoldASCII(name, m.name)) {
        KLEV_TRY(readString(value, m.name, *m.field));
        break;
      }
    }
  }
  return nullptr;
}

// The file's records one by one: those that read as records, and the
// others as they stand (member order kept), with the first one's error.
// Only a file that is no JSON list at all is an error.
struct Split {
  std::vector<Key> keys;
  nlohmann::ordered_json rejected = nlohmann::ordered_json::array();
  base::Error firstReject;
};

base::Result<Split> split(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::New(base::JSONErrorText(e.what()));
  }
  Split out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return base::Errorf("cannot decode JSON %s into a value of type []softwarekeys.Key",
                        doc.type_name());
  }
  for (auto& item : doc) {
    Key key;
    if (base::Error err = readKey(item, key)) {
      if (!out.firstReject) out.firstReject = err;
      out.rejected.push_back(std::move(item));
      continue;
    }
    out.keys.push_back(std::move(key));
  }
  return out;
}

// Creates dir and its parents with 0755 (less the umask).
base::Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return nullptr;
  if (dir.has_parent_path() && dir.parent_path() != dir) KLEV_TRY(makeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::PathErr("mkdir", dir, errno);
  }
  return nullptr;
}

base::Error write(const fs::path& dir, const std::vector<Key>& keys) {
  auto text = Marshal(keys);
  if (!text.ok()) return base::Errorf("failed marshaling software key records: %w", text.error());
  if (auto err = makeDirs(dir)) return base::Errorf("failed creating %q: %w", dir.string(), err);

  fs::path final = dir / kFileName;
  // What writers killed before their rename left goes first.
  base::SweepTemporariesOf(dir, kFileName);
  // The temporary goes on every path unless renamed into place.
  auto made = base::TempFile::Create(final);
  if (!made.ok()) {
    return base::Errorf("failed creating a temporary file in %q: %w", dir.string(), made.error());
  }
  base::TempFile& tmp = *made;
  const std::string& name = tmp.path();
  const int fd = tmp.fd();

  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      return base::Errorf("failed writing %q: %w", name, base::PathErr("write", name, e));
    }
    rest.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) {
    return base::Errorf("failed flushing %q: %w", name, base::PathErr("sync", name, errno));
  }
  if (base::Error err = tmp.Close()) return base::Errorf("failed closing %q: %w", name, err);
  if (::rename(name.c_str(), final.c_str()) != 0) {
    int e = errno;
    return base::Errorf("failed replacing %q: %w", final.string(),
                        base::MakeError<base::PathError>("rename", name, base::ErrnoErr(e)));
  }
  tmp.Committed();
  // The rename survives a crash once the folder is on disk.
  if (base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
  return nullptr;
}

struct Loaded {
  std::vector<Key> keys;
  // The records that do not read, as the file held them.
  nlohmann::ordered_json rejected = nlohmann::ordered_json::array();
  base::Error rejectErr;
  base::Error err;
  bool malformed = false;
};

Loaded load(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path path = dir / kFileName;
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return {};
    return {.err = base::Errorf("failed reading %q: %w", path.string(), text.error())};
  }
  auto parts = split(*text);
  if (!parts.ok()) {
    return {.err = base::Errorf("failed parsing %q: %w", path.string(), parts.error()),
            .malformed = true};
  }
  return {.keys = std::move(parts->keys),
          .rejected = std::move(parts->rejected),
          .rejectErr = std::move(parts->firstReject)};
}

std::string unixNow() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// A name beside the file that nothing holds yet: "<file>.<kind>-<unix
// time>", with "-<n>" after it when that is taken.
fs::path freeName(const fs::path& dir, std::string_view kind) {
  std::string base = std::string(kFileName) + "." + std::string(kind) + "-" + unixNow();
  fs::path p = dir / base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(p, ec).type() != fs::file_type::not_found && n < 1000; ++n)
    p = dir / (base + "-" + std::to_string(n));
  return p;
}

// Keeps the records that do not read in a file of their own beside the
// records file, owner-only, so that rewriting the file loses none of them:
// a person can mend them and put them back. Called with the records lock.
base::Error setAsideRejected(const fs::path& dir, const Loaded& loaded) {
  if (loaded.rejected.empty()) return nullptr;
  fs::path aside = freeName(dir, "rejected");
  std::string text = loaded.rejected.dump(2, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
  if (base::Error err = base::WriteFileAtomic(aside, text, 0600)) {
    return base::Errorf("failed keeping the software key records that do not parse: %w", err);
  }
  logctx::FromContext(base::Background(), "softwarekeys")
      .Warn("kept the software key records that do not parse in a file of their own",
            "path", (dir / kFileName).string(), "moved_to", aside.string(), "count",
            static_cast<int64_t>(loaded.rejected.size()), logware::Error(loaded.rejectErr));
  return nullptr;
}

// Before the file is rewritten or removed: its records that do not read
// go aside. A file that cannot be read or parsed is the caller's concern.
base::Error keepRejectedOf(const fs::path& dir) {
  Loaded loaded = load(dir);
  if (loaded.err) return nullptr;
  return setAsideRejected(dir, loaded);
}

}  // namespace

std::string Identity(const Key& key) {
  std::string id = key.Provider;
  id += '\0';
  id += key.Container;
  id += '\0';
  id += key.StoreLocation;
  id += '\0';
  id += key.Owner;
  return id;
}

bool Supersedes(const Key& next, const Key& prior) {
  if (Identity(next) == Identity(prior)) return true;
  return prior.Owner.empty() && !next.Owner.empty() && prior.Provider == next.Provider &&
         prior.Container == next.Container && prior.StoreLocation == next.StoreLocation;
}

base::Result<std::string> Marshal(const std::vector<Key>& keys) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& k : keys) {
    nlohmann::ordered_json o;
    o["endpoint"] = k.Endpoint;
    o["provider"] = k.Provider;
    o["container"] = k.Container;
    o["store"] = k.Store;
    o["store_location"] = k.StoreLocation;
    if (!k.Owner.empty()) o["owner"] = k.Owner;
    o["created_at"] = formatTime(k.CreatedAt);
    list.push_back(std::move(o));
  }
  // Invalid UTF-8 becomes U+FFFD rather than an exception.
  return base::EscapeJSONText(list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

base::Result<std::vector<Key>> Unmarshal(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(Split parts, split(text));
  if (parts.firstReject) return parts.firstReject;
  return std::move(parts.keys);
}

base::Error Add(const fs::path& dir, Key key) {
  if (dir.empty()) return base::New("no state directory to record the software key in");
  if (key.Container.empty()) return base::New("a software key record needs a container");
  if (key.CreatedAt == base::Time{}) key.CreatedAt = std::chrono::system_clock::now();

  std::lock_guard lock(recordsLock());
  Loaded loaded = load(dir);
  if (loaded.err) {
    if (!loaded.malformed) return loaded.err;
    // Rewriting over a malformed file would lose the keys it still names
    // for good; moved aside, it can be mended by hand.
    fs::path path = dir / kFileName;
    fs::path aside = freeName(dir, "corrupt");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Errorf("failed moving aside %q: %w", path.string(), base::ErrnoErr(errno));
    }
    ::chmod(aside.c_str(), 0600);
    logctx::FromContext(base::Background(), "softwarekeys")
        .Warn("moved aside a malformed software key records file", "path", path.string(),
              "moved_to", aside.string(), logware::Error(loaded.err));
    loaded.keys.clear();
  }
  // One record that does not read costs only itself: the others stay.
  KLEV_TRY(setAsideRejected(dir, loaded));

  std::vector<Key> out;
  out.reserve(loaded.keys.size() + 1);
  bool placed = false;
  for (auto& prior : loaded.keys) {
    if (Supersedes(key, prior)) {
      if (!placed) out.push_back(key);
      placed = true;
      continue;
    }
    out.push_back(std::move(prior));
  }
  if (!placed) out.push_back(key);
  return write(dir, out);
}

base::Result<std::vector<Key>> Load(const fs::path& dir) {
  Loaded loaded = load(dir);
  if (loaded.err) return loaded.err;
  if (!loaded.rejected.empty()) {
    logctx::FromContext(base::Background(), "softwarekeys")
        .Warn("skipped software key records that do not parse", "path",
              (dir / kFileName).string(), "count", static_cast<int64_t>(loaded.rejected.size()),
              logware::Error(loaded.rejectErr));
  }
  return std::move(loaded.keys);
}

base::Error Replace(const fs::path& dir, const std::vector<Key>& keys) {
  if (dir.empty()) return base::New("no state directory to record the software keys in");
  if (keys.empty()) return Remove(dir);
  std::lock_guard lock(recordsLock());
  KLEV_TRY(keepRejectedOf(dir));
  return write(dir, keys);
}

base::Error Remove(const fs::path& dir) {
  if (dir.empty()) return nullptr;
  std::lock_guard lock(recordsLock());
  KLEV_TRY(keepRejectedOf(dir));
  fs::path path = dir / kFileName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("failed removing %q: %w", path.string(), base::PathErr("remove", path, errno));
  }
  return nullptr;
}

}  // namespace klev::softwarekeys
