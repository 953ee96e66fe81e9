/*
 * Exercises the local transports over real sockets in temporary folders, from binding and file
 * modes to the uid checks made by client and server. The fixture redirects the process-wide pipe
 * folders, so that Listen, ClientPath and NewClient resolve "@" addresses below one test's own
 * directory. In the call tests a listener goes to Served, which answers on a thread of its own,
 * and a C++ or Python client reads back the caller id the server accepted. Several expectations
 * hold just for a run as root, such as switching to a second user, the 0755 pipe folder and the
 * "uid 0" in the refusal.
 */
#include "internal/socket/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/ipcmeta/ipcmeta.h"
#include "internal/platform/platform_testing.h"
#include "internal/stdioconn/stdioconn.h"
#include "internal/windows/securityid/securityid.h"
#include "pkg/ipc/ipc.h"
#include "rpc/corvane/service.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/grpcware/testlog.h"
#include "internal/testenv/paths.h"

namespace klev::localsocket {
namespace {

using namespace std::chrono_literals;
using platform::testing::Output;
using platform::testing::TempDir;
using platform::testing::TestUser;

// Answers GetDefaultPath with what CallerID makes of the call.
class CallerEcho final : public corvane::UnimplementedAgentIPCServer {
 public:
  grpc::Status GetDefaultPath(grpc::ServerContext* sc, const ::corvane::GetDefaultPathRequest*,
                              ::corvane::GetDefaultPathResponse* resp) override {
    resp->set_path(ipcmeta::CallerID(sc).value_or("<none>"));
    return grpc::Status::OK;
  }
};

// A gRPC server of CallerEcho on a listener until the object goes.
class Served {
 public:
  // The thread starts last because it reads ctx_, ln_ and server_ through this; all three must be
  // set by then.
  explicit Served(base::ListenerPtr ln) : ln_(std::move(ln)) {
    grpc::ServerBuilder b;
    corvane::RegisterAgentIPCServer(b, &svc_);
    server_ = grpcware::Server::Build(b);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    thread_ = std::thread([this] { err_ = grpcware::Serve(ctx_, ln_, *server_); });
  }
  ~Served() { Stop(); }
  // May be called again, or after Join: a thread already joined is skipped and the stored result
  // returned. The destructor relies on this.
  base::Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return err_;
  }
  // Waits for Serve to return by itself.
  base::Error Join() {
    // Nothing is cancelled here, so this blocks until the listener itself ends the serving. The
    // caller must first have done what closes it.
    thread_.join();
    return err_;
  }

 private:
  // Members go in reverse order, so the server is destroyed before the listener and the service it
  // was built on.
  CallerEcho svc_;
  base::ListenerPtr ln_;
  std::unique_ptr<grpcware::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  // Written by the serving thread and read after join, which orders the two without a lock.
  base::Error err_;
};

// Returns the path in the reply, or "code=" with the numeric gRPC status, such as "code=14" for
// UNAVAILABLE. Caller ids stored in ctx travel as call metadata.
std::string Call(corvane::AgentIPCClient& client, const base::Context& ctx = base::Background()) {
  grpc::ClientContext cc;
  // Bounds the call, so a server that never answers fails the test instead of hanging it.
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  ipcmeta::AttachOutgoing(ctx, &cc);
  ::corvane::GetDefaultPathResponse resp;
  auto st = client.GetDefaultPath(&cc, {}, &resp);
  if (!st.ok()) return "code=" + std::to_string(st.error_code());
  return resp.path();
}

// Returns 0 when the file is missing, which the tests use as their sign of absence. lstat looks at
// a link itself, and the mask drops the file type: a socket's 0140666 becomes 0666.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LocalSocketTest : public ::testing::Test {
 protected:
  // The directory is opened to 0755 because the tests with a second user must pass through it to
  // reach the sockets.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    // Neither folder is created here. Listen makes its own one, and ClientPath can name the system
    // one without its existing.
    SetPipeFolders({dir_.Path("own/pipes"), dir_.Path("system/pipes")});
  }
  // The folders are a process-wide setting, so without this a later test would still resolve pipes
  // into this test's directory.
  void TearDown() override { SetPipeFolders(DefaultPipeFolders()); }
  TempDir dir_;
};

// Each row binds one address and compares the file, its mode and the log records. The rows with
// "@" inside a file name show that just a leading "@" makes a pipe.
TEST_F(LocalSocketTest, AddressTable) {
  struct Case {
    std::string address;
    std::vector<ListenOption> options;
    std::string path;  // empty: Listen fails
    mode_t mode;
    std::string perms;  // the "perms" record; empty: none
  } cases[] = {
      {"@klev-agent-ipc", {}, dir_.Path("own/pipes/klev-agent-ipc"), 0666, ""},
      {"@klev-agent-ipc", {WithPublic(true)}, dir_.Path("own/pipes/klev-agent-ipc"), 0666, ""},
      {"@klev-agent-ssh", {WithOwnerOnly(true)}, dir_.Path("own/pipes/klev-agent-ssh"), 0600, ""},
      {dir_.Path("a@b.sock"), {}, dir_.Path("a@b.sock"), 0600, "0o600"},
      {dir_.Path("a@b.sock"), {WithPublic(true)}, dir_.Path("a@b.sock"), 0666, "0o666"},
      {"@", {}, "", 0, ""},
      {"@a/b", {}, "", 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh capture for each row, so the counts of one record below are not mixed with those of
    // earlier rows.
    auto cap = std::make_shared<grpcware::testing::Capture>();
    auto opts = c.options;
    opts.push_back(WithLogger(slog::Logger(cap)));
    ::umask(0);  // the socket is owner-only until its mode is set, whatever the umask
    // The umask goes back to 022 straight after the call, before an ASSERT could leave the
    // function with 0 still set for the whole process.
    auto ln = Listen(base::Background(), c.address, opts);
    ::umask(022);
    // An empty pipe name and one with a slash must both be refused, with one "failed binding"
    // record; nothing was bound, so the remaining checks are skipped.
    if (c.path.empty()) {
      ASSERT_FALSE(ln.ok());
      EXPECT_NE(ln.error().Message().find("invalid pipe name"), std::string::npos)
          << ln.error().Message();
      EXPECT_EQ(cap->Named("failed binding").size(), 1u);
      continue;
    }
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    EXPECT_EQ(ModeOf(c.path), c.mode);
    auto changed = cap->Named("changed UNIX socket permissions");
    // An empty perms marks the pipe rows: they log no change of mode, and are where the pipe
    // folder itself can be checked.
    if (c.perms.empty()) {
      EXPECT_TRUE(changed.empty());
      EXPECT_EQ(ModeOf(dir_.Path("own/pipes")), 0755u);
    } else {
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0].Get("perms"), c.perms);
      EXPECT_EQ(changed[0].Get("addr"), c.path);
      EXPECT_EQ(cap->Named("changing UNIX socket permissions ...").size(), 1u);
    }
    // Must run while the listener is open: for a pipe, the client picks its own folder because the
    // socket exists there, and would otherwise get the system path.
    EXPECT_EQ(*ClientPath(c.address), c.path);
    (void)(*ln)->Close();
    EXPECT_EQ(ModeOf(c.path), 0u) << "closing removes the socket file";
  }
  auto b = ServerBinding(dir_.Path("x@y"), {});
  EXPECT_EQ(b->network, "unix");
  EXPECT_EQ(ServerBinding("@klev-agent-ipc", {})->network, "pipe");
}

TEST_F(LocalSocketTest, ClientPrefersItsOwnFolderThenTheSystems) {
  // No socket exists in either folder yet, so the system path is the fallback and not proof of a
  // server.
  EXPECT_EQ(*ClientPath("@klev-agent-ipc"), dir_.Path("system/pipes/klev-agent-ipc"));
  auto ln = Listen(base::Background(), "@klev-agent-ipc");
  ASSERT_TRUE(ln.ok());
  // The same address now resolves differently, since Listen has put a socket into the process's
  // own folder.
  EXPECT_EQ(*ClientPath("@klev-agent-ipc"), dir_.Path("own/pipes/klev-agent-ipc"));
  EXPECT_FALSE(ClientPath("@").ok());
  (void)(*ln)->Close();
  // A client made while nothing listens connects once a server comes.
  auto client = ipc::NewClient("@klev-agent-ipc");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Making the client succeeded with no server there; the failure shows up on the call, where 14
  // is gRPC's UNAVAILABLE.
  EXPECT_EQ(Call(**client), "code=14") << "unavailable while no server runs";
}

TEST_F(LocalSocketTest, CleanupRemovesOnlySockets) {
  EXPECT_TRUE(Cleanup("@klev-agent-ipc").ok());
  EXPECT_TRUE(Cleanup(dir_.Path("missing.sock")).ok());
  std::string sock = dir_.Path("stale.sock");
  {
    // The descriptor closes at the end of the block while the bound file stays on disk, which is
    // how a server that died leaves a stale socket.
    auto fd = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  }
  EXPECT_TRUE(Cleanup(sock).ok());
  EXPECT_EQ(ModeOf(sock), 0u);
  std::string file = dir_.Path("not-a-socket");
  std::ofstream(file) << "keep";
  auto err = Cleanup(file);
  // An Error converts to true when it holds a failure, the opposite of ok().
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to remove " + file + ": not a socket");
  EXPECT_NE(ModeOf(file), 0u) << "never deleted";
  ::symlink(file.c_str(), dir_.Path("link").c_str());
  // The link leads to a regular file, so Cleanup must refuse whether it judges the link or its
  // target.
  EXPECT_TRUE(Cleanup(dir_.Path("link")));
}

TEST_F(LocalSocketTest, CallOverPipeWithCallerID) {
  auto ln = Listen(base::Background(), "@klev-agent-ipc");
  ASSERT_TRUE(ln.ok());
  Served served(*ln);
  auto client = ipc::NewClient("@klev-agent-ipc");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  std::string me = securityid::FromUID(::getuid()).String();
  EXPECT_EQ(Call(**client), "<none>");
  // An empty id counts the same as none sent.
  EXPECT_EQ(Call(**client, ipcmeta::WithCallerID(base::Background(), "")), "<none>");
  EXPECT_EQ(Call(**client, ipcmeta::WithCallerID(base::Background(), me)), me);
  std::string lower = me;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // The comparison with the caller's own id ignores case, yet the id comes back as it was sent,
  // not normalised.
  EXPECT_EQ(Call(**client, ipcmeta::WithCallerID(base::Background(), lower)), lower);
  // A foreign id does not fail the call; the server just treats the caller as unnamed.
  EXPECT_EQ(Call(**client, ipcmeta::WithCallerID(base::Background(), "S-1-22-1-4242")), "<none>");
  // The first value counts.
  auto two = ipcmeta::WithCallerID(ipcmeta::WithCallerID(base::Background(), "S-1-22-1-4242"), me);
  EXPECT_EQ(ipcmeta::OutgoingMetadata(two).size(), 2u);
  EXPECT_EQ(Call(**client, two), "<none>");
}

TEST_F(LocalSocketTest, GRPCOverStdioSocketpairThroughServe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // One end serves for both reading and writing. It is duplicated because each UniqueFd closes its
  // own descriptor, and a shared number would be closed twice.
  auto conn = stdioconn::New(base::UniqueFd(sv[0]), base::UniqueFd(::dup(sv[0])));
  auto ln = stdioconn::Listen(conn);
  Served served(ln);
  {
    // The channel takes over sv[1]. When the channel and client go at the end of this block, the
    // socket closes, which is what ends the serving awaited by Join.
    auto channel = grpc::CreateInsecureChannelFromFd("stdio", sv[1]);
    auto client = corvane::NewAgentIPCClient(channel);
    std::string me = securityid::FromUID(::getuid()).String();
    EXPECT_EQ(Call(*client, ipcmeta::WithCallerID(base::Background(), me)), "<none>")
        << "a transport that names no caller";
  }
  // The client went away: serving ends with the closed listener.
  base::Error err = served.Join();
  EXPECT_TRUE(base::Is(err, base::ErrNetClosed)) << err.Message();
}

TEST_F(LocalSocketTest, DrainWaitingConnections) {
  std::string path = dir_.Path("drain.sock");
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(::listen(fd.get(), 16), 0);
  auto ln = FileListener(std::move(fd));
  ASSERT_TRUE(ln.ok());
  std::vector<base::UniqueFd> clients;
  // Connecting to a UNIX socket completes once the connection is queued, so all three wait here
  // without anyone accepting them.
  for (int i = 0; i < 3; ++i) clients.push_back(*base::DialUnix(path));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Drain(*ln), 3);
  // Drain does not stop at an empty queue: after the third connection its next accept waits until
  // the 250 ms deadline passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDrainTimeout);
  for (auto& c : clients) {
    char b;
    EXPECT_EQ(::read(c.get(), &b, 1), 0) << "closed by the drain";
  }
  // The deadline is cleared: a later connection is accepted after it.
  std::this_thread::sleep_for(300ms);
  // The 300 ms pause outlasts the 250 ms deadline, so an accept still bound by it would fail here.
  auto late = base::DialUnix(path);
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->cred.has_value());
  EXPECT_EQ(c->cred->uid, ::getuid());
  EXPECT_TRUE((*ln)->Close().ok());
  EXPECT_NE(ModeOf(path), 0u) << "a given socket's file stays";

  // A listener made by Listen takes no deadline: nothing is drained.
  auto own = Listen(base::Background(), dir_.Path("own.sock"));
  ASSERT_TRUE(own.ok());
  auto waiting = base::DialUnix(dir_.Path("own.sock"));
  // The zero also means that nothing was taken: the accept below still finds the waiting
  // connection.
  EXPECT_EQ(Drain(*own), 0);
  EXPECT_TRUE((*own)->Accept().ok());
  (void)(*own)->Close();
}

// A server whose queue of connections is full (a connect flood by another
// user) and that takes one connection every 300 ms, each into its gRPC
// server: a client made now waits for room instead of failing at once.
TEST_F(LocalSocketTest, AClientRidesOutAFullQueueOfConnections) {
  std::string path = dir_.Path("full.sock");
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  // The smallest backlog, so that few connections fill the queue. The loop below goes on until the
  // kernel refuses and assumes no count.
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  std::vector<base::UniqueFd> flood;
  while (true) {
    // Non-blocking, since a blocking connect to a full UNIX queue would wait for room; this one
    // fails at once with EAGAIN, which ends the loop.
    base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    flood.push_back(std::move(c));
  }
  // Confirms that the queue is really full before the slow server starts; otherwise the client
  // below might connect without waiting and prove nothing.
  auto busy = base::DialUnix(path, 100ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "dial unix " + path +
                                        ": the server's queue of connections stayed full for "
                                        "100ms: resource temporarily unavailable");

  CallerEcho svc;
  grpc::ServerBuilder b;
  corvane::RegisterAgentIPCServer(b, &svc);
  // The server has no listening port of its own. Its connections come from the thread below, which
  // hands it accepted descriptors.
  auto server = b.BuildAndStart();
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    while (!stop) {
      std::this_thread::sleep_for(300ms);
      // A poll with no timeout keeps the thread out of a blocking accept, so it sees stop after at
      // most about one sleep.
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      // gRPC needs a non-blocking descriptor and owns it once it is added to the server. The
      // flood's connections were queued first, so they are taken before the client's.
      int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) grpc::AddInsecureChannelFromFd(server.get(), c);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto client = ipc::NewClient(path);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(Call(**client), "<none>") << "connected while the queue was full";
  // Leaves room above the roughly 2 s that NewClient may wait, while still catching a client that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  stop = true;
  // The thread uses both server and fd, so it must end before the server shuts down and either
  // goes out of scope.
  slow.join();
  // A deadline of now keeps the shutdown from waiting on calls or connections still open.
  server->Shutdown(std::chrono::system_clock::now());
}

// Runs a program under socket activation and makes the first connection, which starts it. Returns
// the program's output, preceded by "answer=hi" when two bytes came back over that connection.
Output RunActivated(const std::vector<std::string>& args, const std::string& connect_to) {
  int out = -1;
  pid_t pid = platform::testing::Spawn(args, &out, true);
  // systemd-socket-activate starts the program on the first connection.
  base::Result<base::UniqueFd> c = base::New("not yet");
  // The activator needs time to bind its socket, so the dial is repeated up to 200 times with 10
  // ms pauses, about 2 s in all.
  for (int i = 0; i < 200 && !c.ok(); ++i) {
    c = base::DialUnix(connect_to);
    if (!c.ok()) std::this_thread::sleep_for(10ms);
  }
  Output o;
  if (c.ok()) {
    char buf[2];
    pollfd p{c->get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0 && ::read(c->get(), buf, 2) == 2) o.out = "answer=hi\n";
  }
  // The output is read before the wait for the process; a child blocked on a full pipe would
  // otherwise never exit.
  o.out += platform::testing::ReadAll(out);
  ::waitpid(pid, &o.status, 0);
  return o;
}

TEST_F(LocalSocketTest, InheritedFromSocketActivation) {
  std::string a = dir_.Path("pkcs11.sock"), b = dir_.Path("second.sock");
  // The name given to the activator matches the one the probe asks for. The socket file is removed
  // afterwards so that the next activator can bind the same path.
  Output found = RunActivated({"systemd-socket-activate", "-l", a, "--fdname=pkcs11",
                               KLEV_INHERITED_PROBE, "pkcs11"}, a);
  EXPECT_NE(found.out.find("found=1\naddr=" + a + "\nsame=1\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("answer=hi"), std::string::npos) << found.out;
  ::unlink(a.c_str());

  // A socket was handed over, but under another name, which counts as not found and not as an
  // error.
  Output other = RunActivated({"systemd-socket-activate", "-l", a, "--fdname=ssh",
                               KLEV_INHERITED_PROBE, "pkcs11"}, a);
  EXPECT_NE(other.out.find("found=0"), std::string::npos) << other.out;
  ::unlink(a.c_str());

  // Two sockets share the name, so the choice would be ambiguous and the lookup must fail instead
  // of taking the first.
  Output twice = RunActivated({"systemd-socket-activate", "-l", a, "-l", b,
                               "--fdname=pkcs11:pkcs11", KLEV_INHERITED_PROBE, "pkcs11"}, a);
  EXPECT_NE(twice.out.find("error=expected at most one inherited socket named \"pkcs11\", got 2"),
            std::string::npos) << twice.out;

  // Run without an activator, so no sockets are inherited at all.
  Output none = platform::testing::Run({KLEV_INHERITED_PROBE, "pkcs11"});
  EXPECT_EQ(none.out, "found=0\n");
}

// Python's gRPC as the client, as root and as a second user.
class PeerTest : public LocalSocketTest {
 protected:
  // The base SetUp goes first because it opens the directory that the script is written into and
  // that the second user must reach.
  void SetUp() override {
    LocalSocketTest::SetUp();
    script_ = dir_.Path("client.py");
    // Messages pass as raw bytes: an empty request is a valid protobuf message, and the reply is
    // one tag byte, one length byte and the text. For "S-1-5-18" r[1] is 8, so r[2:10] is the id.
    // One length byte is enough for texts under 128 bytes.
    std::ofstream(script_) << R"py(import sys, grpc
target, caller = sys.argv[1], sys.argv[2]
call = grpc.insecure_channel(target).unary_unary(
    '/corvane.AgentIPC/GetDefaultPath',
    request_serializer=lambda b: b, response_deserializer=lambda b: b)
md = [('x-klev-agent-caller-id', caller)] if caller else []
try:
    r = call(b'', metadata=md, timeout=10)
    print('path=' + r[2:2 + r[1]].decode())
except grpc.RpcError as e:
    print('code=' + e.code().name)
)py";
    ::chmod(script_.c_str(), 0644);
  }
  // The prefix is put before the interpreter, so {} runs the client as this process's user and a
  // runuser prefix as the second one.
  std::string Py(const std::vector<std::string>& prefix, const std::string& target,
                 const std::string& caller) {
    auto args = prefix;
    for (const auto& a : std::vector<std::string>{"/usr/bin/python3", script_, target, caller})
      args.push_back(a);
    return platform::testing::Run(args).out;
  }
  std::string script_;
};

TEST_F(PeerTest, ModesAndForgedCallerIDs) {
  TestUser user;
  std::vector<std::string> as_user = {"runuser", "-u", user.name(), "--"};
  std::string user_sid = securityid::FromUID(user.uid()).String();

  auto pipe = Listen(base::Background(), "@klev-agent-ipc");
  ASSERT_TRUE(pipe.ok());
  Served on_pipe(*pipe);
  std::string target = "unix:" + *ClientPath("@klev-agent-ipc");
  // Root may claim the system's id, S-1-5-18; the next check sends the same claim from the second
  // user and must lose it.
  EXPECT_EQ(Py({}, target, "S-1-5-18"), "path=S-1-5-18\n");
  EXPECT_EQ(Py(as_user, target, "S-1-5-18"), "path=<none>\n") << "a forged id";
  EXPECT_EQ(Py(as_user, target, user_sid), "path=" + user_sid + "\n");
  EXPECT_EQ(Py(as_user, target, ""), "path=<none>\n");

  auto priv = Listen(base::Background(), dir_.Path("private.sock"));
  ASSERT_TRUE(priv.ok());
  Served on_private(*priv);
  // With mode 0600 the connect itself fails, so the client sees UNAVAILABLE and the server never
  // sees a call. Root's call below shows that the server was up.
  EXPECT_EQ(Py(as_user, "unix:" + dir_.Path("private.sock"), user_sid), "code=UNAVAILABLE\n");
  EXPECT_EQ(Py({}, "unix:" + dir_.Path("private.sock"), ""), "path=<none>\n");

  auto pub = Listen(base::Background(), dir_.Path("public.sock"), {WithPublic(true)});
  ASSERT_TRUE(pub.ok());
  Served on_public(*pub);
  // Opening the socket to all users does not weaken the identity: the id is accepted here because
  // it matches the connecting uid.
  EXPECT_EQ(Py(as_user, "unix:" + dir_.Path("public.sock"), user_sid), "path=" + user_sid + "\n");

  auto owner = Listen(base::Background(), "@klev-agent-ssh", {WithOwnerOnly(true)});
  ASSERT_TRUE(owner.ok());
  Served on_owner(*owner);
  // The folder can still be entered by this user, as the first pipe showed, so it is the socket's
  // own mode that stops the connection.
  EXPECT_EQ(Py(as_user, "unix:" + *ClientPath("@klev-agent-ssh"), user_sid), "code=UNAVAILABLE\n");
}

// The pipe folder and the parents Listen makes for it: reachable by every
// user when root makes them, its own user's alone otherwise.
TEST(PipeFolder, ModesByWhoMakesIt) {
  TempDir bin, dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string probe = platform::testing::InstallForAll(KLEV_INHERITED_PROBE, bin);
  TestUser user;
  // The second user cannot create anything in the test's directory, so it gets a base folder of
  // its own. Root's base does not exist yet and has to be made along with the rest.
  ASSERT_EQ(::mkdir(dir.Path("user").c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.Path("user").c_str(), user.uid(), 0), 0);
  // A strict umask, as a service may have.
  std::vector<std::string> strict = {"sh", "-c", "umask 077; exec \"$@\"", "sh"};
  struct Case {
    const char* who;
    std::vector<std::string> prefix;
    std::string base;
    // Under umask 077 a plain mkdir with 0755 yields 0700, so the 0755 expected for root shows
    // that the mode does not depend on the umask.
    unsigned mode;
  } cases[] = {
      {"root", {}, dir.Path("root"), 0755},
      {"a user", {"runuser", "-u", user.name(), "--"}, dir.Path("user"), 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::string> argv = c.prefix;
    // The shell sets the umask and then becomes the probe. The last "sh" of the prefix fills $0,
    // so "$@" starts with the probe's path.
    argv.insert(argv.end(), strict.begin(), strict.end());
    argv.insert(argv.end(), {probe, "--listen", "@probe", c.base + "/Kestrilon/pipes"});
    EXPECT_EQ(platform::testing::Run(argv).out, "listen=ok\n");
    for (const std::string& folder : {c.base + "/Kestrilon", c.base + "/Kestrilon/pipes"})
      EXPECT_EQ(ModeOf(folder), c.mode) << folder;
  }
}

TEST_F(PeerTest, ClientRefusesAServerOfAnotherUser) {
  TestUser user;
  // The folder is given to the second user so that its server can bind there; a group of -1 leaves
  // the group unchanged.
  std::string home = dir_.Path("theirs");
  ::mkdir(home.c_str(), 0755);
  ::chown(home.c_str(), user.uid(), static_cast<gid_t>(-1));
  std::string path = home + "/agent.sock";
  int out = -1;
  // This server listens but never accepts. The client can still judge it, since the kernel offers
  // the peer's uid as soon as the connection is queued.
  pid_t pid = platform::testing::Spawn(
      // setpriv runs the server in its own process, which the kill ends.
      {"setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=65534", "--clear-groups",
       "/usr/bin/python3", "-c",
       "import socket, sys, time\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "s.bind(sys.argv[1]); s.listen()\n"
       "print('ready', flush=True); time.sleep(30)\n",
       path},
      &out);
  // The six bytes of "ready" and its newline are printed after listen, so the client cannot dial
  // before the socket takes connections.
  std::string ready;
  char ch;
  while (ready.size() < 6 && ::read(out, &ch, 1) == 1) ready += ch;
  ASSERT_EQ(ready, "ready\n");
  // The result is checked after the server is killed and reaped, so a failing ASSERT cannot leave
  // the process behind.
  auto client = ipc::NewClient(path);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(),
            "refusing to connect to " + path + ": the server runs as uid " +
                std::to_string(user.uid()) + ", neither root nor this user (uid 0)");
}

}  // namespace
}  // namespace klev::localsocket
