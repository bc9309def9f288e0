// Threads a scan starts for itself. Internal to the catalog.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnex {

// Threads live for one scan: started inside it, joined before it returns.
// Starts up to `n` running `body(arg)`, as many as the system lets us, maybe
// none, each with a small stack: they need little, and address space is
// better left to the catalog.
void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<pthread_t>& threads);

// Raises `stop` under `mu`, wakes everyone waiting on `wake`, joins them all.
void joinThreads(std::mutex& mu, bool& stop, std::condition_variable& wake,
                 std::vector<pthread_t>& threads);

// The cores this process may run on, or 0 where it is to start no thread.
size_t usableCores();

// Threads that mostly wait on storage or a network help far past the number
// of cores: this many keep enough requests in flight on a FUSE or network
// mount, or a cold disk, without costing much more than a few would.
constexpr size_t kWaitingThreads = 32;

// Tells requests that wait from those served from memory by the time they
// take. Each request counts as a number of units of work (a listing read,
// say, as one plus one per entry it returns); from memory a unit costs well
// under a microsecond, from a disk or a network tens or thousands. What
// counts is how many requests are slow, not their average: on a busy
// machine a request now and then loses the core for milliseconds, which
// would tip an average, but storage that waits slows a good share of them.
class WaitMeter {
   public:
    // Waiting once `share` of the window's requests, or more, are slow.
    explicit WaitMeter(double slowUnit, double share = 0.25) : slowUnit_(slowUnit), share_(share) {}

    static double now();

    // Adds a request that began at `start`; true when `share` or more of
    // the last window of requests took longer per unit than `slowUnit`.
    bool add(double start, double units) {
        slow_ += now() - start > slowUnit_ * units;
        if (++requests_ < kWindow) return false;
        bool waiting = static_cast<double>(slow_) >= share_ * kWindow;
        requests_ = slow_ = 0;
        return waiting;
    }

   private:
    static constexpr size_t kWindow = 32;
    double slowUnit_, share_;
    size_t requests_ = 0, slow_ = 0;
};

}  // namespace tarnex
