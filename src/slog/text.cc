/*
 * Allocates and frees the shared block for text over 22 bytes.
 */
#include "slog/text.h"

#include <new>

namespace klev::slog {

void Text::InitHeap(const char* p, size_t n) {
  // Heap already holds one char of data, so n more bytes leave room for the terminator.
  void* mem = ::operator new(sizeof(Heap) + n);
  Heap* h = new (mem) Heap{};
  h->refs.store(1, std::memory_order_relaxed);
  std::memcpy(h->data, p, n);
  h->data[n] = 0;
  std::memcpy(raw_, &h, sizeof h);
  std::memcpy(raw_ + 8, &n, sizeof n);
  raw_[kInline + 1] = static_cast<char>(kHeapTag);
}

void Text::ReleaseHeap() noexcept {
  Heap* h = HeapOf();
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    h->~Heap();
    ::operator delete(h);
  }
  Reset();
}

}  // namespace klev::slog
