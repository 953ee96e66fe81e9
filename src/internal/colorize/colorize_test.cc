/*
 * Runs the colour decision against a real pseudo-terminal, because the check asks the kernel
 * whether a descriptor is a terminal. The fixture clears the four variables and opens the pair
 * before each test, and each test then sets the environment it needs. Rules covers the variables,
 * Sequences the exact bytes, and the last test streams that are no terminal.
 */
#include "internal/colorize/colorize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace klev::colorize {
namespace {

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Otherwise the settings of the shell that runs the tests could decide the results.
    for (const char* v : {"TERM", "COLORTERM", "NO_COLOR", "CLICOLOR"}) unsetenv(v);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The other end can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from becoming
    // the process's controlling terminal.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    tty_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty_, 0);
  }
  void TearDown() override {
    close(tty_);
    close(master_);
    for (const char* v : {"TERM", "COLORTERM", "NO_COLOR", "CLICOLOR"}) unsetenv(v);
  }
  int master_ = -1;
  int tty_ = -1;
};

TEST_F(Terminal, Rules) {
  // A null pointer leaves the variable unset, while "" sets it empty; for NO_COLOR both allow
  // colours.
  struct Case {
    const char* term;
    const char* colorterm;
    const char* no_color;
    const char* clicolor;
    bool want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false},
      {"xterm", nullptr, nullptr, nullptr, false},
      {"xterm-256color", nullptr, nullptr, nullptr, true},
      {nullptr, "truecolor", nullptr, nullptr, true},
      {"xterm", "24bit", nullptr, nullptr, true},
      {"xterm-256color", nullptr, "0", nullptr, false},
      {"xterm-256color", nullptr, "", nullptr, true},
      {"xterm-256color", nullptr, nullptr, "0", false},
      {"xterm-256color", nullptr, nullptr, "1", true},
  };
  for (const auto& c : cases) {
    auto set = [](const char* k, const char* v) {
      if (v)
        setenv(k, v, 1);
      else
        unsetenv(k);
    };
    set("TERM", c.term);
    set("COLORTERM", c.colorterm);
    set("NO_COLOR", c.no_color);
    set("CLICOLOR", c.clicolor);
    Colors got = ForWriter(tty_);
    EXPECT_EQ(static_cast<bool>(got), c.want)
        << (c.term ? c.term : "-") << " " << (c.colorterm ? c.colorterm : "-");
    // The bool conversion looks at bold alone, so another member is checked too.
    EXPECT_EQ(static_cast<bool>(got.grey), c.want);
  }
}

TEST_F(Terminal, Sequences) {
  setenv("TERM", "xterm-256color", 1);
  Colors c = ForWriter(tty_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.bold("a"), "\x1b[0;1;39ma\x1b[0m");
  EXPECT_EQ(c.red("a"), "\x1b[0;1;31ma\x1b[0m");
  EXPECT_EQ(c.green("a"), "\x1b[0;32ma\x1b[0m");
  EXPECT_EQ(c.grey("a"), "\x1b[0;90ma\x1b[0m");
  EXPECT_EQ(c.red(""), "");
}

TEST_F(Terminal, NonTerminalsNeverGetColour) {
  // With 256 colours announced, only the stream itself can be the reason for refusing.
  setenv("TERM", "xterm-256color", 1);
  slog::BufferWriter buffer;
  EXPECT_FALSE(ForWriter(buffer));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(ForWriter(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(ForWriter(static_cast<std::FILE*>(nullptr)));
}

}  // namespace
}  // namespace klev::colorize
