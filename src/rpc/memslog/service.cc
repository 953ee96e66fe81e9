/*
 * Wires the log stream into gRPC by hand: the constructor registers the one method with a handler,
 * which forwards each call to the virtual Stream. The default implementation there refuses the
 * call with a status.
 */
#include "rpc/memslog/service.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

namespace klev::memslog {

ServiceServer::ServiceServer() {
  // The grpc::Service base takes ownership of the method object, and that one owns its handler.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kStreamMethod, grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<ServiceServer, ::memslog::StreamRequest,
                                                 ::memslog::Record>(
          [](ServiceServer* service, grpc::ServerContext* context,
             const ::memslog::StreamRequest* request,
             grpc::ServerWriter<::memslog::Record>* writer) {
            // Virtual dispatch happens at call time, after construction has finished, so the
            // override of the derived class is reached although the handler is made in this base
            // constructor.
            return service->Stream(context, request, writer);
          },
          this)));
}

ServiceServer::~ServiceServer() = default;

grpc::Status UnimplementedServiceServer::Stream(grpc::ServerContext*,
                                                const ::memslog::StreamRequest*,
                                                grpc::ServerWriter<::memslog::Record>*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Stream not implemented");
}

void RegisterServiceServer(grpc::ServerBuilder& builder, ServiceServer* impl) {
  builder.RegisterService(impl);
}

}  // namespace klev::memslog
