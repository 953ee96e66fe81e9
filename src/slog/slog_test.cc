/*
 * Checks the lines the text and JSON handlers write, along with levels, logger arguments, fan-out,
 * middlewares, cloned records and the quoting scans. The format tests build a record with Rec at
 * the fixed time kT0, pass it through a fresh handler in Text or JSON, and compare the whole line.
 * Tests that go through a Logger get the current time instead, so they drop it, skip it or search
 * for a part of the line. Expected times end in Z, which is why the format tests run in the UTC
 * fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "slog/format_internal.h"
#include "slog/slog.h"

namespace klev::slog {
namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z plus a fraction.
const base::Time kT0 = base::Time(std::chrono::seconds(1700000000)) + 123456789ns;

// Runs a test with TZ set to UTC and afterwards puts the earlier setting back. The environment
// belongs to the whole process, so without the restore one test would change the local times
// printed by the next.
class UTC : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; localtime_r is not required to look at the
    // variable again by itself.
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  // Tells an unset TZ from an empty one, as saved_ is empty in both cases; TearDown then removes
  // the variable instead of setting it.
  bool had_ = false;
};

// Returns what a new text handler writes for r, line end included. When derive is given, it swaps
// the handler for a derived one before the record is handled; the output still lands in w, which
// the derived handler shares.
std::string Text(const Record& r, TextHandlerOptions opts = {.no_color = true},
                 std::function<HandlerPtr(HandlerPtr)> derive = nullptr) {
  auto w = std::make_shared<BufferWriter>();
  HandlerPtr h = NewTextHandler(w, std::move(opts));
  if (derive) h = derive(h);
  EXPECT_TRUE(h->Handle(base::Background(), r).ok());
  return w->String();
}

// Works as Text does, with a JSON handler.
std::string JSON(const Record& r, HandlerOptions opts = {},
                 std::function<HandlerPtr(HandlerPtr)> derive = nullptr) {
  auto w = std::make_shared<BufferWriter>();
  HandlerPtr h = NewJSONHandler(w, std::move(opts));
  if (derive) h = derive(h);
  EXPECT_TRUE(h->Handle(base::Background(), r).ok());
  return w->String();
}

// The record only borrows msg, so that text must outlive it; the tests pass string literals. The
// attributes are copied in, so attrs may go away on return.
Record Rec(Level l, std::string_view msg, std::vector<Attr> attrs = {}) {
  Record r(kT0, l, msg);
  r.AddAttrs(attrs);
  return r;
}

// A level between two names is written as the name below it plus the distance: 7 is WARN (4) plus
// 3. Nothing is named below DEBUG (-4), so there the offset turns negative and -6 becomes DEBUG-2.
TEST(Level, Labels) {
  struct Case {
    int64_t v;
    const char* full;
    const char* short_label;
  } cases[] = {
      {-6, "DEBUG-2", "DBG-2"}, {-4, "DEBUG", "DBG"},        {-3, "DEBUG+1", "DBG+1"},
      {-1, "DEBUG+3", "DBG+3"}, {0, "INFO", "INF"},          {2, "INFO+2", "INF+2"},
      {4, "WARN", "WRN"},       {7, "WARN+3", "WRN+3"},      {8, "ERROR", "ERR"},
      {9, "ERROR+1", "ERR+1"},  {100, "ERROR+92", "ERR+92"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Level(c.v).String(), c.full) << c.v;
    EXPECT_EQ(Level(c.v).ShortString(), c.short_label) << c.v;
  }
}

// Names match in any letter case and may carry one signed offset: debug-2 is -4 - 2 = -6. A sign
// without digits, a second sign, a space or a longer word fails. So does
// error+9223372036854775807, since adding 8 to the largest int64_t would overflow.
TEST(Level, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"DEBUG", true, -4},   {"info", true, 0},
      {"Warn", true, 4},     {"error", true, 8},
      {"warn+1", true, 5},   {"debug-2", true, -6},
      {"INFO+02", true, 2},  {"warning", false, 0},
      {"", false, 0},        {"info+", false, 0},
      {"info+-1", false, 0}, {"info 1", false, 0},
      {" info", false, 0},   {"error+9223372036854775807", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // Reads the value only from a parse that succeeded, so a wrong result is reported above rather
    // than dereferenced here.
    if (got.ok() && c.ok) {
      EXPECT_EQ(got->value(), c.want) << c.text;
    }
  }
}

// A value is quoted when it is empty or holds a space, an equals sign, a quote, a backslash or a
// control byte; héllo stays bare. Nested groups join their keys with dots, an empty group leaves
// no trace, and a group with an empty key puts its attributes inline. The leading time stops at
// whole seconds while a time attribute keeps its nanoseconds. An empty message leaves no trailing
// space.
TEST_F(UTC, TextLineFormat) {
  // The text of the wrapped error becomes part of the outer message, which then holds both quotes
  // and spaces and so exercises escaping.
  auto err = base::Errorf("failed opening %q: %w", "/x", base::New("permission denied"));
  struct Case {
    Record rec;
    std::string want;
  } cases[] = {
      {Rec(LevelInfo, "hello"), "2023-11-14T22:13:20Z INF hello\n"},
      {Rec(-6, "m"), "2023-11-14T22:13:20Z DBG-2 m\n"},
      {Rec(-3, "m"), "2023-11-14T22:13:20Z DBG+1 m\n"},
      {Rec(2, "m"), "2023-11-14T22:13:20Z INF+2 m\n"},
      {Rec(LevelWarn, "m"), "2023-11-14T22:13:20Z WRN m\n"},
      {Rec(9, "m"), "2023-11-14T22:13:20Z ERR+1 m\n"},
      {Rec(LevelInfo, "msg with spaces", {String("k", "v")}),
       "2023-11-14T22:13:20Z INF msg with spaces k=v\n"},
      {Rec(LevelInfo, "q",
           {String("sp", "a b"), String("eq", "a=b"), String("dq", "say \"hi\""),
            String("bs", "a\\b"), String("empty", ""), String("nl", "a\nb"), String("uni", "héllo"),
            String("ctl", "\x01")}),
       "2023-11-14T22:13:20Z INF q sp=\"a b\" eq=\"a=b\" dq=\"say \\\"hi\\\"\" bs=\"a\\\\b\" "
       "empty=\"\" nl=\"a\\nb\" uni=héllo ctl=\"\\x01\"\n"},
      {Rec(LevelInfo, "types",
           {Int("i", -3), Uint64("u", 18446744073709551615u), Float64("f", 1.5),
            Float64("big", 1e6), Float64("small", 1e-5), Bool("b", true), Duration("d", 1500ms),
            Time("t", kT0), Any("nil", nullptr)}),
       "2023-11-14T22:13:20Z INF types i=-3 u=18446744073709551615 f=1.5 big=1e+06 "
       "small=1e-05 b=true d=1.5s t=2023-11-14T22:13:20.123456789Z nil=<nil>\n"},
      {Rec(LevelError, "failed", {Any("error", err)}),
       "2023-11-14T22:13:20Z ERR failed error=\"failed opening \\\"/x\\\": permission "
       "denied\"\n"},
      {Rec(LevelInfo, "groups",
           {Group("req", String("method", "GET"), Group("url", String("path", "/a"))),
            Group("empty"), Group("", Int("inline", 1))}),
       "2023-11-14T22:13:20Z INF groups req.method=GET req.url.path=/a inline=1\n"},
      {Rec(LevelInfo, ""), "2023-11-14T22:13:20Z INF\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.rec), c.want);
}

// The group applies only to what comes after it: logger was added before WithGroup and keeps its
// bare key, while id and the record's own n get the endpoint prefix.
TEST_F(UTC, TextHandlerAttrsAndGroups) {
  auto derive = [](HandlerPtr h) {
    std::vector<Attr> name{String("logger", "agent")};
    h = h->WithAttrs(name);
    h = h->WithGroup("endpoint");
    std::vector<Attr> more{String("id", "e1")};
    return h->WithAttrs(more);
  };
  EXPECT_EQ(Text(Rec(LevelInfo, "renewed", {Int("n", 2)}), {.no_color = true}, derive),
            "2023-11-14T22:13:20Z INF renewed logger=agent endpoint.id=e1 endpoint.n=2\n");
}

TEST_F(UTC, TextLocalZone) {
  // POSIX writes the offset as what must be added to local time to reach UTC, so a zone ahead of
  // UTC has a minus sign.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  // A different second than the other tests, so no cached zone is reused.
  Record r(base::Time(std::chrono::seconds(1700000100)), LevelInfo, "m");
  // The record's time is 22:15:00 UTC on the 14th. Two hours more cross midnight, so the date
  // moves as well, and a numeric offset takes the place of Z.
  EXPECT_EQ(Text(r), "2023-11-15T00:15:00+02:00 INF m\n");
}

// The time and each key with its equals sign are dimmed, and the label is coloured by level: green
// for INFO, yellow for WARN, red for ERROR+1. DEBUG has no colour, so no escape sequence may
// surround it.
TEST_F(UTC, TextColour) {
  Record r = Rec(LevelWarn, "m", {String("k", "v")});
  EXPECT_EQ(Text(r, {.no_color = false}),
            "\x1b[2m2023-11-14T22:13:20Z\x1b[0m \x1b[93mWRN\x1b[0m m \x1b[2mk=\x1b[0mv\n");
  EXPECT_EQ(Text(Rec(LevelInfo, "m"), {.no_color = false}),
            "\x1b[2m2023-11-14T22:13:20Z\x1b[0m \x1b[92mINF\x1b[0m m\n");
  EXPECT_EQ(Text(Rec(LevelError.value() + 1, "m"), {.no_color = false}),
            "\x1b[2m2023-11-14T22:13:20Z\x1b[0m \x1b[91mERR+1\x1b[0m m\n");
  EXPECT_EQ(Text(Rec(LevelDebug, "m"), {.no_color = false}),
            "\x1b[2m2023-11-14T22:13:20Z\x1b[0m DBG m\n");
  // Without colour, escape sequences inside keys and values are removed.
  Record esc = Rec(LevelInfo, "m", {String("\x1b[31mkey\x1b[0m", "\x1b[1mbold\x1b[0m")});
  EXPECT_EQ(Text(esc), "2023-11-14T22:13:20Z INF m key=bold\n");
}

// Returning an empty Attr removes the attribute. The record's built-in time and its own top-level
// time attribute both reach the hook with no groups, so both go; the one inside g arrives with a
// group and stays.
TEST_F(UTC, ReplaceAttrDropsTopLevelTimeOnly) {
  auto drop = [](std::span<const std::string> groups, const Attr& a) {
    if (groups.empty() && a.key == "time") return Attr();
    return a;
  };
  Record r = Rec(LevelInfo, "m", {String("time", "x"), Group("g", String("time", "y"))});
  EXPECT_EQ(Text(r, {.replace_attr = drop, .no_color = true}), "INF m g.time=y\n");
  EXPECT_EQ(JSON(r, {.replace_attr = drop}), R"({"level":"INFO","msg":"m","g":{"time":"y"}})"
                                             "\n");
}

// Durations are written as whole nanoseconds, so 1500ms is 1500000000. The float 1e6 is spelled
// out, while 1e21 and 1e-7 take an exponent. JSON has no number for NaN, so it becomes a string.
// The last case has a time on a whole second, and its fraction is left out.
TEST_F(UTC, JSONLineFormat) {
  auto err = base::New("boom \"x\"");
  struct Case {
    Record rec;
    std::string want;
  } cases[] = {
      {Rec(LevelInfo, "hello"),
       R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"hello"})"},
      {Rec(2, "m"), R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO+2","msg":"m"})"},
      {Rec(-6, "m"), R"({"time":"2023-11-14T22:13:20.123456789Z","level":"DEBUG-2","msg":"m"})"},
      {Rec(LevelError, "a \"quoted\"\nline\t\x01", {Any("error", err)}),
       R"({"time":"2023-11-14T22:13:20.123456789Z","level":"ERROR","msg":"a \"quoted\"\nline\t\u0001","error":"boom \"x\""})"},
      {Rec(LevelInfo, "types",
           {Int("i", -3), Uint64("u", 7), Float64("f", 1.5), Float64("big", 1e21),
            Float64("tiny", 1e-7), Float64("whole", 1e6), Bool("b", false), Duration("d", 1500ms),
            Time("t", kT0), Any("nil", nullptr), Float64("nan", std::nan(""))}),
       R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"types","i":-3,"u":7,"f":1.5,"big":1e+21,"tiny":1e-7,"whole":1000000,"b":false,"d":1500000000,"t":"2023-11-14T22:13:20.123456789Z","nil":null,"nan":"NaN"})"},
      {Rec(LevelInfo, "groups",
           {Group("req", String("method", "GET"), Group("url", String("path", "/a"))),
            Group("empty"), Group("", Int("inline", 1))}),
       R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"groups","req":{"method":"GET","url":{"path":"/a"}},"inline":1})"},
      {Record(base::Time(std::chrono::seconds(1700000000)), LevelInfo, "whole"),
       R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"whole"})"},
  };
  // The raw strings above cannot spell a line end as an escape, so it is added here.
  for (const auto& c : cases) EXPECT_EQ(JSON(c.rec), c.want + "\n");
}

TEST_F(UTC, JSONHandlerGroups) {
  auto name = [](HandlerPtr h) {
    std::vector<Attr> a{String("logger", "x")};
    return h->WithAttrs(a)->WithGroup("g");
  };
  // A group opened by WithGroup stays out of a record without attributes.
  EXPECT_EQ(JSON(Rec(LevelInfo, "m"), {}, name),
            R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"m","logger":"x"})"
            "\n");
  EXPECT_EQ(
      JSON(Rec(LevelInfo, "m", {Int("a", 1)}), {}, name),
      R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"m","logger":"x","g":{"a":1}})"
      "\n");
  // Here a lands in g and b in h inside g; the record's c joins b, because h is the innermost open
  // group.
  auto nested = [](HandlerPtr h) {
    std::vector<Attr> a{Int("a", 1)};
    std::vector<Attr> b{Int("b", 2)};
    return h->WithGroup("g")->WithAttrs(a)->WithGroup("h")->WithAttrs(b);
  };
  EXPECT_EQ(
      JSON(Rec(LevelInfo, "m", {Int("c", 3)}), {}, nested),
      R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO","msg":"m","g":{"a":1,"h":{"b":2,"c":3}}})"
      "\n");
  // The hook also sees time, level and msg. Once all attributes are gone, the groups g and h would
  // be empty, so they are left out too and a bare object remains.
  auto drop_all = [](std::span<const std::string>, const Attr&) { return Attr(); };
  EXPECT_EQ(JSON(Rec(LevelInfo, "m", {Int("c", 3)}), {.replace_attr = drop_all}, nested), "{}\n");
}

TEST(Handler, LevelsAndEnabled) {
  auto w = std::make_shared<BufferWriter>();
  auto lv = std::make_shared<LevelVar>(LevelWarn);
  Logger log(NewTextHandler(w, {.level = lv, .no_color = true}));
  log.Info("hidden");
  log.Warn("shown");
  // The handler holds the LevelVar itself, not the value it had at construction, so lowering it
  // takes effect on a logger that already exists.
  lv->Set(LevelDebug);
  log.Debug("now shown");
  std::string out = w->String();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("WRN shown"), std::string::npos);
  EXPECT_NE(out.find("DBG now shown"), std::string::npos);
}

TEST_F(UTC, LoggerArguments) {
  auto w = std::make_shared<BufferWriter>();
  Logger log(NewTextHandler(w, {.replace_attr =
                                    [](std::span<const std::string> g, const Attr& a) {
                                      // Info stamps each record with the current time, so the time
                                      // is removed to let the test compare the complete output.
                                      if (g.empty() && a.key == "time") return Attr();
                                      return a;
                                    },
                                .no_color = true}));
  log.Info("kv", "a", 1, "b", "two", String("c", "3"));
  // The 1 is not text and lands under !BADKEY alone, x takes 2 as its value, and last has nothing
  // after it, so it becomes a !BADKEY value itself.
  log.Info("bad", 1, "x", 2, "last");
  log.With("logger", "comp").WithGroup("g").Info("derived", "k", true);
  std::string s = std::string("long message that does not fit the small buffer");
  // Covers a message and a value that are not literals; s stays alive through the call, as the
  // borrowed message needs.
  log.Info(s, "d", 2s);
  EXPECT_EQ(w->String(),
            "INF kv a=1 b=two c=3\n"
            "INF bad !BADKEY=1 x=2 !BADKEY=last\n"
            "INF derived logger=comp g.k=true\n"
            "INF long message that does not fit the small buffer d=2s\n");
}

// ArgsToAttrs applies the logger's argument rules at run time, to a list whose elements are values
// or finished attributes.
TEST(Args, ArgsToAttrs) {
  std::vector<Arg> one{StringValue("a")};
  auto got = ArgsToAttrs(one);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "!BADKEY");
  EXPECT_EQ(got[0].value.Str(), "a");

  // Four arguments make three attributes, since x and the 2 after it form a pair.
  std::vector<Arg> mixed{Int64Value(1), StringValue("x"), Int64Value(2), String("k", "v")};
  got = ArgsToAttrs(mixed);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].String(), "!BADKEY=1");
  EXPECT_EQ(got[1].String(), "x=2");
  EXPECT_EQ(got[2].String(), "k=v");
}

// Counts how often its value is asked for, which shows when and whether it was resolved. The
// counter is borrowed and must outlive the object.
class Lazy final : public LogValuer {
 public:
  explicit Lazy(int* calls) : calls_(calls) {}
  Value LogValue() const override {
    ++*calls_;
    return StringValue("resolved");
  }

 private:
  int* calls_;
};

// A record below the handler's level is dropped before anything resolves its values, so costly
// ones cost nothing there. A written record must resolve its value exactly once.
TEST_F(UTC, LogValuerResolvedWhenWritten) {
  int calls = 0;
  auto w = std::make_shared<BufferWriter>();
  Logger log(NewTextHandler(w, {.level = LevelerFor(LevelInfo), .no_color = true}));
  log.Debug("skipped", Any("v", std::make_shared<Lazy>(&calls)));
  EXPECT_EQ(calls, 0);
  log.Info("written", Any("v", std::make_shared<Lazy>(&calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(w->String().find("v=resolved"), std::string::npos);
}

// Takes every level and fails each record, by throwing or by returning an error, so that both ways
// of failing can be tested. Deriving returns the same handler, so derived fan-outs still contain
// the failures.
class Failing final : public Handler {
 public:
  explicit Failing(bool do_throw) : throw_(do_throw) {}
  bool Enabled(const base::Context&, Level) const override { return true; }
  base::Error Handle(const base::Context&, const Record&) const override {
    if (throw_) throw std::runtime_error("exploded");
    return base::New("write failed");
  }
  HandlerPtr WithAttrs(std::span<const Attr>) const override { return Self(); }
  HandlerPtr WithGroup(std::string_view) const override { return Self(); }

 private:
  bool throw_;
};

// The failing members stand between the two working ones, so output in errors proves that neither
// a throw nor a returned error keeps a record from the members behind them.
TEST(Fanout, ByLevelAndErrors) {
  auto info = std::make_shared<BufferWriter>();
  auto errors = std::make_shared<BufferWriter>();
  auto fan = Fanout({NewTextHandler(info, {.level = LevelerFor(LevelInfo), .no_color = true}),
                     std::make_shared<Failing>(true), std::make_shared<Failing>(false),
                     NewJSONHandler(errors, {.level = LevelerFor(LevelError)})});
  EXPECT_TRUE(fan->Enabled(base::Background(), LevelDebug));  // the failing ones take all
  Record r1 = Rec(LevelInfo, "one");
  // The exception is caught and turned into an error with a panic prefix, then combined with the
  // returned one, so a single message must name both.
  base::Error err = fan->Handle(base::Background(), r1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("panic: exploded"), std::string::npos);
  EXPECT_NE(err.Message().find("write failed"), std::string::npos);
  Record r2 = Rec(LevelError, "two");
  (void)fan->Handle(base::Background(), r2);
  EXPECT_NE(info->String().find("INF one"), std::string::npos);
  EXPECT_NE(info->String().find("ERR two"), std::string::npos);
  // The fan-out as a whole accepts INFO, yet the JSON member starts at ERROR, so each member's own
  // level must still decide what it gets.
  EXPECT_EQ(errors->String().find("one"), std::string::npos);
  EXPECT_NE(errors->String().find(R"("msg":"two")"), std::string::npos);

  // Derived fan-outs give every member the attributes.
  std::vector<Attr> attrs{String("logger", "x")};
  // The derived members keep writing to the same buffers, so the checks below look in info and
  // errors again.
  auto derived = fan->WithAttrs(attrs);
  Record r3 = Rec(LevelError, "three");
  (void)derived->Handle(base::Background(), r3);
  EXPECT_NE(info->String().find("three logger=x"), std::string::npos);
  EXPECT_NE(errors->String().find(R"("logger":"x")"), std::string::npos);
}

TEST_F(UTC, MiddlewareOrder) {
  auto w = std::make_shared<BufferWriter>();
  auto add = [](std::string key) {
    return Middleware([key](const base::Context& ctx, const Record& r, const Handler& next) {
      // The incoming record is const, so a middleware that adds an attribute works on a copy and
      // passes that on.
      Record copy = r;
      copy.AddAttr(String(key, "1"));
      return next.Handle(ctx, copy);
    });
  };
  HandlerPtr h = Pipe(NewTextHandler(w, {.no_color = true}), {add("first"), add("second")});
  // MiddlewareHandler hands these attributes to the text handler beneath it, so they are not part
  // of the record the middlewares see.
  std::vector<Attr> attrs{String("logger", "n")};
  Logger(h->WithAttrs(attrs)).Info("m", "own", 0);
  std::string line = w->String();
  // The current time opens the line and varies, so the comparison below starts at the first space,
  // just after it.
  ASSERT_GT(line.size(), 20u);
  // The handler's attributes come first, then the record's in the order the
  // middlewares appended theirs.
  EXPECT_EQ(line.substr(line.find(' ')), " INF m logger=n own=0 first=1 second=1\n");
}

TEST(Record, CloneOwnsMessage) {
  Record kept;
  {
    std::string msg = "a message long enough to live on the heap";
    Record r(kT0, LevelInfo, msg);
    // Seven attributes are more than kInlineAttrs (5), so n0 to n4 use the inline slots and n5 and
    // n6 the vector, and the clone must carry both.
    for (int i = 0; i < 7; ++i) r.AddAttr(Int("n" + std::to_string(i), i));
    // The clone is moved into kept, so this also checks that the message view still points at the
    // owned string after a move.
    kept = r.Clone();
    // Overwrites the borrowed text in place; a clone that still looked at msg would now read a row
    // of x.
    msg.assign(msg.size(), 'x');
  }
  EXPECT_EQ(kept.message(), "a message long enough to live on the heap");
  ASSERT_EQ(kept.NumAttrs(), 7u);
  EXPECT_EQ(kept.attr(6).String(), "n6=6");
  // A copy of a clone shares the owned string, so its message stays valid as well.
  Record copy = kept;
  EXPECT_EQ(copy.message(), kept.message());
}

TEST(Discard, DropsEverything) {
  Logger log(DiscardHandler());
  EXPECT_FALSE(log.Enabled(base::Background(), LevelError));
  log.Error("nothing");
  // Compares pointers: deriving from the discarding handler must give back the same one, and
  // DiscardHandler must return that one on each call.
  EXPECT_EQ(log.With("a", 1).handler(), DiscardHandler());
  // A default Logger has no handler, so Enabled is false and Error returns before building a
  // record.
  Logger missing;
  missing.Error("also nothing");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace klev::slog

namespace klev::slog::internal {
namespace {

// The word-at-a-time scans must find a special byte at any position of
// texts of any length, and pass plain ones.
TEST(Scan, SpecialBytesAtEveryPosition) {
  // The byte 0xff cannot occur in UTF-8, so it must force quotes although valid non-ASCII text
  // does not. The zero byte checks that the scan goes by length and does not stop at a terminator.
  const char specials_text[] = {' ', '=', '"', '\\', '\x01', '\x7f', '\xff', '\0'};
  const char specials_json[] = {'"', '\\', '\x01', '\x1f', '\n'};
  // With words of eight bytes, lengths up to 20 cover texts shorter than a word, exact multiples
  // such as 8 and 16, and two words with up to four bytes left over.
  for (size_t len = 1; len <= 20; ++len) {
    std::string plain(len, 'a');
    EXPECT_FALSE(NeedsQuoting(plain)) << len;
    Buf b;
    AppendJSONString(b, plain);
    EXPECT_EQ(b.view(), "\"" + plain + "\"");
    for (size_t pos = 0; pos < len; ++pos) {
      for (char c : specials_text) {
        std::string s = plain;
        s[pos] = c;
        // The byte is printed as a number because several of these have no visible form.
        EXPECT_TRUE(NeedsQuoting(s)) << len << " " << pos << " " << int(c);
      }
      for (char c : specials_json) {
        std::string s = plain;
        s[pos] = c;
        Buf j;
        AppendJSONString(j, s);
        // Each of these bytes is written as an escape that begins with a backslash, and the plain
        // text has none, so finding one shows the byte was noticed.
        EXPECT_NE(j.view().find('\\'), std::string_view::npos) << len << " " << pos;
      }
    }
  }
  // Printable non-ASCII text needs no quotes.
  EXPECT_FALSE(NeedsQuoting("héllo-wörld"));
}

}  // namespace
}  // namespace klev::slog::internal
