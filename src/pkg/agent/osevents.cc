/*
 * Turns agent events into system log entries and holds back failures that repeat too soon. One
 * table gives each known id its topic, its severity, its text and whether it is a failure.
 * Endpoint and identity events first pass the gate in ReportsOSEvent, which updates the failure
 * records, and only then are text and fields built and handed to the writer. Reloads are first
 * compared with the serial last reloaded under the same key. Both record maps share one mutex, and
 * the caller drops stale entries when sessions or endpoints go away.
 */
#include "pkg/agent/osevents.h"

#include "base/format.h"
#include "rpc/schema/enum.h"

namespace klev::agent {

namespace {

// One row of the event table. The failure flag picks the branch in ReportsOSEvent: true opens or
// continues a failure record, false clears it.
struct Spec {
  OSEventTopic topic;
  bool failure;
  OSSeverity severity;
  const char* text;  // %q: the endpoint's name
};

std::optional<Spec> SpecOf(osevent::ID id) {
  using osevent::ID;
  using enum OSEventTopic;
  using enum OSSeverity;
  // The topic of a new row decides which failures its success clears: CertificateIssued ends an
  // outstanding CertificateRenewFailed because both rows say Certificate. An id without a row
  // skips the records altogether and is written each time.
  switch (id) {
    case ID::CertificateIssued:
      return Spec{Certificate, false, Information, "Certificate issued for endpoint %q."};
    case ID::CertificateIssueFailed:
      return Spec{Certificate, true, Error, "Certificate issuance failed for endpoint %q."};
    case ID::CertificateRenewed:
      return Spec{Certificate, false, Information, "Certificate renewed for endpoint %q."};
    case ID::CertificateRenewFailed:
      return Spec{Certificate, true, Error, "Certificate renewal failed for endpoint %q."};
    case ID::EndpointReloaded:
      return Spec{Reload, false, Information,
                  "Service reloaded with the new certificate for endpoint %q."};
    case ID::EndpointReloadFailed:
      return Spec{Reload, true, Warning,
                  "Service reload failed for endpoint %q; it is still using its previous "
                  "certificate."};
    case ID::IdentityRenewed:
      return Spec{Identity, false, Information, "The agent obtained a new identity certificate."};
    case ID::IdentityRenewFailed:
      return Spec{Identity, true, Error, "The agent could not obtain an identity certificate."};
    default:
      return std::nullopt;
  }
}

// Whole seconds; a half second rounds away from zero.
base::Duration RoundToSeconds(base::Duration d) {
  const base::Duration second = std::chrono::seconds(1);
  // The remainder takes the sign of d, so it is made positive first. Then down is d cut toward
  // zero: for -1.5s, r is 500ms and down is -1s.
  base::Duration r = d % second;
  if (r < base::Duration::zero()) r = -r;
  base::Duration down = d < base::Duration::zero() ? d + r : d - r;
  // Doubling r avoids halving a second. 499ms doubles to 998ms and rounds down; 500ms doubles to a
  // full second and moves one second away from zero, so -1.5s becomes -2s.
  if (r + r < second) return down;
  return d < base::Duration::zero() ? down - second : down + second;
}

std::string TimeText(const x509::Time& t) {
  // An unset time becomes an empty value, so it cannot be mistaken for a real date.
  if (t.IsZero()) return "";
  return t.Truncate().FormatRFC3339Nano();
}

}  // namespace

std::pair<std::string, OSSeverity> OSEventText(osevent::ID id, std::string_view endpoint_name) {
  auto spec = SpecOf(id);
  if (!spec)
    return {base::Sprintf("Agent event %d.", static_cast<uint32_t>(id)), OSSeverity::Information};
  std::string_view text = spec->text;
  // The identity texts have no place for a name, so they are returned as they are and
  // endpoint_name is ignored.
  if (text.find("%q") == std::string_view::npos) return {std::string(text), spec->severity};
  return {base::Sprintf(text, endpoint_name), spec->severity};
}

std::vector<osevent::Field> EndpointFields(const corvane::Endpoint& endpoint,
                                           std::string_view session) {
  return {{"endpointId", endpoint.id()},
          {"endpointName", endpoint.name()},
          {"endpointKind", schema::EnumString(endpoint.kind())},
          {"session", std::string(session)}};
}

std::vector<osevent::Field> CertificateFields(const CertificateFacts& cert) {
  std::vector<osevent::Field> fields{{"certificateType", schema::EnumString(cert.Type)}};
  if (cert.SerialNumber) fields.push_back({"serialNumber", cert.SerialNumber->String()});
  fields.push_back({"notBefore", TimeText(cert.NotBefore)});
  fields.push_back({"notAfter", TimeText(cert.NotAfter)});
  return fields;
}

std::vector<osevent::Field> IdentityFields(const std::vector<x509::Certificate>& chain) {
  // The guard has to come first, because front() on an empty vector is undefined.
  if (chain.empty()) return {};
  const x509::Certificate& leaf = chain.front();
  // Unlike CertificateFields, a missing serial leaves the field in with an empty value, so a chain
  // with a leaf gives four fields in each case.
  return {{"certificateType", schema::EnumString(corvane::X509)},
          {"serialNumber", SerialString(leaf.SerialNumber)},
          {"notBefore", TimeText(leaf.NotBefore)},
          {"notAfter", TimeText(leaf.NotAfter)}};
}

std::vector<osevent::Field> WithOutstanding(std::vector<osevent::Field> fields, base::Duration d) {
  fields.push_back({"outstandingFor", base::FormatDuration(RoundToSeconds(d))});
  return fields;
}

std::string SerialString(const std::optional<x509::BigInt>& serial) {
  return serial ? serial->String() : "";
}

// discarded_ is worked out from the member writer_, not from the parameter, which is empty after
// the move. This relies on writer_ being declared before discarded_. The result is fixed for the
// object's life.
OSEvents::OSEvents(std::shared_ptr<osevent::Writer> writer,
                   std::shared_ptr<const clock::Clock> clock)
    : writer_(std::move(writer)),
      clock_(std::move(clock)),
      discarded_(osevent::IsDiscarding(writer_.get())) {}

// Decides and records in one step, so call it once per event: a second call for a new failure
// would find the record the first one made and answer false. A failure at 10:00 is written, one at
// 10:20 is held back, and one at 11:05 is written with 1h5m outstanding.
std::pair<base::Duration, bool> OSEvents::ReportsOSEvent(osevent::ID id, std::string_view target,
                                                         std::string_view session) {
  if (discarded_) return {base::Duration::zero(), false};
  auto spec = SpecOf(id);
  if (!spec) return {base::Duration::zero(), true};
  // Read before the lock: the lock is a leaf, and a clock may lock too.
  const base::Time now = clock_->Now();
  Key key{spec->topic, std::string(target), std::string(session)};
  std::lock_guard lock(mu_);
  if (!spec->failure) {
    // A success is written whether or not a failure was outstanding; erasing a key that is not
    // there does nothing.
    failures_.erase(key);
    return {base::Duration::zero(), true};
  }
  auto it = failures_.find(key);
  if (it == failures_.end()) {
    failures_.emplace(std::move(key), Failure{now, now});
    return {base::Duration::zero(), true};
  }
  // Exactly one period later counts as due: after a report at 11:05:00, 12:04:59 is held back and
  // 12:05:00 is written.
  if (now - it->second.reported < kOSEventRepeatPeriod) return {base::Duration::zero(), false};
  // Only reported moves on. first keeps the time of the first failure, so the outstanding time
  // grows with each repeat.
  it->second.reported = now;
  return {now - it->second.first, true};
}

void OSEvents::OSEventEndpoint(osevent::ID id, const corvane::Endpoint& endpoint,
                               std::string_view session,
                               const std::vector<osevent::Field>& extra) {
  auto [outstanding, write] = ReportsOSEvent(id, endpoint.id(), session);
  if (!write) return;
  auto [text, severity] = OSEventText(id, endpoint.name());
  std::vector<osevent::Field> fields = EndpointFields(endpoint, session);
  fields.insert(fields.end(), extra.begin(), extra.end());
  // Zero stands for a success or a first failure, so the field appears from one clock tick upward.
  // It goes in after extra and ends the message.
  if (outstanding >= base::Duration(1)) fields = WithOutstanding(std::move(fields), outstanding);
  ReportOSEvent(id, severity, osevent::Message(text, fields));
}

void OSEvents::OSEventReloaded(std::string_view session, const corvane::Endpoint& endpoint,
                               const CertificateFacts& cert) {
  if (discarded_) return;
  std::string serial = SerialString(cert.SerialNumber);
  // Must match the key ReportsOSEvent builds for the reload ids, or the lookup below would miss an
  // outstanding failure.
  Key key{OSEventTopic::Reload, endpoint.id(), std::string(session)};
  bool failure_outstanding = false;
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu_);
    // Read before OSEventEndpoint runs, since the gate there erases the record.
    failure_outstanding = failures_.contains(key);
    // The serial is stored even when no event follows. try_emplace leaves an existing entry as it
    // is, so the old serial can still be taken from it.
    auto [it, inserted] = serials_.try_emplace(std::move(key), serial);
    if (!inserted) {
      previous = std::move(it->second);
      it->second = serial;
    }
  }
  // Serial 77 reloaded twice is written once. A first reload has no previous serial and a failure
  // in between sets the flag, so both are written. Two missing serials are both empty and count as
  // equal. Returning here leaves no failure behind, as none was outstanding.
  if (!failure_outstanding && previous && *previous == serial) return;
  OSEventEndpoint(osevent::ID::EndpointReloaded, endpoint, session, CertificateFields(cert));
}

void OSEvents::OSEventIdentity(osevent::ID id, const std::vector<osevent::Field>& fields) {
  // Target and session are empty, so all identity failures share a single record.
  auto [outstanding, write] = ReportsOSEvent(id, "", "");
  if (!write) return;
  auto [text, severity] = OSEventText(id, "");
  std::vector<osevent::Field> all = fields;
  if (outstanding >= base::Duration(1)) all = WithOutstanding(std::move(all), outstanding);
  ReportOSEvent(id, severity, osevent::Message(text, all));
}

void OSEvents::ResolveOSEvent(OSEventTopic topic, std::string_view target,
                              std::string_view session) {
  if (discarded_) return;
  Key key{topic, std::string(target), std::string(session)};
  std::lock_guard lock(mu_);
  // The serial record stays: once a reload failure is resolved this way, reloading the same
  // certificate again is still not written.
  failures_.erase(key);
}

void OSEvents::ForgetOSEventsForSession(std::string_view session) {
  if (discarded_) return;
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const auto& e) { return e.first.session == session; });
  // With the serials gone, the session's next reload is written even if the certificate is the
  // same.
  std::erase_if(serials_, [&](const auto& e) { return e.first.session == session; });
}

void OSEvents::RetainOSEvents(const std::set<std::string, std::less<>>& endpoint_ids,
                              const std::set<std::string, std::less<>>& sessions) {
  if (discarded_) return;
  auto gone = [&](const Key& k) {
    // Identity keys have an empty target and session, which would normally be in neither set, so
    // they are exempt. For the others both parts must still be known; losing either one drops the
    // record.
    return k.topic != OSEventTopic::Identity &&
           (!endpoint_ids.contains(k.target) || !sessions.contains(k.session));
  };
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const auto& e) { return gone(e.first); });
  std::erase_if(serials_, [&](const auto& e) { return gone(e.first); });
}

void OSEvents::ReportOSEvent(osevent::ID id, OSSeverity severity, std::string_view message) {
  // Checked here as well because the method can be called directly, without the gate, and writer_
  // may be null when events are discarded.
  if (discarded_) return;
  switch (severity) {
    case OSSeverity::Warning:
      writer_->Warning(id, message);
      return;
    case OSSeverity::Error:
      writer_->Error(id, message);
      return;
    case OSSeverity::Information:
      break;
  }
  writer_->Info(id, message);
}

std::pair<size_t, size_t> OSEvents::RecordCounts() const {
  // Both sizes are read under one lock, so they belong to the same moment.
  std::lock_guard lock(mu_);
  return {failures_.size(), serials_.size()};
}

}  // namespace klev::agent
