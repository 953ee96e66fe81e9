/*
 * Checks loggers by what comes out of them: records go to memory buffers, a pipe, a
 * pseudo-terminal, a span recorder and a fake log provider, and the tests compare the text or
 * attributes that arrive. Two pieces of process state are shared between tests, the environment
 * variables and the installed log provider. Both are read while a logger is being built, so a test
 * sets them before building its logger, and the fixture or the test itself puts them back.
 */
#include "vistrolix/logware/logware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "trace/sdk.h"
#include "trace/trace.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::logware {
namespace {

using namespace std::chrono_literals;

// Keeps the logging environment of the process out of the tests.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LOG_LEVEL", "LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
  }
  // Clearing again afterwards keeps a variable set by one test from reaching later ones, including
  // tests that do not use the fixture.
  void TearDown() override { SetUp(); }
};

// The line without its leading time.
std::string NoTime(const std::string& line) {
  // The time is taken to end at the first blank, so "T INF m" becomes "INF m". Text without a
  // blank comes back whole.
  size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

TEST(Format, FromText) {
  struct Case {
    const char* text;
    Format want;
  } cases[] = {
      {"", Format::Text},         {"json", Format::JSON},  {"JSON", Format::JSON},
      {"docker", Format::Docker}, {"k8s", Format::K8s},    {"KUBERNETES", Format::K8s},
      {"yaml", Format::Text},     {" json", Format::Text},
  };
  // Unknown names and names with a leading blank fall back to text instead of failing.
  for (const auto& c : cases) EXPECT_EQ(ParseFormat(c.text), c.want) << c.text;
}

TEST_F(Env, TextLinesWithName) {
  auto w = std::make_shared<slog::BufferWriter>();
  auto log = Logger(WithWriter(w), WithoutColor(), WithName("health"));
  log.Info("probe done", "endpoint.id", "e1", Error(base::New("timed out")));
  log.Debug("hidden");
  // With no error the key is still written, with empty text, so the attribute does not vanish from
  // the line.
  log.Warn("no error", Error(nullptr));
  std::string out = w->String();
  std::string first = out.substr(0, out.find('\n'));
  // The name bound at construction comes first, then the call's arguments in order. Only the value
  // containing a blank is quoted.
  EXPECT_EQ(NoTime(first), "INF probe done logger=health endpoint.id=e1 error=\"timed out\"");
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("WRN no error logger=health error=\"\"\n"), std::string::npos);
}

TEST_F(Env, ColourByStream) {
  // A memory buffer is not a file: colour stays on unless turned off.
  auto w = std::make_shared<slog::BufferWriter>();
  Logger(WithWriter(w)).Info("m");
  EXPECT_NE(w->String().find("\x1b[92mINF\x1b[0m"), std::string::npos);

  // A file that is not a terminal gets none.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The short line fits into the pipe's buffer, so the same thread can write it first and read it
  // afterwards without blocking.
  Logger(WithWriter(std::make_shared<slog::FdWriter>(fds[1], true))).Info("m");
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n).find('\x1b'), std::string::npos);

  // A terminal gets colour unless NO_COLOR is set non-empty (no-color.org).
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after the master has been granted and unlocked.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Only emptiness matters, not the value: "0" turns colour off just as "1" does.
  struct Case {
    const char* no_color;
    bool color;
  } cases[] = {{nullptr, true}, {"", true}, {"true", false}, {"0", false}, {"1", false}};
  for (const auto& c : cases) {
    if (c.no_color)
      setenv("NO_COLOR", c.no_color, 1);
    else
      unsetenv("NO_COLOR");
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    auto tty = std::make_shared<slog::FdWriter>(slave, true);
    // NO_COLOR is looked up while the logger is built, which is why the variable is set before
    // this point in each round.
    Logger(WithWriter(tty)).Info("m");
    // What is written to the slave arrives at the master. The terminal may translate the line end,
    // so the check looks just for the escape byte.
    n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n).find('\x1b') != std::string::npos, c.color)
        << (c.no_color ? c.no_color : "(unset)");
  }
  close(master);
}

TEST_F(Env, LevelGovernsOnlyTheMainOutput) {
  auto main = std::make_shared<slog::BufferWriter>();
  auto extra = std::make_shared<slog::BufferWriter>();
  // The Warn level belongs to the main handler alone. The extra handler keeps its own default
  // level, which lets Info through.
  auto log = Logger(WithWriter(main), WithoutColor(), WithLevel(slog::LevelWarn),
                    WithPipes({slog::NewTextHandler(extra, {.no_color = true})}));
  log.Info("info only in the pipe");
  log.Error("both");
  EXPECT_EQ(main->String().find("info only"), std::string::npos);
  EXPECT_NE(main->String().find("ERR both"), std::string::npos);
  EXPECT_NE(extra->String().find("INF info only in the pipe"), std::string::npos);
  EXPECT_NE(extra->String().find("ERR both"), std::string::npos);
}

TEST_F(Env, LevelAndFormatFromEnvironment) {
  // Warn is 4, so "WARN+1" is 5: the Warn record falls below it, and the record logged at 5 is
  // written under that same name.
  setenv("LOG_LEVEL", "WARN+1", 1);
  setenv("LOG_FORMAT", "JSON", 1);
  auto w = std::make_shared<slog::BufferWriter>();
  auto log = Logger(WithWriter(w));
  log.Warn("below");
  log.Log(base::Background(), 5, "at five");
  std::string out = w->String();
  EXPECT_EQ(out.find("below"), std::string::npos);
  EXPECT_NE(out.find(R"("level":"WARN+1","msg":"at five")"), std::string::npos);
  EXPECT_EQ(out.front(), '{');

  setenv("LOG_LEVEL", "warning", 1);  // not a level name: info
  w->Reset();
  // The explicit format wins over LOG_FORMAT, which still says JSON here.
  Logger(WithWriter(w), WithFormat(Format::Text), WithoutColor()).Info("shown");
  EXPECT_NE(w->String().find("INF shown"), std::string::npos);
}

TEST_F(Env, DockerAndK8sDropTheTime) {
  auto w = std::make_shared<slog::BufferWriter>();
  // Besides the record's own time, the caller's top-level "time" argument is removed; the one
  // inside group "g" is not.
  Logger(WithWriter(w), WithFormat(Format::Docker), WithoutColor())
      .Info("m", "time", "own", slog::Group("g", slog::String("time", "inner")));
  EXPECT_EQ(w->String(), "INF m g.time=inner\n");
  w->Reset();
  Logger(WithWriter(w), WithFormat(Format::K8s))
      .Info("m", "time", "own", slog::Group("g", slog::String("time", "inner")));
  EXPECT_EQ(w->String(), R"({"level":"INFO","msg":"m","g":{"time":"inner"}})"
                         "\n");
}

TEST(Context, CarriesTheLogger) {
  base::Context bg = base::Background();
  EXPECT_FALSE(LoggerInContext(bg));
  auto w = std::make_shared<slog::BufferWriter>();
  auto log = Logger(WithWriter(w));
  slog::Logger got = LoggerInContext(ContextWithLogger(bg, log));
  // Comparing handlers shows that the context hands back the same logger and not a wrapped one.
  EXPECT_EQ(got.handler(), log.handler());
  // Storing a missing logger differs from storing none: the first yields the discard logger, which
  // tests true, the second a logger that tests false.
  slog::Logger missing = LoggerInContext(ContextWithLogger(bg, slog::Logger()));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsDiscard(missing));
  EXPECT_FALSE(IsDiscard(log));
}

TEST_F(Env, ContextArgumentsAndRequestID) {
  auto w = std::make_shared<slog::BufferWriter>();
  auto log = Logger(WithWriter(w), WithoutColor(), WithName("n"));
  // The arguments are paired as in a log call: "user" takes "u1" as its value, and 7 is no key, so
  // it lands under "!BADKEY".
  base::Context ctx = internal::ContextWithArgs(
      base::Background(),
      {slog::StringValue("user"), slog::StringValue("u1"), slog::Int64Value(7)});
  ctx = requestid::NewContext(ctx, "rid-1");
  log.InfoContext(ctx, "m", "own", 1);
  // The order follows the middlewares: the call's own attributes, then the context arguments, then
  // the request id.
  EXPECT_EQ(NoTime(w->String()), "INF m logger=n own=1 user=u1 !BADKEY=7 request-id=rid-1\n");
}

TEST_F(Env, TraceIDsAndSpanEvents) {
  auto recorder = std::make_shared<trace::SpanRecorder>();
  auto provider = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{recorder});
  auto tracer = provider->GetTracer("test");

  auto w = std::make_shared<slog::BufferWriter>();
  auto console = Logger(WithWriter(w), WithoutColor());
  // This chain's text is thrown away, but its middlewares still run and add a span event of their
  // own.
  auto file = Logger(WithWriter(std::make_shared<slog::NullWriter>()));
  // Two logware chains joined, as the agent's logger joins console and file.
  slog::Logger joined(slog::Fanout({console.handler(), file.handler()}));

  // Logged without a context that carries a span, so no ids may appear.
  console.Info("outside");
  auto [ctx, span] = tracer->Start(requestid::NewContext(base::Background(), "rid"), "op");
  joined.InfoContext(ctx, "inside", "a", 1, "b", 2);
  span->End();

  std::string out = w->String();
  EXPECT_EQ(out.find("outside trace-id"), std::string::npos);
  trace::SpanContext sc = span->GetSpanContext();
  EXPECT_NE(out.find("inside a=1 b=2 trace-id=" + sc.TraceIDString() +
                     " span-id=" + sc.SpanIDString() + " request-id=rid\n"),
            std::string::npos)
      << out;
  auto spans = recorder->Named("op");
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(spans[0].events.size(), 2u);  // one per chain
  for (const auto& e : spans[0].events) {
    EXPECT_EQ(e.name, "log");
    const trace::Attribute* level = trace::Find(e.attributes, "level");
    const trace::Attribute* n = trace::Find(e.attributes, "attributes");
    ASSERT_TRUE(level && n);
    EXPECT_EQ(std::get<std::string>(level->value), "INFO");
    // Both chains report 5, which shows that each adds the three ids to its own copy. On a shared
    // record the second chain would count 8.
    EXPECT_EQ(std::get<int64_t>(n->value), 5);  // a, b, trace-id, span-id, request-id
  }
}

// Accepts all levels and keeps each record as one line of text, the message followed by "
// key(Kind)=value" for each attribute, so tests can see both the kind and the value handed on.
class FakeProvider final : public LoggerProvider {
 public:
  bool Enabled(const base::Context&, slog::Level, const Scope&) const override { return true; }
  void Emit(const base::Context&, const slog::Record& r, const Scope&) const override {
    std::lock_guard lock(mu);
    std::string line(r.message());
    r.Attrs([&](const slog::Attr& a) {
      line += " " + a.key.str() + "(" + std::string(slog::KindName(a.value.kind())) +
              ")=" + a.value.String();
      // True asks for the next attribute; false would end the walk.
      return true;
    });
    lines.push_back(line);
  }
  // Mutable because Emit is const in the interface, yet has to record what it receives.
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

TEST_F(Env, BridgeHumanizesDurationsAndTimes) {
  auto fake = std::make_shared<FakeProvider>();
  SetLoggerProvider(fake);
  // The Error level holds back the main output only, so the Info record below still reaches the
  // bridge.
  auto log = Logger(WithWriter(std::make_shared<slog::NullWriter>()), WithLevel(slog::LevelError));
  // The logger took hold of the provider when it was built, so uninstalling it now does not affect
  // this logger and keeps later tests clean.
  SetLoggerProvider(nullptr);
  base::Duration d = 1h + 2min + 3500ms;
  const base::Duration* dp = &d;
  const base::Duration* none = nullptr;
  // "k" is bound before the group is opened and therefore stays outside "g".
  log.With("k", 1).WithGroup("g").Info("m", slog::Duration("took", 250ms),
                                       slog::Time("at", base::Time(std::chrono::seconds(0))),
                                       slog::Any("ref", dp), slog::Any("nil", none),
                                       slog::Group("inner", slog::Duration("d", 1s)), "n", 3);
  ASSERT_EQ(fake->lines.size(), 1u);
  std::string got = fake->lines[0];
  // Cuts the line before the group: "k" must still be an Int64, as only durations and times turn
  // into text.
  EXPECT_EQ(got.substr(0, got.find(" g(")), "m k(Int64)=1");
  EXPECT_NE(got.find("took=250ms"), std::string::npos) << got;
  EXPECT_NE(got.find("ref=1h2m3.5s"), std::string::npos) << got;
  EXPECT_NE(got.find("nil="), std::string::npos) << got;
  EXPECT_NE(got.find("inner=[d=1s]"), std::string::npos) << got;
  // The Unix epoch prints as 1970, or as 1969 in a zone behind UTC; "19" matches both.
  EXPECT_NE(got.find("at=19"), std::string::npos) << got;  // RFC 3339 text
  // Without a provider the bridge takes nothing.
  EXPECT_FALSE(internal::BridgeHandler(nullptr, {})->Enabled(base::Background(), 100));
}

TEST(Humanize, LeavesOtherRecordsAlone) {
  slog::Record r(base::Time{}, slog::LevelInfo, "m");
  r.AddAttr(slog::Int("n", 1));
  slog::Record h = internal::HumanizeAttrs(r);
  ASSERT_EQ(h.NumAttrs(), 1u);
  // A record without durations or times must keep its kinds: the integer may not become text.
  EXPECT_EQ(h.attr(0).value.kind(), slog::Kind::Int64);
}

TEST(Stringer, ResolvedWhenWritten) {
  int calls = 0;
  auto w = std::make_shared<slog::BufferWriter>();
  // This test does not use the fixture, so level and colour are given explicitly and LOG_LEVEL
  // cannot change the outcome.
  auto log = Logger(WithWriter(w), WithoutColor(), WithLevel(slog::LevelInfo));
  log.Debug("skipped", "v", StringerFunc([&] {
              ++calls;
              return std::string("x");
            }));
  // Debug lies below Info, so no handler writes the record and the function must not have run.
  EXPECT_EQ(calls, 0);
  log.Info("written", "v", StringerFunc([&] {
             ++calls;
             return std::string("lazy text");
           }));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(w->String().find("v=\"lazy text\""), std::string::npos);
}

}  // namespace
}  // namespace klev::logware
