// RPC conventions of the gRPC server ware: full method names, the
// "rpc.grpc_type" attribute, "message" event attributes, a text-map carrier
// over metadata and the RPC metric instruments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace/metric.h"
#include "trace/trace.h"

namespace klev::grpcconv {

// "/corvane.AgentIPC/Ping" → {"corvane.AgentIPC", "Ping"}.
std::pair<std::string, std::string> ParseFullMethodName(std::string_view name);

// "rpc.grpc_type": "unary", "client", "server" or "full".
trace::Attribute StreamType(bool server_streams, bool client_streams);

// "message.type", "message.id", "message.compressed_size",
// "message.uncompressed_size".
std::vector<trace::Attribute> MessageEventOption(bool sent, int64_t id, int64_t compressed,
                                                 int64_t uncompressed);

// A view over gRPC metadata (lower-case keys with their values) through
// which a propagator reads and writes trace context.
class MetadataCarrier final : public trace::TextMapCarrier {
 public:
  explicit MetadataCarrier(std::multimap<std::string, std::string>& md) : md_(md) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  std::multimap<std::string, std::string>& md_;
};

struct Metrics {
  trace::Int64UpDownCounterPtr Conns;
  trace::Int64UpDownCounterPtr Active;
  trace::Int64HistogramPtr Duration;
  trace::Int64HistogramPtr RequestSize;
  trace::Int64HistogramPtr ResponseSize;
  trace::Int64HistogramPtr RequestsPerRPC;
  trace::Int64HistogramPtr ResponsesPerRPC;
};

// The seven instruments with the kind ("server") in their names.
Metrics NewMetrics(std::string_view kind, const trace::MeterPtr& meter);

}  // namespace klev::grpcconv
