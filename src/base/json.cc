/*
 * Builds the errors ParseJSON returns: one for text nested too deeply, which carries the limit,
 * and one for text that does not parse.
 */
#include "base/json.h"

#include "base/format.h"
#include "base/jsonescape.h"

namespace klev::base {

std::string JSONDepthError::Message() const {
  return Sprintf("JSON nested deeper than %d levels", limit_);
}

namespace internal {

Error JSONSyntaxError(std::string_view what, std::string_view invalid) {
  // A caller's own wording replaces the parser's whole text, position included.
  if (!invalid.empty()) return New(std::string(invalid));
  if (what.empty()) return New("invalid JSON");
  return New(JSONErrorText(what));
}

Error JSONTooDeep(int limit) { return MakeError<JSONDepthError>(limit); }

}  // namespace internal

}  // namespace klev::base
