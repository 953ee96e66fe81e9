/*
 * Copies error records into the system event log without making the logging thread wait for it.
 * Handle formats a record into a shared buffer, indents the JSON and queues the text; a thread
 * running Write sends the queue from the front and retries while the journal is full. Handlers
 * derived through WithAttrs and WithGroup share one Shared, hence one buffer, queue and writer.
 * The cleanup must run for queued records to be sent out: when the last owner just lets go, the
 * rest is abandoned.
 */
#include "internal/platform/syslog/syslog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "internal/getenv/settings.h"
#include "vistrolix/logware/logware.h"

#include "base/jsonescape.h"

namespace klev::syslog {

namespace {

// An empty group list means the top level, so a "time" attribute inside a group is kept. The empty
// Attr makes the formatter leave the field out.
slog::Attr DropTimeAndLevel(std::span<const std::string> groups, const slog::Attr& a) {
  if (groups.empty() && (a.key == slog::kTimeKey || a.key == slog::kLevelKey)) return slog::Attr();
  return a;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A full journal socket: the entry waits for room.
bool Full(const base::Error& err) {
  // An error that carries no errno counts as final, and Write then does not retry it.
  const auto* e = base::As<base::ErrnoError>(err);
  return e && (e->errnum() == EAGAIN || e->errnum() == EWOULDBLOCK);
}

}  // namespace

// The writer works on this object through a bare pointer, and destroying a joinable thread would
// end the process, so it must be joined first. Setting abandon keeps that from waiting on a full
// journal. After Close there is nothing left to join.
WinlogHandler::Shared::~Shared() {
  {
    std::lock_guard lock(qmu);
    closing = abandon = true;
  }
  cv.notify_all();
  if (writer.joinable()) writer.join();
}

bool WinlogHandler::Shared::Enqueue(std::string text) {
  {
    std::lock_guard lock(qmu);
    // Refused during the cleanup, and not added to the drop counts.
    if (closing) return false;
    // With 64 texts queued the next is dropped, and a text over 1 MiB is dropped even from an
    // empty queue. The text being sent still counts, as it leaves the queue only afterwards.
    if (queue.size() >= kQueueRecords || queued_bytes + text.size() > kQueueBytes) {
      ++dropped;
      ++dropped_total;
      return false;
    }
    queued_bytes += text.size();
    queue.push_back(std::move(text));
  }
  cv.notify_all();
  return true;
}

void WinlogHandler::Shared::Write() {
  using namespace std::chrono_literals;
  std::unique_lock lock(qmu);
  auto backoff = 5ms;
  while (true) {
    // A drop count alone also wakes the writer, so it is reported even with an empty queue.
    cv.wait(lock, [&] { return abandon || closing || !queue.empty() || dropped; });
    if (abandon) break;
    if (queue.empty() && !dropped) break;  // closing, and all is sent
    // The count of dropped records goes first, so that it stands where
    // the gap is.
    const uint64_t report = dropped;
    // The queued text is copied, not moved: it is sent without the lock, and stays in front for
    // another try if the journal is full.
    std::string text = report ? base::Sprintf("%s dropped %d error records: the journal did not take them",
                                              std::string(kSource), report)
                              : queue.front();
    // Released for the send so that Enqueue does not wait for the journal. The front stays the
    // same meanwhile, since this thread alone removes entries.
    lock.unlock();
    base::Error err = wlog->Report(report ? eventlog::EventType::Warning : eventlog::EventType::Error,
                                   kEventID, text);
    lock.lock();
    if (err && Full(err)) {
      // The journal is behind: wait for room, holding no logger.
      cv.wait_for(lock, backoff, [&] { return abandon; });
      // The waits grow 5, 10, 20, 40, 80, then 100 ms, and start over once a send ends in
      // something other than a full journal.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 100ms);
      continue;
    }
    backoff = 5ms;
    if (report) {
      // Subtracted, not zeroed: if 3 were reported and 2 more were dropped during the send, 2
      // remain. A count that was refused for good is taken off too, or the loop would repeat it
      // forever.
      dropped -= report;
      continue;
    }
    // Sent, or refused for good (nothing listens): it leaves the queue.
    if (err) {
      ++dropped;
      ++dropped_total;
    }
    queued_bytes -= queue.front().size();
    queue.pop_front();
  }
  // What was abandoned enters the total only; no warning about it follows.
  dropped_total += queue.size();
  queue.clear();
  queued_bytes = 0;
}

void WinlogHandler::Shared::Close(const base::Context& ctx) {
  // Ending the context is what breaks off the writer's wait for a full journal, and with it the
  // join below.
  uint64_t sub = ctx.Done().Subscribe([this] {
    {
      std::lock_guard lock(qmu);
      abandon = true;
    }
    cv.notify_all();
  });
  {
    std::lock_guard lock(qmu);
    // From here on Enqueue refuses, so the queue can only shrink and the writer reaches its end.
    closing = true;
  }
  cv.notify_all();
  if (writer.joinable()) writer.join();
  // Follows the join because the callback uses this object; the event source is closed last, when
  // the writer no longer uses it.
  ctx.Done().Unsubscribe(sub);
  wlog->Close();
}

std::optional<std::string> IndentJSON(std::string_view src) {
  using json = nlohmann::ordered_json;
  // A key written twice would keep only its last value once parsed: such a
  // record goes out as it was formatted, so that nothing of it is lost.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  // Keeps one set of keys per open object, so {"a":{"a":1}} is fine while {"a":1,"a":2} counts as
  // repeated. Returning true keeps the parsed value.
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case json::parse_event_t::key:
        repeated = repeated || !keys.back().insert(parsed.get<std::string>()).second;
        break;
      default:
        break;
    }
    return true;
  };
  size_t end = src.size();
  while (end > 0 && IsSpace(src[end - 1])) --end;
  try {
    json value = json::parse(src.substr(0, end), watch);
    if (repeated) return std::nullopt;
    // One tab per level, ": " after a key, empty containers compact; the
    // trailing white space (the record's newline) is kept.
    std::string out = value.dump(1, '\t', false, json::error_handler_t::replace);
    out.append(src.substr(end));
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Lets higher levels through as well; Handle then skips them and reports success.
bool WinlogHandler::Enabled(const base::Context&, slog::Level level) const {
  return level >= slog::LevelError;
}

base::Error WinlogHandler::Handle(const base::Context&, const slog::Record& record) const {
  if (record.level() != slog::LevelError) return {};
  const auto* json = dynamic_cast<const slog::JSONHandler*>(h_.get());
  // Held from formatting through queueing, because the buffer is shared. The queue has its own
  // lock, so the writer can go on meanwhile.
  std::lock_guard lock(shared_->mu);
  std::string& buf = shared_->buffer;
  // Declared after the lock and so destroyed before it: the buffer is emptied while still locked,
  // on each way out, even when formatting threw halfway.
  struct Clear {
    std::string& b;
    ~Clear() { b.clear(); }
  } clear{buf};
  if (!json) return base::New("error processing log record: no JSON formatter");
  try {
    json->Format(buf, record);
  } catch (const std::exception& e) {
    return base::Errorf("error processing log record: %s", base::JSONErrorText(e.what()));
  }
  std::optional<std::string> indented = IndentJSON(buf);
  std::string text = indented ? std::move(*indented) : buf;
  if (!shared_->Enqueue(std::move(text))) return base::New("event log: record dropped");
  return {};
}

uint64_t WinlogHandler::Dropped() const {
  std::lock_guard lock(shared_->qmu);
  return shared_->dropped_total;
}

slog::HandlerPtr WinlogHandler::WithAttrs(std::span<const slog::Attr> attrs) const {
  if (attrs.empty()) return Self();
  // The new handler adds the attributes to its formatter but keeps the same Shared, so it feeds
  // the same queue.
  return std::make_shared<WinlogHandler>(h_->WithAttrs(attrs), shared_);
}

slog::HandlerPtr WinlogHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  return std::make_shared<WinlogHandler>(h_->WithGroup(name), shared_);
}

// Each failure gives the discard logger with a cleanup that does nothing, so callers use the pair
// the same way in all cases.
std::pair<slog::Logger, CleanupFunc> Logger(slog::Level, const Options& options) {
  CleanupFunc nothing = [](const base::Context&) {};
  const getenv::Setting<bool>& ignore =
      options.ignore ? *options.ignore : getenv::IgnorePlatformLogger();
  if (ignore.Value()) return {logware::Discard(), nothing};
  base::Error err = eventlog::RegisterSource(kSource);
  // A source registered earlier is no failure; it is told apart by the message text, so that
  // wording matters here.
  if (err && err.Message().find("already exists") == std::string::npos)
    return {logware::Discard(), nothing};
  eventlog::Config config = options.eventlog;
  config.nonblocking = true;  // the writer waits for a full journal itself
  auto source = eventlog::Source::Open(std::string(kSource), config);
  if (!source.ok()) return {logware::Discard(), nothing};
  auto shared = std::make_shared<WinlogHandler::Shared>();
  shared->wlog = std::move(source).value();
  // Started once wlog is set, as the writer uses it. The thread gets a bare pointer: a shared one
  // would keep Shared alive, and its destructor, which ends the thread, would not run.
  shared->writer = std::thread([s = shared.get()] { s->Write(); });
  // The JSON handler formats straight into the shared buffer; it has no
  // stream of its own.
  auto json = slog::NewJSONHandler(
      std::make_shared<slog::NullWriter>(),
      {.level = slog::LevelerFor(slog::Level(INT64_MIN)), .replace_attr = DropTimeAndLevel});
  auto handler = std::make_shared<WinlogHandler>(json, shared);
  // Holds Shared as well, so the cleanup works even after the loggers are gone.
  CleanupFunc cleanup = [shared](const base::Context& ctx) { shared->Close(ctx); };
  return {slog::Logger(handler), cleanup};
}

uint64_t Dropped(const slog::Logger& mirror) {
  // A logger with another kind of handler, such as the discard logger, gives null here and so 0.
  const auto* h = dynamic_cast<const WinlogHandler*>(mirror.handler().get());
  return h ? h->Dropped() : 0;
}

}  // namespace klev::syslog
