// A request-id flood against the whole running agent: callers that make
// calls as fast as they can, each with a 6,000-character id, neither
// rotate the log file nor push the boot records out of the file or the
// in-memory store.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "corvane/ipc.grpc.pb.h"
#include "memslog/memslog.pb.h"
#include "testing/agent/agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using klev::agenttest::Agent;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The messages of the records the store holds, read until want comes or a
// few seconds pass.
bool StoreHolds(const std::shared_ptr<grpc::Channel>& channel, const std::string& want) {
  grpc::internal::RpcMethod method("/memslog.Service/Stream",
                                   grpc::internal::RpcMethod::SERVER_STREAMING, channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  memslog::StreamRequest req;
  std::unique_ptr<grpc::ClientReader<memslog::Record>> reader(
      grpc::internal::ClientReaderFactory<memslog::Record>::Create(channel.get(), method, &cc,
                                                                   req));
  memslog::Record rec;
  while (reader->Read(&rec)) {
    if (rec.message() == want) {
      cc.TryCancel();
      return true;
    }
  }
  return false;
}

TEST(RequestIDFlood, LeavesTheLogFileUnrotatedAndTheBootRecordsKept) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const fs::path logs = agent.Dir() / "logs";
  const fs::path file = logs / "klev-agent-system.log";
  ASSERT_TRUE(fs::exists(file));
  const uintmax_t before = fs::file_size(file);

  const std::string huge(6000, 'x');
  std::atomic<int64_t> calls{0}, failed{0};
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      auto channel = grpc::CreateChannel("unix:" + agent.IPCSocket().string(),
                                         grpc::InsecureChannelCredentials());
      auto stub = corvane::AgentIPC::NewStub(channel);
      while (std::chrono::steady_clock::now() < until) {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + 5s);
        cc.AddMetadata("x-request-id", huge);
        corvane::GetDefaultPathRequest req;
        corvane::GetDefaultPathResponse resp;
        (stub->GetDefaultPath(&cc, req, &resp).ok() ? calls : failed)++;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_GT(calls.load(), 1000) << "failed: " << failed.load();
  EXPECT_EQ(failed.load(), 0);

  std::this_thread::sleep_for(500ms);  // the file writer catches up
  const std::regex archive("klev-agent-(system|user|gui)-[0-9]{8,}.*");
  for (const auto& e : fs::directory_iterator(logs))
    EXPECT_FALSE(std::regex_match(e.path().filename().string(), archive)) << e.path();
  std::string text = Read(file);
  EXPECT_LT(fs::file_size(file) - before, uintmax_t{2} << 20);
  EXPECT_NE(text.find("build info"), std::string::npos);
  EXPECT_EQ(Count(text, "replacing request ids that are too long or not printable"), 1u);
  EXPECT_EQ(text.find(huge.substr(0, 200)), std::string::npos);

  auto channel =
      grpc::CreateChannel("unix:" + agent.IPCSocket().string(), grpc::InsecureChannelCredentials());
  EXPECT_TRUE(StoreHolds(channel, "agent is booting ..."));
  EXPECT_EQ(::kill(agent.Pid(), 0), 0) << "the agent still runs";
  EXPECT_NE(agent.Stop(), -1) << "the agent stops when asked";
}

}  // namespace
