// Trace export of the whole process: Install puts the process-wide tracer
// provider in place (every span sampled, batched and sent over OTLP/gRPC
// with TLS and a bearer token) unless KLEV_TELEMETRY_DISABLED says "true";
// Teardown flushes what is batched within 15 seconds.
//
// The collector address and token are settings per environment, read from
// the process environment (never compiled in):
//   production:  KLEV_TELEMETRY_COLLECTOR, KLEV_TELEMETRY_TOKEN
//   development: KLEV_TELEMETRY_DEV_COLLECTOR, KLEV_TELEMETRY_DEV_TOKEN
// A missing address leaves the process without export, like a client that
// cannot be created.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "trace/sdk.h"

namespace klev::telemetry {

// The version of a development build.
inline constexpr const char* kDevVersion = "0000000-dev";
inline constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.38.0";
inline constexpr std::chrono::seconds kTeardownTimeout{15};

// The version that the build information reports.
std::string DefaultVersion();

// One environment's collector: a host name (port 443), or host:port.
struct Collector {
  std::string address;
  std::string bearer_token;
};

struct Options {
  // The build's version (buildinfo::Version()).
  std::string version = DefaultVersion();
  // Overrides the environment's settings.
  std::optional<Collector> collector;
  // PEM roots that verify the collector; empty means the system's roots.
  std::string root_certs_pem;
  trace::BatchOptions batch = trace::BatchOptionsFromEnvironment();
};

// True when KLEV_TELEMETRY_DISABLED is "true" in any letter case.
bool Disabled();
// "development" for the development version, else "production".
bool IsDevelopment(const std::string& version);
// The collector settings of the version's environment, when configured.
std::optional<Collector> CollectorFromEnvironment(const std::string& version);
// "dns:///" + host + ":443"; an address with its own port keeps it. (The
// gRPC runtime here has no "passthrough" scheme; its DNS resolver takes the
// host as it is.)
std::string CollectorTarget(const std::string& address);

// A random version-4 UUID made once per process.
const std::string& InstanceID();

// The process resource: the standard environment attributes underneath,
// ours on top.
trace::Resource BuildResource(const std::string& version);

// Installs the export as described above. Safe to call once per process.
void Install(const Options& options = {});
// Flushes and shuts the export down, within 15 seconds; only the first call
// does the work.
void Teardown();

// The OTLP/gRPC trace exporter.
class OtlpExporter final : public trace::SpanExporter {
 public:
  struct Config {
    std::string target;  // a gRPC target
    std::string bearer_token;
    std::string root_certs_pem;
  };
  // Creating the exporter opens no connection.
  static base::Result<std::shared_ptr<OtlpExporter>> New(Config config);
  ~OtlpExporter() override;

  base::Error Export(const base::Context& ctx, const std::vector<trace::SpanData>& spans) override;
  base::Error Shutdown(const base::Context& ctx) override;
  // From now on an export is tried once and never retried, so that an
  // exiting process does not wait for an unreachable collector.
  void BeginShutdown();

  struct Impl;

 private:
  explicit OtlpExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace klev::telemetry
