/*
 * Tests the shortened messages and which errors can still be matched after wrapping. Failures come
 * from a real missing file and from errors built by hand, so each message form of FileError is
 * covered.
 */
#include "cli-utils/errs/errs.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/file.h"
#include "base/oserror.h"

namespace klev::cliutils::errs {
namespace {

TEST(WrapTest, KeepsTheTextAfterTheLastColon) {
  auto err = errs::Wrap(base::New("read foo: connection reset"), "unexpected error on %s", "bar");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected error on bar: connection reset");

  const base::Error leaf = base::New("boom");
  auto wrapped = errs::Wrap(leaf, "failed %d times", 3);
  EXPECT_EQ(wrapped.Message(), "failed 3 times: boom");
  EXPECT_TRUE(base::Is(wrapped, leaf));  // no colon: the root cause itself

  // The full message is "a: b: boom", so the text after its last colon is kept, not the outer
  // layers.
  auto deep = errs::Wrap(base::Errorf("a: %w", base::Errorf("b: %w", leaf)), "ctx");
  EXPECT_EQ(deep.Message(), "ctx: boom");
  EXPECT_FALSE(errs::Wrap(nullptr, "ctx"));
}

TEST(FileErrorTest, NamesTheOperation) {
  auto open = base::ReadFile("/nonexistent/klev-missing");
  ASSERT_FALSE(open.ok());
  auto err = FileError(open.error(), "/nonexistent/klev-missing");
  EXPECT_EQ(err.Message(), "open /nonexistent/klev-missing failed: no such file or directory");
  // The cause is wrapped, not just printed, so callers can still test for a missing file.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));

  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::MakeError<base::LinkError>("rename", "a", "b", base::ErrnoErr(EEXIST)),
       "rename a b failed: file exists"},
      {base::MakeError<base::SyscallError>("getcwd", base::ErrnoErr(ENOENT)),
       "getcwd failed: no such file or directory"},
      {base::Errorf("reading config: %w",
                    base::MakeError<base::SyscallError>("read", base::ErrnoErr(EIO))),
       "read failed: input/output error"},
      {base::New("disk on fire: badly"), "unexpected error on f.txt: badly"},
  };
  // The file name shows up in the last case alone; the others take their words from the error
  // found. In the third, "reading config" disappears because the system-call error inside it is
  // described instead.
  for (const auto& c : cases) EXPECT_EQ(FileError(c.err, "f.txt").Message(), c.want);
  EXPECT_FALSE(FileError(nullptr, "f.txt"));
}

TEST(RequiredFlagTest, NamesAppCommandAndFlag) {
  cli::App app;
  app.name = "klev";
  cli::Command help{.name = "help"};
  // The context stores pointers to app and help, so both are locals that outlive it.
  cli::Context ctx(&app, &help, {});
  EXPECT_EQ(RequiredFlag(ctx, "http").Message(), "'klev help' requires the '--http' flag");
}

}  // namespace
}  // namespace klev::cliutils::errs
