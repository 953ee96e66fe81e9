// The terminal the agent writes to. A process here always has its standard
// streams, so nothing is attached; what is left is that line breaks on a
// terminal start a new line at its left edge (output processing with
// newline translation), whatever mode an earlier program left it in.
//
// The process entry calls FixConsoleIfNeeded once, before anything is
// written. Not meant for several threads at once.
#pragma once

namespace klev::console {

// On a terminal, sets OPOST and ONLCR on standard output and standard
// error. Every failure is silent.
void FixConsoleIfNeeded();

// Sets OPOST and ONLCR on fd when it is a terminal whose foreground process
// group is this process's (a background job leaves the terminal alone
// rather than be stopped by SIGTTOU). True when it wrote a changed mode.
bool EnsureConsoleNewlineMode(int fd);

}  // namespace klev::console
