// File errors of the CLI library that callers match by identity.
#pragma once

#include "base/error.h"

namespace klev::cliutils::fileutil {

inline const base::Error ErrFileExists = base::New("file exists");
inline const base::Error ErrIsDir = base::New("file is a directory");

}  // namespace klev::cliutils::fileutil
