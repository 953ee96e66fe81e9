/*
 * Turns a configuration file into a tree of ConfigValue and sets a command's flags from it.
 * BindConfig picks and reads the file through ReadConfig, ReadConfigFile checks it on the open
 * descriptor, and ParseConfig hands the text to the converter for its extension. The JSON, YAML
 * and TOML converters walk the library's own tree recursively and share one Budget per file;
 * dotenv is parsed by hand into flat scalars. BindConfigValues then looks up each unchanged flag
 * by name and passes the value on as text, so the flag's own Set does the type checking.
 */
#include "internal/cli/internal/command/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "internal/platform/platform.h"

namespace klev::command {
namespace {

// Bounds on what one file may hold: YAML aliases can make a small file
// name an exponential number of values.
constexpr int kMaxDepth = 64;
// Counted over the whole file with its root map included: 100000 values pass, one more fails.
constexpr size_t kMaxValues = 100000;
// 4 << 20 is 4194304 bytes; a file of exactly that size is still accepted.
constexpr size_t kMaxFileSize = 4 << 20;

// A dot before the last slash belongs to a folder, so "conf.d/agent" has no extension. Letter case
// is kept: "agent.JSON" gives "JSON", which Listed does not find.
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

bool Listed(std::string_view ext) {
  const auto& exts = ConfigExtensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

base::Error ParseError(std::string_view what) {
  return base::Errorf("While parsing config: %s", what);
}

// The shortest text that reads back as the same double, with an exponent
// for very large or small magnitudes ("1e+06", "0.5").
std::string FormatDouble(double v) {
  // Infinities and NaN have no exponent to search for below, so they must return here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminating zero; the string made from its end pointer gives atoi one.
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  // Skips the "e" itself, so atoi sees a signed number such as "+06" or "-05".
  int exp = std::atoi(s.c_str() + e + 1);
  // 1e7 has exponent 7 and stays "1e+07"; 123456 has exponent 5 and is written again as "123456".
  // At the low end 0.0001 is still fixed, while 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Passed by reference through the whole recursion, so sibling branches draw on the same count.
// Each converter must call Take before it descends; that bounds both the stack and the memory
// used.
struct Budget {
  size_t values = 0;
  base::Error Take(int depth) {
    // The root is depth 0, so a value at depth 64 passes and one at 65 fails.
    if (depth > kMaxDepth) return ParseError("values nested too deeply");
    if (++values > kMaxValues) return ParseError("too many values");
    return {};
  }
};

base::Result<ConfigValue> FromJSON(const nlohmann::json& j, int depth, Budget& budget) {
  KLEV_TRY(budget.Take(depth));
  ConfigValue v;
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      v.kind = ConfigValue::Kind::Map;
      for (const auto& [k, item] : j.items()) {
        // A null member is left out, so its key reads as unset and the flag keeps its default. A
        // null inside a list becomes "<nil>" instead, which keeps the list's length.
        if (item.is_null()) continue;
        // Keys that differ only in case fall together and the later one visited wins. The
        // library's object is sorted by bytes, so of "KMS" and "kms" the latter stays.
        KLEV_ASSIGN_OR_RETURN(v.entries[base::ToLowerASCII(k)], FromJSON(item, depth + 1, budget));
      }
      break;
    case nlohmann::json::value_t::array:
      v.kind = ConfigValue::Kind::List;
      for (const auto& item : j) {
        KLEV_ASSIGN_OR_RETURN(ConfigValue e, FromJSON(item, depth + 1, budget));
        v.items.push_back(std::move(e));
      }
      break;
    case nlohmann::json::value_t::string:
      v.text = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      v.text = j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      v.text = std::to_string(j.get<int64_t>());
      break;
    // The parser stores integers without a minus sign as unsigned, so values above the int64 range
    // keep their digits here.
    case nlohmann::json::value_t::number_unsigned:
      v.text = std::to_string(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      v.text = FormatDouble(j.get<double>());
      break;
    default:
      v.text = "<nil>";
      break;
  }
  return v;
}

base::Result<ConfigValue> FromYAML(const YAML::Node& n, int depth, Budget& budget) {
  KLEV_TRY(budget.Take(depth));
  ConfigValue v;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      v.kind = ConfigValue::Kind::Map;
      for (const auto& kv : n) {
        // Keys become flag names, and a list or map has no single text to compare with one.
        if (!kv.first.IsScalar()) return ParseError("yaml: a map key is not a scalar");
        if (kv.second.IsNull()) continue;
        // An alias leads to the node it names, so each use is walked again and takes from the
        // budget again. This is what stops a small file from expanding without bound.
        KLEV_ASSIGN_OR_RETURN(v.entries[base::ToLowerASCII(kv.first.Scalar())],
                              FromYAML(kv.second, depth + 1, budget));
      }
      break;
    case YAML::NodeType::Sequence:
      v.kind = ConfigValue::Kind::List;
      for (const auto& item : n) {
        KLEV_ASSIGN_OR_RETURN(ConfigValue e, FromYAML(item, depth + 1, budget));
        v.items.push_back(std::move(e));
      }
      break;
    case YAML::NodeType::Scalar:
      // The text is taken as written with no typing, so 1.50 stays "1.50", where the JSON and TOML
      // converters would format the number as "1.5".
      v.text = n.Scalar();
      break;
    default:
      v.text = "<nil>";
      break;
  }
  return v;
}

base::Result<ConfigValue> FromTOML(const toml::node& n, int depth, Budget& budget) {
  KLEV_TRY(budget.Take(depth));
  ConfigValue v;
  if (const auto* t = n.as_table()) {
    v.kind = ConfigValue::Kind::Map;
    for (const auto& [k, item] : *t) {
      KLEV_ASSIGN_OR_RETURN(v.entries[base::ToLowerASCII(k.str())],
                            FromTOML(item, depth + 1, budget));
    }
  } else if (const auto* a = n.as_array()) {
    v.kind = ConfigValue::Kind::List;
    for (const auto& item : *a) {
      KLEV_ASSIGN_OR_RETURN(ConfigValue e, FromTOML(item, depth + 1, budget));
      v.items.push_back(std::move(e));
    }
  } else if (const auto* s = n.as_string()) {
    v.text = s->get();
  } else if (const auto* i = n.as_integer()) {
    v.text = std::to_string(i->get());
  } else if (const auto* d = n.as_floating_point()) {
    v.text = FormatDouble(d->get());
  } else if (const auto* b = n.as_boolean()) {
    v.text = b->get() ? "true" : "false";
  } else {
    std::ostringstream o;  // dates and times in their TOML form
    n.visit([&](const auto& x) { o << x; });
    v.text = o.str();
  }
  return v;
}

// dotenv: KEY=VALUE lines, optional "export ", '#' comments, values bare,
// 'single-quoted' (literal) or "double-quoted" (with \n, \t, \", \\).
base::Result<std::map<std::string, ConfigValue>> ParseDotenv(std::string_view content) {
  std::map<std::string, ConfigValue> out;
  size_t line_no = 0;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    // On a last line without a line break nl is npos: substr then takes the rest, and content
    // becomes empty, which ends the loop.
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    ++line_no;
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = base::TrimSpace(line.substr(7));
    // The first "=" splits the line, so "label=k=v,z=1" gives the key "label" and the value
    // "k=v,z=1".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return ParseError(base::Sprintf("dotenv: line %d: missing \"=\"", line_no));
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key.empty()) return ParseError(base::Sprintf("dotenv: line %d: empty name", line_no));
    for (char c : key) {
      // isalnum is undefined for negative values, which a plain char may hold for bytes above 127;
      // hence the cast.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
        return ParseError(base::Sprintf("dotenv: line %d: unexpected character %q in name",
                                        line_no, std::string(1, c)));
    }
    std::string_view raw = base::TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) {
          closed = true;
          break;
        }
        // The escaped character is consumed here, so \" adds a quote without ending the value. An
        // escape other than n, t or r stands for the character itself. Single-quoted text skips
        // this branch and keeps its backslashes.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
          char e = raw[++i];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          continue;
        }
        value += c;
      }
      if (!closed)
        return ParseError(base::Sprintf("dotenv: line %d: unterminated quoted value", line_no));
      // i is the index of the closing quote, so i + 1 is at most raw.size() and substr cannot
      // throw. For "a b" # note the tail is "# note", which is accepted as a comment.
      std::string_view tail = base::TrimSpace(raw.substr(i + 1));
      if (!tail.empty() && tail.front() != '#')
        return ParseError(base::Sprintf("dotenv: line %d: text after the quoted value", line_no));
    } else {
      // A comment after a bare value needs a blank before the "#": "a#b" is kept whole, "a #b"
      // gives "a". Without a match hash is npos and the whole text is used.
      size_t hash = raw.find(" #");
      value = std::string(base::TrimSpace(raw.substr(0, hash)));
    }
    // A repeated name overwrites the earlier line. A dotted name stays one flat key, which
    // ConfigReader::Get finds on its first lookup.
    out[base::ToLowerASCII(key)] = ConfigValue{ConfigValue::Kind::Scalar, std::move(value), {}, {}};
  }
  return out;
}

}  // namespace

// Nested values are formatted recursively and joined by single blanks without quoting, so the text
// cannot be split back reliably. Map entries come out in key order, not file order: {x: 1, a: 2}
// gives "map[a:2 x:1]".
std::string ConfigValue::Format() const {
  switch (kind) {
    case Kind::Scalar:
      return text;
    case Kind::List: {
      std::string s = "[";
      for (size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + items[i].Format();
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : entries) {
        s += (first ? "" : " ") + k + ":" + v.Format();
        first = false;
      }
      return s + "]";
    }
  }
  return text;
}

// Tries the whole remaining key at each level before splitting at its first dot. For "a.b.c" that
// is "a.b.c" at the top, "b.c" inside a, then "c" inside b. A dotted key is thus found as a last
// step, but a map stored under "a.b" is not entered. The pointer refers into this reader and lives
// no longer than its values.
const ConfigValue* ConfigReader::Get(std::string_view key) const {
  std::string k = base::ToLowerASCII(key);
  const std::map<std::string, ConfigValue>* level = &values_;
  while (true) {
    auto it = level->find(k);
    if (it != level->end()) return &it->second;
    // "a.b" names the key b of the map a.
    size_t dot = k.find('.');
    if (dot == std::string::npos) return nullptr;
    auto parent = level->find(k.substr(0, dot));
    if (parent == level->end() || parent->second.kind != ConfigValue::Kind::Map) return nullptr;
    level = &parent->second.entries;
    k = k.substr(dot + 1);
  }
}

std::string DefaultConfigPath() { return platform::ConfigDir() + "/agent"; }

// The kind is compared with exact letter case. The result has no path; ReadConfigFile adds it.
base::Result<ConfigReader> ParseConfig(std::string_view type, std::string_view content) {
  ConfigReader r;
  r.type_ = std::string(type);
  Budget budget;
  if (type == "json") {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
      return ParseError("json: " + base::JSONErrorText(e.what()));
    }
    if (!j.is_object()) return ParseError("json: the file does not hold an object");
    KLEV_ASSIGN_OR_RETURN(ConfigValue v, FromJSON(j, 0, budget));
    r.values_ = std::move(v.entries);
  } else if (type == "yaml" || type == "yml") {
    YAML::Node n;
    // The conversion stays inside the try together with the load, so a YAML exception from either
    // becomes an error result.
    try {
      n = YAML::Load(std::string(content));
      // An empty file loads as null and is accepted as a configuration with no values.
      if (!n.IsNull() && !n.IsMap()) return ParseError("yaml: the file does not hold a map");
      if (n.IsMap()) {
        KLEV_ASSIGN_OR_RETURN(ConfigValue v, FromYAML(n, 0, budget));
        r.values_ = std::move(v.entries);
      }
    } catch (const YAML::Exception& e) {
      return ParseError(e.what());
    }
  } else if (type == "toml") {
    try {
      toml::table t = toml::parse(content);
      KLEV_ASSIGN_OR_RETURN(ConfigValue v, FromTOML(t, 0, budget));
      r.values_ = std::move(v.entries);
    } catch (const toml::parse_error& e) {
      return ParseError(std::string(e.description()));
    }
  } else if (type == "dotenv" || type == "env") {
    KLEV_ASSIGN_OR_RETURN(r.values_, ParseDotenv(content));
  } else if (Listed(type)) {
    return ParseError(base::Sprintf("%s files are not supported", type));
  } else {
    return base::Errorf("Unsupported Config Type %q", type);
  }
  return r;
}

base::Result<ConfigReader> ReadConfigFile(const std::string& path, bool named) {
  std::string ext = Extension(path);
  if (named && !Listed(ext)) return base::Errorf("Unsupported Config Type %q", ext);
  // O_CLOEXEC keeps the descriptor out of child programs, and O_NOCTTY keeps a terminal named by
  // path from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return ConfigReader();
    return base::PathErr("open", path, errno);
  }
  // Closes the descriptor on each return below, the early refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks ask the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode))
    return base::Errorf("configuration file %q is not a regular file", path);
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return base::Errorf("refusing configuration file %q: it is owned by uid %d, neither root nor "
                        "this user",
                        path, st.st_uid);
  // Mode 0620 has the group write bit and is refused; 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::Errorf("refusing configuration file %q: it is writable by group or others",
                        path);
  // Refuses a large file before reading it. The loop below checks again, since the file may grow
  // after fstat.
  if (static_cast<size_t>(st.st_size) > kMaxFileSize)
    return base::Errorf("configuration file %q is larger than %d bytes", path, kMaxFileSize);
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxFileSize)
      return base::Errorf("configuration file %q is larger than %d bytes", path, kMaxFileSize);
  }
  auto r = ParseConfig(ext, content);
  // The parser's message says where in the text; the reader needs the file.
  if (!r.ok()) return base::Errorf("configuration file %q: %w", path, r.error());
  r->path_ = path;
  return r;
}

base::Result<ConfigReader> ReadConfig(const Command& cmd) {
  return ReadConfigAt(cmd.Flags().GetString("config"), DefaultConfigPath());
}

base::Result<ConfigReader> ReadConfigAt(const std::string& named, const std::string& base) {
  if (!named.empty()) return ReadConfigFile(named, true);
  for (const auto& ext : ConfigExtensions()) {
    std::string path = base + "." + ext;
    struct stat st {};
    // A path that cannot be examined is passed over and the search goes on with the next
    // extension.
    if (::stat(path.c_str(), &st) != 0) continue;
    // The first existing file settles the search, even when it then fails: "agent.properties"
    // comes before "agent.env" and ends in a "not supported" error. The extension is from the
    // list, so the named check is not needed.
    return ReadConfigFile(path, false);
  }
  return ConfigReader();
}

namespace {

// Goes by the flag's type name, such as "stringSlice"; the length test rules out a bare "Slice" or
// "Array".
bool IsListFlag(const Flag& f) {
  std::string t = f.value->Type();
  return t.size() > 5 && (t.ends_with("Slice") || t.ends_with("Array"));
}

base::Error SetFlag(Flag& f, const std::string& text) {
  if (base::Error err = f.value->Set(text))
    return base::Errorf("invalid argument %q for \"--%s\" flag: %w", f.secret ? "***" : text,
                        f.name, err);
  // Marks the flag as if given on the command line, after Set has succeeded; a rejected value
  // leaves the mark as it was.
  f.changed = true;
  return {};
}

}  // namespace

base::Error BindConfigValues(Command& cmd, const ConfigReader& config) {
  base::Error last;
  cmd.Flags().VisitAll([&](Flag& f) {
    // This is how the command line wins over the file. It is tested once per flag, so the mark
    // left by a list's first element does not stop the elements after it.
    if (f.changed) return;
    const ConfigValue* v = config.Get(f.name);
    if (!v) return;
    base::Error err;
    // Elements are set one by one, because the list's text form "[a b]" would reach the flag as a
    // single value.
    if (v->kind == ConfigValue::Kind::List && (IsListFlag(f) || f.value->Type() == "stringToString")) {
      for (const auto& item : v->items) {
        // Stops at the first element that fails; those set before it stay in the flag.
        if ((err = SetFlag(f, item.Format()))) break;
      }
      // The loop does not run for an empty list, so this call is what lets the file act on the
      // flag at all.
      if (v->items.empty()) err = SetFlag(f, "");
    } else if (v->kind == ConfigValue::Kind::Map && f.value->Type() == "stringToString") {
      // Each entry is passed as "k=v", the form the dotenv test also uses for this flag type.
      for (const auto& [k, item] : v->entries) {
        if ((err = SetFlag(f, k + "=" + item.Format()))) break;
      }
    } else {
      // Scalars come here for list flags too, so "a@x,b@x" from a dotenv file is handed over whole
      // and the flag splits it.
      err = SetFlag(f, v->Format());
    }
    if (err) last = err;
  });
  return last;
}

base::Error BindConfig(Command& cmd, const std::vector<std::string>&) {
  // --config is read before the file's values are bound, so a "config" key inside the file cannot
  // redirect this read.
  KLEV_ASSIGN_OR_RETURN(ConfigReader config, ReadConfig(cmd));
  return BindConfigValues(cmd, config);
}

}  // namespace klev::command
