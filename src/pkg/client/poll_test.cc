/*
 * Drives a real client against a management double and checks its configuration poller and its
 * status and health pushes. The suite is shared by all the tests, while SetUp gives each one a
 * newly logged-in client and clears earlier faults and records. A test sets the served
 * configuration or arms a fault through control operations, then compares what reached the
 * channel, what the callbacks heard and what the service recorded. Polls run on their own thread,
 * so the tests wait for conditions with a deadline and guard shared results with a mutex or
 * atomics.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <mutex>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "pkg/client/internal.h"
#include "testing/cpp/doubles.h"
#include "trace/sdk.h"

namespace klev::client {
namespace poll_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Set during static initialization, so a write to a connection whose peer has gone fails with an
// error instead of ending the test process.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Short, so that several polls fit in a test. The fixed sleeps below are multiples of it: 5 *
// kInterval is 500 ms.
constexpr auto kInterval = 100ms;
// Generous: the suite also runs under the sanitizers on a loaded machine.
constexpr auto kWait = 20s;

class PollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto suite = doubles::Suite::Start({.only = {"mgmt"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite returns before suite_ is set. This check stops the test
    // before the pointer is used.
    ASSERT_TRUE(suite_);
    // The suite outlives each test, so a fault armed earlier and not used up would otherwise hit
    // this test's calls.
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "mgmt"}}).ok());
    auto key = keyutil::GenerateSigner("EC", "P-256", 0);
    ASSERT_TRUE(key.ok());
    auto c = New(suite_->Info()["mgmt"]["address"], suite_->Info()["mgmt"]["fingerprint"],
                 "urn:example:device:1", *key, nullptr, slog::Logger());
    // The tests follow the teardown through serviceChannel() and renewer(), which they call on the
    // clientImpl.
    client_ = std::dynamic_pointer_cast<clientImpl>(c);
    auto token = suite_->Control({{"op", "mint_token"}});
    ASSERT_TRUE(token.ok());
    // An error converts to true when it is set, so ASSERT_FALSE here means that the login
    // succeeded.
    ASSERT_FALSE(client_->Login(base::Background(), (*token)["token"], nullptr, {}));
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "mgmt"}}).ok());
  }

  // Changes what the service hands out and returns the etag it assigned, for comparison with the
  // etag the client delivers. SetUp does not reset the configuration, so tests that depend on its
  // content set their own.
  static std::string SetConfiguration(const std::string& id) {
    auto r = suite_->Control(
        {{"op", "set_configuration"}, {"configuration", {{"id", id}, {"hostId", "host-1"}}}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["etag"].get<std::string>() : "";
  }
  // A failed ASSERT returns from this helper alone; the calling test goes on, already marked as
  // failed.
  static void Fault(const std::string& name, json value, int count) {
    ASSERT_TRUE(suite_
                    ->Control({{"op", "fault"},
                               {"server", "mgmt"},
                               {"name", name},
                               {"value", value},
                               {"count", count}})
                    .ok());
  }
  // The records cover every method, so they are filtered here. They keep the order in which the
  // service listed them, which the reconnection test relies on when it indexes them.
  static std::vector<json> Calls(const std::string& method) {
    auto r = suite_->Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
    EXPECT_TRUE(r.ok());
    std::vector<json> out;
    if (r.ok())
      for (const auto& rec : (*r)["records"])
        if (rec["method"] == method) out.push_back(rec);
    return out;
  }

  static config::Configuration Next(ConfigurationChannel& ch) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto r = ch.Receive(ctx);
    EXPECT_TRUE(r.ok()) << "no wrapper in time";
    return r.ok() ? *r : config::Configuration{nullptr, base::New("none")};
  }

  // Records each poll's outcome.
  struct Outcomes {
    // Guards errors: the poller's thread appends while the test's thread reads.
    std::mutex mu;
    std::vector<base::Error> errors;
    size_t Size() {
      std::lock_guard lock(mu);
      return errors.size();
    }
  };
  ErrorCallback Record(std::shared_ptr<Outcomes> o) {
    // The callback shares ownership of the outcomes, because the poller can outlast the test
    // body's locals: client_ belongs to the fixture and goes later.
    return [o](const base::Error& err) {
      std::lock_guard lock(o->mu);
      // Successful polls are stored too, as empty errors, so Size() counts polls and not failures.
      o->errors.push_back(err);
    };
  }

  template <class Pred>
  static bool WaitFor(Pred pred) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that became true during the final sleep.
    return pred();
  }

  static std::unique_ptr<doubles::Suite> suite_;
  std::shared_ptr<clientImpl> client_;
};
std::unique_ptr<doubles::Suite> PollTest::suite_;

TEST_F(PollTest, OnlyChangedEtagsAreSent) {
  std::string first = SetConfiguration("c1");
  // Stores the first etag in the client, so the poller starts with nothing new to deliver.
  auto fetched = client_->GetConfiguration(base::Background());
  ASSERT_TRUE(fetched.ok()) << fetched.error().Message();
  EXPECT_EQ(fetched->etag(), first);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto outcomes = std::make_shared<Outcomes>();
  auto second = std::make_shared<std::atomic<int>>(0);
  auto ch = client_->GetConfigurationCh(
      ctx, kInterval, {Record(outcomes), [second](const base::Error&) { ++*second; }});
  ASSERT_TRUE(ch.ok());
  // The etag GetConfiguration stored goes nowhere, but every poll reaches
  // both callbacks, in order, with no error.
  ASSERT_TRUE(WaitFor([&] { return outcomes->Size() >= 3; }));
  EXPECT_EQ((*ch)->Size(), 0u);
  // Two and not three: the callbacks run one after the other, so the third outcome can be recorded
  // before the second callback has run for that poll.
  EXPECT_GE(*second, 2);
  {
    std::lock_guard lock(outcomes->mu);
    for (const auto& e : outcomes->errors) EXPECT_FALSE(e) << e.Message();
  }

  std::string two = SetConfiguration("c2");
  auto w2 = Next(**ch);
  EXPECT_FALSE(w2.Err());
  EXPECT_EQ(w2.GetEtag(), two);
  EXPECT_EQ(w2.GetId(), "c2");
  std::string three = SetConfiguration("c3");
  auto w3 = Next(**ch);
  EXPECT_EQ(w3.GetEtag(), three);
  // The third etag is polled again, and sent no more.
  size_t seen = outcomes->Size();
  // The poll that delivered c3 recorded its outcome before sending, so seen includes it. Once
  // three more are recorded, at least two later polls have run to their end, and either would have
  // left a wrapper in the channel.
  ASSERT_TRUE(WaitFor([&] { return outcomes->Size() >= seen + 3; }));
  EXPECT_EQ((*ch)->Size(), 0u);
  cancel();
}

// Covers both sides of the failure count: four failures and a success must keep the connection,
// while five in a row must replace it.
TEST_F(PollTest, FailuresAreSentAndEveryFifthReconnects) {
  SetConfiguration("f1");
  ASSERT_TRUE(client_->GetConfiguration(base::Background()).ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto outcomes = std::make_shared<Outcomes>();

  // Four failures, then a success with the stored etag: nothing sent for
  // it, the stored etag kept, and the count starts again.
  Fault("call:GetConfiguration", {{"code", "UNAVAILABLE"}, {"message", "down for a while"}}, 4);
  auto ch = client_->GetConfigurationCh(ctx, kInterval, {Record(outcomes)});
  ASSERT_TRUE(ch.ok());
  // The channel has room for one wrapper, so the poller waits in Send until these reads make room.
  for (int i = 0; i < 4; ++i) {
    auto w = Next(**ch);
    ASSERT_TRUE(w.Err()) << i;
    // As the call returned it: the status itself, not wrapped.
    EXPECT_EQ(w.Err().Message(), "rpc error: code = Unavailable desc = down for a while");
    EXPECT_EQ(Code(w.Err()), grpc::StatusCode::UNAVAILABLE);
    EXPECT_FALSE(w.message);
  }
  // Four failures and two successes. When the sixth outcome is recorded, the poll behind the fifth
  // has finished without sending.
  ASSERT_TRUE(WaitFor([&] { return outcomes->Size() >= 6; }));
  EXPECT_EQ((*ch)->Size(), 0u);
  {
    std::lock_guard lock(outcomes->mu);
    // Index 3 is the last of the four failures and index 4 the success that sets the count back to
    // zero.
    EXPECT_TRUE(outcomes->errors[3]);
    EXPECT_FALSE(outcomes->errors[4]);
  }
  auto calls = Calls("GetConfiguration");
  ASSERT_GE(calls.size(), 6u);
  // Calls made over one connection show the same peer, so an equal peer means that the connection
  // was kept.
  for (const auto& c : calls) EXPECT_EQ(c["peer"], calls[0]["peer"]) << "reconnected too early";

  // Five in a row: the fifth replaces the connection, then is sent.
  ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "mgmt"}}).ok());
  Fault("call:GetConfiguration", {{"code", "UNAVAILABLE"}}, 5);
  // The poller reconnects before it sends the fifth failure, so the new connection is already in
  // place, if reconnecting worked, when this loop ends.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Next(**ch).Err()) << i;
  std::string changed = SetConfiguration("f2");
  auto w = Next(**ch);
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.GetEtag(), changed);
  calls = Calls("GetConfiguration");
  // A poll may land between clearing the records and arming the fault: it
  // succeeds, sends nothing, and is not one of the five.
  size_t first = 0;
  while (first < calls.size() && calls[first]["status"] != "UNAVAILABLE") ++first;
  // From here on index 0 is the first failure, indexes 0 to 4 are the five failures, and index 5
  // is the first call after the reconnection.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(first));
  ASSERT_GE(calls.size(), 6u);
  size_t failed = 0;
  while (failed < calls.size() && calls[failed]["status"] == "UNAVAILABLE") ++failed;
  ASSERT_EQ(failed, 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(calls[i]["peer"], calls[0]["peer"]) << i;
  EXPECT_NE(calls[5]["peer"], calls[0]["peer"]) << "no new connection after the fifth failure";
  // The replacement connection must still present the client certificate, not merely reach the
  // service.
  EXPECT_TRUE(calls[5].contains("client_certificate"));
  cancel();
}

TEST_F(PollTest, EndingTheContextSpendsTheClient) {
  SetConfiguration("e1");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This client has stored no etag yet, so the first poll delivers e1. An empty callback list is
  // allowed.
  auto ch = client_->GetConfigurationCh(ctx, kInterval, {});
  ASSERT_TRUE(ch.ok());
  auto first = Next(**ch);
  EXPECT_EQ(first.GetId(), "e1");
  // Shows that there is a renewer to lose; otherwise the wait below would prove nothing about it.
  ASSERT_TRUE(client_->renewer());
  cancel();
  ASSERT_TRUE(WaitFor([&] { return !client_->serviceChannel() && !client_->renewer(); }));
  // Counted after the teardown, when the polling loop has already ended, so the number must stand
  // still from here.
  size_t polls = Calls("GetConfiguration").size();
  // A poller still running would see a new etag within the 500 ms below and deliver it.
  SetConfiguration("e2");
  std::this_thread::sleep_for(5 * kInterval);
  EXPECT_EQ((*ch)->Size(), 0u);
  // The poller ends without closing the channel, so a reader has to watch its own context to learn
  // that no more will come.
  EXPECT_FALSE((*ch)->Closed());
  EXPECT_EQ(Calls("GetConfiguration").size(), polls);
  EXPECT_TRUE(client_->GetConfiguration(base::Background()).error());
}

// A poll that the end of the context cuts short is the teardown: nothing
// reaches the channel, and no failure reaches the callbacks. (They hear of
// every poll; those that succeed before the fault is in place, as many as
// a loaded machine makes, are not counted.)
TEST_F(PollTest, APollCutShortByTheEndIsNoFailure) {
  SetConfiguration("c1");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto reported = std::make_shared<std::atomic<int>>(0);
  auto ch = client_->GetConfigurationCh(
      ctx, kInterval, {[reported](const base::Error& err) { *reported += err ? 1 : 0; }});
  ASSERT_TRUE(ch.ok());
  // Takes the one delivery out, so that whatever is in the channel at the end must come from the
  // poll that was cut short.
  EXPECT_EQ(Next(**ch).GetId(), "c1");
  int before = reported->load();
  EXPECT_EQ(before, 0);
  Fault("call:GetConfiguration", {{"delay", 2}}, 1);
  std::this_thread::sleep_for(4 * kInterval);  // the next poll waits on the service
  cancel();
  // The call holds the client's lock shared and the teardown takes it exclusively, so a missing
  // connection shows that the delayed call has returned.
  ASSERT_TRUE(WaitFor([&] { return !client_->serviceChannel(); }));
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ((*ch)->Size(), 0u);
  EXPECT_EQ(reported->load(), before);
}

// A receiver that stopped reading does not keep the poller from its
// teardown once the context ends.
TEST_F(PollTest, FullChannelStillTearsDown) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Fault("call:GetConfiguration", {{"code", "UNAVAILABLE"}}, 0);
  auto outcomes = std::make_shared<Outcomes>();
  auto ch = client_->GetConfigurationCh(ctx, kInterval, {Record(outcomes)});
  ASSERT_TRUE(ch.ok());
  // The outcome is reported before the send. The first failure fills the channel's single slot, so
  // after the second outcome the poller has no room and waits until cancel() ends its Send.
  ASSERT_TRUE(WaitFor([&] { return outcomes->Size() >= 2; }));  // the second waits for room
  cancel();
  ASSERT_TRUE(WaitFor([&] { return !client_->serviceChannel(); }));
}

TEST_F(PollTest, DestroyingTheClientEndsItsPoller) {
  // The background context does not end by itself, so the poller stops through the cancel function
  // the client keeps for it.
  auto ch = client_->GetConfigurationCh(base::Background(), kInterval, {});
  ASSERT_TRUE(ch.ok());
  client_.reset();  // joins the poller; nothing is left running
  EXPECT_FALSE((*ch)->Closed());
}

// Makes four status pushes in a fixed order: empty, hooks, full and refused. The span checks at
// the end index them as 0 to 3.
TEST_F(PollTest, PushesSendOnlyWhatThereIsToReport) {
  auto recorder = std::make_shared<trace::SpanRecorder>();
  auto provider = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{recorder});
  // PushStatus asks for the global provider on each call, so setting it here is enough for its
  // spans to reach the recorder.
  trace::SetTracerProvider(provider);
  auto [parentCtx, parent] = provider->GetTracer("test")->Start(base::Background(), "caller");

  ::corvane::PushStatusRequest empty;
  empty.set_host_id("host-1");
  empty.mutable_runtime()->set_os("linux");
  // A host ID and runtime alone are not worth a call: the push succeeds without reaching the
  // service, yet still makes a span.
  EXPECT_FALSE(client_->PushStatus(parentCtx, empty));
  EXPECT_TRUE(Calls("PushStatus").empty());

  // Hook reports alone are sent: dropping them would lose them.
  ::corvane::PushStatusRequest hooks;
  hooks.set_host_id("host-1");
  auto* hook = hooks.add_workload_hook_reports();
  hook->set_workload_id("0b6f3bb2-6d5c-4c3f-9d0e-1f6f8a7c2b11");
  hook->set_workload_name("web");
  EXPECT_FALSE(client_->PushStatus(parentCtx, hooks));
  ASSERT_EQ(Calls("PushStatus").size(), 1u);

  ::corvane::PushStatusRequest full;
  full.set_host_id("host-1");
  full.mutable_agent_status()->set_status(::corvane::OK);
  full.mutable_agent_status()->mutable_certificate()->set_type(::corvane::X509);
  full.mutable_agent_status()->mutable_certificate()->set_serial_number("4242");
  full.add_endpoint_statuses()->set_status(::corvane::OK);
  full.add_endpoint_statuses()->set_status(::corvane::ERROR);
  EXPECT_FALSE(client_->PushStatus(parentCtx, full));
  auto pushes = Calls("PushStatus");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["request"]["agent_status"]["certificate"]["serial_number"], "4242");
  EXPECT_EQ(pushes[1]["request"]["endpoint_statuses"].size(), 2u);

  // A refusal comes back as the service's status.
  Fault("call:PushStatus", {{"code", "PERMISSION_DENIED"}, {"message", "no"}}, 1);
  auto refused = client_->PushStatus(parentCtx, full);
  EXPECT_EQ(refused.Message(), "rpc error: code = PermissionDenied desc = no");
  parent->End();
  // The provider is global, so it is put back before later tests make spans of their own.
  trace::SetTracerProvider(trace::NoopTracerProvider());

  auto spans = recorder->Named("PushStatus");
  // Four spans, although the empty push never became a call.
  ASSERT_EQ(spans.size(), 4u);
  for (const auto& s : spans) {
    EXPECT_TRUE(s.HasParent());
    EXPECT_EQ(std::get<std::string>(s.Attr("hostID")->value), "host-1");
  }
  // The push had no agent status, and reading an unset message gives its defaults, so the
  // attribute holds the name of the enum's zero value.
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("agent.certificate.type")->value),
            ::corvane::CertType_Name(::corvane::CertType{}));
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("agent.certificate.serialNumber")->value), "");
  EXPECT_EQ(std::get<std::string>(spans[2].Attr("agent.certificate.type")->value), "X509");
  EXPECT_EQ(std::get<std::string>(spans[2].Attr("agent.certificate.serialNumber")->value), "4242");
  EXPECT_EQ(std::get<std::string>(spans[2].Attr("endpoint.statuses")->value), "OK,ERROR");
  EXPECT_NE(std::get<std::string>(spans[2].Attr("agent.status")->value).find("4242"),
            std::string::npos);
  EXPECT_EQ(spans[2].status.code, trace::StatusCode::Ok);
  EXPECT_EQ(spans[3].status.code, trace::StatusCode::Error);

  ::corvane::PushHealthRequest noHealth;
  noHealth.set_host_id("host-1");
  // With no endpoint healths the push returns success before it even looks for a connection.
  EXPECT_FALSE(client_->PushHealth(base::Background(), noHealth));
  EXPECT_TRUE(Calls("PushHealth").empty());
  ::corvane::PushHealthRequest health;
  auto* r = health.add_endpoint_healths();
  r->set_id("ep-1");
  r->set_status(::corvane::WARNING);
  EXPECT_FALSE(client_->PushHealth(base::Background(), health));
  auto healths = Calls("PushHealth");
  ASSERT_EQ(healths.size(), 1u);
  EXPECT_EQ(healths[0]["request"]["endpoint_healths"][0]["id"], "ep-1");
  Fault("call:PushHealth", {{"code", "UNAVAILABLE"}}, 1);
  EXPECT_EQ(Code(client_->PushHealth(base::Background(), health)), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace poll_test
}  // namespace klev::client
