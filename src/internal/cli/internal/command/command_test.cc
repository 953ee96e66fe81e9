/*
 * Runs small command trees in memory and checks what they record, print and return. Most tests
 * share the Tree fixture, whose run function notes the command path and arguments while help text
 * goes to a string stream. Together they cover parsing, error texts, help layout, the overwriting
 * of secret arguments and the aborts on wrong flag access. Trees keep flag state between runs,
 * which is why cases that must not affect each other build their own.
 */
#include "internal/cli/internal/command/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace klev::command {
namespace {

// The run function captures this, so a Tree has to stay at the address where it was built.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("klev-agent", "The agent");
  Command* start = nullptr;
  std::vector<std::string> ran;  // the command path and arguments of each run
  std::ostringstream out;

  Tree() {
    // Set on the root alone; the subcommands reach it through their parent when they print help.
    root->SetOut(&out);
    start = &root->AddCommand(std::make_unique<Command>(
        "start [flags]", "Start the agent", "", [this](Command& c, const auto& args) {
          std::string r = c.CommandPath();
          for (const auto& a : args) r += " " + a;
          ran.push_back(r);
          return base::Error();
        }));
    auto& f = start->Flags();
    // The backquoted word becomes the value name in help, which the help test looks for.
    f.String("kms", "", "The KMS `uri` to use");
    f.String("pidfile", "/run/klev-agent.pid", "The path to the `file` to read the process ID from.");
    f.Bool("json", false, "Output in JSON format");
    f.StringSlice("contact", {}, "The contact `email` to use in the acme accounts");
    f.Duration("timeout", std::chrono::seconds(30), "How long to wait");
    f.StringToString("label", {}, "Labels");
    f.String("token", "", "The login `token` to use");
    f.String("certificate", "", "The certificate to use for bootstrapping");
    f.String("internal", "", "hidden one");
    f.String("log-dir", "", "Directory path for storing agent logs");
    f.MarkHidden("internal");
    f.MarkDirname("log-dir");
    f.MarkSecret("token");
    // Has to follow the definitions above, as naming an undefined flag aborts.
    start->MarkFlagsMutuallyExclusive({"certificate", "token"});
    // Shares a copy of start's run function; the recorded path still differs, because it comes
    // from the command passed in.
    auto& hidden = root->AddCommand(std::make_unique<Command>("user", "old", "", start->run));
    hidden.hidden = true;
    // Has neither a run function nor subcommands, so extra words reach the error for commands that
    // cannot run.
    root->AddCommand(std::make_unique<Command>("svc", "Manage the service"));
  }
  base::Error Exec(std::vector<std::string> args) { return root->Execute(base::Background(), args); }
};

TEST(CommandTest, ParsesFlagsAndArguments) {
  Tree t;
  ASSERT_TRUE(t.Exec({"start", "--kms", "softkms:", "a", "--json", "--contact=x@y,z@w",
                      "--contact", "q@r", "--timeout=1m30s", "--label", "a=1,b=2", "--", "--json"})
                  .ok());
  ASSERT_EQ(t.ran.size(), 1u);
  // The first "--json" is a flag and leaves the next argument alone; the one after "--" is
  // positional.
  EXPECT_EQ(t.ran[0], "klev-agent start a --json");
  auto& f = t.start->Flags();
  EXPECT_EQ(f.GetString("kms"), "softkms:");
  EXPECT_TRUE(f.GetBool("json"));
  // The first use brings two items and the second appends one, giving three.
  EXPECT_EQ(f.GetStringSlice("contact"), (std::vector<std::string>{"x@y", "z@w", "q@r"}));
  EXPECT_EQ(f.GetDuration("timeout"), std::chrono::seconds(90));
  EXPECT_EQ(f.GetStringToString("label").at("b"), "2");
  EXPECT_TRUE(f.Changed("kms"));
  EXPECT_FALSE(f.Changed("pidfile"));
  EXPECT_EQ(f.GetString("pidfile"), "/run/klev-agent.pid");
  std::vector<std::string> order;
  f.VisitAll([&](Flag& fl) { order.push_back(fl.name); });
  EXPECT_EQ(order.front(), "kms");
  EXPECT_EQ(order[1], "pidfile");
  std::vector<std::string> changed;
  f.Visit([&](Flag& fl) { changed.push_back(fl.name); });
  // Declaration order again: json comes before contact because it was defined first. The untouched
  // pidfile is absent although it has a default.
  EXPECT_EQ(changed, (std::vector<std::string>{"kms", "json", "contact", "timeout", "label"}));
  EXPECT_TRUE(f.Lookup("log-dir")->dirname);
}

TEST(CommandTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"start", "--nope"}, "unknown flag: --nope"},
      {{"start", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"start", "--kms"}, "flag needs an argument: --kms"},
      {{"start", "--json=maybe"},
       "invalid argument \"maybe\" for \"--json\" flag: \"maybe\" is not a boolean (use true or "
       "false)"},
      {{"start", "--timeout", "soon"},
       "invalid argument \"soon\" for \"--timeout\" flag: invalid duration \"soon\": a duration is "
       "a number with a unit, such as \"30s\""},
      {{"start", "--label", "novalue"},
       "invalid argument \"novalue\" for \"--label\" flag: novalue must be formatted as key=value"},
      {{"start", "--token", "t", "--certificate", "c"},
       "if any flags in the group [certificate token] are set none of the others can be; "
       "[certificate token] were all set"},
      {{"svc", "bogus"}, "unknown command \"bogus\" for \"klev-agent svc\""},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, since values and changed marks from one run would carry into the
    // next.
    Tree t;
    base::Error err = t.Exec(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(t.ran.empty()) << "refused before the command runs: " << c.want;
  }
  // One tree for both runs: token is still marked as set in the second, which passes because
  // certificate never was.
  Tree t;
  EXPECT_TRUE(t.Exec({"start", "--token", "t"}).ok());
  // A repeated flag is allowed, and the last value stands.
  EXPECT_TRUE(t.Exec({"start", "--json=false", "--json"}).ok());
}

TEST(CommandTest, HiddenCommandsAndHelp) {
  Tree t;
  // Hidden only affects the listing; the command still runs when named.
  ASSERT_TRUE(t.Exec({"user", "x"}).ok());
  EXPECT_EQ(t.ran, (std::vector<std::string>{"klev-agent user x"}));

  ASSERT_TRUE(t.Exec({"start", "--help"}).ok());
  std::string help = t.out.str();
  // The single entry is from the "user" run above.
  EXPECT_EQ(t.ran.size(), 1u) << "help does not run the command";
  EXPECT_NE(help.find("      --kms uri "), std::string::npos) << help;
  // The backquotes are gone from the description, while the word between them stays.
  EXPECT_NE(help.find("The KMS uri to use\n"), std::string::npos) << help;
  EXPECT_NE(help.find("--pidfile file "), std::string::npos) << help;
  EXPECT_NE(help.find("(default \"/run/klev-agent.pid\")"), std::string::npos) << help;
  EXPECT_NE(help.find("--json "), std::string::npos);
  EXPECT_NE(help.find("--contact email "), std::string::npos);
  EXPECT_NE(help.find("--timeout duration "), std::string::npos);
  EXPECT_NE(help.find("(default 30s)"), std::string::npos);
  EXPECT_NE(help.find("--certificate string "), std::string::npos);
  EXPECT_EQ(help.find("internal"), std::string::npos) << "hidden flag";
  EXPECT_LT(help.find("--kms"), help.find("--pidfile")) << "declaration order";

  // Empties the stream so that the next text holds the root's help alone.
  t.out.str("");
  // With no arguments the root is selected, and having no run function it prints its help and
  // succeeds.
  ASSERT_TRUE(t.Exec({}).ok());
  std::string root = t.out.str();
  // The name column is 5 wide plus 3 blanks, so "svc" gets 5 blanks.
  EXPECT_NE(root.find("Available Commands:\n  start   Start the agent\n  svc     Manage the service\n"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("user"), std::string::npos);
}

TEST(CommandTest, UseLineNamesFlagsOnce) {
  struct Case {
    std::string use;
    bool flags;
    std::string want;
  } cases[] = {
      {"collect [flags] [OUTPUT_FILE]", true, "Usage:\n  klev-agent collect [flags] [OUTPUT_FILE]\n"},
      {"start [flags]", true, "Usage:\n  klev-agent start [flags]\n"},
      {"token [SUBJECT]", true, "Usage:\n  klev-agent token [SUBJECT] [flags]\n"},
      {"version", false, "Usage:\n  klev-agent version\n"},
  };
  for (const auto& c : cases) {
    Command root("klev-agent", "The agent");
    std::ostringstream out;
    root.SetOut(&out);
    auto& sub = root.AddCommand(std::make_unique<Command>(
        c.use, "Short", "", [](Command&, const auto&) { return base::Error(); }));
    // The version case defines no flags, so its use line must stay without the " [flags]" suffix.
    if (c.flags) sub.Flags().String("log-dir", "", "Directory");
    ASSERT_TRUE(root.Execute(base::Background(), {sub.Name(), "--help"}).ok()) << c.use;
    std::string help = out.str();
    EXPECT_NE(help.find(c.want), std::string::npos) << c.use << "\n" << help;
    // No match is fine for the version case; in the others a second match would mean the suffix
    // was added to a use line that already had it.
    size_t first = help.find("[flags]");
    if (first != std::string::npos) {
      EXPECT_EQ(help.find("[flags]", first + 1), std::string::npos) << c.use << "\n" << help;
    }
  }
}

TEST(CommandTest, OneEmptyLineAfterTheExamples) {
  // Zero, one and two trailing line breaks must all give the same output.
  for (std::string example : {"  klev-agent start", "  klev-agent start\n", "  klev-agent start\n\n"}) {
    Tree t;
    t.start->example = example;
    ASSERT_TRUE(t.Exec({"start", "--help"}).ok());
    EXPECT_NE(t.out.str().find("\nExamples:\n  klev-agent start\n\nFlags:\n"), std::string::npos)
        << t.out.str();
  }
}

TEST(CommandTest, SecretValuesLeaveTheArgumentMemory) {
  Tree t;
  std::string a0 = "klev-agent", a1 = "start", a2 = "--token", a3 = "s3cret", a4 = "--token=other",
              a5 = "--kms=plain";
  // The strings own writable memory that Execute changes in place, so they must outlive the call.
  // The closing null pointer is not part of the count of 6.
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  ASSERT_TRUE(t.root->Execute(base::Background(), 6, argv).ok());
  // The second token replaces the first, and the stored value is a copy that the overwrite does
  // not reach.
  EXPECT_EQ(t.start->Flags().GetString("token"), "other");
  // A separate value is overwritten in full, six characters here; with "=" only the part after the
  // sign is, and a flag not marked secret is left alone.
  EXPECT_STREQ(argv[3], "xxxxxx");
  EXPECT_STREQ(argv[4], "--token=xxxxx");
  EXPECT_STREQ(argv[5], "--kms=plain");

  // The token is accepted first and the next flag's value is refused, so Execute returns from the
  // middle of parsing.
  Tree bad;
  std::string b3 = "--json=nope";
  std::string s = "--token=abc";
  char* argv2[] = {a0.data(), a1.data(), s.data(), b3.data(), nullptr};
  base::Error err = bad.root->Execute(base::Background(), 4, argv2);
  ASSERT_TRUE(err);
}

TEST(CommandDeathTest, ReadingAnUndefinedOrMistypedFlagAborts) {
  Tree t;
  // The death checks run the statement in a child process and match its error output, so the abort
  // does not end the test program.
  EXPECT_DEATH(t.start->Flags().GetString("nope"), "not defined: nope");
  // The flag exists but holds a string, so the cast in Typed fails and the message names both
  // types.
  EXPECT_DEATH(t.start->Flags().GetBool("kms"), "has type string, not bool");
}

}  // namespace
}  // namespace klev::command
