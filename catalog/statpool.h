// Status queries on helper threads, for the walk. Internal to the catalog.
//
// The walk itself stays on the calling thread, so the order of records and
// every decision the walk makes are those of a plain sequential walk. What it
// hands out is the one status query per regular file, about half the cost of
// a scan: each record is appended with its size to come, and batches of
// (directory, name, record) go to helper threads. A directory's descriptor
// stays open until every batch naming it has come back. A query that fails
// marks its record; afterwards the catalog is cut at the first failure in
// walk order, which is exactly where the sequential walk would have stopped.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "interrupt.h"
#include "threads.h"

namespace tarnex {

// An open directory, shared by the walk's stack and the batches that name it.
// Only the calling thread counts references and closes; helpers read `fd`.
// The walk may let go of a directory's descriptor (-1) while no batch names
// it, and reopen it.
struct DirRef {
    int fd;
    int refs;
};

// Drops a reference, closing the directory with the last one.
void release(DirRef* d);

struct StatBatch {
    static constexpr size_t kCapacity = 128;
    struct Entry {
        DirRef* dir;
        const char* name;  // into the name store, which does not move while the walk runs
        size_t record;
    };
    size_t count = 0;
    StatBatch* next = nullptr;
    Entry entries[kCapacity];
    long long results[kCapacity];  // the size, or a negative scan code
};

// The size of the regular file `name` in the directory `dfd`, or a scan
// code, or kRetry when a signal interrupted the query.
constexpr long long kRetry = -100;
long long sizeOfRegular(int dfd, const char* name);

// Fills in the results of the entries of `b`, each after asking
// `stop(false)`, and `stop(true)` again before a query a signal interrupted
// is made again: once it says stop, the entries left get kInterrupted.
template <typename Stop>
void runBatch(StatBatch& b, Stop stop) {
    size_t k = 0;
    for (bool again = false; k < b.count && !stop(again);) {
        long long r = sizeOfRegular(b.entries[k].dir->fd, b.entries[k].name);
        again = r == kRetry;
        if (!again) b.results[k++] = r;
    }
    for (; k < b.count; ++k) b.results[k] = kInterrupted;
}

// Entries of one listing buffer whose type the file system left unknown,
// between two offsets: their status is queried (links not followed, as the
// walk would) and the answer written into each entry (annotateDirent).
struct TypeJob {
    const DirRef* dir;
    char* buf;
    size_t from, to;
    TypeJob* next;
};

// A subdirectory opened and listed ahead of the walk, its entries' types
// found as for a TypeJob: the walk, arriving at it, finds it ready to
// visit. The first listing read goes into `buf`, and a second one where
// room is left, which for most directories finds the end. The helper that
// runs it queues jobs for the subdirectories it lists in turn, so that
// reading ahead keeps ahead of the walk however deep it goes.
struct DirJob {
    int parentFd;           // open while the job may run: the walk's, or a parent job's
    const char* name;       // in the parent's listing
    std::vector<char> buf;  // the listing, as the walk's own buffers hold it
    int fd = -1;            // the directory, or -1 and
    int openError = 0;      // why not
    size_t len = 0;         // bytes of listing in buf
    bool whole = false;     // the listing ends there,
    int readError = 0;      // with this error if not 0
    enum State { kQueued, kRunning, kReady, kTakenBack } state = kQueued;
    DirJob* next = nullptr;       // in the pool's stack
    DirJob* children = nullptr;   // jobs for its subdirectories, in listing order,
    DirJob* nextInDir = nullptr;  // linked by this
};

// A status query from memory takes a microsecond or so; one that takes
// several times longer, on average, waits on storage or a network.
constexpr double kSlowQuery = 8e-6;

// A helper per core for status queries; none on one core, where the calling
// thread does it all.
size_t helperCount();

class StatPool {
   public:
    StatPool() = default;
    StatPool(const StatPool&) = delete;
    StatPool& operator=(const StatPool&) = delete;
    ~StatPool() { stop(); }

    bool running() const { return !threads_.empty(); }
    size_t threads() const { return threads_.size(); }

    // Starts up to `n` helpers; as many as the system lets us, maybe none.
    void start(size_t n);

    void push(StatBatch* b);

    // Runs `b` on the calling thread, timed with the helpers' own. Stopped
    // part way by the interrupt check, it leaves the entries not queried
    // kInterrupted and stops the helpers (abandon()).
    void runHere(StatBatch& b);

    // True once the queries timed so far wait on storage or a network.
    bool waiting();

    // A queued batch for the calling thread to run itself, when the queue is
    // longer than `atLeast`.
    StatBatch* take(size_t atLeast);

    // The batches the helpers have finished since the last call.
    StatBatch* finished();

    // Waits until no batch is queued or running, asking the interrupt check
    // every few milliseconds meanwhile (it throws Interrupted).
    void waitIdle();

    // From now on the helpers query nothing more: the batches, type and
    // directory jobs they hold or take are finished at once, batch entries
    // not queried left as kInterrupted, types left unknown.
    void abandon() { abandon_.store(true, std::memory_order_relaxed); }
    bool abandoned() const { return abandon_.load(std::memory_order_relaxed); }

    // A directory job: null past kMaxDirJobs at a time, or short of memory.
    DirJob* newJob();
    // Gives back a job the walk has claimed or taken back, and all below it
    // (which must have been stopped: see stopDirs()).
    void freeJob(DirJob* j);
    // Frees the jobs no longer in use; after stop().
    void freeSpareJobs();

    // Queues the list of jobs linked by nextInDir, the first to run first.
    // The walk wants them in the order it will meet them, and the latest
    // queued are the nearest: they wait on a stack.
    void prepare(DirJob* list);

    // Takes back every queued directory job and waits for those running:
    // reading ahead stops for the rest of the scan. Should the interrupt
    // check say stop meanwhile, the helpers are abandoned (and then finish
    // at once).
    void stopDirs();

    // For the walk arriving at a job's directory: true once the job has
    // run (waiting for it if it is running); false if it had not started,
    // and is then taken back. Claiming again gives the same answer. Should
    // the interrupt check say stop while it waits, the helpers are
    // abandoned, and the job finishes at once.
    bool claim(DirJob* j);

    // Runs `n` type jobs on the helpers and the calling thread together,
    // returning when all are done. They go before any batch: the walk waits
    // for them.
    void resolve(TypeJob* jobs, size_t n);

    void stop();

   private:
    StatBatch* pop();
    static void* main(void* self);
    void serve();

    TypeJob* popType();
    void runDir(DirJob& j, std::unique_lock<std::mutex>& lock);
    void push(DirJob* list);
    DirJob* newJobLocked();
    template <typename Stop>
    void runType(TypeJob& j, Stop stop);
    // Whether the calling thread stops, asking the check (now, after a
    // signal, else every so often).
    bool stopHere(bool interrupted);
    // Waits on `cv` until `done`, asking the check every few milliseconds;
    // when it says stop, the helpers are abandoned and the wait goes on.
    template <typename Done>
    void waitAsking(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done);

    std::mutex mu_;
    std::condition_variable work_, idle_, typesDone_, dirReady_;
    DirJob* dirs_ = nullptr;  // waiting to run, the next on top
    bool claiming_ = false;   // the walk waits for a directory job
    bool dirsStopped_ = false;
    size_t dirsRunning_ = 0;
    DirJob* spareJobs_ = nullptr;
    static constexpr size_t kMaxDirJobs = 64;  // directories read ahead at once
    size_t jobs_ = 0;                          // in use
    StatBatch *head_ = nullptr, *tail_ = nullptr, *done_ = nullptr;
    TypeJob* types_ = nullptr;  // waiting to run
    size_t typesLeft_ = 0;      // waiting or running
    WaitMeter meter_{kSlowQuery};
    bool slow_ = false;
    size_t pending_ = 0, running_ = 0, waiting_ = 0;
    bool closing_ = false;
    std::atomic<bool> abandon_{false};
    std::vector<pthread_t> threads_;
};

}  // namespace tarnex
