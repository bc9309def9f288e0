// The descriptors of the pool's directories: kept open for their
// subdirectories, let go when the process runs short, and reopened.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "pool.h"
#include "sys.h"

namespace tarnex {

thread_local ToClose toClose;

void closeLater(int fd) {
    if (toClose.count == std::size(toClose.fds))
        gatedClose(fd);  // (a chain of directories this long is let go of seldom)
    else
        toClose.fds[toClose.count++] = fd;
}

void closePending() {
    for (unsigned i = 0; i < toClose.count; ++i) gatedClose(toClose.fds[i]);
    toClose.count = 0;
}

// A directory is used by its job and by each subdirectory until that one
// is done with in turn: the one let go may need its parent to be reopened.
void Pool::dropUser(Dir& d) {
    for (Dir* p = &d; p->parent && --p->users == 0; p = p->parent) {
        forgetOpen(*p);
        // Short of descriptors, each one counts at once.
        if (p->fd >= 0 && frugal_) gatedClose(p->fd);
        if (p->fd >= 0 && !frugal_) closeLater(p->fd);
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

// Closes the shallower half of the directories kept open for subdirectories
// not yet opened (the deeper ones are wanted back first), each with what
// will tell it from a successor once it is reopened. Throws bad_alloc.
bool Pool::letGoKept(const Dir& except) {
    std::vector<Dir*> kept;
    for (Dir* d = kept_; d; d = d->openNext)
        if (d != &except && d->borrowed == 0 && d->fd >= 0) kept.push_back(d);
    if (kept.empty()) return false;
    auto half = kept.begin() + static_cast<ptrdiff_t>((kept.size() + 1) / 2);
    std::nth_element(kept.begin(), half - 1, kept.end(),
                     [](const Dir* a, const Dir* b) { return a->depth < b->depth; });
    for (auto it = kept.begin(); it != half; ++it) {
        Dir& d = **it;
        std::unique_ptr<Identity> id(new Identity);
        identify(d.fd, *id);  // if it cannot, no reopening will be accepted
        forgetOpen(d);
        gatedClose(d.fd);
        d.fd = -1;
        d.letGo = std::move(id);
    }
    return true;
}

bool Pool::freeDescriptors(const Dir& d, bool& giveBack) {
    if (!toClose.empty()) {
        closePending();
        return true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // From now on only the job the walk waits for runs: jobs ahead of it
    // hold descriptors a sequential walk would not.
    frugal_ = true;
    // Jobs this worker took and has not started go back; their parents,
    // no longer lent, may be let go below.
    recallTaken();
    giveBackUnstarted();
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
    if (d.parentLent) return d.parent->fd;
    std::unique_lock<std::mutex> lock(mu_);
    return borrow(*d.parent, code, lock);
}

void Pool::doneWithParent(Dir& d, bool borrowed) {
    if (d.parentLent) return;  // given back with the job
    std::lock_guard<std::mutex> lock(mu_);
    Dir& p = *d.parent;
    if (borrowed) --p.borrowed;
}

int Pool::borrow(Dir& d, int& code, std::unique_lock<std::mutex>&) {
    if (d.fd < 0) {
        try {
            d.fd = reopen(d, code);
        } catch (const std::bad_alloc&) {
            code = kOtherError;
        }
        if (d.fd < 0) return -1;
        d.letGo.reset();
        keepOpen(d);
    }
    ++d.borrowed;
    return d.fd;
}

// `d` was let go: it is opened again by name in its parent, and accepted
// only if it is the same directory. Moved or replaced meanwhile, it is no
// longer the directory the walk was in: that is an error, never a
// different walk. Its ancestors let go too are reopened on the way down
// from the nearest one open, one step at a time, and kept open: their
// other subdirectories are wanted soon. Under the lock: only where
// descriptors ran short, when one job runs at a time anyway.
int Pool::reopen(Dir& d, int& code) {
    std::vector<Dir*> chain;
    for (Dir* x = &d; x->fd < 0; x = x->parent) chain.push_back(x);
    for (size_t i = chain.size(); i-- > 0;) {
        Dir& c = *chain[i];
        Fd fd;
        for (bool freed = false;;) {
            fd.reset(
                gatedOpenat(c.parent->fd, c.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.fd >= 0 || errno == EINTR) {
                if (fd.fd >= 0) break;
                continue;
            }
            // The one job that runs frees what it can; should that not be
            // enough, the walk would have run out too.
            if (!outOfDescriptors(errno) || freed) break;
            ++c.parent->borrowed;  // not to be let go under our feet
            freed = letGoKept(c);
            --c.parent->borrowed;
            if (!freed) break;
        }
        if (fd.fd < 0) {
            // Short of descriptors, the job asks for more and tries again.
            code = outOfDescriptors(errno) ? kNoDescriptor : failure(errno);
            return -1;
        }
        Identity now;
        if (!c.letGo || !identify(fd.fd, now) || !sameDirectory(*c.letGo, now)) {
            code = kFsError;
            return -1;
        }
        if (i == 0) return fd.release();
        c.fd = fd.release();
        c.letGo.reset();
        keepOpen(c);
    }
    return -1;  // not reached: `d` itself was let go
}

}  // namespace tarnex
