// The agent's operational events (bootstrap, shutdown, certificate issue
// and renewal, endpoint reloads, identity renewal) in the system's event
// log under the source "KestrilonAgent": the journal, else syslog. An event
// carries its id as the field EVENT_ID and its type as the priority (error
// 3, warning 4, information 6).
//
// Event-log trouble never disturbs the agent: when no event log can be
// opened the writer discards everything, a write never waits (a full socket
// is a failed write), and only the first failed write of a writer is
// logged.
//
//   auto w = osevent::Open(logger);
//   if (!osevent::IsDiscarding(w.get()))
//     w->Info(osevent::ID::Bootstrapped, osevent::Message("The agent bootstrapped.",
//                                                         {{"team", team}}));
//
// Writers may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/platform/eventlog/eventlog.h"
#include "slog/logger.h"

namespace klev::osevent {

inline constexpr std::string_view kSource = "KestrilonAgent";

// An event identifier; values outside the list are valid too.
enum class ID : uint32_t {
  BootstrapFailed = 100,
  Bootstrapped = 200,
  Shutdown = 300,
  CertificateIssued = 400,
  CertificateIssueFailed = 401,
  CertificateRenewed = 500,
  CertificateRenewFailed = 501,
  EndpointReloaded = 600,
  EndpointReloadFailed = 601,
  IdentityRenewed = 700,
  IdentityRenewFailed = 701,
  // A damaged software key file was moved aside for a new key.
  KeyFileDamaged = 800,
};

// "Bootstrapped", and "ID(42)" for a value outside the list.
std::string String(ID id);

struct Field {
  std::string Key;
  std::string Value;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Close() = 0;
  virtual void Error(ID id, std::string_view text) = 0;
  virtual void Info(ID id, std::string_view text) = 0;
  virtual void Warning(ID id, std::string_view text) = 0;
};

// Opens the event source; never fails. Without a journal and a syslog
// socket it logs a warning on logger and returns a writer that discards
// everything. A missing logger means the default logger.
std::unique_ptr<Writer> Open(const slog::Logger& logger = {}, const eventlog::Config& config = {});

// True for a missing writer and the discarding one: callers skip building
// texts that would be thrown away.
bool IsDiscarding(const Writer* writer);

// The text, then, after an empty line, one "key=value" line per field with
// a value; fields with an empty value are left out. Without such a field
// the text is returned as it is.
std::string Message(std::string_view text, const std::vector<Field>& fields = {});

// The time in UTC, RFC 3339 with whole seconds ("2024-05-01T10:00:00Z");
// an empty value for the zero time (base::Time{}).
Field Time(std::string key, base::Time t);

// "error" and the error's text.
Field Err(const base::Error& err);

}  // namespace klev::osevent
