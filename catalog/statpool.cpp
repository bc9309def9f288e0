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
namespace {

// Queries the types a job holds, each after asking `stop` as runBatch does;
// stopped, it leaves the rest unknown. Returns the number of queries made.
template <typename Stop>
size_t runTypeJob(const TypeJob& j, Stop stop) {
    size_t queries = 0;
    bool again = false;
    for (size_t pos = j.from; pos < j.to;) {
        char* p = j.buf + pos;
        Dirent d = direntAt(p);
        if (d.type != DT_UNKNOWN || isDotOrDotDot(d.name)) {
            pos += d.reclen;
            continue;
        }
        if (stop(again)) break;
        struct stat st;
        ++queries;
        int rc = fstatat(j.dir->fd, d.name, &st, AT_SYMLINK_NOFOLLOW);
        again = rc != 0 && errno == EINTR;
        if (again) continue;
        pos += d.reclen;
        if (rc != 0)
            annotateDirent(p, kStatusFailed, static_cast<uint64_t>(errno));
        else if (S_ISREG(st.st_mode))
            annotateDirent(p, kSizedRegular, static_cast<uint64_t>(st.st_size));
        else
            annotateDirent(p, static_cast<unsigned char>(IFTODT(st.st_mode)), d.ino);
    }
    return queries;
}

}  // namespace

long long sizeOfRegular(int dfd, const char* name) {
    struct stat st;
    // Links followed: the listing's type may be stale by now.
    if (fstatat(dfd, name, &st, 0) != 0) return errno == EINTR ? kRetry : failure(errno);
    if (!S_ISREG(st.st_mode)) return kFsError;
    return st.st_size;
}

void release(DirRef* d) {
    if (--d->refs == 0) {
        if (d->fd >= 0) close(d->fd);
        delete d;
    }
}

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
    if (waiting_) work_.notify_one();
}

bool StatPool::stopHere(bool interrupted) {
    if (abandoned()) return true;
    if (!(interrupted ? stopRequested() : pollStop())) return false;
    abandon();
    return true;
}

void StatPool::runHere(StatBatch& b) {
    double start = WaitMeter::now();
    runBatch(b, [this](bool interrupted) { return stopHere(interrupted); });
    std::lock_guard<std::mutex> lock(mu_);
    slow_ |= meter_.add(start, static_cast<double>(b.count));
}

bool StatPool::waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return slow_;
}

StatBatch* StatPool::take(size_t atLeast) {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_ > atLeast ? pop() : nullptr;
}

StatBatch* StatPool::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(done_, nullptr);
}

void StatPool::waitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    // The check runs without the lock: it may take long, and the helpers need it.
    while (!idle_.wait_for(lock, std::chrono::milliseconds(5),
                           [this] { return pending_ == 0 && running_ == 0; })) {
        lock.unlock();
        checkInterrupt();
        lock.lock();
    }
}

void StatPool::resolve(TypeJob* jobs, size_t n) {
    if (n == 0) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = n; i-- > 0;) {
            jobs[i].next = types_;
            types_ = &jobs[i];
        }
        typesLeft_ += n;
        if (waiting_) work_.notify_all();
    }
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
    while (!typesDone_.wait_for(lock, std::chrono::milliseconds(5),
                                [this] { return typesLeft_ == 0; })) {
        if (abandoned()) continue;
        lock.unlock();
        if (stopRequested()) abandon();
        lock.lock();
    }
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
    size_t queries = runTypeJob(j, stop);
    std::lock_guard<std::mutex> lock(mu_);
    if (queries) slow_ |= meter_.add(start, static_cast<double>(queries));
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
        while (pending_ == 0 && !types_ && !closing_) {
            ++waiting_;
            work_.wait(lock);
            --waiting_;
        }
        if (TypeJob* j = popType()) {
            lock.unlock();
            runType(*j, [this](bool) { return abandoned(); });
            lock.lock();
            continue;
        }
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
