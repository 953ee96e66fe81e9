// Reloading an endpoint's consumers where its reload service runs, and the
// client of a reload service.
//
//   if (auto err = reloader::Reload(ctx, endpoint)) ...     // a ReloadError
//   KLEV_ASSIGN_OR_RETURN(auto c, reloader::NewClient("@klev-reload-1000", 1000));
//   grpc::ClientContext call;
//   auto status = c->Reload(&call, req, &resp);
//
// Reload keeps no state and may run on several tasks at once. A Client is
// safe to share between tasks: calls multiplex over its connection.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "corvane/config.pb.h"
#include "corvane/ipc.grpc.pb.h"

namespace klev::reloader {

// The reason a reload service gives, with Unimplemented, for a reload that
// failed with platform::ErrUnsupported: a method this platform lacks, which
// no retry makes work ("reload method SIGNAL is not supported on this
// platform").
inline std::string UnsupportedMethodReason(const ::corvane::Endpoint& endpoint) {
  const auto method = static_cast<::corvane::ReloadMethod>(endpoint.reload_info().method());
  std::string name = ::corvane::ReloadMethod_Name(method);
  if (name.empty()) name = std::to_string(endpoint.reload_info().method());
  return "reload method " + name + " is not supported on this platform";
}

// Every failure of Reload: its text is that of err; matching goes on with
// what err wraps, so the sentinels inside it are reached.
class ReloadError final : public base::ErrorValue {
 public:
  explicit ReloadError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return err_.Unwrap(); }
  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
};

// Applies the endpoint's reload method within 10 seconds. No reload
// information, or the unspecified method, is success without any work.
base::Error Reload(const base::Context& ctx, const ::corvane::Endpoint& endpoint);

// True for the Wi-Fi and VPN integrations: their profiles belong to a
// logged-on user's session.
bool IsUserScoped(const ::corvane::HostIntegration* integration);

// One setup of a host integration's profile; the account is null when the
// integration carries another kind.
template <class Account>
using SetupFunc = std::function<base::Error(const base::Context&, const ::corvane::Endpoint&,
                                            const Account*)>;

// The platform reload: every host integration of the endpoint is set up,
// with the default file paths of its certificate information filled in.
class platformReloader {
 public:
  explicit platformReloader(::corvane::Endpoint endpoint);
  // Tests replace the profile setups.
  platformReloader(::corvane::Endpoint endpoint, SetupFunc<::corvane::WifiAccount> wifi,
                   SetupFunc<::corvane::VPNAccount> vpn);

  // Runs every setup in configuration order, even after a failure; results
  // matching platform::ErrNoop are dropped and the rest joined (one failure
  // comes back unchanged).
  base::Error Reload(const base::Context& ctx) const;
  base::Error setup(const base::Context& ctx, const ::corvane::HostIntegration& integration) const;

 private:
  ::corvane::Endpoint endpoint_;
  SetupFunc<::corvane::WifiAccount> wifi_;
  SetupFunc<::corvane::VPNAccount> vpn_;
};

// A reload service that is not the registered user's (or root's).
inline const base::Error ErrUntrustedService = base::New("untrusted reload service");

// A client of a reload service at a local address ("@name" is a pipe, any
// other address a socket path). Unlike an agent's own local clients it
// talks only to the user the service was registered for (or root): every
// connection checks that the socket is no symbolic link, is owned by that
// uid or root, and that the peer's credentials say the same. The
// connection is made at the first call; a call that finds it broken fails
// with UNAVAILABLE and the next call connects again.
// A call the check refuses fails with PERMISSION_DENIED; one that cannot
// connect with UNAVAILABLE.
class Client final : public ::corvane::EndpointReloader::StubInterface {
 public:
  Client(std::string path, uid_t uid);
  ~Client() override;

  ::grpc::Status Reload(::grpc::ClientContext* context, const ::corvane::RequestByEndpointID& request,
                        ::corvane::ReloadResponse* response) override;
  ::grpc::Status Check(::grpc::ClientContext* context, const ::corvane::RequestByEndpointID& request,
                       ::corvane::EndpointHealthReportsResponse* response) override;
  ::grpc::Status CreateCertificateRequest(::grpc::ClientContext* context,
                                          const ::corvane::CreateCertificateRequestRequest& request,
                                          ::corvane::CreateCertificateRequestResponse* response) override;
  ::grpc::Status StoreCertificate(::grpc::ClientContext* context,
                                  const ::corvane::StoreCertificateRequest& request,
                                  ::corvane::StoreCertificateResponse* response) override;
  ::grpc::Status ReloadWorkload(::grpc::ClientContext* context,
                                const ::corvane::ReloadWorkloadRequest& request,
                                ::corvane::ReloadWorkloadResponse* response) override;

  // Drops the connection; later calls fail with UNAVAILABLE.
  base::Error Close();

 private:
  using Stub = ::corvane::EndpointReloader::StubInterface;
  // The stub of a checked connection, or the status that refused one; a
  // refused or closed client hands out a stub whose calls fail.
  std::pair<std::shared_ptr<Stub>, ::grpc::Status> stub();
  std::shared_ptr<Stub> deadStub();
  // A channel over one descriptor cannot connect again: after a call found
  // it unavailable, the next call makes a new, checked connection.
  void dropBroken(const std::shared_ptr<Stub>& broken);

#define KLEV_RELOADER_ASYNC(Method, Req, Resp)                                              \
  ::grpc::ClientAsyncResponseReaderInterface<::corvane::Resp>* Async##Method##Raw(          \
      ::grpc::ClientContext* context, const ::corvane::Req& request,                        \
      ::grpc::CompletionQueue* cq) override;                                                \
  ::grpc::ClientAsyncResponseReaderInterface<::corvane::Resp>* PrepareAsync##Method##Raw(   \
      ::grpc::ClientContext* context, const ::corvane::Req& request, ::grpc::CompletionQueue* cq) override;
  KLEV_RELOADER_ASYNC(Reload, RequestByEndpointID, ReloadResponse)
  KLEV_RELOADER_ASYNC(Check, RequestByEndpointID, EndpointHealthReportsResponse)
  KLEV_RELOADER_ASYNC(CreateCertificateRequest, CreateCertificateRequestRequest,
                      CreateCertificateRequestResponse)
  KLEV_RELOADER_ASYNC(StoreCertificate, StoreCertificateRequest, StoreCertificateResponse)
  KLEV_RELOADER_ASYNC(ReloadWorkload, ReloadWorkloadRequest, ReloadWorkloadResponse)
#undef KLEV_RELOADER_ASYNC

  const std::string path_;
  const uid_t uid_;
  std::mutex mu_;  // guards the members below
  bool closed_ = false;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<Stub> stub_;
  std::shared_ptr<Stub> dead_;
};

// A client of the reload service at the address, registered for uid. The
// address must resolve to a socket path; nothing is dialled yet.
base::Result<std::shared_ptr<Client>> NewClient(std::string_view address, uid_t uid);

// Connects to the socket at path after checking it belongs to uid or root,
// and checks the peer's credentials; the connected descriptor.
base::Result<base::UniqueFd> dialChecked(const std::string& path, uid_t uid);

}  // namespace klev::reloader
