/*
 * Reads the log level from the environment; unset, empty and unparsable texts all end as info.
 */
#include "vistrolix/internal/sloglvl/sloglvl.h"

#include <cstdlib>

namespace klev::sloglvl {

slog::Level Parse(std::string_view text) {
  auto level = slog::ParseLevel(text);
  return level.ok() ? *level : slog::LevelInfo;
}

slog::Level FromEnv() {
  const char* v = std::getenv("LOG_LEVEL");
  return Parse(v ? v : "");
}

}  // namespace klev::sloglvl
