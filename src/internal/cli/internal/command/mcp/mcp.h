// The hidden mcp command: an MCP client reaches an upstream MCP server
// through the running agent, which holds the mutual-TLS connection to the
// MCP gateway with the device's certificate. "mcp proxy" relays the
// client's standard streams over the agent's ProxyMCP stream; "mcp tools
// list" opens such a session itself and lists the upstream's tools.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/cli/internal/command/command.h"
#include "internal/cli/internal/command/rpc.h"
#include "rpc/corvane/service.h"

namespace klev::mcpcmd {

std::unique_ptr<command::Command> New();

// The open frame for an upstream: a configured upstream key, or (with
// "://") an upstream URL with the endpoint (id or name) and gateway given.
base::Result<::corvane::ProxyMCPOpen> ResolveOpen(const base::Context& ctx, corvane::AgentIPCClient& client,
                                                  const std::string& upstream, const std::string& gateway,
                                                  const std::string& endpoint);

// One open ProxyMCP call. Sending (Write, WritesDone) and Finish are
// serialised, so a task that outlives the session never sends on a call
// that has finished.
class Call {
 public:
  using Stream = grpc::ClientReaderWriterInterface<::corvane::ProxyMCPRequest, ::corvane::ProxyMCPResponse>;

  // Opens the stream with ctx and sends the open frame.
  static base::Result<std::shared_ptr<Call>> Open(const base::Context& ctx, corvane::AgentIPCClient& client,
                                                  const ::corvane::ProxyMCPOpen& open);

  // One data frame; false once the call has ended.
  bool Send(const std::string& data);
  // Ends the sending direction.
  void CloseSend();
  // The next frame; false at the end of the call (then Finished has its
  // outcome: no error for a clean end).
  bool Receive(::corvane::ProxyMCPResponse& frame);
  base::Error Finished();
  // Ends the call from this side.
  void Cancel();

 private:
  Call(const base::Context& ctx) : ctx_(ctx), cc_(ctx) {}
  base::Context ctx_;
  command::CallContext cc_;
  std::unique_ptr<Stream> stream_;
  std::mutex mu_;
  bool send_closed_ = false;
  bool finished_ = false;
  base::Error result_;
};

// Relays in_fd to the call and the call to out_fd; the first result of
// either direction wins. The call is then cancelled and both directions
// are joined, so nothing uses the call once Pump returns.
base::Error Pump(std::shared_ptr<Call> call, int in_fd, int out_fd);

// The error with the hint that fits it (timed_out: the session's own
// deadline ended it), or the error unchanged.
base::Error ClassifySessionError(const base::Error& err, bool timed_out);

}  // namespace klev::mcpcmd
