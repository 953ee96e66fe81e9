// The client against a missing socket and then a real server on it.
#include "pkg/ipc/ipc.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class IPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Pings through a new client, kept open as a command keeps its clients.
  grpc::Status Ping() {
    auto client = klev::ipc::NewClient(path_);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "no client");
    clients_.push_back(std::move(*client));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    corvane::PingRequest req;
    corvane::PingResponse resp;
    return clients_.back()->Ping(&cc, req, &resp);
  }

  std::string dir_, path_;
  std::vector<std::unique_ptr<klev::corvane::AgentIPCClient>> clients_;
};

// Commands open several clients in a row; with the agent down each must
// fail at once rather than wait for an earlier client's reconnect back-off
// (which grows 1 s, 1.6 s, 2.6 s, 4.1 s, 6.6 s: over 15 s for six clients).
TEST_F(IPCClientTest, EachClientToAStoppedAgentFailsAtOnceAndAStartedOneIsReachedAtOnce) {
  auto start = Clock::now();
  for (int i = 0; i < 6; ++i) {
    grpc::Status st = Ping();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << i << ": " << st.error_message();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));

  // An agent that starts after the failures is reached by the next client
  // without waiting out a back-off either.
  klev::corvane::UnimplementedAgentIPCServer service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  start = Clock::now();
  grpc::Status st = Ping();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  clients_.clear();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server->Wait();
}

}  // namespace
