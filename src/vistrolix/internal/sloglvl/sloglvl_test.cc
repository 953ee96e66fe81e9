/*
 * Runs FromEnv against texts set in the process environment.
 */
#include "vistrolix/internal/sloglvl/sloglvl.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace klev::sloglvl {
namespace {

// An offset adds to the named level, so "debug-2" is -4 - 2 = -6.
TEST(Sloglvl, FromEnv) {
  struct Case {
    const char* text;  // null: unset
    int64_t want;
  } cases[] = {
      {nullptr, 0},  {"", 0},         {"debug", -4},  {"WARN", 4},   {"Error", 8},
      {"WARN+1", 5}, {"debug-2", -6}, {"warning", 0}, {"info+x", 0}, {"7", 0},
  };
  for (const auto& c : cases) {
    if (c.text)
      setenv("LOG_LEVEL", c.text, 1);
    else
      unsetenv("LOG_LEVEL");
    EXPECT_EQ(FromEnv().value(), c.want) << (c.text ? c.text : "(unset)");
  }
  // Keeps the last value from reaching later tests in this process.
  unsetenv("LOG_LEVEL");
}

}  // namespace
}  // namespace klev::sloglvl
