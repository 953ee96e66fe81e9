// The help renderer of the CLI library: the "help" command, help pages of
// an application and its commands as text and as Markdown files with front
// matter for a documentation site.
//
// Pages are built from fixed templates in a raw form in which "'''" marks a
// code fence, then converted to Markdown (fences, backquotes for <...>,
// escapes), the options section moved below the description, and the
// headings written in sentence case.
#pragma once

#include <filesystem>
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

}  // namespace klev::cliutils::usage
