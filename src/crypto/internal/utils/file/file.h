// Whole-file reads ("-" is standard input) and writes with uniform error
// texts: "error reading \"name\": cause", "error writing name: cause".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::file {

// Reads the whole file and drops a leading byte-order mark; "-" reads
// standard input to its end, unchanged.
base::Result<std::string> ReadFile(const std::string& name);

// Creates or truncates the file and writes data. The mode is set to perm
// also when the file already existed, and a symbolic link at name is
// refused rather than followed.
base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm);

}  // namespace klev::file
