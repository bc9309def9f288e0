// The pool's side of a wide directory's job (wide.h): which directories
// are shared, and which idle worker helps with them.
#include <algorithm>
#include <mutex>
#include <new>

#include "pool.h"
#include "split.h"
#include "trace.h"

namespace tarnex {

// A wide directory whose entries are not all taken yet.
Wide* Pool::wanted() const {
    // Short of descriptors, only the job the walk waits for runs.
    if (frugal_) return nullptr;
    for (Wide* w : wide_)
        if (w->untaken()) return w;
    return nullptr;
}

// Whether a wide directory comes before every job queued, in walk order:
// then the walk needs its entries first, and idle or not, workers help
// with them before they take another job.
bool Pool::wideFirst() const {
    if (frugal_ || neededQueued_.load(std::memory_order_relaxed)) return false;
    for (Wide* w : wide_)
        if (w->untaken() && (queue_.empty() || compareOrder(w->order, queue_.frontOrder()) < 0))
            return true;
    return false;
}

// Wide directories' pieces whose entries are not all taken yet.
size_t Pool::wideLeft() const {
    return static_cast<size_t>(
        std::count_if(wide_.begin(), wide_.end(), [](const Wide* w) { return w->untaken(); }));
}

bool Pool::helpOut(std::unique_lock<std::mutex>& lock) {
    Wide* w = wanted();
    if (!w) return false;
    ++w->helpers;
    lock.unlock();
    const int64_t started = trace::on() ? trace::now() : 0;
    // A split listing's ranges to read, or a piece's entries to measure.
    if (w->split)
        readRanges(*w, *this);
    else
        help(*w, *this);
    if (trace::on()) trace::helped(w->traceId, started);
    lock.lock();
    if (--w->helpers == 0 && doneWaiters_) done_.notify_all();
    return true;
}

bool Pool::share(Wide& w) {
    if (!mayShare()) return false;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Short of descriptors, only the job the walk waits for runs.
        if (stop_.load(std::memory_order_relaxed) || frugal_) return false;
        try {
            wide_.push_back(&w);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (++sharedPieces_ % kPiecesPerLook == 0) addWorkers();
        wake = idle_.load(std::memory_order_relaxed) > 0;
    }
    if (wake) work_.notify_all();
    return true;
}

void Pool::unshare(Wide& w) {
    std::unique_lock<std::mutex> lock(mu_);
    wide_.erase(std::find(wide_.begin(), wide_.end(), &w));
    ++doneWaiters_;
    while (w.helpers) done_.wait(lock);
    --doneWaiters_;
}

}  // namespace tarnex
