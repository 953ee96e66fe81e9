// The log-stream server over the store: "/memslog.Service/Stream" sends the
// records still held and then the live ones that the request's bounds
// accept, until the client leaves, the call is cancelled or the store
// closes.
#pragma once

#include <chrono>
#include <memory>

#include "memslog/memslog.h"
#include "rpc/memslog/service.h"

namespace klev::memslog {

// How often a stream checks whether its call was cancelled.
inline constexpr std::chrono::milliseconds kCancelPoll{50};

std::unique_ptr<ServiceServer> NewService(DBPtr db);

// The filters of a request: levels mapped to whole wire levels, times as given.
std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req);

}  // namespace klev::memslog
