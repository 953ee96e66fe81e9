// An endpoint reloader for tests that answers by the endpoint id it is
// asked for:
//
//   "" or "ok"        OK
//   "precondition"    FailedPrecondition "key generation is in progress"
//   "unavailable"     Unavailable
//   "invalid"         InvalidArgument
//   "delay:<ms>"      OK after the delay (earlier when the call is cancelled)
//   "stderr:<n>"      OK after writing n bytes to standard error
//   "exit:<code>"     the process exits with the code (helper program only)
//
// Header-only; safe from any thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rpc/corvane/service.h"

namespace klev::usersession::testing {

class ScriptedReloader final : public corvane::EndpointReloaderServer {
 public:
  grpc::Status Reload(grpc::ServerContext* sc, const ::corvane::RequestByEndpointID* req,
                      ::corvane::ReloadResponse*) override {
    return Answer(sc, req->id());
  }
  grpc::Status Check(grpc::ServerContext* sc, const ::corvane::RequestByEndpointID* req,
                     ::corvane::EndpointHealthReportsResponse*) override {
    return Answer(sc, req->id());
  }
  grpc::Status CreateCertificateRequest(grpc::ServerContext* sc,
                                        const ::corvane::CreateCertificateRequestRequest* req,
                                        ::corvane::CreateCertificateRequestResponse*) override {
    return Answer(sc, req->endpoint_id());
  }
  grpc::Status StoreCertificate(grpc::ServerContext* sc, const ::corvane::StoreCertificateRequest*,
                                ::corvane::StoreCertificateResponse*) override {
    return Answer(sc, "ok");
  }
  grpc::Status ReloadWorkload(grpc::ServerContext* sc, const ::corvane::ReloadWorkloadRequest*,
                              ::corvane::ReloadWorkloadResponse*) override {
    return Answer(sc, "ok");
  }

  int calls() const { return calls_.load(); }

 private:
  grpc::Status Answer(grpc::ServerContext* sc, const std::string& what) {
    calls_++;
    if (what.empty() || what == "ok") return grpc::Status::OK;
    if (what == "precondition")
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "key generation is in progress");
    if (what == "unavailable") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now");
    if (what == "invalid") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request");
    if (what.starts_with("delay:")) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(what.substr(6)));
      while (std::chrono::steady_clock::now() < until && !sc->IsCancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return grpc::Status::OK;
    }
    if (what.starts_with("stderr:")) {
      std::string noise(std::stoul(what.substr(7)), 'e');
      for (size_t off = 0; off < noise.size();) {
        ssize_t n = ::write(2, noise.data() + off, noise.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      return grpc::Status::OK;
    }
    if (what.starts_with("exit:")) ::_exit(std::stoi(what.substr(5)));
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown script " + what);
  }

  std::atomic<int> calls_{0};
};

}  // namespace klev::usersession::testing
