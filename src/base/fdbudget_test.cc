#include "base/fdbudget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace klev::base {
namespace {

constexpr uid_t kOther = 54321, kThird = 54322;

TEST(FdBudgetTest, TheLimitLessTheReserveWithAPrivilegedEighth) {
  struct Case {
    size_t soft, total, privileged;
  };
  const Case cases[] = {
      {1024, 768, 96},       // the common service limit
      {256, 128, 16},        // a small limit keeps half for its own work
      {40, 20, 16},          //
      {524288, 524032, 65504},
  };
  for (const auto& c : cases) {
    auto l = FdBudget::ForDescriptorLimit(c.soft);
    EXPECT_EQ(l.total, c.total) << c.soft;
    EXPECT_EQ(l.privileged, c.privileged) << c.soft;
  }
}

TEST(FdBudgetTest, OtherUIDsTogetherLeaveRootAndTheProcessTheirShare) {
  FdBudget b({.total = 6, .privileged = 2});
  std::vector<FdBudget::Hold> held;
  struct Step {
    std::optional<uid_t> uid;
    size_t weight;
    bool taken;
  };
  const Step steps[] = {
      {kOther, 2, true},  {kThird, 1, true}, {std::nullopt, 1, true},  // 4: the shared part is full
      {kThird, 1, false}, {std::nullopt, 1, false},                    // no credentials: not privileged
      {0, 1, true},       {::geteuid(), 2, false},                     // 2 would pass the total
      {::geteuid(), 1, true},                                          //
      {0, 1, false},                                                   // all 6 taken
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto h = b.Take(steps[i].uid, steps[i].weight);
    EXPECT_EQ(h.has_value(), steps[i].taken) << "step " << i;
    if (h) held.push_back(std::move(*h));
  }
  EXPECT_EQ(b.used(), 6u);
  held.erase(held.begin());  // kOther's two places
  EXPECT_EQ(b.used(), 4u);
  EXPECT_TRUE(b.Take(kThird).has_value()) << "given back places are free again";
  held.clear();
  EXPECT_EQ(b.used(), 0u);
}

TEST(FdBudgetTest, ASocketsPlaceLastsWhileItsDescriptorNamesIt) {
  FdBudget b({.total = 3, .privileged = 1});
  auto pair = [] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    return sv[0];
  };
  int a = pair(), c = pair();
  ASSERT_TRUE(b.TakeWhileOpen(a, kOther));
  ASSERT_TRUE(b.TakeWhileOpen(c, kOther));
  int d = pair();
  EXPECT_FALSE(b.TakeWhileOpen(d, kOther)) << "the shared part is full";
  EXPECT_TRUE(b.TakeWhileOpen(d, 0u)) << "root's share";
  EXPECT_EQ(b.used(), 3u);
  // The owner closes a socket without telling: the budget finds out when
  // it runs short.
  ::close(c);
  std::this_thread::sleep_for(FdBudget::kSweepEvery * 2);
  int e = pair();
  EXPECT_TRUE(b.TakeWhileOpen(e, kThird));
  // A number that comes back with another socket replaces its old place.
  ::close(a);
  int f = pair();
  ASSERT_EQ(f, a) << "the lowest free number";
  EXPECT_TRUE(b.TakeWhileOpen(f, kThird));
  EXPECT_EQ(b.used(), 3u);
  // A number that another socket took meanwhile, never given to the
  // budget, is a closed place to the sweep: the inode tells them apart.
  ::close(e);
  int g = pair();
  ASSERT_EQ(g, e);
  std::this_thread::sleep_for(FdBudget::kSweepEvery * 2);
  EXPECT_TRUE(b.Take(kOther).has_value()) << "the place of the closed socket was freed";
  for (int fd : {d, f, g}) ::close(fd);
}

}  // namespace
}  // namespace klev::base
