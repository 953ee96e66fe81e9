// A log record: time, level, message and attributes. Records live on the
// stack of the logging call; the message is borrowed from the caller for
// the duration of Handle, so a handler that keeps a record keeps Clone().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "slog/level.h"
#include "slog/value.h"

namespace klev::slog {

class Record {
 public:
  // Attributes beyond this many go to the heap.
  static constexpr size_t kInlineAttrs = 5;

  Record() = default;
  Record(base::Time time, Level level, std::string_view message)
      : time_(time), level_(level), message_(message) {}
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(Record&& other) noexcept;
  ~Record() { ClearFront(); }

  // A zero time (the epoch) means "no time": handlers leave it out.
  base::Time time() const { return time_; }
  Level level() const { return level_; }
  std::string_view message() const { return message_; }
  void set_time(base::Time t) { time_ = t; }
  void set_level(Level l) { level_ = l; }

  size_t NumAttrs() const { return nfront_ + back_.size(); }
  const Attr& attr(size_t i) const { return i < nfront_ ? Front(i) : back_[i - nfront_]; }

  // Calls f for every attribute in order while f returns true.
  template <class F>
  void Attrs(F&& f) const {
    for (size_t i = 0; i < nfront_; ++i)
      if (!f(Front(i))) return;
    for (const Attr& a : back_)
      if (!f(a)) return;
  }

  void AddAttr(Attr&& a) {
    if (nfront_ < kInlineAttrs) {
      new (FrontSlot(nfront_)) Attr(std::move(a));
      ++nfront_;
      return;
    }
    back_.push_back(std::move(a));
  }
  void AddAttr(const Attr& a) { AddAttr(Attr(a)); }
  void AddAttrs(std::span<const Attr> attrs);

  // A copy that owns its message: safe to keep after Handle returns.
  Record Clone() const;

 private:
  void CopyFrom(const Record& other);
  void MoveFrom(Record&& other) noexcept;
  void ClearFront() noexcept;
  void* FrontSlot(size_t i) { return storage_ + i * sizeof(Attr); }
  const Attr& Front(size_t i) const {
    return *std::launder(reinterpret_cast<const Attr*>(storage_ + i * sizeof(Attr)));
  }
  Attr& Front(size_t i) {
    return *std::launder(reinterpret_cast<Attr*>(storage_ + i * sizeof(Attr)));
  }

  base::Time time_{};
  Level level_;
  std::string_view message_;
  std::shared_ptr<const std::string> owned_;
  uint8_t nfront_ = 0;
  // The first attributes live here, constructed only as they are added.
  alignas(Attr) unsigned char storage_[kInlineAttrs * sizeof(Attr)];
  std::vector<Attr> back_;
};

}  // namespace klev::slog
