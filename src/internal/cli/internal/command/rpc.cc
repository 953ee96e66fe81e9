#include "internal/cli/internal/command/rpc.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "base/format.h"

namespace klev::command {
namespace {

// The runtime's text for a local socket it could not connect to, "failed to
// connect to all addresses; last error: UNKNOWN: unix:<path>: <reason>",
// in plain words: the agent is not running where nothing is at the path,
// else the reason the agent could not be reached. Any other text stays as
// it is.
std::optional<std::string> Unreachable(std::string_view message) {
  for (std::string_view scheme : {"unix-abstract:", "unix:"}) {
    size_t at = message.find(scheme);
    if (at == std::string_view::npos) continue;
    std::string_view rest = message.substr(at + scheme.size());
    size_t colon = rest.find(": ");
    std::string_view path = rest.substr(0, colon);
    std::string_view reason = colon == std::string_view::npos ? "" : rest.substr(colon + 2);
    std::string where = scheme == "unix-abstract:" ? "@" + std::string(path) : std::string(path);
    if (reason == "No such file or directory" || reason == "Connection refused")
      return base::Sprintf("the agent is not running (%s at %s)",
                           reason == "Connection refused" ? "nothing listens" : "no socket", where);
    if (reason.empty()) return base::Sprintf("cannot reach the agent at %s", where);
    return base::Sprintf("cannot reach the agent at %s: %s", where, reason);
  }
  return std::nullopt;
}

}  // namespace

base::Error FromStatus(const grpc::Status& status, const base::Context& ctx) {
  if (status.ok()) return {};
  std::string message = status.error_message();
  grpc::StatusCode code = status.error_code();
  if ((code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED) &&
      ctx.IsDone()) {
    // The call ended because the command's context did: our cancellation
    // shows as Canceled even when the context ran out of time, so the
    // context tells which.
    base::Error cause = ctx.Err();
    message = cause.Message();
    code = base::Is(cause, base::DeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                   : grpc::StatusCode::CANCELLED;
  } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // The call's timer may fire a moment before the context's own.
    auto deadline = ctx.Deadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      message = base::DeadlineExceeded.Message();
  } else if (code == grpc::StatusCode::UNAVAILABLE) {
    // The code stays, for the callers that tell an absent agent by it.
    if (auto plain = Unreachable(message))
      return base::MakeError<RPCError>(code, std::move(*plain), true);
  }
  return base::MakeError<RPCError>(code, std::move(message));
}

CallContext::CallContext(const base::Context& ctx) : ctx_(ctx) {
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - std::chrono::steady_clock::now();
    cc_.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  guard_->cc = &cc_;
  sub_ = ctx_.Done().Subscribe([guard = guard_] {
    std::lock_guard lock(guard->mu);
    if (guard->cc) guard->cc->TryCancel();
  });
}

CallContext::~CallContext() {
  ctx_.Done().Unsubscribe(sub_);
  std::lock_guard lock(guard_->mu);
  guard_->cc = nullptr;
}

}  // namespace klev::command
