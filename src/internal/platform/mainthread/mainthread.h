// Keeps the process's main thread free for work that must run on it while
// the foreground agent runs on another thread.
//
//   int main() { ...; return mainthread::RunE([&] { return Boot(ctx); }) ? 1 : 0; }
//
// RunE is called from the main thread only; Call from any thread.
#pragma once

#include <functional>

#include "base/error.h"

namespace klev::mainthread {

inline const base::Error ErrNotMainThread = base::New("mainthread: not on the main thread");
inline const base::Error ErrNotServing = base::New("mainthread: no main-thread queue is served");

// Runs fn on a new thread and, until it returns, serves the main-thread
// queue (room for 16 functions) here; returns fn's error. ErrNotMainThread
// when called on another thread, without running fn.
base::Error RunE(std::function<base::Error()> fn);

// Runs fn on the main thread through the queue of the running RunE and
// waits for it; ErrNotServing when no RunE serves the queue. On the main
// thread itself fn runs at once.
base::Error Call(std::function<void()> fn);

}  // namespace klev::mainthread
