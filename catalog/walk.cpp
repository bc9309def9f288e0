#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links.h"
#include "sys.h"

namespace tarnex {
namespace {

// ---------------------------------------------------------------------------
// Status queries in parallel.
//
// The walk itself stays on the calling thread, so the order of records and
// every decision the walk makes are those of a plain sequential walk. What it
// hands out is the one status query per regular file, about half the cost of
// a scan: each record is appended with its size to come, and batches of
// (directory, name, record) go to helper threads. A directory's descriptor
// stays open until every batch naming it has come back. A query that fails
// marks its record; afterwards the catalog is cut at the first failure in
// walk order, which is exactly where the sequential walk would have stopped.

// An open directory, shared by the walk's stack and the batches that name it.
// Only the calling thread counts references and closes; helpers read `fd`.
struct DirRef {
    int fd;
    int refs;
};

void release(DirRef* d) {
    if (--d->refs == 0) {
        close(d->fd);
        delete d;
    }
}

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

long long sizeOfRegular(int dfd, const char* name) {
    struct stat st;
    // Links followed: the listing's type may be stale by now.
    if (fstatat(dfd, name, &st, 0) != 0) return failure(errno);
    if (!S_ISREG(st.st_mode)) return kFsError;
    return st.st_size;
}

void runBatch(StatBatch& b) {
    for (size_t k = 0; k < b.count; ++k)
        b.results[k] = sizeOfRegular(b.entries[k].dir->fd, b.entries[k].name);
}

// Threads live for one scan: started inside it, joined before it returns.
// Starts up to `n` running `body(arg)`, as many as the system lets us, maybe
// none, each with a small stack: they need little, and address space is
// better left to the catalog.
void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<pthread_t>& threads) {
    try {
        threads.reserve(threads.size() + n);
    } catch (const std::bad_alloc&) {
        return;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (size_t i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, body, arg) != 0) break;
        threads.push_back(t);  // reserved: cannot throw
    }
    pthread_attr_destroy(&attr);
}

// Raises `stop` under `mu`, wakes everyone waiting on `wake`, joins them all.
void joinThreads(std::mutex& mu, bool& stop, std::condition_variable& wake,
                 std::vector<pthread_t>& threads) {
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
    }
    wake.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
}

class StatPool {
   public:
    StatPool() = default;
    StatPool(const StatPool&) = delete;
    StatPool& operator=(const StatPool&) = delete;
    ~StatPool() { stop(); }

    bool running() const { return !threads_.empty(); }
    size_t threads() const { return threads_.size(); }

    // Starts up to `n` helpers; as many as the system lets us, maybe none.
    void start(size_t n) { startThreads(n, &StatPool::main, this, threads_); }

    void push(StatBatch* b) {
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

    // A queued batch for the calling thread to run itself, when the queue is
    // longer than `atLeast`.
    StatBatch* take(size_t atLeast) {
        std::lock_guard<std::mutex> lock(mu_);
        return pending_ > atLeast ? pop() : nullptr;
    }

    // The batches the helpers have finished since the last call.
    StatBatch* finished() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(done_, nullptr);
    }

    // Waits until no batch is queued or running.
    void waitIdle() {
        std::unique_lock<std::mutex> lock(mu_);
        idle_.wait(lock, [this] { return pending_ == 0 && running_ == 0; });
    }

    void stop() { joinThreads(mu_, closing_, work_, threads_); }

   private:
    StatBatch* pop() {
        StatBatch* b = head_;
        head_ = b->next;
        if (!head_) tail_ = nullptr;
        --pending_;
        return b;
    }

    static void* main(void* self) {
        static_cast<StatPool*>(self)->serve();
        return nullptr;
    }

    void serve() {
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
            runBatch(*b);
            lock.lock();
            --running_;
            b->next = done_;
            done_ = b;
            if (pending_ == 0 && running_ == 0) idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_, idle_;
    StatBatch *head_ = nullptr, *tail_ = nullptr, *done_ = nullptr;
    size_t pending_ = 0, running_ = 0, waiting_ = 0;
    bool closing_ = false;
    std::vector<pthread_t> threads_;
};

// The cores this process may run on, or 0 where it is to start no thread.
// Under a limit on address space, threads' stacks would compete with the
// catalog for it, and where a scan runs out would depend on how many threads
// happened to start: a scan short of memory must keep more records, never
// fewer, the more room it has.
size_t usableCores() {
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != RLIM_INFINITY) return 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<size_t>(std::max(CPU_COUNT(&set), 0));
}

// A helper per core for status queries; none on one core, where the calling
// thread does it all.
size_t helperCount() {
    size_t n = usableCores();
    return n > 1 ? std::min<size_t>(n, 8) : 0;
}

// ---------------------------------------------------------------------------
// Reading ahead when the cache is cold.
//
// With the metadata on disk, the walk spends its time waiting for directory
// blocks, one at a time. Once it finds its reads slow, threads of this kind
// walk the tree on their own, ahead of it, listing directories and querying
// their files, so that the blocks are in memory by the time the walk wants
// them. What they read is thrown away: they change no result, only how long
// the walk waits.

class Prefetcher {
   public:
    Prefetcher() = default;
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;
    ~Prefetcher() { stop(); }

    bool started() const { return root_ >= 0; }

    // Starts up to `n` threads below the directory open as `rootFd`.
    void start(int rootFd, size_t n) {
        root_ = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        if (root_ < 0) return;
        try {
            todo_.emplace_back();  // the root
        } catch (const std::bad_alloc&) {
            return;
        }
        startThreads(n, &Prefetcher::main, this, threads_);
    }

    // Joins the threads and gives back every descriptor they hold.
    void stop() {
        joinThreads(mu_, stopping_, work_, threads_);
        if (root_ >= 0) close(root_);
        root_ = -1;
        todo_.clear();
    }

   private:
    // What waits to be read is bounded, so that a wide tree costs no more
    // memory cold than warm; past the bounds directories are simply not read
    // ahead.
    static constexpr size_t kMaxBytes = 4 << 20;  // of paths waiting
    static constexpr size_t kMaxFound = 1024;     // subdirectories taken from one listing

    static void* main(void* self) {
        static_cast<Prefetcher*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[kRead]);
        if (!buf) return;
        std::vector<std::string> found;
        for (;;) {
            std::string path;
            {
                std::unique_lock<std::mutex> lock(mu_);
                // With nothing left to read, wait for the walk to finish.
                work_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
                if (stopping_) return;
                path = std::move(todo_.back());
                todo_.pop_back();
                todoBytes_ -= path.size();
            }
            found.clear();
            try {
                read(path, buf.get(), found);
                std::lock_guard<std::mutex> lock(mu_);
                // Newest last: the first subdirectory is read first, as the walk will want.
                for (auto it = found.rbegin(); it != found.rend() && todoBytes_ < kMaxBytes; ++it) {
                    todoBytes_ += it->size();
                    todo_.push_back(std::move(*it));
                }
            } catch (const std::bad_alloc&) {
                continue;  // a hint lost, nothing more
            }
            work_.notify_all();
        }
    }

    void read(const std::string& path, char* buf, std::vector<std::string>& subdirs) {
        Fd dir(openat(root_, path.empty() ? "." : path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) return;
        for (;;) {
            ssize_t n = readDirectory(dir.fd, buf, kRead);
            if (n <= 0) return;
            for (ssize_t pos = 0; pos < n;) {
                Dirent d = direntAt(buf + pos);
                pos += d.reclen;
                if (isDotOrDotDot(d.name)) continue;
                if (d.type == DT_REG) {
                    struct stat st;
                    fstatat(dir.fd, d.name, &st, AT_SYMLINK_NOFOLLOW);
                } else if (d.type == DT_DIR && subdirs.size() < kMaxFound &&
                           path.size() + strlen(d.name) < PATH_MAX - 2) {
                    subdirs.push_back(path.empty() ? std::string(d.name) : path + "/" + d.name);
                }
            }
            if (stopping()) return;
        }
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    }

    static constexpr size_t kRead = 32 * 1024;
    int root_ = -1;
    std::mutex mu_;
    std::condition_variable work_;
    std::vector<std::string> todo_;  // directories to read, relative to the root
    size_t todoBytes_ = 0;           // their length
    bool stopping_ = false;
    std::vector<pthread_t> threads_;
};

// ---------------------------------------------------------------------------
// The walk.
//
// Depth first, holding one open directory per level of the current path, so
// that every system call is relative to a descriptor: no path is ever longer
// than one name, and trees deeper than PATH_MAX scan like any other.
// Listings are read into one buffer per level, reused from directory to
// directory.

class Walker {
   public:
    Walker(const char* root, RecordArray& out, NameArena& names)
        : out_(out),
          names_(names),
          links_(root, [this](int d, const char* n, int f) { return openAt(d, n, f); }) {}
    ~Walker() {
        // Every way out runs finish() first; this only tidies up after an
        // exception thrown before the walk began.
        for (Frame& f : stack_) release(f.dir);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Takes ownership of `rootFd`.
    int run(int rootFd) {
        int code;
        try {
            code = walk(rootFd);
        } catch (...) {
            code = kOtherError;
        }
        return finish(code);
    }

   private:
    static constexpr size_t kListing = 32 * 1024;

    struct Frame {
        DirRef* dir;
        size_t prefix;    // length of rel_ before this directory's name was appended
        size_t pos, len;  // unread part of this level's listing buffer
    };

    int walk(int rootFd) {
        DirRef* root;
        try {
            buffer(0);
            stack_.reserve(1);
            root = new DirRef{rootFd, 1};
        } catch (...) {
            close(rootFd);
            throw;
        }
        stack_.push_back(Frame{root, 0, 0, 0});  // reserved: cannot throw
        ++directories_;
        while (!stack_.empty()) {
            if (failed_) return 0;  // cut at an earlier record anyway
            size_t depth = stack_.size() - 1;
            char* buf = buffers_[depth].get();
            Frame& top = stack_[depth];
            if (top.pos == top.len) {
                ssize_t n = timedRead(top.dir->fd, buf);
                if (n < 0) return failure(errno);
                if (n == 0) {
                    rel_.resize(top.prefix);
                    DirRef* dir = top.dir;
                    stack_.pop_back();
                    release(dir);
                    continue;
                }
                top.pos = 0;
                top.len = static_cast<size_t>(n);
            }
            Dirent entry = direntAt(buf + top.pos);
            top.pos += entry.reclen;
            if (isDotOrDotDot(entry.name)) continue;
            // visit() may push a frame; nothing above is used after it.
            int rc = visit(stack_[depth].dir, entry.name, entry.type);
            if (rc != 0) return rc;
        }
        return 0;
    }

    char* buffer(size_t depth) {
        while (buffers_.size() <= depth) {
            buffers_.reserve(buffers_.size() + 1);  // so the buffer below is owned at once
            buffers_.emplace_back(new char[kListing]);
        }
        return buffers_[depth].get();
    }

    int visit(DirRef* dir, const char* name, unsigned char type) {
        struct stat st;
        switch (type) {
            case DT_REG:
                queueRegular(dir, name);
                return 0;
            case DT_DIR:
                return descend(dir->fd, name);
            case DT_LNK:
                return visitLink(dir->fd, name);
            case DT_UNKNOWN:
                if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return vanished(errno) ? 0 : failure(errno);
                if (S_ISREG(st.st_mode)) {
                    append(name, st.st_size);
                    return 0;
                }
                if (S_ISDIR(st.st_mode)) return descend(dir->fd, name);
                if (S_ISLNK(st.st_mode)) return visitLink(dir->fd, name);
                return 0;
            default:  // devices, FIFOs, sockets: never opened, never recorded
                return 0;
        }
    }

    // Appends the record for `name` in the current directory; returns where
    // its last component starts.
    const char* append(const char* name, long long size) {
        size_t n = strlen(name);
        char* p = names_.reserve(rel_.size() + n);
        memcpy(p, rel_.data(), rel_.size());
        memcpy(p + rel_.size(), name, n + 1);
        out_.push_back(fileStructure{p, rel_.size() + n, size});
        names_.commit(rel_.size() + n);
        return p + rel_.size();
    }

    void queueRegular(DirRef* dir, const char* name) {
        if (!batch_) batch_ = newBatch();
        const char* component = append(name, 0);
        StatBatch& b = *batch_;
        if (b.count == 0 || b.entries[b.count - 1].dir != dir) ++dir->refs;
        b.entries[b.count++] = StatBatch::Entry{dir, component, out_.size() - 1};
        if (b.count == StatBatch::kCapacity) dispatch(true);
    }

    StatBatch* newBatch() {
        if (spare_) return std::exchange(spare_, spare_->next);
        return new StatBatch;
    }

    // Small trees never pay for threads: helpers start with the first full
    // batch of a tree that has more than one directory.
    void dispatch(bool mayStart) {
        StatBatch* b = std::exchange(batch_, nullptr);
        if (!b) return;
        if (mayStart && !pool_.running() && !triedThreads_ && directories_ > 1) {
            triedThreads_ = true;
            pool_.start(helperCount());
        }
        if (!pool_.running()) {
            runBatch(*b);
            apply(b);
            return;
        }
        pool_.push(b);
        collect(pool_.finished());
        // Keep the queue short: past a few batches per helper, help out.
        while (StatBatch* mine = pool_.take(2 * pool_.threads())) {
            runBatch(*mine);
            apply(mine);
        }
    }

    void collect(StatBatch* list) {
        while (list) apply(std::exchange(list, list->next));
    }

    // Files in the sizes of a finished batch and lets go of its directories.
    void apply(StatBatch* b) {
        for (size_t k = 0; k < b->count; ++k) {
            const StatBatch::Entry& e = b->entries[k];
            long long r = b->results[k];
            out_[e.record].size = r;
            if (r < 0 && e.record < firstFailure_) {
                firstFailure_ = e.record;
                failed_ = true;
            }
            if (k + 1 == b->count || b->entries[k + 1].dir != e.dir) release(e.dir);
        }
        b->count = 0;
        b->next = spare_;
        spare_ = b;
    }

    // Brings back every batch in flight, and with them the descriptors they
    // hold open, so that running out of descriptors means what it would
    // mean to a sequential walk.
    void drain() {
        dispatch(false);
        if (!pool_.running()) return;
        while (StatBatch* mine = pool_.take(0)) {
            runBatch(*mine);
            apply(mine);
        }
        pool_.waitIdle();
        collect(pool_.finished());
    }

    // Reads a listing, watching for a cold cache: once reads average disk
    // speed (from memory a read costs well under a microsecond per entry it
    // returns), reading ahead begins, with several threads per core since
    // they mostly wait.
    ssize_t timedRead(int fd, char* buf) {
        if (prefetcher_.started() || noPrefetch_) return readDirectory(fd, buf, kListing);
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        ssize_t n = readDirectory(fd, buf, kListing);
        clock_gettime(CLOCK_MONOTONIC, &b);
        readTime_ += static_cast<double>(b.tv_sec - a.tv_sec) +
                     static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
        // A read, and each entry in it (about 32 bytes), counts as one unit.
        readUnits_ += 1 + static_cast<double>(std::max<ssize_t>(n, 0)) / 32;
        if (++reads_ % 32 == 0 && readTime_ / readUnits_ > 2e-6)
            if (size_t cores = usableCores())
                prefetcher_.start(stack_[0].dir->fd, 4 * std::min<size_t>(cores, 8));
        return n;
    }

    template <typename Call>
    int withDescriptor(Call call) {
        int fd = call();
        if (fd < 0 && outOfDescriptors(errno)) {
            // Reading ahead holds descriptors a sequential walk would not.
            prefetcher_.stop();
            noPrefetch_ = true;
            drain();
            fd = call();
        }
        return fd;
    }

    int openAt(int dfd, const char* name, int flags) {
        return withDescriptor([&] { return openat(dfd, name, flags); });
    }

    int finish(int code) {
        prefetcher_.stop();
        drain();
        pool_.stop();
        collect(pool_.finished());
        while (!stack_.empty()) {
            release(stack_.back().dir);
            stack_.pop_back();
        }
        while (spare_) delete std::exchange(spare_, spare_->next);
        if (failed_) {
            code = static_cast<int>(out_[firstFailure_].size);
            out_.truncate(firstFailure_);
        }
        return code;
    }

    int descend(int dfd, const char* name) {
        // Everything that may throw comes first, so that the descriptor is
        // owned by the stack from the moment it is open.
        buffer(stack_.size());
        stack_.reserve(stack_.size() + 1);
        rel_.reserve(rel_.size() + strlen(name) + 1);
        std::unique_ptr<DirRef> dir(new DirRef{-1, 1});
        int fd = openAt(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // An unreadable directory is left out, not an error.
            return err == EACCES ? 0 : failure(err);
        }
        dir->fd = fd;
        stack_.push_back(Frame{dir.release(), rel_.size(), 0, 0});
        ++directories_;
        rel_.append(name).push_back('/');
        return 0;
    }

    int visitLink(int dfd, const char* name) {
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) return vanished(errno) ? 0 : failure(errno);
        if (!S_ISREG(st.st_mode)) return 0;
        std::string target;
        if (int rc = links_.name(stack_[0].dir->fd, dfd, rel_, name, target)) return rc;
        const char* p = names_.append(target.data(), target.size());
        out_.push_back(fileStructure{p, target.size(), st.st_size});
        return 0;
    }

    RecordArray& out_;
    NameArena& names_;
    std::string rel_;  // current directory below the root, with a trailing slash
    std::vector<Frame> stack_;
    std::vector<std::unique_ptr<char[]>> buffers_;  // listing buffer per depth
    size_t directories_ = 0;

    StatPool pool_;
    Prefetcher prefetcher_;
    bool noPrefetch_ = false;
    double readTime_ = 0;   // seconds spent reading listings, while it is watched
    double readUnits_ = 0;  // and the reads and entries they took
    size_t reads_ = 0;
    bool triedThreads_ = false;
    StatBatch* batch_ = nullptr;  // being filled
    StatBatch* spare_ = nullptr;  // finished, for reuse
    size_t firstFailure_ = SIZE_MAX;
    bool failed_ = false;
    LinkNamer links_;
};

}  // namespace

int walkTree(const char* path, RecordArray& out, NameArena& names) {
    struct stat st;
    if (stat(path, &st) != 0) return vanished(errno) ? -1 : failure(errno);
    if (!S_ISDIR(st.st_mode)) return -2;
    Walker walker(path, out, names);  // first: it may throw, and then no descriptor is open
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : failure(errno);
    return walker.run(fd);
}

}  // namespace tarnex
