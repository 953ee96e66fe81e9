#include "internal/socket/socket.h"

#include <grpcpp/create_channel_posix.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "internal/platform/platform.h"
#include "vistrolix/logware/logware.h"

namespace klev::localsocket {
namespace {

std::mutex g_folders_mu;
std::optional<PipeFolders>& FoldersSlot() {
  static auto* f = new std::optional<PipeFolders>();
  return *f;
}

base::Error ErrnoErr(int err) { return base::MakeError<base::ErrnoError>(err); }

// Makes the folder and its missing parents, whatever the process's umask:
// each 0755 when root makes them, since every local user must reach its
// pipe folder; 0700 for any other user, whose pipes only it (and root) may
// dial.
base::Error MakeFolders(const std::string& dir, bool own = true) {
  const mode_t mode = geteuid() == 0 ? 0755 : 0700;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("socket folder %s is not a folder", dir);
    // The socket folder is the agent's: one an earlier version made more
    // open gets its mode. The folders above it are not the agent's to
    // change.
    return own ? platform::TightenOwnFolder(dir, mode) : base::Error();
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) KLEV_TRY(MakeFolders(dir.substr(0, slash), false));
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::Errorf("failed creating socket folder %s: %w", dir, ErrnoErr(errno));
  if (chmod(dir.c_str(), mode) != 0)
    return base::Errorf("failed creating socket folder %s: %w", dir, ErrnoErr(errno));
  return {};
}

// Runs fn on a thread of its own whose umask keeps new sockets owner-only:
// the umask is process-wide, so the thread first stops sharing it.
template <class F>
auto WithPrivateUmask(F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    if (unshare(CLONE_FS) == 0) {
      umask(0177);
      out.emplace(fn());
    } else {
      out.emplace(base::Errorf("failed isolating the umask: %w", ErrnoErr(errno)));
    }
  });
  t.join();
  return std::move(*out);
}

class FdListener final : public DeadlineListener {
 public:
  FdListener(base::UniqueFd fd, base::NetAddr addr)
      : fd_(std::move(fd)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(std::move(addr)) {}
  ~FdListener() override { (void)Close(); }

  base::Result<base::Conn> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrNetClosed;
      active_++;
    }
    base::Defer done([this] {
      std::lock_guard lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    });
    while (true) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (deadline_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              *deadline_ - std::chrono::steady_clock::now());
          if (left.count() <= 0) return ErrDeadlineExceeded;
          timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
        }
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("accept %s %s: %w", addr_.network, addr_.address, ErrnoErr(errno));
      }
      if (fds[1].revents) {
        uint64_t v;
        (void)!read(wake_.get(), &v, sizeof(v));  // a deadline change or a close
        std::lock_guard lock(mu_);
        if (closed_) return base::ErrNetClosed;
        continue;
      }
      if (n == 0) continue;  // the deadline is checked above
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int c = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return base::Errorf("accept %s %s: %w", addr_.network, addr_.address, ErrnoErr(errno));
      }
      // Connections block unless their user changes that.
      fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
      base::Conn conn;
      conn.fd = base::UniqueFd(c);
      conn.local = addr_;
      conn.remote = {addr_.network, addr_.network == "unix" && len <= sizeof(sa_family_t)
                                        ? std::string()
                                        : base::SockaddrString(&ss, len)};
      if (addr_.network == "unix") {
        ucred cr{};
        socklen_t crlen = sizeof(cr);
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &crlen) == 0)
          conn.cred = base::PeerCred{cr.pid, cr.uid, cr.gid};
      }
      return conn;
    }
  }

  base::NetAddr Addr() const override { return addr_; }

  base::Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Errorf("close %s %s: %w", addr_.network, addr_.address,
                                     base::ErrNetClosed);
    closed_ = true;
    Wake();
    cv_.wait(lock, [&] { return active_ == 0; });
    fd_.Reset();
    return {};
  }

  base::Error SetDeadline(std::optional<base::SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    deadline_ = deadline;
    Wake();
    return {};
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof(one));
  }

  base::UniqueFd fd_;
  base::UniqueFd wake_;
  base::NetAddr addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int active_ = 0;
  std::optional<base::SteadyTime> deadline_;
};

// The table of listeners the service manager handed over, read once.
struct InheritedTable {
  base::Error err;
  std::map<std::string, std::vector<base::ListenerPtr>, std::less<>> byName;
};

const InheritedTable& ReadInherited() {
  static const InheritedTable* table = [] {
    auto* t = new InheritedTable();
    char** names = nullptr;
    int n = sd_listen_fds_with_names(1, &names);
    if (n < 0) {
      t->err = ErrnoErr(-n);
      return t;
    }
    for (int i = 0; i < n; ++i) {
      int fd = SD_LISTEN_FDS_START + i;
      std::string name = names && names[i] ? names[i] : "unknown";
      auto l = FileListener(base::UniqueFd(fd));
      if (!l.ok()) {
        if (!t->err) t->err = base::Errorf("inherited socket %q: %w", name, l.error());
        continue;
      }
      t->byName[name].push_back(*l);
    }
    if (names) {
      for (int i = 0; i < n; ++i) free(names[i]);
      free(names);
    }
    return t;
  }();
  return *table;
}

}  // namespace

PipeFolders DefaultPipeFolders() {
  return {platform::RunDir() + "/pipes", std::string(kSystemPipeFolder)};
}

PipeFolders GetPipeFolders() {
  std::lock_guard lock(g_folders_mu);
  auto& slot = FoldersSlot();
  if (!slot) slot = DefaultPipeFolders();
  return *slot;
}

void SetPipeFolders(PipeFolders folders) {
  std::lock_guard lock(g_folders_mu);
  FoldersSlot() = std::move(folders);
}

bool IsNamedPipe(std::string_view address) { return !address.empty() && address[0] == '@'; }

ListenOption WithLogger(slog::Logger logger) {
  return {[logger](ListenOptions& o) {
    o.logger = logger;
    o.netwareOpts.push_back(netware::WithLogger(logger));
  }};
}

ListenOption WithPublic(bool public_socket) {
  return {[public_socket](ListenOptions& o) { o.public_socket = public_socket; }};
}

ListenOption WithOwnerOnly(bool owner_only) {
  return {[owner_only](ListenOptions& o) { o.owner_only = owner_only; }};
}

base::Result<Binding> ServerBinding(std::string_view address, const ListenOptions& options) {
  if (IsNamedPipe(address)) {
    netware::PipeConfig pc{GetPipeFolders().own, 0};
    KLEV_ASSIGN_OR_RETURN(std::string path, netware::PipePath(address, pc));
    return Binding{"pipe", path, static_cast<mode_t>(options.owner_only ? 0600 : 0666)};
  }
  return Binding{"unix", std::string(address),
                 static_cast<mode_t>(options.public_socket ? 0666 : 0600)};
}

base::Result<base::ListenerPtr> Listen(const base::Context& ctx, std::string_view address,
                                       std::vector<ListenOption> options) {
  ListenOptions o;
  o.logger = logware::Discard();
  o.netwareOpts.push_back(netware::WithLogger(logware::Discard()));
  for (const auto& opt : options) opt.apply(o);

  if (IsNamedPipe(address)) {
    auto b = ServerBinding(address, o);
    if (b.ok()) {
      std::string dir = b->path.substr(0, b->path.find_last_of('/'));
      KLEV_TRY(MakeFolders(dir));
    }
    // An invalid name fails inside the network ware, which logs it.
    std::vector<netware::ListenOption> nopts = o.netwareOpts;
    nopts.push_back(netware::WithPipeConfig(
        {GetPipeFolders().own, b.ok() ? b->mode : static_cast<mode_t>(0600)}));
    return WithPrivateUmask([&] { return netware::Listen(ctx, "pipe", address, nopts); });
  }

  KLEV_ASSIGN_OR_RETURN(
      base::ListenerPtr ln,
      WithPrivateUmask([&] { return netware::Listen(ctx, "unix", address, o.netwareOpts); }));
  mode_t mode = o.public_socket ? 0666 : 0600;
  slog::Logger log = o.logger.With(slog::String("addr", ln->Addr().address),
                                   slog::String("perms", base::Sprintf("0o%o", mode)));
  log.Debug("changing UNIX socket permissions ...");
  std::string path(address);
  if (chmod(path.c_str(), mode) != 0) {
    base::Error err = base::MakeError<base::PathError>("chmod", path, ErrnoErr(errno));
    (void)ln->Close();
    log.Error("failed changing UNIX socket permissions", logware::Error(err));
    return err;
  }
  log.Info("changed UNIX socket permissions");
  return ln;
}

base::Error Cleanup(std::string_view address) {
  if (IsNamedPipe(address)) return {};
  std::string path(address);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::MakeError<base::PathError>("lstat", path, ErrnoErr(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    return base::Errorf("refusing to remove %s: not a socket", path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::MakeError<base::PathError>("remove", path, ErrnoErr(errno));
  return {};
}

base::Result<std::string> ClientPath(std::string_view address) {
  if (!IsNamedPipe(address)) return std::string(address);
  PipeFolders f = GetPipeFolders();
  KLEV_ASSIGN_OR_RETURN(std::string own, netware::PipePath(address, netware::PipeConfig{f.own, 0}));
  struct stat st {};
  if (lstat(own.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return own;
  return netware::PipePath(address, netware::PipeConfig{f.system, 0});
}

bool TrustedServerUID(uid_t uid) { return uid == 0 || uid == getuid() || uid == geteuid(); }

// How long a client waits for room in a server's full queue of
// connections: a connect flood by another user fills it for moments.
constexpr std::chrono::seconds kFullQueueWait{2};

namespace {

// CheckServer, giving the connection it made (none when the server does not
// answer) and whether it had to wait for room in the queue.
base::Result<base::UniqueFd> checkServer(const std::string& path, bool* waited) {
  auto fd = base::DialUnix(path, kFullQueueWait, waited);
  if (!fd.ok()) {
    // A queue that stayed full fails here, clearly; a server that is not
    // running shows as the calls' error.
    if (const auto* e = base::As<base::ErrnoError>(fd.error()); e && e->errnum() == EAGAIN)
      return fd.error();
    return base::UniqueFd();
  }
  ucred cr{};
  socklen_t len = sizeof(cr);
  if (getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
    return base::Errorf("failed reading the credentials of the server at %s: %w", path,
                        ErrnoErr(errno));
  if (!TrustedServerUID(cr.uid))
    return base::Errorf(
        "refusing to connect to %s: the server runs as uid %d, neither root nor this user (uid %d)",
        path, static_cast<int64_t>(cr.uid), static_cast<int64_t>(getuid()));
  return fd;
}

}  // namespace

base::Error CheckServer(const std::string& path) {
  auto fd = checkServer(path, nullptr);
  return fd.ok() ? base::Error() : fd.error();
}

base::Result<std::shared_ptr<grpc::Channel>> NewClient(
    std::string_view address, std::shared_ptr<grpc::ChannelCredentials> credentials,
    const grpc::ChannelArguments& args) {
  using namespace std::chrono_literals;
  KLEV_ASSIGN_OR_RETURN(std::string path, ClientPath(address));
  auto deadline = std::chrono::steady_clock::now() + kFullQueueWait;
  bool waited = false;
  KLEV_ASSIGN_OR_RETURN(base::UniqueFd conn, checkServer(path, &waited));
  if (!credentials) return base::New("no channel credentials given");
  if (!waited) {
    auto ch = grpc::CreateCustomChannel("unix:" + path, credentials, args);
    if (!ch) return base::Errorf("failed creating a client for %s", path);
    if (!conn) return ch;  // not running: the calls report it
    conn.Reset();
    // The runtime's dialer takes a full queue (EAGAIN) for a connect in
    // progress and loses that connection ("recvmsg: Invalid argument"):
    // when a connect flood began after the check, this client waits for
    // room itself.
    if (ch->WaitForConnected(std::chrono::system_clock::now() + 500ms)) return ch;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto fd = base::DialUnix(path, std::max<std::chrono::milliseconds>(left, 500ms));
    if (!fd.ok()) return fd.error();
    conn = std::move(*fd);
  }
  // The queue is being filled (another user's connect flood): the
  // runtime's own dials would meet it full again, so the connection this
  // client waited for carries its calls, plain as on every local socket,
  // for as long as it lasts.
  fcntl(conn.get(), F_SETFL, fcntl(conn.get(), F_GETFL) | O_NONBLOCK);
  auto ch = grpc::CreateCustomInsecureChannelFromFd("unix:" + path, conn.Release(), args);
  if (!ch) return base::Errorf("failed creating a client for %s", path);
  return ch;
}

base::Result<std::shared_ptr<DeadlineListener>> FileListener(base::UniqueFd fd) {
  if (!fd) return base::New("no socket");
  int r = sd_is_socket(fd.get(), AF_UNSPEC, SOCK_STREAM, 1);
  if (r < 0) return ErrnoErr(-r);
  if (r == 0) return base::New("not a listening stream socket");
  fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  std::string network = ss.ss_family == AF_UNIX ? "unix" : "tcp";
  base::NetAddr addr{network, base::SockaddrString(&ss, len)};
  return std::shared_ptr<DeadlineListener>(std::make_shared<FdListener>(std::move(fd), addr));
}

base::Result<InheritedResult> Inherited(std::string_view name) {
  const InheritedTable& t = ReadInherited();
  if (t.err) return base::Errorf("failed reading inherited sockets: %w", t.err);
  auto it = t.byName.find(name);
  if (it == t.byName.end() || it->second.empty()) return InheritedResult{};
  if (it->second.size() > 1)
    return base::Errorf("expected at most one inherited socket named %q, got %d", name,
                        static_cast<int64_t>(it->second.size()));
  return InheritedResult{it->second.front(), true};
}

int Drain(const base::ListenerPtr& listener) {
  auto* dl = dynamic_cast<DeadlineListener*>(listener.get());
  if (!dl) return 0;
  if (dl->SetDeadline(std::chrono::steady_clock::now() + kDrainTimeout)) return 0;
  int n = 0;
  while (true) {
    auto c = dl->Accept();
    if (!c.ok()) break;
    ++n;  // closed as it goes out of scope
  }
  (void)dl->SetDeadline(std::nullopt);
  return n;
}

}  // namespace klev::localsocket
