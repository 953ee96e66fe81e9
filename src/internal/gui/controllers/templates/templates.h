// The page the interactive login's local web server shows in the browser
// once the login has completed. The page is self-contained: inline styles,
// the system font stack and an inline logo, so the browser loads nothing
// from elsewhere. It asks nothing and sends nothing back.
//
// Finish is safe from any thread; it writes the same bytes on every call.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"

namespace klev::templates {

// The finish page's HTML document.
std::string_view FinishPage();

// Writes the finish page; the writer's failure is the error.
base::Error Finish(std::ostream& w);

}  // namespace klev::templates
