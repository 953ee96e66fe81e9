// The server side of the log stream "/memslog.Service/Stream".
//
// An implementation derives from UnimplementedServiceServer and overrides
// Stream: it receives the one StreamRequest of the call and sends Records on
// the writer until it returns; its status ends the call. Without an override
// the call answers Unimplemented with "method Stream not implemented".
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/sync_stream.h>

#include "memslog/memslog.pb.h"
#include "rpc/schema/format.h"

namespace klev::memslog {

inline constexpr char kStreamMethod[] = "/memslog.Service/Stream";
inline constexpr char kServiceName[] = "memslog.Service";

// The service "memslog.Service" with its one server-streaming method.
class ServiceServer : public grpc::Service {
 public:
  ServiceServer();
  ~ServiceServer() override;

  virtual grpc::Status Stream(grpc::ServerContext* context, const ::memslog::StreamRequest* request,
                              grpc::ServerWriter<::memslog::Record>* writer) = 0;
};

class UnimplementedServiceServer : public ServiceServer {
 public:
  grpc::Status Stream(grpc::ServerContext* context, const ::memslog::StreamRequest* request,
                      grpc::ServerWriter<::memslog::Record>* writer) override;
};

// Adds the implementation to the server being built; it must outlive the
// server.
void RegisterServiceServer(grpc::ServerBuilder& builder, ServiceServer* impl);

}  // namespace klev::memslog
