/*
 * Turns facts about a call into names, attributes and instruments for tracing and metrics. The
 * free functions keep no state, so they can be called in any order. The carrier holds only a
 * reference to the caller's metadata: writes land directly in that map, which must outlive the
 * carrier. Lookups and writes share one rule, that keys are lowered first, so a value set under
 * one spelling is found under another.
 */
#include "vistrolix/grpcware/internal/grpcconv/grpcconv.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/strings.h"
#include "vistrolix/otelware/instrument/instrument.h"

namespace klev::grpcconv {
namespace {

// Puts kind in place of the first "%s": "rpc.%s.conns" with "server" gives "rpc.server.conns". The
// pattern must hold a "%s", as replace throws std::out_of_range when find returns npos.
std::string Name(std::string_view pattern, std::string_view kind) {
  std::string p(pattern);
  size_t at = p.find("%s");
  return p.replace(at, 2, kind);
}

}  // namespace

std::pair<std::string, std::string> ParseFullMethodName(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Splitting at the last slash keeps earlier ones in the service: "//a/b/c" loses its leading
  // slashes and gives "a/b" and "c". With no slash left the whole name is the method, and a
  // trailing slash gives an empty method.
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

trace::Attribute StreamType(bool server_streams, bool client_streams) {
  const char* t = "unary";
  // The case of both sides streaming must come first, or the client branch would claim it.
  if (client_streams && server_streams) {
    t = "full";
  } else if (client_streams) {
    t = "client";
  } else if (server_streams) {
    t = "server";
  }
  return trace::String("rpc.grpc_type", t);
}

std::vector<trace::Attribute> MessageEventOption(bool sent, int64_t id, int64_t compressed,
                                                 int64_t uncompressed) {
  return {trace::String("message.type", sent ? "SENT" : "RECEIVED"), trace::Int("message.id", id),
          trace::Int("message.compressed_size", compressed),
          trace::Int("message.uncompressed_size", uncompressed)};
}

// A missing key and a key with an empty value both read as an empty string.
std::string MetadataCarrier::Get(std::string_view key) const {
  auto it = md_.find(base::ToLowerASCII(key));
  return it == md_.end() ? std::string() : it->second;
}

void MetadataCarrier::Set(std::string_view key, std::string_view value) {
  std::string k = base::ToLowerASCII(key);
  // A multimap's emplace adds beside equal keys, so all old values go first and exactly one
  // remains.
  md_.erase(k);
  md_.emplace(k, std::string(value));
}

std::vector<std::string> MetadataCarrier::Keys() const {
  // The set reports a key with several values once, in sorted order.
  std::set<std::string> keys;
  for (const auto& [k, v] : md_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

Metrics NewMetrics(std::string_view kind, const trace::MeterPtr& meter) {
  // Bucket bounds in nanoseconds, from 0.1 ms (100000) to 10 s (10000000000); they must stay in
  // step with the "ns" unit below.
  const std::vector<double> duration = {100000,     250000,     500000,     750000,     1000000,
                                        10000000,   25000000,   50000000,   75000000,   100000000,
                                        250000000,  500000000,  750000000,  1000000000, 2500000000,
                                        5000000000, 7500000000, 10000000000};
  // Bucket bounds in bytes, from 250 to 10000000, shared by the request and response sizes.
  const std::vector<double> size = {250,    500,     750,     1000,    2500,    5000,    7500,
                                    10000,  25000,   50000,   75000,   100000,  250000,  500000,
                                    750000, 1000000, 2500000, 5000000, 7500000, 10000000};
  Metrics m;
  m.Conns = instrument::Int64UpDownCounter(meter, Name("rpc.%s.conns", kind),
                                           {"Measures the count of RPC connections", "1", {}});
  m.Active = instrument::Int64UpDownCounter(meter, Name("rpc.%s.active", kind),
                                            {"Measures the count of active RPC", "1", {}});
  m.Duration = instrument::Int64Histogram(meter, Name("rpc.%s.duration", kind),
                                          {"Measures the duration of RPC", "ns", duration});
  m.RequestSize = instrument::Int64Histogram(
      meter, Name("rpc.%s.request.size", kind),
      {"Measures the size of RPC request messages (uncompressed)", "By", size});
  m.ResponseSize = instrument::Int64Histogram(
      meter, Name("rpc.%s.response.size", kind),
      {"Measures the size of RPC response messages (uncompressed)", "By", size});
  m.RequestsPerRPC =
      instrument::Int64Histogram(meter, Name("rpc.%s.requests_per_rpc", kind),
                                 {"Measures the number of request messages per RPC", "1", {}});
  m.ResponsesPerRPC =
      instrument::Int64Histogram(meter, Name("rpc.%s.responses_per_rpc", kind),
                                 {"Measures the number of response messages per RPC", "1", {}});
  return m;
}

}  // namespace klev::grpcconv
