// The certificate calls of a reload service that take the caller's
// context, shared by the agent's reloader clients and the endpoint
// manager's reloader stubs: a grpc::ClientContext carries a deadline into
// a call that reaches no channel, but not a cancellation, so without the
// context a stop or a caller that went away could not end the call.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "rpc/corvane/corvane.h"

namespace klev::endpoint {

class ContextCertificateCalls {
 public:
  virtual ~ContextCertificateCalls() = default;
  virtual grpc::Status CreateCertificateRequest(
      const base::Context& ctx, const ::corvane::CreateCertificateRequestRequest& req,
      ::corvane::CreateCertificateRequestResponse* resp) = 0;
  virtual grpc::Status StoreCertificate(const base::Context& ctx,
                                        const ::corvane::StoreCertificateRequest& req,
                                        ::corvane::StoreCertificateResponse* resp) = 0;
};

}  // namespace klev::endpoint
