// Opening a file by name in a folder that other users may write to, where
// the name can be a planted link, pipe or device instead of the file.
//
//   KLEV_ASSIGN_OR_RETURN(base::UniqueFd fd,
//                         base::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
//
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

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

}  // namespace klev::base
