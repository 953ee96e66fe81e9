/*
 * Checks that the agent's state survives being saved, read back, damaged by hand and cut off in
 * the middle of a write. Apart from the endpoint switches, the tests work on real files in a
 * temporary folder, so encoding, decoding and the file calls run together. Exact bytes are
 * compared where the format is fixed, and whole State values where the meaning counts. The last
 * test forks a process that writes without end, kills it and reads what is left.
 */
#include "pkg/agent/state/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "internal/platform/platform_testing.h"

namespace klev::state {
namespace {

using platform::testing::TempDir;

// Goes round Write, so no last good copy appears and the bytes need not be JSON. The stream is a
// temporary, closed at the end of the statement, so a Read that follows sees the whole content.
// Opening truncates, which lets the table's cases share one path.
void WriteRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(State, FreshStateBytes) {
  TempDir dir;
  std::string path = dir.Path("state.json");
  ASSERT_FALSE(Write(path, State{}));
  auto raw = base::ReadFile(path);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"disabled_endpoint_ids":null,"is_stopped":false,"last_check_in":""})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  State full{{"a", "b<&>\"\n"}, true, "2024-05-01T10:00:00Z"};
  ASSERT_FALSE(Write(path, full));
  raw = base::ReadFile(path);
  EXPECT_EQ(*raw,
            R"({"disabled_endpoint_ids":["a","b\u003c\u0026\u003e\"\n"],"is_stopped":true,)"
            R"("last_check_in":"2024-05-01T10:00:00Z"})");
  auto back = Read(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, full);
  // Bad UTF-8 in an id is written as the replacement character, not refused.
  EXPECT_EQ(Encode(State{{"x\xff"}}),
            R"({"disabled_endpoint_ids":["x\ufffd"],"is_stopped":false,"last_check_in":""})");
}

TEST(State, ReadTable) {
  struct Case {
    const char* name;
    std::string data;
    bool malformed;
    State want;
  } cases[] = {
      {"zero bytes", "", false, {}},
      {"fresh", R"({"disabled_endpoint_ids":null,"is_stopped":false,"last_check_in":""})", false,
       {}},
      {"other letter case",
       R"({"Disabled_Endpoint_IDs":["a"],"IS_STOPPED":true,"Last_Check_In":"t"})", false,
       {{"a"}, true, "t"}},
      {"kelvin sign and long s fold", "{\"la\xc5\xbft_chec\xe2\x84\xaa_in\":\"t\"}", false,
       {{}, false, "t"}},
      {"unknown keys ignored", R"({"x":{"y":[1,2]},"is_stopped":true,"z":null})", false,
       {{}, true, ""}},
      {"missing keys stay empty", R"({})", false, {}},
      {"null values", R"({"disabled_endpoint_ids":null,"is_stopped":null,"last_check_in":null})",
       false, {}},
      {"top-level null", "null", false, {}},
      {"last spelling wins", R"({"is_stopped":true,"IS_STOPPED":false})", false, {}},
      {"white space", " \n\t ", true, {}},
      {"string where the list belongs", R"({"disabled_endpoint_ids":"a"})", true, {}},
      {"number in the list", R"({"disabled_endpoint_ids":["a",1]})", true, {}},
      {"string for the flag", R"({"is_stopped":"true"})", true, {}},
      {"number for the time", R"({"last_check_in":5})", true, {}},
      {"array at top", R"([])", true, {}},
      {"truncated", R"({"disabled_endpoint_ids":["a")", true, {}},
      {"trailing data", R"({}{})", true, {}},
      {"bad UTF-8", "{\"last_check_in\":\"\xff\"}", true, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path("state.json");
    WriteRaw(path, c.data);
    auto got = Read(path);
    if (c.malformed) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
      // The sentinel and the decoder's error, on two lines.
      std::string msg = got.error().Message();
      EXPECT_TRUE(msg.starts_with("state file is malformed\n")) << msg;
      EXPECT_GT(msg.size(), std::string("state file is malformed\n").size());
      // The prefix is 23 characters and a newline, indexes 0 to 23, so the search starts at 24,
      // the first character of the decoder's text. A newline found there would mean a third line.
      EXPECT_EQ(msg.find('\n', 24), std::string::npos) << msg;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(State, ReadWithoutContent) {
  TempDir dir;
  auto empty = Read("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, State{});
  auto missing = Read(dir.Path("missing.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, State{});

  // A file that cannot be read is reported as itself, not as corrupt, so
  // the agent does not reset it.
  std::string folder = dir.Path("folder");
  // A folder exists, so the failure cannot be ErrNotExist, which Read would turn into an empty
  // State. Reading it fails for root too, which a file without read permission would not.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto unreadable = Read(folder);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(base::Is(unreadable.error(), ErrMalformed));
  EXPECT_NE(unreadable.error().Message().find(folder), std::string::npos)
      << unreadable.error().Message();
}

TEST(State, WriteErrors) {
  TempDir dir;
  base::Error err = Write("", State{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "state file not set");
  // The parent folders are missing, so Write already fails on the last good copy. The message
  // still opens with the path the caller gave, not the copy's.
  std::string path = dir.Path("no/such/state.json");
  err = Write(path, State{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to write state file \"" + path + "\": "))
      << err.Message();
}

// Every write keeps the same bytes in the last good copy, owner-only; the
// copy reads as the state file does, and its absence is an error.
TEST(State, WriteKeepsTheLastGoodCopy) {
  TempDir dir;
  std::string path = dir.Path("state.json");
  EXPECT_FALSE(ReadLastGood(path).ok());
  State st;
  st.DisableEndpoint("web");
  ASSERT_FALSE(Write(path, st));
  EXPECT_EQ(LastGoodPath(path), dir.Path("state.json.last-good"));
  auto copy = base::ReadFile(LastGoodPath(path));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, Encode(st));
  struct stat sb {};
  ASSERT_EQ(::stat(LastGoodPath(path).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto back = ReadLastGood(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, st);

  // Tears the copy alone; path still holds good content. ReadLastGood must fail on the copy and
  // not turn to the main file.
  ASSERT_FALSE(base::WriteFileAtomic(LastGoodPath(path), "{\"disabled", 0600));
  auto torn = ReadLastGood(path);
  ASSERT_FALSE(torn.ok());
  EXPECT_TRUE(base::Is(torn.error(), ErrMalformed));
}

TEST(State, EndpointSwitches) {
  State st;
  EXPECT_TRUE(st.IsEndpointEnabled("a"));
  st.DisableEndpoint("a");
  st.DisableEndpoint("b");
  st.DisableEndpoint("a");
  EXPECT_EQ(st.DisabledEndpointIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(st.IsEndpointDisabled("a"));
  EXPECT_FALSE(st.IsEndpointDisabled("A"));  // ids compare exactly
  EXPECT_FALSE(st.IsEndpointEnabled("b"));

  // A file written by hand may list an id twice: one enable removes both.
  State twice{{"x", "a", "y", "a"}, false, ""};
  twice.EnableEndpoint("a");
  EXPECT_EQ(twice.DisabledEndpointIDs, (std::vector<std::string>{"x", "y"}));
  twice.EnableEndpoint("x");
  twice.EnableEndpoint("y");
  twice.EnableEndpoint("unknown");
  EXPECT_TRUE(twice.DisabledEndpointIDs.empty());
  // An emptied list is written as null, not as [], so the bytes equal those of a state that never
  // held an id.
  EXPECT_EQ(Encode(twice), Encode(State{}));
}

// A writer killed at any moment leaves a file that still decodes: the old
// state or the new one.
TEST(State, KilledWriterLeavesWholeFile) {
  TempDir dir;
  std::string path = dir.Path("state.json");
  State a, b;
  // The two states differ in length and in all three fields, so a mixture of their bytes would
  // equal neither. Their size also stretches each write, which gives the kill a chance to land
  // inside one.
  for (int i = 0; i < 2000; ++i) a.DisableEndpoint("endpoint-a-" + std::to_string(i));
  b.IsStopped = true;
  b.LastCheckIn = "2024-05-01T10:00:00Z";
  for (int i = 0; i < 500; ++i) b.DisableEndpoint("endpoint-b-" + std::to_string(i));
  ASSERT_FALSE(Write(path, a));

  std::mt19937 rng(49);
  // With the 500 added below, a round lasts at least 500 to 4500 microseconds, so kills fall at
  // different points of a write.
  std::uniform_int_distribution<int> wait_us(0, 4000);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot return into the test runner and run the
      // remaining tests a second time. It begins with b (i = 0) and then alternates.
      for (int i = 0;; ++i) (void)Write(path, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + wait_us(rng)));
    ::kill(pid, SIGKILL);
    // Waiting for the child's end before reading makes sure no write is still going on, and leaves
    // no zombie behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto got = Read(path);
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Message();
    EXPECT_TRUE(*got == a || *got == b) << "round " << round;
  }
}

}  // namespace
}  // namespace klev::state
