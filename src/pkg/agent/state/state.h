// The agent's small persistent state, the file "state.json" in the agent's
// folder: the endpoints a user disabled, whether the runner is stopped, and
// the time of the last successful status push.
//
//   auto st = state::Read(path);
//   if (!st.ok() && base::Is(st.error(), state::ErrMalformed)) ... back up, reset ...
//   st->DisableEndpoint(id);
//   KLEV_TRY(state::Write(path, *st));
//
// The file is one JSON object with the three keys in a fixed order and no
// indentation: {"disabled_endpoint_ids":null,"is_stopped":false,"last_check_in":""}
// for a fresh state. Reading ignores unknown keys, matches keys without
// regard to letter case and takes null as the empty value.
//
// Writes replace the file atomically (a temporary file, synced and renamed),
// so a crash leaves the old or the new state, never a torn file; each also
// keeps the state in a last good copy beside the file, for the caller to
// fall back to when the file was damaged some other way.
//
// The package holds no lock: the caller serialises reads and writes of one
// file. A State is a plain value; share it only under the caller's lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::state {

// The file exists but its content does not decode. Tested for through the
// wrap chain; the decoder's error is joined to it.
inline const base::Error ErrMalformed = base::New("state file is malformed");

struct State {
  // In the order they were disabled; empty is written as null.
  std::vector<std::string> DisabledEndpointIDs;
  bool IsStopped = false;
  // RFC 3339 with whole seconds in UTC, or empty.
  std::string LastCheckIn;

  // Appends id unless it is already listed.
  void DisableEndpoint(std::string_view id);
  // Removes every occurrence of id, keeping the order of the others.
  void EnableEndpoint(std::string_view id);
  bool IsEndpointDisabled(std::string_view id) const;
  bool IsEndpointEnabled(std::string_view id) const;

  bool operator==(const State&) const = default;
};

// An empty path, a missing file and a file of zero bytes give an empty
// State. A file that cannot be read gives that error (naming the path); a
// file whose content does not decode gives ErrMalformed joined with the
// decoder's error.
base::Result<State> Read(const std::filesystem::path& path);

// Writes the state with mode 0600, replacing the file atomically, and the
// same bytes to the last good copy beside it (LastGoodPath), the copy
// first. Errors: "state file not set" for an empty path, "failed to write
// state file %q: %w" (the cause names the file that failed).
base::Error Write(const std::filesystem::path& path, const State& state);

// The last good copy of the state file at path: what the last successful
// Write wrote, "state.json.last-good" beside "state.json".
inline constexpr const char* kLastGoodSuffix = ".last-good";
std::filesystem::path LastGoodPath(const std::filesystem::path& path);
// Reads the last good copy: an error when it is missing or cannot be read,
// ErrMalformed as Read gives it when it does not decode.
base::Result<State> ReadLastGood(const std::filesystem::path& path);

// The file's bytes for a state; what Write writes.
std::string Encode(const State& state);
// Decodes the file's bytes; errors as Read gives them for content.
base::Result<State> Decode(std::string_view data);

}  // namespace klev::state
