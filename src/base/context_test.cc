/*
 * Exercises the base concurrency pieces: contexts, task groups, channels, the ticker, the notifier
 * and events. The context tests build chains of derived contexts, end one link and check what the
 * others report through Err, Cause and Value. The tests that block use real threads and short
 * sleeps, with waits of an hour standing for "only a cancel can end this". Helper threads are
 * joined before the locals they use go out of scope, an order to keep when adding cases.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/task.h"

namespace klev::base {
namespace {

using namespace std::chrono_literals;

// Values are found by a key's address, so each key must be one lasting object; a copy with the
// same name would find nothing.
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kOtherKey{"other"};

TEST(Context, CancellationReachesNestedContextsWithCause) {
  auto [root, cancel_root] = WithCancelCause(Background());
  auto [mid, cancel_mid] = WithCancel(root);
  Context leaf = WithValue(mid, kNameKey, std::string("x"));
  // The hour-long timeout cannot pass during the test, so only the root's cancel can end this
  // context.
  auto [deep, cancel_deep] = WithTimeout(leaf, 1h);
  EXPECT_FALSE(deep.IsDone());
  EXPECT_FALSE(deep.Err());

  cancel_root(Errorf("received signal: %s", "interrupt"));
  // The bounded wait makes lost propagation fail the test instead of hanging it.
  EXPECT_TRUE(deep.Done().WaitFor(1s));
  // Err stays the plain Canceled; the text given to cancel_root shows only through Cause.
  EXPECT_EQ(deep.Err(), Canceled);
  EXPECT_EQ(Cause(deep).Message(), "received signal: interrupt");
  EXPECT_EQ(Cause(mid).Message(), "received signal: interrupt");
  EXPECT_EQ(*leaf.Value(kNameKey), "x");
  // A later cancel does not replace the first cause.
  cancel_mid();
  EXPECT_EQ(Cause(mid).Message(), "received signal: interrupt");
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  // A cancel function without a cause leaves Cause equal to Canceled itself, compared by identity.
  EXPECT_EQ(Cause(child), Canceled);
  EXPECT_FALSE(parent.IsDone());
  cancel_parent();
}

TEST(Context, ChildOfCancelledParentIsDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The parent has already ended here, so the child must be done from the start, with no later
  // event to tell it.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), Canceled);
}

TEST(Context, DeadlineAndCause) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Done().WaitFor(2s));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(Cause(ctx), DeadlineExceeded);

  const Error slow = New("too slow");
  // A custom cause changes only what Cause returns; Err remains DeadlineExceeded, so callers
  // testing for a timeout still match.
  auto [c2, cancel2] = WithTimeoutCause(Background(), 1ms, slow);
  EXPECT_TRUE(c2.Done().WaitFor(2s));
  EXPECT_EQ(c2.Err(), DeadlineExceeded);
  EXPECT_EQ(Cause(c2), slow);

  // A child cannot extend its parent's deadline.
  auto [c3, cancel3] = WithTimeout(ctx, 1h);
  // The 20 ms parent has expired by now, so the child takes that past deadline instead of its own
  // hour and is done at once.
  EXPECT_EQ(c3.Deadline(), ctx.Deadline());
  EXPECT_TRUE(c3.IsDone());
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  // The init capture gives the thread its own copy of the cancel function.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ctx.Sleep(1h), Canceled);
  // The bound is far below the hour asked for, so passing it proves that the cancel woke the
  // sleeper, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
  EXPECT_FALSE(Background().Sleep(1ms));
}

TEST(Context, ValuesAndWithoutCancel) {
  Context a = WithValue(Background(), kNameKey, std::string("a"));
  // The nearer value hides the outer one only for contexts derived from b; a still finds its own.
  Context b = WithValue(a, kNameKey, std::string("b"));
  EXPECT_EQ(*a.Value(kNameKey), "a");
  EXPECT_EQ(*b.Value(kNameKey), "b");
  EXPECT_EQ(b.Value(kOtherKey), nullptr);
  auto [c, cancel] = WithCancel(b);
  // Detached before the cancel, this context keeps b's value but must not see c end.
  Context detached = WithoutCancel(c);
  cancel();
  EXPECT_FALSE(detached.IsDone());
  EXPECT_EQ(*detached.Value(kNameKey), "b");
}

TEST(TaskGroup, FirstErrorCancelsTheRest) {
  TaskGroup g(Background());
  const Error boom = New("boom");
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) -> Error {
      // Sleep gives an error only when the context ends first, so the counter reaches 3 only if
      // boom cancels every sleeper.
      if (ctx.Sleep(1h)) ++cancelled;
      return {};
    });
  }
  g.Go([&](const Context&) -> Error {
    std::this_thread::sleep_for(10ms);
    return boom;
  });
  g.Go([&](const Context& ctx) -> Error {
    // Waiting for Done guarantees this error comes after the one that cancelled the group, so Wait
    // must still return boom.
    ctx.Done().Wait();
    return New("later");
  });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_EQ(Cause(g.context()), boom);
}

TEST(TaskGroup, ExceptionBecomesErrorAndNoErrorIsNil) {
  TaskGroup g;
  // An exception that escapes a task must not end the process; the group turns it into an error
  // with the prefix "panic: ".
  g.Go([](const Context&) -> Error { throw std::runtime_error("bad"); });
  EXPECT_EQ(g.Wait().Message(), "panic: bad");
  TaskGroup ok;
  ok.Go([](const Context&) -> Error { return {}; });
  EXPECT_FALSE(ok.Wait());
  // The group's context ends once Wait returns, even without an error.
  EXPECT_TRUE(ok.context().IsDone());
}

// The caller's own task is one of the group's: it runs on the calling
// thread, its error cancels the others and is the group's, and a task's
// error before it is the group's too.
TEST(TaskGroup, RunAndWaitRunsTheTaskOnTheCallingThreadAsAMember) {
  TaskGroup g(Background());
  std::atomic<bool> cancelled{false};
  g.Go([&](const Context& ctx) -> Error {
    if (ctx.Sleep(1h)) cancelled = true;
    return New("after");
  });
  const Error boom = New("boom");
  std::thread::id ran;
  EXPECT_EQ(g.RunAndWait([&](const Context&) -> Error {
    // A plain variable is enough, as the task runs on this same thread.
    ran = std::this_thread::get_id();
    return boom;
  }),
            boom);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(Cause(g.context()), boom);

  TaskGroup failed;
  const Error first = New("first");
  failed.Go([&](const Context&) -> Error { return first; });
  // The caller's task can return only after the other has failed, which fixes the order: first
  // wins over "later".
  EXPECT_EQ(failed.RunAndWait([](const Context& ctx) -> Error {
    ctx.Done().Wait();  // cancelled by the other task's error
    return New("later");
  }),
            first);

  TaskGroup thrown;
  EXPECT_EQ(thrown.RunAndWait([](const Context&) -> Error { throw std::runtime_error("bad"); })
                .Message(),
            "panic: bad");
}

TEST(Channel, BlockingSendRespectsCancellation) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  // The single slot takes this value, so the next sends find the channel full.
  EXPECT_FALSE(ch.Send(ctx, 1));
  EXPECT_FALSE(ch.TrySend(2));  // full: dropped
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The blocked send gives up on cancel and must not leave its value behind: below, 1 comes out
  // and then nothing.
  EXPECT_EQ(ch.Send(ctx, 3), Canceled);
  t.join();
  EXPECT_EQ(*ch.Receive(Background()), 1);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, ProducerConsumerAndClose) {
  // With 8 slots for 1000 values the producer has to block and be woken many times.
  Channel<int> ch(8);
  TaskGroup g;
  g.Go([&](const Context& ctx) -> Error {
    for (int i = 0; i < 1000; ++i) KLEV_TRY(ch.Send(ctx, i));
    ch.Close();
    return {};
  });
  long sum = 0;
  while (true) {
    auto v = ch.Receive(Background());
    // Close lets queued values out first; the sum of 0 to 999, which is 499500, would come up
    // short if any were lost.
    if (!v.ok()) {
      EXPECT_EQ(v.error(), ErrClosedChannel);
      break;
    }
    sum += *v;
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(sum, 999 * 1000 / 2);
  EXPECT_EQ(ch.Send(Background(), 1), ErrClosedChannel);
}

TEST(Ticker, TicksAndDropsWhenFull) {
  Ticker t(5ms);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_TRUE(t.C().Receive(ctx).ok());
  // About ten ticks of 5 ms fall due while nobody reads, yet at most one may be queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(t.C().Size(), 1u);
  // Stopping before draining matters: a tick still queued is thrown away first, so one found after
  // the pause would be new.
  t.Stop();
  (void)t.C().TryReceive();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(t.C().TryReceive().has_value());
}

TEST(Notifier, WaitsOnSeveralSources) {
  Channel<int> ch(1);
  Event stop;
  Notifier n;
  n.Watch(ch);
  n.Watch(stop);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Set();
  });
  // The generation is read before waiting, so a change between the two calls still counts as a
  // change.
  uint64_t g = n.Generation();
  EXPECT_TRUE(n.WaitChange(g, std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(stop.IsSet());
  t.join();
}

}  // namespace
}  // namespace klev::base

namespace klev::base {
namespace {

// Once Unsubscribe returns, the callback is not running and never will, so
// the subscriber may free what the callback uses; a callback may unsubscribe
// itself or others without waiting for itself.
TEST(Event, UnsubscribeWaitsForARunningCallback) {
  for (int i = 0; i < 50; ++i) {
    Event ev;
    Event started;
    std::atomic<bool> finished{false};
    uint64_t id = ev.Subscribe([&] {
      started.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      finished = true;
    });
    std::thread setter([&] { ev.Set(); });
    // Waits until the callback is surely running, so that Unsubscribe meets it in the middle of
    // its 5 ms sleep.
    started.Wait();
    ev.Unsubscribe(id);
    EXPECT_TRUE(finished.load()) << "Unsubscribe returned while the callback ran";
    setter.join();
  }

  Event ev;
  std::atomic<int> ran{0};
  uint64_t second = 0;
  // The ids are captured by reference because they are assigned only after the callbacks are made.
  uint64_t first = ev.Subscribe([&] { ++ran; ev.Unsubscribe(second); });
  second = ev.Subscribe([&] { ran += 10; });
  uint64_t self = 0;
  self = ev.Subscribe([&] { ev.Unsubscribe(self); ran += 100; });
  ev.Set();
  // The first callback adds 1 and removes the second, whose 10 never counts; the third removes
  // itself and adds 100, giving 101.
  EXPECT_EQ(ran.load(), 101) << "an unsubscribed callback that had not started must not run";
  ev.Unsubscribe(first);

  // What a callback holds may unsubscribe when it is released after the
  // run (a subscription owned by the captured object).
  struct Owner {
    Event ev;
    uint64_t id = 0;
    ~Owner() { ev.Unsubscribe(id); }
  };
  Event other;
  auto owner = std::make_shared<Owner>();
  // The owner's event is a handle to the same state as other, so its destructor unsubscribes from
  // the event that is being set.
  owner->ev = other;
  owner->id = other.Subscribe([] {});
  // Moving the owner in makes the callback its last holder; the test passes by finishing without a
  // deadlock.
  other.Subscribe([o = std::move(owner)] {});
  other.Set();
}

}  // namespace
}  // namespace klev::base
