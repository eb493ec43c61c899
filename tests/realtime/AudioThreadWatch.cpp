// Replaces the allocator and the blocking primitives of the C library for this
// test program, so that a thread can count what it allocates, locks or waits
// for. The replacements forward to the real functions; counting is per thread
// and only while the thread is being watched.

#include "AudioThreadWatch.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

extern "C" {
// glibc's internal names for its allocator. The replacements below call these directly, which
// reaches the real heap without a lookup and without re-entering themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace
{

// Per thread, so the flag needs no atomics and the work of other threads never shows up in a
// watched thread's counts.
thread_local bool watching = false;
thread_local AudioThreadWatch::Counts counts;

// Looks a real function up on first use; dlsym neither allocates through
// malloc's replacement nor locks with pthread_mutex_lock.
template <typename Fn>
Fn real(std::atomic<Fn>& slot, const char* name)
{
    // Relaxed order is enough: threads that race on an empty slot look up the same name and store
    // the same pointer.
    auto fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr)
    {
        // RTLD_NEXT starts the search after the object holding this code. A plain lookup could
        // find the replacement itself, which would then call itself without end.
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

// Defines one replacement: #name gives the symbol to look up, and each function keeps its own
// slot. The slot is constant-initialised, so its first use needs no guard lock. Counting comes
// before the call, so an attempt that fails or times out counts too.
#define FORWARD(ret, name, params, args, counter)                                          \
    extern "C" ret name params                                                             \
    {                                                                                      \
        static std::atomic<ret(*) params> slot { nullptr };                                \
        if (watching)                                                                      \
            ++counts.counter;                                                              \
        return real(slot, #name) args;                                                     \
    }

} // namespace

// Watches do not nest: a second begin() on the same thread discards what was counted so far.
void AudioThreadWatch::begin() noexcept
{
    counts = {};
    watching = true;
}

AudioThreadWatch::Counts AudioThreadWatch::end() noexcept
{
    // Lowered before the counts are copied, so nothing done after this point is added.
    watching = false;
    return counts;
}

// ---- memory ----------------------------------------------------------------
extern "C" void* malloc(size_t n)
{
    if (watching)
        ++counts.allocations;
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t size)
{
    if (watching)
        ++counts.allocations;
    return __libc_calloc(n, size);
}

// One allocation per call, whatever the heap does with it: growing, shrinking in place and a size
// of zero all count the same, and none counts as a free.
extern "C" void* realloc(void* p, size_t n)
{
    if (watching)
        ++counts.allocations;
    return __libc_realloc(p, n);
}

extern "C" void free(void* p)
{
    // Freeing null does nothing, so it is not counted.
    if (watching && p != nullptr)
        ++counts.frees;
    __libc_free(p);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (watching)
        ++counts.allocations;
    *out = __libc_memalign(alignment, n);
    // Failure is reported through the return value, as posix_memalign's callers expect, not
    // through errno.
    return *out != nullptr ? 0 : ENOMEM;
}

extern "C" void* aligned_alloc(size_t alignment, size_t n)
{
    if (watching)
        ++counts.allocations;
    return __libc_memalign(alignment, n);
}

// Goes through the malloc above, which does the counting, so one new is one allocation. Zero bytes
// become one, because malloc(0) may return null and that would be taken for a failure.
void* operator new(std::size_t n)
{
    void* p = malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// Counted in aligned_alloc. Its blocks come from the same glibc heap, so the aligned deletes below
// can hand them to free.
void* operator new(std::size_t n, std::align_val_t a)
{
    void* p = aligned_alloc((size_t) a, n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// The nothrow forms pass malloc's null on to the caller instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
// Every form of delete ends in the free above and is counted there; size and alignment are dropped
// because the heap needs only the pointer.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }

// ---- locks and waits ---------------------------------------------------------
FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m), locks)
FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m), locks)
FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t), locks)
FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l), locks)
FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l), locks)
FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l), locks)
FORWARD(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m), waits)
FORWARD(int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t),
        waits)
FORWARD(int, sem_wait, (sem_t * s), (s), waits)
FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t), waits)
FORWARD(int, nanosleep, (const struct timespec* t, struct timespec* r), (t, r), waits)
FORWARD(int, clock_nanosleep, (clockid_t c, int f, const struct timespec* t, struct timespec* r), (c, f, t, r), waits)
FORWARD(int, usleep, (useconds_t u), (u), waits)
FORWARD(int, sched_yield, (void), (), waits)
FORWARD(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n), waits)
FORWARD(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n), waits)
