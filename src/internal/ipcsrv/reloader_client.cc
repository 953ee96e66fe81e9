#include "internal/ipcsrv/reloader_client.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "pkg/endpoint/endpoint.h"
#include "rpc/corvane/service.h"

namespace klev::ipcsrv {
namespace {

base::Error Refused(std::string message) { return base::MakeError<ReloaderRefused>(std::move(message)); }

class ChannelReloader final : public agent::ReloaderClient, public endpoint::UserSIDProvider {
 public:
  ChannelReloader(std::shared_ptr<grpc::Channel> channel, std::string owner_sid)
      : channel_(std::move(channel)),
        stub_(corvane::NewEndpointReloaderClient(channel_)),
        ownerSID_(std::move(owner_sid)) {}
  ~ChannelReloader() override { (void)Close(); }

  std::string UserSID() const override { return ownerSID_; }

  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return stub_->Reload(cc, req, resp); });
  }
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return stub_->Check(cc, req, resp); });
  }
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) {
      return stub_->CreateCertificateRequest(cc, req, resp);
    });
  }
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return stub_->StoreCertificate(cc, req, resp); });
  }
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp) override {
    return Do(ctx, [&](grpc::ClientContext* cc) { return stub_->ReloadWorkload(cc, req, resp); });
  }

  base::Error Close() override {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<corvane::EndpointReloaderClient> stub;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      channel = std::move(channel_);
      stub = std::move(stub_);
    }
    // Dropping the last reference shuts the connection down.
    return {};
  }

 private:
  template <class Call>
  grpc::Status Do(const base::Context& ctx, Call call) {
    std::shared_ptr<grpc::Channel> keep;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {grpc::StatusCode::UNAVAILABLE, "the reloader client is closed"};
      keep = channel_;
    }
    auto cc = std::make_shared<grpc::ClientContext>();
    if (auto deadline = ctx.Deadline())
      cc->set_deadline(std::chrono::system_clock::now() +
                       (*deadline - std::chrono::steady_clock::now()));
    auto done = ctx.Done();
    uint64_t sub = done.Subscribe([cc] { cc->TryCancel(); });
    grpc::Status st = call(cc.get());
    done.Unsubscribe(sub);
    return st;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<corvane::EndpointReloaderClient> stub_;
  const std::string ownerSID_;
};

}  // namespace

base::Result<agent::ReloaderClientPtr> DialReloader(const std::string& path, uid_t uid,
                                                    std::string owner_sid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Refused(base::Sprintf("reloader socket %q: %s", path, std::strerror(errno)));
  if (S_ISLNK(st.st_mode))
    return Refused(base::Sprintf("reloader socket %q is a symbolic link", path));
  if (!S_ISSOCK(st.st_mode)) return Refused(base::Sprintf("%q is not a socket", path));
  if (st.st_uid != uid)
    return Refused(base::Sprintf("reloader socket %q is owned by uid %d, not by the caller (uid %d)",
                                 path, int(st.st_uid), int(uid)));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return Refused(base::Sprintf("reloader socket path %q is too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::New(base::Sprintf("socket: %s", std::strerror(errno)));
  base::UniqueFd owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Refused(base::Sprintf("dialling reloader socket %q: %s", path, std::strerror(errno)));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::New(base::Sprintf("reading the reloader's credentials: %s", std::strerror(errno)));
  if (cred.uid != uid)
    return Refused(base::Sprintf("the reloader at %q runs as uid %d, not as the caller (uid %d)",
                                 path, int(cred.uid), int(uid)));
  auto channel = grpc::CreateInsecureChannelFromFd("reloader", owned.Release());
  if (!channel) return base::New("creating a channel on the reloader connection failed");
  return agent::ReloaderClientPtr(
      std::make_shared<ChannelReloader>(std::move(channel), std::move(owner_sid)));
}

}  // namespace klev::ipcsrv
