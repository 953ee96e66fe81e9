// The filters of a stream's request; the stream itself is served by the
// agent's IPC server and tested there (ipcsrv_test's log-stream cases).
#include "memslog/service.h"

#include <gtest/gtest.h>

#include "slog/logger.h"

namespace klev::memslog {
namespace {

TEST(RequestFilters, LevelsMapToWholeWireLevels) {
  ::memslog::StreamRequest req;
  req.set_min_level(::memslog::DEBUG);
  auto db = New();
  slog::Logger log(db);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  db->Close();
  std::vector<std::string> got;
  db->RPCStream(base::Background(), RequestFilters(req))([&](const RPCRecord& r) {
    got.push_back(r->message());
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"d", "i"}));  // max_level stays INFO
}

}  // namespace
}  // namespace klev::memslog
