// Lexical path cleaning in the system's sense: the shortest path that names
// the same file, by rules alone (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace klev::base {

// Collapses repeated separators, drops "." elements and resolves ".." against
// the element before it; ".." at the start of a rooted path is dropped. An
// empty result is ".". "a//b/./c/.." gives "a/b", "/../x/" gives "/x".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace klev::base
