// Byte-stream vocabulary: the end-of-stream errors and a reader interface
// for sources that fill a caller's buffer (random generators, streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace klev::base {

// The end of a stream: no more bytes will come.
inline const Error ErrEOF = New("EOF");
// A stream ended in the middle of a value that needed more bytes.
inline const Error ErrUnexpectedEOF = New("unexpected EOF");

// What one Read gives: the count of bytes placed in the buffer and, beside
// it, the error that ended the read early (both may be set).
struct ReadResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<uint8_t> buffer) = 0;
};

}  // namespace klev::base
