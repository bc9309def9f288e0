#include "pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "interrupt.h"
#include "sys.h"

namespace tarnex {
namespace {

int forcedWorkers = -1;

// Directories listed ahead of the walk: enough to keep every worker busy
// while the walk catches up, few enough that a wide tree costs no more
// memory than a narrow one.
size_t windowFor(size_t workers) { return std::max<size_t>(64, 8 * workers); }

}  // namespace

void setWorkersForTesting(int n) { forcedWorkers = n; }

void Pool::unqueue(Dir& d) {
    auto it = std::find(queue_.rbegin(), queue_.rend(), &d);
    if (it != queue_.rend()) queue_.erase(it.base() - 1);
}

void Pool::start(Dir* root) {
    root->users = 2;  // its job, and link naming for the whole walk
    queue_.push_back(root);
    size_t n;
    if (forcedWorkers >= 0) {
        forced_ = true;
        n = static_cast<size_t>(forcedWorkers);
    } else {
        // One core: the walk itself is as fast as anyone, and handing work
        // over only costs.
        size_t cores = usableCores();
        n = cores > 1 ? std::min<size_t>(cores, 64) : 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    window_ = windowFor(n);
    if (n) startThreads(n, &Pool::main, this, threads_);
}

void Pool::enter(Dir& d) {
    std::unique_lock<std::mutex> lock(mu_);
    d.needed = true;
    if (d.state == Dir::kQueued && threads_.empty()) {
        unqueue(d);
        run(d, lock);
    }
    while (d.state != Dir::kDone) {
        if (d.state == Dir::kQueued && needed_ != &d) {
            needed_ = &d;
            work_.notify_one();
        }
        ++doneWaiters_;
        bool timedOut = done_.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::timeout;
        --doneWaiters_;
        if (timedOut) {
            lock.unlock();
            bool stop = stopRequested();
            lock.lock();
            if (stop) throw Interrupted{};
        }
    }
    if (needed_ == &d) needed_ = nullptr;
    // Room in the window again.
    if (--ahead_ < window_ && idle_ > 0 && !queue_.empty()) work_.notify_one();
}

bool Pool::ready(Dir& d) {
    std::lock_guard<std::mutex> lock(mu_);
    return d.state == Dir::kDone;
}

void Pool::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true, std::memory_order_relaxed);
    }
    stopWorkers();
    work_.notify_all();
    done_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
}

bool Pool::stopping() const {
    // On the calling thread, running a job itself, the check is asked too.
    return stop_.load(std::memory_order_relaxed) || pollStop();
}

void* Pool::main(void* self) {
    static_cast<Pool*>(self)->serve();
    return nullptr;
}

void Pool::serve() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_.load(std::memory_order_relaxed)) {
        Dir* d = next();
        if (!d) {
            ++idle_;
            work_.wait(lock);
            --idle_;
            continue;
        }
        run(*d, lock);
    }
}

// The job the walk waits for, else the one it will want soonest, as far as
// the window allows.
Dir* Pool::next() {
    Dir* d = needed_;
    if (!d || d->state != Dir::kQueued) {
        if (frugal_ || ahead_ >= window_ || queue_.empty()) return nullptr;
        d = queue_.back();
        queue_.pop_back();
        return d;
    }
    // Almost always at or near the top: the walk wants them in the order
    // they were queued.
    unqueue(*d);
    return d;
}

void Pool::run(Dir& d, std::unique_lock<std::mutex>& lock) {
    d.state = Dir::kRunning;
    ++ahead_;
    ++running_;
    lock.unlock();
    JobEnd end;
    try {
        end = runDirectory(d, *this);
    } catch (...) {
        // Only on the calling thread, told to stop; the walk ends.
        lock.lock();
        --running_;
        throw;
    }
    lock.lock();
    --running_;
    if (end == JobEnd::kGiveBack) {
        d.state = Dir::kQueued;
        --ahead_;
        try {
            queue_.push_back(&d);
        } catch (const std::bad_alloc&) {
        }
        if (d.needed) needed_ = &d;
        if (doneWaiters_) done_.notify_all();
        return;
    }
    finished(d);
}

void Pool::finished(Dir& d) {
    size_t children = 0;
    for (auto it = d.items.rbegin(); it != d.items.rend(); ++it) {
        if (it->kind != Item::kDir) continue;
        ++children;
        // Reserved ahead would be more memory than the queue is worth: a
        // child not queued is still run when the walk waits for it.
        try {
            queue_.push_back(it->child);
        } catch (const std::bad_alloc&) {
        }
    }
    d.users += static_cast<int>(children);
    d.state = Dir::kDone;
    dropUser(d);
    if (d.users > 0 && d.fd >= 0 && d.parent) keepOpen(d);
    if (doneWaiters_) done_.notify_all();
    if (children >= idle_)
        work_.notify_all();
    else
        for (size_t i = 0; i < children; ++i) work_.notify_one();
}

void Pool::sampled(size_t slow, size_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    if (grown_ || forced_) return;
    slowSamples_ += slow;
    samples_ += total;
    if (samples_ < 32) return;
    // What counts is how many calls are slow, not their average: on a busy
    // machine a call now and then loses the core for milliseconds, but
    // storage that waits slows a good share of them.
    if (4 * slowSamples_ >= samples_) grow();
    samples_ = slowSamples_ = 0;
}

void Pool::grow() {
    grown_ = true;
    if (stop_.load(std::memory_order_relaxed) || usableCores() == 0) return;
    size_t want = std::max(kWaitingThreads, threads_.size());
    if (want > threads_.size()) startThreads(want - threads_.size(), &Pool::main, this, threads_);
    window_ = windowFor(threads_.size());
    work_.notify_all();
}

// A directory is used by its job and by each subdirectory until that one
// is done with in turn: the one let go may need its parent to be reopened.
void Pool::dropUser(Dir& d) {
    for (Dir* p = &d; p->parent && --p->users == 0; p = p->parent) {
        forgetOpen(*p);
        if (p->fd >= 0) close(p->fd);
        p->fd = -1;
    }
}

void Pool::keepOpen(Dir& d) {
    if (d.openPrev || kept_ == &d) return;
    d.openNext = kept_;
    if (kept_) kept_->openPrev = &d;
    kept_ = &d;
}

void Pool::forgetOpen(Dir& d) {
    if (!d.openPrev && kept_ != &d) return;
    if (d.openPrev)
        d.openPrev->openNext = d.openNext;
    else
        kept_ = d.openNext;
    if (d.openNext) d.openNext->openPrev = d.openPrev;
    d.openPrev = d.openNext = nullptr;
}

// Closes the directories kept open for subdirectories not yet opened, each
// with what will tell it from a successor once it is reopened.
bool Pool::letGoKept(const Dir& except) {
    bool any = false;
    for (Dir* d = kept_; d;) {
        Dir* next = d->openNext;
        if (d != &except && d->borrowed == 0 && !d->reopening && d->fd >= 0) {
            std::unique_ptr<Identity> id(new (std::nothrow) Identity);
            if (id) {
                identify(d->fd, *id);  // if it cannot, no reopening will be accepted
                forgetOpen(*d);
                close(d->fd);
                d->fd = -1;
                d->letGo = std::move(id);
                any = true;
            }
        }
        d = next;
    }
    return any;
}

bool Pool::freeDescriptors(const Dir& d, bool& giveBack) {
    std::unique_lock<std::mutex> lock(mu_);
    // From now on only the job the walk waits for runs: jobs ahead of it
    // hold descriptors a sequential walk would not.
    frugal_ = true;
    if (!d.needed) {
        giveBack = true;
        return false;
    }
    if (letGoKept(d)) return true;
    if (running_ <= 1) return false;
    // Another job holds descriptors until it ends.
    ++doneWaiters_;
    done_.wait_for(lock, std::chrono::milliseconds(20));
    --doneWaiters_;
    return !stop_.load(std::memory_order_relaxed);
}

int Pool::parentFd(Dir& d, int& code) {
    std::unique_lock<std::mutex> lock(mu_);
    return borrow(*d.parent, code, lock);
}

void Pool::doneWithParent(Dir& d, bool borrowed) {
    std::lock_guard<std::mutex> lock(mu_);
    Dir& p = *d.parent;
    if (borrowed) --p.borrowed;
}

void Pool::giveBackBorrowed(Dir& d) {
    std::lock_guard<std::mutex> lock(mu_);
    --d.borrowed;
}

int Pool::borrow(Dir& d, int& code, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (d.fd >= 0) {
            ++d.borrowed;
            return d.fd;
        }
        if (!d.reopening) break;
        ++doneWaiters_;
        done_.wait(lock);
        --doneWaiters_;
    }
    d.reopening = true;
    lock.unlock();
    int fd = reopen(d, code);
    lock.lock();
    d.reopening = false;
    if (doneWaiters_) done_.notify_all();
    if (fd < 0) return -1;
    d.fd = fd;
    d.letGo.reset();
    keepOpen(d);
    ++d.borrowed;
    return fd;
}

// `d` was let go: it is opened again by name in its parent, and accepted
// only if it is the same directory. Moved or replaced meanwhile, it is no
// longer the directory the walk was in: that is an error, never a
// different walk.
int Pool::reopen(Dir& d, int& code) {
    int pfd;
    {
        std::unique_lock<std::mutex> lock(mu_);
        pfd = borrow(*d.parent, code, lock);
    }
    if (pfd < 0) return -1;
    int fd;
    for (int tries = 0;; ++tries) {
        fd = openat(pfd, d.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno == EINTR) {
            if (fd >= 0) break;
            continue;
        }
        if (!outOfDescriptors(errno) || tries > 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        letGoKept(*d.parent);
    }
    int err = errno;
    giveBackBorrowed(*d.parent);
    if (fd < 0) {
        code = failure(err);
        return -1;
    }
    Identity now;
    if (!identify(fd, now) || !sameDirectory(*d.letGo, now)) {
        close(fd);
        code = kFsError;
        return -1;
    }
    return fd;
}

}  // namespace tarnex
