#include "internal/cli/internal/command/rpc.h"

#include <chrono>

#include "base/format.h"

namespace klev::command {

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
