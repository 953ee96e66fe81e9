#include "internal/platform/console/console.h"

#include <termios.h>
#include <unistd.h>

namespace klev::console {

bool EnsureConsoleNewlineMode(int fd) {
  termios mode{};
  // Not a terminal (a file or a pipe): nothing to fix.
  if (::tcgetattr(fd, &mode) != 0) return false;
  if (::tcgetpgrp(fd) != ::getpgrp()) return false;
  termios want = mode;
  want.c_oflag |= OPOST | ONLCR;
  if (want.c_oflag == mode.c_oflag) return false;
  return ::tcsetattr(fd, TCSANOW, &want) == 0;
}

void FixConsoleIfNeeded() {
  EnsureConsoleNewlineMode(STDOUT_FILENO);
  EnsureConsoleNewlineMode(STDERR_FILENO);
}

}  // namespace klev::console
