/*
 * Serves one stream request by turning its bounds into filters and passing each accepted record to
 * the caller's write function.
 */
#include "memslog/service.h"

#include "memslog/internal/convert/convert.h"

namespace klev::memslog {

std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req) {
  // The level bounds apply to every request, the time bounds only when present; a max_level of 0
  // keeps out WARN and ERROR.
  std::vector<Filter> f{MinLevel(convert::ToSlogLevel(req.min_level())),
                        MaxLevel(convert::ToSlogLevel(req.max_level()))};
  if (req.has_min_timestamp()) f.push_back(MinTime(convert::FromTimestamp(req.min_timestamp())));
  if (req.has_max_timestamp()) f.push_back(MaxTime(convert::FromTimestamp(req.max_timestamp())));
  return f;
}

grpc::Status ServeStream(const base::Context& ctx, const DB& db,
                         const ::memslog::StreamRequest& req,
                         const std::function<bool(const ::memslog::Record&)>& write) {
  bool send_failed = false;
  db.RPCStream(ctx, RequestFilters(req))([&](const RPCRecord& r) {
    if (write(*r)) return true;
    // The stream returns the same way however it ends, so this flag marks a failed write.
    send_failed = true;
    return false;
  });
  if (send_failed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed sending record");
  return grpc::Status::OK;
}

}  // namespace klev::memslog
