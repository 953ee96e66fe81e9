/*
 * Drives the prompts through a pseudo-terminal, with no real keyboard or screen. A prompt runs in
 * a thread of its own while the test waits for the drawn label, types keys on the master side and
 * joins the thread before it reads the answer. The wait matters: opening the terminal discards
 * unread input, so keys typed too early could be lost. Drawing goes to a pipe, apart from the
 * terminal, so what the prompt draws and what the terminal echoes can be checked separately.
 */
#include "cli-utils/ui/ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace klev::cliutils::ui {
namespace {

TEST(SettingsTest, IconsAndKeys) {
  EXPECT_EQ(IconInitial(), "\x1b[34m?\x1b[0m");
  EXPECT_EQ(IconGood(), "\x1b[32m✔\x1b[0m");
  EXPECT_EQ(IconWarn(), "\x1b[33m⚠\x1b[0m");
  EXPECT_EQ(IconBad(), "\x1b[31m✗\x1b[0m");
  EXPECT_EQ(IconSelect(), "\x1b[1m▸\x1b[0m");
  EXPECT_EQ(kKeyEnter, 13);
  EXPECT_EQ(kKeyBackspace, 127);
  EXPECT_EQ(kKeyPrev, 16);
  EXPECT_EQ(kKeyNext, 14);
  EXPECT_EQ(kKeyBackward, 2);
  EXPECT_EQ(kKeyForward, 6);
}

TEST(BellSkipperTest, DropsLoneBells) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  BellSkipper w(p[1]);
  auto n = w.Write("\a");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // A bell inside a longer write passes, since only a write of exactly one bell byte is dropped.
  n = w.Write("ok\a");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  // With the write end closed, the read below would see the end of input rather than block if
  // nothing had been written.
  EXPECT_FALSE(w.Close());
  char buf[16];
  ssize_t got = read(p[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "ok\a");
  close(p[0]);
}

// A pseudo-terminal that stands in for /dev/tty, and a pipe that stands in
// for standard error.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    tty_path_ = name;
    ASSERT_EQ(pipe2(out_, O_CLOEXEC), 0);
    // Taken before a prompt runs, so that ExpectModesRestored has something to compare with.
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    close(out_[0]);
    if (out_[1] >= 0) close(out_[1]);
  }

  PromptOptions Options() {
    PromptOptions o;
    o.tty_path = tty_path_;
    o.output_fd = out_[1];
    return o;
  }

  // Reads the drawn output until it contains text.
  bool WaitDrawn(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // drawn_ keeps everything read so far, so text that came in during an earlier call is found at
    // once, without another read.
    while (drawn_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd pfd{out_[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n <= 0) return false;
      drawn_.append(buf, n);
    }
    return true;
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
  }

  // What the terminal itself shows (its echo), without blocking.
  std::string Echoed() {
    std::string out;
    pollfd pfd{master_, POLLIN, 0};
    // Output counts as finished after 50 ms of silence.
    while (poll(&pfd, 1, 50) > 0) {
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // slave_ and the prompt's own descriptor refer to one terminal, so the modes read here are those
  // the prompt left behind.
  void ExpectModesRestored() {
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
  }

  int master_ = -1, slave_ = -1;
  int out_[2] = {-1, -1};
  std::string tty_path_;
  std::string drawn_;
  termios before_{};
};

TEST_F(PtyTest, PromptEditsTheLine) {
  base::Result<std::string> answer = std::string();
  std::thread t([&] { answer = Prompt("Name", Options()); });
  ASSERT_TRUE(WaitDrawn("Name: "));
  // A typo erased, an arrow key ignored, a two-byte character erased whole.
  Type("helo\x7flo\x1b[D w\xc3\xa9\x7forld\r");
  t.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // "helo" loses its "o" and "lo" makes it "hello"; ESC [ D is skipped; after " w" one erase
  // removes both bytes of "é", and "orld" completes the line.
  EXPECT_EQ(*answer, "hello world");
  ASSERT_TRUE(WaitDrawn(IconGood() + " Name: hello world\r\n"));
  EXPECT_NE(drawn_.find(IconInitial() + " Name: "), std::string::npos);
  ExpectModesRestored();
}

TEST_F(PtyTest, DefaultAndValidation) {
  auto o = Options();
  o.default_value = "prod";
  o.validate = [](std::string_view v) -> base::Error {
    if (v == "bad") return base::New("bad is not allowed");
    return {};
  };
  base::Result<std::string> answer = std::string();
  std::thread t([&] { answer = Prompt("Environment", o); });
  ASSERT_TRUE(WaitDrawn("Environment [prod]: "));
  Type("bad\r");
  ASSERT_TRUE(WaitDrawn("bad is not allowed"));
  EXPECT_NE(drawn_.find(IconBad()), std::string::npos);
  // The rejected "bad" is still on the line, so it takes three erases to empty it.
  Type("\x7f\x7f\x7f\r");  // cleared: the default is taken
  t.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "prod");
}

TEST_F(PtyTest, PasswordIsNeitherEchoedNorDrawn) {
  base::Result<base::SecretBytes> secret = base::SecretBytes();
  std::thread t([&] { secret = PromptPassword("Password", Options()); });
  ASSERT_TRUE(WaitDrawn("Password: "));
  // While the prompt waits, the terminal neither echoes nor edits lines.
  termios during{};
  ASSERT_EQ(tcgetattr(slave_, &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  EXPECT_EQ(during.c_lflag & ICANON, 0u);
  // The erase takes only the "X", so the two-byte "é" must come through whole.
  Type("s3cr\xc3\xa9tX\x7f\r");
  t.join();
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ(secret->view(), "s3cr\xc3\xa9t");
  // Lets the drawing up to the final icon arrive in drawn_ before it is searched for the secret.
  WaitDrawn(IconGood());
  EXPECT_EQ(drawn_.find("s3cr"), std::string::npos);
  EXPECT_EQ(Echoed().find("s3cr"), std::string::npos);
  ExpectModesRestored();
}

TEST_F(PtyTest, InterruptAndEndOfInput) {
  // Ctrl-C ends the prompt even with text typed, while Ctrl-D is tried on an empty line. Both
  // arrive as plain bytes because raw mode stops the terminal from acting on them.
  struct Case {
    std::string keys;
    base::Error want;
  } cases[] = {{"abc\x03", ErrInterrupt}, {"\x04", ErrEOF}};
  int n = 0;
  for (const auto& c : cases) {
    // A label of its own per case: the keys may only be typed once this
    // prompt has taken the terminal.
    const std::string label = "PIN " + std::to_string(++n);
    base::Result<base::SecretBytes> secret = base::SecretBytes();
    std::thread t([&] { secret = PromptPassword(label, Options()); });
    ASSERT_TRUE(WaitDrawn(label + ": "));
    Type(c.keys);
    t.join();
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error(), c.want);
    ExpectModesRestored();
  }
}

// Opening the terminal is the first step, so the prompt fails before it draws anything, with the
// path and the system error in the message.
TEST(PromptTest, MissingTerminal) {
  PromptOptions o;
  o.tty_path = "/nonexistent/tty";
  auto answer = Prompt("Name", o);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "open /nonexistent/tty: no such file or directory");
}

}  // namespace
}  // namespace klev::cliutils::ui
