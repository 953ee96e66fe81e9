/*
 * Checks the event texts, the field lists and the rules for repeated failures and reloads. The
 * first tests call the free functions directly. The fixture tests send events through a real
 * writer into a test journal, drain it after each step and compare the number and content of the
 * entries. A fake clock supplies the time, so an hour passes by setting it. Within a test the
 * steps build on each other, because each one depends on the failure and serial records left by
 * those before it.
 */
#include "pkg/agent/osevents.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/platform_testing.h"
#include "pkg/clock/clock_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace osevents_test {
namespace {

using osevent::ID;
using platform::testing::TempDir;
using namespace std::chrono_literals;

// Throws on a bad literal because it also initializes a fixture member, where a gtest assertion
// could not stop the test.
base::Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t.ok()) throw std::runtime_error(t.error().Message());
  return *t;
}

corvane::Endpoint MakeEndpoint(const std::string& id, const std::string& name) {
  corvane::Endpoint e;
  e.set_id(id);
  e.set_name(name);
  e.set_kind(corvane::DEVICE);
  return e;
}

// The ids are written as numbers and cast, so the test also ties each number to its text. 200 and
// 42 have no row in the table and must come out as numbered texts at information severity.
TEST(OSEventText, Table) {
  struct Case {
    uint32_t id;
    std::string text;
    OSSeverity severity;
  } cases[] = {
      {400, R"(Certificate issued for endpoint "web".)", OSSeverity::Information},
      {401, R"(Certificate issuance failed for endpoint "web".)", OSSeverity::Error},
      {500, R"(Certificate renewed for endpoint "web".)", OSSeverity::Information},
      {501, R"(Certificate renewal failed for endpoint "web".)", OSSeverity::Error},
      {600, R"(Service reloaded with the new certificate for endpoint "web".)",
       OSSeverity::Information},
      {601,
       R"(Service reload failed for endpoint "web"; it is still using its previous certificate.)",
       OSSeverity::Warning},
      {700, "The agent obtained a new identity certificate.", OSSeverity::Information},
      {701, "The agent could not obtain an identity certificate.", OSSeverity::Error},
      {200, "Agent event 200.", OSSeverity::Information},
      {42, "Agent event 42.", OSSeverity::Information},
  };
  for (const auto& c : cases) {
    // The name is passed for each id, including the identity and unknown ones, whose texts must
    // leave it out.
    auto [text, severity] = OSEventText(static_cast<ID>(c.id), "web");
    EXPECT_EQ(text, c.text) << c.id;
    EXPECT_EQ(severity, c.severity) << c.id;
  }
  // The name is quoted with escapes, so it cannot forge lines of its own.
  EXPECT_EQ(OSEventText(ID::CertificateIssued, "a\"b\nc").first,
            R"(Certificate issued for endpoint "a\"b\nc".)");
}

TEST(OSEventFields, Sets) {
  auto ep = MakeEndpoint("ep-1", "web");
  auto fields = EndpointFields(ep, "alice");
  ASSERT_EQ(fields.size(), 4u);
  // Comparing the whole message checks the order and spelling of the fields too: the text, an
  // empty line, then one key=value line per field.
  EXPECT_EQ(osevent::Message("t", fields),
            "t\n\nendpointId=ep-1\nendpointName=web\nendpointKind=DEVICE\nsession=alice");

  CertificateFacts cert{corvane::SSH_USER, x509::BigInt::FromInt64(123456789),
                        x509::Time::From(At("2024-05-01T10:00:00Z")),
                        x509::Time::FromCivil(9999, 12, 31, 23, 59, 59)};
  EXPECT_EQ(osevent::Message("t", CertificateFields(cert)),
            "t\n\ncertificateType=SSH_USER\nserialNumber=123456789\n"
            "notBefore=2024-05-01T10:00:00Z\nnotAfter=9999-12-31T23:59:59Z");
  // Without a serial the field is left out; unset times are empty.
  auto bare = CertificateFields(CertificateFacts{corvane::X509});
  // Type, notBefore and notAfter remain; the missing serial takes its field with it.
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0].Key, "certificateType");
  EXPECT_EQ(bare[1].Key, "notBefore");
  EXPECT_EQ(bare[1].Value, "");

  EXPECT_TRUE(IdentityFields({}).empty());
  x509::Certificate leaf, issuer;
  // The leaf gets no serial and the issuer stays blank, so the result shows both that the times
  // come from the first certificate and how a missing serial is treated.
  leaf.NotBefore = x509::Time::From(At("2024-05-01T10:00:00Z"));
  leaf.NotAfter = x509::Time::From(At("2024-05-02T10:00:00Z"));
  auto id = IdentityFields({leaf, issuer});
  // Four fields although there is no serial: IdentityFields keeps the field with an empty value.
  // The message below has three lines because empty values are left out there.
  ASSERT_EQ(id.size(), 4u);
  EXPECT_EQ(osevent::Message("t", id),
            "t\n\ncertificateType=X509\nnotBefore=2024-05-01T10:00:00Z\n"
            "notAfter=2024-05-02T10:00:00Z");
  EXPECT_EQ(SerialString(std::nullopt), "");
  // A negative serial keeps its sign in the decimal text.
  EXPECT_EQ(SerialString(x509::BigInt::FromInt64(-5)), "-5");

  // The pairs sit around the half second: 499ms falls to 1h0m0s and 500ms rises to 1h0m1s. The
  // last one carries over, as 61min 59.999s rounds to 62 minutes and reads 1h2m0s.
  struct Round {
    base::Duration d;
    const char* text;
  } rounds[] = {{1h + 5min, "1h5m0s"},       {1h + 5s, "1h0m5s"},
                {1h + 499ms, "1h0m0s"},      {1h + 500ms, "1h0m1s"},
                {1ns, "0s"},                 {61min + 59s + 999ms, "1h2m0s"}};
  for (const auto& r : rounds) {
    // Starts with a field already in the list, to show that outstandingFor is added behind it.
    auto out = WithOutstanding({{"a", "b"}}, r.d);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].Key, "outstandingFor");
    EXPECT_EQ(out[1].Value, r.text);
  }
}

// Events go through the platform's event-log writer into a journal socket
// of the test's own and are read back as entries.
class OSEventsJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal has to exist before the writer is opened, since Open gives a discarding writer
    // when it finds neither socket. The syslog path has no socket behind it, so entries can arrive
    // by the journal only.
    journal_ = std::make_unique<eventlog::testing::FakeJournal>(dir_.Path("journal"));
    std::shared_ptr<osevent::Writer> w = osevent::Open(
        slog::Logger(std::make_shared<grpcware::testing::Capture>()),
        {.journal_socket = dir_.Path("journal"), .syslog_socket = dir_.Path("no-syslog")});
    // With a discarding writer the tests would wait for entries that cannot come, so the setup
    // stops here.
    ASSERT_FALSE(osevent::IsDiscarding(w.get()));
    events_ = std::make_unique<OSEvents>(w, clock_);
  }
  // The counts in the tests rely on each drain returning just what arrived since the last one. The
  // wait also lets a test show that nothing was written.
  std::vector<eventlog::testing::Entry> Drain() { return journal_->Drain(30ms); }

  TempDir dir_;
  std::unique_ptr<eventlog::testing::FakeJournal> journal_;
  // Time stands still at 10:00 until a test moves it, so failures sent in a row fall within the
  // same repeat period.
  std::shared_ptr<clock::testing::Fake> clock_ =
      std::make_shared<clock::testing::Fake>(At("2024-05-01T10:00:00Z"));
  std::unique_ptr<OSEvents> events_;
};

// Follows one failure over two hours of fake time: written at 10:00, held back at 10:20, and
// written again at 11:05 and 12:05.
TEST_F(OSEventsJournal, RepeatedFailureWrittenHourly) {
  auto ep = MakeEndpoint("ep-1", "web");
  auto fail = [&] {
    events_->OSEventEndpoint(ID::CertificateIssueFailed, ep, "alice",
                             {osevent::Err(base::New("ca unreachable"))});
  };
  fail();  // 10:00
  clock_->Set(At("2024-05-01T10:20:00Z"));
  fail();
  clock_->Set(At("2024-05-01T11:05:00Z"));
  fail();
  auto got = Drain();
  // Three failures give two entries, because the one at 10:20 came only 20 minutes after the
  // first.
  ASSERT_EQ(got.size(), 2u);
  const std::string head =
      "Certificate issuance failed for endpoint \"web\".\n\n"
      "endpointId=ep-1\nendpointName=web\nendpointKind=DEVICE\nsession=alice\n"
      "error=ca unreachable";
  for (auto& e : got) {
    EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "KestrilonAgent");
    EXPECT_EQ(e["EVENT_ID"], "401");
    // Priorities are syslog levels: 3 is error, 4 is warning and 6 is informational.
    EXPECT_EQ(e["PRIORITY"], "3");
  }
  EXPECT_EQ(got[0]["MESSAGE"], head);
  EXPECT_EQ(got[1]["MESSAGE"], head + "\noutstandingFor=1h5m0s");

  // The next re-report counts from 11:05, the outstanding time from 10:00.
  clock_->Set(At("2024-05-01T12:04:59Z"));
  // 59 minutes and 59 seconds after the report at 11:05, one second short of the period.
  fail();
  EXPECT_TRUE(Drain().empty());
  // Exactly one hour after the last report, which is enough. The outstanding time still runs from
  // 10:00 and gives 2h5m0s.
  clock_->Set(At("2024-05-01T12:05:00Z"));
  fail();
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["MESSAGE"], head + "\noutstandingFor=2h5m0s");
}

// Goes through what makes up a record's key and what clears one. The clock moves only once, by 30
// minutes, so each later failure that gets written owes it to a new key or a cleared record, not
// to elapsed time.
TEST_F(OSEventsJournal, KeysAndClearing) {
  auto ep = MakeEndpoint("ep-1", "web");
  // The same failure under two sessions is written for each.
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "alice");
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "bob");
  EXPECT_EQ(Drain().size(), 2u);

  // Issuance and renewal share the certificate topic: a renewal failure
  // 30 minutes after an issuance failure is held back...
  auto other = MakeEndpoint("ep-2", "vpn");
  events_->OSEventEndpoint(ID::CertificateIssueFailed, other, "alice");
  clock_->Advance(30min);
  events_->OSEventEndpoint(ID::CertificateRenewFailed, other, "alice");
  // The one entry is the issuance failure; the renewal failure finds its record, 30 minutes old,
  // and is held back.
  EXPECT_EQ(Drain().size(), 1u);
  // ...unless a success of the topic came between.
  events_->OSEventEndpoint(ID::CertificateIssued, other, "alice");
  events_->OSEventEndpoint(ID::CertificateRenewFailed, other, "alice");
  auto got = Drain();
  // The success and the failure after it: CertificateIssued erased the shared record, so the
  // renewal failure counts as a first one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["EVENT_ID"], "400");
  EXPECT_EQ(got[0]["PRIORITY"], "6");
  EXPECT_EQ(got[1]["EVENT_ID"], "501");
  // A reload failure has its own topic and is written at warning level.
  events_->OSEventEndpoint(ID::EndpointReloadFailed, other, "alice");
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["PRIORITY"], "4");

  // Resolving, forgetting a session and retaining all clear records.
  events_->ResolveOSEvent(OSEventTopic::Certificate, "ep-2", "alice");
  // Resolving writes nothing itself, but this failure would have been held back without it.
  events_->OSEventEndpoint(ID::CertificateRenewFailed, other, "alice");
  EXPECT_EQ(Drain().size(), 1u);
  // Drops both topics of both endpoints under alice. Bob's record from 10:00 stays, so of the next
  // two failures only alice's is written.
  events_->ForgetOSEventsForSession("alice");
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "alice");
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "bob");  // still held back
  EXPECT_EQ(Drain().size(), 1u);

  events_->OSEventIdentity(ID::IdentityRenewFailed, {});
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(events_->RecordCounts().first, 3u);  // ep-1/alice, ep-1/bob, identity
  // Bob's key goes because its session is not in the set, although its endpoint is. Alice's has
  // both parts and stays.
  events_->RetainOSEvents({"ep-1"}, {"alice"});
  EXPECT_EQ(events_->RecordCounts().first, 2u);  // bob's is gone; identity stays
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "bob");
  events_->OSEventEndpoint(ID::CertificateRenewFailed, ep, "alice");
  events_->OSEventIdentity(ID::IdentityRenewFailed, {});
  got = Drain();
  // Only bob's failure is new again. Alice's and the identity failure still have their records and
  // are held back.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0]["MESSAGE"].find("session=bob"), std::string::npos);
}

// Follows the serial records of one endpoint: when a repeated reload is silent, and which events
// make it worth writing again.
TEST_F(OSEventsJournal, ReloadsOfOneSerial) {
  auto ep = MakeEndpoint("ep-1", "web");
  CertificateFacts cert{corvane::X509, x509::BigInt::FromInt64(77),
                        x509::Time::From(At("2024-05-01T10:00:00Z")),
                        x509::Time::From(At("2024-05-02T10:00:00Z"))};
  events_->OSEventReloaded("alice", ep, cert);
  events_->OSEventReloaded("alice", ep, cert);
  auto got = Drain();
  // Two reloads of serial 77 leave one entry, since the second finds the same serial and no
  // failure.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["EVENT_ID"], "600");
  EXPECT_EQ(got[0]["MESSAGE"],
            "Service reloaded with the new certificate for endpoint \"web\".\n\n"
            "endpointId=ep-1\nendpointName=web\nendpointKind=DEVICE\nsession=alice\n"
            "certificateType=X509\nserialNumber=77\nnotBefore=2024-05-01T10:00:00Z\n"
            "notAfter=2024-05-02T10:00:00Z");

  // Another session of the same endpoint reloads for itself.
  events_->OSEventReloaded("bob", ep, cert);
  // The session is part of the key, so bob has no serial recorded yet and his first reload is
  // written.
  EXPECT_EQ(Drain().size(), 1u);

  // A failure that was written (not a deferral) makes the next success of
  // the same certificate worth telling.
  events_->OSEventEndpoint(ID::EndpointReloadFailed, ep, "alice",
                           {osevent::Err(base::New("reload refused"))});
  events_->OSEventReloaded("alice", ep, cert);
  events_->OSEventReloaded("alice", ep, cert);
  got = Drain();
  // The failure and the first reload after it. That reload clears the failure, so the second one
  // is silent again.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["EVENT_ID"], "601");
  EXPECT_EQ(got[1]["EVENT_ID"], "600");

  // A new certificate is written; so is the first reload after a restart.
  cert.SerialNumber = x509::BigInt::FromInt64(78);
  events_->OSEventReloaded("alice", ep, cert);
  // 78 differs from the stored 77, which is enough without any failure.
  EXPECT_EQ(Drain().size(), 1u);
  // Stands in for a restart: the stored 78 is gone, so the same certificate is written once more.
  events_->ForgetOSEventsForSession("alice");
  events_->OSEventReloaded("alice", ep, cert);
  EXPECT_EQ(Drain().size(), 1u);
  // Without a serial number, two reloads still count as one certificate.
  cert.SerialNumber.reset();
  events_->OSEventReloaded("alice", ep, cert);
  events_->OSEventReloaded("alice", ep, cert);
  got = Drain();
  // The empty serial differs from 78, so the first reload is written; the second compares empty
  // with empty and is silent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["MESSAGE"].find("serialNumber"), std::string::npos);
}

TEST_F(OSEventsJournal, IdentityAndUnknownEvents) {
  x509::Certificate leaf;
  leaf.SerialNumber = x509::BigInt::FromInt64(9);
  leaf.NotBefore = x509::Time::From(At("2024-05-01T10:00:00Z"));
  events_->OSEventIdentity(ID::IdentityRenewed, IdentityFields({leaf}));
  events_->OSEventIdentity(ID::IdentityRenewFailed, {osevent::Err(base::New("denied"))});
  // One full period after the first failure, so the repeat is written with 1h0m0s outstanding.
  clock_->Advance(1h);
  events_->OSEventIdentity(ID::IdentityRenewFailed, {osevent::Err(base::New("denied"))});
  auto got = Drain();
  // The success, the first failure and its repeat. The success came first and left no record, so
  // the failure after it counts as new.
  ASSERT_EQ(got.size(), 3u);
  // No endpoint or session lines; the empty notAfter is left out.
  EXPECT_EQ(got[0]["MESSAGE"],
            "The agent obtained a new identity certificate.\n\n"
            "certificateType=X509\nserialNumber=9\nnotBefore=2024-05-01T10:00:00Z");
  EXPECT_EQ(got[0]["PRIORITY"], "6");
  EXPECT_EQ(got[1]["MESSAGE"], "The agent could not obtain an identity certificate.\n\nerror=denied");
  EXPECT_EQ(got[1]["PRIORITY"], "3");
  EXPECT_EQ(got[2]["MESSAGE"],
            "The agent could not obtain an identity certificate.\n\nerror=denied\n"
            "outstandingFor=1h0m0s");

  // An id outside the table is written every time, without records.
  auto ep = MakeEndpoint("ep-1", "web");
  events_->OSEventEndpoint(static_cast<ID>(42), ep, "alice");
  events_->OSEventEndpoint(static_cast<ID>(42), ep, "alice");
  got = Drain();
  // Both calls are written although the clock did not move, because an id without a table row does
  // not touch the records.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["EVENT_ID"], "42");
  EXPECT_EQ(got[0]["PRIORITY"], "6");
  EXPECT_TRUE(got[0]["MESSAGE"].starts_with("Agent event 42.\n\nendpointId=ep-1"));
  EXPECT_EQ(events_->RecordCounts().first, 1u);  // the identity failure
}

// Calls each reporting and clearing method with events turned off and expects no records and no
// entries.
TEST(OSEvents, DiscardingWriterKeepsNothing) {
  TempDir dir;
  eventlog::testing::FakeJournal journal(dir.Path("journal"));
  auto clock = std::make_shared<clock::testing::Fake>(At("2024-05-01T10:00:00Z"));
  std::shared_ptr<osevent::Writer> nop = osevent::Open(
      slog::Logger(std::make_shared<grpcware::testing::Capture>()),
      {.journal_socket = dir.Path("none"), .syslog_socket = dir.Path("none")});
  ASSERT_TRUE(osevent::IsDiscarding(nop.get()));
  // Covers both ways to turn events off: the writer Open returns when neither socket exists, and
  // no writer at all.
  for (auto writer : {nop, std::shared_ptr<osevent::Writer>()}) {
    OSEvents events(writer, clock);
    EXPECT_TRUE(events.Discarded());
    auto ep = MakeEndpoint("ep-1", "web");
    // A first failure would normally be let through, so false here comes from the discarding check
    // alone.
    EXPECT_FALSE(events.ReportsOSEvent(ID::CertificateIssueFailed, "ep-1", "alice").second);
    events.OSEventEndpoint(ID::CertificateIssueFailed, ep, "alice");
    events.OSEventReloaded("alice", ep, CertificateFacts{corvane::X509});
    events.OSEventIdentity(ID::IdentityRenewFailed, {});
    // Goes straight to the writing step without the gate; with the null writer it depends on that
    // method's own check.
    events.ReportOSEvent(ID::Shutdown, OSSeverity::Error, "dropped");
    events.ResolveOSEvent(OSEventTopic::Certificate, "ep-1", "alice");
    events.RetainOSEvents({}, {});
    events.ForgetOSEventsForSession("alice");
    // Both maps are empty, so neither the failure nor the reload above left a record.
    EXPECT_EQ(events.RecordCounts(), (std::pair<size_t, size_t>{0, 0}));
  }
  EXPECT_FALSE(journal.Receive(50ms));
}

}  // namespace
}  // namespace osevents_test
}  // namespace klev::agent
