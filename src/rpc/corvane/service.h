// Clients and server bases of the corvane services.
//
// Clients: NewCorvaneClient, NewAgentIPCClient and NewEndpointReloaderClient
// build a stub over an established channel; each method makes one call on
// "/corvane.<Service>/<Method>" and returns the call's status unchanged.
//
// Servers: an implementation derives from UnimplementedAgentIPCServer or
// UnimplementedEndpointReloaderServer and overrides the methods it serves;
// every other method answers Unimplemented with "method <Name> not
// implemented". RegisterAgentIPCServer and RegisterEndpointReloaderServer add
// an implementation to a server under construction.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string_view>

#include "corvane/corvane.grpc.pb.h"
#include "corvane/ipc.grpc.pb.h"
#include "rpc/schema/format.h"

namespace klev::corvane {

using CorvaneClient = ::corvane::Corvane::StubInterface;
using AgentIPCClient = ::corvane::AgentIPC::StubInterface;
using EndpointReloaderClient = ::corvane::EndpointReloader::StubInterface;

std::unique_ptr<CorvaneClient> NewCorvaneClient(std::shared_ptr<grpc::ChannelInterface> channel);
std::unique_ptr<AgentIPCClient> NewAgentIPCClient(std::shared_ptr<grpc::ChannelInterface> channel);
std::unique_ptr<EndpointReloaderClient> NewEndpointReloaderClient(
    std::shared_ptr<grpc::ChannelInterface> channel);

// The server interfaces: one virtual operation per schema method.
using AgentIPCServer = ::corvane::AgentIPC::Service;
using EndpointReloaderServer = ::corvane::EndpointReloader::Service;

// Unimplemented with "method <name> not implemented".
grpc::Status UnimplementedMethod(std::string_view name);

#define KLEV_UNIMPLEMENTED(Method, Request, Response)                                        \
  grpc::Status Method(grpc::ServerContext*, const ::corvane::Request*, ::corvane::Response*) \
      override {                                                                             \
    return UnimplementedMethod(#Method);                                                     \
  }

// Answers every AgentIPC method with Unimplemented.
class UnimplementedAgentIPCServer : public AgentIPCServer {
 public:
  KLEV_UNIMPLEMENTED(GetConfiguration, GetConfigurationRequest, Configuration)
  KLEV_UNIMPLEMENTED(GetDefaultPath, GetDefaultPathRequest, GetDefaultPathResponse)
  KLEV_UNIMPLEMENTED(Wait, WaitRequest, WaitResponse)
  KLEV_UNIMPLEMENTED(GetAgentStatus, GetAgentStatusRequest, AgentStatus)
  KLEV_UNIMPLEMENTED(StopRunner, StopRunnerRequest, AgentStatus)
  KLEV_UNIMPLEMENTED(StartRunner, StartRunnerRequest, AgentStatus)
  KLEV_UNIMPLEMENTED(Bootstrap, BootstrapRequest, BootstrapResponse)
  KLEV_UNIMPLEMENTED(Login, LocalUserLoginRequest, LocalUserLoginResponse)
  KLEV_UNIMPLEMENTED(Logout, LocalUserLogoutRequest, LocalUserLogoutResponse)
  KLEV_UNIMPLEMENTED(GetDevice, GetDeviceRequest, Device)
  KLEV_UNIMPLEMENTED(GetManagedEndpointStatuses, GetManagedEndpointStatusesRequest,
                     ManagedEndpointStatuses)
  KLEV_UNIMPLEMENTED(GetManagedEndpointStatus, RequestByEndpointID, ManagedEndpointStatus)
  KLEV_UNIMPLEMENTED(DisableEndpoint, RequestByEndpointID, ManagedEndpointStatus)
  KLEV_UNIMPLEMENTED(EnableEndpoint, RequestByEndpointID, ManagedEndpointStatus)
  grpc::Status StreamEvents(grpc::ServerContext*, const ::corvane::StreamEventsRequest*,
                            grpc::ServerWriter<::corvane::Event>*) override {
    return UnimplementedMethod("StreamEvents");
  }
  KLEV_UNIMPLEMENTED(Ping, PingRequest, PingResponse)
  KLEV_UNIMPLEMENTED(Quit, QuitRequest, QuitResponse)
  KLEV_UNIMPLEMENTED(GetEndpoint, GetEndpointRequest, Endpoint)
  KLEV_UNIMPLEMENTED(Sign, SignRequest, SignResponse)
  KLEV_UNIMPLEMENTED(RenewEndpoint, RenewEndpointRequest, RenewEndpointResponse)
  KLEV_UNIMPLEMENTED(ReportGUILog, ReportGUILogRequest, ReportGUILogResponse)
  KLEV_UNIMPLEMENTED(GetManagedWorkload, GetManagedWorkloadRequest, GetManagedWorkloadResponse)
  grpc::Status ProxyMCP(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::corvane::ProxyMCPResponse, ::corvane::ProxyMCPRequest>*) override {
    return UnimplementedMethod("ProxyMCP");
  }
};

// Answers every EndpointReloader method with Unimplemented.
class UnimplementedEndpointReloaderServer : public EndpointReloaderServer {
 public:
  KLEV_UNIMPLEMENTED(Reload, RequestByEndpointID, ReloadResponse)
  KLEV_UNIMPLEMENTED(Check, RequestByEndpointID, EndpointHealthReportsResponse)
  KLEV_UNIMPLEMENTED(CreateCertificateRequest, CreateCertificateRequestRequest,
                     CreateCertificateRequestResponse)
  KLEV_UNIMPLEMENTED(StoreCertificate, StoreCertificateRequest, StoreCertificateResponse)
  KLEV_UNIMPLEMENTED(ReloadWorkload, ReloadWorkloadRequest, ReloadWorkloadResponse)
};

#undef KLEV_UNIMPLEMENTED

// Adds the implementation to the server being built; it must outlive the
// server.
void RegisterAgentIPCServer(grpc::ServerBuilder& builder, AgentIPCServer* impl);
void RegisterEndpointReloaderServer(grpc::ServerBuilder& builder, EndpointReloaderServer* impl);

}  // namespace klev::corvane
