/*
 * Checks the broadcaster's promises from the outside: one build shared by its listeners, none
 * without a listener, a drop that touches only the full queue, and channels that close when a
 * listener's or the broadcaster's context ends. Each test gets a fresh fixture whose logger writes
 * JSON into a buffer, so warnings can be counted as text. Closing happens on the broadcaster's
 * watching task, so tests wait for it with a deadline, except after destruction, which joins that
 * task.
 */
#include "pkg/broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "slog/json_handler.h"
#include "slog/writer.h"

namespace klev::broadcast {
namespace {

using namespace std::chrono_literals;

// Generous: the suite also runs under the sanitizers on a loaded machine.
constexpr auto kWait = 10s;

EventPtr MakeEvent(corvane::Event::Kind kind) {
  auto e = std::make_shared<corvane::Event>();
  e->set_kind(kind);
  return e;
}

class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<slog::BufferWriter>();
    logger_ = slog::Logger(slog::NewJSONHandler(logs_));
  }

  // Counts occurrences in everything logged so far. The search resumes one character after each
  // hit, so overlapping matches count too: "aa" is found twice in "aaa".
  size_t Count(std::string_view text) const {
    std::string all = logs_->String();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Waits until the channel is closed, draining what is queued.
  static bool ClosedWithin(EventChannel& ch, std::chrono::nanoseconds d) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    while (true) {
      auto r = ch.Receive(ctx);
      // Only a closed channel counts as success. If the deadline passes first, Receive fails with
      // another error and the result is false.
      if (!r.ok()) return base::Is(r.error(), base::ErrClosedChannel);
    }
  }

  // Shared with the logger's handler, which writes into it while the tests read it.
  std::shared_ptr<slog::BufferWriter> logs_;
  slog::Logger logger_;
};

TEST_F(BroadcastTest, NoListenerNeverBuilds) {
  Broadcaster b(logger_, base::Background());
  int calls = 0;
  b.Broadcast([&]() -> base::Result<EventPtr> {
    ++calls;
    return MakeEvent(corvane::Event::AGENT_BOOTSTRAPPED);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(logs_->String(), "");
}

// Covers both free overloads, the raw pointer and the shared pointer: with no broadcaster, the
// builder must not run.
TEST_F(BroadcastTest, AbsentBroadcasterDoesNothing) {
  int calls = 0;
  Broadcast(static_cast<Broadcaster*>(nullptr), [&]() -> base::Result<EventPtr> {
    ++calls;
    return MakeEvent(corvane::Event::AGENT_BOOTSTRAPPED);
  });
  Broadcast(std::shared_ptr<Broadcaster>(), [&]() -> base::Result<EventPtr> {
    ++calls;
    return MakeEvent(corvane::Event::AGENT_BOOTSTRAPPED);
  });
  EXPECT_EQ(calls, 0);
}

TEST_F(BroadcastTest, ThreeListenersShareOneBuild) {
  Broadcaster b(logger_, base::Background());
  std::vector<std::shared_ptr<EventChannel>> chs;
  for (int i = 0; i < 3; ++i) chs.push_back(b.Listen(base::Background()));
  int calls = 0;
  EventPtr sent;
  b.Broadcast([&]() -> base::Result<EventPtr> {
    ++calls;
    sent = MakeEvent(corvane::Event::CONFIGURATION_UPDATED);
    return sent;
  });
  EXPECT_EQ(calls, 1);
  for (auto& ch : chs) {
    auto got = ch->TryReceive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get(), sent.get());  // the same value, not a copy
  }
}

// Nine events meet a queue of 8. Events 0 to 7 fill the stalled queue, and event 8 is dropped with
// one warning, while the other listener, drained every round, receives all nine.
TEST_F(BroadcastTest, StalledListenerLosesTheNinthOnly) {
  Broadcaster b(logger_, base::Background());
  auto stalled = b.Listen(base::Background());
  auto reader = b.Listen(base::Background());
  for (int i = 0; i < 9; ++i) {
    b.Broadcast([&]() -> base::Result<EventPtr> { return MakeEvent(corvane::Event::ENDPOINT_RELOADED); });
    // The reader keeps up.
    ASSERT_TRUE(reader->TryReceive().has_value()) << i;
  }
  EXPECT_EQ(stalled->Size(), kListenerQueue);
  EXPECT_EQ(Count("dropping event to blocked listener"), 1u);
  EXPECT_EQ(Count(R"("kind":"ENDPOINT_RELOADED")"), 1u);
  EXPECT_NE(logs_->String().find(R"("level":"WARN")"), std::string::npos);
}

// A failed build is logged by the broadcast itself and not per listener, hence one warning
// although two are registered.
TEST_F(BroadcastTest, BuilderErrorLoggedOnceNothingDelivered) {
  Broadcaster b(logger_, base::Background());
  auto a = b.Listen(base::Background());
  auto c = b.Listen(base::Background());
  int calls = 0;
  b.Broadcast([&]() -> base::Result<EventPtr> {
    ++calls;
    return base::New("snapshot unavailable");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Count("failed to get event"), 1u);
  EXPECT_EQ(Count(R"("err":"snapshot unavailable")"), 1u);
  EXPECT_EQ(a->Size(), 0u);
  EXPECT_EQ(c->Size(), 0u);
}

TEST_F(BroadcastTest, ListenerContextClosesItsChannelAfterQueuedEvents) {
  Broadcaster b(logger_, base::Background());
  auto [lctx, cancel] = base::WithCancel(base::Background());
  auto ch = b.Listen(lctx);
  auto other = b.Listen(base::Background());
  b.Broadcast([&]() -> base::Result<EventPtr> { return MakeEvent(corvane::Event::AGENT_STATUS_CHANGED); });
  cancel();
  // The queued event comes first, then the end.
  auto [rctx, rcancel] = base::WithTimeout(base::Background(), kWait);
  auto first = ch->Receive(rctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->kind(), corvane::Event::AGENT_STATUS_CHANGED);
  ASSERT_TRUE(ClosedWithin(*ch, kWait));
  // No wait is needed here: the registration is erased before its channel is closed, both under
  // the broadcaster's lock, so whoever sees the channel closed also finds the listener gone.
  EXPECT_EQ(b.Listeners(), 1u);
  // Later events reach only the remaining listener.
  b.Broadcast([&]() -> base::Result<EventPtr> { return MakeEvent(corvane::Event::ENDPOINT_RELOADED); });
  // This listener was never drained, so it holds both events, the one before the cancel and the
  // one after.
  EXPECT_EQ(other->Size(), 2u);
}

TEST_F(BroadcastTest, BroadcasterContextClosesEveryListener) {
  auto [bctx, cancel] = base::WithCancel(base::Background());
  Broadcaster b(logger_, bctx);
  auto a = b.Listen(base::Background());
  auto c = b.Listen(base::Background());
  cancel();
  EXPECT_TRUE(ClosedWithin(*a, kWait));
  EXPECT_TRUE(ClosedWithin(*c, kWait));
  EXPECT_EQ(b.Listeners(), 0u);
  // A listener after the end comes back closed.
  auto late = b.Listen(base::Background());
  // The watching task keeps the lock from closing the listeners until it has marked the
  // broadcaster stopped, so this Listen cannot slip in between and be left open.
  EXPECT_TRUE(ClosedWithin(*late, kWait));
}

// Subscribing to a context that has already ended queues the channel at once. The watching task
// still does the closing, hence the wait.
TEST_F(BroadcastTest, EndedContextBeforeListenClosesAtOnce) {
  Broadcaster b(logger_, base::Background());
  auto [lctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto ch = b.Listen(lctx);
  EXPECT_TRUE(ClosedWithin(*ch, kWait));
}

TEST_F(BroadcastTest, DestroyingTheBroadcasterClosesListeners) {
  std::shared_ptr<EventChannel> ch;
  {
    Broadcaster b(logger_, base::Background());
    ch = b.Listen(base::Background());
  }
  // Checked without waiting, since the destructor returns only after the watching task has closed
  // the listeners and been joined.
  EXPECT_TRUE(ch->Closed());
}

// Concurrent producers and listeners that come and go: no send into a
// closed channel, every channel closed once (checked by the sanitizers).
TEST_F(BroadcastTest, ConcurrentProducersAndListeners) {
  Broadcaster b(logger_, base::Background());
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i)
    producers.emplace_back([&] {
      while (!stop) {
        b.Broadcast([]() -> base::Result<EventPtr> { return MakeEvent(corvane::Event::ENDPOINT_HEALTH_CHECKED); });
        // Readers are preferred by the lock; leave registrations room.
        std::this_thread::sleep_for(50us);
      }
    });
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The listener may receive anything from no event to a few before its context ends.
    // ClosedWithin drains what is left, so the result does not depend on timing.
    auto ch = b.Listen(ctx);
    (void)ch->TryReceive();
    cancel();
    ASSERT_TRUE(ClosedWithin(*ch, kWait));
  }
  stop = true;
  for (auto& t : producers) t.join();
  // Each round waited for its own channel to close, so no registration can be left by now.
  EXPECT_EQ(b.Listeners(), 0u);
}

}  // namespace
}  // namespace klev::broadcast
