// The agent's reports to the system event log: a certificate issued or
// renewed, a service reloaded, the agent's identity certificate obtained,
// and the failures of each. The passes name the event and hand over their
// own fields; the texts, severities, common fields and the rules that keep
// failures from flooding the log are here.
//
//   agent::OSEvents events(writer, clock);
//   events.OSEventEndpoint(osevent::ID::CertificateRenewFailed, endpoint, session,
//                          {osevent::Err(err)});
//   events.OSEventReloaded(session, endpoint, facts);  // nothing when nothing changed
//
// A failure is written at its first occurrence and then at most once an
// hour per (topic, endpoint, session), with how long it has been
// outstanding; any success of the same topic clears it. A reload that left
// the same certificate in place is not written. With no writer, or the
// discarding one, everything is dropped and nothing is recorded.
//
// All methods may be called from several threads at once. The records are
// guarded by one leaf mutex held for a single map operation; texts are
// built and written after it is released, and the clock is read before it
// is taken.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "crypto/x509/x509.h"
#include "internal/platform/osevent/osevent.h"
#include "pkg/clock/clock.h"
#include "rpc/corvane/corvane.h"

namespace klev::agent {

// Events of one topic share their failure record: an issuance success
// clears a renewal failure and the reverse.
enum class OSEventTopic : int { Certificate = 0, Reload = 1, Identity = 2 };

enum class OSSeverity : int { Information = 0, Warning = 1, Error = 2 };

// How often a failure that persists is written again.
inline constexpr base::Duration kOSEventRepeatPeriod = std::chrono::hours(1);

// What an event tells of one certificate, taken from its signing record.
struct CertificateFacts {
  ::corvane::CertType Type = ::corvane::CERT_TYPE_UNSPECIFIED;
  std::optional<x509::BigInt> SerialNumber;
  x509::Time NotBefore, NotAfter;  // the zero time when unset
};

// The event's text with the endpoint's name, and its severity. An id
// outside the table reads "Agent event %d." at information severity.
std::pair<std::string, OSSeverity> OSEventText(osevent::ID id, std::string_view endpoint_name);

// "endpointId", "endpointName", "endpointKind" (the schema name), "session".
std::vector<osevent::Field> EndpointFields(const ::corvane::Endpoint& endpoint,
                                           std::string_view session);
// "certificateType", "serialNumber" (left out without one), "notBefore",
// "notAfter" (RFC 3339, empty when unset).
std::vector<osevent::Field> CertificateFields(const CertificateFacts& cert);
// The leaf's "certificateType" (X509), "serialNumber", "notBefore" and
// "notAfter"; nothing for an empty chain.
std::vector<osevent::Field> IdentityFields(const std::vector<x509::Certificate>& chain);
// fields with "outstandingFor" appended: d rounded to whole seconds, as
// "1h5m0s".
std::vector<osevent::Field> WithOutstanding(std::vector<osevent::Field> fields, base::Duration d);
// Decimal, or empty without a serial number.
std::string SerialString(const std::optional<x509::BigInt>& serial);

class OSEvents {
 public:
  // writer may be missing or the discarding writer; clock must be set.
  OSEvents(std::shared_ptr<osevent::Writer> writer, std::shared_ptr<const clock::Clock> clock);
  OSEvents(const OSEvents&) = delete;
  OSEvents& operator=(const OSEvents&) = delete;

  // True when events are dropped; then every method returns at once.
  bool Discarded() const { return discarded_; }

  // The bookkeeping gate: whether the event is to be written, and for a
  // repeated failure how long it has been outstanding (zero otherwise).
  std::pair<base::Duration, bool> ReportsOSEvent(osevent::ID id, std::string_view target,
                                                 std::string_view session);

  // An endpoint event (400 to 601): the endpoint fields, then extra, then
  // "outstandingFor" for a repeated failure.
  void OSEventEndpoint(osevent::ID id, const ::corvane::Endpoint& endpoint, std::string_view session,
                       const std::vector<osevent::Field>& extra = {});
  // Event 600 for a successful reload, unless the same certificate was
  // reloaded last time under this session and no failure came between.
  void OSEventReloaded(std::string_view session, const ::corvane::Endpoint& endpoint,
                       const CertificateFacts& cert);
  // An identity event (700, 701): no endpoint or session fields.
  void OSEventIdentity(osevent::ID id, const std::vector<osevent::Field>& fields);

  // Forgets an outstanding failure without writing anything.
  void ResolveOSEvent(OSEventTopic topic, std::string_view target, std::string_view session);
  // Drops every failure and serial record of a session.
  void ForgetOSEventsForSession(std::string_view session);
  // Drops the records, other than identity ones, of endpoints and sessions
  // that are not in the sets.
  void RetainOSEvents(const std::set<std::string, std::less<>>& endpoint_ids,
                      const std::set<std::string, std::less<>>& sessions);

  // Writes message at the severity.
  void ReportOSEvent(osevent::ID id, OSSeverity severity, std::string_view message);

  // The number of failure and serial records, for tests and diagnostics.
  std::pair<size_t, size_t> RecordCounts() const;

 private:
  struct Key {
    OSEventTopic topic;
    std::string target;
    std::string session;
    auto operator<=>(const Key&) const = default;
  };
  struct Failure {
    base::Time first;
    base::Time reported;
  };

  const std::shared_ptr<osevent::Writer> writer_;
  const std::shared_ptr<const clock::Clock> clock_;
  const bool discarded_;

  mutable std::mutex mu_;  // osEventM: a leaf lock
  std::map<Key, Failure> failures_;
  // Decimal serial of the certificate last reloaded per key (reload topic).
  std::map<Key, std::string> serials_;
};

}  // namespace klev::agent
