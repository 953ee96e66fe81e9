// The agent's configuration file bound to a command's flags.
//
// The file is the one --config names, or else "agent" with the first
// existing extension of kConfigExtensions in the configuration folder.
// JSON, TOML, YAML and dotenv files are decoded; the other listed kinds
// fail with a decoding error. Keys compare without letter case. A missing
// file is no error.
//
// The file can set any flag of the commands that bind it, secrets and CA
// addresses among them, so a file another user could write (owned by
// neither this user nor root, or writable by group or others) is refused.
// Values read from the file are never logged.
//
//   start->preRun = command::BindConfig;     // flags left unset come from the file
//
// A ConfigReader is a plain value owned by its caller; the functions here
// may run on any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "internal/cli/internal/command/command.h"

namespace klev::command {

// The extensions searched for the default file, in this order.
inline const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> exts{"json",  "toml",  "yaml",   "yml",
                                             "properties", "props", "prop", "hcl",
                                             "tfvars", "dotenv", "env", "ini"};
  return exts;
}

// One value of the file: a scalar as its text, a list or a map.
struct ConfigValue {
  enum class Kind { Scalar, List, Map };
  Kind kind = Kind::Scalar;
  std::string text;
  std::vector<ConfigValue> items;
  std::map<std::string, ConfigValue> entries;  // keys in lower case

  // The default text form: scalars as written, "[a b]" for a list,
  // "map[k:v]" for a map.
  std::string Format() const;
};

class ConfigReader {
 public:
  // Whether the key (any letter case; nested keys joined by ".") is set.
  bool IsSet(std::string_view key) const { return Get(key) != nullptr; }
  const ConfigValue* Get(std::string_view key) const;
  // Every top-level key in lower case.
  const std::map<std::string, ConfigValue>& values() const { return values_; }

  // The file read; empty when none was found.
  const std::string& path() const { return path_; }
  // The kind of file (its extension without the dot).
  const std::string& type() const { return type_; }
  // The mode a caller writing the configuration back gives the file.
  mode_t file_mode() const { return 0600; }

 private:
  friend base::Result<ConfigReader> ParseConfig(std::string_view type, std::string_view content);
  friend base::Result<ConfigReader> ReadConfigFile(const std::string& path, bool named);
  std::map<std::string, ConfigValue> values_;
  std::string path_;
  std::string type_;
};

// The configuration folder joined with "agent" (no extension).
std::string DefaultConfigPath();

// Decodes content of the kind type ("json", "yaml", ...). Kinds of the
// list that are not decoded fail with "While parsing config: ...".
base::Result<ConfigReader> ParseConfig(std::string_view type, std::string_view content);

// Reads the file at path: a named file (--config) needs a listed
// extension, checked before it is opened. A missing file gives an empty
// reader.
base::Result<ConfigReader> ReadConfigFile(const std::string& path, bool named);

// The file --config of the command names, else the default file searched
// beside DefaultConfigPath(). The command must define --config.
base::Result<ConfigReader> ReadConfig(const Command& cmd);
// The same with the named file (may be empty) and the default path.
base::Result<ConfigReader> ReadConfigAt(const std::string& named, const std::string& base);

// Pre-run hook: every flag of the command that was not set on the command
// line, and whose name is a key of the file, is set from the file's value
// as if given on the command line. A list value sets each element of a
// list or map flag; other flags get the value's default text form. Every
// flag is visited; the last failure is the result.
base::Error BindConfig(Command& cmd, const std::vector<std::string>& args);

// Binds an already read configuration; BindConfig's second half.
base::Error BindConfigValues(Command& cmd, const ConfigReader& config);

}  // namespace klev::command
