#include "internal/platform/mainthread/mainthread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace klev::mainthread {
namespace {

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// gtest runs each test on the process's main thread.
TEST(MainThread, RunsFnElsewhereAndServesTheQueue) {
  ASSERT_EQ(Tid(), ::getpid());
  const base::Error failed = base::New("boot failed");
  std::atomic<pid_t> fn_tid{0};
  std::vector<pid_t> call_tids;
  base::Error err = RunE([&] {
    fn_tid = Tid();
    // More calls than the queue holds, from several threads at once.
    std::vector<std::thread> callers;
    std::mutex mu;
    for (int i = 0; i < 40; ++i)
      callers.emplace_back([&] {
        EXPECT_FALSE(Call([&] {
          std::lock_guard lock(mu);
          call_tids.push_back(Tid());
        }));
      });
    for (auto& t : callers) t.join();
    return failed;
  });
  EXPECT_EQ(err, failed);
  EXPECT_NE(fn_tid.load(), ::getpid());
  ASSERT_EQ(call_tids.size(), 40u);
  for (pid_t t : call_tids) EXPECT_EQ(t, ::getpid());
}

TEST(MainThread, ExceptionsAndMisuse) {
  base::Error err = RunE([]() -> base::Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(err.Message(), "panic: boom");
  EXPECT_FALSE(RunE([] { return base::Error(); }));

  // Not serving: Call from another thread is refused; on the main thread it
  // runs at once.
  base::Error off;
  std::thread([&] { off = Call([] {}); }).join();
  EXPECT_EQ(off, ErrNotServing);
  bool ran = false;
  EXPECT_FALSE(Call([&] { ran = true; }));
  EXPECT_TRUE(ran);

  base::Error nested;
  bool fn_ran = false;
  std::thread([&] {
    nested = RunE([&] {
      fn_ran = true;
      return base::Error();
    });
  }).join();
  EXPECT_EQ(nested, ErrNotMainThread);
  EXPECT_FALSE(fn_ran);

  // A function that throws still lets its caller go on.
  err = RunE([] {
    EXPECT_FALSE(Call([] { throw std::runtime_error("in call"); }));
    return base::Error();
  });
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace klev::mainthread
