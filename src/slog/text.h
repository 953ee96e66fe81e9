// Text: the immutable text of attribute keys and string values. Up to 22
// bytes live inline, so building, moving and copying a typical key or value
// costs a few fixed-size moves; longer text lives in one shared,
// reference-counted block, so copies of records stay cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace klev::slog {

class Text {
 public:
  static constexpr size_t kInline = 22;

  Text() noexcept { Reset(); }
  Text(std::string_view s) { Init(s.data(), s.size()); }    // NOLINT: text converts freely
  Text(const char* s) { Init(s, s ? std::strlen(s) : 0); }  // NOLINT
  Text(const std::string& s) { Init(s.data(), s.size()); }  // NOLINT
  Text(const Text& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (IsHeap()) HeapOf()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Text(Text&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.Reset();
  }
  Text& operator=(const Text& other) noexcept {
    if (this != &other) {
      Text tmp(other);
      Release();
      std::memcpy(raw_, tmp.raw_, sizeof raw_);
      tmp.Reset();
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.Reset();
    }
    return *this;
  }
  ~Text() { Release(); }

  const char* data() const { return IsHeap() ? HeapOf()->data : raw_; }
  size_t size() const {
    if (IsHeap()) {
      size_t n;
      std::memcpy(&n, raw_ + 8, sizeof n);
      return n;
    }
    return static_cast<uint8_t>(raw_[kInline + 1]);
  }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  explicit operator std::string() const { return str(); }

  // One overload per kind of operand, each an exact match: with only the
  // string_view one, C++20's reversed candidates make Text == Text
  // ambiguous.
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, const char* b) {
    return a.view() == (b ? std::string_view(b) : std::string_view());
  }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }

 private:
  struct Heap {
    std::atomic<uint32_t> refs;
    char data[1];
  };
  // Layout: inline text and its terminator in raw_[0..22], the length in
  // raw_[23]; a heap block is marked by 0xFF there, its pointer in
  // raw_[0..8] and its length in raw_[8..16].
  static constexpr uint8_t kHeapTag = 0xFF;

  bool IsHeap() const { return static_cast<uint8_t>(raw_[kInline + 1]) == kHeapTag; }
  Heap* HeapOf() const {
    Heap* h;
    std::memcpy(&h, raw_, sizeof h);
    return h;
  }
  void Reset() noexcept {
    raw_[0] = 0;
    raw_[kInline + 1] = 0;
  }
  void Init(const char* p, size_t n) {
    if (n <= kInline) {
      if (n) std::memcpy(raw_, p, n);
      raw_[n] = 0;
      raw_[kInline + 1] = static_cast<char>(n);
      return;
    }
    InitHeap(p, n);
  }
  void InitHeap(const char* p, size_t n);
  void Release() noexcept {
    if (IsHeap()) ReleaseHeap();
  }
  void ReleaseHeap() noexcept;

  char raw_[kInline + 2];
};

static_assert(sizeof(Text) == 24);

}  // namespace klev::slog
