#include "vistrolix/requestid/requestid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace klev::requestid {
namespace {

TEST(RequestID, NewIsFreshAndWellFormed) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = New();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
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
    base::Context ctx = Inject(NewContext(bg, "ctx-id"), key, md);
    EXPECT_EQ(FromContext(ctx), "md-id");
    EXPECT_EQ(md[key], (std::vector<std::string>{"md-id", "second"}));
  }
  {
    // An empty list counts as no id.
    Metadata md{{key, {}}};
    base::Context ctx = Inject(NewContext(bg, "ctx-id"), key, md);
    EXPECT_EQ(FromContext(ctx), "ctx-id");
    EXPECT_EQ(md[key], std::vector<std::string>{"ctx-id"});
  }
}

}  // namespace
}  // namespace klev::requestid
