// Where the platform layers keep their state, and the texts they trade in:
// the known folders ProgramData and LocalAppData, users' security
// identifiers, and UTF-16 texts.
//
//   ProgramDataDir()        PROGRAMDATA when set, else /var/lib
//   LocalAppDataDir()       LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share
//   SIDForUID(0)            "S-1-5-18"; any other uid "S-1-22-1-<uid>"
//
// The folders are read from the environment on every call, so tests point
// them at temporary folders; values that are not absolute paths are passed
// over. All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::certstore {

std::filesystem::path ProgramDataDir();
// The current (effective) user's LocalAppData.
base::Result<std::filesystem::path> LocalAppDataDir();
// A user's LocalAppData: the current user's as above; another user's is the
// default below the home folder of the password database.
base::Result<std::filesystem::path> LocalAppDataDirOf(uid_t uid);

std::string SIDForUID(uid_t uid);
// The uid of "S-1-5-18" or "S-1-22-1-<uid>"; none for any other text.
std::optional<uid_t> UIDForSID(std::string_view sid);

// UTF-8 to UTF-16; a NUL character or invalid UTF-8 is refused with
// "invalid argument".
base::Result<std::u16string> UTF16FromString(std::string_view text);
// UTF-16 (up to the first NUL unit of a terminated text) to UTF-8; an
// unpaired surrogate becomes U+FFFD.
std::string StringFromUTF16(std::u16string_view text);
std::string StringFromUTF16(const char16_t* terminated);
// The length in units of a NUL-terminated text, when a NUL comes within
// max_units.
std::optional<size_t> UTF16Length(const char16_t* text, size_t max_units);

// The text with every letter in lower case (Unicode's simple mapping).
std::string FoldCase(std::string_view utf8);

}  // namespace klev::certstore
