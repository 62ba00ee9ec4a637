// Scope around a call that hands work to Qt's own threads or to another thread's event queue.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define BEAMVIEW_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BEAMVIEW_THREAD_SANITIZER 1
#endif
#endif

#ifdef BEAMVIEW_THREAD_SANITIZER
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tovik::lt {

// Qt guards each thread's queue of posted events, and the thread pool on which it converts large
// pictures, with its own locks, which the thread sanitizer cannot see (Debian's Qt is not
// instrumented and its mutex is not a pthread one): every post from another thread, and every
// picture converted on the pool, would be reported against the other side inside Qt. While this
// scope lives, the sanitizer does not record this thread's memory accesses (synchronisation is
// still tracked). It wraps only one call into Qt's thread-safe API that runs no beamview code:
// whatever beamview data the other side reads reaches it through beamview's own locks, which the
// sanitizer checks. Elsewhere it does nothing.
class QtHandOffScope {
 public:
  QtHandOffScope() {
#ifdef BEAMVIEW_THREAD_SANITIZER
    __tsan_ignore_thread_begin();
#endif
  }
  ~QtHandOffScope() {
#ifdef BEAMVIEW_THREAD_SANITIZER
    __tsan_ignore_thread_end();
#endif
  }
  QtHandOffScope(const QtHandOffScope&) = delete;
  QtHandOffScope& operator=(const QtHandOffScope&) = delete;
};

}  // namespace tovik::lt
