// The recording side of tracing: resources, the tracer provider that
// records every span, span processors (the batch processor that hands
// spans to an exporter in the background, and a recorder for tests) and
// the exporter interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "trace/trace.h"

namespace klev::trace {

// The attributes that describe the process that makes the spans.
struct Resource {
  std::vector<Attribute> attributes;
  std::string schema_url;
};

// The attributes of OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
// percent-decoded) with OTEL_SERVICE_NAME as "service.name" on top.
Resource ResourceFromEnvironment();
// base's attributes with override's on top: override wins for a key in both.
Resource MergeResources(const Resource& base, const Resource& override);

struct Scope {
  std::string name;
  std::string version;
  std::string schema_url;
};

// An ended span as processors and exporters see it.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id{};  // all zeros for a root span
  SpanKind kind = SpanKind::Internal;
  base::Time start_time;
  base::Time end_time;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  std::vector<Link> links;
  Status status;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
  uint32_t dropped_links = 0;
  Scope scope;
  std::shared_ptr<const Resource> resource;

  bool HasParent() const;
  const Attribute* Attr(std::string_view key) const { return Find(attributes, key); }
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Error Export(const base::Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// The defaults above, changed by OTEL_BSP_MAX_QUEUE_SIZE,
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_SCHEDULE_DELAY and
// OTEL_BSP_EXPORT_TIMEOUT (milliseconds) where they hold positive numbers.
BatchOptions BatchOptionsFromEnvironment();

// Queues ended spans and exports them from its own thread in batches: when
// a batch is full, when the schedule delay has passed, on ForceFlush and on
// Shutdown. A full queue drops new spans. Shutdown exports what is queued as
// far as its context allows, cancels an export still running when the
// context ends, and stops the thread.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  base::Error ForceFlush(const base::Context& ctx) override;
  base::Error Shutdown(const base::Context& ctx) override;

  uint64_t Dropped() const;

 private:
  void Run();
  void ExportBatch(std::vector<SpanData> batch);

  std::shared_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable flushed_cv_;
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  // Cancels a running export when Shutdown's context ends.
  base::Context export_ctx_;
  base::CancelFunc cancel_exports_;
  std::thread worker_;
};

// Keeps every ended span in memory; for tests.
class SpanRecorder final : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override;
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }

  std::vector<SpanData> Ended() const;
  // The ended spans of that name.
  std::vector<SpanData> Named(std::string_view name) const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

// Records every span (the sampler that samples everything) and hands each
// ended span to its processors. After Shutdown, new spans record nothing.
class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(Resource resource, std::vector<std::shared_ptr<SpanProcessor>> processors);

  TracerPtr GetTracer(std::string_view name, const TracerOptions& options = {}) override;
  base::Error ForceFlush(const base::Context& ctx);
  // Shuts every processor down; later calls do nothing.
  base::Error Shutdown(const base::Context& ctx);
  bool IsShutdown() const;

  const std::shared_ptr<const Resource>& resource() const { return resource_; }
  const std::vector<std::shared_ptr<SpanProcessor>>& processors() const { return processors_; }

 private:
  std::shared_ptr<const Resource> resource_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
  std::atomic<bool> shutdown_{false};
  std::mutex shutdown_mu_;
};

// Random ids from the process-wide generator; never all zeros.
TraceID NewTraceID();
SpanID NewSpanID();

// Per-span limits of the recording spans.
inline constexpr size_t kMaxAttributes = 128;
inline constexpr size_t kMaxEvents = 128;
inline constexpr size_t kMaxLinks = 128;

}  // namespace klev::trace
