/*
 * Checks command-line help in three forms: text written to a stream, trees of Markdown or HTML
 * files on disk, and pages served over HTTP. SampleApp builds the small command tree that the
 * application-level tests share, and its names and flags reappear literally in the expected
 * output, so a change there breaks assertions far away. Exported and served HTML goes through
 * ReadPage to an outside parser, which reports the structure to compare. Errors convert to true in
 * a condition, hence ASSERT_FALSE around calls that must succeed. Fixtures own the temporary
 * folders and one running server, and release them when an assertion ends a test early.
 */
#include "cli-utils/usage/usage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/testenv/paths.h"

namespace klev::cliutils::usage {
namespace {

// The app keeps the raw pointer, so the stream must outlive the app and any server or export that
// runs it.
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
  // One flag of each kind: a repeatable one that takes a value, a switch without one, and a hidden
  // one. No expected page mentions the hidden flag, so the full-text comparisons fail if it leaks
  // out.
  cert.flags = {{.name = "san", .usage = "A subject alternative name.", .multiple = true},
                {.name = "force", .usage = "Overwrite files.", .is_switch = true},
                {.name = "hidden", .hidden = true}};
  cli::Command root{.name = "root", .usage = "download the root certificate"};
  cli::Command ca{.name = "ca", .short_name = "c", .usage = "manage the CA"};
  // The lists copy their elements, so cert and root must be complete before this line and ca
  // before the next.
  ca.subcommands = {cert, root};
  app.commands = {ca, HelpCommand()};
  return app;
}

TEST(HelpActionTest, UnknownTopicExitsWithCode3) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  // The first word resolves and the second does not, which shows that the message names the whole
  // path asked for, not just the part that failed.
  auto err = app.Run({"klev", "help", "ca", "nope"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No help topic for 'klev ca nope'");
  // The exit code is not part of the plain error, so it has to be extracted by type. The null
  // check is fatal because the next line dereferences the result.
  auto* exit = base::As<cli::ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), 3);
}

TEST(HelpActionTest, CommandFoundByAliases) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  // All three words are alternative names: h for help, c for ca, cert for certificate. The page
  // heading repeats the words as typed, "klev c cert", while the description keeps its own literal
  // "klev ca certificate".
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
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used throughout these tests.
  EXPECT_EQ(group.rfind("## Name\n**klev ca** -- manage the CA\n", 0), 0u);
  EXPECT_NE(group.find("**klev ca** `command` [arguments]"), std::string::npos);
  // The label lists the main name and then the alias, but the link uses the main name alone, which
  // is also the folder name in the exported trees.
  EXPECT_NE(group.find("| **[certificate, cert](certificate/)** | create a certificate |"),
            std::string::npos);

  std::ostringstream top;
  // A fresh stream keeps the application page apart from the group page already written to the
  // first one.
  app.writer = &top;
  ASSERT_FALSE(app.Run({"klev", "help"}));
  EXPECT_NE(top.str().find("**klev** `command` [arguments]"), std::string::npos);
  EXPECT_NE(top.str().find("| **[ca, c](ca/)** | manage the CA |"), std::string::npos);
  EXPECT_NE(top.str().find("| **[help, h](help/)** |"), std::string::npos);
}

// Runs a shell command line; its standard output.
std::string Sh(const std::string& command, int* code = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // When popen fails the caller's code is left untouched, so callers set it to a failing value
  // first, as ReadPage does with -1.
  if (!p) return out;
  char buf[4096];
  // Reads to the end before pclose, so the command is never cut off while still writing. Appending
  // by count keeps NUL bytes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and is reported as -1, which cannot be mistaken
  // for a real status of 0 to 255.
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The text must not contain a single quote, which would close the quoting early. Everything else,
// such as spaces or $, reaches the command unchanged.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// What Python's HTML parser reads in a page given as a shell command's
// output.
nlohmann::json ReadPage(const std::string& producer) {
  // A shell pipeline reports the status of its last command, so code tells how the Python checker
  // ended, not whether the producer worked. A producer that fails shows up as missing content in
  // the checker's answer.
  int code = -1;
  std::string out =
      Sh(producer + " | python3 " + Quote((std::string(KLEV_SOURCE_DIR) + "/src/cli-utils/usage/htmlcheck.py")),
         &code);
  EXPECT_EQ(code, 0) << producer << "\n" << out;
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, so the test
  // can print the raw output instead of ending in a throw.
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

TEST(HelpActionTest, HTTPNeedsAnAddress) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  // An empty value is given explicitly. It must be refused as if the flag were missing, with
  // neither a page nor an announcement written.
  auto err = app.Run({"klev", "help", "--http", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "'klev help' requires the '--http' flag");
  EXPECT_EQ(out.str(), "");
}

TEST(MarkdownToHTMLTest, Cases) {
  struct Case {
    std::string markdown, want;
  } cases[] = {
      {"## Name\n**klev** -- x", "<h2>Name</h2>\n<p><strong>klev</strong> -- x</p>\n"},
      {"| Name | Usage |\n|---|---|\n| **[ca](ca/)** | manage |\n",
       "<table>\n<thead>\n<tr>\n<th>Name</th>\n<th>Usage</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td><strong><a href=\"ca/\">ca</a></strong></td>\n<td>manage</td>\n</tr>\n</tbody>\n"
       "</table>\n"},
      {"```shell\n$ klev help <x>\n```", "<pre><code class=\"language-shell\">$ klev help &lt;x&gt;\n</code></pre>\n"},
      // Markup in a help text stays out of the page.
      {"a <script>alert(1)</script> b", "<p>a <!-- raw HTML omitted -->alert(1)<!-- raw HTML omitted --> b</p>\n"},
  };
  // Whole strings are compared, so the line breaks between block elements count too. The input is
  // streamed to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(MarkdownToHTML(c.markdown), c.want) << c.markdown;
}

TEST(PageSectionsTest, FirstSectionHoldsTheOthers) {
  // The text before the first heading is dropped. "Name" becomes the only top-level section, and
  // the later headings, though of the same level, are placed inside it.
  auto sections = PageSections("klev x", "intro\n\n## Name\n**klev x** -- does x\n\n"
                                         "## Usage\none two\n\nthree\n\n## Empty\n");
  ASSERT_EQ(sections.size(), 1u);
  const Section& name = sections[0];
  EXPECT_EQ(name.command, "klev x");
  EXPECT_EQ(name.name, "Name");
  EXPECT_EQ(name.text, "klev x -- does x");
  // Words are runs between spaces, counted once the bold marks are gone: klev, x, --, does, x. The
  // dashes count as a word.
  EXPECT_EQ(name.words, 5);
  EXPECT_EQ(name.lines, 1);
  ASSERT_EQ(name.sections.size(), 2u);
  EXPECT_EQ(name.sections[0].name, "Usage");
  // The line break and the paragraph break both collapse to a single space, so "one two", a blank
  // line and "three" become one line.
  EXPECT_EQ(name.sections[0].text, "one two three");
  EXPECT_EQ(name.sections[1].name, "Empty");
  EXPECT_EQ(name.sections[1].text, "");
  EXPECT_TRUE(PageSections("klev x", "no headings").empty());
}

// A bare ''' fence gets the language shell, while a named one keeps its name. Shell blocks lose
// paired ** but keep a lone *, and angle brackets in the raw block stay. In the last case, undoing
// the C++ escapes, a double backslash becomes one, a backslash before a space stays, and one
// before a letter goes.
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
  // Description is preferred over usage: options skip past the description here and land before
  // the examples. The next case has no description, so they go below usage; the third has neither,
  // and they end up after the one other section.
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
  // Only the first letter of the heading stays a capital, so "POSITIONAL ARGUMENTS" becomes
  // "Positional arguments".
  EXPECT_EQ(FixHeadings("## OPTIONS\n## POSITIONAL ARGUMENTS"),
            "## Options\n## Positional arguments");
  EXPECT_EQ(FixHeadings(":  a definition"), "a definition");
  // A bold term followed by a line that starts with a colon is joined into one list item. The
  // spaces around the term go, and the line after the definition is untouched.
  EXPECT_EQ(FixHeadings("  **--force**  \n:  overwrite files\nnext"),
            "- **--force**: overwrite files\nnext");
  EXPECT_EQ(FixHeadings("plain\n"), "plain\n");
}

TEST(FrontMatterTest, Layout) {
  EXPECT_EQ(FrontMatter("klev ca", "klev", {"certificate", "root"}),
            "---\nlayout: auto-doc\ncategory: reference\ntitle: klev ca\nmenu:\n  docs:\n"
            "    parent: klev\n    children:\n      - certificate\n      - root\n---\n\n");
  // An empty parent and an empty child list leave their keys out altogether, while the menu and
  // docs lines stay. The trailing blank line lets the page text follow directly.
  EXPECT_EQ(FrontMatter("klev", "", {}),
            "---\nlayout: auto-doc\ncategory: reference\ntitle: klev\nmenu:\n  docs:\n---\n\n");
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and tmpl holds
    // the real name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-usage-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the folder exists, because gtest runs TearDown even after a failed SetUp and
    // it deletes whatever dir_ names.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ExportTest, MarkdownTree) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  // The docs folder does not exist yet, so the export has to create it as well as the command
  // folders. The trailing slash must not alter the paths.
  ASSERT_FALSE(app.Run({"klev", "help", "--markdown", (dir_ / "docs/").string()}));

  auto top = base::ReadFile(dir_ / "docs/README.mdx");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->rfind(FrontMatter("klev", "", {"ca", "help"}) + "## Name\n", 0), 0u);
  auto group = base::ReadFile(dir_ / "docs/ca/README.mdx");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->rfind(FrontMatter("klev ca", "klev", {"certificate", "root"}), 0), 0u);
  auto cert = base::ReadFile(dir_ / "docs/ca/certificate/README.mdx");
  ASSERT_TRUE(cert.ok());
  // A page's parent is the full name of the command above it, "klev ca", whereas children are
  // listed by their short last names.
  EXPECT_EQ(cert->rfind(FrontMatter("klev ca certificate", "klev ca", {}) +
                            "## Name\n**klev ca certificate** -- create a certificate\n",
                        0),
            0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "docs/ca/root/README.mdx"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "docs/help/README.mdx"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "docs/ca").c_str(), &st), 0);
  // Masking group and other write bits makes the check hold under common umasks: a folder of mode
  // 0775 and one of 0755 both compare as 0755.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  EXPECT_TRUE(out.str().empty());
}

TEST_F(ExportTest, FileFailureEndsTheExport) {
  // A file where the command's folder should be.
  std::ofstream(dir_ / "ca") << "in the way";
  std::ostringstream out;
  // Opening ca/README.mdx must fail because ca is a plain file. The application page comes first
  // in the export, so it is already on disk by then.
  auto err = MarkdownExport(SampleApp(&out), dir_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + (dir_ / "ca/README.mdx").string() + " failed: not a directory");
  // The pages before the failure stay.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "README.mdx"));
}

TEST_F(ExportTest, HTMLTreeReadByAnHTMLParserAndItsReport) {
  std::ostringstream out;
  cli::App app = SampleApp(&out);
  // The "/./" in the target must be tolerated, and --report adds report.json next to the pages.
  ASSERT_FALSE(app.Run({"klev", "help", "--html", (dir_ / "html/./").string(), "--report"}));
  EXPECT_TRUE(out.str().empty());

  struct Page {
    std::string file;
    std::vector<std::string> headings;
    std::vector<std::string> links;
  } pages[] = {
      {"index.html", {"Name", "Usage", "Commands"}, {"ca/", "help/"}},
      {"ca/index.html", {"Name", "Usage", "Commands"}, {"certificate/", "root/"}},
      {"ca/certificate/index.html", {"Name", "Usage", "Description", "Options"}, {}},
      {"ca/root/index.html", {"Name", "Usage"}, {}},
      {"help/index.html", {"Name", "Usage", "Description", "Options", "Examples"}, {}},
  };
  for (const auto& p : pages) {
    auto page = ReadPage("cat " + Quote((dir_ / "html" / p.file).string()));
    EXPECT_EQ(page["faults"], nlohmann::json::array()) << p.file;
    EXPECT_EQ(page["title"], "klev command line documentation") << p.file;
    // A braced list of pairs that begin with strings becomes a JSON object, not an array. The path
    // is absolute, so one stylesheet serves pages at any depth.
    EXPECT_EQ(page["stylesheet"], (nlohmann::json{{"href", "/style.css"}, {"type", "text/css"}}));
    EXPECT_EQ(page["div_class"], "wrapper markdown-body command") << p.file;
    EXPECT_EQ(page["h2"], p.headings) << p.file;
    EXPECT_EQ(page["links"], p.links) << p.file;
  }
  // The certificate page: its help name, its argument usage as code, the
  // options below the description.
  auto cert = ReadPage("cat " + Quote((dir_ / "html/ca/certificate/index.html").string()));
  const std::string text = cert["text"];
  EXPECT_NE(text.find("klev ca certificate -- create a certificate"), std::string::npos) << text;
  EXPECT_NE(text.find("klev ca certificate [options] subject crt-file"), std::string::npos)
      << text;
  // Options are not laid out as a table, so this page has no rows. The application page has 3: the
  // header, ca and help.
  EXPECT_EQ(cert["rows"], 0);
  EXPECT_EQ(ReadPage("cat " + Quote((dir_ / "html/index.html").string()))["rows"], 3);

  auto css = base::ReadFile(dir_ / "html/style.css");
  ASSERT_TRUE(css.ok());
  EXPECT_EQ(*css, StyleSheet());

  // The report: one entry a page, in the order written, each page's later
  // sections under its first.
  auto raw = base::ReadFile(dir_ / "html/report.json");
  ASSERT_TRUE(raw.ok());
  // Checked on the raw text because parsing loses the indentation and the order of the keys.
  EXPECT_EQ(raw->rfind("{\n  \"report\": [\n    {\n      \"command\": \"klev\",", 0), 0u) << *raw;
  // auto copies the array out of the temporary document, which is gone after this statement.
  auto report = nlohmann::json::parse(*raw)["report"];
  std::vector<std::string> commands;
  for (const auto& r : report) commands.push_back(r["command"]);
  // A command comes before its subcommands, and the whole ca branch before help. This order makes
  // report[2] below the certificate page.
  EXPECT_EQ(commands, (std::vector<std::string>{"klev", "klev ca", "klev ca certificate",
                                                "klev ca root", "klev help"}));
  const auto& topic = report[2];
  // A section without children has null, not an empty array. Lines are newlines plus one: the
  // options text contains two newlines and so counts 3 lines.
  EXPECT_EQ(topic, nlohmann::json::parse(R"json({
    "command": "klev ca certificate", "name": "Name",
    "text": "klev ca certificate -- create a certificate", "words": 7, "lines": 1,
    "sections": [
      {"command": "klev ca certificate", "name": "Usage",
       "text": "klev ca certificate [options] subject crt-file", "words": 6, "lines": 1,
       "sections": null},
      {"command": "klev ca certificate", "name": "Description",
       "text": "klev ca certificate asks the CA for a certificate.", "words": 9, "lines": 1,
       "sections": null},
      {"command": "klev ca certificate", "name": "Options",
       "text": "--san=value\nA subject alternative name. (Optional) (Multiple can be specified) --force\nOverwrite files. (Optional)",
       "words": 14, "lines": 3, "sections": null}
    ]})json"))
      << topic.dump(2);
}

TEST_F(ExportTest, HTMLFileFailureEndsTheExport) {
  // The temporary stream is destroyed at the end of this statement, so the blocking file is closed
  // before the export starts.
  std::ofstream(dir_ / "ca") << "in the way";
  std::ostringstream out;
  auto err = HTMLExport(SampleApp(&out), dir_, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + (dir_ / "ca/index.html").string() + " failed: not a directory");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "index.html"));
  // The report is absent although the first page was written, so a report on disk belongs to an
  // export that got through its pages.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "report.json"));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Address() tells
    // the port actually bound.
    auto s = HelpServer::Listen(SampleApp(&out_), "127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    // SetUp may have failed before the thread started, and joining a thread that never ran would
    // throw.
    if (!server_) return;
    server_->Stop();
    // Serve blocks until Stop, so Stop must come first or this would wait forever. served_ is
    // written by the thread and may be read only after the join.
    serving_.join();
    EXPECT_FALSE(served_) << served_.Message();
  }
  // curl's status line and content type, then the body.
  std::string Fetch(const std::string& path) {
    // --path-as-is stops curl from resolving "/../" itself, so the server sees it. The -w text is
    // written after the body, on a line of its own.
    return Sh("curl -sS --path-as-is --max-time 30 -w '\\n%{http_code} %{content_type}' " +
              Quote("http://" + server_->Address() + path));
  }

  // Declared before server_ and so destroyed after it, because the server's app holds a pointer to
  // this stream.
  std::ostringstream out_;
  std::unique_ptr<HelpServer> server_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(ServerTest, PagesStyleSheetAndUnknownPaths) {
  ASSERT_TRUE(server_);
  EXPECT_EQ(server_->Address().rfind("127.0.0.1:", 0), 0u);
  struct Case {
    std::string path, status, body;
  } cases[] = {
      {"/", "200 text/html; charset=utf-8", "<h2>Commands</h2>"},
      {"/style.css", "200 text/css; charset=\"utf-8\"", std::string(StyleSheet())},
      {"/ca/", "200 text/html; charset=utf-8", "<strong>klev ca</strong> -- manage the CA"},
      // Aliases and short names name the command too.
      {"/c/cert", "200 text/html; charset=utf-8", "<strong>klev c cert</strong> -- create"},
      {"/ca/../ca/root", "200 text/html; charset=utf-8", "<strong>klev ca root</strong>"},
      {"/nope", "404 text/plain; charset=utf-8", "404 page not found"},
      {"/ca/nope", "404 text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    std::string got = Fetch(c.path);
    // The body may contain newlines, so the last one marks where curl's own line begins.
    size_t nl = got.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << c.path << ": " << got;
    EXPECT_EQ(got.substr(nl + 1), c.status) << c.path;
    EXPECT_NE(got.substr(0, nl).find(c.body), std::string::npos) << c.path << ": " << got;
  }
  auto page = ReadPage("curl -sS --max-time 30 " + Quote("http://" + server_->Address() + "/ca/"));
  EXPECT_EQ(page["faults"], nlohmann::json::array());
  EXPECT_EQ(page["h2"], (std::vector<std::string>{"Name", "Usage", "Commands"}));
  EXPECT_EQ(page["links"], (std::vector<std::string>{"certificate/", "root/"}));
}

// A stop that comes before or just as the server starts still ends it.
TEST(HelpServerTest, StopBeforeOrWhileServingStarts) {
  std::ostringstream out;
  auto early = HelpServer::Listen(SampleApp(&out), "127.0.0.1:0");
  ASSERT_TRUE(early.ok());
  (*early)->Stop();
  // A stop is remembered: Serve returns at once and without an error. Otherwise this call would
  // hang the test.
  EXPECT_FALSE((*early)->Serve());
  // Repeated because the thread's start and the Stop race, and either may win in a given round.
  for (int i = 0; i < 20; ++i) {
    auto s = HelpServer::Listen(SampleApp(&out), "127.0.0.1:0");
    ASSERT_TRUE(s.ok());
    base::Error served;
    std::thread serving([&] { served = (*s)->Serve(); });
    (*s)->Stop();
    // The thread refers to s and served by reference, so it must end before either leaves scope or
    // is read.
    serving.join();
    EXPECT_FALSE(served);
  }
}

TEST(HelpServerTest, LoopbackOnly) {
  std::ostringstream out;
  struct Case {
    std::string address, error;
  } refused[] = {
      {"0.0.0.0:0", "the help server listens on loopback only, not on \"0.0.0.0:0\""},
      {"192.0.2.1:8080", "the help server listens on loopback only, not on \"192.0.2.1:8080\""},
      {"[::]:0", "the help server listens on loopback only, not on \"[::]:0\""},
      {"example.com:80", "the help server listens on loopback only, not on \"example.com:80\""},
      {"8080", "invalid help server address \"8080\": missing port"},
      {"127.0.0.1:http", "invalid help server address \"127.0.0.1:http\": bad port"},
      {"127.0.0.1:70000", "invalid help server address \"127.0.0.1:70000\": bad port"},
  };
  // Wildcard, outside and IPv6 "any" addresses are refused, as is a host name. Ports must be
  // present, numeric and at most 65535, so 70000 fails.
  for (const auto& c : refused) {
    auto s = HelpServer::Listen(SampleApp(&out), c.address);
    ASSERT_FALSE(s.ok()) << c.address;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  for (const char* address : {":0", "localhost:0", "127.0.0.2:0"}) {
    auto s = HelpServer::Listen(SampleApp(&out), address);
    ASSERT_TRUE(s.ok()) << address << ": " << s.error().Message();
    // An empty host and localhost both become 127.0.0.1. Another address in the loopback range is
    // kept as given, and the first character tells which result to expect.
    EXPECT_EQ((*s)->Address().rfind(address[0] == '1' ? "127.0.0.2:" : "127.0.0.1:", 0), 0u)
        << (*s)->Address();
  }
}

// The help action serves until the server fails: run in a child, read its
// announcement, fetch a page, end it.
TEST(HelpActionTest, ServesHTTPAndSaysWhere) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    cli::App app = SampleApp(&std::cout);
    auto err = app.Run({"klev", "help", "--http", "127.0.0.1:0"});
    // Reached only if serving ends. The line then goes down the pipe, so the parent sees the
    // reason in a failed prefix check instead of waiting.
    std::cout << "ended: " << (err ? err.Message() : "") << std::endl;
    ::_exit(1);
  }
  ::close(fds[1]);
  // The child ends on every path out of the test.
  struct Reaper {
    // A destructor is used because a failed ASSERT returns from the test at once. Waiting after
    // the kill collects the child, so no zombie remains.
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{pid};
  FILE* in = ::fdopen(fds[0], "r");
  char line[256] = {};
  // Blocks until a full line arrives, so the announcement has to be flushed while the server keeps
  // running. The parent closed its write end, so a dead child gives end of file here.
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  std::string said = line;
  const std::string prefix = "Serving HTTP on 127.0.0.1:";
  EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
  EXPECT_EQ(said.substr(said.size() - 5), " ...\n") << said;
  std::string address = said.substr(16, said.size() - 16 - 5);
  std::string page = Sh("curl -sS --max-time 30 " + Quote("http://" + address + "/ca/root"));
  EXPECT_NE(page.find("<strong>klev ca root</strong> -- download the root certificate"),
            std::string::npos)
      << page;
  // Also closes the pipe's read end, which fdopen took over.
  fclose(in);
}

}  // namespace
}  // namespace klev::cliutils::usage
