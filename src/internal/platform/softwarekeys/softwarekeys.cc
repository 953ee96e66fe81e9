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

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

base::Error readString(const nlohmann::json& v, const char* member, std::string& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) {
    return base::Errorf("cannot decode JSON %s into field Key.%s of type string", v.type_name(),
                        member);
  }
  out = v.get_ref<const std::string&>();
  return nullptr;
}

base::Error readTime(const nlohmann::json& v, base::Time& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) {
    return base::Errorf("cannot decode JSON %s into field Key.created_at of type time",
                        v.type_name());
  }
  const std::string& text = v.get_ref<const std::string&>();
  if (text == kZeroTime) {
    out = base::Time{};
    return nullptr;
  }
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return nullptr;
}

base::Error readKey(const nlohmann::json& v, Key& key) {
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
    if (equalFold(name, "created_at")) {
      KLEV_TRY(readTime(value, key.CreatedAt));
      continue;
    }
    for (const auto& m : members) {
      if (equalFold(name, m.name)) {
        KLEV_TRY(readString(value, m.name, *m.field));
        break;
      }
    }
  }
  return nullptr;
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
  base::Error err;
  bool malformed = false;
};

Loaded load(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path path = dir / kFileName;
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return {};
    return {{}, base::Errorf("failed reading %q: %w", path.string(), text.error())};
  }
  auto keys = Unmarshal(*text);
  if (!keys.ok()) {
    return {{}, base::Errorf("failed parsing %q: %w", path.string(), keys.error()), true};
  }
  return {std::move(*keys), nullptr};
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
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::New(base::JSONErrorText(e.what()));
  }
  std::vector<Key> keys;
  if (doc.is_null()) return keys;
  if (!doc.is_array()) {
    return base::Errorf("cannot decode JSON %s into a value of type []softwarekeys.Key",
                        doc.type_name());
  }
  for (const auto& item : doc) {
    Key key;
    KLEV_TRY(readKey(item, key));
    keys.push_back(std::move(key));
  }
  return keys;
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
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    fs::path aside = dir / (std::string(kFileName) + ".corrupt-" + std::to_string(now));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Errorf("failed moving aside %q: %w", path.string(), base::ErrnoErr(errno));
    }
    logctx::FromContext(base::Background(), "softwarekeys")
        .Warn("moved aside a malformed software key records file", "path", path.string(),
              "moved_to", aside.string(), logware::Error(loaded.err));
    loaded.keys.clear();
  }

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
  return std::move(loaded.keys);
}

base::Error Replace(const fs::path& dir, const std::vector<Key>& keys) {
  if (dir.empty()) return base::New("no state directory to record the software keys in");
  if (keys.empty()) return Remove(dir);
  std::lock_guard lock(recordsLock());
  return write(dir, keys);
}

base::Error Remove(const fs::path& dir) {
  if (dir.empty()) return nullptr;
  fs::path path = dir / kFileName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("failed removing %q: %w", path.string(), base::PathErr("remove", path, errno));
  }
  return nullptr;
}

}  // namespace klev::softwarekeys
