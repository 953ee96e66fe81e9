// The log stream "/memslog.Service/Stream" over the store: the records
// still held and then the live ones that the request's bounds accept, until
// the call's context ends or the store closes. The agent's IPC server runs
// the method on its own threads, as one of its admitted long calls
// (ipcsrv's Queue::Logs), with ServeStream.
#pragma once

#include <functional>

#include "memslog/memslog.h"
#include "rpc/memslog/service.h"

namespace klev::memslog {

// One stream's work, for a server that runs the method itself: sends the
// records that the request accepts with write until ctx ends or the store
// closes (OK), or write fails (Unavailable "failed sending record").
grpc::Status ServeStream(const base::Context& ctx, const DB& db,
                         const ::memslog::StreamRequest& req,
                         const std::function<bool(const ::memslog::Record&)>& write);

// The filters of a request: levels mapped to whole wire levels, times as given.
std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req);

}  // namespace klev::memslog
