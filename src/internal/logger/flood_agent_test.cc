// Floods against the whole running agent: callers that make calls as fast
// as they can, each with a 6,000-character id, neither rotate the log file
// nor push the boot records out of the file or the in-memory store; and
// another user's requests whose string field is not UTF-8 leave standard
// error (the journal, under systemd) as it was. A log folder whose name is
// not UTF-8 loses no record of the in-memory store.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "corvane/ipc.grpc.pb.h"
#include "memslog/memslog.pb.h"
#include "testing/agent/agent.h"
#include "vistrolix/logware/budget.h"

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
  // The flood is a number of calls, not a time: a loaded machine (two cores
  // under the sanitizers) answers fewer a second. The time bound only ends
  // a hang.
  constexpr int64_t kFlood = 1200;
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      auto channel = grpc::CreateChannel("unix:" + agent.IPCSocket().string(),
                                         grpc::InsecureChannelCredentials());
      auto stub = corvane::AgentIPC::NewStub(channel);
      while (calls.load() + failed.load() < kFlood && std::chrono::steady_clock::now() < until) {
        grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + 5s);
        cc.AddMetadata("x-request-id", huge);
        corvane::GetDefaultPathRequest req;
        corvane::GetDefaultPathResponse resp;
        (stub->GetDefaultPath(&cc, req, &resp).ok() ? calls : failed)++;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_GE(calls.load(), kFlood) << "failed: " << failed.load();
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

size_t Lines(const std::string& text) { return Count(text, "\n"); }

// 2,000 Bootstrap calls by user 65534, each a request whose string field
// "team" holds a byte that is not UTF-8 (7 bytes on the wire), sent as raw
// bytes by Python's gRPC. Its answer: one JSON object of the codes.
std::string BootstrapFlood(const fs::path& socket) {
  const char* script = R"(import grpc, json, sys
ch = grpc.insecure_channel("unix:" + sys.argv[1])
call = ch.unary_unary("/corvane.AgentIPC/Bootstrap")
codes = {}
for _ in range(2000):
    try:
        call(b"\x0a\x05caf\xe9s", timeout=10)
        code = "OK"
    except grpc.RpcError as e:
        code = e.code().name
    codes[code] = codes.get(code, 0) + 1
print(json.dumps(codes, sort_keys=True))
)";
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '" +
                    std::string(script) + "' '" + socket.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(BootstrapFlood, LibraryLinesStayOffStandardError) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraArgs = {"--log-level", "info"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  // What the agent writes on its own settles first: the boot's issuance.
  std::string before = agent.Stderr();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string now = agent.Stderr();
    if (now == before && i >= 10) break;
    before = now;
  }
  std::string codes = BootstrapFlood(agent.IPCSocket());
  EXPECT_NE(codes.find("\"INTERNAL\": 2000"), std::string::npos) << codes;
  // The records of the calls, if any, are the file writer's and the
  // store's to catch up with.
  std::this_thread::sleep_for(500ms);
  std::string after = agent.Stderr();
  ASSERT_GE(after.size(), before.size());
  std::string added = after.substr(before.size());
  // No line of the library's; the call records of the ware are the
  // caller's budget (a window's worth and its summary) and no more.
  const size_t library = Count(added, "invalid UTF-8");
  std::printf("standard-error lines added by the flood: %zu, of them the library's: %zu\n",
              Lines(added), library);
  EXPECT_EQ(library, 0u) << added.substr(0, 4000);
  EXPECT_EQ(added.find("libprotobuf"), std::string::npos) << added.substr(0, 4000);
  EXPECT_LE(Lines(added), 2 * size_t(klev::logware::CallerBudget::kRecords) + 2)
      << added.substr(0, 4000);
  EXPECT_EQ(::kill(agent.Pid(), 0), 0) << "the agent still runs";
  EXPECT_NE(agent.Stop(), -1) << "the agent stops when asked";
}

// The record whose message is want, and every record before it, read from
// the store's stream.
std::vector<memslog::Record> StoreUntil(const std::shared_ptr<grpc::Channel>& channel,
                                        const std::string& want) {
  grpc::internal::RpcMethod method("/memslog.Service/Stream",
                                   grpc::internal::RpcMethod::SERVER_STREAMING, channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  memslog::StreamRequest req;
  req.set_min_level(memslog::DEBUG);
  std::unique_ptr<grpc::ClientReader<memslog::Record>> reader(
      grpc::internal::ClientReaderFactory<memslog::Record>::Create(channel.get(), method, &cc,
                                                                   req));
  std::vector<memslog::Record> got;
  memslog::Record rec;
  while (reader->Read(&rec)) {
    got.push_back(rec);
    if (rec.message() == want) {
      cc.TryCancel();
      break;
    }
  }
  return got;
}

TEST(LogFolderNotUTF8, TheStoreKeepsEveryRecord) {
  char tmpl[] = "/tmp/klev-logdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path logs = root / "caf\xE9";
  fs::create_directories(logs);
  {
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                                 .extraArgs = {"--log-dir", logs.string()}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    Agent& agent = **started;
    ASSERT_TRUE(fs::exists(logs / "klev-agent-system.log"));
    auto channel = grpc::CreateChannel("unix:" + agent.IPCSocket().string(),
                                       grpc::InsecureChannelCredentials());
    auto records = StoreUntil(channel, "initialized filesystem logger");
    ASSERT_FALSE(records.empty());
    const memslog::Record& opened = records.back();
    ASSERT_EQ(opened.message(), "initialized filesystem logger");
    std::string path;
    for (const auto& a : opened.attributes())
      if (a.key() == "path") path = a.value().string_value();
    EXPECT_EQ(path, (root / "caf\xEF\xBF\xBD" / "klev-agent-system.log").string());
    for (const auto& r : records) {
      EXPECT_NE(r.timestamp().seconds(), 0) << "an empty record: " << r.ShortDebugString();
      EXPECT_FALSE(r.message().empty()) << r.ShortDebugString();
    }
    EXPECT_EQ(agent.Stderr().find("invalid UTF-8"), std::string::npos) << agent.Stderr();
    EXPECT_NE(agent.Stop(), -1);
  }
  fs::remove_all(root);
}

}  // namespace
