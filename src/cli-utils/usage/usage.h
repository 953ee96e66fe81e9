// The help renderer of the CLI library: the "help" command, help pages of
// an application and its commands as text, as Markdown files with front
// matter for a documentation site, as static HTML pages (with a JSON report
// of their sections), and from a small HTTP help server on loopback.
//
// Pages are built from fixed templates in a raw form in which "'''" marks a
// code fence, then converted to Markdown (fences, backquotes for <...>,
// escapes), the options section moved below the description, and the
// headings written in sentence case.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli-utils/cli/cli.h"

namespace klev::cliutils::usage {

// The "help" command (alias "h") with its flags "http", "html", "markdown"
// and "report".
cli::Command HelpCommand();

// The help command's action: exports (markdown), or shows the help of the
// application or of the command that the arguments name. A topic that
// names nothing is an exit error with code 3.
base::Error HelpAction(cli::Context& ctx);

// An application made from a command, to show a command group as an
// application of its own: names, texts, subcommands and flags from the
// command; version, authors, copyright and writers from the parent.
cli::App AppFromCommand(const cli::Command& command, const cli::App& parent);

// The raw pages.
std::string RenderAppRaw(const cli::App& app);
std::string RenderCommandGroupRaw(const cli::Command& command);
std::string RenderCommandRaw(const cli::Command& command);
// One flag: its name indented by 3 blanks, then its usage indented by 6
// with "(Required)" or "(Optional)", and " (Multiple can be specified)".
std::string RenderFlag(const cli::Flag& flag);

// The conversion steps, in the order Markdown applies them.
std::string ConvertMarkdown(std::string_view raw);
std::string MoveOptions(std::string_view markdown);
std::string FixHeadings(std::string_view markdown);
// A raw page as Markdown.
std::string Markdown(std::string_view raw);

// The front matter of an exported page.
std::string FrontMatter(std::string_view title, std::string_view parent,
                        const std::vector<std::string>& children);

// Writes README.mdx for the application and for every command, in one
// folder per command. The first failure ends the export; pages written
// stay.
base::Error MarkdownExport(const cli::App& app, const std::filesystem::path& dir);

// Markdown as HTML, by cmark-gfm with its table extension. Raw HTML in the
// Markdown is left out, so a help text cannot put markup into a page.
std::string MarkdownToHTML(std::string_view markdown);
// A whole page around the HTML of a page's Markdown, styled by /style.css.
std::string HTMLPage(std::string_view markdown);
// The style sheet the pages link to (served as /style.css, written as
// style.css).
std::string_view StyleSheet();

// One section of a page: its heading, its text stripped of tags, the
// counts of its blank-separated words and of its lines, and the page's
// later sections under its first.
struct Section {
  std::string command;
  std::string name;
  std::string text;
  int words = 0;
  int lines = 0;
  std::vector<Section> sections;
};
// The sections of a page's Markdown: the first, holding the later ones.
// None for a page without a second-level heading.
std::vector<Section> PageSections(std::string_view command, std::string_view markdown);
// {"report": [...]}, indented by two blanks.
std::string ReportJSON(const std::vector<Section>& report);

// Writes index.html for the application and every command, in one folder
// per command, and style.css; with report, also report.json with the
// sections of every page. The first failure ends the export; pages written
// stay.
base::Error HTMLExport(const cli::App& app, const std::filesystem::path& dir, bool report);

// The help over HTTP: "/" is the application's page, "/style.css" the style
// sheet, and any other path names a command as the help action's arguments
// do ("/ca/certificate"). It listens on loopback only.
class HelpServer {
 public:
  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
  };

  // Binds the address: "host:port" or ":port" (loopback); a host that is
  // not a loopback address is refused. Port 0 takes a free port.
  static base::Result<std::unique_ptr<HelpServer>> Listen(cli::App app, std::string_view address);
  ~HelpServer();
  HelpServer(const HelpServer&) = delete;
  HelpServer& operator=(const HelpServer&) = delete;

  // The bound address, "127.0.0.1:8080" or "[::1]:8080".
  const std::string& Address() const { return address_; }
  // Serves until Stop or until the server fails (an error then).
  base::Error Serve();
  void Stop();

  Reply Answer(std::string_view path) const;

 private:
  struct Impl;
  explicit HelpServer(cli::App app);

  cli::App app_;
  std::string address_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace klev::cliutils::usage
