// Asks a running agent process to stop, as the `stop` command does with
// the id from the PID file.
//
// The PID file may be stale and its id reused by an unrelated process, so
// the process is pinned with a pidfd and signalled only when its executable
// is this agent's (same device and inode). Only that process gets SIGINT,
// never its group: the members of a group cannot be checked against a
// reused id. Safe from any thread.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace klev::terminate {

inline const base::Error ErrNotAgent = base::New("the process is not a klev-agent process");

// Sends SIGINT to the agent process pid, which shuts down with the cause
// "received signal: interrupt". A process that no longer exists is not an
// error; a live process running another program is ErrNotAgent.
base::Error Process(pid_t pid);

}  // namespace klev::terminate
