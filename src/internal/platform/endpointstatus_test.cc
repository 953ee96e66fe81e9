/*
 * Pins down who sees which endpoint status and what key-location text it carries, mostly through
 * tables of callers and expected strings. A small fixture owns the protobuf messages and hands out
 * the session map of pointers to them. Selection writes into those messages, so each call gets a
 * freshly built fixture. Flattening the result to "name@location" strings lets one comparison
 * cover order, membership and stamp together.
 */
#include "internal/platform/endpointstatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace klev::platform {
namespace {

using ::corvane::KeyProtection;

// Owns the statuses the selection points into.
class Statuses {
 public:
  ::corvane::ManagedEndpointStatus* Add(const std::string& session, const std::string& id,
                                        const std::string& name, KeyProtection protection) {
    auto& s = store_.emplace_back();
    s.mutable_endpoint()->set_id(id);
    s.mutable_endpoint()->set_name(name);
    s.mutable_endpoint()->mutable_key_info()->set_protection(protection);
    // A placeholder that selection has to overwrite; if it survived in a selected status, the
    // expected location would not match.
    s.set_key_location("stale");
    by_session_[session].push_back(&s);
    return &s;
  }
  ::corvane::ManagedEndpointStatus* AddBare(const std::string& session, const std::string& loc) {
    // The endpoint is left untouched, because even calling mutable_endpoint() would make
    // has_endpoint() true.
    auto& s = store_.emplace_back();
    s.set_key_location(loc);
    by_session_[session].push_back(&s);
    return &s;
  }
  const StatusesBySession& map() const { return by_session_; }

 private:
  // A deque does not move its elements when it grows at the end, so the pointers in by_session_
  // stay valid. A vector could reallocate and leave them dangling.
  std::deque<::corvane::ManagedEndpointStatus> store_;
  StatusesBySession by_session_;
};

// "name@location" per selected status, in order.
std::vector<std::string> Shown(const std::vector<::corvane::ManagedEndpointStatus*>& list) {
  std::vector<std::string> out;
  for (auto* s : list) out.push_back(s->endpoint().name() + "@" + s->key_location());
  return out;
}

const std::string kHW = "System Keychain / Platform Crypto Provider";

TEST(SelectEndpointStatuses, AttestedEndpointOnceWhateverTheCaller) {
  // No session, one that holds the endpoint, two of which only bob holds it, and one that matches
  // nothing: the result has to be the same for all four.
  for (std::vector<std::string> callers :
       {std::vector<std::string>{}, {"alice"}, {"bob", "carol"}, {"nobody-here"}}) {
    for (bool system : {false, true}) {
      Statuses st;
      // "*" sorts before the lower-case letters, so "*device*" is walked first and its copy is the
      // one returned.
      auto* first = st.Add("*device*", "att", "wifi", ::corvane::HARDWARE_ATTESTED);
      st.Add("alice", "att", "wifi", ::corvane::HARDWARE_ATTESTED);
      st.Add("bob", "att", "wifi", ::corvane::HARDWARE_ATTESTED);
      auto got = SelectEndpointStatuses(st.map(), callers, system);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], first);  // the status itself, from the first session by name
      // Three sessions hold the id, yet no flag appears, since flags apply only where the
      // certificate file is shared.
      EXPECT_EQ(got[0]->key_location(), kHW);
    }
  }
}

TEST(SelectEndpointStatuses, SharedEndpointByCaller) {
  // e1 is held by A and B, so its copies read shared-file whoever asks; e2 is held by B alone.
  // Unattributed appears only for the root caller without a session, because every other caller
  // that sees anything owns a session holding the id.
  struct Case {
    const char* name;
    std::vector<std::string> callers;
    bool system;
    std::vector<std::string> want;
  } cases[] = {
      {"caller owns A", {"A"}, false, {"vpn@On Disk [klev:shared-file]"}},
      {"caller owns B", {"B"}, false, {"vpn@On Disk [klev:shared-file]", "zz@On Disk"}},
      {"root caller without a session sees every copy",
       {},
       true,
       {"vpn@On Disk [klev:unattributed shared-file]", "vpn@On Disk [klev:unattributed shared-file]",
        "zz@On Disk [klev:unattributed]"}},
      {"root caller with a session sees its own", {"A"}, true, {"vpn@On Disk [klev:shared-file]"}},
      {"unmatched non-root caller sees none", {}, false, {}},
      {"caller of a session holding nothing sees none", {"C"}, false, {}},
  };
  for (const auto& c : cases) {
    Statuses st;
    // HARDWARE_WITH_FALLBACK is not attested, so both copies are filtered by session instead of
    // being merged into one, and their location reads "On Disk".
    auto* a = st.Add("A", "e1", "vpn", ::corvane::HARDWARE_WITH_FALLBACK);
    auto* b = st.Add("B", "e1", "vpn", ::corvane::HARDWARE_WITH_FALLBACK);
    st.Add("B", "e2", "zz", ::corvane::NONE);
    auto got = SelectEndpointStatuses(st.map(), c.callers, c.system);
    EXPECT_THAT(Shown(got), ::testing::ElementsAreArray(c.want)) << c.name;
    // The two copies of e1 produce identical strings, so only the pointers can show that the
    // stable sort kept A before B.
    if (c.callers.empty() && c.system) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], a);  // equal names keep the sessions' order
      EXPECT_EQ(got[1], b);
    }
  }
}

TEST(SelectEndpointStatuses, SortsByNameAndStampsEveryKind) {
  Statuses st;
  st.Add("alice", "3", "zeta", ::corvane::NONE);
  st.Add("alice", "1", "alpha", ::corvane::HARDWARE);
  st.Add("*device*", "2", "mid", ::corvane::HARDWARE_ATTESTED);
  // KeyLocation fails without an endpoint, so the old text is used. The empty id is held by alice
  // alone, who is the caller, so no flag is added to it.
  st.AddBare("alice", "kept as it was");
  st.Add("bob", "4", "beta", ::corvane::NONE);
  auto got = SelectEndpointStatuses(st.map(), {"alice"}, false);
  // Five statuses go in and four come out: bob's "beta" is neither attested nor in the caller's
  // session.
  ASSERT_EQ(got.size(), 4u);
  // No endpoint sorts as the empty name and keeps its text.
  EXPECT_FALSE(got[0]->has_endpoint());
  EXPECT_EQ(got[0]->key_location(), "kept as it was");
  EXPECT_EQ(got[1]->endpoint().name(), "alpha");
  // HARDWARE counts as a shared file, but alice is the only holder and also the caller, so the
  // text stays bare.
  EXPECT_EQ(got[1]->key_location(), kHW);
  EXPECT_EQ(got[2]->endpoint().name(), "mid");
  EXPECT_EQ(got[2]->key_location(), kHW);
  EXPECT_EQ(got[3]->endpoint().name(), "zeta");
  EXPECT_EQ(got[3]->key_location(), "On Disk");
}

TEST(SelectEndpointStatuses, RootSeesEveryoneUnattributed) {
  Statuses st;
  st.Add("alice", "1", "a", ::corvane::NONE);
  // Has the same location as the attested "c" below but still gets the flag: only
  // HARDWARE_ATTESTED exempts an endpoint, not the platform key store as such.
  st.Add("bob", "2", "b", ::corvane::HARDWARE);
  st.Add("*device*", "3", "c", ::corvane::HARDWARE_ATTESTED);
  EXPECT_THAT(Shown(SelectEndpointStatuses(st.map(), {}, true)),
              ::testing::ElementsAre("a@On Disk [klev:unattributed]",
                                     "b@" + kHW + " [klev:unattributed]", "c@" + kHW));
  // The same statuses for an unprivileged, unmatched caller: the attested one.
  Statuses again;
  // Built anew because the first selection has already stamped the other statuses.
  again.Add("alice", "1", "a", ::corvane::NONE);
  again.Add("*device*", "3", "c", ::corvane::HARDWARE_ATTESTED);
  EXPECT_THAT(Shown(SelectEndpointStatuses(again.map(), {}, false)),
              ::testing::ElementsAre("c@" + kHW));
}

// The agent's own reload server's endpoints are root's: root still sees
// every session, the users' marked, its own not; matched to a user session
// of its own, it sees that one and the reload server's.
TEST(SelectEndpointStatuses, TheAgentsOwnSessionIsRoots) {
  // Endpoint 5 is held by root and bob. With no matched session, both copies are shown, and bob's
  // is not marked unattributed because root, an own session, holds the same id. Once alice is
  // matched, bob's copy disappears, but it still counts as a holder, so root's copy keeps
  // shared-file.
  struct Case {
    std::vector<std::string> callers;
    std::vector<std::string> want;
  } cases[] = {
      {{},
       {"a@On Disk [klev:unattributed]", "c@" + kHW, "r@On Disk", "s@On Disk [klev:shared-file]",
        "s@On Disk [klev:shared-file]"}},
      {{"alice"}, {"a@On Disk", "c@" + kHW, "r@On Disk", "s@On Disk [klev:shared-file]"}},
  };
  for (const auto& c : cases) {
    // Prints 0 or 1 on failure, which is enough to tell the two rows apart.
    SCOPED_TRACE(c.callers.size());
    Statuses st;
    st.Add("alice", "1", "a", ::corvane::NONE);
    st.Add("root", "4", "r", ::corvane::NONE);
    st.Add("root", "5", "s", ::corvane::NONE);
    st.Add("bob", "5", "s", ::corvane::NONE);
    st.Add("*device*", "3", "c", ::corvane::HARDWARE_ATTESTED);
    EXPECT_THAT(Shown(SelectEndpointStatuses(st.map(), c.callers, true, {"root"})),
                ::testing::ElementsAreArray(c.want));
  }
}

TEST(KeyLocation, ByProtection) {
  // Both fallback kinds read "On Disk", even the attested one: only the two strict hardware values
  // map to the platform store.
  struct Case {
    KeyProtection protection;
    const char* want;
  } cases[] = {
      {::corvane::KEY_PROTECTION_UNSPECIFIED, "On Disk"},
      {::corvane::NONE, "On Disk"},
      {::corvane::HARDWARE, "System Keychain / Platform Crypto Provider"},
      {::corvane::HARDWARE_WITH_FALLBACK, "On Disk"},
      {::corvane::HARDWARE_ATTESTED, "System Keychain / Platform Crypto Provider"},
      {::corvane::HARDWARE_ATTESTED_WITH_FALLBACK, "On Disk"},
  };
  for (const auto& c : cases) {
    ::corvane::Endpoint e;
    e.mutable_key_info()->set_protection(c.protection);
    EXPECT_EQ(*KeyLocation(&e), c.want) << c.protection;
  }
  ::corvane::Endpoint no_key_info;
  // Reading the unset key_info yields protobuf's default instance, so this takes the same default
  // branch as an unspecified protection and is not an error.
  EXPECT_EQ(*KeyLocation(&no_key_info), "On Disk");
  auto none = KeyLocation(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "endpoint is required");
}

TEST(KeyLocation, EncodeAndDecode) {
  EXPECT_EQ(EncodeKeyLocation("On Disk", false, false), "On Disk");
  EXPECT_EQ(EncodeKeyLocation("On Disk", true, false), "On Disk [klev:unattributed]");
  EXPECT_EQ(EncodeKeyLocation("On Disk", false, true), "On Disk [klev:shared-file]");
  EXPECT_EQ(EncodeKeyLocation("On Disk", true, true), "On Disk [klev:unattributed shared-file]");

  // The rows cover a suffix without its closing bracket, which stays part of the location; an
  // empty flag list, which is still stripped; flags in reverse order; and a double suffix, of
  // which only the last is split off.
  struct Case {
    const char* text;
    DecodedKeyLocation want;
  } cases[] = {
      {"On Disk", {"On Disk", false, false}},
      {"On Disk [klev:shared-file", {"On Disk [klev:shared-file", false, false}},
      {"On Disk [klev:]", {"On Disk", false, false}},
      {"On Disk [klev:shared-file]", {"On Disk", false, true}},
      {"On Disk [klev:unattributed shared-file]", {"On Disk", true, true}},
      {"On Disk [klev:shared-file unattributed]", {"On Disk", true, true}},
      {"a [klev:x] [klev:unattributed]", {"a [klev:x]", true, false}},
      {"On Disk [other]", {"On Disk [other]", false, false}},
      {"", {"", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeKeyLocation(c.text), c.want) << c.text;
  // Round trip over all four flag combinations, with a location that itself contains blanks and a
  // slash.
  for (bool u : {false, true})
    for (bool s : {false, true})
      EXPECT_EQ(DecodeKeyLocation(EncodeKeyLocation(kHW, u, s)), (DecodedKeyLocation{kHW, u, s}));
}

TEST(CertificateFileIsShared, OnlyAttestedIsNot) {
  EXPECT_TRUE(CertificateFileIsShared(nullptr));
  ::corvane::Endpoint e;
  EXPECT_TRUE(CertificateFileIsShared(&e));
  // A HARDWARE key lives in the platform store, yet its certificate file still counts as shared;
  // only the step to HARDWARE_ATTESTED changes the answer.
  e.mutable_key_info()->set_protection(::corvane::HARDWARE);
  EXPECT_TRUE(CertificateFileIsShared(&e));
  e.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  EXPECT_FALSE(CertificateFileIsShared(&e));
}

}  // namespace
}  // namespace klev::platform
