// The registry of the platform layer: keys of named, typed values in two
// hives, kept as one JSON file per key.
//
// The machine hive lives under <ProgramData>/kestrilon-platform/registry/ and
// is trusted only from files owned by root and not writable by group or
// others; the user hive lives under <LocalAppData>/kestrilon-platform/registry/.
// Key paths use "\" between elements ("SOFTWARE\Kestrilon"); elements and
// value names compare without letter case. A missing key or value answers
// ErrFileNotFound (system error 2), as callers of the registry expect.
// Every write replaces the key's file atomically under a lock on its folder.
//
// A Registry and its Keys are safe to use from several threads; a Key reads
// its file anew on each call, so it sees writes made through other handles.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::registry {

enum class Hive { kLocalMachine, kCurrentUser };

// The value types that the layer keeps.
enum class ValueType : uint32_t { kNone = 0, kString = 1, kExpandString = 2, kInteger = 4 };

// Access rights of an open key.
inline constexpr uint32_t kQueryValue = 0x1;
inline constexpr uint32_t kSetValue = 0x2;
inline constexpr uint32_t kCreateSubKey = 0x4;
inline constexpr uint32_t kEnumerateSubKeys = 0x8;

// A system error code with its text; two SystemErrors match by code.
class SystemError final : public base::ErrorValue {
 public:
  explicit SystemError(uint32_t code) : code_(code) {}
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidData = 13;

inline const base::Error ErrFileNotFound = base::MakeError<SystemError>(kErrorFileNotFound);
inline const base::Error ErrAccessDenied = base::MakeError<SystemError>(kErrorAccessDenied);

struct StringValue {
  std::string text;
  ValueType type = ValueType::kNone;
};
struct IntegerValue {
  uint64_t number = 0;
  ValueType type = ValueType::kNone;
};

class Registry;

// An open key.
class Key {
 public:
  // A string or expand-string value, taken literally; any other type fails
  // with kErrorInvalidData (and reports the type).
  base::Result<StringValue> GetStringValue(std::string_view name) const;
  // An integer value; any other type fails with kErrorInvalidData.
  base::Result<IntegerValue> GetIntegerValue(std::string_view name) const;
  base::Error SetStringValue(std::string_view name, std::string_view value);
  base::Error SetExpandStringValue(std::string_view name, std::string_view value);
  base::Error SetIntegerValue(std::string_view name, uint64_t value);
  // Removes the value; ErrFileNotFound when there is none.
  base::Error DeleteValue(std::string_view name);
  base::Error Close();

 private:
  friend class Registry;
  Key(std::shared_ptr<const Registry> registry, Hive hive, std::filesystem::path file,
      uint32_t access)
      : registry_(std::move(registry)), hive_(hive), file_(std::move(file)), access_(access) {}
  base::Error SetValue(std::string_view name, ValueType type, std::string_view text,
                       uint64_t number);

  std::shared_ptr<const Registry> registry_;
  Hive hive_;
  std::filesystem::path file_;
  uint32_t access_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  struct Roots {
    std::filesystem::path machine;  // the machine hive's folder
    std::filesystem::path user;     // the user hive's folder
    uid_t machine_owner = 0;        // the only owner trusted for machine files
  };
  static std::shared_ptr<Registry> New(Roots roots);
  // The process's registry, over the platform folders.
  static std::shared_ptr<Registry> Process();

  // Opens an existing key; ErrFileNotFound when it does not exist.
  base::Result<Key> OpenKey(Hive hive, std::string_view path, uint32_t access) const;
  // Opens the key, creating it (and its folders, 0700) when missing.
  base::Result<Key> CreateKey(Hive hive, std::string_view path, uint32_t access) const;

  const Roots& roots() const { return roots_; }

 private:
  friend class Key;
  explicit Registry(Roots roots) : roots_(std::move(roots)) {}
  base::Result<std::filesystem::path> KeyFile(Hive hive, std::string_view path) const;

  Roots roots_;
};

}  // namespace klev::registry
