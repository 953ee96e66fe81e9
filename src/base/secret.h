// SecretBytes: bytes that must not outlive their use (passwords, key
// material). The buffer is wiped when the value is destroyed, assigned over
// or moved from; copies are explicit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace klev::base {

// Overwrites memory so that the compiler cannot drop the write.
void WipeMemory(void* data, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : data_(b.begin(), b.end()) {}
  explicit SecretBytes(std::string_view s)
      : data_(reinterpret_cast<const uint8_t*>(s.data()),
              reinterpret_cast<const uint8_t*>(s.data()) + s.size()) {}
  ~SecretBytes() { Wipe(); }

  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      Wipe();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const uint8_t> span() const { return data_; }
  std::span<uint8_t> mutable_span() { return data_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Wipes and empties the value.
  void clear() {
    Wipe();
    data_.clear();
  }

  // Compares in time that depends on the lengths only.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a.data_[i] ^ b.data_[i];
    return diff == 0;
  }

  // Drops the tail; the dropped bytes are wiped first.
  void Truncate(size_t n) {
    if (n >= data_.size()) return;
    WipeMemory(data_.data() + n, data_.size() - n);
    data_.resize(n);
  }

 private:
  void Wipe() {
    if (!data_.empty()) WipeMemory(data_.data(), data_.size());
  }
  std::vector<uint8_t> data_;
};

}  // namespace klev::base
