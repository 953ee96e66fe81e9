// The minimum log level named by LOG_LEVEL: "debug", "INFO", "warn+1" (5),
// "error-2" (6); anything else, and no value, is info.
#pragma once

#include <string_view>

#include "slog/level.h"

namespace klev::sloglvl {

slog::Level FromEnv();
// The level a LOG_LEVEL text names, info when it names none.
slog::Level Parse(std::string_view text);

}  // namespace klev::sloglvl
