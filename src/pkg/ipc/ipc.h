// The client of the agent's IPC service on a local address.
//
//   KLEV_ASSIGN_OR_RETURN(auto client, ipc::NewClient("@klev-agent-ipc"));
//   grpc::ClientContext cc;
//   client->GetAgentStatus(&cc, req, &status);
//
// The connection is made by the runtime on the first call and lives as
// long as the client. The client is safe from several threads.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "rpc/corvane/service.h"

namespace klev::ipc {

// Dials the address by the local address rule with plain credentials;
// fails for a server that runs as another user than root or this one.
base::Result<std::unique_ptr<corvane::AgentIPCClient>> NewClient(std::string_view address);

}  // namespace klev::ipc
