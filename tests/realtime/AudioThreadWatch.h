#pragma once

// Counts, for the calling thread only, what it does between begin() and end()
// that a real-time audio thread must never do: allocate or free memory
// (malloc family, operator new and delete), take a lock (pthread mutexes,
// rwlocks, spin locks), or wait (condition variables, semaphores, sleeps,
// yields, reads and writes of file descriptors).
struct AudioThreadWatch
{
    struct Counts
    {
        int allocations = 0;
        int frees = 0;
        int locks = 0;
        int waits = 0;
    };

    static void begin() noexcept;
    static Counts end() noexcept;
};
