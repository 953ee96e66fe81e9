/*
 * Copies and moves records whose first attributes sit in raw storage, where nfront_ tells which
 * slots hold live objects.
 */
#include "slog/record.h"

namespace klev::slog {

void Record::ClearFront() noexcept {
  for (size_t i = 0; i < nfront_; ++i) Front(i).~Attr();
  nfront_ = 0;
}

void Record::CopyFrom(const Record& other) {
  time_ = other.time_;
  level_ = other.level_;
  message_ = other.message_;
  owned_ = other.owned_;
  for (size_t i = 0; i < other.nfront_; ++i) {
    new (FrontSlot(i)) Attr(other.Front(i));
    nfront_ = static_cast<uint8_t>(i + 1);
  }
  back_ = other.back_;
}

// The target must have no live front slots, since placement new would overwrite them undestroyed;
// the assignments call ClearFront first.
void Record::MoveFrom(Record&& other) noexcept {
  time_ = other.time_;
  level_ = other.level_;
  message_ = other.message_;
  owned_ = std::move(other.owned_);
  for (size_t i = 0; i < other.nfront_; ++i) new (FrontSlot(i)) Attr(std::move(other.Front(i)));
  nfront_ = other.nfront_;
  other.ClearFront();
  back_ = std::move(other.back_);
  other.back_.clear();
}

Record::Record(const Record& other) { CopyFrom(other); }

Record& Record::operator=(const Record& other) {
  if (this != &other) {
    // Copying may throw, so it happens before anything here changes; the move that follows cannot.
    Record tmp(other);
    ClearFront();
    MoveFrom(std::move(tmp));
  }
  return *this;
}

Record::Record(Record&& other) noexcept { MoveFrom(std::move(other)); }

Record& Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    ClearFront();
    MoveFrom(std::move(other));
  }
  return *this;
}

void Record::AddAttrs(std::span<const Attr> attrs) {
  for (const Attr& a : attrs) AddAttr(a);
}

Record Record::Clone() const {
  Record r(*this);
  // An owned message is already shared by the copy. A borrowed one is copied, and the view turned
  // to the new string.
  if (!owned_) {
    r.owned_ = std::make_shared<const std::string>(message_);
    r.message_ = *r.owned_;
  }
  return r;
}

}  // namespace klev::slog
