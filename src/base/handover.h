// For the race checker: KLEV_RACE_CHECKED in the race-checking build, and
// UncheckedReads for the one place that reads what another thread may
// change on purpose. Outside that build they cost nothing. (A call handed
// to gRPC's completion queue is ordered by a real atomic instead, which the
// checker sees: ipcsrv's Call::Start.)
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
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace klev::base {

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
