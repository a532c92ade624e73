// Lock annotations that clang's thread-safety analysis (-Wthread-safety)
// checks, and the annotated mutexes they refer to.
//
// A member written `GUARDED_BY(mu_)` may be read or written only while mu_
// is held; a function marked `REQUIRES(mu_)` may be called only with mu_
// held. Under other compilers the macros expand to nothing, so the code is
// the same everywhere and only the clang check build reads them.
//
// std::mutex of the standard library carries no annotations, so the objects
// whose state the analysis guards hold an ondrik::Mutex (or RecursiveMutex)
// and take it with ondrik::MutexLock. Both mutexes also offer lock() and
// unlock(), so std::unique_lock and std::condition_variable_any work with
// them where a lock must be handed on or waited on; the analysis does not
// follow those, and code that uses them states the held lock with
// AssertHeld().
#ifndef ONDRIK_PLATFORM_THREAD_ANNOTATIONS_H_
#define ONDRIK_PLATFORM_THREAD_ANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
#define ONDRIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ONDRIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ONDRIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ONDRIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ONDRIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ONDRIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ONDRIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ONDRIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ONDRIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ONDRIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ONDRIK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ONDRIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ONDRIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ondrik {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the mutex (taken through
  // std::unique_lock, which it does not follow). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::unique_lock and std::condition_variable_any.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// std::recursive_mutex as a capability. The analysis treats it as an ordinary
// mutex: a function that takes it while its caller already holds it must not
// say so with REQUIRES, and nested locking happens across calls only.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a mutex for the length of a scope.
template <typename M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~BasicMutexLock() RELEASE() { mu_.Unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mu_;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

}  // namespace ondrik

#endif  // ONDRIK_PLATFORM_THREAD_ANNOTATIONS_H_
