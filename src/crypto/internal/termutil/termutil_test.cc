/*
 * Plays the person at the keyboard through a pseudo-terminal: the test holds the master side,
 * while a reader thread runs ReadPasswordFrom on the slave's name. Drain gathers what the terminal
 * shows, which tells the test when to type or cancel. The reader writes got without a lock, so the
 * tests look at it only after join. The slave stays open to the end, so the mode left behind can
 * be read from it.
 */
#include "crypto/internal/termutil/termutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace klev::termutil {
namespace {

// Everything the terminal shows, until nothing more arrives.
std::string Drain(int master, int wait_ms) {
  std::string out;
  while (true) {
    struct pollfd p = {master, POLLIN, 0};
    // wait_ms is the silence that ends the drain, counted anew after each chunk, not a total.
    if (poll(&p, 1, wait_ms) <= 0) return out;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ReadPassword, EchoOffAndPromptErased) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  base::Result<base::SecretBytes> got = base::New("not run");
  std::thread reader([&] { got = ReadPasswordFrom("Please enter the PIN:", name); });
  // Type only once echo is off, as a person would after the prompt.
  std::string shown;
  // About two seconds in all, at 10 ms of silence a round.
  for (int i = 0; i < 200; ++i) {
    shown += Drain(master, 10);
    struct termios t;
    if (shown.find("PIN: ") != std::string::npos && tcgetattr(master, &t) == 0 &&
        !(t.c_lflag & ECHO))
      break;
  }
  ASSERT_EQ(write(master, "hunter2\n", 8), 8);
  reader.join();
  shown += Drain(master, 100);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->view(), "hunter2");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  // rfind with position 0 can match only at the start, so the prompt must be the first thing
  // shown.
  EXPECT_EQ(shown.rfind("Please enter the PIN: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("\x1b[F\x1b[K"), std::string::npos);
  // The echo is back on afterwards.
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  close(slave);
  close(master);
}

// Ctrl-C reaches the signal thread, which cancels the root context: the
// prompt ends at once with the context's error, the echo back on.
TEST(ReadPassword, EndsWithTheContextAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<base::SecretBytes> got = base::New("not run");
  std::atomic<bool> done{false};
  std::thread reader([&, c = ctx] {
    got = ReadPasswordFrom("PIN:", name, c);
    done = true;
  });
  std::string shown;
  for (int i = 0; i < 200 && shown.find("PIN: ") == std::string::npos; ++i)
    shown += Drain(master, 10);
  // No newline, so in canonical mode the terminal does not offer these bytes yet and the reader
  // keeps waiting in poll.
  ASSERT_EQ(write(master, "hun", 3), 3);  // typed in part
  cancel();
  // Watches the flag for up to 5 seconds, because join would block for as long as the read does.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done.load()) << "the read did not end with the context";
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  close(slave);
  close(master);
}

TEST(ReadPassword, NoTerminal) {
  auto r = ReadPasswordFrom("pin", "/nonexistent/tty");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open /nonexistent/tty: no such file or directory");
  // /dev/null opens but is no terminal, so the failure comes from tcgetattr, not open.
  auto not_tty = ReadPasswordFrom("pin", "/dev/null");
  ASSERT_FALSE(not_tty.ok());
}

}  // namespace
}  // namespace klev::termutil
