/*
 * Implements the handlers of the local gRPC service through which processes on this machine talk
 * to the running agent. A typical handler takes the current agent, derives the caller from the
 * peer credentials of the connection, settles what that caller may do, then calls the agent and
 * maps its errors to gRPC statuses. Callers other than administrators are tied to session names by
 * their SID in callerSessions, on which EndpointAccess, KeySessions and SignerSessions build.
 * Separate mutexes guard the agent pointers, the recorded logins, the admission counters and the
 * tracked calls. Handlers that need the agent answer FAILED_PRECONDITION until SetAgent has
 * supplied one.
 */
#include "internal/ipcsrv/ipcsrv.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

#include "base/account.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/utf8.h"
#include "crypto/keys/keys.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/ipcsrv/access.h"
#include "internal/ipcsrv/reloader_client.h"
#include "internal/platform/endpointstatus.h"
#include "internal/socket/socket.h"
#include "internal/windows/securityid/securityid.h"
#include "memslog/service.h"
#include "rpc/corvane/keylocation.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/logware/logware.h"

namespace klev::ipcsrv {
namespace {

using grpc::Status;
using grpc::StatusCode;

// The status is a function-local static: it is built once, on first use, and the language makes
// that initialisation thread-safe. Handlers return copies of it.
const Status& errNoAgent() {
  static const Status s(StatusCode::FAILED_PRECONDITION, "agent is not ready");
  return s;
}
// Login and Logout answer with this once RegisterUsersFromSessions has been called.
const Status& errUsersFromSessions() {
  static const Status s(StatusCode::UNIMPLEMENTED,
                        "user runtimes are registered by the agent from the users logged on to "
                        "this machine");
  return s;
}

// The messages of the status and doctor self-tests, which any user may have
// a visible endpoint sign.
constexpr std::string_view kSelfTestMessages[] = {"klev-agent status key check", "Hello World!"};

// A pass-through error: Unknown with its text.
Status AsIs(const base::Error& err) { return {StatusCode::UNKNOWN, err.Message()}; }

// The status for a call whose context ended.
Status Ended(const grpc::ServerContext* sc) {
  // The deadline is looked at first because gRPC also reports an expired call as cancelled.
  // Without this check a timeout would reach the client as CANCELLED.
  if (sc->deadline() <= std::chrono::system_clock::now())
    return {StatusCode::DEADLINE_EXCEEDED, base::DeadlineExceeded.Message()};
  return {StatusCode::CANCELLED, base::Canceled.Message()};
}

// The overloads work down from the containers to the endpoints and workloads that carry hooks.
// They clear in place, so a caller passes a message of its own, such as the response, and not one
// that the agent still holds.
void StripHooks(::corvane::Endpoint* e) { e->clear_hooks(); }
void StripHooks(::corvane::ManagedWorkload* w) {
  // The has_ check keeps mutable_workload from creating an empty workload where there was none.
  // The overloads below check for the same reason.
  if (w->has_workload()) w->mutable_workload()->clear_hooks();
}
void StripHooks(::corvane::Configuration* c) {
  for (auto& e : *c->mutable_endpoints()) StripHooks(&e);
  for (auto& w : *c->mutable_workloads()) StripHooks(&w);
}
void StripHooks(::corvane::AgentStatus* s) {
  if (s->has_config()) StripHooks(s->mutable_config());
}
void StripHooks(::corvane::ManagedEndpointStatus* s) {
  if (s->has_endpoint()) StripHooks(s->mutable_endpoint());
}

// The raw caller id of the metadata: the first value, empty as absent.
std::optional<std::string> RawCallerID(const grpc::ServerContext* sc) {
  const auto& md = sc->client_metadata();
  // The metadata is a multimap and lower_bound lands on the first key that is not less than the
  // one sought, so the key has to be compared again. The value is not null-terminated, hence the
  // copy by length.
  auto it = md.lower_bound(kCallerIDKey);
  if (it == md.end() || it->first != kCallerIDKey || it->second.empty()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// Shortens text from a request before it is echoed in an error. The limit counts the bytes of the
// text kept; the ellipsis comes on top of it, so a shortened result can be a little longer than
// kQuotedBytes.
std::string Quotable(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    auto [r, n] = base::utf8::Decode(text.substr(end));
    // The cut falls between characters, not inside one. With two bytes left before the limit and a
    // next character of three, that character is dropped whole. As the text is longer than the
    // limit, the loop leaves here before the text runs out.
    if (end + n > kQuotedBytes) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

namespace {

// Control characters (C0, DEL and C1) and invalid bytes removed, at most
// kMaxGUILogMessage bytes.
std::string SanitizeGUIMessage(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    auto [r, n] = base::utf8::Decode(in);
    std::string_view raw = in.substr(0, n);
    in.remove_prefix(n);
    // A decoding error of length 1 is an invalid byte. A replacement character that was really
    // sent takes three bytes in UTF-8 and is kept, which is why the length is tested too.
    if (r == base::utf8::kRuneError && n == 1) continue;
    // Tab (0x09) and line feed (0x0a) fall under 0x20 and go too, so a message stays on one line.
    // U+00A0, just past the C1 range, is kept.
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) continue;
    // Stops at the first character that does not fit instead of splitting it. Removed characters
    // do not count, because the size compared is that of the output.
    if (out.size() + raw.size() > kMaxGUILogMessage) break;
    out.append(raw);
  }
  return out;
}

// Supplies the name for the error on an unsupported key type. Types other than X25519 are named by
// OpenSSL, and a missing key or name becomes "unknown".
std::string KeyTypeName(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kX25519:
      return "X25519";
    default:
      break;
  }
  // The string belongs to OpenSSL and is not freed here; the return copies it.
  const char* name = key ? EVP_PKEY_get0_type_name(key.get()) : nullptr;
  return name ? name : "unknown";
}

std::string CurveName(const keys::PublicKey& key) {
  char name[80] = {0};
  size_t len = 0;
  // OpenSSL returns 1 on success and sets len. A key without a group, or a name too long for the
  // buffer, ends as "unknown".
  if (key && EVP_PKEY_get_group_name(key.get(), name, sizeof name, &len) == 1)
    return std::string(name, len);
  return "unknown";
}

// Tells the client what kind of failure it met: NOT_FOUND for an endpoint that is gone,
// FAILED_PRECONDITION for a state that has to change first, ABORTED for a renewal worth repeating,
// and INTERNAL for the rest. The id comes from the request and is shortened; the name comes from
// the configuration.
Status RenewEndpointError(const std::string& name, const std::string& id,
                          const base::Error& err) {
  StatusCode code = StatusCode::INTERNAL;
  if (base::Is(err, agent::ErrEndpointNotFound)) {
    code = StatusCode::NOT_FOUND;
  } else if (base::Is(err, agent::ErrEndpointDisabled) ||
             base::Is(err, agent::ErrEndpointNotInitialized) ||
             base::Is(err, agent::ErrAgentStopped)) {
    code = StatusCode::FAILED_PRECONDITION;
  } else if (base::Is(err, agent::ErrCalledOff)) {
    // It gave way to another pass: asking again is what the caller can do.
    code = StatusCode::ABORTED;
  }
  return {code, base::Sprintf("error renewing certificate for endpoint %q (%s): %v", name, Quotable(id),
                              err.Message())};
}

}  // namespace

// Gives the text form in which callers, recorded logins and the caller id of the metadata are
// compared.
std::string SIDOf(uid_t uid) { return securityid::FromUID(uid).String(); }

// Returns the slot taken by AdmitLongCall. A null s_ means that no slot is held. The service has
// to outlive the object, since its mutex and counters are used here.
Service::LongCall::~LongCall() {
  if (!s_) return;
  std::lock_guard lock(s_->longM_);
  // admin_ picks the same counter that was raised on admission; the two totals are separate.
  --(admin_ ? s_->adminLongCalls_ : s_->userLongCalls_);
  // The entry goes with the last open call of the uid, so the map holds only users with calls
  // open.
  if (--s_->longCallsByUID_[uid_] <= 0) s_->longCallsByUID_.erase(uid_);
}

std::shared_ptr<Service> Service::New(std::string permanent_identifier, slog::Logger logger,
                                      BroadcasterPtr broadcaster, memslog::DBPtr logs,
                                      Dependencies deps) {
  return std::make_shared<Service>(Private{}, std::move(permanent_identifier), std::move(logger),
                                   std::move(broadcaster), std::move(logs), std::move(deps));
}

// A missing logger is replaced by a discarding one, so the methods can log without a check. The
// effective uid is read once, here; it later decides who is an administrator and who owns the
// agent's own runtime.
Service::Service(Private, std::string permanent_identifier, slog::Logger logger,
                 BroadcasterPtr broadcaster, memslog::DBPtr logs, Dependencies deps)
    : permanentIdentifier_(std::move(permanent_identifier)),
      logger_((logger ? logger : logware::Discard()).With("logger", "ipcsrv")),
      rpcLogger_((logger ? logger : logware::Discard()).With("logger", "ipcsrv.rpc")),
      guiLogger_((logger ? logger : logware::Discard()).With("logger", "gui")),
      broadcaster_(std::move(broadcaster)),
      logsDB_(std::move(logs)),
      deps_(std::move(deps)),
      ownUID_(::geteuid()) {}

// ---- plumbing -------------------------------------------------------------

Service::Caller Service::CallerOf(const grpc::ServerContext* sc) const {
  // The identity comes from the socket's peer credentials, not from anything in the request.
  return CallerFromCred(grpcware::PeerCredOf(sc));
}

base::Context Service::ServeContext() const {
  std::lock_guard lock(serveM_);
  return serveCtx_;
}

// Builds a context for work that must not outlast its call. It ends on the first of these: the end
// of the call's own context, its deadline, the stop of the server, or CallCancelled for this call.
// The second value releases the timer and the subscriptions and has to be run on each way out; the
// handlers do that with base::Defer.
std::pair<base::Context, base::CancelFunc> Service::BoundedCallContext(
    grpc::ServerContext* sc) const {
  base::Context ctx = grpcware::CallContext(sc);
  // Starts as a function that does nothing, so the release below can call it whether or not the
  // call has a deadline.
  base::CancelFunc endDeadline = [] {};
  // gRPC gives time_point::max() for a call without a deadline; such a call gets no timeout.
  if (const auto deadline = sc->deadline();
      deadline != std::chrono::system_clock::time_point::max()) {
    std::tie(ctx, endDeadline) = base::WithTimeout(
        ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(
                 deadline - std::chrono::system_clock::now()));
  }
  // Named, not a structured binding: clang 14 cannot capture a binding.
  base::Context bounded;
  base::CancelFunc cancel;
  std::tie(bounded, cancel) = base::WithCancel(ctx);
  base::Event stopped = ServeContext().Done();
  // Each subscription holds its own copy of cancel, so the event can fire while the handler is
  // still at work. Cancelling reaches the derived context only, not the server's.
  const uint64_t sub = stopped.Subscribe([cancel] { cancel(); });
  // For a call that CallStarted has not recorded this is a default-constructed event, which
  // CallCancelled does not reach; the other endings still apply.
  base::Event gone = CallCancelledEvent(sc);
  const uint64_t goneSub = gone.Subscribe([cancel] { cancel(); });
  return {bounded, [stopped, sub, gone, goneSub, cancel, endDeadline] {
            // The subscriptions go first, so neither event keeps a callback of a call that is
            // over. The server's event in particular is not tied to one call, and would otherwise
            // gather a callback per call.
            stopped.Unsubscribe(sub);
            gone.Unsubscribe(goneSub);
            cancel();
            endDeadline();
          }};
}

// Has to come before CallCancelled and CallCancelledEvent for the same call, which look the entry
// up. The key is the address of the context, so CallGone must remove it before that address is
// used again. Otherwise try_emplace would keep the old event, and a new call could start out
// cancelled.
void Service::CallStarted(const grpc::ServerContext* sc) {
  std::lock_guard lock(callsM_);
  cancelled_.try_emplace(sc);
}

// Copies the event out under the lock and sets the copy. This relies on copies of an event sharing
// one state, since BoundedCallContext has subscribed through another copy.
void Service::CallCancelled(const grpc::ServerContext* sc) {
  base::Event ev;
  {
    std::lock_guard lock(callsM_);
    auto it = cancelled_.find(sc);
    // A cancellation that arrives after CallGone, or for a call that was not recorded, does
    // nothing.
    if (it == cancelled_.end()) return;
    ev = it->second;
  }
  // Set outside the lock: its subscribers cancel contexts.
  ev.Set();
}

void Service::CallGone(const grpc::ServerContext* sc) {
  std::lock_guard lock(callsM_);
  cancelled_.erase(sc);
}

base::Event Service::CallCancelledEvent(const grpc::ServerContext* sc) const {
  std::lock_guard lock(callsM_);
  auto it = cancelled_.find(sc);
  return it == cancelled_.end() ? base::Event() : it->second;
}

// known is set only when the connection supplied credentials, so a real uid can be told from a
// missing one. The administrator flag compares the uid with root's and with the one read at
// construction.
Service::Caller Service::CallerFromCred(const std::optional<base::PeerCred>& cred) const {
  Caller c;
  if (!cred) return c;
  c.known = true;
  c.uid = cred->uid;
  c.sid = SIDOf(cred->uid);
  c.admin = IsAdministrator(cred->uid, ownUID_);
  return c;
}

// Hands out a copy of the pointer taken under a shared lock. A handler goes on with the agent it
// took even if SetAgent stores another meanwhile, and the lock is not held while the agent works.
base::Result<agent::InterfacePtr> Service::getAgent() const {
  std::shared_lock lock(agentM_);
  if (!agent_) return base::New("agent is not ready");
  return agent_;
}

SSHAgentPtr Service::getSSHAgent() const {
  std::shared_lock lock(agentM_);
  return sshAgent_;
}

// Takes the lock exclusively, so getAgent sees either the old pointer or the new one.
void Service::SetAgent(agent::InterfacePtr agent) {
  std::unique_lock lock(agentM_);
  agent_ = std::move(agent);
}

void Service::SetSSHAgent(SSHAgentPtr ssh_agent) {
  std::unique_lock lock(agentM_);
  sshAgent_ = std::move(ssh_agent);
}

// Nothing here sets this back: from now on Login and Logout refuse every caller, administrators
// included.
void Service::RegisterUsersFromSessions() { usersFromSessions_.store(true); }

// Remembers whose SID a reloader name belongs to; callerSessions and Logout read it. An empty name
// or uid is ignored, and a second login under the same name replaces the first record.
void Service::setSessionID(const std::string& username, const std::string& uid) {
  if (username.empty() || uid.empty()) return;
  std::unique_lock lock(sessionM_);
  sessionIDs_[username] = uid;
}

void Service::deleteSessionID(const std::string& username) {
  std::unique_lock lock(sessionM_);
  sessionIDs_.erase(username);
}

// Collects the session names of one SID from two sources: the agent's own list, then the logins
// recorded by Login. If the agent lists u1 for the SID and the records hold u1 and u2, the result
// is u1, u2. Without a caller id it is empty, which gives the caller no session at all.
std::vector<std::string> Service::callerSessions(
    const agent::InterfacePtr& agent, const std::optional<std::string>& caller_id) const {
  std::vector<std::string> out;
  if (!caller_id) return out;
  if (agent) {
    for (const auto& [name, sid] : agent->UserSessionSIDs())
      if (securityid::EqualText(sid, *caller_id)) out.push_back(name);
  }
  // Taken only after the agent has answered, so the agent is not called with this lock held.
  std::shared_lock lock(sessionM_);
  for (const auto& [name, uid] : sessionIDs_) {
    if (!securityid::EqualText(uid, *caller_id)) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Works out two separate rights. visible means the caller may see the endpoint; own means it is
// served by one of the caller's sessions and is not hardware-attested. A known user therefore gets
// visible without own for a hardware-attested endpoint, both for its own, and neither for another
// user's.
Service::Access Service::EndpointAccess(const agent::InterfacePtr& agent, const Caller& caller,
                                        const std::string& endpoint_id) const {
  if (caller.admin) return {true, true};
  Access a;
  // A connection without credentials gets neither right, not even for the hardware-attested
  // endpoints.
  if (!caller.known) return a;
  if (auto e = agent->GetEndpoint(endpoint_id); e && corvane::IsHardwareAttested(*e))
    a.visible = true;
  auto sessions = callerSessions(agent, caller.sid);
  if (sessions.empty()) return a;
  auto by_session = agent->GetEndpointStatusesBySession();
  // When the statuses cannot be read, the caller keeps what was settled so far; a failure does not
  // widen its access.
  if (!by_session.ok()) return a;
  for (const auto& name : sessions) {
    auto it = by_session->find(name);
    if (it == by_session->end()) continue;
    for (const auto& st : it->second) {
      // Ids are compared exactly here, so callers do best to pass an id in the agent's own
      // spelling.
      if (st.endpoint().id() != endpoint_id) continue;
      if (corvane::IsHardwareAttested(st.endpoint())) {
        a.visible = true;  // served for the machine, not by the user
      } else {
        a.visible = a.own = true;
      }
    }
  }
  return a;
}

// Lists the sessions whose keys the caller may work with, in order of preference. For an
// administrator the agent's reloaders come first. An attested endpoint adds only the device's,
// another endpoint only root's, and a null endpoint both. The caller's own sessions follow,
// without repeats.
std::vector<std::string> Service::KeySessions(const agent::InterfacePtr& agent,
                                              const Caller& caller,
                                              const ::corvane::Endpoint* endpoint) const {
  std::vector<std::string> out;
  if (!caller.known) return out;
  if (caller.admin) {
    if (!endpoint || !corvane::IsHardwareAttested(*endpoint)) out.push_back(agent::kRootReloader);
    if (!endpoint || corvane::IsHardwareAttested(*endpoint)) out.push_back(agent::kDeviceReloader);
  }
  for (auto& name : callerSessions(agent, caller.sid))
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  return out;
}

// Narrows the choice for Sign. A user's own endpoint is signed with its session's key, and one
// that is merely visible with the device's. own is tested first because an owned endpoint is
// visible too, and would otherwise go to the device's key. An empty list leaves Sign without a
// signer.
std::vector<std::string> Service::SignerSessions(const agent::InterfacePtr& agent,
                                                 const Caller& caller,
                                                 const ::corvane::Endpoint* endpoint,
                                                 const Access& access) const {
  if (caller.admin) return KeySessions(agent, caller, endpoint);
  if (access.own) return callerSessions(agent, caller.sid);
  if (access.visible) return {agent::kDeviceReloader};
  return {};
}

// Checks and counts under one lock, so two calls cannot both take the last slot. The returned
// object gives the slot back when it is destroyed, so the caller has to keep it for as long as the
// call runs.
std::optional<Service::LongCall> Service::AdmitLongCall(const Caller& caller,
                                                        grpc::Status* refusal) {
  std::lock_guard lock(longM_);
  // operator[] creates a zero entry for a new uid. That is why the refusal below erases an entry
  // that is still zero.
  int& mine = longCallsByUID_[caller.uid];
  // Administrators are held to a total of their own, so users cannot use up their slots. Other
  // callers must stay under both the shared total and the limit per uid. With a limit of 4 per
  // uid, for example, the fourth call is admitted while 3 are open, and the fifth is refused.
  bool full = caller.admin ? adminLongCalls_ >= kMaxLongCalls
                           : userLongCalls_ >= kMaxLongCallsOfUsers || mine >= kMaxLongCallsPerUser;
  if (full) {
    if (mine == 0) longCallsByUID_.erase(caller.uid);
    *refusal = {StatusCode::RESOURCE_EXHAUSTED, "too many open waiting calls; try again later"};
    return std::nullopt;
  }
  ++mine;
  ++(caller.admin ? adminLongCalls_ : userLongCalls_);
  return LongCall(this, caller.uid, caller.admin);
}

// Lets the next login or logout of this uid in. A null s_ marks the pass of an administrator,
// which is not recorded in the set.
Service::SessionPass::~SessionPass() {
  if (!s_) return;
  std::lock_guard lock(s_->sessionPassM_);
  s_->sessionPasses_.erase(uid_);
}

// Admits one login or logout at a time for each user who is not an administrator. The pass must be
// held to the end of the handler, or the steps of two such calls could mix.
std::optional<Service::SessionPass> Service::AdmitSessionPass(const Caller& caller,
                                                             grpc::Status* refusal) {
  if (caller.admin) return SessionPass(nullptr, caller.uid);
  std::lock_guard lock(sessionPassM_);
  // insert reports false when the uid is already in the set, so test and entry are one step.
  if (!sessionPasses_.insert(caller.uid).second) {
    *refusal = {StatusCode::RESOURCE_EXHAUSTED,
                "a login or logout of this user is running; try again later"};
    return std::nullopt;
  }
  return SessionPass(this, caller.uid);
}

// Keeps a token bucket for each uid: up to burst_ calls at once, then rate_ more per second. With
// a burst of 5 and a rate of 0.5, five calls pass together and the sixth is refused. Two seconds
// later the refill is 2 * 0.5 = 1 token and one more call passes.
bool Service::UIDBudget::Take(uid_t uid) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // A new uid starts with a full bucket, so there is nothing to refill on its first call.
  auto [it, fresh] = buckets_.try_emplace(uid, Bucket{burst_, now});
  auto& b = it->second;
  if (!fresh) {
    double refill = std::chrono::duration<double>(now - b.at).count() * rate_;
    b.tokens = std::min(burst_, b.tokens + refill);
  }
  // The time moves on after a refusal as well. Nothing is lost by that, because the fraction
  // earned so far is already in tokens.
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool Service::AdmitGUILog(const grpc::ServerContext* sc, uid_t uid) {
  if (guiBudget_.Take(uid)) return true;
  // A refused flood must not push the agent's own records out of the
  // store: the refusals are counted, one record a window.
  auto now = std::chrono::steady_clock::now();
  int64_t refused = 0;
  {
    std::lock_guard lock(guiRefusedM_);
    ++guiRefused_;
    // The first refusal is recorded at once with a count of 1. If 40 more follow within the window
    // they are only counted, and the first one after it is recorded with a count of 41.
    if (guiRefusedLogged_ && now - *guiRefusedLogged_ < kRefusedGUILogWindow) return false;
    guiRefusedLogged_ = now;
    refused = std::exchange(guiRefused_, 0);
  }
  // Logged after the lock is released. The count covers the refusals of all users, while the uid
  // is that of the caller whose refusal wrote the record.
  guiLogger_.WarnContext(grpcware::CallContext(sc), "GUI log messages refused", "count", refused,
                         "uid", int64_t(uid));
  return false;
}

// ---- serving --------------------------------------------------------------

base::Result<::corvane::BootstrapRequest> Service::WaitBootstrap(const base::Context& ctx) {
  logger_.InfoContext(ctx, "waiting for bootstrap over IPC");
  // Room for one request lets Bootstrap hand it over with TrySend while holding the lock, without
  // waiting for this thread to be in Receive.
  auto slot = std::make_shared<base::Channel<::corvane::BootstrapRequest>>(1);
  {
    std::lock_guard lock(bootstrapM_);
    // A later wait takes the place of an earlier one, which then receives nothing more and ends
    // with its context.
    bootstrapSlot_ = slot;
  }
  auto got = slot->Receive(ctx);
  if (!got.ok()) {
    std::lock_guard lock(bootstrapM_);
    // The slot is cleared only if it is still this wait's, since a newer wait may have stored its
    // own. Once it is out of reach no further request can enter it, so the TryReceive under the
    // same lock has the last word.
    if (bootstrapSlot_ == slot) bootstrapSlot_.reset();
    // A request handed over in the same instant is taken, not lost.
    if (auto v = slot->TryReceive()) got = std::move(*v);
  }
  // The context's own error is preferred, so the caller sees why the wait ended and not just that
  // the receive failed.
  if (!got.ok()) return ctx.Err() ? ctx.Err() : got.error();
  logger_.DebugContext(ctx, "bootstrapping", "team", got->team(), "fingerprint",
                       got->fingerprint(), "caURL", got->ca_url(), "apiURL", got->api_url());
  return std::move(*got);
}

// ---- methods --------------------------------------------------------------

Status Service::Ping(grpc::ServerContext*, const ::corvane::PingRequest*,
                     ::corvane::PingResponse* resp) {
  // Needs no agent, so it answers even before SetAgent has been called.
  resp->set_pid(static_cast<int32_t>(::getpid()));
  resp->set_version(buildinfo::Version());
  return Status::OK;
}

// Without a default_path dependency the answer is an empty path, not an error.
Status Service::GetDefaultPath(grpc::ServerContext*, const ::corvane::GetDefaultPathRequest*,
                               ::corvane::GetDefaultPathResponse* resp) {
  resp->set_path(deps_.default_path ? deps_.default_path() : std::string());
  return Status::OK;
}

Status Service::Bootstrap(grpc::ServerContext* sc, const ::corvane::BootstrapRequest* req,
                          ::corvane::BootstrapResponse*) {
  if (auto refused = Refusal("Bootstrap", CallerOf(sc).admin)) return *refused;
  if (req->team().empty()) return {StatusCode::INVALID_ARGUMENT, "team is required"};
  {
    std::lock_guard lock(bootstrapM_);
    // Reset after a successful send, so one wait takes exactly one request. The next call finds no
    // slot and is told that nothing awaits it.
    if (bootstrapSlot_ && bootstrapSlot_->TrySend(*req)) {
      bootstrapSlot_.reset();
      return Status::OK;
    }
  }
  // A client that has already gone gets the reason its call ended, not a statement about the
  // bootstrap state.
  if (sc->IsCancelled()) return Ended(sc);
  return {StatusCode::FAILED_PRECONDITION, "not awaiting bootstrap"};
}

Status Service::Quit(grpc::ServerContext* sc, const ::corvane::QuitRequest*,
                     ::corvane::QuitResponse*) {
  if (auto refused = Refusal("Quit", CallerOf(sc).admin)) return *refused;
  base::Error err;
  // Without a quit dependency the process signals itself with SIGTERM. OK then means that the
  // signal was sent, not that the agent has stopped.
  if (deps_.quit) {
    err = deps_.quit();
  } else if (::kill(::getpid(), SIGTERM) != 0) {
    err = base::New(base::Sprintf("signalling the agent: %s", std::strerror(errno)));
  }
  if (err) return AsIs(err);
  return Status::OK;
}

Status Service::ReportGUILog(grpc::ServerContext* sc, const ::corvane::ReportGUILogRequest* req,
                             ::corvane::ReportGUILogResponse*) {
  auto caller = CallerOf(sc);
  // The budget is charged before the message is looked at, so a refused message costs no cleaning
  // and leaves no record of its own.
  if (!AdmitGUILog(sc, caller.uid))
    return {StatusCode::RESOURCE_EXHAUSTED, "too many GUI log messages; try again later"};
  slog::Level level = slog::LevelInfo;
  switch (req->level()) {
    case ::corvane::ReportGUILogRequest::WARN:
      level = slog::LevelWarn;
      break;
    case ::corvane::ReportGUILogRequest::ERROR:
      level = slog::LevelError;
      break;
    case ::corvane::ReportGUILogRequest::DEBUG:
      level = slog::LevelDebug;
      break;
    // Any other level, including one this code does not know, is recorded as info.
    default:
      break;
  }
  // The text comes from another process and is cleaned before it is logged. A uid of -1 marks a
  // caller without credentials.
  guiLogger_.Log(grpcware::CallContext(sc), level, "GUI log received", "message",
                 SanitizeGUIMessage(req->message()), "uid",
                 caller.known ? int64_t(caller.uid) : int64_t(-1));
  return Status::OK;
}

Status Service::GetConfiguration(grpc::ServerContext* sc,
                                 const ::corvane::GetConfigurationRequest*,
                                 ::corvane::Configuration* resp) {
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto cfg = (*agent)->Configuration();
  if (!cfg) return {StatusCode::NOT_FOUND, "configuration not found"};
  *resp = *cfg;
  auto caller = CallerOf(sc);
  // A user's own endpoints are written to its session's folder: it is shown
  // those files, not the machine's.
  std::map<std::string, std::string> own;  // endpoint id -> the caller's session
  if (!caller.admin && deps_.session_certificate_info) {
    auto sessions = callerSessions(*agent, caller.sid);
    // The agent is asked for its statuses only when the caller has a session; otherwise an empty
    // map stands in and the loop has nothing to do.
    auto by_session = sessions.empty()
                          ? base::Result<agent::StatusesBySession>(agent::StatusesBySession{})
                          : (*agent)->GetEndpointStatusesBySession();
    for (const auto& name : sessions) {
      // If the statuses cannot be read, own stays empty and the endpoints below get the machine's
      // certificate information instead of failing the call.
      if (!by_session.ok()) break;
      auto it = by_session->find(name);
      if (it == by_session->end()) continue;
      // try_emplace keeps the first session found for an id, so when two sessions of the caller
      // serve one endpoint, the earlier in callerSessions wins.
      for (const auto& st : it->second)
        if (!corvane::IsHardwareAttested(st.endpoint())) own.try_emplace(st.endpoint().id(), name);
    }
  }
  // Works on the copy in resp, so the agent's configuration stays as it is. An entry in own exists
  // only if session_certificate_info is set, which is why that function is called without a check.
  for (auto& e : *resp->mutable_endpoints()) {
    if (auto it = own.find(e.id()); it != own.end())
      *e.mutable_certificate_info() = deps_.session_certificate_info(e, it->second);
    else if (deps_.certificate_info)
      *e.mutable_certificate_info() = deps_.certificate_info(e);
  }
  if (!caller.admin) StripHooks(resp);
  return Status::OK;
}

// Polls until a matching endpoint is ready. A name or id that matches nothing is not an error: the
// call goes on until the client ends it, its deadline passes or the server stops. It occupies its
// thread all that time.
Status Service::Wait(grpc::ServerContext* sc, const ::corvane::WaitRequest* req,
                     ::corvane::WaitResponse*) {
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  if (req->endpoint_id().empty() && req->endpoint_name().empty())
    return {StatusCode::INVALID_ARGUMENT, "id or name are required"};
  base::Context serve;
  {
    std::lock_guard lock(serveM_);
    serve = serveCtx_;
  }
  using namespace std::chrono_literals;
  while (true) {
    // Read anew in each round, so an endpoint that appears in the configuration after the call
    // began is found as well.
    if (auto cfg = (*agent)->Configuration()) {
      for (const auto& e : cfg->endpoints()) {
        // An id or a name that is set is enough for a match. The empty checks keep a field left
        // out of the request from matching an endpoint whose own field is empty.
        bool match = (!req->endpoint_id().empty() && e.id() == req->endpoint_id()) ||
                     (!req->endpoint_name().empty() && e.name() == req->endpoint_name());
        if (match && (*agent)->IsEndpointReady(e.id())) return Status::OK;
      }
    }
    // A second between looks; the call's end is noticed within a tenth.
    auto next = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < next) {
      if (sc->IsCancelled()) return Ended(sc);
      if (serve.IsDone()) return {StatusCode::UNAVAILABLE, "the IPC server is stopping"};
      std::this_thread::sleep_for(100ms);
    }
  }
}

Status Service::GetAgentStatus(grpc::ServerContext* sc, const ::corvane::GetAgentStatusRequest*,
                               ::corvane::AgentStatus* resp) {
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto st = (*agent)->GetAgentStatus();
  if (!st.ok()) return AsIs(st.error());
  *resp = std::move(*st);
  // Only the response is stripped; administrators get it with the hook commands.
  if (!CallerOf(sc).admin) StripHooks(resp);
  return Status::OK;
}

Status Service::StopRunner(grpc::ServerContext* sc, const ::corvane::StopRunnerRequest*,
                           ::corvane::AgentStatus* resp) {
  if (auto refused = Refusal("StopRunner", CallerOf(sc).admin)) return *refused;
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  if (auto err = (*agent)->StopRunner()) return AsIs(err);
  // Read after the stop, so the answer shows the resulting state. An error from here on does not
  // mean that the runner is still running.
  auto st = (*agent)->GetAgentStatus();
  if (!st.ok()) return AsIs(st.error());
  *resp = std::move(*st);
  return Status::OK;
}

Status Service::StartRunner(grpc::ServerContext* sc, const ::corvane::StartRunnerRequest*,
                            ::corvane::AgentStatus* resp) {
  if (auto refused = Refusal("StartRunner", CallerOf(sc).admin)) return *refused;
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  // As in StopRunner, the change comes first and the status after it, and a failed start is
  // returned without reading the status.
  if (auto err = (*agent)->StartRunner()) return AsIs(err);
  auto st = (*agent)->GetAgentStatus();
  if (!st.ok()) return AsIs(st.error());
  *resp = std::move(*st);
  return Status::OK;
}

Status Service::Login(grpc::ServerContext* sc, const ::corvane::LocalUserLoginRequest* req,
                      ::corvane::LocalUserLoginResponse*) {
  if (usersFromSessions_.load()) return errUsersFromSessions();
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto cfg = (*agent)->Configuration();
  if (!cfg) return {StatusCode::FAILED_PRECONDITION, "agent configuration is not yet available"};
  auto caller = CallerOf(sc);
  // The uid in the request is only a claim and must equal the SID derived from the socket. This
  // holds for administrators too: they cannot log in on behalf of another user.
  if (!caller.known || !securityid::EqualText(req->uid(), caller.sid))
    return {StatusCode::PERMISSION_DENIED,
            base::Sprintf("uid %q is not the user of the calling process", Quotable(req->uid()))};
  Status refusal;
  // Held until the handler returns, so another login or logout of the same user cannot come
  // between AddReloader and setSessionID.
  auto pass = AdmitSessionPass(caller, &refusal);
  if (!pass) return refusal;
  if (req->username().empty()) return {StatusCode::INVALID_ARGUMENT, "username is required"};
  // Refused to administrators as well, because SignerSessions hands out the device's key under
  // this name.
  if (req->username() == agent::kDeviceReloader)
    return {StatusCode::PERMISSION_DENIED,
            base::Sprintf("the reloader name %q is reserved", req->username())};
  if (!caller.admin) {
    std::string account = base::AccountName(caller.uid);
    // The name must be the account that the system gives for the uid. An account that cannot be
    // found is empty and refused, and so is the root reloader's name, whatever the account is
    // called.
    if (req->username() == agent::kRootReloader || account.empty() || account != req->username())
      return {StatusCode::PERMISSION_DENIED,
              base::Sprintf("username %q is not the account of the calling process",
                            Quotable(req->username()))};
  }

  std::string path = req->reloader();
  // Only a pipe name is converted to the path a client dials; other addresses go to DialReloader
  // as they came.
  if (localsocket::IsNamedPipe(path)) {
    auto p = localsocket::ClientPath(path);
    if (!p.ok()) return {StatusCode::INVALID_ARGUMENT, p.error().Message()};
    path = *p;
  }
  // A user's session is that user's: the keys the agent makes for it are
  // its own. An administrator's are the machine's, as before.
  auto client = DialReloader(path, caller.uid, caller.admin ? std::string() : caller.sid);
  if (!client.ok()) {
    // A reloader that was refused is the caller's to answer for and gets PERMISSION_DENIED. Other
    // failures are logged here and returned as INTERNAL.
    if (base::As<ReloaderRefused>(client.error()))
      return {StatusCode::PERMISSION_DENIED, client.error().Message()};
    logger_.ErrorContext(grpcware::CallContext(sc), "failed creating endpoint reloader client",
                         logware::Error(client.error()));
    return {StatusCode::INTERNAL,
            base::Sprintf("failed creating endpoint reloader client: %v", client.error())};
  }

  // Every login issues the session's certificates: a user's are issued a
  // few times a minute at most, whatever it asks.
  if (!caller.admin && !loginBudget_.Take(caller.uid)) {
    (void)(*client)->Close();
    return {StatusCode::RESOURCE_EXHAUSTED, "too many logins; try again later"};
  }

  // The login pass may sign at the CA: it ends with the caller's call.
  auto [callCtx, release] = BoundedCallContext(sc);
  // The init-capture gives the lambda its own copy of release, since a structured binding cannot
  // be captured directly by every compiler in use. Each return below then ends the context.
  base::Defer released([release = release] { release(); });
  base::Context ctx = config::NewContext(callCtx, cfg);
  // The SSH agent is root's: only the machine's own reloader feeds it.
  if (auto ssh = getSSHAgent(); ssh && agent::IsMachineReloader(req->username()))
    ctx = ssh->NewContext(ctx);
  // The agent takes its configuration, and for the machine's reloader the SSH agent, from ctx. If
  // it does not accept the reloader, the client is closed here.
  if (auto err = (*agent)->AddReloader(ctx, req->username(), *client)) {
    (void)(*client)->Close();
    if (base::Is(err, agent::ErrAgentNotReady))
      return {StatusCode::FAILED_PRECONDITION, err.Message()};
    return {StatusCode::INTERNAL, base::Sprintf("failed adding reloader: %v", err)};
  }
  // Recorded only after the agent has accepted the reloader, so a failed login gives the caller no
  // session in callerSessions.
  setSessionID(req->username(), req->uid());
  return Status::OK;
}

Status Service::Logout(grpc::ServerContext* sc, const ::corvane::LocalUserLogoutRequest* req,
                       ::corvane::LocalUserLogoutResponse*) {
  if (usersFromSessions_.load()) return errUsersFromSessions();
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  // Applies to administrators as well: the device's reloader cannot be logged out over IPC.
  if (req->username() == agent::kDeviceReloader)
    return {StatusCode::PERMISSION_DENIED,
            base::Sprintf("the reloader name %q is reserved", req->username())};
  auto caller = CallerOf(sc);
  Status refusal;
  auto pass = AdmitSessionPass(caller, &refusal);
  if (!pass) return refusal;
  // Other users are held to the logins recorded by Login. Administrators skip this and may remove
  // a reloader that has no record.
  if (!caller.admin) {
    std::optional<std::string> recorded;
    {
      // The SID is copied out so that the lock is released before the agent is called.
      std::shared_lock lock(sessionM_);
      if (auto it = sessionIDs_.find(req->username()); it != sessionIDs_.end())
        recorded = it->second;
    }
    // Makes a repeated logout succeed. The agent is not asked, so the name of a reloader that
    // Login did not record is left alone.
    if (!recorded) return Status::OK;  // nothing this user logged in
    if (!caller.known || !securityid::EqualText(*recorded, caller.sid))
      return {StatusCode::PERMISSION_DENIED,
              base::Sprintf("the reloader %q belongs to another user", Quotable(req->username()))};
  }
  (*agent)->DeleteReloader(req->username());
  // Follows the agent's removal, after which the name no longer counts as a session recorded for
  // the caller.
  deleteSessionID(req->username());
  return Status::OK;
}

Status Service::GetDevice(grpc::ServerContext* sc, const ::corvane::GetDeviceRequest*,
                          ::corvane::Device* resp) {
  // The host facts and the device data are both fetched before resp is filled, so an error does
  // not leave it half written.
  if (!deps_.host_info) return {StatusCode::UNAVAILABLE, "host facts are not available"};
  auto host = deps_.host_info();
  if (!host.ok()) return AsIs(host.error());
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto data = (*agent)->GetDeviceData(grpcware::CallContext(sc));
  if (!data.ok()) return AsIs(data.error());
  resp->set_permanent_identifier(permanentIdentifier_);
  resp->set_agent_version(buildinfo::Version());
  auto* si = resp->mutable_system_info();
  si->set_hostname(host->hostname);
  for (const auto& ip : host->ips) si->add_ips(ip);
  si->set_computer_name(host->computer_name);
  for (const auto& mac : host->mac_addresses) si->add_mac_addresses(mac);
  si->set_secure_boot(false);
  resp->set_os(std::string(buildinfo::kOS));
  resp->set_arch(std::string(buildinfo::kArch));
  auto* os = resp->mutable_os_info();
  os->set_type(host->os.type);
  os->set_family(host->os.family);
  os->set_platform(host->os.platform);
  os->set_version(host->os.version);
  os->set_name(host->os.name);
  os->set_major(host->os.major);
  os->set_minor(host->os.minor);
  os->set_patch(host->os.patch);
  resp->set_assurance(data->assurance());
  resp->set_ownership(data->ownership());
  resp->set_source(data->source());
  // Copied only when present: mutable_attested_at would otherwise create a zero time, which reads
  // as a date and not as missing.
  if (data->has_attested_at()) *resp->mutable_attested_at() = data->attested_at();
  return Status::OK;
}

Status Service::GetManagedEndpointStatuses(grpc::ServerContext* sc,
                                           const ::corvane::GetManagedEndpointStatusesRequest*,
                                           ::corvane::ManagedEndpointStatuses* resp) {
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto caller = CallerOf(sc);
  auto claimed = RawCallerID(sc);
  // An id in the metadata is optional, but if present it must be the caller's own. An
  // administrator who sends one is held to this too and is then shown the view of that user.
  if (claimed && (!caller.known || !securityid::EqualText(*claimed, caller.sid)))
    return {StatusCode::PERMISSION_DENIED,
            base::Sprintf("caller id %q is not the user of the calling process", Quotable(*claimed))};
  auto by_session = (*agent)->GetEndpointStatusesBySession();
  if (!by_session.ok()) return AsIs(by_session.error());
  // An administrator without an id sees every runtime; anybody else is
  // always served as the user it is.
  std::optional<std::string> caller_id = claimed;
  // For a user the SID of the socket replaces whatever was claimed. A caller without credentials
  // ends with no id and so with no sessions.
  if (!caller.admin) caller_id = caller.known ? std::optional(caller.sid) : std::nullopt;
  std::vector<std::string> sessions;
  if (caller_id) sessions = callerSessions(*agent, caller_id);
  platform::StatusesBySession view;
  // view holds pointers into by_session, not copies. by_session has to stay alive and its lists
  // must not change size until the last loop is done.
  for (auto& [name, list] : *by_session) {
    auto& ptrs = view[name];
    ptrs.reserve(list.size());
    for (auto& st : list) ptrs.push_back(&st);
  }
  // The agent's own reload server serves the endpoints of the user the
  // agent runs as: they are that caller's, with an id or without one.
  std::vector<std::string> own;
  // Compared with the agent's own uid and not with the administrator flag, so root does not get
  // these when the agent runs as another user.
  if (caller.known && caller.uid == ownUID_) own.push_back(agent::kRootReloader);
  auto shown = platform::SelectEndpointStatuses(view, sessions, caller.admin, own);
  auto* out = resp->mutable_managed_endpoint_statuses();
  out->Reserve(int(shown.size()));
  for (auto* st : shown) {
    auto* added = out->Add();
    // Swaps the content out of by_session instead of copying it, which is fine because by_session
    // is not read again.
    added->Swap(st);
    if (!caller.admin) StripHooks(added);
  }
  return Status::OK;
}

Status Service::GetManagedEndpointStatus(grpc::ServerContext* sc,
                                         const ::corvane::RequestByEndpointID* req,
                                         ::corvane::ManagedEndpointStatus* resp) {
  if (req->id().empty()) return {StatusCode::INVALID_ARGUMENT, "Id is required"};
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto caller = CallerOf(sc);
  auto st = (*agent)->GetEndpointStatus(req->id());
  if (!st.ok()) return AsIs(st.error());
  // Uses the id of the status that was found, not the text of the request, because EndpointAccess
  // compares ids exactly.
  if (!caller.admin && !EndpointAccess(*agent, caller, st->endpoint().id()).visible)
    return {StatusCode::NOT_FOUND, agent::ErrEndpointNotFound.Message()};
  *resp = std::move(*st);
  auto location = platform::KeyLocation(resp->has_endpoint() ? &resp->endpoint() : nullptr);
  // A key location that cannot be determined does not fail the call: it is logged, and the status
  // goes back without that field.
  if (!location.ok()) {
    logger_.ErrorContext(grpcware::CallContext(sc), "failed to determine certificate key location",
                         logware::Error(location.error()));
  } else {
    resp->set_key_location(*location);
  }
  if (!caller.admin) StripHooks(resp);
  return Status::OK;
}

Status Service::DisableEndpoint(grpc::ServerContext* sc, const ::corvane::RequestByEndpointID* req,
                                ::corvane::ManagedEndpointStatus* resp) {
  if (auto refused = Refusal("DisableEndpoint", CallerOf(sc).admin)) return *refused;
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  if (auto err = (*agent)->DisableEndpoint(req->id())) {
    // Only an unknown endpoint has a code of its own; other errors pass through as UNKNOWN with
    // their text.
    if (base::Is(err, agent::ErrEndpointNotFound)) return {StatusCode::NOT_FOUND, err.Message()};
    return AsIs(err);
  }
  auto st = (*agent)->GetEndpointStatus(req->id());
  if (!st.ok()) return AsIs(st.error());
  *resp = std::move(*st);
  return Status::OK;
}

Status Service::EnableEndpoint(grpc::ServerContext* sc, const ::corvane::RequestByEndpointID* req,
                               ::corvane::ManagedEndpointStatus* resp) {
  if (auto refused = Refusal("EnableEndpoint", CallerOf(sc).admin)) return *refused;
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  // Enabling may initialise the endpoint: its signing ends with the call
  // and feeds the SSH agent as a renewal does.
  auto [callCtx, release] = BoundedCallContext(sc);
  base::Defer released([release = release] { release(); });
  base::Context ctx = callCtx;
  // A missing configuration does not stop the call here, unlike in Login and RenewEndpoint; the
  // context then simply carries none.
  if (auto cfg = (*agent)->Configuration()) ctx = config::NewContext(ctx, cfg);
  if (auto ssh = getSSHAgent()) ctx = ssh->NewContext(ctx);
  if (auto err = (*agent)->EnableEndpoint(ctx, req->id())) {
    if (base::Is(err, agent::ErrEndpointNotFound)) return {StatusCode::NOT_FOUND, err.Message()};
    return AsIs(err);
  }
  // Read after enabling, so the answer shows the new state and not the one before.
  auto st = (*agent)->GetEndpointStatus(req->id());
  if (!st.ok()) return AsIs(st.error());
  *resp = std::move(*st);
  return Status::OK;
}

Status Service::StreamEvents(grpc::ServerContext* sc, const ::corvane::StreamEventsRequest*,
                             grpc::ServerWriterInterface<::corvane::Event>* writer) {
  // Without a broadcaster there is nothing to send, and the stream ends normally at once.
  if (!broadcaster_) return Status::OK;
  auto caller = CallerOf(sc);
  base::Context serve;
  {
    std::lock_guard lock(serveM_);
    serve = serveCtx_;
  }
  // Derived from the server's context, so the listener ends when the server stops. The Defer below
  // ends it as well on each return of this handler.
  auto [ctx, cancel] = base::WithCancel(serve);
  base::Defer stop([&cancel = cancel] { cancel(); });
  auto queue = broadcaster_->Listen(ctx);
  if (!queue) return Status::OK;
  using namespace std::chrono_literals;
  while (!sc->IsCancelled()) {
    // The short wait exists so that the loop gets back to IsCancelled: a client that leaves is
    // noticed within about 100 ms even when no event comes.
    auto [wait, done] = base::WithTimeout(ctx, 100ms);
    auto ev = queue->Receive(wait);
    done();
    if (!ev.ok()) {
      // A closed queue or an ended context finishes the stream. Any other error is taken for the
      // 100 ms running out, and the wait starts again.
      if (base::Is(ev.error(), base::ErrClosedChannel)) return Status::OK;
      if (ctx.IsDone()) return Status::OK;
      continue;
    }
    if (!*ev) continue;
    const ::corvane::Event* send = ev->get();
    ::corvane::Event filtered;
    // The event is reached through a pointer and may be seen by other listeners, so it is copied
    // before the hooks are removed. Administrators are sent the event as it is, without a copy.
    if (!caller.admin) {
      // Only what the unary calls would show this caller.
      auto agent = getAgent();
      filtered = **ev;
      std::string id;
      // Finds the endpoint an event is about. Payloads that name none leave id empty and are
      // passed on with their hooks stripped.
      switch (filtered.payload_case()) {
        case ::corvane::Event::kManagedEndpointStatus:
          id = filtered.managed_endpoint_status().endpoint().id();
          break;
        case ::corvane::Event::kCertificateStatusReport:
          id = filtered.certificate_status_report().id();
          break;
        case ::corvane::Event::kEndpointReload:
          id = filtered.endpoint_reload().id();
          break;
        default:
          break;
      }
      // Access is worked out anew for each event, so a login or logout during the stream takes
      // effect. With no agent to ask, events that name an endpoint are held back.
      if (!id.empty() && (!agent.ok() || !EndpointAccess(*agent, caller, id).visible)) continue;
      if (filtered.has_configuration()) StripHooks(filtered.mutable_configuration());
      if (filtered.has_agent_status()) StripHooks(filtered.mutable_agent_status());
      if (filtered.has_managed_endpoint_status())
        StripHooks(filtered.mutable_managed_endpoint_status());
      send = &filtered;
    }
    if (!writer->Write(*send))
      logger_.WarnContext(grpcware::CallContext(sc), "write event to ipc client", "err",
                          "the stream is closed");
  }
  return Status::OK;
}

Status Service::GetEndpoint(grpc::ServerContext* sc, const ::corvane::GetEndpointRequest* req,
                            ::corvane::Endpoint* resp) {
  if (req->identifier_case() == ::corvane::GetEndpointRequest::IDENTIFIER_NOT_SET)
    return {StatusCode::INVALID_ARGUMENT, "identifier is required"};
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  std::optional<::corvane::Endpoint> found;
  // Both lookups give a copy that the handler owns, so it can be moved into the response and
  // stripped there.
  switch (req->identifier_case()) {
    case ::corvane::GetEndpointRequest::kId:
      if (req->id().empty()) return {StatusCode::INVALID_ARGUMENT, "endpoint id cannot be empty"};
      found = (*agent)->GetEndpoint(req->id());
      if (!found)
        return {StatusCode::NOT_FOUND, base::Sprintf("endpoint id %q not found", Quotable(req->id()))};
      break;
    case ::corvane::GetEndpointRequest::kName:
      if (req->name().empty())
        return {StatusCode::INVALID_ARGUMENT, "endpoint name cannot be empty"};
      found = (*agent)->GetEndpointByName(req->name());
      if (!found)
        return {StatusCode::NOT_FOUND, base::Sprintf("endpoint name %q not found", Quotable(req->name()))};
      break;
    // Catches a kind of identifier added to the message but not handled here.
    default:
      return {StatusCode::UNIMPLEMENTED, "identifier not supported"};
  }
  *resp = std::move(*found);
  if (!CallerOf(sc).admin) StripHooks(resp);
  return Status::OK;
}

Status Service::Sign(grpc::ServerContext* sc, const ::corvane::SignRequest* req,
                     ::corvane::SignResponse* resp) {
  if (req->endpoint_id().empty()) return {StatusCode::INVALID_ARGUMENT, "endpointId is required"};
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto caller = CallerOf(sc);
  // May find nothing. For an administrator SignerSessions then gets a null endpoint and offers
  // both root's and the device's reloader.
  auto endpoint = (*agent)->GetEndpoint(req->endpoint_id());
  // Every session holds a key of its own: the caller signs with its own
  // session's, never with the machine's or another user's.
  auto access = EndpointAccess(*agent, caller, req->endpoint_id());
  if (!caller.admin) {
    if (!access.visible)
      return {StatusCode::PERMISSION_DENIED,
              base::Sprintf("endpoint %q is not available to this user", Quotable(req->endpoint_id()))};
    // The whole message must match: "Hello World!" passes, while the same text without the
    // exclamation mark does not.
    bool self_test = std::find(std::begin(kSelfTestMessages), std::end(kSelfTestMessages),
                               req->message()) != std::end(kSelfTestMessages);
    if (!access.own && !self_test)
      return {StatusCode::PERMISSION_DENIED,
              base::Sprintf("endpoint %q signs only the self-test messages for this user",
                            Quotable(req->endpoint_id()))};
  }
  // A hardware-attested endpoint that is not the user's own is the
  // device's: self-tests only, with the device's key.
  std::shared_ptr<keys::Signer> signer;
  // The first session that holds a signer for the endpoint wins, so the order set by KeySessions
  // and SignerSessions decides which key is used.
  for (const auto& session :
       SignerSessions(*agent, caller, endpoint ? &*endpoint : nullptr, access))
    if ((signer = (*agent)->GetSessionSigner(session, req->endpoint_id()))) break;
  if (!signer)
    return {StatusCode::NOT_FOUND,
            base::Sprintf("signer for endpointId %q was not found", Quotable(req->endpoint_id()))};
  auto pub = signer->Public();
  keys::SignerOpts opts;
  switch (pub.Type()) {
    case keys::KeyType::kEd25519:
      // Ed25519 takes the whole message and hashes it itself, so no digest is made beforehand.
      opts.hash = keys::Hash::kNone;
      break;
    case keys::KeyType::kECDSA: {
      // The hash follows the size of the curve, as is usual for ECDSA: a P-384 key signs a SHA-384
      // digest of 48 bytes. A verifier has to use the same pairing.
      auto curve = pub.Curve();
      if (curve == "P-256") {
        opts.hash = keys::Hash::kSHA256;
      } else if (curve == "P-384") {
        opts.hash = keys::Hash::kSHA384;
      } else if (curve == "P-521") {
        opts.hash = keys::Hash::kSHA512;
      } else {
        return {StatusCode::UNIMPLEMENTED,
                base::Sprintf("elliptic curve %s is not supported", CurveName(pub))};
      }
      break;
    }
    case keys::KeyType::kRSA:
      opts.hash = keys::Hash::kSHA256;
      break;
    default:
      return {StatusCode::UNIMPLEMENTED,
              base::Sprintf("key type %s is not supported", KeyTypeName(pub))};
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(req->message().data());
  std::span<const uint8_t> message(bytes, req->message().size());
  keys::Bytes digest;
  // message now points into digest, which is declared outside this block because it must live
  // until Sign has returned.
  if (opts.hash != keys::Hash::kNone) {
    auto d = keys::Digest(opts.hash, message);
    if (!d.ok())
      return {StatusCode::INTERNAL, base::Sprintf("sign with endpointId %q failed: %v",
                                                  Quotable(req->endpoint_id()), d.error())};
    digest = std::move(*d);
    message = digest;
  }
  auto sig = signer->Sign(message, opts);
  if (!sig.ok())
    return {StatusCode::INTERNAL,
            base::Sprintf("sign with endpointId %q failed: %v", Quotable(req->endpoint_id()), sig.error())};
  resp->set_signature(std::string(sig->begin(), sig->end()));
  return Status::OK;
}

Status Service::RenewEndpoint(grpc::ServerContext* sc, const ::corvane::RenewEndpointRequest* req,
                              ::corvane::RenewEndpointResponse* resp) {
  if (req->endpoint_id().empty()) return {StatusCode::INVALID_ARGUMENT, "endpointId is required"};
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto cfg = (*agent)->Configuration();
  if (!cfg) return {StatusCode::FAILED_PRECONDITION, "agent configuration is not yet available"};
  const ::corvane::Endpoint* endpoint = nullptr;
  for (const auto& e : cfg->endpoints()) {
    // The id is matched without regard to case. From here on endpoint->id() is used, since
    // EndpointAccess compares exactly. endpoint points into cfg, so cfg has to stay in scope.
    if (base::EqualFold(e.id(), req->endpoint_id())) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint)
    return {StatusCode::NOT_FOUND, base::Sprintf("endpoint %q not found", Quotable(req->endpoint_id()))};
  auto caller = CallerOf(sc);
  // own is required, not just visible: a user may see a hardware-attested endpoint but cannot have
  // it renewed.
  if (!caller.admin && !EndpointAccess(*agent, caller, endpoint->id()).own)
    return {StatusCode::PERMISSION_DENIED,
            base::Sprintf("endpoint %q is not one of this user's endpoints", Quotable(req->endpoint_id()))};
  // Charged after the access check, so a request for somebody else's endpoint does not use up the
  // caller's renewals.
  if (!caller.admin && !renewBudget_.Take(caller.uid))
    return {StatusCode::RESOURCE_EXHAUSTED, "too many renewals; try again later"};
  // The renewal is bound to the call: it is called off when the client leaves, the deadline passes
  // or the server stops.
  auto [callCtx, release] = BoundedCallContext(sc);
  base::Defer released([release = release] { release(); });
  base::Context ctx = config::NewContext(callCtx, cfg);
  // The renewed certificate replaces the one the SSH agent serves; the
  // agent core signs a user's session without it.
  if (auto ssh = getSSHAgent()) ctx = ssh->NewContext(ctx);
  // Only the caller's own certificate is renewed; the machine's and the
  // other users' stay as they are.
  auto renewed =
      (*agent)->RenewSessionEndpoint(ctx, *endpoint, KeySessions(*agent, caller, endpoint));
  if (!renewed.ok()) return RenewEndpointError(endpoint->name(), req->endpoint_id(), renewed.error());
  *resp = std::move(*renewed);
  return Status::OK;
}

Status Service::GetManagedWorkload(grpc::ServerContext* sc,
                                   const ::corvane::GetManagedWorkloadRequest* req,
                                   ::corvane::GetManagedWorkloadResponse* resp) {
  auto agent = getAgent();
  if (!agent.ok()) return errNoAgent();
  auto cfg = (*agent)->Configuration();
  if (!cfg) return {StatusCode::NOT_FOUND, "configuration not found"};
  for (const auto& w : cfg->workloads()) {
    // The has_workload test matters for an empty id: an entry without a workload reads as having
    // the id "" and would match such a request.
    if (w.has_workload() && w.workload().id() == req->id()) {
      *resp->mutable_workload() = w;
      // The entry has been copied into the response, so stripping leaves the agent's configuration
      // untouched.
      if (!CallerOf(sc).admin) StripHooks(resp->mutable_workload());
      return Status::OK;
    }
  }
  return {StatusCode::NOT_FOUND, base::Sprintf("workload %q not found", Quotable(req->id()))};
}

}  // namespace klev::ipcsrv
