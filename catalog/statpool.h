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

    // From now on the helpers query nothing more: the batches and type jobs
    // they hold or take are finished at once, batch entries not queried
    // left as kInterrupted.
    void abandon() { abandon_.store(true, std::memory_order_relaxed); }

    // Runs `n` type jobs on the helpers and the calling thread together,
    // returning when all are done. They go before any batch: the walk waits
    // for them. Throws Interrupted when the interrupt check says stop, once
    // no helper is left writing into the jobs' listings.
    void resolve(TypeJob* jobs, size_t n);

    void stop();

   private:
    StatBatch* pop();
    static void* main(void* self);
    void serve();

    TypeJob* popType();
    template <typename Stop>
    void runType(TypeJob& j, Stop stop);
    // Whether the calling thread stops, asking the check (now, after a
    // signal, else every so often).
    bool stopHere(bool interrupted);
    bool abandoned() const { return abandon_.load(std::memory_order_relaxed); }

    std::mutex mu_;
    std::condition_variable work_, idle_, typesDone_;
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
