#include "pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "interrupt.h"
#include "sys.h"
#include "trace.h"

namespace tarnex {
namespace {

int forcedWorkers = -1;
size_t forcedWindow = 0, forcedWindowBytes = 0;

// Directories listed ahead of the walk. Wherever the tree narrows to one
// directory at a time (a chain, a single wide directory), the workers not
// on it go on with later parts of the tree until the window is full, and
// then every directory of the narrow part costs a worker's sleep and
// wake-up, and the walk's: a window of a few dozen fills on a tree such as
// /usr all the time, and on many cores one of a thousand fills while the
// walk waits for a wide directory (/usr/share/man/man1 takes milliseconds
// just to list). So it is wide in directories, and bounded in bytes too,
// for trees of huge directories. Where every call answers from memory, the
// directories ahead and what the running jobs hold are the scan's memory
// beyond its catalog, and more workers hold more while they run: so beyond
// 16 of them fewer directories wait ahead, and the two together stay about
// the same whatever the workers (with 64, 4,096 directories held 4.8 MB of
// /usr; 1,024 held 2.8 MB, and no fewer made the scan's peak any lower).
// On 15 cores 4,096 were the fastest, by a percent or two. Where calls
// wait, every directory listed ahead is a call that did not wait.
size_t windowFor(size_t workers, bool fromMemory) {
    if (forcedWindow) return forcedWindow;
    if (fromMemory) return std::clamp<size_t>(65536 / std::max<size_t>(workers, 1), 1024, 4096);
    return std::max<size_t>(4096, 32 * workers);
}
size_t windowBytes() { return forcedWindowBytes ? forcedWindowBytes : size_t(16) << 20; }

}  // namespace

void setWorkersForTesting(int n) { forcedWorkers = n; }

WindowUse lastWindow;
bool lastScanGated = false;

void setWindowForTesting(size_t dirs, size_t bytes) {
    forcedWindow = dirs;
    forcedWindowBytes = bytes;
}

void Pool::counted() {
    workers_ = threads_.size();
    sizeWindow();
    gateDescriptors();
}

void Pool::sizeWindow() { window_ = windowFor(threads_.size(), fromMemory_); }

void Pool::enqueue(Dir* d) {
    queue_.push(d);
    countQueued();
}

Dir* Pool::dequeue() {
    Dir* d = queue_.pop();
    countQueued();
    return d;
}

void Pool::unqueue(Dir& d) {
    queue_.remove(d);
    countQueued();
}

Pool::Pool(int rootFd, std::string rootPath, ScanMemory& memory)
    : root_(rootFd, std::move(rootPath), memory), memory_(memory) {
    // The lock is held for a few hundred nanoseconds at a time, by every
    // job and by the walk: spinning a little before sleeping costs far less
    // than a sleep and a wake-up.
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) == 0) {
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(mu_.native_handle(), &attr);
        pthread_mutexattr_destroy(&attr);
    }
}

void Pool::start(Dir* root) {
    root->users = 2;  // its job, and link naming for the whole walk
    enqueue(root);
    if (trace::on()) trace::queued(*root);
    size_t n;
    if (forcedWorkers >= 0) {
        forced_ = true;
        n = static_cast<size_t>(forcedWorkers);
    } else {
        // One core: the walk itself is as fast as anyone, and handing work
        // over only costs. Otherwise a few, and more as the walk shows it
        // can use them (addWorkers()). On many cores the walk, which every
        // directory waits for in the end, keeps one of them: a worker more
        // adds less than the walk loses each time it waits for a core. (On
        // a few, the walk leaves most of its core to the workers.)
        size_t cores = usableCores();
        coreWorkers_ = cores > 1 ? std::min<size_t>(cores > 8 ? cores - 1 : cores, 64) : 0;
        n = std::min(coreWorkers_, kFirstWorkers);
    }
    std::unique_lock<std::mutex> lock(mu_);
    sinceWall_ = monotonicNow();
    starter_ = pthread_self();
    sinceCpu_ = cpuSeconds();
    window_ = windowFor(n, fromMemory_);
    windowBytes_ = windowBytes();
    // The first worker takes the root while the others start.
    toStart_ = n;
    startAsked(lock);
}

bool Pool::ready(Dir& d) { return d.done.load(std::memory_order_acquire); }

void Pool::retire(Dir* d) {
    if (workers_.load(std::memory_order_relaxed) == 0) {
        delete d;
        return;
    }
    d->nextRetired = retired_.load(std::memory_order_relaxed);
    while (!retired_.compare_exchange_weak(d->nextRetired, d, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
    // Where the walk runs through directories done long before (the last
    // stretch of a scan, say), the workers sleep, and nobody would delete
    // them until the scan's end: an idle one is woken to, now and then.
    if (++retiredSinceWake_ == kRetiredPerWake) {
        retiredSinceWake_ = 0;
        if (idle_.load(std::memory_order_relaxed)) work_.notify_one();
    }
}

void Pool::deleteRetired() {
    if (!retired_.load(std::memory_order_relaxed)) return;
    for (Dir* d = retired_.exchange(nullptr, std::memory_order_acquire); d;) {
        Dir* next = d->nextRetired;
        delete d;
        d = next;
    }
}

void Pool::stop() {
    if (stopped_) return;
    {
        std::unique_lock<std::mutex> lock(mu_);
        stop_.store(true, std::memory_order_relaxed);
        gateDescriptors();
        lastWindow = WindowUse{peakAhead_, peakBytes_, ahead_, aheadBytes_};
        lastScanGated = gated_;
        // Workers being started are joined with the rest.
        while (starting_) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
    stopWorkers();
    work_.notify_all();
    done_.notify_all();
    walker_.notify_all();
    for (const Thread& t : threads_) joinThread(t);
    lastBatches = batches_;  // the workers' last ones counted too
    threads_.clear();
    workers_ = 0;
    root_.forget();
    deleteRetired();
    closePending();  // what the walk's own jobs let go of
    stopped_ = true;
}

bool Pool::stopping(unsigned& ticks) const {
    // On the calling thread, running a job itself, the check is asked too.
    return stop_.load(std::memory_order_relaxed) || pollStop(ticks);
}

void* Pool::main(void* self) {
    static_cast<Pool*>(self)->serve();
    return nullptr;
}

void Pool::serve() {
    if (trace::on()) trace::workerStarted();
    std::unique_lock<std::mutex> lock(mu_);
    // Whom the last job wakes: told once the lock is let go for the next
    // job, not in a round of the lock of their own.
    Wakes wakes;
    while (!stop_.load(std::memory_order_relaxed)) {
        if (toStart_) {
            // Whoever the last job wakes first: the walk may be waiting.
            wake(wakes, lock);
            startAsked(lock);
        }
        Dir* d = wideFirst() ? nullptr : next();
        if (!d) {
            // Every stretch without the lock is followed by a fresh look:
            // meanwhile a job may have come, or stop() been called.
            if (wakes.walker || wakes.workers) {
                wake(wakes, lock);
                continue;
            }
            if (!toClose.empty()) {
                lock.unlock();
                closePending();
                lock.lock();
                continue;
            }
            if (helpOut(lock)) continue;
            if (!(d = waitForWork(lock))) continue;
        }
        run(*d, lock, wakes);
    }
    wake(wakes, lock);
    lock.unlock();
    closePending();
    // Its block may go back before the scan's end (see ScanMemory::trim).
    memory_.leave();
}

void Pool::wake(Wakes& w, std::unique_lock<std::mutex>& lock) {
    if (!w.walker && !w.workers) return;
    // Outside the lock, or each would wake only to wait for it.
    lock.unlock();
    tell(w);
    lock.lock();
}

void Pool::tell(Wakes& w) {
    if (w.walker) walker_.notify_one();
    if (w.workers == kAll)
        work_.notify_all();
    else
        for (size_t i = 0; i < w.workers; ++i) work_.notify_one();
    w = Wakes{};
}

// The job the walk waits for, else the one it will want soonest, as far as
// the window allows.
Dir* Pool::next() {
    Dir* d = needed_;
    if (!d || d->state != Dir::kQueued) {
        if (frugal_ || queue_.empty()) return nullptr;
        if (windowFull()) {
            stoppedAtWindow_.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        return dequeue();
    }
    // On top, unless pushing it failed for want of memory.
    unqueue(*d);
    setNeeded(d, false);
    return d;
}

Pool::Wakes Pool::finished(Dir& d, size_t dirs) {
    if (trace::on())
        for (const Item& it : d.items)
            if (it.kind == Item::kDir) trace::queued(*it.child);
    d.users += static_cast<int>(dirs);
    // Reserved ahead would be more memory than the queue is worth: a child
    // not queued is still run when the walk waits for it.
    try {
        queue_.pushChildren(d, dirs);
    } catch (const std::bad_alloc&) {
    }
    countQueued();
    aheadBytes_ += d.held;
    peakBytes_ = std::max(peakBytes_, aheadBytes_.load());
    d.state = Dir::kDone;
    if (needed_ == &d) setNeeded(nullptr, false);
    dropUser(d);
    if (d.users > 0 && d.fd >= 0 && d.parent) keepOpen(d);
    if (++finishedJobs_ % kJobsPerLook == 0) addWorkers();
    // Last: from here on the walk may take `d`, and delete it, without the lock.
    d.done.store(true, std::memory_order_release);
    if (doneWaiters_) done_.notify_all();
    Wakes w;
    w.walker = waitingFor_ && waitingFor_->state == Dir::kDone && ordererMayGo();
    // As many idle workers as there are jobs to take, not just this one's
    // subdirectories: a worker that found the window full sleeps until one
    // is woken for it.
    size_t idle = idle_.load(std::memory_order_relaxed);
    if (idle && !windowFull()) w.workers = queue_.size() >= idle ? kAll : queue_.size();
    return w;
}

}  // namespace tarnex
