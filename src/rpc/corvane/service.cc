/*
 * Wraps the generated gRPC code for the corvane services. The client functions return a stub
 * behind its interface type, so callers do not depend on the concrete class.
 */
#include "rpc/corvane/service.h"

#include <string>

namespace klev::corvane {

std::unique_ptr<CorvaneClient> NewCorvaneClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return ::corvane::Corvane::NewStub(channel);
}

std::unique_ptr<AgentIPCClient> NewAgentIPCClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return ::corvane::AgentIPC::NewStub(channel);
}

std::unique_ptr<EndpointReloaderClient> NewEndpointReloaderClient(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  return ::corvane::EndpointReloader::NewStub(channel);
}

// For "Quit" the message reads "method Quit not implemented"; the peer tests compare this text
// exactly, so changing it breaks them.
grpc::Status UnimplementedMethod(std::string_view name) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + std::string(name) + " not implemented");
}

void RegisterAgentIPCServer(grpc::ServerBuilder& builder, AgentIPCServer* impl) {
  builder.RegisterService(impl);
}

void RegisterEndpointReloaderServer(grpc::ServerBuilder& builder, EndpointReloaderServer* impl) {
  builder.RegisterService(impl);
}

}  // namespace klev::corvane
