// The hidden mcp command: an MCP client reaches an upstream MCP server
// through the running agent, which holds the mutual-TLS connection to the
// MCP gateway with the device's certificate. "mcp proxy" relays the
// client's standard streams over the agent's ProxyMCP stream; "mcp tools
// list" opens such a session itself and lists the upstream's tools.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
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

// How long "mcp proxy" waits, by default, for the answers to what it sent
// once its standard input has ended.
inline constexpr base::Duration kAnswersAfterInput = std::chrono::seconds(30);

// Relays in_fd to the call and the call to out_fd. The end of in_fd closes
// the sending side and leaves the answers up to `answers` to come: the
// call's end (no error when clean) is then the result, or none when the
// time passes. Otherwise the first result of either direction wins. The
// call is then cancelled and both directions are joined, so nothing uses
// the call once Pump returns.
base::Error Pump(std::shared_ptr<Call> call, int in_fd, int out_fd,
                 base::Duration answers = kAnswersAfterInput);

// The error with the hint that fits it (timed_out: the session's own
// deadline ended it), or the error unchanged.
base::Error ClassifySessionError(const base::Error& err, bool timed_out);

// Whether the session's deadline ended it: the timed context says so, or
// its deadline has passed, or the call failed with gRPC's DeadlineExceeded
// (the call's timer may fire a moment before the context's own).
bool TimedOut(const base::Context& timed, const base::Error& err);

// One line of the MCP stdio framing as the client reads it: a request of
// the server (it has a method and an id), an answer to one of ours (an
// integer id and no method), or anything else, which is ignored.
struct Frame {
  enum class Kind { kIgnored, kRequest, kAnswer };
  Kind kind = Kind::kIgnored;
  int64_t id = 0;  // an answer's
  nlohmann::json message;
};
Frame ParseFrame(std::string_view line);
// The client's reply to a request of the server: an empty result for ping,
// "Method not found" for anything else.
nlohmann::json ReplyTo(const nlohmann::json& request);

// The answers of a session's requests, by id. Only an id a request still
// waits for is kept: an answer after its request gave up, or for an id
// nobody sent, is dropped, so a long session keeps at most one answer per
// waiting request. Not locked: the client holds its own lock around it.
class Answers {
 public:
  // Before the request goes out.
  void Expect(int64_t id) { waiting_.insert(id); }
  // False when nobody waits for the id (the answer is dropped); a repeated
  // answer replaces the first.
  bool Deliver(int64_t id, nlohmann::json answer);
  // The answer once it is in; the id is then no longer awaited.
  std::optional<nlohmann::json> Take(int64_t id);
  // The request gave up: a later answer is dropped.
  void Forget(int64_t id);
  size_t Kept() const { return kept_.size(); }
  size_t Waiting() const { return waiting_.size(); }

 private:
  std::set<int64_t> waiting_;
  std::map<int64_t, nlohmann::json> kept_;
};

}  // namespace klev::mcpcmd
