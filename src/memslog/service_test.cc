#include "memslog/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "slog/logger.h"
#include "vistrolix/grpcware/grpcware.h"
#include "internal/testenv/paths.h"

namespace klev::memslog {
namespace {

using namespace std::chrono_literals;

const char* kPython = "/usr/bin/python3";

// Runs a command and returns its exit status; output goes to the given fd.
int RunCommand(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child whose standard output the test reads line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(std::vector<std::string> argv) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    out = fdopen(p[0], "r");
  }
  std::optional<std::string> Line() {
    char buf[4096];
    if (!out || !fgets(buf, sizeof buf, out)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int Wait() {
    if (out) fclose(out);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Debian python3";
    char tmpl[] = "/tmp/klev-memslog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string root = std::string(KLEV_SOURCE_DIR) + "/src/rpc/proto";
    // The Python message module comes from our schema at test time (the
    // client needs no stub: it calls the method by its path).
    ASSERT_EQ(RunCommand({"/usr/bin/protoc", "-I" + root, "-I/usr/include", "--python_out=" + dir_,
                          root + "/memslog/memslog.proto"}),
              0);
    svc_ = NewService(db_);
    grpc::ServerBuilder b;
    b.RegisterService(svc_.get());
    server_ = grpcware::Server::Build(b, {grpcware::WithLogger(log_)});
    auto ln = base::Listen(base::Background(), "unix", dir_ + "/agent.sock");
    ASSERT_TRUE(ln.ok());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    serve_ = std::thread([this, l = *ln] {
      (void)grpcware::Serve(ctx_, l, *server_, {grpcware::WithLogger(log_)});
    });
  }
  void TearDown() override {
    if (serve_.joinable()) {
      cancel_();
      serve_.join();
    }
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  Child Client(int held, int live, std::vector<std::string> levels = {}) {
    std::vector<std::string> argv{kPython,
                                  std::string(KLEV_SOURCE_DIR) + "/src/memslog/stream_client.py",
                                  dir_,
                                  dir_ + "/agent.sock",
                                  std::to_string(held),
                                  std::to_string(live)};
    argv.insert(argv.end(), levels.begin(), levels.end());
    return Child(argv);
  }

  DBPtr db_ = New({WithMaxRecords(100)});
  slog::Logger app_{db_};
  slog::Logger log_{slog::DiscardHandler()};
  std::unique_ptr<ServiceServer> svc_;
  std::unique_ptr<grpcware::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread serve_;
  std::string dir_;
};

TEST_F(ServiceTest, PythonClientGetsHeldThenLiveRecords) {
  app_.Debug("held debug", "k", 1);
  app_.Info("held info", "k", 2);
  app_.Error("held error");
  Child c = Client(3, 2, {"DEBUG", "ERROR"});
  std::vector<std::string> lines;
  while (auto l = c.Line()) {
    if (*l == "READY") {
      app_.Warn("live warn", "w", true);
      app_.Info("live info");
      continue;
    }
    lines.push_back(*l);
  }
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"DEBUG held debug k", "INFO held info k", "ERROR held error ",
                                      "WARN live warn w", "INFO live info "}));
}

TEST_F(ServiceTest, RequestWithoutLevelsGetsInfoOnly) {
  app_.Debug("d");
  app_.Info("i");
  app_.Warn("w");
  app_.Log(base::Background(), slog::Level(2), "info plus two");
  Child c = Client(2, 1);
  std::vector<std::string> lines;
  while (auto l = c.Line()) {
    if (*l == "READY") {
      app_.Error("e");
      app_.Info("live");
      continue;
    }
    lines.push_back(*l);
  }
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO i ", "INFO info plus two ", "INFO live "}));
}

TEST_F(ServiceTest, AnOpenStreamDoesNotHoldTheGracefulStop) {
  Child c = Client(0, 1000);
  ASSERT_EQ(c.Line(), "READY");
  std::this_thread::sleep_for(200ms);  // the stream is open and waiting
  auto start = std::chrono::steady_clock::now();
  cancel_();
  serve_.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, grpcware::kGracefulStopTimeout + 3s);
  c.Wait();
}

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
