// The completion-queue plumbing of the IPC server.
//
// Every call of AgentIPC is taken from a completion queue by its one
// thread, a queue per server of the socket. That thread also reads its
// sockets, so a quick call is read, answered and written on one stack
// without waking another thread; that is what gives the local socket its
// rate. Calls that may block (signing, renewals, the
// waits and streams) leave the queue thread for Workers.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace klev::ipcsrv::queue {

// A pool of up to pool threads for slow unary calls, started as calls
// come, and a thread of its own for each long call (those are admitted,
// and so bounded, before they get one). Stop joins them all. Safe from any
// thread.
//
// The calls wait in a queue per uid and are taken one uid after another,
// so that a user with many calls in flight delays another's by one call at
// most, not by all of its own. Administrators' calls are taken first, and
// the other users' together never hold more than pool - admin_share
// threads, each user at most per_uid: while users' calls wait on keys,
// files or a peer that does not answer, administrators' calls are served.
class Workers {
 public:
  struct Limits {
    int pool = 1;
    int admin_share = 0;
    int per_uid = 1;
  };
  explicit Workers(Limits limits);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues a call of uid's (an administrator's when admin).
  void Post(uid_t uid, bool admin, std::function<void()> work);
  void Spawn(std::function<void()> work);
  // Runs what was posted, then joins every thread.
  void Stop();

 private:
  struct Own {
    std::thread thread;
    bool done = false;
  };
  // One user's queued calls and how many of its calls run.
  struct UserCalls {
    std::deque<std::function<void()>> queued;
    int running = 0;
  };
  // A call taken from the queues, counted as running until Done.
  struct Taken {
    std::function<void()> work;
    uid_t uid;
    bool admin;
  };
  void ReapLocked(std::vector<std::thread>& out);
  // The next call a pool thread may run, if any: an administrator's, else
  // the next user's in turn that is under its caps.
  std::optional<Taken> TakeLocked();
  void DoneLocked(const Taken& t);
  bool EmptyLocked() const { return admin_.empty() && turn_.empty(); }
  // A pool thread's loop: the posted calls until Stop.
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  const Limits limits_;
  std::deque<std::function<void()>> admin_;
  std::map<uid_t, UserCalls> users_;
  std::deque<uid_t> turn_;  // the users with queued calls, in the order they are served
  int usersRunning_ = 0;
  bool stopping_ = false;
  size_t idle_ = 0;  // pool threads waiting for a call
  std::vector<std::thread> pool_;
  std::list<Own> own_;
};

// The operations of a bidirectional call served from the queue, shaped as
// the callback API's reactor: one read and one write may be pending, the
// On* calls come from the queue thread, OnDone last.
template <class Req, class Resp>
class BidiReactor {
 public:
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual void Read(Req* into) = 0;
    virtual void Write(const Resp* msg) = 0;
    virtual void Finish(grpc::Status status) = 0;
  };

  virtual ~BidiReactor() = default;
  virtual void OnReadDone(bool ok) = 0;
  virtual void OnWriteDone(bool ok) = 0;
  virtual void OnCancel() = 0;
  virtual void OnDone() = 0;

  void Bind(Stream* stream) { stream_ = stream; }

 protected:
  void StartRead(Req* into) { stream_->Read(into); }
  void StartWrite(const Resp* msg) { stream_->Write(msg); }
  void Finish(grpc::Status status) { stream_->Finish(std::move(status)); }

 private:
  Stream* stream_ = nullptr;
};

}  // namespace klev::ipcsrv::queue
