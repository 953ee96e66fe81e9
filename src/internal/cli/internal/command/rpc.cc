#include "internal/cli/internal/command/rpc.h"

#include <chrono>

#include "base/format.h"

namespace klev::command {

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return base::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

std::string RPCError::Message() const {
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(code_), message_);
}

base::Error FromStatus(const grpc::Status& status, const base::Context& ctx) {
  if (status.ok()) return {};
  std::string message = status.error_message();
  if ((status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
       status.error_code() == grpc::StatusCode::CANCELLED) &&
      ctx.IsDone()) {
    message = ctx.Err().Message();
  } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // The call's timer may fire a moment before the context's own.
    auto deadline = ctx.Deadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      message = base::DeadlineExceeded.Message();
  }
  return base::MakeError<RPCError>(status.error_code(), std::move(message));
}

grpc::StatusCode Code(const base::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* e = base::As<RPCError>(err)) return e->code();
  return grpc::StatusCode::UNKNOWN;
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
