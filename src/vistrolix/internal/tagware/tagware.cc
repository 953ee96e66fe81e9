/*
 * Collects log arguments and one tag behind an interface with two implementations, one guarded by
 * a lock and one that ignores its input. The tagger travels in a context as a shared pointer, so
 * whoever takes it from that context adds to the same object that is read later.
 */
#include "vistrolix/internal/tagware/tagware.h"

#include <mutex>

namespace klev::tagware {
namespace {

class RealTagger final : public Tagger {
 public:
  explicit RealTagger(size_t capacity) { args_.reserve(capacity); }
  void AddArgs(std::vector<slog::Attr> args) override {
    // One lock covers the whole batch, so arguments of concurrent calls do not interleave.
    std::unique_lock lock(mu_);
    for (auto& a : args) args_.push_back(std::move(a));
  }
  std::vector<slog::Attr> Args() const override {
    std::shared_lock lock(mu_);
    return args_;
  }
  void SetTag(std::string tag) override {
    std::unique_lock lock(mu_);
    tag_ = std::move(tag);
  }
  std::string Tag() const override {
    std::shared_lock lock(mu_);
    return tag_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string tag_;
  std::vector<slog::Attr> args_;
};

class NoopTagger final : public Tagger {
 public:
  void AddArgs(std::vector<slog::Attr>) override {}
  std::vector<slog::Attr> Args() const override { return {}; }
  void SetTag(std::string) override {}
  std::string Tag() const override { return {}; }
};

const base::ContextKey<TaggerPtr> kTaggerKey{"tagware.tagger"};

}  // namespace

TaggerPtr New(size_t capacity) { return std::make_shared<RealTagger>(capacity); }

TaggerPtr Noop() {
  // The no-op tagger has no state, so one instance can serve all callers.
  static TaggerPtr t = std::make_shared<NoopTagger>();
  return t;
}

base::Context ContextWithTagger(const base::Context& ctx, TaggerPtr tagger) {
  return base::WithValue(ctx, kTaggerKey, std::move(tagger));
}

TaggerPtr FromContext(const base::Context& ctx) {
  // A null pointer stored in the context counts as no tagger, so callers can use the result
  // unchecked.
  if (const TaggerPtr* t = ctx.Value(kTaggerKey); t && *t) return *t;
  return Noop();
}

}  // namespace klev::tagware
