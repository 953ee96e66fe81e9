// gRPC calls of the commands: a call's outcome as an error and a call
// context tied to the command's context.
//
//   command::CallContext call(cmd.Context());
//   grpc::Status s = client->Wait(call.get(), req, &resp);
//   if (!s.ok()) return command::FromStatus(s, cmd.Context());
//
// Both are plain values for one thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vistrolix/grpcware/status.h"

namespace klev::command {

// "rpc error: code = <Code> desc = <message>", the code named as in
// "Unavailable", "DeadlineExceeded".
using RPCError = grpcware::StatusError;
using grpcware::CodeName;

// No error for OK. A call that ended because ctx ended carries the
// context's error text ("context deadline exceeded").
base::Error FromStatus(const grpc::Status& status, const base::Context& ctx);

// The code of an RPCError in the chain; Unknown for other errors, OK for
// none.
using grpcware::Code;

// A ClientContext with ctx's deadline that is cancelled when ctx ends.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  grpc::ClientContext* get() { return &cc_; }

 private:
  // The cancellation may run on another thread while the call ends here;
  // the guard keeps it off a destroyed ClientContext.
  struct Guard {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  base::Context ctx_;
  grpc::ClientContext cc_;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  uint64_t sub_ = 0;
};

}  // namespace klev::command
