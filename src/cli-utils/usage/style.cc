// The style sheet of the HTML help pages: the page wrapper, the Markdown
// body with its code and highlighting classes, and the command pages.
#include "cli-utils/usage/usage.h"

namespace klev::cliutils::usage {

// Returns a view of the one constant sheet, so a call copies nothing and both users hand out the
// same bytes: HTMLExport writes them to style.css beside the top page, and HelpServer::Answer
// copies them into the reply for /style.css. A change to a class name here has to be matched by
// the markup that carries the class.
std::string_view StyleSheet() {
  // The css delimiter lets the text hold quotes and parentheses freely, and all of it, its
  // comments included, reaches the browser. Rule order matters: ".command ul" and ".markdown-body
  // ul" are equally specific, so under both classes the later one wins and the list padding is
  // 1em, not 2em. "pre code" resets its font size to 100% because pre has already applied 85%:
  // 16px text gives 13.6px, while a second 85% would give 11.56px. The wrapper's 980px includes
  // its padding, which leaves 890px for content, and the narrow-screen rule must follow the plain
  // .wrapper rule to override it.
  static constexpr std::string_view kStyle = R"css(/* klev command line documentation */
html {
  -webkit-text-size-adjust: 100%;
  text-size-adjust: 100%;
}

body {
  margin: 0;
  padding: 0;
  background-color: #ffffff;
  color: #24292e;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif;
  font-size: 16px;
  line-height: 1.5;
  word-wrap: break-word;
}

.wrapper {
  box-sizing: border-box;
  max-width: 980px;
  margin: 0 auto;
  padding: 45px;
}

@media (max-width: 767px) {
  .wrapper {
    padding: 15px;
  }
}

.markdown-body > *:first-child {
  margin-top: 0 !important;
}

.markdown-body > *:last-child {
  margin-bottom: 0 !important;
}

.markdown-body a {
  color: #0366d6;
  text-decoration: none;
  background-color: transparent;
}

.markdown-body a:hover,
.markdown-body a:focus {
  text-decoration: underline;
}

.markdown-body strong {
  font-weight: 600;
}

.markdown-body h1,
.markdown-body h2,
.markdown-body h3,
.markdown-body h4,
.markdown-body h5,
.markdown-body h6 {
  margin-top: 24px;
  margin-bottom: 16px;
  font-weight: 600;
  line-height: 1.25;
}

.markdown-body h1 {
  padding-bottom: 0.3em;
  font-size: 2em;
  border-bottom: 1px solid #eaecef;
}

.markdown-body h2 {
  padding-bottom: 0.3em;
  font-size: 1.5em;
  border-bottom: 1px solid #eaecef;
}

.markdown-body h3 {
  font-size: 1.25em;
}

.markdown-body p,
.markdown-body blockquote,
.markdown-body ul,
.markdown-body ol,
.markdown-body dl,
.markdown-body table,
.markdown-body pre {
  margin-top: 0;
  margin-bottom: 16px;
}

.markdown-body ul,
.markdown-body ol {
  padding-left: 2em;
}

.markdown-body li + li {
  margin-top: 0.25em;
}

.markdown-body blockquote {
  margin-left: 0;
  padding: 0 1em;
  color: #6a737d;
  border-left: 0.25em solid #dfe2e5;
}

.markdown-body hr {
  height: 0.25em;
  margin: 24px 0;
  padding: 0;
  background-color: #e1e4e8;
  border: 0;
}

.markdown-body code,
.markdown-body pre {
  font-family: SFMono-Regular, Consolas, "Liberation Mono", Menlo, monospace;
  font-size: 85%;
}

.markdown-body code {
  margin: 0;
  padding: 0.2em 0.4em;
  background-color: rgba(27, 31, 35, 0.05);
  border-radius: 3px;
}

.markdown-body pre {
  padding: 16px;
  overflow: auto;
  line-height: 1.45;
  background-color: #f6f8fa;
  border-radius: 3px;
}

.markdown-body pre code {
  display: inline;
  padding: 0;
  margin: 0;
  overflow: visible;
  font-size: 100%;
  line-height: inherit;
  word-wrap: normal;
  white-space: pre;
  background-color: transparent;
  border: 0;
}

/* Syntax highlighting of code blocks. */
.markdown-body .pl-c { color: #6a737d; }
.markdown-body .pl-c1,
.markdown-body .pl-s .pl-v { color: #005cc5; }
.markdown-body .pl-e,
.markdown-body .pl-en { color: #6f42c1; }
.markdown-body .pl-s .pl-s1,
.markdown-body .pl-smi { color: #24292e; }
.markdown-body .pl-ent { color: #22863a; }
.markdown-body .pl-k { color: #d73a49; }
.markdown-body .pl-s,
.markdown-body .pl-pds { color: #032f62; }
.markdown-body .pl-v,
.markdown-body .pl-smw { color: #e36209; }
.markdown-body .pl-bu,
.markdown-body .pl-ii { color: #b31d28; }

.markdown-body table {
  display: block;
  width: 100%;
  overflow: auto;
  border-spacing: 0;
  border-collapse: collapse;
}

.markdown-body table th {
  font-weight: 600;
}

.markdown-body table th,
.markdown-body table td {
  padding: 6px 13px;
  border: 1px solid #dfe2e5;
}

.markdown-body table tr {
  background-color: #ffffff;
  border-top: 1px solid #c6cbd1;
}

.markdown-body table tr:nth-child(2n) {
  background-color: #f6f8fa;
}

/* The command pages. */
.command h2 {
  margin-top: 32px;
  color: #1b1f23;
  text-transform: none;
}

.command h2:first-child {
  margin-top: 0;
}

.command ul {
  list-style-type: none;
  padding-left: 1em;
}

.command ul li {
  margin-bottom: 8px;
}

.command table {
  display: table;
  width: auto;
}

.command table td:first-child {
  white-space: nowrap;
}

.command table td:first-child a {
  font-family: SFMono-Regular, Consolas, "Liberation Mono", Menlo, monospace;
}

.command pre {
  border-left: 3px solid #0366d6;
}
)css";
  // kStyle is static, so the returned view stays valid for the whole run and callers may keep it.
  // A view of an ordinary local string would dangle as soon as the function returned.
  return kStyle;
}

}  // namespace klev::cliutils::usage
