/*
 * Decides from the descriptor and the environment whether a stream gets colours, and hands back
 * either four functions that wrap text in escape sequences or four empty ones, which callers must
 * test before calling.
 */
#include "internal/colorize/colorize.h"

#include <unistd.h>

#include <cstdlib>

namespace klev::colorize {

namespace {

ColorFunc Paint(std::string_view params) {
  std::string start = "\x1b[" + std::string(params) + "m";
  // The closure owns its copy of the start sequence, so params need not outlive this call.
  return [start](std::string_view text) {
    if (text.empty()) return std::string();
    return start + std::string(text) + "\x1b[0m";
  };
}

bool ManyColors(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return false;
  std::string_view s(v);
  return s.find("256") != std::string_view::npos || s.find("24bit") != std::string_view::npos ||
         s.find("truecolor") != std::string_view::npos;
}

bool Allowed(int fd) {
  if (fd < 0 || !::isatty(fd)) return false;
  if (!ManyColors("TERM") && !ManyColors("COLORTERM")) return false;
  const char* no = std::getenv("NO_COLOR");
  // Any non-empty value switches colours off, even "0".
  if (no && *no) return false;
  const char* cli = std::getenv("CLICOLOR");
  if (cli && std::string_view(cli) == "0") return false;
  return true;
}

}  // namespace

Colors ForWriter(int fd) {
  if (!Allowed(fd)) return {};
  return Colors{Paint("0;1;39"), Paint("0;1;31"), Paint("0;32"), Paint("0;90")};
}

// A null stream becomes -1, which Allowed refuses.
Colors ForWriter(std::FILE* stream) { return ForWriter(stream ? ::fileno(stream) : -1); }

Colors ForWriter(const slog::Writer& writer) { return ForWriter(writer.Fd()); }

}  // namespace klev::colorize
