/*
 * Checks that Init resets the environment variable and the command list.
 */
#include "cli-utils/command/command.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace klev::cliutils::command {
namespace {

TEST(CommandTest, InitClearsTheIgnoredVariableAndRegistersHelp) {
  setenv("KLEV_IGNORE_ENV_VAR", "1", 1);
  // Registered ahead of Init, so it must be gone afterwards.
  Register({.name = "stale"});
  Init();
  EXPECT_EQ(std::getenv("KLEV_IGNORE_ENV_VAR"), nullptr);
  auto cmds = Retrieve();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].name, "help");
  EXPECT_EQ(cmds[0].aliases, std::vector<std::string>{"h"});
  Register({.name = "ca"});
  // The earlier result is a copy and doesn't see the new command.
  cmds = Retrieve();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].name, "ca");
}

}  // namespace
}  // namespace klev::cliutils::command
