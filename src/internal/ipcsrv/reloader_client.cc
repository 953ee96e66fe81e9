/*
 * Connects to a user's reloader socket and wraps the connection as a ReloaderClient. DialReloader
 * checks the path's length, has Connect inspect and open the socket with the user's file rights,
 * then checks the peer's uid on the open connection before gRPC gets the descriptor. When the
 * agent runs as root for another user, that lookup happens on a short-lived thread which has taken
 * on the user's identity. The resulting ChannelReloader sends each RPC through Do, which ties it
 * to the caller's context, until Close.
 */
#include "internal/ipcsrv/reloader_client.h"

#include <fcntl.h>
#include <grp.h>
#include <grpcpp/create_channel_posix.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "pkg/endpoint/endpoint.h"
#include "rpc/corvane/service.h"

namespace klev::ipcsrv {
namespace {

// Marks an error as the caller's fault; failures of the server's own use plain base::New instead.
base::Error Refused(std::string message) { return base::MakeError<ReloaderRefused>(std::move(message)); }

class ChannelReloader final : public agent::ReloaderClient, public endpoint::UserSIDProvider {
 public:
  // The stub is made from channel_, not from the moved-from parameter; this relies on channel_
  // being declared before stub_, as members are initialised in that order.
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

  // Both members are moved out under the lock and destroyed after it is released, the stub before
  // the channel. A second Close, such as the destructor's after an explicit one, finds them empty
  // and does nothing.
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
  // Runs one blocking RPC with a ClientContext of its own, since gRPC allows a context to serve a
  // single call only.
  template <class Call>
  grpc::Status Do(const base::Context& ctx, Call call) {
    std::shared_ptr<grpc::Channel> keep;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {grpc::StatusCode::UNAVAILABLE, "the reloader client is closed"};
      keep = channel_;
    }
    auto cc = std::make_shared<grpc::ClientContext>();
    // The context's deadline is on the steady clock and gRPC is given a system time, so the time
    // left is carried over: 5 seconds left becomes the system's now plus 5 seconds. A deadline
    // already past stays in the past.
    if (auto deadline = ctx.Deadline())
      cc->set_deadline(std::chrono::system_clock::now() +
                       (*deadline - std::chrono::steady_clock::now()));
    auto done = ctx.Done();
    // The callback holds its own reference to cc, so the context outlives this function if the
    // callback still needs it. Cancelling makes the blocked call return, and Unsubscribe then
    // drops the callback.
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

namespace {

// The caller's file-system identity: its account's group and groups.
struct FSIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Gives nullopt for a uid without an account or when a lookup fails, and DialReloader turns that
// into the common refusal.
std::optional<FSIdentity> IdentityOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit, hence the fallback size. The strings of pw point
  // into buf, so it must live until the group lookups are done.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{}, *out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  FSIdentity id{uid, out->pw_gid, std::vector<gid_t>(64)};
  int n = int(id.groups.size());
  // When the array is too small, getgrouplist fails and sets n to the count needed: for an account
  // in 70 groups the first call fails with n at 70 and the second fills the resized array. On
  // success n is the real count, and the final resize cuts the unused entries.
  if (::getgrouplist(out->pw_name, out->pw_gid, id.groups.data(), &n) < 0) {
    id.groups.resize(size_t(n));
    if (::getgrouplist(out->pw_name, out->pw_gid, id.groups.data(), &n) < 0) return std::nullopt;
  }
  id.groups.resize(size_t(n));
  return id;
}

// Takes on the caller's identity for file access on this thread alone
// (the raw calls: the C library's would change every thread's).
bool BecomeOnThisThread(const FSIdentity& id) {
  // Without this the thread would keep the agent's supplementary groups, and files open to those
  // groups would be open to the caller too.
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) return false;
  ::syscall(SYS_setfsgid, id.gid);
  ::syscall(SYS_setfsuid, id.uid);
  // Both calls answer the previous value; asked again, the one in force.
  return ::syscall(SYS_setfsuid, uid_t(-1)) == long(id.uid) &&
         ::syscall(SYS_setfsgid, gid_t(-1)) == long(id.gid);
}

// Looks at the socket file and connects to it. Whether it exists, and
// what it is, is none of the caller's business beyond what it could learn
// itself: every refusal has one text.
base::Result<base::UniqueFd> Connect(const std::string& path, uid_t uid,
                                     const base::Error& refusal) {
  // lstat does not follow a link in the last component, so a link to a socket fails S_ISSOCK;
  // links among the directories are still followed, with the rights of this thread.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid)
    return refusal;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Fits because DialReloader has bounded the length, and the zeroed addr supplies the terminating
  // NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so a listener with a full backlog makes connect fail at once instead of holding
  // the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::New(base::Sprintf("socket: %s", std::strerror(errno)));
  base::UniqueFd owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return refusal;
  return owned;
}

}  // namespace

base::Result<agent::ReloaderClientPtr> DialReloader(const std::string& path, uid_t uid,
                                                    std::string owner_sid) {
  // Built once, before any check, so that every refusal below is the same error whatever its
  // cause.
  const base::Error refusal =
      Refused(base::Sprintf("%q is not a reloader socket of the calling user", Quotable(path)));
  // The size must be strictly less than sun_path's, which leaves room for the NUL: with Linux's
  // 108 bytes the longest path is 107.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return refusal;
  // The path is looked up with the caller's rights, not the agent's: a
  // user reaches no file through the agent that it could not reach itself.
  std::optional<base::Result<base::UniqueFd>> connected;
  // Only root can take on another identity, and root itself needs no change. Otherwise the lookup
  // runs here with the agent's own rights.
  if (::geteuid() == 0 && uid != 0) {
    auto id = IdentityOf(uid);
    if (!id) return refusal;
    // The identity ends with the thread, so nothing has to be restored. Each path through the
    // lambda sets connected, and the join makes it visible here.
    std::thread as_caller([&] {
      if (!BecomeOnThisThread(*id)) {
        connected = base::New("taking on the caller's identity failed");
        return;
      }
      connected = Connect(path, uid, refusal);
    });
    as_caller.join();
  } else {
    connected = Connect(path, uid, refusal);
  }
  if (!connected->ok()) return connected->error();
  base::UniqueFd owned = std::move(**connected);
  int fd = owned.get();
  ucred cred{};
  socklen_t len = sizeof cred;
  // The earlier owner check was of a path, which may change before connect; this one is of the
  // connection itself. For a listening socket the kernel reports the credentials in force when
  // listen was called.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::New(base::Sprintf("reading the reloader's credentials: %s", std::strerror(errno)));
  if (cred.uid != uid) return refusal;
  // Until here every early return closes the descriptor through owned; Release hands it to the
  // channel.
  auto channel = grpc::CreateInsecureChannelFromFd("reloader", owned.Release());
  if (!channel) return base::New("creating a channel on the reloader connection failed");
  return agent::ReloaderClientPtr(
      std::make_shared<ChannelReloader>(std::move(channel), std::move(owner_sid)));
}

}  // namespace klev::ipcsrv
