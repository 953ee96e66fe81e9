#include "pkg/ipc/ipc.h"

#include <grpcpp/support/channel_arguments.h>

#include "internal/socket/socket.h"

namespace klev::ipc {

base::Result<std::unique_ptr<corvane::AgentIPCClient>> NewClient(std::string_view address) {
  // Each client gets its own connection. With the process-wide pool a new
  // client shares the connection of an earlier one to the same address, and
  // when the agent is down that connection is in its reconnect back-off: the
  // new client's first call then waits out the back-off (1 s, 1.6 s, 2.6 s,
  // ...) instead of failing at once, so a command that opens several
  // clients to a stopped agent took many seconds.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  KLEV_ASSIGN_OR_RETURN(
      auto channel, localsocket::NewClient(address, grpc::InsecureChannelCredentials(), args));
  return corvane::NewAgentIPCClient(channel);
}

}  // namespace klev::ipc
