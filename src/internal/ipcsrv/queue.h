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

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace klev::ipcsrv::queue {

// A pool of up to pool threads for slow unary calls, started as calls
// come, and a thread of its own for each long call (those are admitted,
// and so bounded, before they get one). Stop joins them all. Safe from any
// thread.
class Workers {
 public:
  explicit Workers(int pool);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> work);
  void Spawn(std::function<void()> work);
  // Runs what was posted, then joins every thread.
  void Stop();

 private:
  struct Own {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked(std::vector<std::thread>& out);
  // A pool thread's loop: the posted calls until Stop.
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  const size_t max_;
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
