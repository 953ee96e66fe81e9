/*
 * Holds the login's final page as one constant and hands it out as a view or writes it to a
 * stream.
 */
#include "internal/gui/controllers/templates/templates.h"

#include "base/error.h"

namespace klev::templates {
namespace {

// The html delimiter lets quotes and parentheses stand unescaped in the page; the text ends at
// )html followed by a quote.
constexpr std::string_view kFinish = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Logged in</title>
<style>
html, body { height: 100%; margin: 0; }
body {
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", "Liberation Sans", sans-serif;
  display: flex; flex-direction: column; align-items: center; justify-content: center;
  color: #111827; background: #ffffff;
}
.message { max-width: 400px; text-align: center; margin-top: 2rem; padding: 0 1rem; }
h1 { font-size: 1.875rem; line-height: 2.25rem; font-weight: 700; margin: 0 0 1rem 0; }
p { color: #6b7280; margin: 0; }
</style>
</head>
<body>
<svg width="149" height="32" viewBox="0 0 149 32" role="img" aria-label="Kestrilon">
<path d="M4 2 L16 16 L4 30 L10 30 L22 16 L10 2 Z" fill="#1f2937"/>
<path d="M14 2 L26 16 L14 30 L20 30 L32 16 L20 2 Z" fill="#3b82f6"/>
<text x="40" y="23" font-family="system-ui, sans-serif" font-size="18" font-weight="700" fill="#1f2937">Kestrilon</text>
</svg>
<div class="message">
<h1>You are now logged in on this device!</h1>
<p>You can safely close this page.</p>
</div>
</body>
</html>
)html";

}  // namespace

// The view refers to static storage, so it stays valid for the life of the program.
std::string_view FinishPage() { return kFinish; }

base::Error Finish(std::ostream& w) {
  w.write(kFinish.data(), static_cast<std::streamsize>(kFinish.size()));
  // Flushing before the test brings out errors that a buffered stream would otherwise report
  // later. The test also fails for a stream that was already bad on entry.
  w.flush();
  if (!w) return base::New("failed writing the finish page");
  return {};
}

}  // namespace klev::templates
