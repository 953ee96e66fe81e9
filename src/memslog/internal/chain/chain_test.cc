/*
 * The tests run appends and follows against a real chain and compare what the consumer received. A
 * follow blocks its calling thread until the chain closes, the context ends or the consumer
 * returns false, so tests that follow inline close the chain first or stop from the consumer. The
 * others follow in a separate thread and join it before reading the final result. Short sleeps and
 * events put a follower at a known position before the next append, close or cancel.
 */
#include "memslog/internal/chain/chain.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"

namespace klev::chain {
namespace {

using namespace std::chrono_literals;

// Level stays 0 and there are no attributes, so a test sets those itself when it needs them.
Stored Rec(std::string msg) {
  Stored s;
  s.time = std::chrono::system_clock::now();
  s.message = std::move(msg);
  return s;
}

// Collects what a follow delivers, in a thread of its own.
struct Follower {
  std::vector<std::string> got;
  std::mutex mu;
  std::thread t;
  // The thread uses the chain by reference and this object by pointer, so both must outlive it.
  // Call Join before the object goes away: destroying a joinable std::thread terminates the
  // process.
  Follower(Chain& c, base::Context ctx, size_t stop_after = SIZE_MAX) {
    t = std::thread([&c, ctx, stop_after, this] {
      c.Records(ctx)([&](const Stored& r) {
        std::lock_guard lock(mu);
        got.push_back(r.message);
        // The record just added counts, so stop_after 2 ends the follow after the second one.
        return got.size() < stop_after;
      });
    });
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  void Join() { t.join(); }
};

// With limit 3, appending 4 and then 5 moves the head two links on, to the one that holds 2. A
// follow starts after the head, so it begins at 3.
TEST(Chain, LimitKeepsTheNewestForLateFollowers) {
  Chain c(3);
  for (int i = 1; i <= 5; i++) c.Enqueue(Rec(std::to_string(i)));
  EXPECT_EQ(c.Count(), 3u);
  c.Close();
  std::vector<std::string> got;
  c.Records(base::Background())([&](const auto& r) {
    got.push_back(r.message);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "5"}));
}

// Big records push the oldest out by their size, whatever their count; the
// newest is held even when it alone is over the bound.
TEST(Chain, ByteBoundDropsTheOldestBySize) {
  const std::string big(1000, 'x');
  uint64_t one = Chain::Size(Rec(big));
  Chain c(100, 3 * one);
  for (int i = 0; i < 10; i++) c.Enqueue(Rec(big));
  EXPECT_EQ(c.Count(), 3u);
  EXPECT_EQ(c.Bytes(), 3 * one);
  // Three big and fifty small records make at most 53, below the count limit of 100, so only the
  // byte bound can drop anything here.
  for (int i = 0; i < 50; i++) c.Enqueue(Rec("s"));
  EXPECT_LE(c.Bytes(), 3 * one);
  EXPECT_GT(c.Count(), 3u);
  // This message alone exceeds the bound of 3 * one. The dropping loop stops at a count of 1,
  // which leaves just this record.
  c.Enqueue(Rec(std::string(10 * one, 'y')));
  EXPECT_EQ(c.Count(), 1u);
  c.Close();
  std::vector<size_t> sizes;
  c.Records(base::Background())([&](const auto& r) {
    sizes.push_back(r.message.size());
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{10 * one}));
}

TEST(Chain, EarlyFollowerGetsEveryRecordDespiteTheLimit) {
  Chain c(3);
  Follower f(c, base::Background());
  // Gives the follower time to take the empty head as its position. Starting after the appends, it
  // would see only 3, 4 and 5. From the empty head its lag is at most 5, within twice the limit
  // (6), so it does not skip ahead.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.Got().empty());  // nothing until the first record arrives
  for (int i = 1; i <= 5; i++) c.Enqueue(Rec(std::to_string(i)));
  c.Close();
  f.Join();
  EXPECT_EQ(f.Got(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(Chain, CloseWakesWaitersAndDropsLaterRecords) {
  Chain c(0);
  c.Enqueue(Rec("a"));
  Follower f(c, base::Background());
  std::this_thread::sleep_for(20ms);
  c.Close();
  // The second close goes through the same once flag and changes nothing.
  c.Close();
  f.Join();
  c.Enqueue(Rec("late"));
  EXPECT_EQ(f.Got(), (std::vector<std::string>{"a"}));
  // A follower that starts after the close still gets the held record. It then finds the last link
  // signalled but without a successor, and returns.
  Follower g(c, base::Background());
  g.Join();
  EXPECT_EQ(g.Got(), (std::vector<std::string>{"a"}));
}

TEST(Chain, CancelEndsAWaitingFollower) {
  Chain c(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Follower f(c, ctx);
  std::this_thread::sleep_for(20ms);
  // The chain stays open and empty, so only the cancellation can end the wait. It moves the epoch
  // the follower sleeps on, and the link still has no successor.
  cancel();
  f.Join();
  EXPECT_TRUE(f.Got().empty());
}

TEST(Chain, ConsumerStopsTheFollow) {
  Chain c(0);
  for (int i = 0; i < 5; i++) c.Enqueue(Rec(std::to_string(i)));
  // The chain is not closed, so Join returns only because the consumer's second call gives false.
  Follower f(c, base::Background(), 2);
  f.Join();
  EXPECT_EQ(f.Got().size(), 2u);
}

TEST(Chain, ConversionIsSharedBetweenFollowers) {
  Chain c(0);
  c.Enqueue(Rec("x"));
  c.Close();
  RPCRecord a, b;
  c.RPCRecords(base::Background())([&](const RPCRecord& r) {
    a = r;
    return true;
  });
  // The first message is still held in a, so the link's weak reference can be locked and the
  // second follow gets the same object.
  c.RPCRecords(base::Background())([&](const RPCRecord& r) {
    b = r;
    return true;
  });
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->message(), "x");
}

// A record whose text is not UTF-8 is kept, time and all, with each bad
// byte replaced, for the facility and for the stream alike.
TEST(Chain, TextThatIsNotUTF8KeepsItsRecord) {
  // The byte E9 opens a three-byte UTF-8 sequence, but here the text ends or a slash follows. It
  // is replaced by EF BF BD, the encoding of U+FFFD.
  Chain c(0);
  Stored s = Rec("log folder /tmp/caf\xE9");
  s.attrs.push_back(slog::String("path", "/tmp/caf\xE9/klev-agent-system.log"));
  const base::Time when = s.time;
  c.Enqueue(s);
  c.Close();
  std::vector<Stored> got;
  c.Records(base::Background())([&](const Stored& r) {
    got.push_back(r);
    return true;
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "log folder /tmp/caf\xEF\xBF\xBD");
  // The link keeps the time beside the serialized bytes, so it comes back without passing through
  // the wire timestamp.
  EXPECT_EQ(got[0].time, when);
  ASSERT_EQ(got[0].attrs.size(), 1u);
  EXPECT_EQ(got[0].attrs[0].value.String(), "/tmp/caf\xEF\xBF\xBD/klev-agent-system.log");
  RPCRecord wire;
  c.RPCRecords(base::Background())([&](const RPCRecord& r) {
    wire = r;
    return true;
  });
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->message(), "log folder /tmp/caf\xEF\xBF\xBD");
  EXPECT_NE(wire->timestamp().seconds(), 0);
}

TEST(Chain, LongChainsAreFreedWithoutRecursion) {
  auto shared = Rec("same");
  {
    Chain c(0);
    // Half a million links would exhaust a usual thread stack if each destructor called the next
    // one.
    for (int i = 0; i < 500000; i++) c.Enqueue(shared);
  }
  // A follower standing on an old link keeps it alive past the limit and
  // frees the rest when it lets go.
  auto c = std::make_unique<Chain>(10);
  std::string first;
  base::Event stalled, release;
  std::thread t([&] {
    c->Records(base::Background())([&](const auto& r) {
      first = r.message;
      stalled.Set();
      release.Wait();
      return false;
    });
  });
  c->Enqueue(Rec("0"));
  stalled.Wait();
  // Sixteen records against a limit of 10 leave the head on the sixth link while the follower
  // holds the first. When the follower lets go, links two to five are freed, and the loop stops at
  // the sixth because the head still holds it.
  for (int i = 0; i < 15; i++) c->Enqueue(shared);
  release.Set();
  t.join();
  c.reset();
  EXPECT_EQ(first, "0");
}

TEST(Chain, AFollowerThatFallsFarBehindSkipsAhead) {
  Chain c(10);
  std::vector<std::string> got;
  base::Event stalled, release;
  std::thread t([&] {
    c.Records(base::Background())([&](const auto& r) {
      got.push_back(r.message);
      if (got.size() == 1) {
        stalled.Set();
        release.Wait();
      }
      return true;
    });
  });
  c.Enqueue(Rec("0"));
  stalled.Wait();
  // The follower stands on link 1 while the last number reaches 101. Its lag of 100 is over twice
  // the limit (20), so it moves to the head, link 91, which holds "90". Delivery goes on with
  // "91", giving eleven records with the first "0".
  for (int i = 1; i <= 100; i++) c.Enqueue(Rec(std::to_string(i)));
  c.Close();
  release.Set();
  t.join();
  // It resumes at the oldest record held and then follows without gaps.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[1], "91");
  EXPECT_EQ(got.back(), "100");
}

// The messages name only the writer, so equal lists show that both followers saw the same
// interleaving. Without limits the head stays put and no lag check applies, so a follower that
// starts late still gets 4 * 2000 records.
TEST(Chain, ConcurrentAppendersAndFollowersSeeOneOrder) {
  Chain c(0);
  Follower f1(c, base::Background()), f2(c, base::Background());
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; w++)
    ws.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) c.Enqueue(Rec(std::to_string(w)));
    });
  for (auto& w : ws) w.join();
  c.Close();
  f1.Join();
  f2.Join();
  EXPECT_EQ(f1.Got().size(), 8000u);
  EXPECT_EQ(f1.Got(), f2.Got());
}

// The wire form of a record is shared by the followers that hold it at
// once and is not kept by the store after them; the record still is.
TEST(Chain, AWireFormIsSharedWhileHeldAndNotKept) {
  Chain c(10);
  Stored s = Rec("a");
  s.attrs.push_back(slog::Int("n", 7));
  c.Enqueue(s);
  c.Close();
  // Returning false stops at the first record, and the caller is left with a reference of its own
  // to the message.
  auto first = [&] {
    RPCRecord got;
    c.RPCRecords(base::Background())([&](const RPCRecord& r) {
      got = r;
      return false;
    });
    return got;
  };
  RPCRecord one = first(), two = first();
  ASSERT_TRUE(one);
  EXPECT_EQ(one.get(), two.get());
  // A weak reference watches the message without keeping it alive. It expires once one and two are
  // reset, which shows that the chain holds no strong reference.
  std::weak_ptr<const ::memslog::Record> seen = one;
  one.reset();
  two.reset();
  EXPECT_TRUE(seen.expired());
  // With the old message gone, this one is parsed again from the link's serialized bytes.
  RPCRecord again = first();
  EXPECT_EQ(again->message(), "a");
  ASSERT_EQ(again->attributes_size(), 1);
  EXPECT_EQ(again->attributes(0).value().int64_value(), 7);
  std::vector<std::string> attrs;
  c.Records(base::Background())([&](const Stored& r) {
    for (const auto& a : r.attrs) attrs.push_back(a.String());
    return true;
  });
  EXPECT_EQ(attrs, (std::vector<std::string>{"n=7"}));
}

}  // namespace
}  // namespace klev::chain
