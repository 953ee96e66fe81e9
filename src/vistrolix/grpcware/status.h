// A gRPC call's refusal as an error value, worded as "rpc error: code =
// <Code> desc = <message>", so that clients and commands report and match
// refusals alike.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "base/error.h"

namespace klev::grpcware {

class StatusError final : public base::ErrorValue {
 public:
  // A plain error reads as its message alone, without the code: for a
  // refusal the caller has already put in words of its own.
  StatusError(grpc::StatusCode code, std::string message, bool plain = false)
      : code_(code), message_(std::move(message)), plain_(plain) {}
  std::string Message() const override;
  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  bool plain_;
};

// The code's name: "OK", "Canceled", "Unknown", ... "Unauthenticated";
// "Code(<n>)" for a number outside the list.
std::string CodeName(grpc::StatusCode code);

// The code of a StatusError in the chain: OK for no error, Unknown for an
// error that holds none.
grpc::StatusCode Code(const base::Error& err);

}  // namespace klev::grpcware
