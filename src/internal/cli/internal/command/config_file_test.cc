/*
 * Tests the configuration file from its text to the flags it sets. The fixture gives each test a
 * temporary folder and a small command whose pre-run hook is BindConfig, so most cases run Execute
 * with --config and then inspect the flags. The default search is tested through ReadConfigAt with
 * a base inside that folder, which keeps the machine's real configuration out of it. The
 * ConfigValueTest cases need no files and call ParseConfig directly.
 */
#include "internal/cli/internal/command/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/cli/internal/command/toolkit.h"

namespace klev::command {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/config-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready for --config. The mode is set by chmod afterwards because the
  // umask would filter it at creation: under umask 022 a file meant to be 0666 would come out as
  // 0644 and the refusal cases would not be exercised.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is on file
    // before the mode changes.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A start-like command whose pre-run hook binds the file.
  std::unique_ptr<Command> Start() {
    // The runner does nothing, so an error from Execute comes from parsing the flags or from the
    // hook.
    auto cmd = New("start", "Start the agent", "", [](Command&, const std::vector<std::string>&) {
      return base::Error();
    });
    // One flag for each way of binding: plain text, duration, list, map and boolean. The defaults
    // differ from the values in the test files, so a flag the hook missed is noticed.
    auto& f = cmd->Flags();
    f.String("config", "", "The configuration `file`.");
    f.String("kms", "default", "The KMS `uri`.");
    f.String("team", "", "The team.");
    f.Duration("timeout", std::chrono::seconds(30), "How long.");
    f.StringSlice("contact", {"def@x"}, "Contacts.");
    f.StringToString("label", {}, "Labels.");
    f.Bool("json", false, "JSON.");
    f.String("token", "", "A secret.");
    f.MarkSecret("token");
    cmd->preRun = BindConfig;
    return cmd;
  }

  std::string dir_;
};

// Each case holds the same settings in another format and must give the same flags. "KMS" in
// capitals checks that case is ignored, and "unknown" checks that a key without a flag is no
// error. The dotenv case has no lists or maps, so it passes "a@x,b@x" and "k=v,z=1" as text.
TEST_F(ConfigFileTest, EveryDecodedFormatFillsUnsetFlags) {
  struct Case {
    std::string name, content;
  } cases[] = {
      {"agent.json",
       R"({"KMS": "file-kms", "team": "t1", "timeout": "1m", "contact": ["a@x", "b@x"],
           "label": {"k": "v", "z": "1"}, "json": true, "unknown": 5})"},
      {"agent.yaml",
       "KMS: file-kms\nteam: t1\ntimeout: 1m\ncontact:\n  - a@x\n  - b@x\nlabel:\n  k: v\n  z: 1\n"
       "json: true\nunknown: [1, 2]\n"},
      {"agent.toml",
       "KMS = \"file-kms\"\nteam = \"t1\"\ntimeout = \"1m\"\ncontact = [\"a@x\", \"b@x\"]\n"
       "json = true\nunknown = 3\n[label]\nk = \"v\"\nz = 1\n"},
      {"agent.env",
       "# comment\nexport KMS=file-kms\nteam=\"t1\"\ntimeout='1m'\ncontact=a@x,b@x\nlabel=k=v,z=1\n"
       "json=true\nunknown=x\n"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.name, c.content);
    auto cmd = Start();
    // The command line wins over the file.
    base::Error err = cmd->Execute(base::Background(), {"--config", path, "--team", "cli"});
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
    auto& f = cmd->Flags();
    EXPECT_EQ(f.GetString("kms"), "file-kms") << c.name;
    EXPECT_EQ(f.GetString("team"), "cli") << c.name;
    EXPECT_EQ(f.GetDuration("timeout"), std::chrono::minutes(1)) << c.name;
    // The default "def@x" must be gone: values from the file replace it and are not added to it.
    EXPECT_EQ(f.GetStringSlice("contact"), (std::vector<std::string>{"a@x", "b@x"})) << c.name;
    EXPECT_EQ(f.GetStringToString("label"),
              (std::map<std::string, std::string>{{"k", "v"}, {"z", "1"}}))
        << c.name;
    EXPECT_TRUE(f.GetBool("json")) << c.name;
    // A flag filled from the file counts as changed, as if it had been typed.
    EXPECT_TRUE(f.Changed("kms")) << c.name;
  }
}

// A text flag takes a list or map as its printed form. The file has x before a, but entries are
// kept sorted, so "a:2" comes first.
TEST_F(ConfigFileTest, ListForATextFlagKeepsItsDefaultText) {
  auto cmd = Start();
  ASSERT_TRUE(cmd->Execute(base::Background(),
                           {"--config", Write("a.yaml", "kms: [a, b]\nteam: {x: 1, a: 2}\n")})
                  .ok());
  EXPECT_EQ(cmd->Flags().GetString("kms"), "[a b]");
  EXPECT_EQ(cmd->Flags().GetString("team"), "map[a:2 x:1]");
}

TEST_F(ConfigFileTest, BadValueFailsWithTheLastFlagError) {
  auto cmd = Start();
  // Both "soon" and "maybe" are invalid. The error for json is expected because that flag is
  // visited after timeout and the last failure is returned.
  std::string path = Write("a.json", R"({"timeout": "soon", "kms": "k", "json": "maybe"})");
  base::Error err = cmd->Execute(base::Background(), {"--config", path});
  EXPECT_EQ(err.Message(),
            "invalid argument \"maybe\" for \"--json\" flag: \"maybe\" is not a boolean (use true "
            "or false)");
  EXPECT_EQ(cmd->Flags().GetString("kms"), "k") << "later flags are still set";

}

// Runs each file through the command and compares the start of the error. A missing file succeeds
// with a listed extension, but "missing.xyz" fails because the extension of a named file is
// checked before it is opened.
TEST_F(ConfigFileTest, FileErrors) {
  struct Case {
    std::string file;  // relative to the folder
    std::string content;
    mode_t mode;
    bool create;
    std::string err;  // empty: success, with no flag changed
  } cases[] = {
      {"missing.json", "", 0600, false, ""},
      {"missing.xyz", "", 0600, false, "Unsupported Config Type \"xyz\""},
      {"noext", "", 0600, false, "Unsupported Config Type \"\""},
      {"a.ini", "kms=x\n", 0600, true, "While parsing config: ini files are not supported"},
      {"a.hcl", "kms = 1\n", 0600, true, "While parsing config: hcl files are not supported"},
      {"a.json", "{\"kms\": ", 0600, true,
       "While parsing config: json: parse error at line 1, column 9: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"b.json", "[1]", 0600, true, "While parsing config: json: the file does not hold an object"},
      {"a.yaml", "kms: [a\n", 0600, true, "While parsing config: "},
      {"a.toml", "kms = \n", 0600, true, "While parsing config: "},
      {"a.env", "just words\n", 0600, true, "While parsing config: dotenv: line 1: missing \"=\""},
      {"open.json", "{\"kms\": \"evil\"}", 0666, true, "refusing configuration file "},
      {"group.json", "{\"kms\": \"evil\"}", 0620, true, "refusing configuration file "},
  };
  for (const auto& c : cases) {
    std::string path = c.create ? Write(c.file, c.content, c.mode) : dir_ + "/" + c.file;
    auto cmd = Start();
    base::Error err = cmd->Execute(base::Background(), {"--config", path});
    // A file that does not parse is named before what is wrong in it.
    std::string want = c.err.starts_with("While parsing config")
                           ? "configuration file \"" + path + "\": " + c.err
                           : c.err;
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.file << ": " << err.Message();
    } else {
      // Compares just the leading part, since the YAML and TOML cases end in the library's own
      // wording and the refusals go on with the path.
      EXPECT_EQ(err.Message().substr(0, want.size()), want) << c.file << ": " << err.Message();
    }
    // Holds for the successful case too: the one file that gives no error does not exist, so the
    // default stays.
    EXPECT_EQ(cmd->Flags().GetString("kms"), "default") << c.file;
  }
}

TEST_F(ConfigFileTest, DefaultSearchTakesTheFirstExtension) {
  std::string base = dir_ + "/agent";
  // With no file present the search succeeds and gives a reader with an empty path.
  auto none = ReadConfigAt("", base);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->path(), "");
  Write("agent.env", "kms=from-env\n");
  Write("agent.yml", "kms: from-yml\n");
  // Both agent.env and agent.yml exist now; "yml" stands earlier in ConfigExtensions, so it is
  // taken whatever order the files were written in.
  auto r = ReadConfigAt("", base);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->path(), base + ".yml");
  EXPECT_EQ(r->Get("KMS")->text, "from-yml");
  EXPECT_EQ(r->file_mode(), 0600u);
  // "json" is first in the list, so adding this file changes the outcome of the same search.
  Write("agent.json", "{\"kms\": \"from-json\"}");
  EXPECT_EQ(ReadConfigAt("", base)->path(), base + ".json");
  // A named file wins over the search.
  EXPECT_EQ(ReadConfigAt(base + ".env", base)->Get("kms")->text, "from-env");
}

// Checks the text a flag would receive. 1e7 has exponent 7, past the limit for fixed notation, and
// gives "1e+07"; 0.25 has exponent -1 and stays fixed. The "a.b" cases go through nested maps,
// once with capitals in the file.
TEST(ConfigValueTest, DefaultTextForms) {
  struct Case {
    std::string type, content, key, text;
  } cases[] = {
      {"json", R"({"a": 10, "b": 1.5, "c": 1e7, "d": false, "e": [1, "x", [2]]})", "a", "10"},
      {"json", R"({"b": 1.5})", "b", "1.5"},
      {"json", R"({"c": 1e7})", "c", "1e+07"},
      {"json", R"({"d": false})", "d", "false"},
      {"json", R"({"e": [1, "x", [2]]})", "e", "[1 x [2]]"},
      {"toml", "a = 10\nb = 0.25\nd = 1979-05-27\n", "b", "0.25"},
      {"toml", "d = 1979-05-27\n", "d", "1979-05-27"},
      {"yaml", "a:\n  b: 2\n", "a.b", "2"},
      {"json", R"({"A": {"B": "x"}})", "a.b", "x"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.type, c.content);
    ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().Message();
    ASSERT_NE(r->Get(c.key), nullptr) << c.content;
    EXPECT_EQ(r->Get(c.key)->Format(), c.text) << c.content;
  }
}

TEST(ConfigValueTest, HostileInputFailsCleanly) {
  // 100 nested lists go past kMaxDepth, which is 64, although the brackets balance and the JSON
  // itself is valid.
  std::string deep(100, '[');
  EXPECT_FALSE(ParseConfig("json", "{\"a\": " + deep + std::string(100, ']') + "}").ok());
  // Aliases that name each other grow exponentially when expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line repeats the one before it nine times. Line a expands to 11 values counting the list
  // itself, b to 1 + 9 * 11 = 100, c to 901, d to 8110, e to 72991 and f to 656920, far over
  // kMaxValues. The nesting stays shallow, so the count is the limit that is met.
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  auto r = ParseConfig("yaml", bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "While parsing config: too many values");
  // A list used as a map key is refused, as is the quoted dotenv value below that is never closed.
  EXPECT_FALSE(ParseConfig("yaml", "? [a]\n: b\n").ok());
  EXPECT_FALSE(ParseConfig("env", "a=\"open\n").ok());
}

}  // namespace
}  // namespace klev::command
