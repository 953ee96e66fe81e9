// Request ids: 32 lower-case hexadecimal digits in groups of 8-4-4-4-12,
// carried in a context and reconciled with a request's metadata or headers.
// A caller's own id is kept when it is short printable ASCII; any other is
// replaced, so that a caller cannot make every record of its calls large.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace klev::requestid {

// Request metadata or headers: each key with its values.
using Metadata = std::map<std::string, std::vector<std::string>>;

// The longest id a caller may send.
inline constexpr size_t kMaxLength = 128;

// Whether a caller's id is kept: 1 to kMaxLength bytes, each printable
// ASCII (space to tilde).
bool Acceptable(std::string_view id);

// A fresh id from the process-wide pseudo-random generator (no version or
// variant bits are set).
std::string New();

// A context carrying the id; the context itself when it already carries
// exactly this id.
base::Context NewContext(const base::Context& ctx, std::string_view id);

// The id the context carries, or the empty text.
std::string FromContext(const base::Context& ctx);

// Reconciles the id of the context with the first value under key in md:
// with neither, a new id goes into both; with only the context's, md gets
// it; with one in md, md wins and the context carries it (md is left as it
// is). An id in md that is not Acceptable is replaced in both by a new one,
// and *replaced (when given) is set.
base::Context Inject(const base::Context& ctx, std::string_view key, Metadata& md,
                     bool* replaced = nullptr);

}  // namespace klev::requestid
