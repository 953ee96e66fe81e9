// A reloader double for the agent's tests: every reload, check and
// workload reload succeeds, certificate requests and stores are refused as
// unimplemented, and its closes are counted. A test overrides the calls it
// watches.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "pkg/agent/interface.h"

namespace klev::agent::testing {

template <class Base = ReloaderClient>
class AnsweringReloader : public Base {
 public:
  grpc::Status Reload(const base::Context&, const ::corvane::RequestByEndpointID&,
                      ::corvane::ReloadResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status Check(const base::Context&, const ::corvane::RequestByEndpointID&,
                     ::corvane::EndpointHealthReportsResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status CreateCertificateRequest(const base::Context&,
                                        const ::corvane::CreateCertificateRequestRequest&,
                                        ::corvane::CreateCertificateRequestResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no");
  }
  grpc::Status StoreCertificate(const base::Context&, const ::corvane::StoreCertificateRequest&,
                                ::corvane::StoreCertificateResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no");
  }
  grpc::Status ReloadWorkload(const base::Context&, const ::corvane::ReloadWorkloadRequest&,
                              ::corvane::ReloadWorkloadResponse*) override {
    return grpc::Status::OK;
  }
  base::Error Close() override {
    ++closed;
    return {};
  }
  std::atomic<int> closed{0};
};

}  // namespace klev::agent::testing
