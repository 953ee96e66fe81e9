// A handler for tests that keeps every record with the attributes of the
// logger that logged it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slog/handler.h"

namespace klev::grpcware::testing {

// One logged record; attrs holds the logger's attributes first, then the record's own.
struct Entry {
  std::string message;
  int64_t level;
  std::vector<slog::Attr> attrs;
  // Returns the first match, so a logger attribute hides a record attribute with the same key. The
  // pointer is valid only while this entry and its attrs are unchanged.
  const slog::Attr* Find(std::string_view key) const {
    for (const auto& a : attrs)
      if (a.key == key) return &a;
    return nullptr;
  }
  std::string Get(std::string_view key) const {
    const auto* a = Find(key);
    return a ? a->value.String() : "<none>";
  }
};

class Capture final : public slog::Handler {
 public:
  // Shared by a handler and those derived from it, so a test can read from the first one what any
  // of them logged.
  struct Sink {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  Capture() : sink_(std::make_shared<Sink>()) {}
  Capture(std::shared_ptr<Sink> sink, std::vector<slog::Attr> attrs)
      : sink_(std::move(sink)), attrs_(std::move(attrs)) {}

  bool Enabled(const base::Context&, slog::Level) const override { return true; }
  base::Error Handle(const base::Context&, const slog::Record& r) const override {
    Entry e{std::string(r.message()), r.level().value(), attrs_};
    r.Attrs([&](const slog::Attr& a) {
      e.attrs.push_back(a);
      return true;
    });
    // The entry is built before locking, so the mutex covers only the append.
    std::lock_guard lock(sink_->mu);
    sink_->entries.push_back(std::move(e));
    return {};
  }
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr> attrs) const override {
    // Works on a copy, leaving this handler's own attributes as they were.
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Capture>(sink_, std::move(all));
  }
  // The group name is dropped, so tests look up grouped attributes by their bare keys.
  slog::HandlerPtr WithGroup(std::string_view) const override { return Self(); }

  // Returns a copy made under the lock, so later logging does not disturb the caller's list.
  std::vector<Entry> Entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }
  std::vector<Entry> Named(std::string_view msg) const {
    std::vector<Entry> out;
    for (auto& e : Entries())
      if (e.message == msg) out.push_back(e);
    return out;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<slog::Attr> attrs_;
};

}  // namespace klev::grpcware::testing
