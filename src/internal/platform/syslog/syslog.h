// The event-log mirror: a logger that copies every record at exactly the
// error level into the system event log (source "kestrilon-agent", event
// id 1) as indented JSON: "msg", then the logger's attributes, then the
// record's. The agent's logger joins it with its console and file outputs.
//
// No logger waits for the journal: a record is formatted on the caller's
// thread and queued; one writer thread per mirror sends the queue without
// blocking. Past kQueueRecords (or kQueueBytes) queued, a record is
// dropped and counted, and the count reaches the journal as a warning
// once it takes entries again. The cleanup sends what is queued until its
// context ends (the logger's close gives it 2 s), then drops the rest.
// Thread-safe: handlers and the cleanup may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "internal/getenv/getenv.h"
#include "internal/platform/eventlog/eventlog.h"
#include "slog/slog.h"

namespace klev::syslog {

inline constexpr std::string_view kSource = "kestrilon-agent";
inline constexpr uint32_t kEventID = 1;
// The writer's queue: records, and bytes of their texts.
inline constexpr size_t kQueueRecords = 64;
inline constexpr size_t kQueueBytes = 1 << 20;

// Releases the mirror.
using CleanupFunc = std::function<void(const base::Context&)>;

struct Options {
  eventlog::Config eventlog;
  // The switch that turns the mirror off; the process's
  // KLEV_AGENT_IGNORE_PLATFORM_LOGGER when missing.
  const getenv::Setting<bool>* ignore = nullptr;
};

// The mirror, or the discard logger when it is switched off or no event log
// can be opened. The level is not used: the handler picks its records.
std::pair<slog::Logger, CleanupFunc> Logger(slog::Level level, const Options& options = {});

// The records a mirror made by Logger dropped since it opened (0 for the
// discard logger): for tests and diagnostics.
uint64_t Dropped(const slog::Logger& mirror);

class WinlogHandler final : public slog::Handler {
 public:
  struct Shared {
    std::mutex mu;  // serialises every handler derived from one mirror
    std::string buffer;
    std::unique_ptr<eventlog::Source> wlog;  // used by the writer only

    // The writer's queue, under qmu.
    std::mutex qmu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    size_t queued_bytes = 0;
    uint64_t dropped = 0;        // not yet reported to the journal
    uint64_t dropped_total = 0;  // since the mirror opened
    bool closing = false;        // the cleanup runs: send what is queued
    bool abandon = false;        // the cleanup's context ended: drop the rest
    std::thread writer;

    ~Shared();
    // Queues a text; false when it was dropped.
    bool Enqueue(std::string text);
    // Sends queued texts until closing with an empty queue, or abandon.
    void Write();
    // Ends the writer: what is queued is sent until ctx ends.
    void Close(const base::Context& ctx);
  };

  WinlogHandler(slog::HandlerPtr h, std::shared_ptr<Shared> shared)
      : h_(std::move(h)), shared_(std::move(shared)) {}

  bool Enabled(const base::Context& ctx, slog::Level level) const override;
  base::Error Handle(const base::Context& ctx, const slog::Record& record) const override;
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr> attrs) const override;
  slog::HandlerPtr WithGroup(std::string_view name) const override;

  uint64_t Dropped() const;

 private:
  slog::HandlerPtr h_;  // the JSON handler that formats a record
  std::shared_ptr<Shared> shared_;
};

// Indents compact JSON with one tab per level, each member on its own line
// and ": " after keys, empty objects and arrays compact; trailing white
// space is kept. Strings come out in the JSON library's escaping. Nothing
// for text that is not JSON, or whose object repeats a key (the record is
// then mirrored as it was formatted).
std::optional<std::string> IndentJSON(std::string_view src);

}  // namespace klev::syslog
