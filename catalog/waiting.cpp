// How the walk and the workers wait for one another: the walk for the job
// of a directory it has come to, an idle worker for a job, and a worker
// ahead of the walk for room in the window. On many cores each wait is
// short, and a sleep and a wake-up would cost more than it: those that can
// spare a core watch for what they wait for first.
#include <algorithm>
#include <chrono>

#include "interrupt.h"
#include "pool.h"
#include "threads.h"
#include "trace.h"

namespace tarnex {

void Pool::enter(Dir& d) {
    const int64_t arrived = trace::on() ? trace::now() : 0;
    if (!d.parent) {
        walkThread_.store(pthread_self(), std::memory_order_relaxed);
        walkKnown_.store(true, std::memory_order_release);
    }
    // Mostly the job is done by the time the walk gets there: no lock then.
    if (d.done.load(std::memory_order_acquire)) {
        if (trace::on()) trace::arrived(d, arrived, WaitReason::kNone);
        resume(d);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (trace::on()) trace::arrived(d, arrived, waitReason(d));
        d.needed = true;
        // A worker holding it with others starts no more of them.
        if (d.state == Dir::kRunning && d.batched) recallTaken();
        if (d.state == Dir::kQueued && threads_.empty()) {
            unqueue(d);
            Wakes wakes;
            run(d, lock, wakes);
            wake(wakes, lock);
            startAsked(lock);
        }
        askFor(d);
    }
    if (!d.done.load(std::memory_order_acquire) && !spinFor(d)) sleepUntilDone(d);
    resume(d);
}

void Pool::resume(Dir& d) {
    if (trace::on()) trace::resumed(d);
    leftWindow(d);
    roomInWindow();
}

// Under the lock.
void Pool::askFor(Dir& d) {
    if (d.state != Dir::kQueued || needed_ == &d) return;
    setNeeded(&d, true);
    work_.notify_one();
}

// Most jobs the walk waits for end within tens of microseconds, and a
// sleep and a wake-up cost as much again, with a round of the lock that
// every worker wants: while a worker is idle there is a core to spare,
// and the walk watches for the job to end instead. True once it has.
bool Pool::spinFor(Dir& d) {
    auto noneIdle = [this] { return idle_.load(std::memory_order_relaxed) == 0; };
    if (noneIdle()) return false;
    return watchFor(kSpinMicros, [&d] { return d.done.load(std::memory_order_acquire); }, noneIdle);
}

// Woken once `d` is done and a few more jobs after it, or nothing more is
// coming: a wake-up per directory would cost more than the walk's own work
// on it.
void Pool::sleepUntilDone(Dir& d) {
    std::unique_lock<std::mutex> lock(mu_);
    waitingFor_ = &d;
    wakeAt_ = finishedJobs_ + std::clamp<size_t>(window_ / 8, 8, 128);
    while (d.state != Dir::kDone || !ordererMayGo()) {
        askFor(d);
        if (walker_.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::no_timeout)
            continue;
        if (d.state == Dir::kDone) break;
        lock.unlock();
        const bool stop = stopRequested();
        lock.lock();
        if (stop) {
            waitingFor_ = nullptr;
            throw Interrupted{};
        }
    }
    waitingFor_ = nullptr;
}

// As things stand when the walk begins to wait for `d`; under the lock.
WaitReason Pool::waitReason(const Dir& d) const {
    if (d.state != Dir::kQueued) return WaitReason::kStillRunning;  // or done just now
    if (threads_.empty()) return WaitReason::kRanItself;
    return windowFull() ? WaitReason::kWindowFull : WaitReason::kNotStarted;
}

// Workers that stopped at a full window are woken once half of it is free,
// all at once: one at a time, each would run a job and stop again, and every
// directory walked would cost a wake-up.
// Woken outside the lock, or each would wake only to wait for it.
void Pool::roomInWindow() {
    if (idle_.load() == 0) return;
    if (ahead_.load(std::memory_order_relaxed) > window_.load(std::memory_order_relaxed) / 2 ||
        aheadBytes_.load(std::memory_order_relaxed) > windowBytes_ / 2)
        return;
    // Not worth the lock, which every worker takes at every job: a job
    // queued just after is woken for by the one that queues it. Only
    // workers that stopped at a full window are waiting for room: the
    // others wait for jobs, and are woken for each.
    if (queued_.load(std::memory_order_relaxed) &&
        stoppedAtWindow_.exchange(false, std::memory_order_relaxed))
        work_.notify_all();
}

// The bytes bound only holds beyond a few directories: one huge directory
// listed ahead would otherwise leave every directory before it in walk
// order to run one at a time, as the walk comes to each.
bool Pool::windowFull() const {
    size_t ahead = ahead_.load();
    return ahead >= window_.load() || (aheadBytes_.load() >= windowBytes_ && ahead >= kFewAhead);
}

void Pool::leftWindow(const Dir& d) {
    --ahead_;
    aheadBytes_ -= d.held;
}

// Once its directory is done, the walk waits for a few more jobs only while
// every worker has one: with a worker idle, no more are coming any sooner,
// and the walk is what holds the scan up.
bool Pool::ordererMayGo() const {
    return finishedJobs_ >= wakeAt_ || running_ == 0 || windowFull() || frugal_ ||
           idle_.load(std::memory_order_relaxed) > 0;
}

// A job, or null to look again. Idle meanwhile: the walk, which sees it,
// makes room in the window without the lock, and wakes only workers it
// sees idle, so every look for a job is made again once it can.
Dir* Pool::waitForWork(std::unique_lock<std::mutex>& lock) {
    ++idle_;
    Dir* d = next();
    if (!d && !wanted() && !watchForWork(lock)) {
        // Without the lock for a while: anything may have come meanwhile,
        // and whoever brought it may have told nobody.
        d = next();
        auto nothing = [&] { return !d && !wanted() && !stop_.load(std::memory_order_relaxed); };
        if (nothing() && retired_.load(std::memory_order_relaxed)) {
            // Before it sleeps: directories walked meanwhile would keep
            // their memory, and the blocks it lies in, until the next job
            // or the scan's end.
            lock.unlock();
            deleteRetired();
            lock.lock();
            d = next();
        }
        if (nothing()) {
            memory_.leave();
            work_.wait(lock);
        }
    }
    --idle_;
    return d;
}

// A job queued while every worker sleeps waits for a wake-up, tens of
// microseconds on a busy machine, and the walk waits with it when it is the
// one it needs. A worker or two watch the queue instead for a while, without
// the lock, and take such jobs at once. True when there may be one.
bool Pool::watchForWork(std::unique_lock<std::mutex>& lock) {
    if (watching_ >= kWatchers) return false;
    ++watching_;
    // Short of descriptors, only the job the walk waits for is taken (for
    // the rest of the scan: a look that misses the change costs one more).
    const bool mayTakeAny = !frugal_;
    lock.unlock();
    const bool found = watchFor(
        kSpinMicros,
        [&] {
            return stop_.load(std::memory_order_relaxed) ||
                   neededQueued_.load(std::memory_order_relaxed) ||
                   (mayTakeAny && queued_.load(std::memory_order_relaxed) && !windowFull());
        },
        [] { return false; });
    lock.lock();
    --watching_;
    return found;
}

}  // namespace tarnex
