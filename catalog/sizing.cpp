// How many workers a scan has: a few to start with, more while the walk
// shows it can use them, and many more for storage that makes calls wait.
#include <algorithm>
#include <utility>
#include <vector>

#include "pool.h"
#include "threads.h"

namespace tarnex {
namespace {
int forcedGating = -1;
}  // namespace

void setGatingForTesting(int on) { forcedGating = on; }

void Pool::sampled(size_t slow, size_t total) {
    std::unique_lock<std::mutex> lock(mu_);
    tally(slow, total);
    // Storage judged slow: the workers it wants start now, from this job,
    // not once some job ends (every one may be waiting on the storage).
    startAsked(lock);
}

void Pool::tally(size_t slow, size_t total) {
    if (grown_) {
        judging_.store(false, std::memory_order_relaxed);
        return;
    }
    slowSamples_ += slow;
    samples_ += total;
    // Enough calls that the first ones of a scan (page faults in fresh
    // buffers, say) do not decide it.
    if (samples_ < 128) return;
    // What counts is how many calls are slow, not their average: on a busy
    // machine a call now and then loses the core for milliseconds, but
    // storage that waits slows a good share of them (on a cold disk, the
    // listing reads: one call in six or so).
    const bool waits = 8 * slowSamples_ >= samples_;
    samples_ = slowSamples_ = 0;
    judging_.store(false, std::memory_order_relaxed);
    fromMemory_ = !waits;
    // (A pool of forced size is judged only for the gate and the window.)
    if (waits && !forced_) grow();
    sizeWindow();
    gateDescriptors();
}

// Through the gate (gate.h) on storage that answers from memory, once more
// workers open and close directories than the kernel's lock serves without
// a queue (on 8 cores, the gate made no difference). (Storage found slow
// once stays so: the pool grows for it and judges no more.)
void Pool::gateDescriptors() {
    bool on = fromMemory_ && threads_.size() > kUngatedWorkers;
    if (forcedGating >= 0) on = forcedGating && !threads_.empty();
    on = on && !stop_.load(std::memory_order_relaxed);
    descriptorGate.turn(on);
    gated_ = gated_ || on;
}

// A clock read for each thread: some microseconds each, under the lock.
double Pool::cpuSeconds() const {
    double cpu = threadCpuSeconds(starter_);
    if (walkKnown_.load(std::memory_order_acquire)) {
        const pthread_t walk = walkThread_.load(std::memory_order_relaxed);
        if (!pthread_equal(walk, starter_)) cpu += threadCpuSeconds(walk);
    }
    for (const Thread& t : threads_) cpu += threadCpuSeconds(t.id);
    return cpu;
}

// More workers, up to one per core, while every one is busy with jobs, or
// pieces of wide directories, waiting behind them (more would take those at
// once) and the cores keep up: the process running nearly as many threads
// as it has at once. On a machine whose cores are taken by others, or a
// share of them capped, threads past those it gets only take turns, each
// costing the others their caches and the walk its core.
void Pool::addWorkers() {
    const size_t have = threads_.size();
    // For good: no more looks. Nor while the last ones asked for are not
    // all there yet.
    if (forced_ || grown_ || have >= coreWorkers_ || shortLooks_ >= kShortLooks || starting_ ||
        toStart_ || stop_.load(std::memory_order_relaxed))
        return;
    if (idle_.load(std::memory_order_relaxed) || windowFull() || queue_.size() + wideLeft() < have)
        return;
    // A clock for each thread, read while nobody else takes the lock: only
    // for looks that may add workers, and on a machine whose cores are
    // taken by others, only a few times.
    const double wall = monotonicNow(), cpu = cpuSeconds();
    const double used = (cpu - sinceCpu_) / std::max(wall - sinceWall_, 1e-6);
    sinceWall_ = wall;
    sinceCpu_ = cpu;
    // The walk's thread counts too.
    if (used < 0.75 * static_cast<double>(have + 1)) {
        ++shortLooks_;
        return;
    }
    toStart_ = std::min(coreWorkers_, 2 * have) - have;
}

void Pool::grow() {
    grown_ = true;
    if (stop_.load(std::memory_order_relaxed) || usableCores() == 0) return;
    // Asked for, not started here, under the lock: the job that judged the
    // storage starts them once it can let the lock go (sampled()), else an
    // idle worker, woken, or the next to look for a job (in a pool without
    // workers, the walk).
    const size_t have = threads_.size() + starting_ + toStart_;
    if (kWaitingThreads > have) toStart_ += kWaitingThreads - have;
    work_.notify_all();
}

// Each start maps a stack and clones: tens of microseconds, in which every
// job's end and the walk would wait for the lock. So they start without
// it, one thread starting them at a time, and no more once the pool
// stops. Under the lock on entry and on return.
void Pool::startAsked(std::unique_lock<std::mutex>& lock) {
    if (starting_ || !toStart_ || stop_.load(std::memory_order_relaxed)) return;
    try {
        threads_.reserve(threads_.size() + toStart_);
    } catch (const std::bad_alloc&) {
        return;  // asked for again at the next look
    }
    starting_ = std::exchange(toStart_, 0);
    std::vector<Thread> started;
    lock.unlock();
    for (size_t i = 0; i < starting_ && !stop_.load(std::memory_order_relaxed); ++i)
        startThreads(1, &Pool::main, this, started);
    lock.lock();
    threads_.insert(threads_.end(), started.begin(), started.end());  // reserved: cannot throw
    starting_ = 0;
    counted();
}

}  // namespace tarnex
