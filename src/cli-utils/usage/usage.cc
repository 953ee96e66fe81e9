/*
 * Turns a tree of commands into help pages and delivers them to a stream, into a folder tree or
 * over HTTP. These outputs share the raw renderers and the Markdown conversion; the HTML ones then
 * wrap the result with HTMLPage. The renderers take a page's title from help_name, so callers copy
 * a command and set its full path there first. The exports recurse parent first, because a folder
 * must exist before the pages inside it. The server keeps its own App and builds pages on request,
 * while a mutex and a few flags settle the order of Serve and Stop.
 */
#include "cli-utils/usage/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include <httplib.h>

#include "base/file.h"
#include "base/format.h"
#include "base/pathclean.h"
#include "cli-utils/errs/errs.h"

namespace klev::cliutils::usage {

namespace {

// Puts sep between items only, so an empty list gives an empty string. FixHeadings relies on this
// to put back exactly the newlines it split at.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The full path, such as "klev ca certificate", when a caller has set it, else the bare command
// name.
std::string HelpNameOf(const cli::Command& c) { return c.help_name.empty() ? c.name : c.help_name; }

// Builds one table per visible category, with rows such as "| **[help, h](help/)** | display help
// ... |". The link is relative and uses the command's name, because the exports store each
// subcommand's page in a folder of that name.
std::string CommandsTable(const std::vector<cli::Command>& commands) {
  std::string out;
  for (const auto& cat : cli::VisibleCategories(commands)) {
    if (!cat.name.empty()) out += cat.name + ":\n";
    out += "| Name | Usage |\n|---|---|\n";
    for (const auto* c : cat.commands)
      out += "| **[" + Join(c->Names(), ", ") + "](" + c->name + "/)** | " + c->usage + " |\n";
    // The blank line ends the table. Without it the next category's title would be read as one
    // more row.
    out += "\n";
  }
  return out;
}

// The heading must stay "## OPTIONS" to the letter, since MoveOptions searches for it. A blank
// line between two flags keeps them separate paragraphs.
std::string Options(const std::vector<const cli::Flag*>& flags) {
  std::string out = "## OPTIONS\n\n";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) out += "\n";
    out += RenderFlag(*flags[i]) + "\n";
  }
  return out + "\n";
}

std::string Arguments(const std::string& args_usage) {
  return args_usage.empty() ? "[arguments]" : args_usage;
}

std::string Name(const std::string& help_name, const std::string& usage) {
  return "## NAME\n**" + help_name + "** -- " + usage + "\n\n";
}

// A fixed set of ASCII blanks that ignores the locale. It also accepts the negative char values of
// UTF-8 bytes, for which std::isspace would be undefined.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The start of every line that begins with "##".
std::vector<size_t> SectionStarts(std::string_view text) {
  std::vector<size_t> out;
  // Two bytes decide, so "###" lines count as well and a section ends before its first deeper
  // heading.
  for (size_t i = 0; i < text.size(); ++i)
    if ((i == 0 || text[i - 1] == '\n') && text.substr(i, 2) == "##") out.push_back(i);
  return out;
}

// Start of the section with this heading, or npos.
size_t FindSection(std::string_view text, std::string_view heading) {
  const std::string line = "## " + std::string(heading);
  for (size_t start : SectionStarts(text)) {
    std::string_view rest = text.substr(start);
    size_t eol = rest.find('\n');
    // On a last line without a newline eol is npos, and substr then takes all that is left, so the
    // heading is still found.
    std::string_view head = rest.substr(0, eol);
    while (!head.empty() && IsSpace(head.back())) head.remove_suffix(1);
    // The whole line must match, in the same case: "## OPTIONS" is found, "## Options" is not.
    // MoveOptions therefore has to run before FixHeadings changes the case.
    if (head == line) return start;
  }
  return std::string_view::npos;
}

// The end of the section that starts at start: the next "##" line or the
// end of the text.
size_t SectionEnd(std::string_view text, size_t start) {
  // The starts come in ascending order, so the first one past start is the nearest.
  for (size_t s : SectionStarts(text))
    if (s > start) return s;
  return text.size();
}

// Replaces the whole file, creating it if needed. A failure after the open leaves an empty or
// partial file behind, as nothing is written to a temporary name first.
base::Error WriteFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errs::FileError(base::PathErr("open", path, errno), path.string());
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from done until everything is
  // out. An interrupted call is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which may overwrite errno.
      base::Error err = base::PathErr("write", path, errno);
      ::close(fd);
      return errs::FileError(err, path.string());
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as a write error
  // too.
  if (::close(fd) != 0) return errs::FileError(base::PathErr("close", path, errno), path.string());
  return {};
}

// Creates one level only; the parent must exist already. An existing directory is accepted, so an
// export can be repeated into the same place.
base::Error MakeDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return errs::FileError(base::PathErr("mkdir", dir, errno), dir.string());
  return {};
}

std::vector<std::string> VisibleNames(const std::vector<cli::Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (!c.hidden) out.push_back(c.name);
  return out;
}

// Writes the page of one command and then those below it. With parent_help "klev" and the command
// "ca", the title becomes "klev ca", and its subcommand "certificate" gets "klev ca certificate"
// in the folder ca/certificate.
base::Error ExportCommand(const cli::Command& command, const std::string& parent_help,
                          const std::filesystem::path& dir) {
  KLEV_TRY(MakeDir(dir));
  cli::Command page = command;
  page.help_name = parent_help + " " + command.name;
  if (command.subcommands.empty()) {
    return WriteFile(dir / "README.mdx", FrontMatter(page.help_name, parent_help, {}) +
                                             Markdown(RenderCommandRaw(page)));
  }
  KLEV_TRY(WriteFile(dir / "README.mdx",
                     FrontMatter(page.help_name, parent_help, VisibleNames(command.subcommands)) +
                         Markdown(RenderCommandGroupRaw(page))));
  // This walks all subcommands, hidden ones too. Hidden commands get a page of their own but are
  // left out of the parent's children list.
  for (const auto& sub : command.subcommands)
    KLEV_TRY(ExportCommand(sub, page.help_name, dir / sub.name));
  return {};
}

// Walks every name but the last through the tree (a name that matches
// nothing at a level is passed over) and looks the last up at the level
// reached.
const cli::Command* Lookup(const std::vector<cli::Command>& top,
                           const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  const std::vector<cli::Command>* level = &top;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // For {"ca", "certificate"} this step moves level to the subcommands of "ca", and the last
    // line finds "certificate" there. The result points into the caller's tree and lives only as
    // long as that tree.
    if (const cli::Command* c = cli::FindCommand(*level, names[i])) level = &c->subcommands;
  }
  return cli::FindCommand(*level, names.back());
}

// The page of a command: a group's page for a command with subcommands.
std::string CommandMarkdown(const cli::Command& page) {
  return Markdown(page.subcommands.empty() ? RenderCommandRaw(page) : RenderCommandGroupRaw(page));
}

void AddToReport(std::vector<Section>* report, const std::string& command,
                 const std::string& markdown) {
  // A null report means that none was asked for, so the export can call this without a check of
  // its own.
  if (!report) return;
  for (auto& s : PageSections(command, markdown)) report->push_back(std::move(s));
}

base::Error ExportHTMLCommand(const cli::Command& command, const std::string& parent_help,
                              const std::filesystem::path& dir, std::vector<Section>* report) {
  KLEV_TRY(MakeDir(dir));
  cli::Command page = command;
  page.help_name = parent_help + " " + command.name;
  // The page and the report are made from the same Markdown, so the sections counted are those of
  // the page written.
  const std::string md = CommandMarkdown(page);
  KLEV_TRY(WriteFile(dir / "index.html", HTMLPage(md)));
  AddToReport(report, page.help_name, md);
  for (const auto& sub : command.subcommands)
    KLEV_TRY(ExportHTMLCommand(sub, page.help_name, dir / sub.name, report));
  return {};
}

// host:port of a help server address; an empty host is loopback.
struct Endpoint {
  std::string host;
  int port = 0;
};

// Accepts numeric loopback addresses, "localhost" and an empty host; other names are refused
// without being resolved. The split is at the last colon, because an IPv6 host has colons itself:
// "[::1]:8080" gives "[::1]" and "8080".
base::Result<Endpoint> LoopbackEndpoint(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Errorf("invalid help server address %q: missing port", address);
  std::string host(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  // inet_pton takes IPv6 addresses without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  Endpoint e;
  // from_chars stops at the first byte that is not a digit, so end must reach the end of the text:
  // "80x" is refused. "-1" parses and is caught by the range check, and "70000" by the upper
  // limit.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || e.port < 0 ||
      e.port > 65535)
    return base::Errorf("invalid help server address %q: bad port", address);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback)
    return base::Errorf("the help server listens on loopback only, not on %q", address);
  e.host = host;
  return e;
}

base::Error Write(std::ostream& out, const std::string& text) {
  out << text;
  // Flushing before the test brings out errors that buffering would hide until later.
  out.flush();
  if (!out) return base::New("error writing help");
  return {};
}

}  // namespace

cli::Command HelpCommand() {
  cli::Command c;
  c.name = "help";
  c.aliases = {"h"};
  c.usage = "display help for the specified command or command group";
  c.usage_text = "**klev help** <command>";
  // Written in the raw form, so "'''" becomes a code fence and the "**" markers inside the fences
  // would be dropped by ConvertMarkdown.
  c.description =
      "**klev help** command displays help for a command or command group.\n"
      "\n"
      "## EXAMPLES\n"
      "\n"
      "Display help for **klev ca certificate**:\n"
      "'''\n"
      "$ klev help ca certificate\n"
      "'''\n"
      "\n"
      "Display help for the subcommand group **klev ssh**:\n"
      "'''\n"
      "$ klev help ssh\n"
      "'''";
  c.flags = {
      {.name = "http", .usage = "HTTP service address (e.g., ':8080')"},
      {.name = "html", .usage = "The export <directory> for HTML docs."},
      {.name = "markdown", .usage = "The export <directory> for Markdown docs."},
      {.name = "report",
       .usage = "Writes a JSON report to the HTML docs directory.",
       .is_switch = true},
  };
  c.action = HelpAction;
  return c;
}

std::string RenderFlag(const cli::Flag& flag) {
  // Three blanks are the most that Markdown allows before it takes a line for an indented code
  // block. The usage line may be indented further because it continues the same paragraph.
  std::string out = "   **--" + flag.name + "**";
  // A switch takes no value. For the others ConvertMarkdown later turns "=<value>" into
  // "=`value`".
  if (!flag.is_switch) out += "=<value>";
  out += "\n      " + flag.usage + (flag.required ? " (Required)" : " (Optional)");
  if (flag.multiple) out += " (Multiple can be specified)";
  return out;
}

std::string RenderAppRaw(const cli::App& app) {
  const std::string help = app.HelpName();
  std::string out = Name(help, app.usage);
  out += "## USAGE\n";
  if (!app.usage_text.empty()) {
    // The word after the fence marker keeps ConvertMarkdown from labelling this block "shell"; it
    // comes out as "```raw". Inside the fence, angle brackets stay as they are.
    out += "'''raw\n" + app.usage_text + "\n'''\n\n";
  } else {
    // With commands and no args_usage this gives, for example, "**klev** <command> [arguments]".
    out += "**" + help + "**" + (app.commands.empty() ? "" : " <command>") + " " +
           Arguments(app.args_usage) + "\n\n";
  }
  if (!app.description.empty()) out += "## DESCRIPTION\n" + app.description + "\n\n";
  if (!app.VisibleCommands().empty()) {
    out += "## COMMANDS\n\n" + CommandsTable(app.commands);
    if (!app.VisibleFlags().empty()) out += Options(app.VisibleFlags());
  }
  if (!app.copyright.empty()) {
    if (!app.authors.empty()) {
      out += "## AUTHOR" + std::string(app.authors.size() == 1 ? "" : "S") + ":\n\n";
      for (const auto& a : app.authors) out += a.String() + "\n";
      out += "\n";
    }
    if (!app.version.empty() && !app.hide_version) out += "## VERSION\n\n" + app.version + "\n\n";
    out += "## COPYRIGHT\n\n" + app.copyright + "\n";
  }
  return out;
}

std::string RenderCommandGroupRaw(const cli::Command& c) {
  const std::string help = HelpNameOf(c);
  std::string out = Name(help, c.usage);
  out += "## USAGE\n";
  if (!c.usage_text.empty()) {
    out += c.usage_text + "\n\n";
  } else {
    out += "**" + help + "** <command>" + (c.VisibleFlags().empty() ? "" : " [options]") + " " +
           Arguments(c.args_usage) + "\n\n";
  }
  if (!c.description.empty()) out += "## DESCRIPTION\n" + c.description + "\n\n";
  out += "## COMMANDS\n\n" + CommandsTable(c.subcommands);
  if (!c.VisibleFlags().empty()) out += Options(c.VisibleFlags());
  return out;
}

std::string RenderCommandRaw(const cli::Command& c) {
  const std::string help = HelpNameOf(c);
  std::string out = Name(help, c.usage);
  out += "## USAGE\n";
  if (!c.usage_text.empty()) {
    out += c.usage_text + "\n\n";
  } else {
    out += "**" + help + "**" + (c.VisibleFlags().empty() ? "" : " [options]") + " " +
           Arguments(c.args_usage) + "\n\n";
  }
  if (!c.category.empty()) out += "## CATEGORY\n" + c.category + "\n\n";
  if (!c.description.empty()) out += "## DESCRIPTION\n" + c.description + "\n\n";
  if (!c.VisibleFlags().empty()) out += Options(c.VisibleFlags());
  return out;
}

// One pass over the bytes, with in_code as its only state. Outside code "**klev** <command>"
// becomes "**klev** `command`"; inside code the brackets stay and the bold markers go. The fence
// and backslash tests come first because they apply in both states.
std::string ConvertMarkdown(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_code = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (raw.substr(i, 3) == "'''") {
      out += "```";
      i += 2;
      // Only an opening fence followed by a blank or newline gets the "shell" label. One with its
      // own label, such as "'''raw", keeps it, and a closing fence must stay bare.
      if (!in_code && i + 1 < raw.size() && IsSpace(raw[i + 1])) out += "shell";
      in_code = !in_code;
      continue;
    }
    // A backslash before a blank or newline is kept, so shell line continuations survive. A
    // doubled one becomes a single backslash, and in "\<" it disappears and leaves the bracket.
    if (c == '\\') {
      if (i + 1 < raw.size() && IsSpace(raw[i + 1])) {
        out += c;
      } else if (i + 1 < raw.size() && raw[i + 1] == '\\') {
        out += c;
        ++i;
      }
      continue;  // any other backslash is dropped; the next byte stays as it is
    }
    if (in_code) {
      if (c == '*' && i + 1 < raw.size() && raw[i + 1] == '*') {
        ++i;  // a bold marker means nothing in code
        continue;
      }
      out += c;
      continue;
    }
    // Looks back at the raw text, not at out, because the escaping backslash was not copied there.
    if ((c == '<' || c == '>') && !(i > 0 && raw[i - 1] == '\\')) {
      out += '`';
      continue;
    }
    out += c;
  }
  return out;
}

// Cuts the options section out and puts it back behind the first target section present. A page
// with DESCRIPTION, EXAMPLES and OPTIONS ends up as DESCRIPTION, OPTIONS, EXAMPLES. A page without
// options is returned unchanged.
std::string MoveOptions(std::string_view md) {
  size_t start = FindSection(md, "OPTIONS");
  if (start == std::string_view::npos) return std::string(md);
  size_t end = SectionEnd(md, start);
  std::string options(md.substr(start, end - start));
  // The targets are searched in this shortened text, so the insert position already allows for the
  // removed section.
  std::string rest = std::string(md.substr(0, start)) + std::string(md.substr(end));
  for (std::string_view target : {"POSITIONAL ARGUMENTS", "DESCRIPTION", "USAGE", "NAME"}) {
    size_t s = FindSection(rest, target);
    if (s == std::string::npos) continue;
    size_t e = SectionEnd(rest, s);
    rest.insert(e, options);
    return rest;
  }
  return rest + options;
}

std::string FixHeadings(std::string_view md) {
  // Split into lines, keeping the final line's missing newline.
  std::vector<std::string> lines;
  size_t pos = 0;
  // The "<=" matters: "a\n" gives the lines "a" and "", and joining them restores the final
  // newline. Text without a final newline leaves through the break with its last line.
  while (pos <= md.size()) {
    size_t eol = md.find('\n', pos);
    if (eol == std::string_view::npos) {
      lines.emplace_back(md.substr(pos));
      break;
    }
    lines.emplace_back(md.substr(pos, eol - pos));
    pos = eol + 1;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // An indented bold term with its ":" definition on the next line.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && i + 1 < lines.size() &&
        !lines[i + 1].empty() && lines[i + 1][0] == ':') {
      std::string_view term = trim(line);
      if (term.size() > 4 && term.substr(0, 2) == "**" && term.substr(term.size() - 2) == "**" &&
          term.substr(2, term.size() - 4).find('*') == std::string_view::npos) {
        // "  **ca**" followed by ": Manage certificates" becomes the list item "- **ca**: Manage
        // certificates". Both lines are used up, hence the extra step of i.
        out.push_back("- " + std::string(term) + ": " +
                      std::string(trim(std::string_view(lines[i + 1]).substr(1))));
        ++i;
        continue;
      }
    }
    if (line.substr(0, 3) == "## " && line.size() > 3) {
      std::string h(line);
      // Index 3 is the first letter after "## " and keeps its case, so "## POSITIONAL ARGUMENTS"
      // becomes "## Positional arguments".
      for (size_t k = 4; k < h.size(); ++k)
        h[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(h[k])));
      out.push_back(h);
      continue;
    }
    if (!line.empty() && line[0] == ':') {
      out.emplace_back(trim(line.substr(1)));
      continue;
    }
    out.emplace_back(line);
  }
  return Join(out, "\n");
}

std::string Markdown(std::string_view raw) {
  return FixHeadings(MoveOptions(ConvertMarkdown(raw)));
}

std::string FrontMatter(std::string_view title, std::string_view parent,
                        const std::vector<std::string>& children) {
  std::string out = "---\nlayout: auto-doc\ncategory: reference\ntitle: " + std::string(title) +
                    "\nmenu:\n  docs:\n";
  // The top page passes an empty parent and a leaf command passes no children; their keys are then
  // left out rather than written empty.
  if (!parent.empty()) out += "    parent: " + std::string(parent) + "\n";
  if (!children.empty()) {
    out += "    children:\n";
    for (const auto& c : children) out += "      - " + c + "\n";
  }
  return out + "---\n\n";
}

base::Error MarkdownExport(const cli::App& app, const std::filesystem::path& dir_in) {
  const std::filesystem::path dir = base::CleanPath(dir_in.string());
  KLEV_TRY(MakeDir(dir));
  KLEV_TRY(WriteFile(
      dir / "README.mdx",
      FrontMatter(app.HelpName(), "", VisibleNames(app.commands)) + Markdown(RenderAppRaw(app))));
  for (const auto& c : app.commands) KLEV_TRY(ExportCommand(c, app.HelpName(), dir / c.name));
  return {};
}

// The command's help_name should hold its full path already, as it becomes both name and help_name
// of the new application.
cli::App AppFromCommand(const cli::Command& command, const cli::App& parent) {
  cli::App app;
  app.name = HelpNameOf(command);
  app.help_name = app.name;
  app.usage = command.usage;
  app.usage_text = command.usage_text;
  app.description = command.description;
  app.args_usage = command.args_usage;
  app.commands = command.subcommands;
  app.flags = command.flags;
  // A group without an action of its own shows help instead. The explicit ActionFunc gives both
  // branches of the conditional the same type.
  app.action = command.action ? command.action : cli::ActionFunc(HelpAction);
  app.version = parent.version;
  app.hide_version = true;
  app.authors = parent.authors;
  app.copyright = parent.copyright;
  app.writer = parent.writer;
  app.err_writer = parent.err_writer;
  return app;
}

base::Error HTMLExport(const cli::App& app, const std::filesystem::path& dir_in, bool report) {
  const std::filesystem::path dir = base::CleanPath(dir_in.string());
  std::vector<Section> sections;
  // The null pointer switches collection off for the whole recursion, so sections stays empty
  // without a report.
  std::vector<Section>* r = report ? &sections : nullptr;
  KLEV_TRY(MakeDir(dir));
  const std::string md = Markdown(RenderAppRaw(app));
  KLEV_TRY(WriteFile(dir / "index.html", HTMLPage(md)));
  AddToReport(r, app.HelpName(), md);
  KLEV_TRY(WriteFile(dir / "style.css", StyleSheet()));
  for (const auto& c : app.commands) KLEV_TRY(ExportHTMLCommand(c, app.HelpName(), dir / c.name, r));
  // Comes last, because sections is complete only after every command has been exported.
  if (report) KLEV_TRY(WriteFile(dir / "report.json", ReportJSON(sections)));
  return {};
}

// Keeps httplib out of the header. The mutex guards stopped and serving; done is atomic because
// Stop polls it without the lock.
struct HelpServer::Impl {
  httplib::Server server;
  std::mutex mu;
  // Set by Stop and never cleared, so a server that has been stopped cannot serve again.
  bool stopped = false;
  bool serving = false;
  // Set once the accept loop has returned, even after a failure, so that Stop does not wait for a
  // loop that will not run.
  std::atomic<bool> done{false};
};

HelpServer::HelpServer(cli::App app) : app_(std::move(app)), impl_(std::make_unique<Impl>()) {}

HelpServer::~HelpServer() { Stop(); }

// Checks the address before anything is created and binds before returning, so a port in use is
// reported here and Address is final before Serve is called.
base::Result<std::unique_ptr<HelpServer>> HelpServer::Listen(cli::App app,
                                                             std::string_view address) {
  KLEV_ASSIGN_OR_RETURN(Endpoint e, LoopbackEndpoint(address));
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<HelpServer> s(new HelpServer(std::move(app)));
  httplib::Server& server = s->impl_->server;
  // Slow clients may hold a connection for this long before their request.
  server.set_read_timeout(15, 0);
  server.set_payload_max_length(1 << 16);
  // One pattern takes every GET path and leaves the routing to Answer. The captured pointer stays
  // good because the object lives on the heap at a fixed address and owns the server that holds
  // the handler.
  server.Get(".*", [self = s.get()](const httplib::Request& req, httplib::Response& res) {
    Reply reply = self->Answer(req.path);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  });
  int port = e.port;
  if (port == 0) {
    // Returns the port the system chose, or a negative number on failure. That port, not the 0
    // asked for, goes into address_.
    port = server.bind_to_any_port(e.host);
    if (port < 0) return base::Errorf("cannot listen on %q", address);
  } else if (!server.bind_to_port(e.host, port)) {
    return base::Errorf("cannot listen on %q", address);
  }
  // An IPv6 host gets its brackets back, otherwise its colons would run into the port.
  s->address_ = (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" +
                std::to_string(port);
  return s;
}

base::Error HelpServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    // Stop came first, so the loop is never entered and this counts as a normal end.
    if (impl_->stopped) return {};
    impl_->serving = true;
  }
  bool ok = impl_->server.listen_after_bind();
  impl_->done = true;
  if (!ok) return base::Errorf("help server on %s failed", address_);
  return {};
}

// Asks the loop to end but does not wait for Serve to return. Serve still uses impl_ after its
// loop, so a caller running it on another thread must join that thread before destroying the
// server.
void HelpServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    // Nothing runs yet. A later Serve takes the same lock, sees stopped and returns at once, so
    // neither order of the two calls loses the stop.
    if (!impl_->serving) return;
  }
  // The server ignores a stop until its loop runs, which Serve has just
  // begun.
  while (!impl_->server.is_running() && !impl_->done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

// Only reads app_ and works on copies, so the server's worker threads can call it at the same time
// without a lock.
HelpServer::Reply HelpServer::Answer(std::string_view raw_path) const {
  const std::string path = base::CleanPath("/" + std::string(raw_path));
  if (path == "/") return {200, "text/html; charset=utf-8", HTMLPage(Markdown(RenderAppRaw(app_)))};
  if (path == "/style.css") return {200, "text/css; charset=\"utf-8\"", std::string(StyleSheet())};
  std::vector<std::string> names;
  // Splits at slashes and skips empty parts. For "/ca/certificate", 15 bytes long, at goes 1, 4,
  // 16 and yields "ca" and "certificate".
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  const cli::Command* found = Lookup(app_.commands, names);
  if (!found) return {404, "text/plain; charset=utf-8", "404 page not found"};
  cli::Command page = *found;
  // The title repeats the names as requested, not as the command tree spells them.
  page.help_name = app_.HelpName() + " " + Join(names, " ");
  return {200, "text/html; charset=utf-8", HTMLPage(CommandMarkdown(page))};
}

// The flags are tried in the order http, html, markdown, and the first one set decides; the
// arguments count only when none is.
base::Error HelpAction(cli::Context& ctx) {
  cli::App& app = ctx.app();
  if (ctx.IsSet("http")) {
    const std::string address = ctx.String("http");
    if (address.empty()) return errs::RequiredFlag(ctx, "http");
    KLEV_ASSIGN_OR_RETURN(auto server, HelpServer::Listen(app, address));
    // Printed after Listen has bound, so the line shows the real port even when 0 was asked for.
    // Serve then blocks until the server ends.
    KLEV_TRY(Write(app.Writer(), "Serving HTTP on " + server->Address() + " ...\n"));
    return server->Serve();
  }
  if (ctx.IsSet("html")) return HTMLExport(app, ctx.String("html"), ctx.Bool("report"));
  if (ctx.IsSet("markdown")) return MarkdownExport(app, ctx.String("markdown"));

  const auto& args = ctx.Args();
  if (args.empty()) return Write(app.Writer(), Markdown(RenderAppRaw(app)));

  const cli::Command* found = Lookup(app.commands, args);
  if (!found)
    return cli::Exit(base::Sprintf("No help topic for '%s %s'", app.name, Join(args, " ")), 3);

  // A copy, so that the full path in help_name does not change the application's own command.
  cli::Command page = *found;
  page.help_name = app.HelpName() + " " + Join(args, " ");
  if (!found->subcommands.empty()) {
    cli::App group = AppFromCommand(page, app);
    return Write(group.Writer(), CommandMarkdown(page));
  }
  return Write(app.Writer(), CommandMarkdown(page));
}

}  // namespace klev::cliutils::usage
