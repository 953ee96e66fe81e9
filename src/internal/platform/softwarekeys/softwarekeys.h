// The records of the endpoint keys the agent made in the software key
// storage: nothing in the key storage says which program made a container,
// so every such key is written to "software-keys.json" in the state folder
// and the reset deletes exactly those.
//
//   softwarekeys::Add(stateDir, {.Endpoint = "web", .Provider = provider,
//                                .Container = "web", .Store = "My",
//                                .StoreLocation = "machine"});
//   auto keys = softwarekeys::Load(stateDir);
//
// The file is one JSON array with a two-space indent, no final line end,
// "<", ">" and "&" escaped. Add, Replace and Remove are serialised by one
// lock of the process and replace the file atomically, so a reader sees
// the old file or the whole new one; Load takes no lock. Nothing guards
// the file against other processes.
//
// A record that does not read (a member of the wrong type, a date out of
// range) costs only itself: Load skips it, and the next write of the file
// first keeps every such record, as the file held it, in
// "software-keys.json.rejected-<unix time>" beside it (mode 0600), for a
// person to mend; the other records stay in the file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace klev::softwarekeys {

inline constexpr const char* kFileName = "software-keys.json";

struct Key {
  std::string Endpoint;
  std::string Provider;
  std::string Container;
  std::string Store;
  // "machine" or "user": the keyset that holds the container.
  std::string StoreLocation;
  // The SID of the account whose user keyset holds the container; empty
  // for keys of the agent's own account.
  std::string Owner;
  // The clock's epoch stands for "not set"; Add sets it to now.
  base::Time CreatedAt{};

  friend bool operator==(const Key&, const Key&) = default;
};

// Provider, container, location and owner joined by NULs: two records name
// the same key when these are equal.
std::string Identity(const Key& key);
// True when next replaces prior: the same key, or prior has no owner and
// next has one for the same provider, container and location.
bool Supersedes(const Key& next, const Key& prior);

// Records key, replacing in place the records it names or supersedes
// (further matches dropped), else appending it. A file that is no JSON
// list at all is moved aside as "software-keys.json.corrupt-<unix time>"
// (mode 0600) with a warning and the new file holds the new record alone;
// a file that cannot be read for another reason is left alone and the
// error returned.
base::Error Add(const std::filesystem::path& dir, Key key);
// The records that read, in file order; none for an empty folder or a
// missing file. The others are skipped with a warning.
base::Result<std::vector<Key>> Load(const std::filesystem::path& dir);
// Writes keys as the whole file; an empty list removes it.
base::Error Replace(const std::filesystem::path& dir, const std::vector<Key>& keys);
// Deletes the file; a missing file or an empty folder is success.
base::Error Remove(const std::filesystem::path& dir);

// The file's exact text for keys.
base::Result<std::string> Marshal(const std::vector<Key>& keys);
// Records from the file's text: missing members are empty, unknown ones
// ignored, member names matched in any letter case, null is no records;
// one record that does not read fails the whole text.
base::Result<std::vector<Key>> Unmarshal(std::string_view text);

}  // namespace klev::softwarekeys
