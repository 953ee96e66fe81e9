// The key store and the configuration fetch against a local identity
// provider whose key set PyJWT's keys fill.
#include "certificates/authority/provisioner/keystore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/duration.h"
#include "certificates/authority/provisioner/idp_testing.h"

namespace klev::provisioner {
namespace keystore_test {
namespace {

using idptest::IdentityProvider;
using idptest::json;
using idptest::Mint;

// Nanoseconds since the epoch. It sits at namespace scope because the clock hook takes a plain
// function, and it is atomic because LookupsDuringRefresh moves it while other threads may be
// reading the time.
std::atomic<int64_t> fakeNow{0};
base::Time FakeNow() { return base::Time(std::chrono::nanoseconds(fakeNow.load())); }

// Runs each test against a local provider with four keys and a clock that moves when a test moves
// it, so expiry can be checked without waiting for it.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A time with a fraction of a second, to see the truncation.
    fakeNow = std::chrono::nanoseconds(std::chrono::seconds(1'800'000'000)).count() + 250'000'000;
    SetClockForTesting(&FakeNow);
    // Keys a and c share the id "one" with another key between them, which shows both multiple
    // matches and their order. Key d has no id, for the lookup with an empty one.
    json minted = Mint({{"keys", {{{"name", "a"}, {"kid", "one"}, {"kty", "RSA"}},
                                  {{"name", "b"}, {"kid", "two"}, {"kty", "EC"}},
                                  {{"name", "c"}, {"kid", "one"}, {"kty", "RSA"}},
                                  {{"name", "d"}, {"kty", "EC"}}}}});
    jwks = minted["jwks"];
    idp.jwks = jwks;
  }
  // The hook is global to the process. Tests outside this fixture, such as ExpiryOfTheLargestAges,
  // compare with the system clock and would fail if the fake one stayed in place.
  void TearDown() override { SetClockForTesting(nullptr); }
  static void Advance(base::Duration d) { fakeNow += d.count(); }
  // The base that getExpirationTime counts from for a nonzero age: at set-up FakeNow is
  // 1'800'000'000.25 s and this gives 1'800'000'000 s. Measuring from FakeNow itself would make
  // each lifetime a quarter second short.
  base::Time Start() const { return std::chrono::time_point_cast<std::chrono::seconds>(FakeNow()); }

  IdentityProvider idp;
  json jwks;
  std::shared_ptr<HTTPClient> client = NewDefaultHTTPClient();
};

TEST(CacheAge, Table) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* header;
    base::Duration want;
  };
  // The largest age is 9223372036 s because 64 bits hold 9'223'372'036'854'775'807 ns; one second
  // more does not fit. A "max-age=" without digits does not end the search, so "max-age=abc,
  // max-age=30" gives 30. "s-maxage" lacks the hyphen between max and age and does not match.
  const Case cases[] = {
      {"", hours(12)},
      {"public, max-age=600, must-revalidate", seconds(600)},
      {"max-age=0", seconds(0)},
      {"MAX-AGE=600", hours(12)},
      {"no-cache", hours(12)},
      {"max-age=", hours(12)},
      {"max-age=abc, max-age=30", seconds(30)},
      {"s-maxage=10, max-age=20", seconds(20)},
      {"max-age=9223372036", seconds(9223372036)},
      // Seconds whose nanoseconds overflow: no age.
      {"max-age=9223372037", hours(12)},
      {"max-age=99999999999999999999999", hours(12)},
  };
  for (const Case& c : cases) EXPECT_EQ(getCacheAge(c.header), c.want) << c.header;
}

// Checks both ends of the range (0, 1h]. An age of exactly one hour still gives a third, 20
// minutes, while one second more jumps to the full hour, as does age 0.
TEST(CacheAge, Jitter) {
  using std::chrono::hours;
  using std::chrono::seconds;
  EXPECT_EQ(getJitter(seconds(0)), hours(1));
  EXPECT_EQ(getJitter(seconds(600)), seconds(200));
  EXPECT_EQ(getJitter(hours(1)), std::chrono::minutes(20));
  EXPECT_EQ(getJitter(hours(1) + seconds(1)), hours(1));
  EXPECT_EQ(getJitter(hours(12)), hours(1));
}

// The largest ages a header gives end at the last time there is, not in
// an overflow.
TEST(CacheAge, ExpiryOfTheLargestAges) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // 7'500'000'000 s fits a duration by itself; the sum with the present time, above 1.72 billion
  // seconds, is what passes the limit of about 9.22 billion. The second age is already at that
  // limit before anything is added.
  for (auto age : {seconds(7'500'000'000), seconds(9223372036)}) {
    EXPECT_EQ(getExpirationTime(age, hours(1)), base::Time::max()) << age.count();
  }
  // Without jitter nothing random is left: the expiry is the current whole second plus 600. The
  // clock is read again after the call, so the upper bound holds however long the call took.
  auto soon = getExpirationTime(seconds(600), base::Duration::zero());
  EXPECT_GT(soon, std::chrono::system_clock::now());
  EXPECT_LE(soon, std::chrono::system_clock::now() + seconds(600));
}

TEST_F(KeyStoreTest, CacheLifetimes) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* header;
    base::Duration min, max;
  };
  // The bounds are the age less its jitter, and the age. For 600 s the jitter is 200 s, giving 400
  // to 600 s; for 3600 s it is 20 minutes, giving 40 to 60 minutes. Without a usable header, 12
  // hours less up to one hour remains.
  const Case cases[] = {
      {"public, max-age=600, must-revalidate", seconds(400), seconds(600)},
      {"MAX-AGE=600", hours(11), hours(12)},
      {"", hours(11), hours(12)},
      {"max-age=3600", std::chrono::minutes(40), hours(1)},
  };
  for (const Case& c : cases) {
    idp.Set([&](IdentityProvider& p) { p.cacheControl = c.header; });
    // A new store for each header, since a store that is still fresh would not fetch again and
    // would keep the expiry of the header before.
    auto store = newKeyStore(client, idp.URL() + "/jwks");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    base::Duration life = (*store)->expiry() - Start();
    EXPECT_GE(life, c.min) << c.header;
    EXPECT_LE(life, c.max) << c.header;
    EXPECT_EQ((*store)->size(), 4u);
  }
}

TEST_F(KeyStoreTest, LookupsByKeyID) {
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // Two keys of one id, in the order of the set.
  auto one = (*store)->Get("one");
  ASSERT_EQ(one.size(), 2u);
  // The RSA modulus tells the two keys apart, as their ids are equal. Positions 0 and 2 of the set
  // must come back as 0 and 1.
  EXPECT_EQ(one[0].ToJSON()->at("n"), jwks["keys"][0]["n"]);
  EXPECT_EQ(one[1].ToJSON()->at("n"), jwks["keys"][2]["n"]);
  EXPECT_EQ((*store)->Get("two").size(), 1u);
  EXPECT_EQ((*store)->Get("three").size(), 0u);
  // An empty id finds the key without one.
  EXPECT_EQ((*store)->Get("").size(), 1u);
  // Only the constructor's fetch counts: an unknown id is answered with no keys and does not cause
  // a refresh.
  EXPECT_EQ(idp.jwksRequests.load(), 1);
}

TEST_F(KeyStoreTest, MaxAgeZeroFetchesOnEveryLookup) {
  idp.cacheControl = "max-age=0";
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok());
  // Age 0 takes the current time untruncated, so the quarter second is kept and the two are
  // exactly equal.
  EXPECT_EQ((*store)->expiry(), FakeNow());
  // One nanosecond puts the clock past the expiry. Each refresh sets the expiry to the current
  // time again, so the clock has to move before the second lookup too. Creation and two lookups
  // make three requests.
  Advance(std::chrono::nanoseconds(1));
  (*store)->Get("one");
  Advance(std::chrono::nanoseconds(1));
  (*store)->Get("one");
  EXPECT_EQ(idp.jwksRequests.load(), 3);
}

TEST_F(KeyStoreTest, FreshStoreDoesNotFetchOrWriteLock) {
  idp.cacheControl = "max-age=600";
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok());
  for (int i = 0; i < 100; ++i) (*store)->Get("one");
  EXPECT_EQ(idp.jwksRequests.load(), 1);
  // The first fetch does not count as a writer lock, so the counter shows refresh swaps alone.
  EXPECT_EQ((*store)->writeLocks(), 0u);
  // Past the expiry the next lookup refreshes once and swaps.
  Advance(std::chrono::seconds(601));
  (*store)->Get("one");
  (*store)->Get("one");
  // The jitter can only shorten the 600 s, so 601 s is past any expiry drawn. The first lookup
  // refreshes, and the second finds a store with about 400 s or more left.
  EXPECT_EQ(idp.jwksRequests.load(), 2);
  EXPECT_EQ((*store)->writeLocks(), 1u);
}

TEST_F(KeyStoreTest, FailedRefreshKeepsOldKeys) {
  idp.cacheControl = "max-age=60";
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok());
  // Kept to show that a failed refresh leaves the expiry exactly as it was, not just somewhere in
  // the past.
  base::Time expiry = (*store)->expiry();

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The 500 case has a body that decodes. If the status were ignored, the empty set would replace
  // the keys and the lookup would find none instead of two.
  const Case failures[] = {
      {"500 with an empty key set", 500, R"({"keys":[]})"},
      {"404 with a key set", 404, ""},
      {"200 with no JSON", 200, "<html>oops</html>"},
  };
  for (const Case& c : failures) {
    idp.Set([&](IdentityProvider& p) {
      p.jwksStatus = c.status;
      p.jwksBody = c.body;
    });
    Advance(std::chrono::seconds(61));
    // Counted anew for each case, so that each one proves its own single attempt: a failure must
    // neither stop later attempts nor be retried within the same lookup.
    int before = idp.jwksRequests.load();
    EXPECT_EQ((*store)->Get("one").size(), 2u) << c.name;
    EXPECT_EQ(idp.jwksRequests.load(), before + 1) << c.name;
    // Still stale: the next lookup tries again.
    EXPECT_EQ((*store)->expiry(), expiry) << c.name;
  }
  idp.Set([](IdentityProvider& p) {
    p.jwksStatus = 200;
    p.jwksBody = R"({"keys":[]})";
  });
  // An empty set in a 2xx answer is a valid set, so the old keys go. This tells a provider that
  // withdrew its keys from one that failed.
  EXPECT_EQ((*store)->Get("one").size(), 0u);
  EXPECT_GT((*store)->expiry(), FakeNow());
}

TEST_F(KeyStoreTest, FirstFetch) {
  // The first fetch takes any answer whose body decodes.
  idp.jwksStatus = 500;
  idp.jwksBody = R"({"keys":[]})";
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok());
  // The same status and body that a refresh rejects in FailedRefreshKeepsOldKeys are accepted
  // here, and the result is a usable store without keys.
  EXPECT_EQ((*store)->size(), 0u);

  idp.Set([](IdentityProvider& p) { p.jwksBody = "not json"; });
  auto bad = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_FALSE(bad.ok());
  // A find from the end limited to position 0 is a prefix test. The rest of the message comes from
  // the decoder and is left open.
  EXPECT_EQ(bad.error().Message().rfind("error reading " + idp.URL() + "/jwks: ", 0), 0u)
      << bad.error().Message();

  // Port 1 on the loopback address is expected to have no listener, so the connection fails before
  // there is any body to decode.
  auto down = newKeyStore(client, "http://127.0.0.1:1/jwks");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message().rfind("failed to connect to http://127.0.0.1:1/jwks: ", 0), 0u)
      << down.error().Message();
}

TEST_F(KeyStoreTest, LookupsDuringRefresh) {
  idp.cacheControl = "max-age=60";
  auto store = newKeyStore(client, idp.URL() + "/jwks");
  ASSERT_TRUE(store.ok());
  std::shared_ptr<keyStore> s = *store;
  // A slow refresh on one thread: lookups on the others still answer from
  // the old keys (the fetch holds no lock).
  idp.Set([](IdentityProvider& p) { p.jwksDelay = std::chrono::milliseconds(4000); });
  Advance(std::chrono::seconds(61));
  // Calls reload directly, which fetches whatever the expiry says. The loop below waits for the
  // provider to count the second request, so the lookups start while that fetch is under way.
  std::thread refresher([&] { s->reload(); });
  while (idp.jwksRequests.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lookups on a store that is fresh again in their eyes: move the clock
  // back so they do not fetch themselves.
  fakeNow -= std::chrono::nanoseconds(std::chrono::seconds(61)).count();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) found += static_cast<int>(s->Get("one").size());
    });
  // The readers are joined and timed before the refresher; joining it first would add its 4 s
  // delay to the measured time.
  for (auto& r : readers) r.join();
  auto waited = std::chrono::steady_clock::now() - t0;
  refresher.join();
  // Four threads make 50 lookups each and find two keys each time, 400 in all. The refresh serves
  // the same set, so the sum does not depend on when the swap happens.
  EXPECT_EQ(found.load(), 4 * 50 * 2);
  // The lookups did not wait for the 4 s fetch.
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // The one swap is the refresher's; a second would mean that a reader had refreshed the store
  // itself.
  EXPECT_EQ(s->writeLocks(), 1u);
}

TEST(OpenIDConfiguration, ValidateAndFetch) {
  EXPECT_EQ(openIDConfiguration{}.Validate().Message(), "issuer cannot be empty");
  EXPECT_EQ(openIDConfiguration{.Issuer = "x"}.Validate().Message(), "jwks_uri cannot be empty");
  EXPECT_FALSE(openIDConfiguration({.Issuer = "x", .JWKSetURI = "y"}).Validate());

  IdentityProvider idp;
  idp.issuer = "https://issuer.example";
  auto client = NewDefaultHTTPClient();
  openIDConfiguration c;
  // The result is an error that tests false on success, so ASSERT_FALSE here means that the fetch
  // worked.
  ASSERT_FALSE(getAndDecode(*client, idp.URL() + "/.well-known/openid-configuration", c));
  EXPECT_EQ(c.Issuer, "https://issuer.example");
  EXPECT_EQ(c.JWKSetURI, idp.URL() + "/jwks");

  // The status is not judged; a body that is no document is.
  idp.Set([](IdentityProvider& p) { p.configStatus = 404; });
  openIDConfiguration d;
  auto err = getAndDecode(*client, idp.URL() + "/.well-known/openid-configuration", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error reading " + idp.URL(), 0), 0u) << err.Message();
}

}  // namespace
}  // namespace keystore_test
}  // namespace klev::provisioner
