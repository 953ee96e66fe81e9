/*
 * Zeroes a buffer with explicit_bzero; a null pointer or zero length does nothing.
 */
#include "base/secret.h"

#include <string.h>

namespace klev::base {

void WipeMemory(void* data, size_t n) {
  if (data && n) explicit_bzero(data, n);
}

}  // namespace klev::base
