#include "pkg/agent/state/state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "base/utf8.h"

namespace klev::state {

namespace {

using json = nlohmann::ordered_json;

// A JSON string as the file has always held it: <, > and & escaped, the
// JavaScript line separators escaped, bad UTF-8 replaced.
void AppendString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.short_backspace_formfeed = false});
}

// Keys match without regard to letter case, including the two non-ASCII
// letters that fold onto the keys' letters (KELVIN SIGN, LATIN SMALL LETTER
// LONG S).
std::string FoldKey(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    auto [rune, width] = base::utf8::Decode(key.substr(i));
    if (rune == 0x212A) {
      out += 'k';
    } else if (rune == 0x017F) {
      out += 's';
    } else {
      out.append(key.substr(i, width));
    }
    i += width;
  }
  return out;
}

base::Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return base::Errorf("cannot unmarshal %s into field %q of type %s", v.type_name(), field, want);
}

base::Error DecodeList(const json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, "disabled_endpoint_ids", "list of strings");
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return TypeError(item, "disabled_endpoint_ids", "string");
    out.push_back(item.get_ref<const std::string&>());
  }
  return {};
}

}  // namespace

void State::DisableEndpoint(std::string_view id) {
  if (IsEndpointDisabled(id)) return;
  DisabledEndpointIDs.emplace_back(id);
}

void State::EnableEndpoint(std::string_view id) {
  std::erase(DisabledEndpointIDs, id);
}

bool State::IsEndpointDisabled(std::string_view id) const {
  return std::find(DisabledEndpointIDs.begin(), DisabledEndpointIDs.end(), id) !=
         DisabledEndpointIDs.end();
}

bool State::IsEndpointEnabled(std::string_view id) const { return !IsEndpointDisabled(id); }

std::string Encode(const State& state) {
  std::string out = "{\"disabled_endpoint_ids\":";
  if (state.DisabledEndpointIDs.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < state.DisabledEndpointIDs.size(); ++i) {
      if (i) out += ',';
      AppendString(out, state.DisabledEndpointIDs[i]);
    }
    out += ']';
  }
  out += ",\"is_stopped\":";
  out += state.IsStopped ? "true" : "false";
  out += ",\"last_check_in\":";
  AppendString(out, state.LastCheckIn);
  out += '}';
  return out;
}

base::Result<State> Decode(std::string_view data) {
  auto malformed = [](const base::Error& cause) { return base::Join(ErrMalformed, cause); };
  json doc;
  try {
    doc = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    return malformed(base::New(base::JSONErrorText(e.what())));
  }
  State st;
  if (doc.is_null()) return st;
  if (!doc.is_object())
    return malformed(base::Errorf("cannot unmarshal %s into the state", doc.type_name()));
  // Members apply in file order, so of two spellings of a key the last wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = FoldKey(it.key());
    const json& v = it.value();
    if (key == "disabled_endpoint_ids") {
      if (auto err = DecodeList(v, st.DisabledEndpointIDs)) return malformed(err);
    } else if (key == "is_stopped") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return malformed(TypeError(v, "is_stopped", "boolean"));
      st.IsStopped = v.get<bool>();
    } else if (key == "last_check_in") {
      if (v.is_null()) continue;
      if (!v.is_string()) return malformed(TypeError(v, "last_check_in", "string"));
      st.LastCheckIn = v.get_ref<const std::string&>();
    }
  }
  return st;
}

base::Result<State> Read(const std::filesystem::path& path) {
  if (path.empty()) return State{};
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    // A file that merely could not be read is not corrupt: the caller must
    // not reset it.
    return base::Errorf("failed to read state file: %w", data.error());
  }
  if (data->empty()) return State{};
  return Decode(*data);
}

std::filesystem::path LastGoodPath(const std::filesystem::path& path) {
  return path.string() + kLastGoodSuffix;
}

base::Result<State> ReadLastGood(const std::filesystem::path& path) {
  if (path.empty()) return base::New("state file not set");
  const std::filesystem::path copy = LastGoodPath(path);
  auto data = base::ReadFile(copy);
  if (!data.ok()) return base::Errorf("failed to read %q: %w", copy.string(), data.error());
  if (data->empty()) return State{};
  return Decode(*data);
}

base::Error Write(const std::filesystem::path& path, const State& state) {
  if (path.empty()) return base::New("state file not set");
  // Encoding cannot fail: every value has a JSON form.
  const std::string data = Encode(state);
  // The copy first: a save that fails leaves the file as it was, and a
  // file damaged later still has this state beside it.
  const std::filesystem::path copy = LastGoodPath(path);
  if (auto err = base::WriteFileAtomic(copy, data, 0600))
    return base::Errorf("failed to write state file %q: %w", path.string(), err);
  if (auto err = base::WriteFileAtomic(path, data, 0600))
    return base::Errorf("failed to write state file %q: %w", path.string(), err);
  return {};
}

}  // namespace klev::state
