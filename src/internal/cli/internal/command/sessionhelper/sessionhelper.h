// The hidden session-helper command, which the service starts in a
// logged-on user's session with a socketpair as standard input and output:
// it sweeps stale endpoint certificates out of the user's store, then
// serves the endpoint-reloader service on that stream as that user, calling
// back the service's IPC server for the configuration, until the service
// closes its end. Only gRPC frames reach the stream: standard output is
// pointed at standard error before anything else runs.
//
//   root->AddCommand(sessionhelper::New());
//
// The command runs on the thread that executes the tree; the server
// handles the service's calls on its own threads.
#pragma once

#include <memory>

#include "base/result.h"
#include "internal/cli/internal/command/command.h"
#include "internal/stdioconn/stdioconn.h"

namespace klev::sessionhelper {

std::unique_ptr<command::Command> New();

// New with its choice made by the caller: whether a failed read of the
// managed settings fails the command when it runs (New: unless this is a
// development build).
std::unique_ptr<command::Command> NewReportingManagedConfigErrors(bool report);

// What the command does first: keeps duplicates of standard input and
// output as the connection it serves, flushes the C++ and C buffers, then
// points descriptor 1 at standard error, so that whatever the program
// prints afterwards lands there.
base::Result<stdioconn::ConnPtr> CaptureStandardStreams();

}  // namespace klev::sessionhelper
