// The log-stream server over the store: "/memslog.Service/Stream" sends the
// records still held and then the live ones that the request's bounds
// accept, until the client leaves, the call is cancelled or the store
// closes.
//
// NewService is a server of the synchronous API (a thread of the runtime
// and a watcher thread per call); the agent's IPC server runs the method
// on its own threads, as one of its admitted long calls, with ServeStream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "memslog/memslog.h"
#include "rpc/memslog/service.h"

namespace klev::memslog {

// How often a stream checks whether its call was cancelled.
inline constexpr std::chrono::milliseconds kCancelPoll{50};

std::unique_ptr<ServiceServer> NewService(DBPtr db);

// One stream's work, for a server that runs the method itself: sends the
// records that the request accepts with write until ctx ends or the store
// closes (OK), or write fails (Unavailable "failed sending record").
grpc::Status ServeStream(const base::Context& ctx, const DB& db,
                         const ::memslog::StreamRequest& req,
                         const std::function<bool(const ::memslog::Record&)>& write);

// The filters of a request: levels mapped to whole wire levels, times as given.
std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req);

}  // namespace klev::memslog
