#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

static_assert(sizeof(off_t) == 8,
              "the catalog needs 64-bit file sizes: define _FILE_OFFSET_BITS=64");

namespace tarnex {
namespace {

constexpr int kFsError = -3;
constexpr int kOtherError = -4;

// The walk reports an exhausted heap like any other allocation failure, even
// when it is the kernel or libc that ran out.
int failure(int err) { return err == ENOMEM ? kOtherError : kFsError; }

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Closes a descriptor on every way out of a scope, exceptions included.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(-1); }
    void reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

// Listings are read with the getdents64 system call itself (glibc's wrapper
// is recent), into buffers of our own; the record layout is the kernel's.
ssize_t readDirectory(int fd, char* buf, size_t n) {
    return static_cast<ssize_t>(syscall(SYS_getdents64, fd, buf, n));
}
struct Dirent {
    const char* name;
    unsigned char type;
    unsigned short reclen;
    uint64_t ino;
};
Dirent direntAt(const char* p) {
    Dirent d;
    memcpy(&d.ino, p, 8);
    memcpy(&d.reclen, p + 16, 2);
    d.type = static_cast<unsigned char>(p[18]);
    d.name = p + 19;
    return d;
}
bool isDotOrDotDot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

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

// Helper threads live for one scan: started inside it, joined before it returns.
class StatPool {
   public:
    StatPool() = default;
    StatPool(const StatPool&) = delete;
    StatPool& operator=(const StatPool&) = delete;
    ~StatPool() { stop(); }

    bool running() const { return !threads_.empty(); }
    size_t threads() const { return threads_.size(); }

    // Starts up to `n` helpers; as many as the system lets us, maybe none.
    void start(size_t n) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return;
        // A helper needs little stack; a small one keeps address space free.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        try {
            threads_.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                pthread_t t;
                if (pthread_create(&t, &attr, &StatPool::main, this) != 0) break;
                threads_.push_back(t);
            }
        } catch (const std::bad_alloc&) {
        }
        pthread_attr_destroy(&attr);
    }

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

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        work_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        threads_.clear();
    }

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

// As many helpers as the cores this process may run on; none on one core,
// where the calling thread does it all.
size_t helperCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int n = CPU_COUNT(&set);
    return n > 1 ? static_cast<size_t>(std::min(n, 8)) : 0;
}

// ---------------------------------------------------------------------------
// Link names.
//
// A link that ends at a regular file is recorded under its target's path
// relative to the root, both fully resolved. The resolution follows the
// link the way the kernel does, one component at a time relative to
// descriptors, so it never needs an absolute path and reaches as deep as the
// kernel does; the path itself is kept as a list of components.

using Components = std::vector<std::string>;

void appendComponents(std::string_view path, Components& out) {
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name under which `parent` lists the directory `child`; 0 or an errno.
int nameInParent(int parent, const struct stat& child, std::string& name) {
    std::unique_ptr<char[]> buf(new char[32 * 1024]);
    // First the entries whose inode number matches; a mount point is listed
    // with its covered inode, so then every directory is asked.
    for (int pass = 0; pass < 2; ++pass) {
        if (lseek(parent, 0, SEEK_SET) != 0) return errno;
        for (;;) {
            ssize_t n = readDirectory(parent, buf.get(), 32 * 1024);
            if (n < 0) return errno;
            if (n == 0) break;
            for (ssize_t pos = 0; pos < n;) {
                Dirent d = direntAt(buf.get() + pos);
                pos += d.reclen;
                if (isDotOrDotDot(d.name)) continue;
                if (pass == 0 ? d.ino != child.st_ino : d.type != DT_DIR && d.type != DT_UNKNOWN)
                    continue;
                struct stat st;
                if (fstatat(parent, d.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, child)) {
                    name = d.name;
                    return 0;
                }
            }
        }
    }
    return ENOENT;
}

// The canonical path of the directory open as `fd`, as components from "/".
template <typename Open>
int canonicalComponents(int fd, Open openAt, Components& out) {
    out.clear();
    // /proc knows the answer when it is mounted and the path is short.
    char link[32], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
        std::string_view path(buf, static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() < kDeleted.size() ||
            path.substr(path.size() - kDeleted.size()) != kDeleted) {
            appendComponents(path, out);
            return 0;
        }
    }
    // Otherwise climb to "/", finding each directory's name in its parent.
    Fd cur(openAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return failure(errno);
    for (;;) {
        struct stat st, pst;
        if (fstat(cur.fd, &st) != 0) return failure(errno);
        Fd parent(openAt(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) return failure(errno);
        if (fstat(parent.fd, &pst) != 0) return failure(errno);
        if (sameFile(st, pst)) break;
        std::string name;
        if (int err = nameInParent(parent.fd, st, name)) return failure(err);
        out.push_back(std::move(name));
        cur.reset(std::exchange(parent.fd, -1));
    }
    std::reverse(out.begin(), out.end());
    return 0;
}

int readLink(int dfd, const char* name, std::string& out) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlinkat(dfd, name, buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < buf.size()) {
            out.assign(buf.data(), static_cast<size_t>(n));
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

// `target` relative to `base`, both canonical: climb out of what `base` does
// not share with it, then descend.
std::string relativeTo(const Components& target, const Components& base) {
    size_t common = 0;
    while (common < target.size() && common < base.size() && target[common] == base[common])
        ++common;
    std::string out;
    for (size_t i = common; i < base.size(); ++i) out += "../";
    for (size_t i = common; i < target.size(); ++i) out.append(target[i]).push_back('/');
    if (!out.empty()) out.pop_back();
    return out;
}

// Follows the link `name` in the directory `dfd`, whose canonical path is
// `where`, to the file it ends at; leaves that file's canonical path in
// `where`. 0 or a scan code.
template <typename Open>
int followLink(int dfd, const char* name, Open openAt, Components& where) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit for one resolution
    int links = 0;
    Fd owned;
    int cur = dfd;
    // Components still to resolve, the next one last.
    std::vector<std::string> todo{name};
    std::string target;
    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // `where` is canonical, so the parent is simply one component up.
            if (!where.empty()) where.pop_back();
            int fd = openAt(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return failure(errno);
            owned.reset(fd);
            cur = fd;
            continue;
        }
        struct stat st;
        if (fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return kFsError;  // ELOOP
            if (int err = readLink(cur, comp.c_str(), target)) return failure(err);
            if (!target.empty() && target.front() == '/') {
                where.clear();
                int fd = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) return failure(errno);
                owned.reset(fd);
                cur = fd;
            }
            Components parts;
            appendComponents(target, parts);
            todo.insert(todo.end(), std::make_move_iterator(parts.rbegin()),
                        std::make_move_iterator(parts.rend()));
            continue;
        }
        bool last = std::all_of(todo.begin(), todo.end(),
                                [](const std::string& c) { return c.empty() || c == "."; });
        if (last) {
            // The kernel found a regular file here a moment ago.
            if (!S_ISREG(st.st_mode)) return kFsError;
            where.push_back(std::move(comp));
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return kFsError;  // ENOTDIR
        int fd = openAt(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failure(errno);
        owned.reset(fd);
        cur = fd;
        where.push_back(std::move(comp));
    }
    return kFsError;  // a link to nothing at all
}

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
    Walker(RecordArray& out, NameArena& names) : out_(out), names_(names) {}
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
            root = new DirRef{rootFd, 1};
        } catch (...) {
            close(rootFd);
            throw;
        }
        stack_.push_back(Frame{root, 0, 0, 0});
        ++directories_;
        while (!stack_.empty()) {
            if (failed_) return 0;  // cut at an earlier record anyway
            size_t depth = stack_.size() - 1;
            char* buf = buffers_[depth].get();
            Frame& top = stack_[depth];
            if (top.pos == top.len) {
                ssize_t n = readDirectory(top.dir->fd, buf, kListing);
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
        while (buffers_.size() <= depth) buffers_.emplace_back(new char[kListing]);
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

    template <typename Call>
    int withDescriptor(Call call) {
        int fd = call();
        if (fd < 0 && outOfDescriptors(errno)) {
            drain();
            fd = call();
        }
        return fd;
    }

    int openAt(int dfd, const char* name, int flags) {
        return withDescriptor([&] { return openat(dfd, name, flags); });
    }

    int finish(int code) {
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
        buffer(stack_.size());
        auto* dir = new DirRef{-1, 1};
        int fd = openAt(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            delete dir;
            // An unreadable directory is left out, not an error.
            return err == EACCES ? 0 : failure(err);
        }
        dir->fd = fd;
        stack_.push_back(Frame{dir, rel_.size(), 0, 0});
        ++directories_;
        rel_.append(name).push_back('/');
        return 0;
    }

    int visitLink(int dfd, const char* name) {
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0) return vanished(errno) ? 0 : failure(errno);
        if (!S_ISREG(st.st_mode)) return 0;
        auto open = [this](int d, const char* n, int f) { return openAt(d, n, f); };
        if (canonicalRoot_.empty() && !rootKnown_) {
            if (int rc = canonicalComponents(stack_[0].dir->fd, open, canonicalRoot_)) return rc;
            rootKnown_ = true;
        }
        Components where = canonicalRoot_;
        appendComponents(rel_, where);
        if (int rc = followLink(dfd, name, open, where)) return rc;
        std::string rel = relativeTo(where, canonicalRoot_);
        const char* p = names_.append(rel.data(), rel.size());
        out_.push_back(fileStructure{p, rel.size(), st.st_size});
        return 0;
    }

    RecordArray& out_;
    NameArena& names_;
    std::string rel_;  // current directory below the root, with a trailing slash
    std::vector<Frame> stack_;
    std::vector<std::unique_ptr<char[]>> buffers_;  // listing buffer per depth
    Components canonicalRoot_;                      // resolved on the first link met
    bool rootKnown_ = false;
    size_t directories_ = 0;

    StatPool pool_;
    bool triedThreads_ = false;
    StatBatch* batch_ = nullptr;  // being filled
    StatBatch* spare_ = nullptr;  // finished, for reuse
    size_t firstFailure_ = SIZE_MAX;
    bool failed_ = false;
};

}  // namespace

int walkTree(const char* path, RecordArray& out, NameArena& names) {
    struct stat st;
    if (stat(path, &st) != 0) return vanished(errno) ? -1 : failure(errno);
    if (!S_ISDIR(st.st_mode)) return -2;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : failure(errno);
    Walker walker(out, names);
    return walker.run(fd);
}

}  // namespace tarnex
