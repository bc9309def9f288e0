// The workers that run the walk's directory jobs. Internal to the catalog.
//
// One kind of job, one queue: a directory. A worker takes the directory the
// walk will want soonest (the first in walk order of those queued), runs its
// job and queues its subdirectories; while many are queued, it takes the
// next few with it, and ends them all at once (running.cpp). How far ahead
// of the walk the workers may get is bounded (a window of directories
// listed and not yet walked), except for the one the walk waits for, which
// any worker takes first. Without workers (one core, or none may start) the walk runs each
// job itself when it gets there, which is a plain sequential walk. A worker
// with no job to take helps the job of a wide directory with its entries
// (wide.h, wide.cpp).
//
// Each directory stays open until its own job and the opens of its
// subdirectories are done. Out of descriptors, the directories kept open
// for the sake of subdirectories not yet opened are let go, and reopened
// when one is, by name from their own parent; only a directory proven to be
// the one let go is accepted.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dirjob.h"
#include "jobqueue.h"
#include "links.h"
#include "threads.h"
#include "trace.h"

namespace tarnex {

// Descriptors a thread let go of while holding the pool's lock, to be
// closed once it lets go of the lock (which is no place for a system call):
// closeLater() under it, closePending() after. (Nothing in it to destroy:
// no destructor is registered for each thread that uses it, and nothing
// allocated for it.)
struct ToClose {
    int fds[64];
    unsigned count;
    bool empty() const { return count == 0; }
};
extern thread_local ToClose toClose;
void closeLater(int fd);
void closePending();

// Tests only: run every scan with exactly `n` workers (-1: as the machine
// and the storage say).
void setWorkersForTesting(int n);
// Tests only: every scan opens and closes through the descriptor gate
// (gate.h) once its workers have started, if `on` is 1; with no gate if
// 0; or as the storage and the workers say (-1).
void setGatingForTesting(int on);

// Tests only: whether a worker takes a few jobs at once: as the pool judges
// (-1), never (0), whenever any is queued, the job the walk waits for too
// (1), or so and giving back all but the first, as it does after a long
// job (2).
void setBatchingForTesting(int mode);
// Tests only: of the last scan, how many times a worker took more than one
// job, and how many jobs it gave back unstarted.
struct BatchUse {
    size_t batches = 0, givenBack = 0;
};
extern BatchUse lastBatches;

// Tests only: a window of `dirs` directories and `bytes` bytes (0: as chosen).
void setWindowForTesting(size_t dirs, size_t bytes);

// Tests only: how much the last scan's window held, at most and at its end.
struct WindowUse {
    size_t peakDirs = 0, peakBytes = 0, endDirs = 0, endBytes = 0;
};
extern WindowUse lastWindow;

// Tests only: whether the last scan's opens and closes went through the
// gate (gate.h) at any time.
extern bool lastScanGated;

class Pool final : public JobHost {
   public:
    // Jobs allocate from `memory`, which outlives the pool.
    Pool(int rootFd, std::string rootPath, ScanMemory& memory);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() override { stop(); }

    // Queues the root and starts the workers.
    void start(Dir* root);

    // The walk arriving at `d`: returns once its job is done, the walk
    // having entered it. Asks the interrupt check every few milliseconds
    // while it waits, and throws Interrupted when it says stop.
    void enter(Dir& d);

    // Whether the job of `d` is done.
    bool ready(Dir& d);

    // The walk is done with `d`: a worker deletes it as it starts its next
    // job or before it sleeps (stop() deletes what is left; with no workers
    // it goes at once).
    // Not after a job: behind a long one, they would pile up. The walk's
    // own thread has its records and names to make, and a directory's
    // deletion closes its descriptor.
    void retire(Dir* d);

    // Ends every job at its next system call and joins the workers; once.
    void stop();

    size_t workers() const { return workers_.load(std::memory_order_relaxed); }
    size_t window() const { return window_.load(std::memory_order_relaxed); }

    int parentFd(Dir& d, int& code) override;
    void doneWithParent(Dir& d, bool borrowed) override;
    bool freeDescriptors(const Dir& d, bool& giveBack) override;
    bool stopping(unsigned& ticks) const override;
    void sampled(size_t slow, size_t total) override;
    bool judging() const override { return judging_.load(std::memory_order_relaxed); }
    LinkRoot& linkRoot() override { return root_; }
    ScanMemory& memory() override { return memory_; }
    size_t sharers() const override { return workers(); }
    bool share(Wide& w) override;
    void unshare(Wide& w) override;
    bool urgent() const override { return neededQueued_.load(std::memory_order_relaxed); }

   private:
    static void* main(void* self);
    void serve();
    Dir* next();
    void enqueue(Dir* d);
    Dir* dequeue();
    void unqueue(Dir& d);
    struct Wakes;
    // Runs the job of `first`, and of the next few in walk order where it
    // may (running.cpp), telling whom `wakes` says first once the lock is
    // let go; whom these jobs wake is in `wakes` on return.
    void run(Dir& first, std::unique_lock<std::mutex>& lock, Wakes& wakes);
    // At most this many jobs at once, and only while kQueuedPerWorker jobs
    // for each worker are queued; those not started kBatchSeconds after the
    // first go back. (Eight at once held so many directories open that the
    // process's table of descriptors grew past 256 in the middle of a scan
    // of /usr: each growth of a table other threads share waits for an RCU
    // grace period, with every open behind it, and the scan took twice as
    // long. With four it never grew, on /usr nor on a million files.)
    static constexpr size_t kBatch = 4;
    static constexpr size_t kQueuedPerWorker = 4;
    static constexpr double kBatchSeconds = 100e-6;
    struct Batch {
        Dir* dirs[kBatch];
        JobEnd ends[kBatch];
        size_t subdirs[kBatch];  // those each directory done names
        size_t taken = 0, ran = 0;
        unsigned recall = 0;  // recall_ when taken
    };
    // Bumped whenever batches should start no more jobs (those not started
    // go back once the current one ends): the walk waits for a job taken
    // in a batch, or descriptors ran short.
    std::atomic<unsigned> recall_{0};
    void recallTaken() { recall_.fetch_add(1, std::memory_order_relaxed); }
    // The batch this thread runs, if any.
    static thread_local Batch* batch_;
    void giveBack(Batch& b, size_t from);
    // Gives back what this thread's batch has not started.
    void giveBackUnstarted();
    bool mayGoOn(const Batch& b, double since) const;
    bool mayBatch() const;
    void take(Dir& first, Batch& b);
    void begin(Dir& d);
    void runOne(Batch& b, std::unique_lock<std::mutex>& lock);
    Wakes endAll(Batch& b);
    // The job of `d` over, its directory naming `dirs` subdirectories, or
    // given back (or never run); under the lock.
    Wakes ended(Dir& d, JobEnd end, size_t dirs);
    BatchUse batches_;
    Wide* wanted() const;
    size_t wideLeft() const;
    bool wideFirst() const;
    // Measures a chunk or more of a wide directory's entries, if one is
    // shared; false if none is.
    bool helpOut(std::unique_lock<std::mutex>& lock);
    void tally(size_t slow, size_t total);
    void roomInWindow();
    WaitReason waitReason(const Dir& d) const;
    void resume(Dir& d);
    void askFor(Dir& d);
    bool spinFor(Dir& d);
    void sleepUntilDone(Dir& d);
    Dir* waitForWork(std::unique_lock<std::mutex>& lock);
    bool watchForWork(std::unique_lock<std::mutex>& lock);
    static constexpr size_t kWatchers = 2;
    bool stopped_ = false;  // stop() has run
    size_t watching_ = 0;   // workers watching for work, under the lock
    static constexpr unsigned kSpinMicros = 200;
    // Whom a finished job wakes, once the lock is let go.
    struct Wakes {
        bool walker = false;
        size_t workers = 0;
    };
    static constexpr size_t kAll = ~size_t{0};
    void lockEnding(std::unique_lock<std::mutex>& lock);
    static constexpr unsigned kEndingTries = 256;  // some tens of microseconds
    // `d`'s job done, naming `dirs` subdirectories.
    Wakes finished(Dir& d, size_t dirs);
    void wake(Wakes& w, std::unique_lock<std::mutex>& lock);  // and forgets them
    void tell(Wakes& w);                                      // the same, without the lock
    void grow();
    void addWorkers();
    void startAsked(std::unique_lock<std::mutex>& lock);
    size_t toStart_ = 0;   // workers asked for, not started yet
    size_t starting_ = 0;  // of them, being started by a thread without the lock
    void counted();        // workers started: the window is theirs
    void sizeWindow();     // as the workers and the storage say
    // Workers to start with, before the walk has shown it can use more:
    // eight keep up with the walk on any tree it lists from memory, and a
    // tree of a few thousand files is scanned before a look at the clocks
    // would add any.
    static constexpr size_t kFirstWorkers = 8;
    // Jobs finished between looks at whether more workers would help, and
    // pieces of wide directories shared (a directory of a hundred thousand
    // files is one job, but hundreds of pieces).
    static constexpr size_t kJobsPerLook = 64;
    static constexpr size_t kPiecesPerLook = 16;
    size_t sharedPieces_ = 0;
    size_t coreWorkers_ = 0;  // at most, as the cores allow
    size_t shortLooks_ = 0;   // looks that found the cores busy with others' work
    static constexpr size_t kShortLooks = 8;
    double sinceWall_ = 0, sinceCpu_ = 0;  // when the last look was taken, under the lock
    // The walk's thread, known once it enters the root (it may be one of
    // its own, started after the pool), and the one that started the pool.
    std::atomic<pthread_t> walkThread_{};
    std::atomic<bool> walkKnown_{false};
    pthread_t starter_{};
    double cpuSeconds() const;  // theirs and the workers', so far
    // Uses of a directory's descriptor; the last one closes it.
    void dropUser(Dir& d);
    void keepOpen(Dir& d);
    void forgetOpen(Dir& d);
    bool letGoKept(const Dir& except);
    int borrow(Dir& d, int& code, std::unique_lock<std::mutex>& lock);
    int reopen(Dir& d, int& code);

    LinkRoot root_;
    ScanMemory& memory_;
    // The lock's word has a cache line of its own: the walk and the workers
    // that watch for work read the counters below without it, all the time,
    // and on the lock's line each read would cost the holder its next write.
    alignas(64) std::mutex mu_;
    alignas(64) std::condition_variable work_, done_, walker_;
    Dir* waitingFor_ = nullptr;  // by the walk, asleep
    size_t finishedJobs_ = 0, wakeAt_ = 0;
    bool ordererMayGo() const;

    JobQueue queue_;
    alignas(64) std::atomic<size_t> queued_{0};  // its size, for the walk to read without the lock
    void countQueued() { queued_.store(queue_.size(), std::memory_order_relaxed); }
    std::atomic<bool> stoppedAtWindow_{false};  // a worker found the window full
    std::vector<Wide*> wide_;  // shared by their jobs, for idle workers to help with
    alignas(64) std::atomic<Dir*> retired_{nullptr};  // a stack, linked through Dir::nextRetired
    void deleteRetired();
    static constexpr size_t kRetiredPerWake = 256;
    size_t retiredSinceWake_ = 0;  // the walk's own
    // The walk waits for `d` (or for nothing), `queued` while nobody runs
    // it yet; under the lock.
    void setNeeded(Dir* d, bool queued) {
        needed_ = d;
        neededQueued_.store(queued, std::memory_order_relaxed);
    }
    Dir* needed_ = nullptr;                  // the walk waits for it
    std::atomic<bool> neededQueued_{false};  // and nobody runs it yet
    // Jobs started and not yet entered by the walk; the walk lowers it
    // without the lock.
    alignas(64) std::atomic<size_t> ahead_{0};
    std::atomic<size_t> window_{0};
    std::atomic<size_t> aheadBytes_{0};  // held by the jobs done and not yet entered
    size_t windowBytes_ = 0;
    static constexpr size_t kFewAhead = 8;
    size_t peakAhead_ = 0, peakBytes_ = 0;  // of this scan, under the lock
    bool windowFull() const;
    void leftWindow(const Dir& d);
    size_t running_ = 0;
    alignas(64) std::atomic<size_t> idle_{0};  // workers waiting for a job
    size_t doneWaiters_ = 0;                   // threads waiting for a job to end
    bool frugal_ = false;  // short of descriptors: only the job the walk waits for runs
    Dir* kept_ = nullptr;  // directories open only for subdirectories not yet opened
    size_t samples_ = 0, slowSamples_ = 0;
    bool grown_ = false;
    bool fromMemory_ = false;  // the storage was judged to answer from memory
    bool gated_ = false;       // the gate was turned on for this scan
    void gateDescriptors();
    static constexpr size_t kUngatedWorkers = 8;
    bool forced_ = false;
    // Read by every job at every entry, written about once a scan: on the
    // line of idle_, written at every wait, each read would miss.
    alignas(64) std::atomic<bool> stop_{false};
    std::atomic<bool> judging_{true};  // no judgement of the storage made yet
    std::vector<Thread> threads_;
    std::atomic<size_t> workers_{0};  // threads_.size(), for the walk to read without the lock
};

}  // namespace tarnex
