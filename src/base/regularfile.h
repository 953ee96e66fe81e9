// Opening a file by name in a folder that other users may write to, where
// the name can be a planted link, pipe or device instead of the file, and
// a folder of the path a planted link to somewhere else.
//
//   KLEV_ASSIGN_OR_RETURN(base::UniqueFd fd,
//                         base::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
//   KLEV_ASSIGN_OR_RETURN(base::NoLinkFile out,
//                         base::OpenRegularFileNoLinks(path, O_RDWR | O_CREAT | O_EXCL));
//
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "base/result.h"

namespace klev::base {

// What OpenRegularFile answers for a link, pipe, device, socket or folder.
inline const Error ErrNotRegular = New("not a regular file");

// Opens path with flags (O_WRONLY, O_APPEND, O_CREAT, O_TRUNC ...) only
// when it names a regular file: a symbolic link at path is never followed
// (nor created through), and a pipe, device, socket or folder is refused
// without blocking on it or truncating it: "open <path>: not a regular file
// (symbolic link)", matching ErrNotRegular. The descriptor is close-on-exec
// and blocking; an existing file keeps its owner and mode.
Result<UniqueFd> OpenRegularFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// What OpenRegularFileNoLinks answers for a link among the path's folders.
inline const Error ErrLinkInPath = New("a folder of the path is a symbolic link");

// A file opened by OpenRegularFileNoLinks, with the folder that holds it
// and its name there (to remove it through the same folder).
struct NoLinkFile {
  UniqueFd folder;  // O_PATH
  std::string name;
  UniqueFd file;
};

// OpenRegularFile, with no symbolic link followed in any component of
// path: each folder is opened in the one before it without following a
// link (from "/", or from the working folder for a relative path), and a
// link there is refused: "open <path>: a folder of the path is a symbolic
// link (<the link>)", matching ErrLinkInPath. For output that root writes
// where others may have planted a link on a folder of the path.
Result<NoLinkFile> OpenRegularFileNoLinks(const std::filesystem::path& path, int flags,
                                          mode_t mode = 0600);

}  // namespace klev::base
