// Stopping a call part way when the binding asks. Internal to the catalog.
//
// Only the thread that called into the catalog ever asks: the binding's check
// may run code of its own (Python runs its signal handlers there), which no
// worker thread may do. On a worker, the same calls only tell whether the
// call has been told to wind up (stopWorkers()).
#pragma once

#include <errno.h>

#include <chrono>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace tarnex {

// The unwinding by which the C library ends a thread (pthread_exit, which
// Python calls on a thread that asks for the GIL while the interpreter is
// finalizing) must go on to the thread's start: a block that catches
// everything passes it on first, or the process aborts.
#ifdef __GLIBCXX__
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // the C++ runtime gives it no name to catch
#endif

constexpr int kInterrupted = -5;

// Thrown on the calling thread when the check says stop; caught where the
// call began. Thrown only where nothing is held that a scope does not own.
struct Interrupted {};

// Called as a populateData or lineCount call begins: no stop asked yet.
void beginCall();

// Makes this thread the one that asks the check, as well as the one that
// called (tests only: setWalkAsksForTesting).
void askChecksHere();

// Asks the binding's check; true when it says stop, and from then on until
// the next call begins. On a worker: whether stopWorkers() was called.
bool stopRequested();

// The same, asked where the calling thread only waits for threads of its
// own: asks the binding's waiting check, if it has one.
bool stopRequestedWaiting();

// Tells the workers of the call in progress to give up what they are doing.
void stopWorkers();

// When the check was asked the time it said stop (a handler may take a
// while before it raises); only meaningful once stopRequested() is true.
std::chrono::steady_clock::time_point stopTime();

inline void checkInterrupt() {
    if (stopRequested()) throw Interrupted{};
}

// The same, every sixteenth time `ticks` counts: for loops whose steps cost
// a system call or a few microseconds each, so that even where each takes a
// network round trip the check comes every few tens of milliseconds. Hot
// loops keep the count themselves: thread-local storage, in a shared
// library, costs a call into the loader at each use.
inline bool pollStop(unsigned& ticks) { return (++ticks & 15) == 0 && stopRequested(); }

inline bool pollStop() {
    static thread_local unsigned ticks;
    return pollStop(ticks);
}

inline void pollInterrupt(unsigned& ticks) {
    if (pollStop(ticks)) throw Interrupted{};
}

inline void pollInterrupt() {
    if (pollStop()) throw Interrupted{};
}

// A system call on the calling thread. Signals that interrupt it (the binding
// installs its handlers without SA_RESTART, and helper threads block all
// signals so that they reach the calling thread) are offered to the check:
// if it says stop the call ends here, else the system call is made again.
template <typename Call>
auto retrying(Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
        checkInterrupt();
    }
}

}  // namespace tarnex
