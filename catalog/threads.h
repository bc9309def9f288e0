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
// under a microsecond, from a disk or a network tens or thousands.
class WaitMeter {
   public:
    explicit WaitMeter(double slowUnit) : slowUnit_(slowUnit) {}

    static double now();

    // Adds a request that began at `start`; true once the requests so far,
    // enough of them to tell, took longer per unit than `slowUnit`.
    bool add(double start, double units) {
        seconds_ += now() - start;
        units_ += units;
        return ++requests_ % 32 == 0 && seconds_ > slowUnit_ * units_;
    }

   private:
    double slowUnit_;
    double seconds_ = 0, units_ = 0;
    size_t requests_ = 0;
};

}  // namespace tarnex
