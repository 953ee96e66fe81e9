#include "internal/connserve/connserve.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/handover.h"

namespace klev::connserve {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 54321, kThird = 54322;

// Whether malloc is a sanitizer's (GCC says so with a macro, clang with a
// feature test): glibc's thresholds are then not its.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KLEV_ASAN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KLEV_ASAN_MALLOC 1
#endif
#endif

TEST(AdmissionTest, BoundsPerUIDAndInAllWithAReserveForTheAgentAndRoot) {
  // total 6, reserve 2: other uids share 4, at most 2 each.
  Admission a(Limits{.total = 6, .perUID = 2, .reserve = 2});
  std::vector<Admission::Ticket> held;
  struct Step {
    std::optional<uid_t> uid;
    bool admitted;
  };
  const Step steps[] = {
      {kOther, true},  {kOther, true},  {kOther, false},          // kOther at its cap
      {kThird, true},  {std::nullopt, true},                      // shared part full now
      {kThird, false}, {std::nullopt, false},                     // refused: only the reserve is left
      {0, true},       {::geteuid(), true},                       // the reserve
      {0, false},                                                 // all 6 taken
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto t = a.Admit(steps[i].uid);
    EXPECT_EQ(t.has_value(), steps[i].admitted) << "step " << i;
    if (t) held.push_back(std::move(*t));
  }
  EXPECT_EQ(a.open(), 6u);
  held.erase(held.begin());  // one of kOther's ends
  held.pop_back();           // and the agent's own
  EXPECT_EQ(a.open(), 4u);
  auto again = a.Admit(kOther);
  EXPECT_TRUE(again.has_value()) << "a released place is free again";
  EXPECT_FALSE(a.Admit(kThird).has_value()) << "other uids fill only total - reserve";
  EXPECT_TRUE(a.Admit(0).has_value());
  again.reset();
  held.clear();
  EXPECT_EQ(a.open(), 0u);
}

TEST(AdmissionTest, ServersDrawOnOneDescriptorBudget) {
  // Two servers, each of which would take 4 from other uids, share a
  // budget of 5 of which root and the agent keep 2.
  base::FdBudget budget({.total = 5, .privileged = 2});
  Admission pkcs11(Limits{.total = 4, .perUID = 4, .reserve = 0}, &budget);
  Admission ssh(Limits{.total = 4, .perUID = 4, .reserve = 0}, &budget);
  std::vector<Admission::Ticket> held;
  for (auto* a : {&pkcs11, &ssh, &pkcs11}) held.push_back(*a->Admit(static_cast<uid_t>(kOther + held.size())));
  EXPECT_FALSE(ssh.Admit(kThird).has_value()) << "other uids hold the budget's shared part";
  EXPECT_FALSE(pkcs11.Admit(std::nullopt).has_value());
  EXPECT_EQ(ssh.open(), 1u) << "a refusal holds no place";
  auto root = ssh.Admit(0);
  auto own = pkcs11.Admit(::geteuid());
  EXPECT_TRUE(root && own) << "the privileged share";
  EXPECT_FALSE(ssh.Admit(0).has_value()) << "the budget is spent";
  EXPECT_EQ(budget.used(), 5u);
  held.clear();
  EXPECT_EQ(budget.used(), 2u) << "an ended connection gives its place back";
  EXPECT_TRUE(ssh.Admit(kThird).has_value());
}

// Frames of a 4-byte big-endian length and that many bytes.
Framing lengthPrefixed() {
  return {.preamble = 0, .header = 4, .rest = [](std::span<const uint8_t> h) {
            return uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
          }};
}

TEST(FrameReaderTest, AHalfFrameTimesOutButAnIdleClientWaits) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FrameReader r(sv[1], lengthPrefixed(), 300ms);
  uint8_t buf[64];

  // A whole frame in two pieces, the second a little later.
  const uint8_t head[] = {0, 0, 0, 3, 'a'};
  ASSERT_EQ(::write(sv[0], head, sizeof head), 5);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    (void)!::write(sv[0], "bc", 2);
  });
  auto n = r.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  n = r.Read(buf);
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 2u);

  // Between frames the client may wait past the time-out.
  std::thread idle([&] {
    std::this_thread::sleep_for(600ms);
    const uint8_t frame[] = {0, 0, 0, 0, 0, 0, 0, 2, 'x'};  // an empty frame, then half of one
    (void)!::write(sv[0], frame, sizeof frame);
  });
  n = r.Read(buf);
  idle.join();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 9u);

  // The half frame: the next read fails once the time-out has passed.
  auto start = std::chrono::steady_clock::now();
  n = r.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrFrameTimeout)) << n.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(FrameReaderTest, APreambleCountsAsAFrame) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FrameReader r(sv[1], {.preamble = 2, .header = 4, .rest = lengthPrefixed().rest}, 200ms);
  ASSERT_EQ(::write(sv[0], "v", 1), 1);
  uint8_t buf[8];
  ASSERT_TRUE(r.Read(buf).ok());
  auto n = r.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrFrameTimeout));
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ThreadTest, SmallStackThreadRunsAndJoins) {
  std::atomic<int> ran{0};
  {
    Thread t([&] {
      char scratch[64 * 1024];  // well inside the connection stack
      std::fill(std::begin(scratch), std::end(scratch), 1);
      ran += scratch[100];
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_EQ(ran.load(), 1);
  Thread d([&] { ++ran; });
  d.detach();
  EXPECT_FALSE(d.joinable());
  for (int i = 0; i < 1000 && ran.load() != 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);
}

// The race checker keeps mappings of its own for each thread it has seen,
// which hide whether a stack stayed: the check is left to the other trees.
#ifndef KLEV_RACE_CHECKED
// The mappings of the process, as /proc lists them.
size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Threads that ended, joined or detached, leave no stack behind: glibc kept
// up to 40 MiB of them, each with pages of its last frames resident.
TEST(ThreadTest, EndedThreadsLeaveNoStackMapped) {
  Thread warm([] {});
  warm.join();
  const size_t before = Mappings();
  std::atomic<int> ended{0};
  constexpr int kThreads = 120;
  for (int round = 0; round < 2; ++round) {
    std::vector<Thread> threads;
    for (int i = 0; i < kThreads / 2; ++i) {
      threads.emplace_back([&] {
        char scratch[16 * 1024];
        std::fill(std::begin(scratch), std::end(scratch), 1);
        ended += scratch[7];
      });
    }
    for (size_t i = 0; i < threads.size(); ++i) {
      if (round == 0)
        threads[i].join();
      else
        threads[i].detach();
    }
  }
  for (int i = 0; i < 2000 && ended.load() != kThreads; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ended.load(), kThreads);
  // The reaper joins the detached ones moments after they end (its own
  // thread takes a mapping or two).
  size_t after = Mappings();
  for (int i = 0; i < 2000 && after > before + 8; ++i) {
    std::this_thread::sleep_for(1ms);
    after = Mappings();
  }
  EXPECT_LE(after, before + 8) << "mappings before " << before << ", after " << after;
}
#endif

// A stop waits for the connections that end by themselves, cuts the ones
// that wait on their client, and each ticket is given back.
TEST(ServedTest, DrainWaitsThenCutsWhatIsLeft) {
  Admission admission;
  Served served;
  int quick[2], stuck[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, quick), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stuck), 0);
  auto serve = [](base::Conn& c) {
    char b;
    while (::read(c.fd.get(), &b, 1) > 0) {
    }
  };
  for (int fd : {quick[0], stuck[0]}) {
    base::Conn c;
    c.fd = base::UniqueFd(fd);
    ASSERT_TRUE(served.Start(std::move(c), std::move(*admission.Admit(kOther)), serve));
  }
  EXPECT_EQ(admission.open(), 2u);
  ::close(quick[1]);  // this client leaves: its connection ends
  for (int i = 0; i < 1000 && admission.open() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(admission.open(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(served.Drain(100ms));  // the other still waits on its client
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  served.Wait();
  EXPECT_EQ(admission.open(), 0u);
  EXPECT_TRUE(served.Drain(0ms));
  ::close(stuck[1]);
}

#ifndef KLEV_ASAN_MALLOC
// The process's resident memory, from /proc.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A thread that once freed a large block (an HTTP answer of a few MiB)
// and then frees a burst of small ones hands the burst's memory back:
// glibc's thresholds would have grown with the large block and kept the
// burst at the top of the thread's arena, where no trim reaches.
TEST(LimitMallocArenasTest, ABurstFreedAfterALargeBlockGoesBack) {
  LimitMallocArenas();
  long before = 0, after = 0;
  std::thread([&] {
    constexpr size_t kLarge = 8 << 20, kSmall = 8 << 10, kBurst = 12 << 20;
    void* large = std::malloc(kLarge);
    std::memset(large, 1, kLarge);
    std::free(large);
    before = ResidentKiB();
    std::vector<void*> burst;
    burst.reserve(kBurst / kSmall);
    for (size_t n = 0; n < kBurst; n += kSmall) {
      burst.push_back(std::malloc(kSmall));
      std::memset(burst.back(), 1, kSmall);
    }
    for (auto it = burst.rbegin(); it != burst.rend(); ++it) std::free(*it);
    ::malloc_trim(0);  // as the agent does at idle
    after = ResidentKiB();
  }).join();
  EXPECT_LT(after - before, 2 * 1024) << "KiB kept of a 12 MiB burst";
}
#endif  // KLEV_ASAN_MALLOC

}  // namespace
}  // namespace klev::connserve
