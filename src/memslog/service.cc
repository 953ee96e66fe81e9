#include "memslog/service.h"

#include <thread>

#include "base/sync.h"
#include "memslog/internal/convert/convert.h"

namespace klev::memslog {
namespace {

class service final : public UnimplementedServiceServer {
 public:
  explicit service(DBPtr db) : db_(std::move(db)) {}

  grpc::Status Stream(grpc::ServerContext* sc, const ::memslog::StreamRequest* req,
                      grpc::ServerWriter<::memslog::Record>* writer) override {
    // The follow waits on a context of ours, which ends when the call is
    // cancelled (the client left, or a graceful stop ran out of time).
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Event done;
    std::thread watch([&, c = cancel] {
      while (!done.WaitFor(kCancelPoll))
        if (sc->IsCancelled()) break;
      c();
    });
    auto st = ServeStream(ctx, *db_, *req,
                          [&](const ::memslog::Record& r) { return writer->Write(r); });
    done.Set();
    watch.join();
    return st;
  }

 private:
  DBPtr db_;
};

}  // namespace

std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req) {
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
    send_failed = true;
    return false;
  });
  if (send_failed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed sending record");
  return grpc::Status::OK;
}

std::unique_ptr<ServiceServer> NewService(DBPtr db) {
  return std::make_unique<service>(std::move(db));
}

}  // namespace klev::memslog
