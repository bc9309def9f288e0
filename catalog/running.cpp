// How a worker runs jobs: a few at a time where it can, all of them ended
// in one round of the pool's lock.
//
// On many cores every job's round of the lock waits for others' (on /usr
// at 15 cores, two and a half microseconds a job of seventeen), and in a
// tree of small directories most jobs are a few such rounds long. A worker
// that takes the next few jobs in walk order together, while plenty more
// are queued for the others, waits a few times less. What it ran is
// published late, though: so the job the walk waits for is taken alone,
// a worker whose jobs the walk comes to wait for starts no more of them
// once its current job ends, and past a short while whatever it has not
// started goes back.
#include <algorithm>

#include "pool.h"
#include "sys.h"

namespace tarnex {
namespace {
int forcedBatching = -1;

// What the results of the job of `d` hold, while the walk has not taken
// them, and in `*dirs` how many subdirectories they name: worked out before
// the job takes the lock to publish them.
size_t heldBy(const Dir& d, size_t* dirs) {
    size_t held = d.listing.capacity() + d.items.capacity() * sizeof(Item);
    for (const Item& it : d.items) {
        if (it.kind == Item::kLink) held += it.name + 1;
        if (it.kind == Item::kDir) {
            held += sizeof(Dir);
            ++*dirs;
        }
    }
    return held;
}

}  // namespace

BatchUse lastBatches;
thread_local Pool::Batch* Pool::batch_ = nullptr;

void setBatchingForTesting(int mode) { forcedBatching = mode; }

// Under the lock.
void Pool::begin(Dir& d) {
    d.state = Dir::kRunning;
    peakAhead_ = std::max(peakAhead_, ++ahead_);
    ++running_;
    // The parent's descriptor, lent under this same lock: a job costs one
    // round of the lock, not three.
    Dir* p = d.parent;
    d.parentLent = p && p->fd >= 0;
    if (d.parentLent) ++p->borrowed;
}

// Never on the calling thread (which runs jobs only where there are no
// workers), nor the job the walk waits for, nor short of descriptors (then
// one job at a time runs); nor on storage that makes calls wait, where
// jobs one after another on one thread would wait one after another.
// Under the lock.
bool Pool::mayBatch() const {
    if (threads_.empty() || frugal_ || neededQueued_.load(std::memory_order_relaxed) ||
        queue_.empty() || windowFull())
        return false;
    if (forcedBatching >= 0) return forcedBatching > 0;
    return fromMemory_ && !judging() && queue_.size() >= kQueuedPerWorker * threads_.size();
}

void Pool::run(Dir& first, std::unique_lock<std::mutex>& lock, Wakes& wakes) {
    Batch b;
    take(first, b);
    lock.unlock();
    tell(wakes);
    closePending();
    deleteRetired();
    batch_ = &b;
    const double since = b.taken > 1 ? monotonicNow() : 0;
    for (; b.ran < b.taken; ++b.ran) {
        if (b.ran > 0 && !mayGoOn(b, since)) break;
        runOne(b, lock);
    }
    batch_ = nullptr;
    lockEnding(lock);
    wakes = endAll(b);
}

// Whether the next job of `b` may start: within a short while of the
// first, and while nobody wants what it has taken back.
bool Pool::mayGoOn(const Batch& b, double since) const {
    if (recall_.load(std::memory_order_relaxed) != b.recall) return false;
    if (forcedBatching >= 1) return forcedBatching == 1;
    return monotonicNow() - since < kBatchSeconds;
}

// `first` and as many more as may be taken with it; under the lock.
void Pool::take(Dir& first, Batch& b) {
    begin(first);
    b.dirs[b.taken++] = &first;
    b.recall = recall_.load(std::memory_order_relaxed);
    // The walk's own job is published as soon as it is done (unless a test
    // has batches taken whatever the walk waits for).
    if (first.needed && forcedBatching < 1) return;
    while (b.taken < kBatch && mayBatch()) {
        Dir* d = dequeue();
        begin(*d);
        b.dirs[b.taken++] = d;
    }
    if (b.taken == 1) return;
    ++batches_.batches;
    for (size_t i = 0; i < b.taken; ++i) b.dirs[i]->batched = true;
}

// The next job of `b`, without the lock (held again if it throws).
void Pool::runOne(Batch& b, std::unique_lock<std::mutex>& lock) {
    Dir& d = *b.dirs[b.ran];
    const int64_t started = trace::on() ? trace::now() : 0;
    JobEnd& end = b.ends[b.ran];
    try {
        end = runDirectory(d, *this);
    } catch (...) {
        // Only on the calling thread, told to stop; the walk ends. (It takes
        // one job at a time: giving back the rest is for safety's sake.)
        batch_ = nullptr;
        lock.lock();
        --running_;
        if (d.parentLent) --d.parent->borrowed;
        d.parentLent = false;
        giveBack(b, b.ran + 1);
        throw;
    }
    if (trace::on()) trace::job(d, started);
    // Every job takes the lock as it ends, and the walk waits for what it
    // publishes: nothing that can be done without the lock is done in it.
    b.subdirs[b.ran] = 0;
    if (end == JobEnd::kDone) d.held = heldBy(d, &b.subdirs[b.ran]);
}

// Under the lock: the jobs not started go back first, so that whom the
// last one done wakes counts them among the jobs queued.
Pool::Wakes Pool::endAll(Batch& b) {
    giveBack(b, b.ran);
    Wakes wakes;
    for (size_t i = 0; i < b.ran; ++i) {
        const Wakes w = ended(*b.dirs[i], b.ends[i], b.subdirs[i]);
        wakes.walker = wakes.walker || w.walker;
        if (b.ends[i] == JobEnd::kDone) wakes.workers = w.workers;  // as things stand after it
    }
    return wakes;
}

// Under the lock: the jobs of `b` from `from` on, none of them started,
// go back to the queue.
void Pool::giveBack(Batch& b, size_t from) {
    batches_.givenBack += b.taken - from;
    for (size_t i = from; i < b.taken; ++i) ended(*b.dirs[i], JobEnd::kGiveBack, 0);
    b.taken = from;
}

// Short of descriptors, under the lock: what this thread's batch has taken
// and not started goes back (each held its parent's descriptor lent, and
// counts as running), leaving its current job alone in it.
void Pool::giveBackUnstarted() {
    if (batch_ && batch_->taken > batch_->ran + 1) giveBack(*batch_, batch_->ran + 1);
}

Pool::Wakes Pool::ended(Dir& d, JobEnd end, size_t dirs) {
    d.batched = false;
    --running_;
    if (d.parentLent) --d.parent->borrowed;
    d.parentLent = false;
    if (d.samples) tally(d.slowSamples, d.samples);
    d.samples = d.slowSamples = 0;
    if (end == JobEnd::kDone) return finished(d, dirs);
    d.state = Dir::kQueued;
    --ahead_;
    try {
        enqueue(&d);
    } catch (const std::bad_alloc&) {
    }
    if (d.needed) {
        setNeeded(&d, true);
        // Idle workers sleep until told, and the walk asked for it already.
        work_.notify_one();
    }
    if (doneWaiters_) done_.notify_all();
    return Wakes{};
}

// A job's end waits for the lock, and the walk waits with it when it is the
// job it needs: held for a microsecond at a time, the lock comes free again
// long before a thread that sleeps for it would be woken, and a sleeper may
// lose it to others over and over. So the ending job tries for it a while
// before it sleeps.
void Pool::lockEnding(std::unique_lock<std::mutex>& lock) {
    for (unsigned i = 0; i < kEndingTries; ++i) {
        if (lock.try_lock()) return;
        for (unsigned j = 0; j < 16; ++j) relax();
    }
    lock.lock();
}

}  // namespace tarnex
