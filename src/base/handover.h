// Hand-over marks for the race checker: where one thread hands an object
// to another through a library that orders them out of the checker's sight
// (gRPC's completion queue runs on its own futexes), the thread that hands
// it over marks HandOver(p) and the one that takes it marks TakeOver(p), so
// that what the first wrote before the hand-over is seen as written before
// what the second does after it. Outside the race-checking build both are
// empty and cost nothing. Thread-safe: any thread may mark any pointer.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KLEV_RACE_CHECKED 1
#endif
#endif
#if !defined(KLEV_RACE_CHECKED) && defined(__SANITIZE_THREAD__)
#define KLEV_RACE_CHECKED 1
#endif

#ifdef KLEV_RACE_CHECKED
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace klev::base {

inline void HandOver([[maybe_unused]] const void* p) {
#ifdef KLEV_RACE_CHECKED
  __tsan_release(const_cast<void*>(p));
#endif
}

inline void TakeOver([[maybe_unused]] const void* p) {
#ifdef KLEV_RACE_CHECKED
  __tsan_acquire(const_cast<void*>(p));
#endif
}

// While one lives, the race checker leaves this thread's reads alone: for
// the one place that reads what another thread may change at the same time
// on purpose and checks what it read (a descriptor that gRPC may have closed
// and the system given to another file, told apart by its inode).
class UncheckedReads {
 public:
  UncheckedReads() {
#ifdef KLEV_RACE_CHECKED
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  }
  ~UncheckedReads() {
#ifdef KLEV_RACE_CHECKED
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  }
  UncheckedReads(const UncheckedReads&) = delete;
  UncheckedReads& operator=(const UncheckedReads&) = delete;
};

}  // namespace klev::base
