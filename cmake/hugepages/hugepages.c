/* Preloaded into the compilers by the build (CMakeLists.txt): their large
 * anonymous mappings are asked to be backed by transparent huge pages.
 * GCC takes its garbage-collected heap from mmap in megabyte chunks, which
 * the machine's madvise-only policy leaves in 4 KiB pages: a compile then
 * spends a fifth of its time on page faults and TLB misses. glibc's own
 * tunable (glibc.malloc.hugetlb) covers malloc's mappings, not these. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>

#define KLEV_HUGEPAGE_MIN (1u << 20)

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static void* (*next)(void*, size_t, int, int, int, off_t);
  if (!next) next = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  void* p = next(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && length >= KLEV_HUGEPAGE_MIN)
    (void)madvise(p, length, MADV_HUGEPAGE);
  return p;
}
