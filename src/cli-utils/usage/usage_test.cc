#include "cli-utils/usage/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"

namespace klev::cliutils::usage {
namespace {

cli::App SampleApp(std::ostream* out) {
  cli::App app;
  app.name = "klev";
  app.usage = "plumbing for distributed systems";
  app.writer = out;
  cli::Command cert;
  cert.name = "certificate";
  cert.aliases = {"cert"};
  cert.usage = "create a certificate";
  cert.args_usage = "<subject> <crt-file>";
  cert.description = "**klev ca certificate** asks the CA for a certificate.";
  cert.flags = {{.name = "san", .usage = "A subject alternative name.", .multiple = true},
                {.name = "force", .usage = "Overwrite files.", .is_switch = true},
                {.name = "hidden", .hidden = true}};
  cli::Command root{.name = "root", .usage = "download the root certificate"};
  cli::Command ca{.name = "ca", .short_name = "c", .usage = "manage the CA"};
  ca.subcommands = {cert, root};
  app.commands = {ca, HelpCommand()};
  return app;
}

TEST(HelpActionTest, UnknownTopicExitsWithCode3) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  auto err = app.Run({"klev", "help", "ca", "nope"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No help topic for 'klev ca nope'");
  auto* exit = base::As<cli::ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), 3);
}

TEST(HelpActionTest, CommandFoundByAliases) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  ASSERT_FALSE(app.Run({"klev", "h", "c", "cert"}));
  EXPECT_EQ(out.str(),
            "## Name\n"
            "**klev c cert** -- create a certificate\n"
            "\n"
            "## Usage\n"
            "**klev c cert** [options] `subject` `crt-file`\n"
            "\n"
            "## Description\n"
            "**klev ca certificate** asks the CA for a certificate.\n"
            "\n"
            "## Options\n"
            "\n"
            "   **--san**=`value`\n"
            "      A subject alternative name. (Optional) (Multiple can be specified)\n"
            "\n"
            "   **--force**\n"
            "      Overwrite files. (Optional)\n"
            "\n");
}

TEST(HelpActionTest, GroupAndApplication) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  ASSERT_FALSE(app.Run({"klev", "help", "ca"}));
  const std::string group = out.str();
  EXPECT_EQ(group.rfind("## Name\n**klev ca** -- manage the CA\n", 0), 0u);
  EXPECT_NE(group.find("**klev ca** `command` [arguments]"), std::string::npos);
  EXPECT_NE(group.find("| **[certificate, cert](certificate/)** | create a certificate |"),
            std::string::npos);

  std::ostringstream top;
  app.writer = &top;
  ASSERT_FALSE(app.Run({"klev", "help"}));
  EXPECT_NE(top.str().find("**klev** `command` [arguments]"), std::string::npos);
  EXPECT_NE(top.str().find("| **[ca, c](ca/)** | manage the CA |"), std::string::npos);
  EXPECT_NE(top.str().find("| **[help, h](help/)** |"), std::string::npos);
}

TEST(HelpActionTest, HTMLIsRefused) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  auto err = app.Run({"klev", "help", "--html", "/tmp/x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "HTML help is not available in this build; use --markdown");
}

TEST(ConvertMarkdownTest, Cases) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"'''\n$ klev ca\n'''", "```shell\n$ klev ca\n```"},
      {"'''raw\nklev <x>\n'''", "```raw\nklev <x>\n```"},
      {"use <file> now", "use `file` now"},
      {"keep \\<file\\> as is", "keep <file> as is"},
      {"'''\n**bold** *one\n'''", "```shell\nbold *one\n```"},
      {"a\\\\b a\\ b a\\b", "a\\b a\\ b ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertMarkdown(c.raw), c.want) << c.raw;
}

TEST(MoveOptionsTest, OptionsGoBelowTheFirstSectionThatExists) {
  EXPECT_EQ(MoveOptions("## NAME\nn\n## OPTIONS\no\n## DESCRIPTION\nd\n## EXAMPLES\ne\n"),
            "## NAME\nn\n## DESCRIPTION\nd\n## OPTIONS\no\n## EXAMPLES\ne\n");
  EXPECT_EQ(MoveOptions("## NAME\nn\n## OPTIONS\no\n## USAGE\nu\n"),
            "## NAME\nn\n## USAGE\nu\n## OPTIONS\no\n");
  EXPECT_EQ(MoveOptions("## OPTIONS\no\n## OTHER\nx\n"), "## OTHER\nx\n## OPTIONS\no\n");
  // No options section: nothing moves.
  const std::string page = "## NAME\nn\n## USAGE\nu\n";
  EXPECT_EQ(MoveOptions(page), page);
}

TEST(FixHeadingsTest, Cases) {
  EXPECT_EQ(FixHeadings("## OPTIONS\n## POSITIONAL ARGUMENTS"),
            "## Options\n## Positional arguments");
  EXPECT_EQ(FixHeadings(":  a definition"), "a definition");
  EXPECT_EQ(FixHeadings("  **--force**  \n:  overwrite files\nnext"),
            "- **--force**: overwrite files\nnext");
  EXPECT_EQ(FixHeadings("plain\n"), "plain\n");
}

TEST(FrontMatterTest, Layout) {
  EXPECT_EQ(FrontMatter("klev ca", "klev", {"certificate", "root"}),
            "---\nlayout: auto-doc\ncategory: reference\ntitle: klev ca\nmenu:\n  docs:\n"
            "    parent: klev\n    children:\n      - certificate\n      - root\n---\n\n");
  EXPECT_EQ(FrontMatter("klev", "", {}),
            "---\nlayout: auto-doc\ncategory: reference\ntitle: klev\nmenu:\n  docs:\n---\n\n");
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-usage-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ExportTest, MarkdownTree) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  ASSERT_FALSE(app.Run({"klev", "help", "--markdown", (dir_ / "docs/").string()}));

  auto top = base::ReadFile(dir_ / "docs/README.mdx");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->rfind(FrontMatter("klev", "", {"ca", "help"}) + "## Name\n", 0), 0u);
  auto group = base::ReadFile(dir_ / "docs/ca/README.mdx");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->rfind(FrontMatter("klev ca", "klev", {"certificate", "root"}), 0), 0u);
  auto cert = base::ReadFile(dir_ / "docs/ca/certificate/README.mdx");
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(cert->rfind(FrontMatter("klev ca certificate", "klev ca", {}) +
                            "## Name\n**klev ca certificate** -- create a certificate\n",
                        0),
            0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "docs/ca/root/README.mdx"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "docs/help/README.mdx"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "docs/ca").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  EXPECT_TRUE(out.str().empty());
}

TEST_F(ExportTest, FileFailureEndsTheExport) {
  // A file where the command's folder should be.
  std::ofstream(dir_ / "ca") << "in the way";
  std::ostringstream out;
  auto err = MarkdownExport(SampleApp(&out), dir_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + (dir_ / "ca/README.mdx").string() + " failed: not a directory");
  // The pages before the failure stay.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "README.mdx"));
}

}  // namespace
}  // namespace klev::cliutils::usage
