// What a handler threw. A C++ handler's exception is caught by the gRPC
// runtime itself (which answers Unknown), so the ware learns of it at the
// throw: while a served call runs on a thread, every exception thrown there
// is noted (type, message and stack), and the last one is the fault when
// the runtime reports the handler failed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>

namespace klev::grpcware {

struct ThrowNote {
  std::atomic<bool> active{true};  // cleared when the call ends
  bool set = false;
  std::string message;
  const std::type_info* type = nullptr;
  std::string stack;
};

// Notes throws on this thread into note while it is active, until the
// next call (null stops). The thread shares the note, so a call that ends
// on another thread leaves nothing dangling.
void WatchThrows(std::shared_ptr<ThrowNote> note);

}  // namespace klev::grpcware
