/*
 * Maps a hive and key path to one JSON file and reads or changes the values in it. KeyFile builds
 * the path, ReadValues checks and parses the file, and Encode turns the values back into text for
 * an atomic replacement. A Key holds no values, so the files are the only shared state. Code that
 * changes a file takes the FolderLock before reading it, or two writers could lose each other's
 * changes; readers take no lock and rely on the replacement being atomic.
 */
#include "internal/platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/platform/platform.h"

namespace klev::registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the shared constants for the two codes that have one and builds an error for the others.
// SystemError::Is compares codes, so both kinds match alike.
base::Error SysErr(uint32_t code) {
  if (code == kErrorFileNotFound) return ErrFileNotFound;
  if (code == kErrorAccessDenied) return ErrAccessDenied;
  return base::MakeError<SystemError>(code);
}

// These names are the file format and must mirror TypeFromName: with a changed name, existing
// files would fail to read. A type without a name is written as "", which ReadValues refuses.
const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::kString: return "string";
    case ValueType::kExpandString: return "expand-string";
    case ValueType::kInteger: return "integer";
    default: return "";
  }
}

ValueType TypeFromName(std::string_view s) {
  if (s == "string") return ValueType::kString;
  if (s == "expand-string") return ValueType::kExpandString;
  if (s == "integer") return ValueType::kInteger;
  return ValueType::kNone;
}

// The type tells which member counts: text for both string types, number for integers.
struct Value {
  std::string name;
  ValueType type = ValueType::kNone;
  std::string text;
  uint64_t number = 0;
};

// Reads the key's values; a file that is not trusted for its hive is
// refused as access denied.
base::Result<std::vector<Value>> ReadValues(const fs::path& file, Hive hive, uid_t machine_owner) {
  // O_NOFOLLOW makes the open fail with ELOOP when the file itself is a symbolic link, which is
  // answered below as access denied.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Named in Linux terms, still matching ErrFileNotFound for callers.
    if (errno == ENOENT || errno == ENOTDIR)
      return base::MakeError<base::WrapError>(
          base::Sprintf("the managed-settings file %q does not exist", file.string()),
          std::vector<base::Error>{ErrFileNotFound});
    if (errno == ELOOP) return ErrAccessDenied;
    return base::Errorf("open %s: %w", file.string(), base::ErrnoErr(errno));
  }
  // Closes the descriptor on all the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Errorf("stat %s: %w", file.string(), base::ErrnoErr(errno));
  if (!S_ISREG(st.st_mode)) return ErrAccessDenied;
  // The mask 022 picks the write bits of group and others: 0644 passes, while 0664 leaves 020 and
  // is refused. The user hive skips this check.
  if (hive == Hive::kLocalMachine && (st.st_uid != machine_owner || (st.st_mode & 022) != 0))
    return ErrAccessDenied;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read %s: %w", file.string(), base::ErrnoErr(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The limit is 16 MiB, or 16777216 bytes; a file of exactly that size still passes. Checking
    // after each chunk bounds the memory used even if the file grows while it is read.
    if (data.size() > (16u << 20)) return SysErr(kErrorInvalidData);
  }
  // With exceptions off, bad JSON gives a discarded value that is not an object, so an empty or
  // broken file ends as invalid data.
  json doc = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return SysErr(kErrorInvalidData);
  std::vector<Value> values;
  auto it = doc.find("values");
  // An object without "values" is a valid key that has none.
  if (it == doc.end()) return values;
  if (!it->is_array()) return SysErr(kErrorInvalidData);
  // One bad entry fails the whole file. Skipping it instead would let the next write, which
  // encodes only what was read, erase it.
  for (const auto& entry : *it) {
    if (!entry.is_object()) return SysErr(kErrorInvalidData);
    auto name = entry.find("name");
    auto type = entry.find("type");
    auto value = entry.find("value");
    if (name == entry.end() || !name->is_string() || type == entry.end() || !type->is_string() ||
        value == entry.end())
      return SysErr(kErrorInvalidData);
    Value v;
    v.name = name->get<std::string>();
    v.type = TypeFromName(type->get<std::string>());
    if (v.type == ValueType::kInteger) {
      // Accepts whole numbers from 0 to the 64-bit maximum; -1, 1.0 and larger numbers are
      // refused.
      if (!value->is_number_unsigned()) return SysErr(kErrorInvalidData);
      v.number = value->get<uint64_t>();
    } else if (v.type != ValueType::kNone) {
      if (!value->is_string()) return SysErr(kErrorInvalidData);
      v.text = value->get<std::string>();
    } else {
      return SysErr(kErrorInvalidData);
    }
    values.push_back(std::move(v));
  }
  return values;
}

std::string Encode(const std::vector<Value>& values) {
  json list = json::array();
  for (const auto& v : values) {
    json entry = {{"name", v.name}, {"type", TypeName(v.type)}};
    if (v.type == ValueType::kInteger)
      entry["value"] = v.number;
    else
      entry["value"] = v.text;
    list.push_back(std::move(entry));
  }
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // would throw. Such text therefore reads back changed.
  return json{{"values", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::replace);
}

// An exclusive lock on the key's folder for a read-modify-write.
class FolderLock {
 public:
  // Locks the folder and not the key's file, because a write replaces that file and a lock on the
  // old one would no longer hold others off. Keys in one folder share the lock. Each instance
  // opens the folder itself, so threads exclude each other too, and taking it twice in one thread
  // would block forever.
  explicit FolderLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string SystemError::Message() const {
  switch (code_) {
    case kErrorFileNotFound:
      return "not found";
    case kErrorAccessDenied:
      return "permission denied";
    case kErrorInvalidData:
      return "invalid data";
    case kErrorInvalidParameter:
      return "invalid argument";
    default: return base::Sprintf("system error %d", code_);
  }
}

// The cast gives null for an error of another type, which then does not match.
bool SystemError::Is(const base::Error& target) const {
  auto* other = dynamic_cast<const SystemError*>(target.Value());
  return other && other->code_ == code_;
}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, since opening a key calls shared_from_this.
std::shared_ptr<Registry> Registry::New(Roots roots) {
  return std::shared_ptr<Registry>(new Registry(std::move(roots)));
}

std::shared_ptr<Registry> Registry::Process() {
  // Built once, on the first call, even when several threads arrive together; the folders are not
  // looked up again later.
  static const std::shared_ptr<Registry> process = [] {
    const auto& folders = platform::Folders::Process();
    Roots roots;
    roots.machine = fs::path(folders.program_data()) / "kestrilon-platform" / "registry";
    roots.user = fs::path(folders.local_app_data()) / "kestrilon-platform" / "registry";
    roots.machine_owner = 0;
    return New(std::move(roots));
  }();
  return process;
}

// The last element names the file and those before it the folders: "SOFTWARE\Kestrilon" becomes
// software/kestrilon.json under the hive's root. Lowering the case here is what makes paths
// compare without it.
base::Result<fs::path> Registry::KeyFile(Hive hive, std::string_view path) const {
  fs::path file = hive == Hive::kLocalMachine ? roots_.machine : roots_.user;
  // An empty root would make the result relative to the working directory.
  if (file.empty() || path.empty()) return SysErr(kErrorInvalidParameter);
  size_t start = 0;
  std::vector<std::string> elements;
  // The <= gives a trailing "\" one more, empty element, so "a\" is refused rather than read as
  // "a".
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string element = base::ToLowerASCII(path.substr(start, end - start));
    // Keeps the path inside the hive's folder. The explicit length 2 is needed for the search to
    // include the NUL character, where a plain literal would end.
    if (element.empty() || element == "." || element == ".." ||
        element.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return SysErr(kErrorInvalidParameter);
    elements.push_back(std::move(element));
    start = end + 1;
  }
  for (size_t i = 0; i + 1 < elements.size(); i++) file /= elements[i];
  file /= elements.back() + ".json";
  return file;
}

base::Result<Key> Registry::OpenKey(Hive hive, std::string_view path, uint32_t access) const {
  KLEV_ASSIGN_OR_RETURN(fs::path file, KeyFile(hive, path));
  // Read only to learn that the key exists and is acceptable; the values are dropped. The access
  // rights are not checked here but on each use of the Key.
  KLEV_ASSIGN_OR_RETURN(auto values, ReadValues(file, hive, roots_.machine_owner));
  (void)values;
  return Key(shared_from_this(), hive, std::move(file), access);
}

base::Result<Key> Registry::CreateKey(Hive hive, std::string_view path, uint32_t access) const {
  KLEV_ASSIGN_OR_RETURN(fs::path file, KeyFile(hive, path));
  std::error_code ec;
  fs::path dir = file.parent_path();
  if (!fs::is_directory(dir)) {
    // Folders the registry creates are private to the owner.
    fs::path walk;
    // Starts at the root, so folders that exist answer EEXIST and are passed over, as is one that
    // another process has just made.
    for (const auto& part : dir) {
      walk /= part;
      if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Errorf("mkdir %s: %w", walk.string(), base::ErrnoErr(errno));
    }
  }
  // Taken before looking for the file; otherwise two creators could both find it missing and the
  // later one wipe values already set.
  FolderLock lock(dir);
  if (!lock.ok()) return base::Errorf("open %s: %w", dir.string(), base::ErrnoErr(errno));
  auto values = ReadValues(file, hive, roots_.machine_owner);
  if (!values.ok()) {
    // Only a missing file is created. A refused or damaged one is reported and left as it is. The
    // match sees through the wrapped error that ReadValues returns.
    if (!base::Is(values.error(), ErrFileNotFound)) return values.error();
    mode_t mode = hive == Hive::kLocalMachine ? 0644 : 0600;
    KLEV_TRY(base::WriteFileAtomic(file, Encode({}), mode));
  }
  return Key(shared_from_this(), hive, std::move(file), access);
}

base::Result<StringValue> Key::GetStringValue(std::string_view name) const {
  if (!(access_ & kQueryValue)) return ErrAccessDenied;
  KLEV_ASSIGN_OR_RETURN(auto values, ReadValues(file_, hive_, registry_->roots_.machine_owner));
  for (const auto& v : values) {
    if (!base::EqualFoldASCII(v.name, name)) continue;
    // The first entry with the name decides; one of another type ends the search with an error.
    if (v.type != ValueType::kString && v.type != ValueType::kExpandString)
      return SysErr(kErrorInvalidData);
    return StringValue{v.text, v.type};
  }
  return ErrFileNotFound;
}

base::Result<IntegerValue> Key::GetIntegerValue(std::string_view name) const {
  if (!(access_ & kQueryValue)) return ErrAccessDenied;
  KLEV_ASSIGN_OR_RETURN(auto values, ReadValues(file_, hive_, registry_->roots_.machine_owner));
  for (const auto& v : values) {
    if (!base::EqualFoldASCII(v.name, name)) continue;
    if (v.type != ValueType::kInteger) return SysErr(kErrorInvalidData);
    return IntegerValue{v.number, v.type};
  }
  return ErrFileNotFound;
}

// Replaces the type along with the value, but an existing entry keeps the spelling of its name:
// setting "port" over "Port" leaves "Port". The key's file must still exist, as it is not created
// again here.
base::Error Key::SetValue(std::string_view name, ValueType type, std::string_view text,
                          uint64_t number) {
  if (!(access_ & kSetValue)) return ErrAccessDenied;
  FolderLock lock(file_.parent_path());
  if (!lock.ok()) return base::Errorf("open %s: %w", file_.parent_path().string(), base::ErrnoErr(errno));
  KLEV_ASSIGN_OR_RETURN(auto values, ReadValues(file_, hive_, registry_->roots_.machine_owner));
  Value* slot = nullptr;
  for (auto& v : values)
    if (base::EqualFoldASCII(v.name, name)) slot = &v;
  if (!slot) {
    values.push_back(Value{std::string(name)});
    // Taken after the push, which may move the elements.
    slot = &values.back();
  }
  slot->type = type;
  slot->text = std::string(text);
  slot->number = number;
  // The mode is given again because the write puts a new file in place of the old; 0644 passes the
  // check for machine files in ReadValues.
  return base::WriteFileAtomic(file_, Encode(values), hive_ == Hive::kLocalMachine ? 0644 : 0600);
}

base::Error Key::SetStringValue(std::string_view name, std::string_view value) {
  return SetValue(name, ValueType::kString, value, 0);
}
base::Error Key::SetExpandStringValue(std::string_view name, std::string_view value) {
  return SetValue(name, ValueType::kExpandString, value, 0);
}
base::Error Key::SetIntegerValue(std::string_view name, uint64_t value) {
  return SetValue(name, ValueType::kInteger, "", value);
}

base::Error Key::DeleteValue(std::string_view name) {
  if (!(access_ & kSetValue)) return ErrAccessDenied;
  FolderLock lock(file_.parent_path());
  if (!lock.ok()) return base::Errorf("open %s: %w", file_.parent_path().string(), base::ErrnoErr(errno));
  KLEV_ASSIGN_OR_RETURN(auto values, ReadValues(file_, hive_, registry_->roots_.machine_owner));
  auto before = values.size();
  std::erase_if(values, [&](const Value& v) { return base::EqualFoldASCII(v.name, name); });
  // Returns without writing when nothing matched. Removing the last value leaves a file with an
  // empty list, so the key still exists.
  if (values.size() == before) return ErrFileNotFound;
  return base::WriteFileAtomic(file_, Encode(values), hive_ == Hive::kLocalMachine ? 0644 : 0600);
}

// Nothing to release: a Key keeps no descriptor open between calls.
base::Error Key::Close() { return nullptr; }

}  // namespace klev::registry
