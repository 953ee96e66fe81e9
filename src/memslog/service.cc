#include "memslog/service.h"

#include <thread>

#include "base/sync.h"
#include "memslog/internal/convert/convert.h"

namespace klev::memslog {
namespace {

base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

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
    bool send_failed = false;
    db_->RPCStream(ctx, RequestFilters(*req))([&](const RPCRecord& r) {
      if (writer->Write(*r)) return true;
      send_failed = true;
      return false;
    });
    done.Set();
    watch.join();
    if (send_failed) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed sending record");
    return grpc::Status::OK;
  }

 private:
  DBPtr db_;
};

}  // namespace

std::vector<Filter> RequestFilters(const ::memslog::StreamRequest& req) {
  std::vector<Filter> f{MinLevel(convert::ToSlogLevel(req.min_level())),
                        MaxLevel(convert::ToSlogLevel(req.max_level()))};
  if (req.has_min_timestamp()) f.push_back(MinTime(FromTimestamp(req.min_timestamp())));
  if (req.has_max_timestamp()) f.push_back(MaxTime(FromTimestamp(req.max_timestamp())));
  return f;
}

std::unique_ptr<ServiceServer> NewService(DBPtr db) {
  return std::make_unique<service>(std::move(db));
}

}  // namespace klev::memslog
