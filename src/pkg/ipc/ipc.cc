#include "pkg/ipc/ipc.h"

#include "internal/socket/socket.h"

namespace klev::ipc {

base::Result<std::unique_ptr<corvane::AgentIPCClient>> NewClient(std::string_view address) {
  KLEV_ASSIGN_OR_RETURN(auto channel,
                        localsocket::NewClient(address, grpc::InsecureChannelCredentials()));
  return corvane::NewAgentIPCClient(channel);
}

}  // namespace klev::ipc
