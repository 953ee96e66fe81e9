// The in-memory log store: a handler of the logging facility that keeps
// the most recent records in the order they were logged and lets any
// number of followers read them, first the records still held, then each
// new one as it comes, until the follower stops, its context ends or the
// store closes.
//
//   auto db = memslog::New({memslog::WithMaxRecords(100000)});
//   slog::Logger log(db);
//   db->RPCStream(ctx, {memslog::MinLevel(slog::LevelInfo.value())})(
//       [&](const memslog::RPCRecord& r) { return stream->Write(*r); });
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "memslog/internal/chain/chain.h"
#include "slog/handler.h"

namespace klev::memslog {

using RPCRecord = chain::RPCRecord;
template <class T>
using Sequence = chain::Sequence<T>;

struct Config {
  uint64_t maxRecords = 0;  // 0: no limit
  uint64_t maxBytes = 0;    // 0: no limit; else about the memory the records take
};

struct Option {
  std::function<void(Config&)> apply;
};
Option WithMaxRecords(uint64_t n);
// What the agent's own store holds at most besides its record count: a
// flood of large records must not grow the process.
inline constexpr uint64_t kAgentMaxBytes = 8 << 20;
// Drops the oldest records once those held take more than n bytes.
Option WithMaxBytes(uint64_t n);

struct Query {
  std::optional<base::Time> minTime;
  std::optional<base::Time> maxTime;
  int64_t minLevel = std::numeric_limits<int64_t>::min();
  int64_t maxLevel = std::numeric_limits<int64_t>::max();
};

struct Filter {
  std::function<void(Query&)> apply;
};
Filter MinTime(base::Time t);
Filter MaxTime(base::Time t);
Filter MinLevel(int64_t level);
Filter MaxLevel(int64_t level);

class DB final : public slog::Handler {
 public:
  // One step per WithAttrs or WithGroup that changed a handler.
  struct Step {
    std::vector<slog::Attr> attrs;
    std::string group;  // set for a group step
  };

  DB(std::shared_ptr<const Config> config, std::vector<std::shared_ptr<const Step>> playback,
     std::shared_ptr<chain::Chain> chain)
      : config_(std::move(config)), playback_(std::move(playback)), chain_(std::move(chain)) {}

  bool Enabled(const base::Context&, slog::Level) const override { return true; }
  base::Error Handle(const base::Context& ctx, const slog::Record& record) const override;
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr> attrs) const override;
  slog::HandlerPtr WithGroup(std::string_view name) const override;

  // Final: later records are dropped and followers end after the rest.
  void Close() const { chain_->Close(); }

  // Each run is a new follower that starts at the then oldest record and
  // delivers a copy of every record the filters accept.
  Sequence<slog::Record> Stream(const base::Context& ctx, std::vector<Filter> filters = {}) const;
  // The same over the shared wire messages (which must not be modified).
  Sequence<RPCRecord> RPCStream(const base::Context& ctx, std::vector<Filter> filters = {}) const;

  const std::shared_ptr<chain::Chain>& chain() const { return chain_; }

 private:
  std::shared_ptr<const Config> config_;
  std::vector<std::shared_ptr<const Step>> playback_;
  std::shared_ptr<chain::Chain> chain_;
};

using DBPtr = std::shared_ptr<const DB>;

DBPtr New(std::vector<Option> options = {});

bool Match(const Query& q, const chain::Link& l);
bool MatchRPC(const Query& q, const ::memslog::Record& r);

}  // namespace klev::memslog
