/*
 * Tests the shared layer with a real SDK tracer provider whose spans end up in a recorder. Fixture
 * starts the spans, the code under test ends them or adds events, and the assertions read the
 * ended copies from the recorder. The remaining cases need no recorder: they check how thrown
 * values and errors are named, and that instruments can be created on a no-op meter.
 */
#include "vistrolix/otelware/otelware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "trace/sdk.h"
#include "vistrolix/internal/errconv/errconv.h"
#include "vistrolix/internal/exceptionconv/exceptionconv.h"
#include "vistrolix/otelware/instrument/instrument.h"

namespace klev::otelware {
namespace {

struct Fixture {
  // Declared first because the provider's initialiser below copies it.
  std::shared_ptr<trace::SpanRecorder> rec = std::make_shared<trace::SpanRecorder>();
  std::shared_ptr<trace::SdkTracerProvider> provider = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{rec});
  trace::SpanPtr Start() {
    // Start returns a context and a span; the spans here have no children, so the context is
    // dropped.
    return Tracer(provider, "t", kVersion)->Start(base::Background(), "s").second;
  }
};

TEST(Otelware, EndSpanStatus) {
  Fixture f;
  EndSpan(f.Start(), nullptr);
  base::Error none;
  EndSpan(f.Start(), &none);
  base::Error err = base::New("boom");
  EndSpan(f.Start(), &err);
  // The recorder lists spans in the order they ended, which the indexes below rely on.
  auto spans = f.rec->Ended();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Unset);
  EXPECT_EQ(spans[1].status.code, trace::StatusCode::Ok);
  EXPECT_EQ(spans[2].status.code, trace::StatusCode::Error);
  EXPECT_EQ(spans[2].status.description, "boom");
  EXPECT_EQ(spans[0].scope.version, "5.0.0");
}

TEST(Otelware, TracerNames) {
  EXPECT_EQ(DetermineName(""), kModulePath);
  EXPECT_EQ(DetermineName("x/y"), "x/y");
  // A missing provider gives a no-op tracer.
  auto [ctx, span] = Tracer(nullptr, "")->Start(base::Background(), "s");
  EXPECT_FALSE(span->IsRecording());
}

[[gnu::noinline]] std::string Deep(const trace::SpanPtr& span, int depth) {
  // The fault carries no stack, so the trace is taken here, at the bottom of the recursion.
  if (depth == 0) return RecordExceptionEvent(span, false, Fault{"deep", &typeid(int)});
  // Appending the empty text leaves work to do after the call, so it is not a tail call and each
  // level keeps its own stack frame.
  return Deep(span, depth - 1) + "";
}

TEST(Otelware, RecordExceptionEventKeepsTheWholeStack) {
  Fixture f;
  auto span = f.Start();
  std::string stack = Deep(span, 300);
  span->End();
  EXPECT_GT(stack.size(), 4096u);
  // Depths 300 down to 0 make 301 frames of Deep, one line each, so more than 300 line ends prove
  // that none was cut. It also forces the 64-frame buffer in StackTrace to grow several times.
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 300);
  auto d = f.rec->Ended().at(0);
  ASSERT_EQ(d.events.size(), 1u);
  const auto& e = d.events[0];
  EXPECT_EQ(e.name, "exception");
  ASSERT_EQ(e.attributes.size(), 4u);
  EXPECT_EQ(e.attributes[0], trace::String("exception.message", "deep"));
  EXPECT_EQ(e.attributes[1], trace::String("exception.type", "int"));
  EXPECT_EQ(e.attributes[2], trace::Bool("exception.escaped", false));
  EXPECT_EQ(std::get<std::string>(e.attributes[3].value), stack);
}

TEST(Otelware, FaultsFromExceptions) {
  // Throws a copy of its argument; the argument's static type decides which handler in
  // FromException takes it.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return Fault::FromException(std::current_exception());
    }
  };
  auto a = of(std::runtime_error("bad thing"));
  EXPECT_EQ(a.message, "bad thing");
  EXPECT_EQ(exceptionconv::TypeName(*a.type), "std::runtime_error");
  auto b = of(std::string("text panic"));
  EXPECT_EQ(b.message, "text panic");
  EXPECT_EQ(exceptionconv::Type(b.type), trace::String("exception.type", "string"));
  auto c = of(base::New("an error"));
  EXPECT_EQ(c.message, "an error");
  EXPECT_TRUE(c.error);
  auto d = of(42);
  // An int has no text of its own, so the message is built from the type's name.
  EXPECT_EQ(d.message, "exception of type int");
  EXPECT_EQ(exceptionconv::Type(nullptr), trace::String("exception.type", "<nil>"));
}

TEST(Errconv, Type) {
  EXPECT_EQ(errconv::Type({}), trace::String("error.type", "<nil>"));
  // The type reported is that of the outer wrapping error, not of the cause inside it.
  EXPECT_EQ(errconv::Type(base::Errorf("x: %w", base::New("y"))),
            trace::String("error.type", "*klev::base::WrapError"));
}

TEST(Instrument, CreatesOnTheMeter) {
  // Without a provider this is the no-op meter, so the case shows that creation does not abort and
  // that both instruments accept a value.
  auto meter = Meter(nullptr, "m", kVersion);
  auto c = instrument::Int64UpDownCounter(meter, "rpc.server.conns", {"d", "1", {}});
  auto h = instrument::Int64Histogram(meter, "rpc.server.duration", {"d", "ns", {1, 2}});
  c->Add(base::Background(), 1);
  h->Record(base::Background(), 1);
}

}  // namespace
}  // namespace klev::otelware
