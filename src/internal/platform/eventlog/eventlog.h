// The system event log: journald through its native protocol, syslog where
// there is no journal, and nothing where neither exists. A source names the
// program in the log (SYSLOG_IDENTIFIER); each event carries its type as
// the priority and its id as the field EVENT_ID.
//
// The journal's protocol is spoken here rather than through libsystemd's
// sd_journal_sendv, which writes only to the machine's own journal socket
// and waits while the journal's queue is full: a source sends to the socket
// its Config names (a test's own journal) and, when asked, without waiting.
//
//   auto src = eventlog::Source::Open("kestrilon-agent");
//   if (src.ok()) (*src)->Report(eventlog::EventType::Error, 1, text);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::eventlog {

enum class EventType { Error, Warning, Information };

enum class Backend { Journal, Syslog };

struct Config {
  std::string journal_socket = "/run/systemd/journal/socket";
  std::string syslog_socket = "/dev/log";
  // Send without waiting: a full socket fails the report with EAGAIN
  // instead of holding the caller.
  bool nonblocking = false;
};

// Event sources need no registration here; kept so that callers read the
// same on every platform.
base::Error RegisterSource(std::string_view source);

// An open event source. Report may be called from any thread.
class Source {
 public:
  // Opens the journal when its socket exists, else syslog, else fails.
  static base::Result<std::unique_ptr<Source>> Open(std::string source, const Config& config = {});
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  base::Error Report(EventType type, uint32_t event_id, std::string_view text);
  // Releases the socket; later reports fail.
  void Close();

  Backend backend() const { return backend_; }
  const std::string& name() const { return source_; }

 private:
  Source(std::string source, Backend backend, std::string path, int fd, bool nonblocking);
  base::Error SendJournal(EventType type, uint32_t event_id, std::string_view text);
  base::Error SendSyslog(EventType type, std::string_view text);
  base::Error SendDatagram(std::string_view payload, int pass_fd);

  std::string source_;
  Backend backend_;
  std::string path_;
  bool nonblocking_;
  std::mutex mu_;
  int fd_;
};

// The journal's native datagram for these fields: "KEY=value\n", or the
// length-prefixed form for values that hold a newline.
std::string JournalDatagram(EventType type, uint32_t event_id, std::string_view source,
                            std::string_view text);

}  // namespace klev::eventlog
