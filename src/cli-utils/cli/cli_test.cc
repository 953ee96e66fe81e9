/*
 * Tests command selection, flag parsing and category grouping on a small application. Its
 * certificate action copies what its Context reports into a Seen, which the test inspects after
 * Run returns.
 */
#include "cli-utils/cli/cli.h"

#include <gtest/gtest.h>

namespace klev::cliutils::cli {
namespace {

struct Seen {
  std::string help_name;
  std::vector<std::string> args;
  std::string out;
  bool force = false;
  std::vector<std::string> sans;
};

// The action keeps the raw pointer, so seen must outlive the application and its runs.
App MakeApp(Seen* seen) {
  App app;
  app.name = "klev";
  Command cert{.name = "certificate", .aliases = {"cert"}};
  cert.flags = {
      {.name = "out"}, {.name = "force", .is_switch = true}, {.name = "san", .multiple = true}};
  cert.action = [seen](Context& ctx) -> base::Error {
    seen->help_name = ctx.command()->help_name;
    seen->args = ctx.Args();
    seen->out = ctx.String("out");
    seen->force = ctx.Bool("force");
    seen->sans = ctx.StringSlice("san");
    return {};
  };
  Command ca{.name = "ca", .short_name = "c"};
  // Copies cert, so its flags and action have to be set before this step.
  ca.subcommands = {cert};
  Command token{.name = "token", .flags = {{.name = "kid", .required = true}}};
  token.action = [](Context&) -> base::Error { return {}; };
  app.commands = {ca, token};
  return app;
}

TEST(AppRunTest, SelectsNestedCommandByAnyNameAndParsesFlags) {
  Seen seen;
  App app = MakeApp(&seen);
  // "c" and "cert" select the nested command; "a.crt" names no subcommand and ends the descent,
  // yet the flags after it are still parsed. After "--", "--not-a-flag" is positional.
  auto err = app.Run({"klev", "c", "cert", "a.crt", "--out=x.pem", "--force", "--san", "a", "-san",
                      "b", "--", "--not-a-flag"});
  ASSERT_FALSE(err) << err.Message();
  // Built from the main names, not from the short name and alias typed.
  EXPECT_EQ(seen.help_name, "klev ca certificate");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"a.crt", "--not-a-flag"}));
  EXPECT_EQ(seen.out, "x.pem");
  EXPECT_TRUE(seen.force);
  EXPECT_EQ(seen.sans, (std::vector<std::string>{"a", "b"}));
}

TEST(AppRunTest, FlagErrors) {
  Seen seen;
  App app = MakeApp(&seen);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"klev", "ca", "cert", "--nope"}, "flag provided but not defined: -nope"},
      {{"klev", "ca", "cert", "--out"}, "flag needs an argument: -out"},
      {{"klev", "token"}, "Required flag \"kid\" not set"},
  };
  for (const auto& c : cases) {
    auto err = app.Run(c.argv);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
  // With its required flag given, the same command runs without error.
  EXPECT_FALSE(app.Run({"klev", "token", "--kid", "1"}));
}

TEST(CategoriesTest, GroupInOrderOfAppearanceAndSkipHidden) {
  std::vector<Command> cmds = {{.name = "a", .category = "x"},
                               {.name = "b"},
                               {.name = "c", .category = "x"},
                               {.name = "d", .hidden = true}};
  auto cats = VisibleCategories(cmds);
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].name, "x");
  ASSERT_EQ(cats[0].commands.size(), 2u);
  EXPECT_EQ(cats[0].commands[1]->name, "c");
  EXPECT_EQ(cats[1].name, "");
  // Both b and the hidden d have an empty category, so a count of one shows that d was skipped.
  EXPECT_EQ(cats[1].commands.size(), 1u);
}

}  // namespace
}  // namespace klev::cliutils::cli
