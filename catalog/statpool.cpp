#include "statpool.h"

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

void release(DirRef* d) {
    if (--d->refs == 0) {
        close(d->fd);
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
        while (pending_ == 0 && !closing_) {
            ++waiting_;
            work_.wait(lock);
            --waiting_;
        }
        if (pending_ == 0) return;
        StatBatch* b = pop();
        ++running_;
        lock.unlock();
        runBatch(*b, [this](bool) { return abandon_.load(std::memory_order_relaxed); });
        lock.lock();
        --running_;
        b->next = done_;
        done_ = b;
        if (pending_ == 0 && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tarnex
