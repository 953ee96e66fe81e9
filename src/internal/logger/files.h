// The log files of a unit on disk: names, zip archives of rotated files
// and the clean-up of old archives.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace klev::logger {

enum class Unit : int { System = 0, User = 1, GUI = 2 };

// "system", "user" or "gui"; any other value is "user".
std::string_view UnitName(Unit unit);
// "klev-agent-" + unit name + ".log".
std::string LogFileName(Unit unit);

// The archive base of a log path: its folder, its name without ".log"
// (when longer than the extension), "-" and the Unix time in seconds;
// "-1", "-2" ... follow when that name is taken, so that two rotations in
// one second never share a name.
std::string ArchiveStem(const std::string& log_path, base::Time now);

// Whether a file name is one of our archives: "klev-agent-" and the unit,
// "-", at least eight digits, an optional "-n" and ".zip" or ".log".
bool IsArchiveName(std::string_view name);

// The log folder may be writable by others, so the rotation acts on the
// file the writer holds open (log_fd, readable), never on whatever the path
// names by then: a name can be swapped for a link to another file.

// Whether path (not following a link) still names the open file fd.
bool NamesFile(const std::string& path, int fd);

// Zips the open log file into a new archive (one deflate entry named like
// the log file, with its modification time), created only if the name is
// free (a link there is passed over, never followed) and readable by its
// owner only. Returns the archive's path. On failure nothing of the
// archive is left behind.
base::Result<std::string> ArchiveLog(int log_fd, const std::string& log_path, base::Time now);

// Renames the log file to a free ".log" archive name, only while the path
// still names the open file log_fd; returns the new name.
base::Result<std::string> RenameLog(int log_fd, const std::string& log_path, base::Time now);

// Removes the oldest archives in dir (by modification time, not descending
// into subfolders) until keep remain. Entries that cannot be read are
// skipped; their errors and every failed removal are joined into the
// result, and the rest of the clean-up still runs.
base::Error Cleanup(const std::string& dir, int keep);

}  // namespace klev::logger
