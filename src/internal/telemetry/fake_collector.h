// A trace collector for tests: a gRPC server of the OTLP trace service over
// TLS on the loopback, with a certificate made by the openssl command in a
// temporary folder, that accepts one bearer token and keeps every request.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace klev::telemetry {

class FakeCollector {
 public:
  using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
  using Span = opentelemetry::proto::trace::v1::Span;

  static base::Result<std::unique_ptr<FakeCollector>> Start(std::string token);
  ~FakeCollector();

  // "localhost:<port>".
  std::string Address() const;
  const std::string& RootPEM() const { return cert_pem_; }
  std::vector<Request> Requests() const;
  std::vector<std::string> AuthHeaders() const;
  // Every received span, in order.
  std::vector<Span> Spans() const;
  // Waits until at least n spans arrived.
  bool WaitSpans(size_t n, std::chrono::milliseconds timeout) const;

  struct Service;

 private:
  FakeCollector() = default;
  std::string dir_;
  std::string cert_pem_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace klev::telemetry
