/*
 * Checks which logger FromContext picks and how the name shows in the written line. Two tests read
 * an in-memory writer; the last one points the process's standard error at a pipe, since the
 * default logger writes there.
 */
#include "internal/logctx/logctx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrolix/logware/logware.h"

namespace klev::logctx {
namespace {

TEST(FromContext, NamesTheStoredLogger) {
  auto w = std::make_shared<slog::BufferWriter>();
  auto stored = logware::Logger(logware::WithWriter(w), logware::WithoutColor());
  base::Context ctx = logware::ContextWithLogger(base::Background(), stored);
  FromContext(ctx, "agent").Info("m", "k", 1);
  std::string out = w->String();
  EXPECT_NE(out.find("INF m logger=agent k=1\n"), std::string::npos) << out;
}

TEST(FromContext, KeepsAnExistingName) {
  auto w = std::make_shared<slog::BufferWriter>();
  auto stored =
      logware::Logger(logware::WithWriter(w), logware::WithoutColor(), logware::WithName("grpc"));
  // The new name is appended and the old one stays, so the record carries both, the stored one
  // first.
  FromContext(logware::ContextWithLogger(base::Background(), stored), "ipc").Info("m");
  EXPECT_NE(w->String().find("INF m logger=grpc logger=ipc\n"), std::string::npos);
}

// Without a logger, or with the discard logger, the component logs to
// standard error: the discard logger cannot silence it.
TEST(FromContext, FallsBackToStandardError) {
  for (bool discard : {false, true}) {
    base::Context ctx = base::Background();
    if (discard) ctx = logware::ContextWithLogger(ctx, logware::Discard());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps the real standard error so that it can be put back before the assertions report
    // anything.
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    FromContext(ctx, "comp").Error("to stderr");
    dup2(saved, STDERR_FILENO);
    close(saved);
    // With standard error restored, this was the last write end. If nothing was logged, the read
    // below returns 0 and the test fails instead of blocking.
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string line(buf, n);
    EXPECT_NE(line.find("to stderr"), std::string::npos) << line;
    EXPECT_NE(line.find("logger=comp"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace klev::logctx
