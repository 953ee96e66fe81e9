/*
 * Puts gRPC status codes into words and reads them back out of error values. StatusError builds
 * its text from CodeName, so a changed spelling there changes the error messages too.
 */
#include "vistrolix/grpcware/status.h"

#include "base/format.h"

namespace klev::grpcware {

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
    // Codes can arrive as any integer, so 42 reads as "Code(42)".
    default: return base::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

// NOT_FOUND with "no such item" reads "rpc error: code = NotFound desc = no such item". A plain
// error drops the prefix from the text only; Code still returns its code.
std::string StatusError::Message() const {
  if (plain_) return message_;
  return base::Sprintf("rpc error: code = %s desc = %s", CodeName(code_), message_);
}

grpc::StatusCode Code(const base::Error& err) {
  // The empty error is handled first because it means success, and would otherwise fall through to
  // UNKNOWN.
  if (!err) return grpc::StatusCode::OK;
  if (const auto* s = base::As<StatusError>(err)) return s->code();
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace klev::grpcware
