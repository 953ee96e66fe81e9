/*
 * Connects to a reload service over a Unix socket and forwards calls to it, checking both the
 * socket file and the process behind it before use. NewClient only resolves and measures the path.
 * Each call asks stub() for the current connection, which dials through dialChecked if there is
 * none, and a synchronous call that ends in UNAVAILABLE gives that connection up through
 * dropBroken. The mutex covers the closed flag, channel and stubs, but is not held while a call
 * runs.
 */
#include <grpcpp/create_channel_posix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <climits>

#include "base/file.h"
#include "base/format.h"
#include "internal/socket/socket.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "rpc/corvane/service.h"

namespace klev::reloader {
namespace {

// Where a closed or refused client's calls go: nothing listens there.
constexpr const char* kDeadTarget = "unix:/nonexistent/klev-reloader-closed";

// Root passes for any uid. With uid 4242, owners 0 and 4242 pass and 4243 does not.
bool AllowedUID(uid_t owner, uid_t uid) { return owner == 0 || owner == uid; }

}  // namespace

base::Result<base::UniqueFd> dialChecked(const std::string& path, uid_t uid) {
  struct stat st {};
  // lstat describes the link itself; stat would follow it, and the link test below could never
  // match.
  if (lstat(path.c_str(), &st) != 0)
    return base::MakeError<base::PathError>("lstat", path, base::ErrnoErr(errno));
  if (S_ISLNK(st.st_mode))
    return base::Errorf("%w: %s is a symbolic link", ErrUntrustedService, path);
  if (!S_ISSOCK(st.st_mode))
    return base::Errorf("%w: %s is not a socket", ErrUntrustedService, path);
  if (!AllowedUID(st.st_uid, uid))
    return base::Errorf("%w: %s is owned by uid %d, neither root nor uid %d",
                        ErrUntrustedService, path, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(uid));
  // The file was checked by name, and the name may lead elsewhere by the time of the connect. The
  // credentials below are therefore read from the connected descriptor, not from the path.
  KLEV_ASSIGN_OR_RETURN(base::UniqueFd fd, base::DialUnix(path));
  ucred cr{};
  socklen_t len = sizeof(cr);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
    return base::Errorf("failed reading the credentials of the reload service at %s: %w", path,
                        base::ErrnoErr(errno));
  if (!AllowedUID(cr.uid, uid))
    return base::Errorf("%w: the server at %s runs as uid %d, neither root nor uid %d",
                        ErrUntrustedService, path, static_cast<int64_t>(cr.uid), static_cast<int64_t>(uid));
  return fd;
}

base::Result<std::shared_ptr<Client>> NewClient(std::string_view address, uid_t uid) {
  if (address.empty()) return base::New("reload service address must not be empty");
  KLEV_ASSIGN_OR_RETURN(std::string path, localsocket::ClientPath(address));
  sockaddr_un sa{};
  // sun_path holds 108 bytes including the closing NUL, so a path of 107 bytes fits and one of 108
  // is refused.
  if (path.size() >= sizeof(sa.sun_path))
    return base::Errorf("reload service socket path too long: %s", path);
  return std::make_shared<Client>(std::move(path), uid);
}

Client::Client(std::string path, uid_t uid) : path_(std::move(path)), uid_(uid) {}

Client::~Client() = default;

// Call with mu_ held: dead_ is created on first need and then kept for the client's life.
std::shared_ptr<Client::Stub> Client::deadStub() {
  if (!dead_)
    dead_ = corvane::NewEndpointReloaderClient(
        ::grpc::CreateChannel(kDeadTarget, ::grpc::InsecureChannelCredentials()));
  return dead_;
}

// The lock stays held across the dial, so concurrent first calls wait and then share one
// connection. A failed dial stores nothing, which lets the next call try afresh.
std::pair<std::shared_ptr<Client::Stub>, ::grpc::Status> Client::stub() {
  std::lock_guard lock(mu_);
  if (closed_)
    return {deadStub(), ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "reload client is closed")};
  if (stub_) return {stub_, ::grpc::Status::OK};
  auto fd = dialChecked(path_, uid_);
  if (!fd.ok()) {
    // Only a failed ownership or file type check wraps ErrUntrustedService. A missing path fails
    // in lstat instead and becomes UNAVAILABLE.
    const bool refused = base::Is(fd.error(), ErrUntrustedService);
    return {deadStub(), ::grpc::Status(refused ? ::grpc::StatusCode::PERMISSION_DENIED
                                               : ::grpc::StatusCode::UNAVAILABLE,
                                       fd.error().Message())};
  }
  ::grpc::ChannelArguments args;
  // The connection cannot be made again by the runtime, so it must never
  // be dropped for idleness.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Release hands the descriptor to the channel, which closes it from here on.
  channel_ = ::grpc::CreateCustomInsecureChannelFromFd("unix:" + path_, fd->Release(), args);
  stub_ = corvane::NewEndpointReloaderClient(channel_);
  return {stub_, ::grpc::Status::OK};
}

void Client::dropBroken(const std::shared_ptr<Stub>& broken) {
  std::lock_guard lock(mu_);
  // Two calls may fail on the same stub. If the first has dropped it and a third call has already
  // connected again, the second finds a different stub here and must leave the new connection
  // alone.
  if (stub_ != broken) return;
  stub_.reset();
  channel_.reset();
}

base::Error Client::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Calls in progress hold their own reference to the stub, so they are not left with a dangling
  // pointer.
  stub_.reset();
  channel_.reset();
  return {};
}

// The synchronous form returns the dial's own status without sending anything, and it never
// repeats a failed call itself. The asynchronous forms have no status to return, so they start the
// call on whichever stub they get, and a dead one reports the failure through the queue. release()
// passes ownership to the generated wrapper, which expects a raw pointer.
#define KLEV_RELOADER_SYNC(Method, Req, Resp)                                              \
  ::grpc::Status Client::Method(::grpc::ClientContext* context, const ::corvane::Req& request, \
                                ::corvane::Resp* response) {                                \
    auto [s, status] = stub();                                                             \
    if (!status.ok()) return status;                                                       \
    ::grpc::Status result = s->Method(context, request, response);                         \
    if (result.error_code() == ::grpc::StatusCode::UNAVAILABLE) dropBroken(s);             \
    return result;                                                                         \
  }                                                                                        \
  ::grpc::ClientAsyncResponseReaderInterface<::corvane::Resp>* Client::Async##Method##Raw(  \
      ::grpc::ClientContext* context, const ::corvane::Req& request,                       \
      ::grpc::CompletionQueue* cq) {                                                       \
    return stub().first->Async##Method(context, request, cq).release();                    \
  }                                                                                        \
  ::grpc::ClientAsyncResponseReaderInterface<::corvane::Resp>* Client::PrepareAsync##Method##Raw( \
      ::grpc::ClientContext* context, const ::corvane::Req& request,                       \
      ::grpc::CompletionQueue* cq) {                                                       \
    return stub().first->PrepareAsync##Method(context, request, cq).release();             \
  }

// This list must match the KLEV_RELOADER_ASYNC list in the class, since each entry defines the two
// asynchronous overrides declared there.
KLEV_RELOADER_SYNC(Reload, RequestByEndpointID, ReloadResponse)
KLEV_RELOADER_SYNC(Check, RequestByEndpointID, EndpointHealthReportsResponse)
KLEV_RELOADER_SYNC(CreateCertificateRequest, CreateCertificateRequestRequest,
                   CreateCertificateRequestResponse)
KLEV_RELOADER_SYNC(StoreCertificate, StoreCertificateRequest, StoreCertificateResponse)
KLEV_RELOADER_SYNC(ReloadWorkload, ReloadWorkloadRequest, ReloadWorkloadResponse)
#undef KLEV_RELOADER_SYNC

}  // namespace klev::reloader
