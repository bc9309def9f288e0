/*
 * Helper threads share three kinds of work with the walk: entry types the listing left unknown,
 * directories listed ahead, and batches of file queries. Each kind has its own queue under mu_,
 * and the system calls run without that lock. The walk takes part itself through resolve(), take()
 * and runHere(), and its thread alone asks whether to stop; helpers only look at abandoned().
 * Waits for work in progress go on after an abandon until the helpers have let go of the data.
 */
#include "statpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "sys.h"
#include "threads.h"

namespace tarnex {

long long sizeOfRegular(int dfd, const char* name) {
    struct stat st;
    // Links followed: the listing's type may be stale by now.
    if (fstatat(dfd, name, &st, 0) != 0) return errno == EINTR ? kRetry : failure(errno);
    if (!S_ISREG(st.st_mode)) return kFsError;
    return st.st_size;
}

// The last reference closes the descriptor and deletes the object, so a caller must not touch `d`
// after giving up its own.
void release(DirRef* d) {
    if (--d->refs == 0) {
        if (d->fd >= 0) close(d->fd);
        delete d;
    }
}

namespace {

// Queries the types left unknown between two offsets of a listing, each
// after asking `stop` as runBatch does; stopped, it leaves the rest
// unknown. Returns the number of queries made.
template <typename Stop>
size_t findTypes(int dfd, char* buf, size_t from, size_t to, Stop stop) {
    size_t queries = 0;
    bool again = false;
    for (size_t pos = from; pos < to;) {
        char* p = buf + pos;
        Dirent d = direntAt(p);
        if (d.type != DT_UNKNOWN || isDotOrDotDot(d.name)) {
            pos += d.reclen;
            continue;
        }
        if (stop(again)) break;
        struct stat st;
        ++queries;
        int rc = fstatat(dfd, d.name, &st, AT_SYMLINK_NOFOLLOW);
        again = rc != 0 && errno == EINTR;
        // The position has not moved, so the same entry is queried again, after `stop` has been
        // told that a signal came in.
        if (again) continue;
        pos += d.reclen;
        Dirent typed = typedBy(d, rc, errno, st);
        annotateDirent(p, typed.type, typed.ino);
    }
    return queries;
}

// On a helper, whose signals are blocked: `stop` only tells of abandon().
template <typename Stop>
void listAhead(DirJob& j, Stop stop) {
    j.fd = openat(j.parentFd, j.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (j.fd < 0) {
        j.openError = errno;
        return;
    }
    char* buf = j.buf.data();
    size_t size = j.buf.size();
    j.len = 0;
    // A second read only with room for any entry: a smaller buffer is an error.
    for (int reads = 0; reads < 2 && size - j.len >= 1024; ++reads) {
        ssize_t n = readDirectory(j.fd, buf + j.len, size - j.len);
        if (n <= 0) {
            // Set at the end of the directory and on an error alike. After two reads that both
            // returned entries it stays false, and the descriptor stands where the listing has to
            // go on.
            j.whole = true;
            if (n < 0) j.readError = errno;
            break;
        }
        j.len += static_cast<size_t>(n);
    }
    findTypes(j.fd, buf, 0, j.len, stop);
}

}  // namespace

// One core gives no helpers, 4 cores give 4, and 16 give 8.
size_t helperCount() {
    size_t n = usableCores();
    return n > 1 ? std::min<size_t>(n, 8) : 0;
}

void StatPool::start(size_t n) { startThreads(n, &StatPool::main, this, threads_); }

void StatPool::push(StatBatch* b) {
    std::lock_guard<std::mutex> lock(mu_);
    b->next = nullptr;
    if (tail_)
        tail_->next = b;
    else
        head_ = b;
    tail_ = b;
    ++pending_;
    // waiting_ changes only under the lock, and a helper looks at the queues before it sleeps, so
    // skipping the wake-up when nobody waits loses no work.
    if (waiting_) work_.notify_one();
}

// For the walk's thread. After an interrupted call it asks stopRequested() at once, otherwise
// pollStop(); a yes is passed on to the helpers through abandon().
bool StatPool::stopHere(bool interrupted) {
    if (abandoned()) return true;
    if (!(interrupted ? stopRequested() : pollStop())) return false;
    abandon();
    return true;
}

// Returns only once `done` holds, even after an abandon, because helpers may still be writing to
// what the caller owns. Callers that must not go on check abandoned() afterwards.
template <typename Done>
void StatPool::waitAsking(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Done done) {
    // The check runs without the lock: it may take long, and the helpers need it.
    while (!cv.wait_for(lock, std::chrono::milliseconds(5), done)) {
        if (abandoned()) continue;
        lock.unlock();
        if (stopRequested()) abandon();
        lock.lock();
    }
}

void StatPool::runHere(StatBatch& b) {
    double start = WaitMeter::now();
    runBatch(b, [this](bool interrupted) { return stopHere(interrupted); });
    std::lock_guard<std::mutex> lock(mu_);
    // The meter is shared with the helpers, hence the lock. A slow verdict sticks, since it is
    // only ever or-ed in.
    slow_ |= meter_.add(start, static_cast<double>(b.count));
}

bool StatPool::waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return slow_;
}

// Leaves `atLeast` batches to the helpers: with 2 the walk gets nothing while 2 are pending, and
// one batch when there are 3.
StatBatch* StatPool::take(size_t atLeast) {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_ > atLeast ? pop() : nullptr;
}

// Hands over the whole list, linked through `next`, the latest finished first; that need not be
// the order of pushing.
StatBatch* StatPool::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(done_, nullptr);
}

void StatPool::waitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    // A batch leaves pending_ as soon as it is popped, so running_ is needed to cover those still
    // being worked on.
    waitAsking(idle_, lock, [this] { return pending_ == 0 && running_ == 0; });
    if (abandoned()) throw Interrupted{};
}

DirJob* StatPool::newJob() {
    std::lock_guard<std::mutex> lock(mu_);
    return dirsStopped_ ? nullptr : newJobLocked();
}

// Called with mu_ held. A spare job keeps its buffer and saves an allocation. The name and
// parentFd are not reset, so the caller has to set them.
DirJob* StatPool::newJobLocked() {
    if (jobs_ >= kMaxDirJobs) return nullptr;
    DirJob* j = spareJobs_;
    if (j) {
        spareJobs_ = j->nextInDir;
    } else {
        j = new (std::nothrow) DirJob;
        if (!j) return nullptr;
        try {
            j->buf.resize(kListingBytes);
        } catch (const std::bad_alloc&) {
            delete j;
            return nullptr;
        }
    }
    j->fd = -1;
    j->openError = j->readError = 0;
    j->len = 0;
    j->whole = false;
    j->state = DirJob::kQueued;
    j->children = j->nextInDir = nullptr;
    ++jobs_;
    return j;
}

// Frees a whole sibling list. Its jobs must be neither queued nor running, as nothing here unlinks
// them. Children go before their parent's descriptor is closed, and before the lock is taken,
// which the recursion takes itself.
void StatPool::freeJob(DirJob* j) {
    while (j) {
        DirJob* sibling = j->nextInDir;
        if (j->children) freeJob(j->children);
        if (j->fd >= 0) close(j->fd);
        j->fd = -1;
        std::lock_guard<std::mutex> lock(mu_);
        j->nextInDir = spareJobs_;
        spareJobs_ = j;
        --jobs_;
        j = sibling;
    }
}

void StatPool::freeSpareJobs() {
    while (spareJobs_) delete std::exchange(spareJobs_, spareJobs_->nextInDir);
}

// Called with mu_ held. For A, B, C the chain becomes C, B, A, and pushing in that order leaves A
// on top. The sibling links stay as they are.
void StatPool::push(DirJob* list) {
    // Reversed onto the stack, so that the first is on top.
    DirJob* chain = nullptr;
    for (DirJob* j = list; j; j = j->nextInDir) {
        j->state = DirJob::kQueued;
        j->next = chain;
        chain = j;
    }
    while (chain) {
        DirJob* j = chain;
        chain = j->next;
        j->next = dirs_;
        dirs_ = j;
    }
}

void StatPool::prepare(DirJob* list) {
    if (!list) return;
    std::lock_guard<std::mutex> lock(mu_);
    push(list);
    if (waiting_) work_.notify_all();
}

// Queued jobs are marked so that claim() refuses them, and running ones are waited for. From then
// on no new job is made.
void StatPool::stopDirs() {
    std::unique_lock<std::mutex> lock(mu_);
    dirsStopped_ = true;
    for (DirJob* j = dirs_; j; j = j->next) j->state = DirJob::kTakenBack;
    dirs_ = nullptr;
    waitAsking(idle_, lock, [this] { return dirsRunning_ == 0; });
}

// False means that the caller has the job back unlisted; true means that a helper finished with
// it, possibly with an error recorded in it.
bool StatPool::claim(DirJob* j) {
    std::unique_lock<std::mutex> lock(mu_);
    if (j->state == DirJob::kTakenBack) return false;
    if (j->state == DirJob::kQueued) {
        // Almost always on top: the walk claims in the order it queued.
        DirJob** p = &dirs_;
        while (*p != j) p = &(*p)->next;
        *p = j->next;
        j->state = DirJob::kTakenBack;
        return false;
    }
    claiming_ = true;
    waitAsking(dirReady_, lock, [j] { return j->state == DirJob::kReady; });
    claiming_ = false;
    return true;
}

// Called with mu_ held and `j` on top of the stack; drops the lock while listing and returns with
// it held.
void StatPool::runDir(DirJob& j, std::unique_lock<std::mutex>& lock) {
    dirs_ = j.next;
    j.state = DirJob::kRunning;
    ++dirsRunning_;
    lock.unlock();
    listAhead(j, [this](bool) { return abandoned(); });
    // Jobs for the subdirectories it lists, while the budget lasts.
    DirJob** tail = &j.children;
    lock.lock();
    for (size_t pos = 0; pos < j.len && !dirsStopped_ && !abandoned();) {
        Dirent d = direntAt(j.buf.data() + pos);
        pos += d.reclen;
        if (d.type != DT_DIR || isDotOrDotDot(d.name)) continue;
        DirJob* c = newJobLocked();
        if (!c) break;
        // The child opens its name from this descriptor, so the parent must stay open until its
        // children are done.
        c->parentFd = j.fd;
        c->name = d.name;
        *tail = c;
        tail = &c->nextInDir;
    }
    if (dirsStopped_) {
        for (DirJob* c = j.children; c; c = c->nextInDir) c->state = DirJob::kTakenBack;
    } else {
        push(j.children);
    }
    j.state = DirJob::kReady;
    --dirsRunning_;
    if (claiming_) dirReady_.notify_all();
    if (dirsRunning_ == 0) idle_.notify_all();
}

void StatPool::resolve(TypeJob* jobs, size_t n) {
    if (n == 0) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Pushed from the back, so that the first job is taken first.
        for (size_t i = n; i-- > 0;) {
            jobs[i].next = types_;
            types_ = &jobs[i];
        }
        typesLeft_ += n;
        if (waiting_) work_.notify_all();
    }
    // The walk works through the queue too, so the jobs get done even without helpers.
    for (;;) {
        TypeJob* j;
        {
            std::lock_guard<std::mutex> lock(mu_);
            j = popType();
        }
        if (!j) break;
        runType(*j, [this](bool interrupted) { return stopHere(interrupted); });
    }
    // The helpers' jobs write into the walk's listings: they are waited for
    // even when stopping, which they then do at their next query.
    std::unique_lock<std::mutex> lock(mu_);
    waitAsking(typesDone_, lock, [this] { return typesLeft_ == 0; });
    if (abandoned()) throw Interrupted{};
}

TypeJob* StatPool::popType() {
    TypeJob* j = types_;
    if (j) types_ = j->next;
    return j;
}

template <typename Stop>
void StatPool::runType(TypeJob& j, Stop stop) {
    double start = WaitMeter::now();
    size_t queries = findTypes(j.dir->fd, j.buf, j.from, j.to, stop);
    std::lock_guard<std::mutex> lock(mu_);
    if (queries) slow_ |= meter_.add(start, static_cast<double>(queries));
    // Counted down even when stopped early, or resolve() would wait forever. The job is not
    // touched after this, as its array may go once resolve() returns.
    if (--typesLeft_ == 0) typesDone_.notify_all();
}

void StatPool::stop() { joinThreads(mu_, closing_, work_, threads_); }

StatBatch* StatPool::pop() {
    StatBatch* b = head_;
    head_ = b->next;
    if (!head_) tail_ = nullptr;
    --pending_;
    return b;
}

void* StatPool::main(void* self) {
    static_cast<StatPool*>(self)->serve();
    return nullptr;
}

void StatPool::serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (pending_ == 0 && !types_ && !dirs_ && !closing_) {
            ++waiting_;
            work_.wait(lock);
            --waiting_;
        }
        // Types come first, since the walk is held up in resolve() until they are done.
        if (TypeJob* j = popType()) {
            lock.unlock();
            runType(*j, [this](bool) { return abandoned(); });
            lock.lock();
            continue;
        }
        if (dirs_) {
            runDir(*dirs_, lock);
            // runDir() queues subdirectories without waking anyone. One helper is woken here, and
            // it wakes the next in the same way if work remains.
            if (dirs_ && waiting_) work_.notify_one();
            continue;
        }
        // Only reached with nothing pending when closing, so batches already queued are still run
        // before the thread ends.
        if (pending_ == 0) return;
        StatBatch* b = pop();
        ++running_;
        lock.unlock();
        double start = WaitMeter::now();
        runBatch(*b, [this](bool) { return abandoned(); });
        lock.lock();
        slow_ |= meter_.add(start, static_cast<double>(b->count));
        --running_;
        b->next = done_;
        done_ = b;
        if (pending_ == 0 && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tarnex
