/*
 * Pins the results of the RPC naming helpers, the metadata carrier and the instrument factory.
 * Each test builds its own input, so they can run in any order.
 */
#include "vistrolix/grpcware/internal/grpcconv/grpcconv.h"

#include <gtest/gtest.h>

namespace klev::grpcconv {
namespace {

TEST(Grpcconv, ParseFullMethodName) {
  struct Case {
    // Covers leading slashes, a service with a slash inside, a name without a service and one
    // without a method.
    std::string in, service, method;
  } cases[] = {{"/corvane.AgentIPC/Ping", "corvane.AgentIPC", "Ping"},
               {"//a/b/c", "a/b", "c"},
               {"Ping", "", "Ping"},
               {"/svc/", "svc", ""}};
  for (const auto& c : cases) {
    auto [s, m] = ParseFullMethodName(c.in);
    EXPECT_EQ(s, c.service) << c.in;
    EXPECT_EQ(m, c.method) << c.in;
  }
}

TEST(Grpcconv, StreamTypeAndMessageEvent) {
  EXPECT_EQ(StreamType(false, false), trace::String("rpc.grpc_type", "unary"));
  // The server flag is the first argument, so (false, true) is a client stream.
  EXPECT_EQ(StreamType(false, true), trace::String("rpc.grpc_type", "client"));
  EXPECT_EQ(StreamType(true, false), trace::String("rpc.grpc_type", "server"));
  EXPECT_EQ(StreamType(true, true), trace::String("rpc.grpc_type", "full"));
  auto ev = MessageEventOption(false, 2, 10, 12);
  ASSERT_EQ(ev.size(), 4u);
  // Attributes are checked by position, so their order is part of what is tested.
  EXPECT_EQ(ev[0], trace::String("message.type", "RECEIVED"));
  EXPECT_EQ(ev[1], trace::Int("message.id", 2));
  EXPECT_EQ(ev[3], trace::Int("message.uncompressed_size", 12));
}

TEST(Grpcconv, MetadataCarrierIgnoresCase) {
  std::multimap<std::string, std::string> md{{"x-request-id", "abc"}, {"x-request-id", "def"}};
  MetadataCarrier c(md);
  EXPECT_EQ(c.Get("X-Request-Id"), "abc");
  c.Set("TraceParent", "v");
  EXPECT_EQ(md.count("traceparent"), 1u);
  // Two values were stored under this key; setting it must leave one.
  c.Set("x-request-id", "one");
  EXPECT_EQ(md.count("x-request-id"), 1u);
  // The two keys left are "traceparent" and "x-request-id".
  EXPECT_EQ(c.Keys().size(), 2u);
}

TEST(Grpcconv, NewMetricsOnANoopMeter) {
  auto m = NewMetrics("server", trace::NoopMeterProvider()->GetMeter("x"));
  EXPECT_TRUE(m.Conns && m.Active && m.Duration && m.RequestSize && m.ResponseSize &&
              m.RequestsPerRPC && m.ResponsesPerRPC);
}

}  // namespace
}  // namespace klev::grpcconv
