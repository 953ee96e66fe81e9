// The key store against a local key-set server, on a fake clock: cache
// ages from "cache-control", the jitter and the armed refresh interval,
// refreshes on expiry and in the background, and failed refreshes.
#include "pkg/environment/keystore.h"

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/keyutil/keyutil.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/environment/testing.h"

namespace klev::environment {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::LocalServer;

// The P-256 public key of RFC 7517's example, under several key ids.
std::string Key(const std::string& kid) {
  // The kid goes into the JSON unescaped, so callers must pass text without quotes or backslashes.
  return R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",)"
         R"("y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","use":"sig","kid":")" +
         kid + R"("})";
}

std::string Set(const std::vector<std::string>& kids) {
  std::string out = R"({"keys":[)";
  // A comma goes before every element but the first; an empty list gives {"keys":[]}, which is
  // valid JSON.
  for (size_t i = 0; i < kids.size(); ++i) out += (i ? "," : "") + Key(kids[i]);
  return out + "]}";
}

// A key-set server whose answer the test changes.
class KeySetServer {
 public:
  KeySetServer() {
    srv.Get("/certs", [this](const httplib::Request&, httplib::Response& res) {
      // A server that holds its answer while the test says so (20 s at most).
      for (int i = 0; hold && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Taken only after the wait, so a held request does not block Answer. The handler runs on
      // the server's side while the test changes the answer, hence the lock.
      std::lock_guard lock(mu);
      res.status = status;
      if (!cacheControl.empty()) res.set_header("Cache-Control", cacheControl);
      res.set_content(body, "application/json");
    });
    srv.Start();
  }
  // Status, body and header change together under the lock, so no fetch sees half of an old
  // answer. Leaving out cc clears an earlier Cache-Control, which puts the store back on its 12
  // hour default.
  void Answer(int s, std::string b, std::string cc = "") {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
    cacheControl = std::move(cc);
  }
  std::string URL() const { return srv.URL() + "/certs"; }
  int Fetches() const { return srv.Count("/certs"); }

  // Atomic because the handler polls it without holding mu.
  std::atomic<bool> hold{false};
  // Guards status, body and cacheControl.
  std::mutex mu;
  int status = 200;
  std::string body = Set({"a"});
  std::string cacheControl;
  // Last, so that it stops (and its handler, which reads the answer above,
  // ends) before the answer goes.
  LocalServer srv;
};

httpware::TransportPtr Client() {
  httpware::TransportOptions o;
  // Well below the 20 s a held server may wait and well above the 1 s allowed for destruction, so
  // the held-refresh test can tell a cut fetch from one that timed out.
  o.timeout = std::chrono::milliseconds(5000);
  return httpware::NewTransport(o);
}

// The 750 ms are there on purpose: they show that expiry counts from the whole second, 10:00:00.
base::Time Start() { return *base::ParseRFC3339("2026-12-15T10:00:00.750Z"); }

TEST(CacheAge, FromCacheControl) {
  struct Case {
    std::string header;
    base::Duration want;
  } cases[] = {
      {"public, max-age=19213, must-revalidate, no-transform", seconds(19213)},
      {"max-age=600", seconds(600)},
      {"", hours(12)},
      {"no-cache", hours(12)},
      {"max-age=0", seconds(0)},
      {"max-age=abc, max-age=5", seconds(5)},
      {"max-age=99999999999999999999", hours(12)},  // does not parse
      {"max-age=9223372036", kMaxCacheAge},          // fits seconds, not nanoseconds
  };
  // A directive that does not parse is passed over, so "max-age=abc, max-age=5" gives 5 s. Without
  // any usable max-age the age is 12 hours, while an explicit 0 stays 0.
  for (const Case& c : cases) EXPECT_EQ(getCacheAge(c.header), c.want) << c.header;
  // Up to an hour the jitter is a third of the age (600 s gives 200 s, 1 h gives 20 min). One
  // second more gives a flat hour, and so does an age of zero.
  EXPECT_EQ(jitterFor(seconds(600)), seconds(200));
  EXPECT_EQ(jitterFor(hours(1)), std::chrono::minutes(20));
  EXPECT_EQ(jitterFor(seconds(3601)), hours(1));
  EXPECT_EQ(jitterFor(seconds(0)), hours(1));
}

TEST(KeyStore, ScheduleFollowsTheCacheAge) {
  struct Case {
    std::string cacheControl;
    base::Duration age, jitter;
  } cases[] = {
      {"public, max-age=19213, must-revalidate", seconds(19213), hours(1)},
      {"max-age=600", seconds(600), seconds(200)},
      {"", hours(12), hours(1)},
  };
  for (const Case& c : cases) {
    KeySetServer keys;
    keys.Answer(200, Set({"a"}), c.cacheControl);
    auto clk = std::make_shared<clock::testing::Fake>(Start());
    auto store = newKeyStore(keys.URL(), Client(), clk);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    EXPECT_EQ((*store)->jitter(), c.jitter) << c.cacheControl;
    // Counted from 10:00:00, not from the clock's 10:00:00.750: an age of 19213 s ends at
    // 15:20:13.
    EXPECT_EQ((*store)->expiry(), *base::ParseRFC3339("2026-12-15T10:00:00Z") + c.age);
    base::Duration armed = (*store)->armedInterval();
    EXPECT_LE(armed, c.age) << c.cacheControl;
    // The lower bound is exclusive: for an age of 600 s and a jitter of 200 s the timer lies above
    // 400 s and at most at 600 s, so a refresh is due no later than the expiry.
    EXPECT_GT(armed, c.age - c.jitter) << c.cacheControl;
    // Repeated because the interval varies within its range; one draw would say little about the
    // bounds.
    for (int i = 0; i < 100; ++i) {
      base::Duration d = (*store)->nextReloadDuration(c.age);
      EXPECT_LE(d, c.age);
      EXPECT_GT(d, c.age - c.jitter);
    }
  }
}

TEST(KeyStore, MaxAgeZeroIsExpiredAtOnce) {
  KeySetServer keys;
  keys.Answer(200, Set({"a"}), "max-age=0");
  auto clk = std::make_shared<clock::testing::Fake>(Start());
  auto store = newKeyStore(keys.URL(), Client(), clk);
  ASSERT_TRUE(store.ok());
  // With an age of zero the jitter is still an hour, so the bound on the timer is the jitter and
  // not the age.
  EXPECT_LT((*store)->armedInterval(), hours(1));
  EXPECT_EQ(keys.Fetches(), 1);
  EXPECT_EQ((*store)->Get("a").size(), 1u);  // 10:00:00.750 is past 10:00:00
  EXPECT_EQ(keys.Fetches(), 2);
}

TEST(KeyStore, KeysOfOneIDInOrder) {
  KeySetServer keys;
  // A second key type under the same id, so that the order of the two entries can be read from
  // their types.
  auto rsa = keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_TRUE(rsa.ok());
  jose::JSONWebKey rsaKey{(*rsa)->Public(), "dup", "RS256", "sig"};
  auto rsaJSON = rsaKey.ToJSON();
  ASSERT_TRUE(rsaJSON.ok());
  // "other" stands between the two, so Get must gather entries that are not neighbours.
  std::string body = R"({"keys":[)" + Key("dup") + "," + Key("other") + "," + rsaJSON->dump() + "]}";
  keys.Answer(200, body, "max-age=600");
  auto store = newKeyStore(keys.URL(), Client(), std::make_shared<clock::testing::Fake>(Start()));
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto got = (*store)->Get("dup");
  // Must stop the test on failure, since the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key_id, "dup");
  // The alternative is checked first because std::get throws when the variant holds another type.
  EXPECT_TRUE(std::holds_alternative<keys::PublicKey>(got[0].key) &&
              std::get<keys::PublicKey>(got[0].key).Type() == keys::KeyType::kECDSA);
  EXPECT_EQ(std::get<keys::PublicKey>(got[1].key).Type(), keys::KeyType::kRSA);
  EXPECT_TRUE((*store)->Get("missing").empty());
  // Key ids match by exact case.
  EXPECT_TRUE((*store)->Get("DUP").empty());
}

TEST(KeyStore, FailedRefreshKeepsTheKeys) {
  KeySetServer keys;
  keys.Answer(200, Set({"a"}), "max-age=600");
  auto clk = std::make_shared<clock::testing::Fake>(Start());
  auto store = newKeyStore(keys.URL(), Client(), clk);
  ASSERT_TRUE(store.ok());
  base::Time expiry = (*store)->expiry();

  // An error page that still decodes as an empty set counts for nothing.
  keys.Answer(500, R"({"keys":[]})");
  // Now 10:10:01.750, past the expiry at 10:10:00, so the next Get has to fetch.
  clk->Advance(seconds(601));
  EXPECT_EQ((*store)->Get("a").size(), 1u);
  EXPECT_EQ(keys.Fetches(), 2);
  // A failed fetch does not move the expiry, which is why the following Get fetches again.
  EXPECT_EQ((*store)->expiry(), expiry);
  // Retried after at most half the jitter.
  EXPECT_LE((*store)->armedInterval(), seconds(100));
  // Still expired: the next lookup tries again.
  EXPECT_EQ((*store)->Get("a").size(), 1u);
  EXPECT_EQ(keys.Fetches(), 3);

  keys.Answer(200, Set({"b"}), "max-age=600");
  // A successful refresh replaces the whole set, so "a" is gone. It also renews the expiry, so the
  // lookup of "b" adds no fetch and the count ends at 4.
  EXPECT_TRUE((*store)->Get("a").empty());
  EXPECT_EQ((*store)->Get("b").size(), 1u);
  EXPECT_EQ(keys.Fetches(), 4);
}

TEST(KeyStore, FirstFetchMustSucceed) {
  KeySetServer keys;
  // The body is a valid set, so the status alone must make this fail.
  keys.Answer(503, Set({"a"}));
  auto store = newKeyStore(keys.URL(), Client());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().Message(), "error reading " + keys.URL() + ": unexpected status 503");

  // The reverse case: status 200 with a body that does not decode.
  keys.Answer(200, "<html>");
  store = newKeyStore(keys.URL(), Client());
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().Message().starts_with("error reading " + keys.URL() + ": "));

  // Expects nothing to listen on this port; a refused connection has a message of its own, unlike
  // a bad answer.
  auto closed = newKeyStore("http://127.0.0.1:1/certs", Client());
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Message().starts_with("failed to connect to http://127.0.0.1:1/certs: "));
}

TEST(KeyStore, RefreshesInTheBackgroundAndStopsWithTheStore) {
  KeySetServer keys;
  keys.Answer(200, Set({"a"}), "max-age=1");
  // No fake clock here: the refresh must come in real time.
  auto store = newKeyStore(keys.URL(), Client());
  ASSERT_TRUE(store.ok());
  keys.Answer(200, Set({"b"}), "max-age=1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop never calls Get, so a second fetch can only come from the background refresh.
  while (keys.Fetches() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(keys.Fetches(), 2);

  // A store armed for hours goes away at once.
  keys.Answer(200, Set({"a"}));
  // Without a Cache-Control header the age is 12 hours and the timer over 11, so destruction has
  // to interrupt that wait.
  auto longLived = newKeyStore(keys.URL(), Client());
  ASSERT_TRUE(longLived.ok());
  auto start = std::chrono::steady_clock::now();
  longLived->reset();
  store->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A store destroyed while its background refresh waits on a server that
// does not answer ends at once: the fetch is cut, not waited for.
TEST(KeyStore, DestroyedDuringAHeldRefreshEndsAtOnce) {
  KeySetServer keys;
  keys.Answer(200, Set({"a"}), "max-age=1");
  auto store = newKeyStore(keys.URL(), Client());
  ASSERT_TRUE(store.ok());
  // Set only after the store exists; earlier, the first fetch inside newKeyStore would be held
  // too.
  keys.hold = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keys.Fetches() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The held handler cannot have finished within these 10 s, so the count has to rise when a
  // request arrives, not when it is answered.
  ASSERT_GE(keys.Fetches(), 2);
  auto start = std::chrono::steady_clock::now();
  store->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Lets the handler return, so that stopping the server does not sit out the rest of the hold.
  keys.hold = false;
}

}  // namespace
}  // namespace klev::environment
