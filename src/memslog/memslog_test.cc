/*
 * Logs through the store and reads the records back, mostly by closing it first, so that a stream
 * ends by itself after the records held. Two tests instead run a live follower in a second thread,
 * with a short sleep that gives it time to start. Between them they cover replayed groups, levels,
 * the record limit, the filters of both streams and cancellation.
 */
#include "memslog/memslog.h"

#include <gtest/gtest.h>

#include <thread>

#include "slog/logger.h"

namespace klev::memslog {
namespace {

using namespace std::chrono_literals;

std::vector<slog::Record> Drain(const DBPtr& db, std::vector<Filter> filters = {}) {
  // Without closing, the stream would wait for new records and never return. Nothing can be logged
  // afterwards, but the same store may be drained again.
  db->Close();
  std::vector<slog::Record> out;
  db->Stream(base::Background(), std::move(filters))([&](const slog::Record& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

std::string AttrText(const slog::Record& r) {
  std::string s;
  r.Attrs([&](const slog::Attr& a) {
    if (!s.empty()) s += " ";
    s += a.String();
    return true;
  });
  return s;
}

TEST(Memslog, PlaybackNestsGroupsAndDropsEmptyOnes) {
  auto db = New();
  slog::Logger log(db);
  auto l = log.With("a", 1).WithGroup("g");
  l.With("b", 2).Info("first", "c", 3);
  // The b=2 belongs only to the logger derived for the first line, so g has no members here and
  // disappears.
  l.Info("second");
  log.Info("third", slog::Attr(), slog::Attr("e", slog::GroupValue({})));
  auto got = Drain(db);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(AttrText(got[0]), "a=1 g=[b=2 c=3]");
  EXPECT_EQ(AttrText(got[1]), "a=1");
  EXPECT_EQ(AttrText(got[2]), "");
  EXPECT_EQ(got[0].message(), "first");
}

TEST(Memslog, DerivingWithNothingReturnsTheSameHandler) {
  auto db = New();
  EXPECT_EQ(db->WithGroup("").get(), db.get());
  slog::Attr empty;
  EXPECT_EQ(db->WithAttrs(std::span<const slog::Attr>(&empty, 1)).get(), db.get());
  EXPECT_NE(db->WithGroup("g").get(), db.get());
}

TEST(Memslog, LevelsAreNormalised) {
  auto db = New();
  slog::Logger log(db);
  for (int64_t l : {2, 9, -8, 5}) log.Log(base::Background(), slog::Level(l), "m");
  auto got = Drain(db);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].level().value(), 0);
  EXPECT_EQ(got[1].level().value(), 8);
  EXPECT_EQ(got[2].level().value(), -4);
  EXPECT_EQ(got[3].level().value(), 4);
}

TEST(Memslog, MaxRecordsOneHoldsTheNewest) {
  auto db = New({WithMaxRecords(1)});
  slog::Logger log(db);
  log.Info("one");
  log.Info("two");
  std::vector<std::string> got;
  std::thread t([&] {
    db->Stream(base::Background())([&](const slog::Record& r) {
      got.emplace_back(r.message());
      // Goes on after "two" and stops after "three", which ends the stream and lets the join
      // return.
      return got.size() < 2;
    });
  });
  // The follower needs time to read "two" before "three" pushes it out; otherwise it would get
  // only "three" and wait for another record.
  std::this_thread::sleep_for(20ms);
  log.Info("three");
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"two", "three"}));
}

TEST(Memslog, FiltersOfBothStreams) {
  auto db = New();
  slog::Logger log(db);
  base::Time t0(std::chrono::seconds(1000));
  for (int i = 0; i < 3; i++) {
    std::string msg = "m" + std::to_string(i);  // records borrow their message
    // Only m1 is WARN; m0 and m2 are INFO.
    slog::Record r(t0 + std::chrono::seconds(i), slog::Level(i == 1 ? 4 : 0), msg);
    db->Handle(base::Background(), r);
  }
  db->Close();
  // A MinLevel of 2 skips INFO records in Stream but not in RPCStream.
  EXPECT_EQ(Drain(db, {MinLevel(2)}).size(), 1u);
  size_t rpc = 0;
  db->RPCStream(base::Background(), {MinLevel(2)})([&](const RPCRecord&) { return ++rpc, true; });
  EXPECT_EQ(rpc, 3u);
  // Time bounds are inclusive; a later filter of one kind wins.
  auto in = Drain(db, {MinTime(t0), MinTime(t0 + 1s), MaxTime(t0 + 1s)});
  // The second MinTime replaces the first, so both bounds are t0 + 1s and just m1 lies on them.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].message(), "m1");
  std::vector<std::string> msgs;
  db->RPCStream(base::Background(), {MinTime(t0 + 2s)})([&](const RPCRecord& r) {
    msgs.push_back(r->message());
    return true;
  });
  EXPECT_EQ(msgs, (std::vector<std::string>{"m2"}));
}

TEST(Memslog, CancelEndsAFollower) {
  auto db = New();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, c = ctx] { db->Stream(c)([](const slog::Record&) { return true; }); });
  std::this_thread::sleep_for(20ms);
  // The store stays open and empty, so only this can end the follower; if it did not, the join
  // would hang.
  cancel();
  t.join();
}

}  // namespace
}  // namespace klev::memslog
