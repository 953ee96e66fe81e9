// The local transports' one address rule, and listening and dialling by it.
//
// An address that begins with "@" names a pipe: the UNIX-domain socket
// "<pipe folder>/<name>". A server binds it in its own pipe folder
// (<RunDir>/pipes, owned by the server's user: 0755 for root, 0700 for any
// other, whose pipes only it and root dial) with mode 0666,
// since every pipe grants authenticated users read and write, unless
// WithOwnerOnly asks for 0600. A client takes the socket from its own pipe
// folder when one exists there, else from the system user's
// (/run/Kestrilon/pipes), so a user's command reaches the root service.
// Any other address is a socket path used as it stands: mode 0600, or 0666
// with WithPublic.
//
// A client talks only to a server that runs as root or as the client's own
// user: NewClient reads the server's uid from the socket (SO_PEERCRED)
// before anything is sent, and refuses any other.
//
//   localsocket::Cleanup(path);
//   KLEV_ASSIGN_OR_RETURN(auto ln, localsocket::Listen(ctx, "@klev-agent-ipc",
//                                                      {localsocket::WithLogger(log)}));
//   KLEV_ASSIGN_OR_RETURN(auto ch, localsocket::NewClient("@klev-agent-ipc",
//                                                         grpc::InsecureChannelCredentials()));
//
// The namespace is localsocket, not socket: klev::socket would hide POSIX
// socket() inside klev. Every call is safe from any thread; the pipe folders
// are a process-wide setting read under a lock.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "slog/logger.h"
#include "vistrolix/netware/netware.h"

namespace klev::localsocket {

// The system user's pipe folder.
inline constexpr std::string_view kSystemPipeFolder = "/run/Kestrilon/pipes";
// How long Drain accepts waiting connections.
inline constexpr std::chrono::milliseconds kDrainTimeout{250};

// Where "@" addresses live. Both are settings so that tests use temporary
// folders.
struct PipeFolders {
  std::string own;     // the process's own: <RunDir>/pipes
  std::string system;  // the system user's: /run/Kestrilon/pipes
};
PipeFolders DefaultPipeFolders();
PipeFolders GetPipeFolders();
void SetPipeFolders(PipeFolders folders);

// Non-empty and beginning with "@".
bool IsNamedPipe(std::string_view address);

struct ListenOptions {
  slog::Logger logger;  // discards every record unless WithLogger sets one
  bool public_socket = false;
  bool owner_only = false;
  std::vector<netware::ListenOption> netwareOpts;
};

struct ListenOption {
  std::function<void(ListenOptions&)> apply;
};

// Sets the logger for the binder's records and the network ware's.
ListenOption WithLogger(slog::Logger logger);
// A socket path gets mode 0666 instead of 0600; pipes are unaffected.
ListenOption WithPublic(bool public_socket);
// A pipe gets mode 0600 instead of 0666 (the SSH agent, the reloader).
ListenOption WithOwnerOnly(bool owner_only);

// Where and how Listen binds an address.
struct Binding {
  std::string network;  // "pipe" or "unix"
  std::string path;     // the socket file
  mode_t mode = 0600;
};
base::Result<Binding> ServerBinding(std::string_view address, const ListenOptions& options);

// Binds the address. The socket stays owner-only from bind until its mode
// is set. Closing the listener stops accepting and removes the socket file.
base::Result<base::ListenerPtr> Listen(const base::Context& ctx, std::string_view address,
                                       std::vector<ListenOption> options = {});

// Removes a stale socket file before listening: nothing for a pipe address
// (Listen replaces a pipe's stale socket itself), success for a missing
// file, and an error for anything that is not a socket, which is never
// removed.
base::Error Cleanup(std::string_view address);

// The socket a client dials for the address.
base::Result<std::string> ClientPath(std::string_view address);

// The uid a server must run as for this process to talk to it: root, or
// the process's own user.
bool TrustedServerUID(uid_t uid);

// Checks the server at path: when it answers, its uid must be trusted; a
// server that does not answer is no error (the calls fail later), but one
// whose queue of connections stays full for 2 s is.
base::Error CheckServer(const std::string& path);

// A gRPC client connection to the address ("unix:" plus the client path),
// after CheckServer. When the server answers, the connection is made before
// this returns, waiting up to about 2 s in all for room in a full queue of
// connections (another user's connect flood) and failing clearly after;
// else the runtime makes it on the first call, which reports the error.
// A client that had to wait for room keeps the connection it got, which is
// not made again once it ends: the runtime's dials would meet the full
// queue.
base::Result<std::shared_ptr<grpc::Channel>> NewClient(
    std::string_view address, std::shared_ptr<grpc::ChannelCredentials> credentials,
    const grpc::ChannelArguments& args = {});

// A listener that can take an accept deadline.
class DeadlineListener : public base::Listener {
 public:
  // Accept fails with ErrDeadlineExceeded once the deadline passed; none
  // clears it.
  virtual base::Error SetDeadline(std::optional<base::SteadyTime> deadline) = 0;
};

inline const base::Error ErrDeadlineExceeded = base::New("i/o timeout");

// A listener over a listening stream socket the process was given (by the
// service manager or a test). Closing it closes the socket and never
// removes its file. Connections of UNIX sockets carry the caller's
// credentials.
base::Result<std::shared_ptr<DeadlineListener>> FileListener(base::UniqueFd fd);

// The listener the service manager handed over under the name (socket
// activation, read once per process): found false when there is none.
struct InheritedResult {
  base::ListenerPtr listener;
  bool found = false;
};
base::Result<InheritedResult> Inherited(std::string_view name);

// Accepts and closes the connections already waiting on the listener, for
// at most kDrainTimeout; 0 for a listener that takes no deadline.
int Drain(const base::ListenerPtr& listener);

}  // namespace klev::localsocket
