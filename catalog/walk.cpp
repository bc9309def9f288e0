#include "walk.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dirjob.h"
#include "interrupt.h"
#include "pool.h"
#include "sys.h"
#include "threads.h"
#include "trace.h"

namespace tarnex {
namespace {

// Depth first, each directory in listing order. The directories themselves
// are opened, listed and measured by the pool's jobs, ahead of the walk
// where there are workers; the walk takes each one's items in order and
// makes the records, so the catalog, the point where a failure ends it and
// every code are those of a plain sequential walk. Every system call is
// relative to a directory's own descriptor: no path is ever longer than one
// name, and trees deeper than PATH_MAX scan like any other.
class Walker {
   public:
    Walker(const char* root, RecordArray& out, NameIndex& index)
        : out_(out), index_(index), names_(index.names()), rootPath_(root) {}
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    ~Walker() { unwind(); }

    // Takes ownership of `rootFd`.
    int run(int rootFd) {
        Dir* root = nullptr;
        try {
            stack_.reserve(64);
            root = new (memory_) Dir(nullptr, "", HashStream(index_.key()));
        } catch (const std::bad_alloc&) {
            close(rootFd);
            return kOtherError;
        }
        root->fd = rootFd;
        stack_.push_back(Frame{root, 0, 0});
        trace::begin();
        int code;
        Pool pool(rootFd, rootPath_, memory_);
        try {
            pool.start(root);
            code = pool.workers() ? walkBeside(*root, pool) : walkCaught(*root, pool);
        } catch (const ThreadExit&) {
            throw;  // the pool's destructor stops and joins the workers
        } catch (...) {
            code = kOtherError;
        }
        if (!ended_) end(pool, code);
        return code;
    }

   private:
    // After the walk, whatever ended it: the workers are joined, and what
    // the jobs made goes back to the scan's memory, which gives back its
    // blocks before the index is sized for the whole catalog: none of it
    // is part of the scan's peak then, nor kept in any malloc arena after
    // it. A walk that was not stopped has its names indexed here, on its
    // own thread when it has one, while the calling thread gets ready to
    // return. There a stop is the workers' (stopWorkers()): indexing ends
    // at once, and populateData indexes whatever is left, for as long as
    // it allows after a stop.
    void end(Pool& pool, int code) {
        ended_ = true;
        const size_t n = pool.workers();
        pool.stop();
        try {
            trace::finish(n, pool.window());
        } catch (const std::bad_alloc&) {
            // The trace is lost; the scan is not.
        }
        unwind();
        memory_.trim();
        if (code != kInterrupted)
            index_.indexMore(
                out_.data(), out_.size(), true, [](void*) { return stopRequested(); }, nullptr);
    }

    // Deepest first: each deletes the subdirectories it holds that the walk
    // never took, and closes what it holds open.
    void unwind() {
        while (!stack_.empty()) {
            delete stack_.back().dir;
            stack_.pop_back();
        }
    }

    struct Frame {
        Dir* dir;
        size_t next;    // item to walk next
        size_t prefix;  // length of rel_ before this directory's name was appended
    };

    // On the thread that walks.
    int walkCaught(Dir& root, Pool& pool) {
        int code;
        try {
            code = walk(root, pool);
        } catch (const Interrupted&) {
            code = kInterrupted;
        } catch (const ThreadExit&) {
            throw;
        } catch (...) {
            code = kOtherError;
        }
        if (trace::on()) trace::walkEnded();
        return code;
    }

    // With workers, the walk runs on a thread of its own too, and the
    // calling thread only asks the interrupt check meanwhile: the check may
    // wait for the GIL, and the walk, with every worker once the window is
    // full, would wait with it. (Without workers the calling thread makes
    // every system call of the scan, and a signal must interrupt them.)
    struct Beside {
        Walker* walker;
        Dir* root;
        Pool* pool;
        int code;
    };
    static void walkOf(void* p) {
        Beside& b = *static_cast<Beside*>(p);
        b.code = b.walker->walkCaught(*b.root, *b.pool);
        endingSoon();
        // Nothing may escape a thread's body; as on the calling thread, a
        // failure here is another failure.
        try {
            b.walker->end(*b.pool, b.code);
        } catch (const ThreadExit&) {
            throw;
        } catch (...) {
            b.code = kOtherError;
        }
    }
    int walkBeside(Dir& root, Pool& pool) {
        Beside b{this, &root, &pool, 0};
        memory_.leave();  // its block may go back while this thread only waits
        if (!runChecking(&walkOf, &b)) return walkCaught(root, pool);
        return b.code;
    }

    int walk(Dir& root, Pool& pool) {
        pool.enter(root);
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            Dir& d = *f.dir;
            if (f.next == d.items.size()) {
                if (d.failCode == kInterrupted) throw Interrupted{};
                if (d.failCode) return d.failCode;
                if (stack_.size() == 1) return 0;  // the root goes last, with the pool
                rel_.resize(f.prefix);
                stack_.pop_back();
                if (trace::on()) trace::left(d);
                pool.retire(&d);
                continue;
            }
            pollInterrupt(ticks_);
            // Indexing keeps pace with the walk, so that it never holds the
            // scan up at the end, and so that a scan short of memory
            // indexes as much as it keeps.
            if (out_.size() >= indexAt_) indexMore();
            Item& it = d.items[f.next++];
            switch (it.kind) {
                case Item::kFile:
                    append(d.entryName(it), it.length, it.value, it.hash);
                    break;
                case Item::kLink: {
                    const char* p = names_.append(it.link, it.name);
                    out_.push_back(fileStructure{p, it.name, it.value});
                    recorded(it.value);
                    break;
                }
                case Item::kDir:
                    descend(it.child, pool);
                    break;
            }
        }
        return 0;
    }

    // Takes `child` from its parent's items once its job is done.
    void descend(Dir*& child, Pool& pool) {
        // Everything that may throw comes first, so that once entered the
        // directory is owned by the stack.
        Dir& c = *child;
        stack_.reserve(stack_.size() + 1);
        size_t n = strlen(c.name);
        rel_.reserve(rel_.size() + n + 1);
        if (!pool.ready(c)) indexMore();  // while the workers catch up
        pool.enter(c);
        child = nullptr;
        if (c.unreadable) {
            // An unreadable directory is left out, not an error.
            if (trace::on()) trace::left(c);
            delete &c;
            return;
        }
        stack_.push_back(Frame{&c, 0, rel_.size()});
        rel_.append(c.name, n).push_back('/');
    }

    void append(const char* name, size_t n, long long size, uint64_t hash) {
        char* p = names_.reserve(rel_.size() + n);
        memcpy(p, rel_.data(), rel_.size());
        memcpy(p + rel_.size(), name, n + 1);
        out_.push_back(fileStructure{p, carried::pack(rel_.size() + n, hash), size});
        names_.commit(rel_.size() + n);
        recorded(size);
    }

    // A progress figure: it stops at the largest value rather than wrap
    // (the catalog's own total is exact however large).
    void recorded(long long size) {
        bytes_ = size > LLONG_MAX - bytes_ ? LLONG_MAX : bytes_ + size;
        scanProgress.files.store(static_cast<long long>(out_.size()), std::memory_order_relaxed);
        scanProgress.bytes.store(bytes_, std::memory_order_relaxed);
    }

    // As far as the index has room (a later scan's, mostly): a table grown
    // step by step costs memory and time (every name is hashed again at
    // each step) that one sized at the end for the whole catalog does not.
    // Under a limit on memory, where it may run short, it grows as the walk
    // goes, so that what the walk keeps is indexed from the first record on
    // as far as memory goes. Out of memory, the records go on unindexed for
    // now; a later call tries again, and populateData reports -4 if the last
    // one cannot index them.
    void indexMore() {
        index_.indexMore(out_.data(), out_.size(), memoryShort_, nullptr, nullptr);
        // Counted from here, not from what is indexed: once the table is
        // full, each try would otherwise come at every record, and cost a
        // lookup and the hashes of the records ahead each time.
        indexAt_ = out_.size() + kIndexStep;
    }

    static constexpr size_t kIndexStep = 4096;

    // First: the directories, the pool and the stack give their memory
    // back to it, and it unmaps everything as the walk ends.
    ScanMemory memory_;
    RecordArray& out_;
    NameIndex& index_;
    NameArena& names_;
    std::string rootPath_;
    std::string rel_;  // current directory below the root, with a trailing slash
    std::vector<Frame> stack_;
    unsigned ticks_ = 0;   // items walked, for the interrupt check
    long long bytes_ = 0;  // recorded, as far as progress counts them
    const bool memoryShort_ = memoryLimited();
    size_t indexAt_ = kIndexStep;  // records walked before the next try
    bool ended_ = false;           // end() has run
};

}  // namespace

ScanProgress scanProgress;

int walkTree(const char* path, RecordArray& out, NameIndex& index) {
    struct stat st;
    if (retrying([&] { return stat(path, &st); }) != 0)
        return vanished(errno) ? -1 : failure(errno);
    if (!S_ISDIR(st.st_mode)) return -2;
    Walker walker(path, out, index);  // first: it may throw, and then no descriptor is open
    int fd = retrying([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno == EACCES ? 0 : failure(errno);
    return walker.run(fd);
}

}  // namespace tarnex
