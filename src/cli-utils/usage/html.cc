// The help pages as HTML (cmark-gfm) and the report of their sections.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cli-utils/usage/usage.h"

namespace klev::cliutils::usage {
namespace {

// The GitHub extensions the pages use: tables (the command lists),
// strike-through and bare links.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink"};

// One parsed page. The parser is kept as long as the tree because Render asks it for the attached
// extensions, which the HTML renderer is given along with the node. Copying is deleted since the
// destructor frees both pointers.
struct Document {
  cmark_parser* parser = nullptr;
  cmark_node* root = nullptr;

  explicit Document(std::string_view markdown) {
    static std::once_flag registered;
    // The extensions must be registered before cmark_find_syntax_extension can find them; once is
    // enough for the whole process.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : kExtensions)
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
        cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    root = cmark_parser_finish(parser);
  }
  ~Document() {
    if (root) cmark_node_free(root);
    cmark_parser_free(parser);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string Render(cmark_node* node) const {
    char* html = cmark_render_html(node, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    if (!html) return {};
    std::string out(html);
    cmark_get_default_mem_allocator()->free(html);
    return out;
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of rendered HTML without its tags (and comments).
std::string StripTags(std::string_view html) {
  std::string out;
  // The renderer writes a literal "<" in text as "&lt;", so a "<" met here opens a tag.
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out += c;
    }
  }
  return out;
}

int Words(std::string_view text) {
  int n = 0;
  bool in_word = false;
  for (char c : text) {
    // A word is counted at its first character, so repeated blanks add nothing: "a", two spaces
    // and "b" give 2.
    if (IsBlank(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

int Lines(std::string_view text) {
  // Starts at 1, so an empty text counts as one line and a text with one newline as two.
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

nlohmann::ordered_json ToJSON(const Section& s) {
  nlohmann::ordered_json j;
  j["command"] = s.command;
  j["name"] = s.name;
  j["text"] = s.text;
  j["words"] = s.words;
  j["lines"] = s.lines;
  if (s.sections.empty()) {
    // A section without subsections is written as null, not as an empty array.
    j["sections"] = nullptr;
  } else {
    j["sections"] = nlohmann::ordered_json::array();
    for (const auto& sub : s.sections) j["sections"].push_back(ToJSON(sub));
  }
  return j;
}

}  // namespace

std::string MarkdownToHTML(std::string_view markdown) {
  Document doc(markdown);
  return doc.Render(doc.root);
}

std::string HTMLPage(std::string_view markdown) {
  return "<html><head><title>klev command line documentation</title>"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"/style.css\">"
         "</head><body><div class=\"wrapper markdown-body command\">" +
         MarkdownToHTML(markdown) + "</div></body></html>";
}

// Walks the top-level blocks, starting a section at each level-2 heading and collecting the text
// of the blocks in between. The list is flat until the end, when the first section takes the
// others as children: headings NAME, USAGE and OPTIONS give one section NAME holding USAGE and
// OPTIONS.
std::vector<Section> PageSections(std::string_view command, std::string_view markdown) {
  Document doc(markdown);
  std::vector<Section> found;
  std::vector<std::string> parts;
  // Finishes the last section in found with the collected parts. It must run before the next
  // section is pushed, or the text would go to the wrong one.
  auto close = [&] {
    if (found.empty()) return;
    std::string text;
    // Blocks are joined by a space, so Lines counts only the breaks inside a block: two one-line
    // paragraphs make one line.
    for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
    found.back().text = text;
    found.back().words = Words(text);
    found.back().lines = Lines(text);
    parts.clear();
  };
  for (cmark_node* n = cmark_node_first_child(doc.root); n; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) == CMARK_NODE_HEADING && cmark_node_get_heading_level(n) == 2) {
      close();
      Section s;
      s.command = std::string(command);
      if (cmark_node* first = cmark_node_first_child(n)) {
        const char* literal = cmark_node_get_literal(first);
        // A text node has a literal; a node such as emphasis has none, so it is rendered and its
        // tags are stripped.
        s.name = literal ? literal : std::string(Trim(StripTags(doc.Render(first))));
      }
      found.push_back(std::move(s));
      continue;
    }
    // Text before the first heading belongs to no section.
    if (found.empty()) continue;
    std::string text(Trim(StripTags(doc.Render(n))));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  // No heading follows the last section, so it is finished here.
  close();
  if (found.empty()) return {};
  Section first = std::move(found.front());
  first.sections.assign(std::make_move_iterator(found.begin() + 1),
                        std::make_move_iterator(found.end()));
  return {std::move(first)};
}

std::string ReportJSON(const std::vector<Section>& report) {
  nlohmann::ordered_json j;
  // Set as an array first, so an empty report is written as [] rather than null.
  j["report"] = nlohmann::ordered_json::array();
  for (const auto& s : report) j["report"].push_back(ToJSON(s));
  return j.dump(2) + "\n";
}

}  // namespace klev::cliutils::usage
