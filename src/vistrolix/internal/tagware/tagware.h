// The per-request tagger: log arguments collected while one request runs,
// added to the request's closing record.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "slog/value.h"

namespace klev::tagware {

class Tagger {
 public:
  virtual ~Tagger() = default;
  virtual void AddArgs(std::vector<slog::Attr> args) = 0;
  // The arguments added so far; later ones do not appear in this copy.
  virtual std::vector<slog::Attr> Args() const = 0;
  virtual void SetTag(std::string tag) = 0;
  virtual std::string Tag() const = 0;
};

using TaggerPtr = std::shared_ptr<Tagger>;

// A real tagger with room for capacity arguments before it grows.
TaggerPtr New(size_t capacity = 10);
// Does nothing; what a context without a tagger yields.
TaggerPtr Noop();

base::Context ContextWithTagger(const base::Context& ctx, TaggerPtr tagger);
TaggerPtr FromContext(const base::Context& ctx);

}  // namespace klev::tagware
