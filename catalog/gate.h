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
// keeps the rest waiting their turn here, spinning, where a waiter costs
// nobody else anything. The pool turns it on only for storage that answers
// from memory: a call that waits on a disk or a network would hold up
// everyone behind it.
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

    void turn(bool on) { on_.store(on, std::memory_order_relaxed); }

    // Holds one of the places while it lives, if the gate is on.
    class Pass {
       public:
        explicit Pass(DescriptorGate& g)
            : gate_(g.on_.load(std::memory_order_relaxed) ? &g : nullptr) {
            if (gate_) gate_->enter();
        }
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

    void enter() {
        // Each place is held for one system call, a microsecond or so; a
        // thread that keeps finding none (its core shared with others, say)
        // stops spinning and lets the holders run.
        for (unsigned tries = 0;; ++tries) {
            int n = inside_.load(std::memory_order_relaxed);
            if (n < kAtOnce && inside_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed))
                return;
            if (tries < 1024)
                relax();
            else
                sched_yield();
        }
    }

    // Read by every open and close, written once or twice a scan: apart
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
