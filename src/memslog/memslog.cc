/*
 * Implements the log store as a handler whose records all end up in one shared chain. Deriving a
 * handler copies the list of steps, adds one and keeps the same chain, so records from every
 * derived handler form a single sequence. Handle replays the steps around a record's attributes,
 * normalises the level and enqueues the result. Stream and RPCStream turn their filters into a
 * query and follow that chain, the first testing links and the second wire messages.
 */
#include "memslog/memslog.h"

#include "memslog/internal/convert/convert.h"

namespace klev::memslog {
namespace {

std::vector<slog::Attr> Sanitize(std::span<const slog::Attr> attrs) {
  std::vector<slog::Attr> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs)
    if (!a.IsEmpty()) out.push_back(a);
  return out;
}

// Drops every attribute whose value is a group without members, also
// inside groups.
void PruneEmptyGroups(std::vector<slog::Attr>& attrs) {
  // A list without groups is left as it is, without building a new one.
  bool any_group = false;
  for (const auto& a : attrs) any_group = any_group || a.value.kind() == slog::Kind::Group;
  if (!any_group) return;
  std::vector<slog::Attr> out;
  out.reserve(attrs.size());
  for (auto& a : attrs) {
    if (a.value.kind() != slog::Kind::Group) {
      out.push_back(std::move(a));
      continue;
    }
    std::vector<slog::Attr> members(a.value.Group().begin(), a.value.Group().end());
    // Members are pruned before the test for emptiness, so a group that holds only empty groups
    // goes too: in g=[h=[]], h is dropped first and then g.
    PruneEmptyGroups(members);
    if (members.empty()) continue;
    out.emplace_back(a.key, slog::GroupValue(std::move(members)));
  }
  attrs = std::move(out);
}

}  // namespace

Option WithMaxBytes(uint64_t n) {
  return {[n](Config& c) { c.maxBytes = n; }};
}
Option WithMaxRecords(uint64_t n) {
  return {[n](Config& c) { c.maxRecords = n; }};
}

Filter MinTime(base::Time t) {
  return {[t](Query& q) { q.minTime = t; }};
}
Filter MaxTime(base::Time t) {
  return {[t](Query& q) { q.maxTime = t; }};
}
Filter MinLevel(int64_t level) {
  return {[level](Query& q) { q.minLevel = level; }};
}
Filter MaxLevel(int64_t level) {
  return {[level](Query& q) { q.maxLevel = level; }};
}

DBPtr New(std::vector<Option> options) {
  auto config = std::make_shared<Config>();
  for (const auto& o : options) o.apply(*config);
  // The options must have run by now, as the limits are handed over here, and the next statement
  // moves config away.
  auto ch = std::make_shared<chain::Chain>(config->maxRecords, config->maxBytes);
  return std::make_shared<const DB>(std::move(config),
                                    std::vector<std::shared_ptr<const DB::Step>>{}, std::move(ch));
}

base::Error DB::Handle(const base::Context&, const slog::Record& record) const {
  std::vector<slog::Attr> attrs;
  attrs.reserve(record.NumAttrs());
  record.Attrs([&](const slog::Attr& a) {
    if (!a.IsEmpty()) attrs.push_back(a);
    return true;
  });
  // Steps run from newest to oldest, because a group encloses only what was added after it. With
  // the steps a=1, group g, b=2 and a record holding c=3, the list grows from c=3 to b=2 c=3, then
  // g=[b=2 c=3], then a=1 g=[b=2 c=3].
  for (auto it = playback_.rbegin(); it != playback_.rend(); ++it) {
    const Step& s = **it;
    if (!s.group.empty()) {
      if (!attrs.empty()) {
        std::vector<slog::Attr> inner = std::move(attrs);
        attrs = {slog::Attr(s.group, slog::GroupValue(std::move(inner)))};
      }
    } else {
      attrs.insert(attrs.begin(), s.attrs.begin(), s.attrs.end());
    }
  }
  // Removes empty groups that came in as attributes of the record or of a step, which the loop
  // does not look into.
  PruneEmptyGroups(attrs);
  chain::Stored stored;
  stored.time = record.time();
  // Going to the wire level and back leaves only -4, 0, 4 or 8: 5 is stored as 4, 9 as 8.
  stored.level = convert::ToSlogLevel(convert::Level(record.level().value()));
  // The record only borrows its message, and the stored entry outlives this call.
  stored.message = std::string(record.message());
  stored.attrs = std::move(attrs);
  chain_->Enqueue(std::move(stored));
  return {};
}

slog::HandlerPtr DB::WithAttrs(std::span<const slog::Attr> attrs) const {
  auto kept = Sanitize(attrs);
  if (kept.empty()) return Self();
  auto playback = playback_;
  playback.push_back(std::make_shared<const Step>(Step{std::move(kept), ""}));
  return std::make_shared<const DB>(config_, std::move(playback), chain_);
}

slog::HandlerPtr DB::WithGroup(std::string_view name) const {
  // An empty name must not become a step, since Handle would take it for an attribute step.
  if (name.empty()) return Self();
  auto playback = playback_;
  playback.push_back(std::make_shared<const Step>(Step{{}, std::string(name)}));
  return std::make_shared<const DB>(config_, std::move(playback), chain_);
}

bool Match(const Query& q, const chain::Link& l) {
  if (l.level() < q.minLevel || l.level() > q.maxLevel) return false;
  if (q.minTime && l.time() < *q.minTime) return false;
  if (q.maxTime && l.time() > *q.maxTime) return false;
  return true;
}

bool MatchRPC(const Query& q, const ::memslog::Record& r) {
  // The bounds become wire levels first, so whole wire levels pass.
  int64_t level = r.level();
  // A minimum of 2 becomes INFO here and lets INFO records pass, while Match compares 2 with their
  // stored 0 and rejects them.
  if (level < convert::Level(q.minLevel) || level > convert::Level(q.maxLevel)) return false;
  base::Time t = convert::FromTimestamp(r.timestamp());
  if (q.minTime && t < *q.minTime) return false;
  if (q.maxTime && t > *q.maxTime) return false;
  return true;
}

Sequence<slog::Record> DB::Stream(const base::Context& ctx, std::vector<Filter> filters) const {
  Query q;
  for (const auto& f : filters) f.apply(q);
  // Captures the chain and not the handler, so the sequence still works after the handler is gone.
  return [ch = chain_, ctx, q](const std::function<bool(const slog::Record&)>& consumer) {
    ch->Follow(ctx, [&](const chain::Link& l) {
      if (!l.HasRecord() || !Match(q, l)) return true;
      return consumer(l.Record().ToRecord());
    });
  };
}

Sequence<RPCRecord> DB::RPCStream(const base::Context& ctx, std::vector<Filter> filters) const {
  Query q;
  for (const auto& f : filters) f.apply(q);
  return [ch = chain_, ctx, q](const std::function<bool(const RPCRecord&)>& consumer) {
    ch->Follow(ctx, [&](const chain::Link& l) {
      RPCRecord m = l.Convert();
      if (!MatchRPC(q, *m)) return true;
      return consumer(m);
    });
  };
}

}  // namespace klev::memslog
