/*
 * Tests the form and freshness of new ids, the context round trip, and how Inject settles an id
 * between context and metadata. The Inject cases pair a context with a metadata map and then check
 * both sides, since a call may change either one. The last test runs a table of callers' ids
 * through Acceptable and Inject together, so that the two cannot drift apart.
 */
#include "vistrolix/requestid/requestid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace klev::requestid {
namespace {

TEST(RequestID, NewIsFreshAndWellFormed) {
  // 8 + 4 + 4 + 4 + 12 digits and four hyphens make the 36 characters expected below.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = New();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RequestID, NewContext) {
  base::Context bg = base::Background();
  EXPECT_EQ(FromContext(bg), "");
  base::Context a = NewContext(bg, "id-1");
  EXPECT_EQ(FromContext(a), "id-1");
  base::Context same = NewContext(a, "id-1");
  EXPECT_EQ(FromContext(same), "id-1");
  EXPECT_EQ(FromContext(NewContext(a, "id-2")), "id-2");
}

TEST(RequestID, Inject) {
  const std::string key = "x-request-id";
  base::Context bg = base::Background();
  {
    // Neither side has one: a new id in both.
    Metadata md;
    base::Context ctx = Inject(bg, key, md);
    ASSERT_EQ(md[key].size(), 1u);
    EXPECT_EQ(md[key][0], FromContext(ctx));
    EXPECT_EQ(md[key][0].size(), 36u);
  }
  {
    // Only the context has one: the metadata gets it.
    Metadata md;
    base::Context ctx = NewContext(bg, "ctx-id");
    EXPECT_EQ(FromContext(Inject(ctx, key, md)), "ctx-id");
    EXPECT_EQ(md[key], std::vector<std::string>{"ctx-id"});
  }
  {
    // The metadata's differs: it wins and is left as it was.
    Metadata md{{key, {"md-id", "second"}}};
    // The context passed in is a temporary; what counts is the id in the context that Inject
    // returns.
    base::Context ctx = Inject(NewContext(bg, "ctx-id"), key, md);
    EXPECT_EQ(FromContext(ctx), "md-id");
    EXPECT_EQ(md[key], (std::vector<std::string>{"md-id", "second"}));
  }
  {
    // An empty list counts as no id.
    Metadata md{{key, {}}};
    // The key is present but has no first value to read, so Inject has to treat it like a missing
    // key.
    base::Context ctx = Inject(NewContext(bg, "ctx-id"), key, md);
    EXPECT_EQ(FromContext(ctx), "ctx-id");
    EXPECT_EQ(md[key], std::vector<std::string>{"ctx-id"});
  }
}

TEST(RequestID, CallersIdIsKeptOnlyWhenShortAndPrintable) {
  const std::string key = "x-request-id";
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {
      {"a", true},
      {"0f4c-client id~", true},
      {std::string(kMaxLength, 'x'), true},
      {std::string(kMaxLength + 1, 'x'), false},
      {std::string(6000, 'x'), false},
      {"line\nbreak", false},
      {std::string("nul\0byte", 8), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
      {"", false},  // no id: a new one, with nothing replaced
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the failure trace, as one of the ids is 6000 long.
    SCOPED_TRACE(c.id.substr(0, 20));
    EXPECT_EQ(Acceptable(c.id), c.kept);
    Metadata md{{key, {c.id}}};
    // Starts as true so that the kept cases prove that Inject clears it.
    bool replaced = true;
    base::Context ctx = Inject(base::Background(), key, md, &replaced);
    // An empty id is not acceptable, yet it counts as absent: a new one is made without being
    // reported as a replacement.
    EXPECT_EQ(replaced, !c.kept && !c.id.empty());
    ASSERT_EQ(md[key].size(), 1u);
    // Whichever way the id was settled, metadata and context must end up with the same one.
    EXPECT_EQ(md[key][0], FromContext(ctx));
    if (c.kept)
      EXPECT_EQ(FromContext(ctx), c.id);
    else
      EXPECT_EQ(FromContext(ctx).size(), 36u);
  }
}

}  // namespace
}  // namespace klev::requestid
