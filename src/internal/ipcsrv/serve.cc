// Serving AgentIPC from completion queues (see queue.h for why).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "internal/ipcsrv/access.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "internal/ipcsrv/queue.h"
#include "internal/socket/socket.h"
#include "memslog/service.h"
#include "internal/ipcsrv/reflection.h"
#include "vistrolix/grpcware/grpcware.h"

namespace klev::ipcsrv {
namespace queue {

Workers::Workers(Limits limits) : limits_(limits) {}

Workers::~Workers() { Stop(); }

std::optional<Workers::Taken> Workers::TakeLocked() {
  if (!admin_.empty()) {
    Taken t{std::move(admin_.front()), 0, true};
    admin_.pop_front();
    return t;
  }
  if (usersRunning_ >= limits_.pool - limits_.admin_share) return std::nullopt;
  for (size_t i = 0, n = turn_.size(); i < n; ++i) {
    uid_t uid = turn_.front();
    turn_.pop_front();
    UserCalls& u = users_[uid];
    if (u.running >= limits_.per_uid) {
      turn_.push_back(uid);  // its next call waits for one of its own to end
      continue;
    }
    Taken t{std::move(u.queued.front()), uid, false};
    u.queued.pop_front();
    if (!u.queued.empty()) turn_.push_back(uid);
    ++u.running;
    ++usersRunning_;
    return t;
  }
  return std::nullopt;
}

void Workers::DoneLocked(const Taken& t) {
  if (t.admin) return;
  --usersRunning_;
  auto it = users_.find(t.uid);
  if (it != users_.end() && --it->second.running <= 0 && it->second.queued.empty())
    users_.erase(it);
}

void Workers::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    std::optional<Taken> t;
    ++idle_;
    cv_.wait(lock, [&] { return (t = TakeLocked()) || (stopping_ && EmptyLocked()); });
    --idle_;
    if (!t) return;
    lock.unlock();
    t->work();
    lock.lock();
    DoneLocked(*t);
    // The call's end may let another user's, or another of this user's,
    // run on a thread that waits.
    if (!EmptyLocked()) cv_.notify_all();
  }
}

void Workers::Post(uid_t uid, bool admin, std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (admin) {
    admin_.push_back(std::move(work));
  } else {
    UserCalls& u = users_[uid];
    if (u.queued.empty()) turn_.push_back(uid);
    u.queued.push_back(std::move(work));
  }
  // The pool grows to its size as calls come, a thread for each call that
  // no waiting thread can take: an idle agent keeps none.
  if (!stopping_ && idle_ == 0 && pool_.size() < size_t(limits_.pool)) {
    try {
      pool_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a new thread the pool's others take the call; with none at
      // all it would wait forever, so it runs here.
      if (pool_.empty()) {
        std::function<void()> own;
        if (admin) {
          own = std::move(admin_.back());
          admin_.pop_back();
        } else {
          UserCalls& u = users_[uid];
          own = std::move(u.queued.back());
          u.queued.pop_back();
          if (u.queued.empty()) {
            std::erase(turn_, uid);
            if (u.running == 0) users_.erase(uid);
          }
        }
        lock.unlock();
        own();
        return;
      }
    }
  }
  lock.unlock();
  cv_.notify_all();
}

void Workers::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = own_.begin(); it != own_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->thread));
    it = own_.erase(it);
  }
}

void Workers::Spawn(std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    auto& own = own_.emplace_back();
    auto* done = &own.done;
    try {
      own.thread = std::thread([this, done, work = std::move(work)] {
        work();
        std::lock_guard l(mu_);
        *done = true;
      });
    } catch (...) {
      own_.pop_back();  // Stop must find only threads that run
      throw;
    }
  }
  for (auto& t : finished) t.join();
}

void Workers::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all = std::move(pool_);
    pool_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
  while (true) {
    std::list<Own> own;
    {
      std::lock_guard lock(mu_);
      if (own_.empty()) return;
      own.swap(own_);
    }
    for (auto& o : own) o.thread.join();
  }
}

// Where a call's body runs.
enum class Mode {
  kInline,  // on the queue thread: reads memory, never waits
  kPool,    // on the workers' pool: may wait on keys, files or the network
  kLong,    // admitted, then on a thread of its own: waits for its client
};

}  // namespace queue

namespace {

using queue::Mode;

using grpc::Status;
using grpc::StatusCode;

// Threads of the pool for the unary calls that may block (ipcsrv.h).
constexpr queue::Workers::Limits kWorkers{
    .pool = kPoolWorkers, .admin_share = kAdminWorkers, .per_uid = kWorkersPerUser};

int MethodIndex(const char* name) {
  static const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      ::corvane::AgentIPC::service_full_name());
  const auto* m = service ? service->FindMethodByName(name) : nullptr;
  return m ? m->index() : -1;
}

constexpr const char* kQueuedMethods[] = {
    "GetConfiguration", "GetDefaultPath", "Wait", "GetAgentStatus", "StopRunner", "StartRunner",
    "Bootstrap", "Login", "Logout", "GetDevice", "GetManagedEndpointStatuses",
    "GetManagedEndpointStatus", "DisableEndpoint", "EnableEndpoint", "StreamEvents", "Ping",
    "Quit", "GetEndpoint", "Sign", "RenewEndpoint", "ReportGUILog", "GetManagedWorkload",
    "ProxyMCP"};

// How many servers share the socket's connections out, each with its own
// queue and thread. With gRPC's "poll" engine (klev-agent's) a connection
// is polled by its own server's thread alone, so a quick call is still
// read, answered and written on one stack, and clients on different
// connections are served side by side. gRPC's default engine polls every
// connection of the process from whichever thread waits: there more
// servers only move calls between threads, and one serves.
int ServerCount() {
  const char* engine = std::getenv("GRPC_POLL_STRATEGY");
  return engine != nullptr && std::string_view(engine) == "poll" ? 4 : 1;
}

// Leaves gRPC's own reflection out of a server: linking its library adds
// it to every server built, as a synchronous service that takes a thread
// and a descriptor for each open stream; the IPC server serves reflection
// from its queue instead.
class WithoutSyncReflection final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& p) { return p && p->name() == "proto_server_reflection"; });
  }
};

}  // namespace

// A service object is registered with one server only: each server of the
// socket takes AgentIPC's calls through one of these, and their bodies run
// on the Service.
class Service::Requester final : public corvane::UnimplementedAgentIPCServer {
 public:
  Requester() {
    for (const char* m : kQueuedMethods) MarkMethodAsync(MethodIndex(m));
  }
  using grpc::Service::RequestAsyncBidiStreaming;
  using grpc::Service::RequestAsyncServerStreaming;
  using grpc::Service::RequestAsyncUnary;
};

// Server reflection, taken from the queue as AgentIPC's calls are; its
// messages stay in their wire form (reflection.h).
class Service::ReflectionRequester final : public grpc::Service {
 public:
  ReflectionRequester() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        kReflectionMethod, grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
    MarkMethodAsync(0);
  }
  using grpc::Service::RequestAsyncBidiStreaming;
};

// The log stream, taken from the queue as AgentIPC's calls are.
class Service::LogsRequester final : public memslog::UnimplementedServiceServer {
 public:
  LogsRequester() { MarkMethodAsync(0); }
  using grpc::Service::RequestAsyncServerStreaming;
};

class Service::Queue {
 public:
  Queue(Service* svc, Requester* requester, LogsRequester* logs, ReflectionRequester* reflection,
        grpc::ServerCompletionQueue* cq, queue::Workers& workers)
      : svc_(svc),
        requester_(requester),
        logs_(logs),
        reflection_(reflection),
        cq_(cq),
        workers_(workers) {}

  // One pending request of every method.
  void Start();
  template <class Req, class Resp>
  void Serve(const char* name, Status (Service::*body)(grpc::ServerContext*, const Req*, Resp*),
             Mode mode) {
    (new Unary<Req, Resp>(this, MethodIndex(name), body, mode))->Request();
  }
  // The queue thread: runs completions until the queue is shut down and
  // empty.
  void Run();
  // Called once the server has shut down and the workers have stopped:
  // ends the queue, and frees the calls that never started.
  void Stop(std::thread& runner);

  class Call;
  template <class Req, class Resp>
  class Unary;
  template <class Msg>
  class Stream;
  class Events;
  class Logs;
  class MCP;
  class Reflection;

  Service* svc_;
  Requester* requester_;
  LogsRequester* logs_;
  ReflectionRequester* reflection_;
  grpc::ServerCompletionQueue* cq_;
  queue::Workers& workers_;  // shared by the socket's servers
  std::atomic<bool> stopping_{false};
  std::mutex callsM_;
  std::unordered_set<Call*> calls_;
};

// A call from its request to both its finish and the end of the call.
class Service::Queue::Call {
 public:
  explicit Call(Queue* q) : q_(q) {
    std::lock_guard lock(q_->callsM_);
    q_->calls_.insert(this);
  }
  virtual ~Call() { q_->svc_->CallGone(&sc_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Requests the call; the request tag comes back when a client made one.
  void Request() {
    sc_.AsyncNotifyWhenDone(&done_);
    Start(&requested_, [&](Tag* t) { Post(t); });
  }

 protected:
  enum Kind { kRequested, kFinished, kDone, kRead, kWritten };
  struct Tag {
    Call* call;
    Kind kind;
  };

  // Every tag goes to gRPC through Start, which runs op with it. What this
  // thread wrote to the call, before and inside op (a finish or a write
  // runs the call's interceptors and serialises the message there), comes
  // before what the queue thread does with the call when the tag is back
  // (Proceed): the tag may be back before op returns, so Proceed waits
  // for the starts under way to return. The completion queue's own order
  // does not cover what op writes after it handed the tag over, and the
  // race checker sees none of the queue's locks.
  template <class Op>
  void Start(Tag* tag, Op&& op) {
    starting_.fetch_add(1, std::memory_order_relaxed);
    op(tag);
    starting_.fetch_sub(1, std::memory_order_release);
  }

  virtual void Post(Tag* requested) = 0;
  // Another of this method's kind waits for the next client.
  virtual void Renew() = 0;
  // The call arrived: answer it.
  virtual void Begin() = 0;
  virtual void OnRead(bool) {}
  virtual void OnWritten(bool) {}
  virtual void OnCancel() {}
  // Both the finish and the end of the call are back.
  virtual void OnDone() {}
  // Ends a call whose Begin threw before it finished the call.
  virtual void Fail(Status status) = 0;

  // A long call's Begin: admitted for its caller (a refusal finishes the
  // call at once), then body on a thread of its own, a throw answered as
  // the ware answers one; finish(status) ends the call.
  void BeginLong(std::function<Status()> body, std::function<void(const Status&)> finish) {
    Status refusal;
    auto slot = q_->svc_->AdmitLongCall(q_->svc_->CallerOf(&sc_), &refusal);
    if (!slot) {
      finish(refusal);
      return;
    }
    q_->workers_.Spawn([this, body = std::move(body), finish = std::move(finish),
                        slot = std::make_shared<LongCall>(std::move(*slot))] {
      finish(Guarded(body));
    });
  }
  // A method body's status; a throw is answered as the ware answers one.
  template <class Body>
  Status Guarded(const Body& body) {
    try {
      return body();
    } catch (...) {
      return grpcware::Recovered(&sc_, std::current_exception());
    }
  }

 public:
  static void Proceed(void* raw, bool ok) {
    auto* tag = static_cast<Tag*>(raw);
    Call* c = tag->call;
    while (c->starting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    switch (tag->kind) {
      case kRequested:
        if (!ok) return;  // the server shuts down; freed by Stop
        c->started_ = true;
        c->q_->svc_->CallStarted(&c->sc_);
        if (!c->q_->stopping_.load()) c->Renew();
        // A method's body may throw, and so may starting a thread for it:
        // the call answers Internal and the queue goes on.
        try {
          c->Begin();
        } catch (...) {
          c->Fail(grpcware::Recovered(&c->sc_, std::current_exception()));
        }
        return;
      case kRead:
        c->OnRead(ok);
        return;
      case kWritten:
        c->OnWritten(ok);
        return;
      case kFinished:
        c->finished_ = true;
        break;
      case kDone:
        c->ended_ = true;
        if (c->sc_.IsCancelled()) {
          c->q_->svc_->CallCancelled(&c->sc_);
          c->OnCancel();
        }
        break;
    }
    if (c->finished_ && c->ended_) {
      c->OnDone();
      {
        std::lock_guard lock(c->q_->callsM_);
        c->q_->calls_.erase(c);
      }
      delete c;
    }
  }

 protected:
  Queue* q_;
  grpc::ServerContext sc_;
  Tag requested_{this, kRequested}, finished_tag_{this, kFinished}, done_{this, kDone},
      read_{this, kRead}, written_{this, kWritten};
  bool started_ = false, finished_ = false, ended_ = false;
  std::atomic<int> starting_{0};  // Start calls under way
};

template <class Req, class Resp>
class Service::Queue::Unary final : public Call {
 public:
  using Body = Status (Service::*)(grpc::ServerContext*, const Req*, Resp*);
  Unary(Queue* q, int index, Body body, Mode mode)
      : Call(q), index_(index), body_(body), mode_(mode), writer_(&sc_) {}

 private:
  void Post(Tag* requested) override {
    q_->requester_->RequestAsyncUnary(index_, &sc_, &req_, &writer_, q_->cq_, q_->cq_, requested);
  }
  void Renew() override { (new Unary(q_, index_, body_, mode_))->Request(); }
  void Begin() override {
    switch (mode_) {
      case Mode::kInline:
        Answer();
        return;
      case Mode::kPool: {
        // Queued with the caller's other calls, served in turn with
        // everybody else's.
        const Caller caller = q_->svc_->CallerOf(&sc_);
        q_->workers_.Post(caller.uid, caller.admin, [this] { Answer(); });
        return;
      }
      case Mode::kLong:
        BeginLong([this] { return (q_->svc_->*body_)(&sc_, &req_, &resp_); },
                  [this](const Status& st) { Reply(st); });
        return;
    }
  }
  void Answer() {
    Reply(Guarded([this] { return (q_->svc_->*body_)(&sc_, &req_, &resp_); }));
  }
  void Reply(const Status& st) {
    if (st.ok())
      Start(&finished_tag_, [&](Tag* t) { writer_.Finish(resp_, st, t); });
    else
      Start(&finished_tag_, [&](Tag* t) { writer_.FinishWithError(st, t); });
  }
  void Fail(Status status) override {
    Start(&finished_tag_, [&](Tag* t) { writer_.FinishWithError(status, t); });
  }

  int index_;
  Body body_;
  Mode mode_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> writer_;
};

// A server stream whose body runs as a long call and writes from its
// thread, waiting for each write; a failed write ends the stream.
template <class Msg>
class Service::Queue::Stream : public Call {
 protected:
  explicit Stream(Queue* q) : Call(q), writer_(&sc_) {}

  bool WriteAndWait(const Msg& msg, grpc::WriteOptions options = {}) {
    std::unique_lock lock(mu_);
    if (!open_) return false;
    pending_ = true;
    Start(&written_, [&](Tag* t) { writer_.Write(msg, options, t); });
    cv_.wait(lock, [&] { return !pending_; });
    if (!ok_) open_ = false;
    return ok_;
  }
  // Begin: the body, admitted, then its status finishes the call.
  void BeginStream(std::function<Status()> body) {
    BeginLong(std::move(body), [this](const Status& st) {
      Start(&finished_tag_, [&](Tag* t) { writer_.Finish(st, t); });
    });
  }
  void Fail(Status status) override {
    Start(&finished_tag_, [&](Tag* t) { writer_.Finish(status, t); });
  }
  void OnWritten(bool ok) override {
    std::lock_guard lock(mu_);
    pending_ = false;
    ok_ = ok;
    cv_.notify_all();
  }

  grpc::ServerAsyncWriter<Msg> writer_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, pending_ = false, ok_ = false;
};

// StreamEvents: the body is the service's, which writes through this call.
class Service::Queue::Events final : public Stream<::corvane::Event>,
                                     public grpc::ServerWriterInterface<::corvane::Event> {
 public:
  Events(Queue* q, int index) : Stream(q), index_(index) {}

  void SendInitialMetadata() override {}
  bool Write(const ::corvane::Event& msg, grpc::WriteOptions options) override {
    return WriteAndWait(msg, options);
  }

 private:
  void Post(Tag* requested) override {
    q_->requester_->RequestAsyncServerStreaming(index_, &sc_, &req_, &writer_, q_->cq_, q_->cq_,
                                          requested);
  }
  void Renew() override { (new Events(q_, index_))->Request(); }
  void Begin() override {
    BeginStream([this] { return q_->svc_->StreamEvents(&sc_, &req_, this); });
  }

  int index_;
  ::corvane::StreamEventsRequest req_;
};

// The log stream: the in-memory store's records; the call's end stops it.
class Service::Queue::Logs final : public Stream<::memslog::Record> {
 public:
  explicit Logs(Queue* q) : Stream(q) {
    std::tie(ctx_, cancel_) = base::WithCancel(q->svc_->ServeContext());
  }
  ~Logs() override { cancel_(); }  // the server's context forgets it

 private:
  void Post(Tag* requested) override {
    q_->logs_->RequestAsyncServerStreaming(0, &sc_, &req_, &writer_, q_->cq_, q_->cq_, requested);
  }
  void Renew() override { (new Logs(q_))->Request(); }
  void Begin() override {
    BeginStream([this] {
      // A service made without a store has no records to stream.
      if (!q_->svc_->logsDB_) return Status(grpc::StatusCode::UNAVAILABLE, "no log store");
      return memslog::ServeStream(ctx_, *q_->svc_->logsDB_, req_,
                                  [this](const ::memslog::Record& r) { return WriteAndWait(r); });
    });
  }
  void OnCancel() override { cancel_(); }

  ::memslog::StreamRequest req_;
  base::Context ctx_;  // ends with the call or the server
  base::CancelFunc cancel_;
};

// ProxyMCP: the session reads and writes the stream as a reactor would.
class Service::Queue::MCP final : public Call, public MCPReactor::Stream {
 public:
  MCP(Queue* q, int index) : Call(q), index_(index), stream_(&sc_) {}

  void Read(::corvane::ProxyMCPRequest* into) override {
    Start(&read_, [&](Tag* t) { stream_.Read(into, t); });
  }
  void Write(const ::corvane::ProxyMCPResponse* msg) override {
    Start(&written_, [&](Tag* t) { stream_.Write(*msg, t); });
  }
  void Finish(grpc::Status status) override {
    Start(&finished_tag_, [&](Tag* t) { stream_.Finish(status, t); });
  }

 private:
  void Post(Tag* requested) override {
    q_->requester_->RequestAsyncBidiStreaming(index_, &sc_, &stream_, q_->cq_, q_->cq_, requested);
  }
  void Renew() override { (new MCP(q_, index_))->Request(); }
  void Begin() override {
    Status refusal;
    auto slot = q_->svc_->AdmitLongCall(q_->svc_->CallerOf(&sc_), &refusal);
    if (!slot) {
      Start(&finished_tag_, [&](Tag* t) { stream_.Finish(refusal, t); });
      return;
    }
    // The session may end itself as soon as it runs; from here on only its
    // callbacks reach it.
    std::lock_guard lock(mu_);
    session_ = q_->svc_->ProxyMCP(&sc_, this, std::move(*slot), q_->workers_);
  }
  void Fail(Status status) override {
    Start(&finished_tag_, [&](Tag* t) { stream_.Finish(status, t); });
  }
  void OnRead(bool ok) override {
    if (auto* s = Session()) s->OnReadDone(ok);
  }
  void OnWritten(bool ok) override {
    if (auto* s = Session()) s->OnWriteDone(ok);
  }
  void OnCancel() override {
    if (auto* s = Session()) s->OnCancel();
  }
  void OnDone() override {
    if (auto* s = Session()) s->OnDone();
  }

 private:
  MCPReactor* Session() {
    std::lock_guard lock(mu_);
    return session_;
  }

  int index_;
  grpc::ServerAsyncReaderWriter<::corvane::ProxyMCPResponse, ::corvane::ProxyMCPRequest> stream_;
  std::mutex mu_;
  MCPReactor* session_ = nullptr;
};

// Server reflection: every request is answered on the queue thread (from
// memory), one read or one write pending at a time. A stream is admitted
// as one of the caller's long calls and takes no thread while it is open.
class Service::Queue::Reflection final : public Call {
 public:
  explicit Reflection(Queue* q) : Call(q), stream_(&sc_) {}

 private:
  void Post(Tag* requested) override {
    q_->reflection_->RequestAsyncBidiStreaming(0, &sc_, &stream_, q_->cq_, q_->cq_, requested);
  }
  void Renew() override { (new Reflection(q_))->Request(); }
  void Begin() override {
    Status refusal;
    auto slot = q_->svc_->AdmitLongCall(q_->svc_->CallerOf(&sc_), &refusal);
    if (!slot) {
      Fail(refusal);
      return;
    }
    slot_.emplace(std::move(*slot));
    Start(&read_, [&](Tag* t) { stream_.Read(&in_, t); });
  }
  void OnRead(bool ok) override {
    // The client closed its side, or the call ended.
    if (!ok) {
      Fail(Status::OK);
      return;
    }
    const std::string request = in_.SerializeAsString();
    std::string answer;
    static const std::vector<std::string> services = {
        kReflectionService, ::corvane::AgentIPC::service_full_name(), "memslog.Service"};
    if (!AnswerReflection(request, services, &answer)) {
      Fail({StatusCode::INVALID_ARGUMENT, "malformed reflection request"});
      return;
    }
    if (!out_.ParseFromString(answer)) {
      Fail({StatusCode::INTERNAL, "Internal"});
      return;
    }
    Start(&written_, [&](Tag* t) { stream_.Write(out_, t); });
  }
  void OnWritten(bool ok) override {
    if (!ok) {
      Fail({StatusCode::CANCELLED, base::Canceled.Message()});
      return;
    }
    Start(&read_, [&](Tag* t) { stream_.Read(&in_, t); });
  }
  void Fail(Status status) override {
    Start(&finished_tag_, [&](Tag* t) { stream_.Finish(status, t); });
  }

  // The messages' fields, all unknown to an empty message, are kept as
  // they were read and written out as they are: the wire form, seen by the
  // ware's interceptors as a message.
  google::protobuf::Empty in_, out_;
  grpc::ServerAsyncReaderWriter<google::protobuf::Empty, google::protobuf::Empty> stream_;
  std::optional<LongCall> slot_;  // held until the call is gone
};

void Service::Queue::Start() {
  Serve("GetConfiguration", &Service::GetConfiguration, Mode::kInline);
  Serve("GetDefaultPath", &Service::GetDefaultPath, Mode::kInline);
  Serve("Wait", &Service::Wait, Mode::kLong);
  Serve("GetAgentStatus", &Service::GetAgentStatus, Mode::kInline);
  Serve("StopRunner", &Service::StopRunner, Mode::kPool);
  Serve("StartRunner", &Service::StartRunner, Mode::kPool);
  Serve("Bootstrap", &Service::Bootstrap, Mode::kInline);
  Serve("Login", &Service::Login, Mode::kPool);
  Serve("Logout", &Service::Logout, Mode::kPool);
  Serve("GetDevice", &Service::GetDevice, Mode::kPool);
  Serve("GetManagedEndpointStatuses", &Service::GetManagedEndpointStatuses, Mode::kInline);
  Serve("GetManagedEndpointStatus", &Service::GetManagedEndpointStatus, Mode::kInline);
  Serve("DisableEndpoint", &Service::DisableEndpoint, Mode::kPool);
  Serve("EnableEndpoint", &Service::EnableEndpoint, Mode::kPool);
  Serve("Ping", &Service::Ping, Mode::kInline);
  Serve("Quit", &Service::Quit, Mode::kPool);
  Serve("GetEndpoint", &Service::GetEndpoint, Mode::kInline);
  Serve("Sign", &Service::Sign, Mode::kPool);
  Serve("RenewEndpoint", &Service::RenewEndpoint, Mode::kPool);
  Serve("ReportGUILog", &Service::ReportGUILog, Mode::kInline);
  Serve("GetManagedWorkload", &Service::GetManagedWorkload, Mode::kInline);
  (new Events(this, MethodIndex("StreamEvents")))->Request();
  (new MCP(this, MethodIndex("ProxyMCP")))->Request();
  (new Logs(this))->Request();
  (new Reflection(this))->Request();
}

void Service::Queue::Run() {
  void* tag;
  bool ok;
  while (cq_->Next(&tag, &ok)) Call::Proceed(tag, ok);
}

void Service::Queue::Stop(std::thread& runner) {
  stopping_.store(true);
  cq_->Shutdown();
  runner.join();
  std::lock_guard lock(callsM_);
  for (Call* c : calls_) delete c;
  calls_.clear();
}

base::Error Service::Serve(const base::Context& ctx, const std::string& address) {
  auto ln = localsocket::Listen(
      ctx, address, {localsocket::WithLogger(logger_), localsocket::WithPublic(true)});
  if (!ln.ok()) return ln.error();
  {
    std::lock_guard lock(serveM_);
    serveCtx_ = ctx;
  }
  auto suppressPingLogs = [](const base::Context&, std::string_view full_method) {
    return full_method == kPingMethod ? int(grpcware::SuppressLogs) : 0;
  };
  // Any user may report GUI messages, often, and a flood of them is
  // refused: their calls leave no records of their own (the messages taken
  // are logged by the method, the refused ones counted).
  auto quietGUILogs = [](const base::Context&, std::string_view full_method) {
    return full_method == kReportGUILogMethod ? int(grpcware::SuppressLogs) : 0;
  };
  struct Server {
    ReflectionRequester reflection;
    Requester requester;
    LogsRequester logs;
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
    std::unique_ptr<grpcware::Server> server;
    std::unique_ptr<Queue> queue;
    std::thread runner;
  };
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = ServerCount(); i > 0; --i) {
    auto& s = *servers.emplace_back(std::make_unique<Server>());
    grpc::ServerBuilder builder;
    builder.SetOption(std::make_unique<WithoutSyncReflection>());
    builder.RegisterService(&s.reflection);
    builder.RegisterService(&s.requester);
    builder.RegisterService(&s.logs);
    // What one connection may have in flight is bounded as connections
    // are: past it a client's calls wait in the client (HTTP/2's
    // SETTINGS_MAX_CONCURRENT_STREAMS), and a peer that opens more has
    // them refused by the transport.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConn);
    s.cq = builder.AddCompletionQueue();
    s.server = grpcware::Server::Build(
        builder, {grpcware::WithLogger(rpcLogger_), grpcware::WithSuppressor(suppressPingLogs),
                  grpcware::WithSuppressor(quietGUILogs)});
    if (!s.server || !s.server->grpc()) {
      (*ln)->Close();
      for (auto& built : servers) {
        if (built->server && built->server->grpc()) built->server->grpc()->Shutdown();
        built->cq->Shutdown();
        void* tag;
        bool ok;
        while (built->cq->Next(&tag, &ok)) {
        }
      }
      return base::New("failed building the IPC server");
    }
  }
  queue::Workers workers(kWorkers);
  std::vector<grpcware::Server*> served;
  for (auto& s : servers) {
    s->queue = std::make_unique<Queue>(this, &s->requester, &s->logs, &s->reflection, s->cq.get(),
                                       workers);
    s->queue->Start();
    s->runner = std::thread([q = s->queue.get()] { q->Run(); });
    served.push_back(s->server.get());
  }
  auto admin = [own = ownUID_](uid_t uid) { return IsAdministrator(uid, own); };
  auto err = grpcware::Serve(ctx, *ln, served,
                             {grpcware::WithLogger(rpcLogger_),
                              grpcware::WithMaxConnsPerUID(kMaxConnsPerUser, admin)});
  for (auto& s : servers) s->server->grpc()->Shutdown();
  workers.Stop();
  for (auto& s : servers) s->queue->Stop(s->runner);
  servers.clear();
  return err;
}

}  // namespace klev::ipcsrv
