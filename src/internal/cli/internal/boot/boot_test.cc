#include "internal/cli/internal/boot/boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::boot {
namespace {

namespace fs = std::filesystem;

struct Boot : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/boot-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  flags::Start Settings() const {
    flags::Start s;
    s.AgentPath = (dir / "agent").string();
    s.PIDFile = (dir / "run" / "sub" / "klev-agent.pid").string();
    s.TPMDevice = (dir / "no-tpm").string();
    s.SkipCloud = true;
    return s;
  }

  base::Error Run(const flags::Start& s) {
    slog::Logger log(slog::NewJSONHandler(buf));
    return FromStartFlags(base::Background(), nullptr, {WithLogger(log)}, s);
  }

  fs::path dir;
  std::shared_ptr<slog::BufferWriter> buf = std::make_shared<slog::BufferWriter>();
};

TEST_F(Boot, FailingStepsLogTheirRecordAndLeaveNoPIDFile) {
  struct Case {
    const char* name;
    std::function<void(flags::Start&, const fs::path&)> prepare;
    std::string err;     // a prefix of the error
    std::string record;  // a part of the log
  } cases[] = {
      {"empty agent path", [](flags::Start& s, const fs::path&) { s.AgentPath.clear(); },
       "flag --agent-path is required",
       R"("msg":"flag required but not defined","flag":"agent-path")"},
      {"endpoint directory is a file",
       [](flags::Start& s, const fs::path&) {
         fs::create_directories(s.AgentPath);
         std::ofstream(fs::path(s.AgentPath) / "certificates") << "x";
       },
       "failed setting default endpoint path: ", R"("msg":"failed setting default endpoint path")"},
      {"pidfile directory cannot be made",
       [](flags::Start& s, const fs::path& d) {
         std::ofstream(d / "blocker") << "x";
         s.PIDFile = (d / "blocker" / "klev-agent.pid").string();
       },
       "failed making pidfile directory \"", R"("msg":"failed making pidfile directory")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf->Reset();
    flags::Start s = Settings();
    c.prepare(s, dir);
    base::Error err = Run(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    EXPECT_NE(buf->String().find(c.record), std::string::npos) << buf->String();
    EXPECT_FALSE(fs::exists(s.PIDFile));
  }
}

TEST_F(Boot, WritesThePIDFileAndRemovesItOnReturn) {
  flags::Start s = Settings();
  base::Error err = Run(s);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(s.PIDFile));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(s.PIDFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_TRUE(fs::is_directory(fs::path(s.AgentPath) / "certificates"));
}

TEST_F(Boot, IPCStepsBeforeTheAgent) {
  struct Case {
    const char* name;
    std::function<void(flags::Start&)> prepare;
    std::string err;
    std::string record;
  } cases[] = {
      {"bootstrap wait ended by the context", [](flags::Start& s) { s.IPCBootstrap = true; },
       "failed waiting for bootstrap: context canceled",
       R"("msg":"failed waiting for bootstrap","error":"context canceled")"},
      {"login without a team",
       [](flags::Start& s) {
         s.Login = true;
         s.Team.clear();
       },
       "flag --team is required", R"("msg":"`team` is required when `login` is provided")"},
      {"login without a login domain",
       [](flags::Start& s) {
         s.Login = true;
         s.Team = "team";
         s.LoginDomain.clear();
       },
       "flag --login-domain is required",
       R"("msg":"`login-domain` is required when `login` is provided")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf->Reset();
    flags::Start s = Settings();
    s.IPC = (dir / "ipc.sock").string();
    // Given addresses: the builders are not asked.
    s.Attester = "softkms:";
    s.KMS = "softkms:";
    c.prepare(s);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread stopper([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    slog::Logger log(slog::NewJSONHandler(buf));
    base::Error err = FromStartFlags(ctx, nullptr, {WithLogger(log)}, s);
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    EXPECT_NE(buf->String().find(c.record), std::string::npos) << buf->String();
    EXPECT_FALSE(fs::exists(s.PIDFile));
  }
}

TEST(CrashGuard, LogsTheCrashThenEndsAbnormallyAfterHalfASecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        slog::Logger log(slog::NewJSONHandler(slog::Stderr()));
        flags::Start s;
        s.AgentPath = "/nonexistent";
        // An option that throws stands for any throw during the boot.
        FromStartFlags(base::Background(), nullptr,
                       {WithLogger(log), [](options&) { throw std::runtime_error("boom"); }}, s);
      },
      R"("msg":"process crashed","error":"boom","stack trace":)");
}

}  // namespace
}  // namespace klev::boot
