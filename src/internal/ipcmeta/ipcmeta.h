// The caller identity of IPC calls. A client names its user's SID in the
// request metadata "x-klev-agent-caller-id"; the server believes it only
// when it is the SID of the uid that the socket reported for the calling
// process when its connection was accepted.
//
//   auto ctx = ipcmeta::WithCallerID(parent, sid);     // client
//   ipcmeta::AttachOutgoing(ctx, &client_context);
//   if (auto id = ipcmeta::CallerID(server_context))   // server
//
// Every call is safe from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace klev::ipcmeta {

inline constexpr const char* kCallerIDKey = "x-klev-agent-caller-id";

// Request metadata a context carries for the calls made with it.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The context with "x-klev-agent-caller-id" = id appended to its outgoing
// metadata; an empty id leaves the context as it is.
base::Context WithCallerID(const base::Context& ctx, std::string_view id);
// The outgoing metadata the context carries, in order.
Metadata OutgoingMetadata(const base::Context& ctx);
// Adds the context's outgoing metadata to a client call.
void AttachOutgoing(const base::Context& ctx, grpc::ClientContext* call);

// The caller's SID for an incoming call: the first value under the key,
// when it names (ignoring letter case) the SID of the peer's uid taken at
// accept; nothing for any other call.
std::optional<std::string> CallerID(const grpc::ServerContext* call);

}  // namespace klev::ipcmeta
