// Threads a scan starts for itself. Internal to the catalog.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <chrono>
#include <vector>

namespace tarnex {

// Threads live for one scan: started inside it, joined before it returns.
// Each has a small stack of its own mapping: they need little, memory is
// better left to the catalog, and the stack goes back as the thread is
// joined (the C library would keep it, pages and all, for threads to come).
struct Thread {
    pthread_t id;
    void* stack;  // mapped for it
};

// Starts up to `n` running `body(arg)`, as many as the system lets us, maybe none.
void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<Thread>& threads);
// Waits for `t` to end, and gives back its stack.
void joinThread(const Thread& t);

// Runs `body(arg)` on a thread of its own (started as startThreads does),
// while the calling thread asks the interrupt check every millisecond or so
// until it returns; once the check says stop, the calling thread just waits
// (stopRequested() has told the threads of the call to wind up). The check
// may take a while (it may wait for the GIL, for as long as the
// interpreter's switch interval beside a thread busy in Python): made there,
// it holds up nothing else. False, with `body` not run, where no thread can
// start.
bool runChecking(void (*body)(void*), void* arg);

// Called by such a body, on its own thread: what it has left to do is
// short (scanEnding() says so from now on), and the calling thread asks
// the check at once.
void endingSoon();

// Tests only: `body` asks the check itself, wherever it would ask it on the
// calling thread, and the calling thread only waits; so a test can stop the
// walk at each of the points it asks at, not just once a millisecond.
void setBodyAsksForTesting(bool on);

// The cores this process may run on, or 0 where it is to start no thread.
size_t usableCores();

// Whether a limit on address space, or one on data below the machine's
// memory, holds (or cannot be read): memory may run out there before the
// machine's does.
bool memoryLimited();

// Threads that mostly wait on storage or a network help far past the number
// of cores: this many keep enough requests in flight on a FUSE or network
// mount, or a cold disk, without costing much more than a few would.
constexpr size_t kWaitingThreads = 32;

// Tells requests that wait from those served from memory by the time they
// take. A request counts as a number of units of work (a listing read, say,
// as one plus one per kilobyte it returns); from memory a unit costs well
// under this, from a disk or a network tens or thousands of times more.
constexpr double kSlowUnit = 10e-6;

double monotonicNow();

// A pause in a loop that watches memory another thread will write.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches for `ready()` for at most `micros` microseconds, or until
// `giveUp()`; true once it is ready.
template <typename Ready, typename GiveUp>
bool watchFor(unsigned micros, Ready ready, GiveUp giveUp) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        // The clock is not free: looked at now and then.
        if (i % 64 == 0 && (std::chrono::steady_clock::now() > until || giveUp())) return false;
        relax();
    }
}

// The processor time thread `t` of this process has had, in seconds, up to
// now even while it runs on another core (the process's own clock counts a
// running thread's time only as of its core's last tick, every 4 ms or so:
// over the first milliseconds of a scan it saw eight busy workers as
// three); 0 if it cannot tell.
double threadCpuSeconds(pthread_t t);

// How often this thread has given up its core to wait (for storage, a lock,
// a reply), since it started.
long voluntarySwitches();

}  // namespace tarnex
