// The agent's local IPC server: the AgentIPC service, the log stream and
// server reflection on one gRPC server over a local socket.
//
// The server exists before the agent: the boot creates it, runs Serve as a
// task, may block in WaitBootstrap for a client's bootstrap parameters, and
// hands the agent over with SetAgent once it is built. Until then the calls
// that need the agent answer FailedPrecondition "agent is not ready".
//
//   auto ipc = ipcsrv::Service::New(permanent_id, logger, broadcaster, logs, deps);
//   localsocket::Cleanup(address);
//   group.Go([&](const base::Context& c) { return ipc->Serve(c, address); });
//   ...
//   ipc->SetAgent(agent);
//
// Every local user may connect (the socket is 0666); each call is
// authorised by the uid the socket reports for the caller at accept.
// Administrators (root and the agent's own user) may do everything; other
// users see the hardware-attested endpoints and those of their own session
// runtimes, may sign and renew only with their own endpoints, get
// configurations without hook commands, and may not control the agent.
// Who may call which method, and what the others are shown, is the table
// of access.h, which the method bodies consult.
//
// All methods are safe from any thread. SetAgent, SetSSHAgent and
// RegisterUsersFromSessions may be called while calls are served.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "crypto/tlsutil/tls.h"
#include "internal/ipcsrv/queue.h"
#include "memslog/memslog.h"
#include "pkg/agent/interface.h"
#include "rpc/corvane/service.h"
#include "slog/logger.h"

namespace klev::ipcsrv {

// An id, name or path a caller sent, as the server's error texts quote
// it: whole up to kQuotedBytes bytes, else cut at a character boundary and
// ended with "…", so that an answer fits a client's metadata limit
// whatever the request held.
inline constexpr size_t kQuotedBytes = 256;
std::string Quotable(std::string_view text);

using EventPtr = std::shared_ptr<const ::corvane::Event>;
using EventQueue = std::shared_ptr<base::Channel<EventPtr>>;

// The agent's event broadcaster, as far as the server uses it.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // A queue of 8 events for ctx, filled without waiting (a full queue
  // misses events) and closed once ctx or the broadcaster ends.
  virtual EventQueue Listen(const base::Context& ctx) = 0;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// The host facts the device record reports.
struct OSInfo {
  std::string type, family, platform, version, name;
  uint32_t major = 0, minor = 0, patch = 0;
};
struct HostInfo {
  std::vector<std::string> ips;
  std::vector<std::string> mac_addresses;
  OSInfo os;
  std::string hostname;       // fully qualified when known
  std::string computer_name;  // the plain host name
  std::string serial;
};

// The built-in SSH agent and the SSH agent for VPN keys, passed on to the
// login of the machine's own reloader (never a user's) and to renewals: a
// context that carries them.
class SSHAgent {
 public:
  virtual ~SSHAgent() = default;
  virtual base::Context NewContext(const base::Context& parent) const = 0;
};
using SSHAgentPtr = std::shared_ptr<SSHAgent>;

// What the server takes from its neighbours besides the agent.
struct Dependencies {
  // Gathers the host facts (with the fully qualified host name).
  std::function<base::Result<HostInfo>()> host_info;
  // The endpoint directory; empty until the boot set it.
  std::function<std::string()> default_path;
  // The endpoint's certificate information with the default file names
  // under the endpoint directory filled in.
  std::function<::corvane::CertificateInfo(const ::corvane::Endpoint&)> certificate_info;
  // The same for an endpoint of a user's session (reloader name): the
  // default file names under that session's own folder. Unset, users are
  // shown the machine's.
  std::function<::corvane::CertificateInfo(const ::corvane::Endpoint&, const std::string& session)>
      session_certificate_info;
  // The agent's process ends (Quit); default: SIGTERM to this process.
  std::function<base::Error()> quit;
  // The roots that verify MCP gateways; none means the system's roots.
  std::shared_ptr<const tlsutil::CertPool> mcp_root_cas;
};

// How many long calls (Wait, StreamEvents, ProxyMCP, the log stream) may be
// open at once;
// more answer ResourceExhausted. Administrators have a share of their own,
// so other users' calls never refuse theirs; every other user has its own
// share within a bound for all of them.
inline constexpr int kMaxLongCalls = 64;
inline constexpr int kMaxLongCallsPerUser = 16;
inline constexpr int kMaxLongCallsOfUsers = 256;
// The pool of threads for the calls that may block (keys, files, peers):
// other users' calls together hold at most kPoolWorkers - kAdminWorkers of
// them and each user at most kWorkersPerUser, so that neither root's nor
// another user's calls wait behind a user's, whatever it keeps in flight.
inline constexpr int kPoolWorkers = 6;
inline constexpr int kAdminWorkers = 2;
inline constexpr int kWorkersPerUser = 2;
// How many connections a user other than the administrators may hold open
// to the socket; more are closed at once.
inline constexpr int kMaxConnsPerUser = 128;
// How many calls one connection may have open at once (HTTP/2's maximum of
// concurrent streams, which the server announces; the least RFC 9113
// recommends): a client's further calls wait in the client.
inline constexpr int kMaxStreamsPerConn = 100;
// ReportGUILog takes from each calling user this many messages a second,
// after a burst of kGUILogBurst; more answer ResourceExhausted, so that no
// caller floods the logs.
inline constexpr double kGUILogRate = 2;
inline constexpr double kGUILogBurst = 60;
inline constexpr const char* kReportGUILogMethod = "/corvane.AgentIPC/ReportGUILog";
// Refused GUI messages are counted, and logged as one record a window at
// most.
inline constexpr std::chrono::seconds kRefusedGUILogWindow{60};
// RenewEndpoint takes from each user other than the administrators this
// many renewals a second (three a minute), after a burst of kRenewBurst;
// more answer ResourceExhausted, so that no user makes the CA sign at its
// will. An administrator's renewal is never held back.
inline constexpr double kRenewRate = 3.0 / 60;
inline constexpr double kRenewBurst = 3;
// Login takes from each user other than the administrators this many
// logins a second (three a minute), after a burst of kLoginBurst; more
// answer ResourceExhausted: each login issues the session's certificates.
// A user's Login and Logout also run one at a time; a second one while one
// runs answers ResourceExhausted. An administrator's are never held back.
inline constexpr double kLoginRate = 3.0 / 60;
inline constexpr double kLoginBurst = 3;
// ReportGUILog keeps at most this many bytes of a message.
inline constexpr size_t kMaxGUILogMessage = 4096;

inline constexpr const char* kPingMethod = "/corvane.AgentIPC/Ping";
// The metadata key under which a client names its user's SID.
inline constexpr const char* kCallerIDKey = "x-klev-agent-caller-id";

// "S-1-5-18" for uid 0, "S-1-22-1-<uid>" otherwise.
std::string SIDOf(uid_t uid);

// Every AgentIPC method is served from a completion queue (Serve); the
// method bodies below keep the synchronous shape and are called from it.
class Service final : public corvane::UnimplementedAgentIPCServer,
                      public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::string permanent_identifier, slog::Logger logger,
                                      BroadcasterPtr broadcaster, memslog::DBPtr logs,
                                      Dependencies deps);

  // Serves on the local address until ctx ends (a graceful stop, no error),
  // the listener cannot be opened or serving fails.
  base::Error Serve(const base::Context& ctx, const std::string& address);
  // The bootstrap request a client hands over, or ctx's error.
  base::Result<::corvane::BootstrapRequest> WaitBootstrap(const base::Context& ctx);
  void SetAgent(agent::InterfacePtr agent);
  void SetSSHAgent(SSHAgentPtr ssh_agent);
  // User runtimes come from the logged-on users: Login and Logout are
  // refused.
  void RegisterUsersFromSessions();

  // The served methods.
  grpc::Status GetConfiguration(grpc::ServerContext*, const ::corvane::GetConfigurationRequest*,
                                ::corvane::Configuration*) override;
  grpc::Status GetDefaultPath(grpc::ServerContext*, const ::corvane::GetDefaultPathRequest*,
                              ::corvane::GetDefaultPathResponse*) override;
  grpc::Status Wait(grpc::ServerContext*, const ::corvane::WaitRequest*,
                    ::corvane::WaitResponse*) override;
  grpc::Status GetAgentStatus(grpc::ServerContext*, const ::corvane::GetAgentStatusRequest*,
                              ::corvane::AgentStatus*) override;
  grpc::Status StopRunner(grpc::ServerContext*, const ::corvane::StopRunnerRequest*,
                          ::corvane::AgentStatus*) override;
  grpc::Status StartRunner(grpc::ServerContext*, const ::corvane::StartRunnerRequest*,
                           ::corvane::AgentStatus*) override;
  grpc::Status Bootstrap(grpc::ServerContext*, const ::corvane::BootstrapRequest*,
                         ::corvane::BootstrapResponse*) override;
  grpc::Status Login(grpc::ServerContext*, const ::corvane::LocalUserLoginRequest*,
                     ::corvane::LocalUserLoginResponse*) override;
  grpc::Status Logout(grpc::ServerContext*, const ::corvane::LocalUserLogoutRequest*,
                      ::corvane::LocalUserLogoutResponse*) override;
  grpc::Status GetDevice(grpc::ServerContext*, const ::corvane::GetDeviceRequest*,
                         ::corvane::Device*) override;
  grpc::Status GetManagedEndpointStatuses(grpc::ServerContext*,
                                          const ::corvane::GetManagedEndpointStatusesRequest*,
                                          ::corvane::ManagedEndpointStatuses*) override;
  grpc::Status GetManagedEndpointStatus(grpc::ServerContext*,
                                        const ::corvane::RequestByEndpointID*,
                                        ::corvane::ManagedEndpointStatus*) override;
  grpc::Status DisableEndpoint(grpc::ServerContext*, const ::corvane::RequestByEndpointID*,
                               ::corvane::ManagedEndpointStatus*) override;
  grpc::Status EnableEndpoint(grpc::ServerContext*, const ::corvane::RequestByEndpointID*,
                              ::corvane::ManagedEndpointStatus*) override;
  using corvane::UnimplementedAgentIPCServer::StreamEvents;
  grpc::Status StreamEvents(grpc::ServerContext*, const ::corvane::StreamEventsRequest*,
                            grpc::ServerWriterInterface<::corvane::Event>*);
  grpc::Status Ping(grpc::ServerContext*, const ::corvane::PingRequest*,
                    ::corvane::PingResponse*) override;
  grpc::Status Quit(grpc::ServerContext*, const ::corvane::QuitRequest*,
                    ::corvane::QuitResponse*) override;
  grpc::Status GetEndpoint(grpc::ServerContext*, const ::corvane::GetEndpointRequest*,
                           ::corvane::Endpoint*) override;
  grpc::Status Sign(grpc::ServerContext*, const ::corvane::SignRequest*,
                    ::corvane::SignResponse*) override;
  grpc::Status RenewEndpoint(grpc::ServerContext*, const ::corvane::RenewEndpointRequest*,
                             ::corvane::RenewEndpointResponse*) override;
  grpc::Status ReportGUILog(grpc::ServerContext*, const ::corvane::ReportGUILogRequest*,
                            ::corvane::ReportGUILogResponse*) override;
  grpc::Status GetManagedWorkload(grpc::ServerContext*,
                                  const ::corvane::GetManagedWorkloadRequest*,
                                  ::corvane::GetManagedWorkloadResponse*) override;

  // Who is calling, from the socket's credentials.
  struct Caller {
    bool known = false;  // the socket reported credentials
    uid_t uid = static_cast<uid_t>(-1);
    std::string sid;
    bool admin = false;
  };

 private:
  struct Private {};

 public:
  Service(Private, std::string permanent_identifier, slog::Logger logger,
          BroadcasterPtr broadcaster, memslog::DBPtr logs, Dependencies deps);

 private:
  // Holds one of the bounded slots of the long calls.
  class LongCall {
   public:
    LongCall(Service* s, uid_t uid, bool admin) : s_(s), uid_(uid), admin_(admin) {}
    LongCall(LongCall&& o) noexcept
        : s_(std::exchange(o.s_, nullptr)), uid_(o.uid_), admin_(o.admin_) {}
    LongCall(const LongCall&) = delete;
    LongCall& operator=(const LongCall&) = delete;
    LongCall& operator=(LongCall&&) = delete;
    ~LongCall();

   private:
    Service* s_;
    uid_t uid_;
    bool admin_;
  };
  // A user's Login or Logout while it runs: one at a time per uid (none
  // held for an administrator).
  class SessionPass {
   public:
    SessionPass(Service* s, uid_t uid) : s_(s), uid_(uid) {}
    SessionPass(SessionPass&& o) noexcept : s_(std::exchange(o.s_, nullptr)), uid_(o.uid_) {}
    SessionPass(const SessionPass&) = delete;
    SessionPass& operator=(const SessionPass&) = delete;
    SessionPass& operator=(SessionPass&&) = delete;
    ~SessionPass();

   private:
    Service* s_;
    uid_t uid_;
  };
  class LogsRequester;
  class MCPSession;
  class Queue;
  class ReflectionRequester;
  class Requester;
  using MCPReactor = queue::BidiReactor<::corvane::ProxyMCPRequest, ::corvane::ProxyMCPResponse>;

  // The MCP relay: one MCP session between the stream's data frames and an
  // MCP gateway over HTTPS with an endpoint's certificate. The session runs
  // on a thread of workers and holds the admitted slot until it ends.
  MCPReactor* ProxyMCP(grpc::ServerContext* sc, MCPReactor::Stream* stream, LongCall slot,
                       queue::Workers& workers);

  Caller CallerOf(const grpc::ServerContext* sc) const;
  // Serve's context: the long calls end with it.
  base::Context ServeContext() const;
  // The context of a call that may wait on the network: it ends at the
  // caller's deadline, when the caller cancels the call or goes away, and
  // when the server stops, so that a caller that gave up, or a stop, leaves
  // nothing waiting behind it. The function releases it.
  std::pair<base::Context, base::CancelFunc> BoundedCallContext(grpc::ServerContext* sc) const;
  // The calls the queues serve, each with the event set when its client
  // cancelled it or went away (the queue learns it from the call's end,
  // which may come while its body still runs). A call the queues do not
  // serve has an event that is never set.
  void CallStarted(const grpc::ServerContext* sc);
  void CallCancelled(const grpc::ServerContext* sc);
  void CallGone(const grpc::ServerContext* sc);
  base::Event CallCancelledEvent(const grpc::ServerContext* sc) const;
  Caller CallerFromCred(const std::optional<base::PeerCred>& cred) const;
  base::Result<agent::InterfacePtr> getAgent() const;
  SSHAgentPtr getSSHAgent() const;
  void setSessionID(const std::string& username, const std::string& uid);
  void deleteSessionID(const std::string& username);
  std::vector<std::string> callerSessions(const agent::InterfacePtr& agent,
                                          const std::optional<std::string>& caller_id) const;
  // Whether the caller may see the endpoint, and whether one of the
  // caller's own runtimes serves it.
  struct Access {
    bool visible = false;
    bool own = false;
  };
  Access EndpointAccess(const agent::InterfacePtr& agent, const Caller& caller,
                        const std::string& endpoint_id) const;
  // The sessions whose keys a Sign or RenewEndpoint of the caller uses, in
  // order: the caller's own runtimes; for root the machine's first (the
  // device runtime for a hardware-attested endpoint, else "root").
  std::vector<std::string> KeySessions(const agent::InterfacePtr& agent, const Caller& caller,
                                       const ::corvane::Endpoint* endpoint) const;
  // The sessions whose key the caller signs or presents itself with for an
  // endpoint it may see (access as EndpointAccess gave it), in order: an
  // administrator's KeySessions; a user's own runtimes for its own
  // endpoint, else the device runtime (a hardware-attested endpoint).
  std::vector<std::string> SignerSessions(const agent::InterfacePtr& agent, const Caller& caller,
                                          const ::corvane::Endpoint* endpoint,
                                          const Access& access) const;
  std::optional<LongCall> AdmitLongCall(const Caller& caller, grpc::Status* refusal);
  // Admits a Login or Logout: a user's second one while one runs is
  // refused (ResourceExhausted).
  std::optional<SessionPass> AdmitSessionPass(const Caller& caller, grpc::Status* refusal);
  // Takes one message from the uid's GUI log budget; false when it is
  // spent, the refusal counted.
  bool AdmitGUILog(const grpc::ServerContext* sc, uid_t uid);

  const std::string permanentIdentifier_;
  const slog::Logger logger_, rpcLogger_, guiLogger_;
  const BroadcasterPtr broadcaster_;
  const memslog::DBPtr logsDB_;
  const Dependencies deps_;
  const uid_t ownUID_;

  mutable std::shared_mutex agentM_;
  agent::InterfacePtr agent_;
  SSHAgentPtr sshAgent_;

  // The bootstrap rendezvous: a waiting WaitBootstrap publishes a slot; a
  // Bootstrap call fills it only while it is published.
  std::mutex bootstrapM_;
  std::shared_ptr<base::Channel<::corvane::BootstrapRequest>> bootstrapSlot_;

  mutable std::shared_mutex sessionM_;
  std::map<std::string, std::string> sessionIDs_;
  std::atomic<bool> usersFromSessions_{false};

  mutable std::mutex callsM_;
  std::unordered_map<const grpc::ServerContext*, base::Event> cancelled_;

  std::mutex longM_;
  int adminLongCalls_ = 0, userLongCalls_ = 0;
  std::map<uid_t, int> longCallsByUID_;

  // A budget per uid: burst calls at first, refilled at rate a second.
  class UIDBudget {
   public:
    UIDBudget(double rate, double burst) : rate_(rate), burst_(burst) {}
    // Takes one call from the uid's budget; false when it is spent.
    bool Take(uid_t uid);

   private:
    struct Bucket {
      double tokens;
      std::chrono::steady_clock::time_point at;
    };
    const double rate_, burst_;
    std::mutex mu_;
    std::map<uid_t, Bucket> buckets_;
  };
  UIDBudget guiBudget_{kGUILogRate, kGUILogBurst};
  UIDBudget renewBudget_{kRenewRate, kRenewBurst};
  UIDBudget loginBudget_{kLoginRate, kLoginBurst};
  std::mutex sessionPassM_;
  std::set<uid_t> sessionPasses_;  // the users whose Login or Logout runs
  // The GUI messages refused since the last record of them.
  std::mutex guiRefusedM_;
  int64_t guiRefused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> guiRefusedLogged_;

  // Ends when Serve's context ends, so that long calls stop with it.
  mutable std::mutex serveM_;
  base::Context serveCtx_;
};

}  // namespace klev::ipcsrv
