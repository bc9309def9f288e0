// A few threads at a time in the system calls that change the process's
// table of descriptors. Internal to the catalog.
//
// Every open and every close, of every thread, takes one lock of the
// kernel's over that table. With a dozen threads or more opening and
// closing directories, its waiters queue up behind each other (in a
// virtual machine each one is parked and woken again by the hypervisor),
// and the scan of a tree of small directories on 15 cores spent more time
// queued there than its jobs spent listing: threads that open and close
// nothing but their own directories went no faster past four of them.
// Turned on, the gate lets a few threads at a time into those calls and
// keeps the rest waiting their turn here, spinning and then yielding, where
// a waiter costs only its own core. The four places are a matter of speed
// alone: a thread that has waited long (behind holders stuck in a call to
// a server that stopped answering, say) goes in without one. The pool
// turns the gate on only for storage that answers from memory: a call that
// waits on a disk or a network would hold up everyone behind it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "threads.h"

namespace tarnex {

class DescriptorGate {
   public:
    // As many as keep the kernel's lock busy without a queue: more at once
    // made the scan slower again.
    static constexpr int kAtOnce = 4;

    // A child forked while a scan runs has none of the threads that held
    // places, and no scan: the gate starts over there, or every open the
    // child made would wait for places nobody gives back.
    DescriptorGate() { pthread_atfork(nullptr, nullptr, &startOver); }

    // (Written only when it changes: every open and close reads it.)
    void turn(bool on) {
        if (on_.load(std::memory_order_relaxed) != on) on_.store(on, std::memory_order_relaxed);
    }
    bool on() const { return on_.load(std::memory_order_relaxed); }

    // Holds one of the places while it lives, if the gate is on.
    class Pass {
       public:
        explicit Pass(DescriptorGate& g) : gate_(g.on() && g.enter() ? &g : nullptr) {}
        // Whether it holds a place (else it passed without one).
        bool holds() const { return gate_ != nullptr; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->inside_.fetch_sub(1, std::memory_order_release);
        }

       private:
        DescriptorGate* gate_;  // null: passed without a place
    };

   private:
    static void startOver();

    // Whether it took a place: none once the gate is turned off meanwhile
    // (the scan ends, or finds its storage slow), nor after kTries looks.
    bool enter() {
        // Each place is held for one system call, a microsecond or so. A
        // thread that keeps finding none lets the holders run (its core may
        // be theirs). It never sleeps: where a call is timed, a sleep would
        // count as a wait on storage, and the gate's own turns are not.
        for (unsigned tries = 0; tries < kTries; ++tries) {
            if (!on()) return false;
            int n = inside_.load(std::memory_order_relaxed);
            if (n < kAtOnce && inside_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed))
                return true;
            if (tries < kTries / 2)
                relax();
            else
                sched_yield();
        }
        return false;
    }
    // Some hundreds of microseconds, half of them yielding: hundreds of
    // turns of the gate, were its holders making progress.
    static constexpr unsigned kTries = 2048;

    // Read by every open and close, written a few times a scan at most: apart
    // from the count every one of them writes.
    alignas(64) std::atomic<bool> on_{false};
    alignas(64) std::atomic<int> inside_{0};
};

inline DescriptorGate descriptorGate;

inline void DescriptorGate::startOver() {
    descriptorGate.on_.store(false, std::memory_order_relaxed);
    descriptorGate.inside_.store(0, std::memory_order_relaxed);
}

inline int gatedOpenat(int dfd, const char* name, int flags) {
    DescriptorGate::Pass pass(descriptorGate);
    return openat(dfd, name, flags);
}

inline int gatedClose(int fd) {
    DescriptorGate::Pass pass(descriptorGate);
    return close(fd);
}

}  // namespace tarnex
