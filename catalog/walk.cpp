#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "links.h"
#include "prefetch.h"
#include "statpool.h"
#include "sys.h"
#include "threads.h"

namespace tarnex {
namespace {

// Depth first, holding one open directory per level of the current path, so
// that every system call is relative to a descriptor: no path is ever longer
// than one name, and trees deeper than PATH_MAX scan like any other.
// Listings are read into one buffer per level, reused from directory to
// directory. Where the levels outnumber the descriptors the process may
// have, those between the root and the current directory are let go and
// reopened on the way back, so depth is bounded by memory alone.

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
        } catch (const Interrupted&) {
            code = kInterrupted;
        } catch (...) {
            code = kOtherError;
        }
        return finish(code);
    }

   private:
    static constexpr size_t kMinTypeJob = 4;         // unknown types worth a job
    static constexpr size_t kMinTypeJobsWarm = 128;  // in a listing, to share when warm
    static constexpr size_t kWaitingBatch = 8;       // status queries a batch holds when they wait

    struct Frame {
        DirRef* dir;
        size_t prefix;    // length of rel_ before this directory's name was appended
        size_t pos, len;  // unread part of this level's listing buffer
        // Once the rest of the listing is in the buffer (read ahead, or
        // before its descriptor was let go: letGo()), with the error that
        // ended it if any; and, let go, the directory's identity, checked
        // when it is reopened.
        bool whole = false;
        int readError = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        DirJob* jobs = nullptr;  // subdirectories being read ahead, in listing order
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
            pollInterrupt();
            size_t depth = stack_.size() - 1;
            char* buf = buffers_[depth].data();
            Frame& top = stack_[depth];
            if (top.pos == top.len) {
                ssize_t n = 0;
                if (top.whole && top.readError) return failure(top.readError);
                if (!top.whole && (n = timedRead(top.dir->fd, buf)) < 0) return failure(errno);
                if (n == 0) {
                    if (int rc = leave()) return rc;
                    continue;
                }
                top.pos = 0;
                top.len = static_cast<size_t>(n);
                findTypes(top.dir, buf, top.len);
                readAhead(top, buf);
            }
            Dirent entry = direntAt(buf + top.pos);
            top.pos += entry.reclen;
            if (isDotOrDotDot(entry.name)) continue;
            // visit() may push a frame; nothing above is used after it.
            int rc = visit(stack_[depth].dir, entry);
            if (rc != 0) return rc;
        }
        return 0;
    }

    char* buffer(size_t depth) {
        if (buffers_.size() <= depth) buffers_.resize(depth + 1);
        std::vector<char>& b = buffers_[depth];
        if (b.size() < kListingBytes) b.resize(kListingBytes);
        return b.data();
    }

    // Leaves the directory on top of the stack for its parent, reopening the
    // parent first if its descriptor was let go.
    int leave() {
        size_t depth = stack_.size() - 1;
        rel_.resize(stack_[depth].prefix);
        int rc = 0;
        if (depth > 0 && stack_[depth - 1].dir->fd < 0)
            rc = reopen(stack_[depth - 1], stack_[depth].dir->fd);
        // A listing read to its end may be large; the next directory at this
        // depth starts again with an ordinary buffer.
        if (buffers_[depth].size() > 2 * kListingBytes) std::vector<char>().swap(buffers_[depth]);
        DirRef* dir = stack_[depth].dir;
        stack_.pop_back();
        release(dir);
        return rc;
    }

    // Reopens the directory of `f` as the parent of the one open as
    // `child`. Should it have been moved or replaced meanwhile, it is no
    // longer the directory the walk was in: that is an error, never a
    // different walk.
    int reopen(Frame& f, int child) {
        int fd = openAt(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failure(errno);
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
            close(fd);
            return kFsError;
        }
        f.dir->fd = fd;
        return 0;
    }

    // Out of descriptors with nothing else to give back: the directories
    // between the root and the current one are closed, each once the rest
    // of its listing is in memory and its identity noted. Link resolution
    // needs only the root and the current directory.
    bool letGo() {
        bool any = false;
        for (size_t i = 1; i + 1 < stack_.size(); ++i) {
            Frame& f = stack_[i];
            struct stat st;
            if (f.dir->fd < 0 || fstat(f.dir->fd, &st) != 0) continue;
            if (!f.whole) readRest(f, buffers_[i]);
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            close(f.dir->fd);
            f.dir->fd = -1;
            any = true;
        }
        return any;
    }

    void readRest(Frame& f, std::vector<char>& buf) {
        memmove(buf.data(), buf.data() + f.pos, f.len - f.pos);
        f.len -= f.pos;
        f.pos = 0;
        f.whole = true;
        for (;;) {
            if (buf.size() - f.len < kListingBytes) buf.resize(f.len + kListingBytes);
            ssize_t n = retrying(
                [&] { return readDirectory(f.dir->fd, buf.data() + f.len, kListingBytes); });
            if (n <= 0) {
                if (n < 0) f.readError = errno;
                break;
            }
            f.len += static_cast<size_t>(n);
        }
        // Kept at its size: many levels may hold such a listing at once.
        std::vector<char>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(f.len)).swap(buf);
    }

    int visit(DirRef* dir, const Dirent& entry) {
        const char* name = entry.name;
        switch (entry.type) {
            case DT_REG:
                queueRegular(dir, name);
                return 0;
            case DT_DIR:
                return descend(dir->fd, name);
            case DT_LNK:
                return visitLink(dir->fd, name);
            case DT_UNKNOWN: {
                // One query in eight is timed: enough to tell, and the clock
                // is not free beside a query from memory.
                bool timed = !grown_ && (++unknownQueries_ & 7) == 0;
                double start = timed ? WaitMeter::now() : 0;
                struct stat st;
                int rc = retrying([&] { return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW); });
                int err = errno;
                if (timed && statusMeter_.add(start, 1)) growIfWaiting(true);
                return visit(dir, typedBy(entry, rc, err, st));
            }
            case kSizedRegular:  // the query made, here above or by findTypes()
                append(name, static_cast<long long>(entry.ino));
                scannedBytes += static_cast<long long>(entry.ino);
                return 0;
            case kStatusFailed: {
                int err = static_cast<int>(entry.ino);
                return vanished(err) ? 0 : failure(err);
            }
            default:  // devices, FIFOs, sockets: never opened, never recorded
                return 0;
        }
    }

    // Where a listing leaves types unknown, their status queries are made
    // on the helpers, all at once, before the walk visits the entries: what
    // they find is written into the listing, and the walk decides on each
    // entry exactly as when it queries it itself.
    void findTypes(const DirRef* dir, char* buf, size_t len) {
        size_t unknown = 0;
        for (size_t pos = 0; pos < len;) {
            Dirent d = direntAt(buf + pos);
            pos += d.reclen;
            unknown += d.type == DT_UNKNOWN;
        }
        // From memory, waking helpers for a few queries costs more than the
        // queries: only large listings are worth it, unless queries wait.
        if (unknown < (waiting() ? kMinTypeJob : kMinTypeJobsWarm)) return;
        if (!pool_.running() && !triedThreads_ && directories_ > 1) {
            triedThreads_ = true;
            pool_.start(helperCount());
        }
        if (!pool_.running()) return;
        // A few jobs per thread, so that one slow query holds up few others.
        size_t jobs = std::min(4 * (pool_.threads() + 1), unknown / kMinTypeJob);
        size_t each = (unknown + jobs - 1) / jobs;
        try {
            typeJobs_.clear();
            size_t from = 0, seen = 0;
            for (size_t pos = 0; pos < len;) {
                Dirent d = direntAt(buf + pos);
                pos += d.reclen;
                if (d.type == DT_UNKNOWN && ++seen % each == 0) {
                    typeJobs_.push_back(TypeJob{dir, buf, from, pos, nullptr});
                    from = pos;
                }
            }
            if (from < len) typeJobs_.push_back(TypeJob{dir, buf, from, len, nullptr});
        } catch (const std::bad_alloc&) {
            return;  // the walk queries them itself
        }
        pool_.resolve(typeJobs_.data(), typeJobs_.size());
        growIfWaiting(false);
    }

    // Whether requests have been found to wait on storage or a network.
    bool waiting() const { return grown_ || prefetcher_.started(); }

    // Once status queries are found to wait on storage or a network, helpers
    // are added up to kWaitingThreads, cores or not, and batches made
    // smaller, so that many queries are in flight at once.
    void growIfWaiting(bool slowHere) {
        if (grown_ || !(slowHere || (pool_.running() && pool_.waiting()))) return;
        grown_ = triedThreads_ = true;
        if (usableCores() == 0) return;
        pool_.start(kWaitingThreads - std::min(kWaitingThreads, pool_.threads()));
        batchLimit_ = kWaitingBatch;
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
        if (b.count >= batchLimit_) dispatch(true);  // the limit may have shrunk meanwhile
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
            double start = WaitMeter::now();
            runBatch(*b,
                     [](bool interrupted) { return interrupted ? stopRequested() : pollStop(); });
            bool slow = statusMeter_.add(start, static_cast<double>(b->count));
            applyOwn(b);
            if (slow && mayStart) growIfWaiting(true);
            return;
        }
        pool_.push(b);
        collect(pool_.finished());
        // Keep the queue short: past a few batches per helper, help out.
        while (StatBatch* mine = pool_.take(2 * pool_.threads())) {
            pool_.runHere(*mine);
            applyOwn(mine);
        }
        if (mayStart) growIfWaiting(false);
    }

    // Applies a batch the calling thread ran, which the interrupt check may
    // have stopped part way: applied first, its records are cut and its
    // directories let go of.
    void applyOwn(StatBatch* b) {
        apply(b);
        if (stopRequested()) throw Interrupted{};
    }

    // Ends every query to come: the helpers finish what they hold at once,
    // and the batch being filled is finished as it is, all of them with
    // kInterrupted for the entries not queried, which cuts the catalog at
    // the first of them.
    void abandon() {
        pool_.abandon();
        if (StatBatch* b = std::exchange(batch_, nullptr)) {
            runBatch(*b, [](bool) { return true; });
            apply(b);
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
            if (r > 0) scannedBytes += r;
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
        cancelJobs();
        dispatch(false);
        if (!pool_.running()) return;
        while (StatBatch* mine = pool_.take(0)) {
            pool_.runHere(*mine);
            applyOwn(mine);
        }
        pool_.waitIdle();
        collect(pool_.finished());
    }

    // Reads a listing, watching for a cold cache or a slow file system: once
    // reads wait (from memory a read costs well under a microsecond per
    // entry it returns), reading ahead begins, with a few threads per core
    // since they mostly wait, and many more should the walk's own reads
    // still wait: on a network or FUSE mount every read does.
    ssize_t timedRead(int fd, char* buf) {
        auto read = [&] { return readDirectory(fd, buf, kListingBytes); };
        if (prefetchGrown_ || noPrefetch_) return retrying(read);
        double start = WaitMeter::now();
        ssize_t n = retrying(read);
        // A read, and each entry in it (about 32 bytes), counts as one unit.
        double units = 1 + static_cast<double>(std::max<ssize_t>(n, 0)) / 32;
        if (!prefetcher_.started()) {
            if (listingMeter_.add(start, units))
                if (size_t cores = usableCores())
                    prefetcher_.start(stack_[0].dir->fd, 4 * std::min<size_t>(cores, 8));
        } else if (aheadMeter_.add(start, units)) {
            // Most reads still wait with the tree read ahead: each of them
            // is a round trip. From a local disk a few threads keep ahead,
            // and more only slow it.
            prefetcher_.grow(kWaitingThreads);
            prefetchGrown_ = true;
        }
        return n;
    }

    template <typename Call>
    int withDescriptor(Call call) {
        int fd = call();
        if (fd < 0 && outOfDescriptors(errno)) {
            // Reading ahead holds descriptors a sequential walk would not.
            prefetcher_.stop();
            noPrefetch_ = noDirJobs_ = true;
            drain();
            fd = call();
            if (fd < 0 && outOfDescriptors(errno) && letGo()) fd = call();
        }
        return fd;
    }

    int openAt(int dfd, const char* name, int flags) {
        return withDescriptor([&] { return retrying([&] { return openat(dfd, name, flags); }); });
    }

    int finish(int code) {
        prefetcher_.stop();
        if (code != kInterrupted) {
            try {
                drain();
            } catch (const Interrupted&) {
                code = kInterrupted;
            }
        }
        if (code == kInterrupted) {
            abandon();
            cancelJobs();
        }
        pool_.stop();
        collect(pool_.finished());
        while (!stack_.empty()) {
            release(stack_.back().dir);
            stack_.pop_back();
        }
        while (spare_) delete std::exchange(spare_, spare_->next);
        pool_.freeSpareJobs();
        if (failed_) {
            code = static_cast<int>(out_[firstFailure_].size);
            out_.truncate(firstFailure_);
        }
        return code;
    }

    // `name` is in the current directory's listing, where it may have been
    // read ahead (see takeJob()).
    int descend(int dfd, const char* name) {
        // Everything that may throw comes first, so that the descriptor is
        // owned by the stack from the moment it is open.
        size_t depth = stack_.size();
        buffer(depth);
        stack_.reserve(depth + 1);
        rel_.reserve(rel_.size() + strlen(name) + 1);
        std::unique_ptr<DirRef> dir(new DirRef{-1, 1});
        if (DirJob* job = takeJob(name)) {
            // Read ahead, it decides as the walk would have, unless it ran
            // out of descriptors, which is for the walk to handle.
            bool ran = pool_.claim(job);
            if (pool_.abandoned()) {
                // Stopped while it waited: the directories read ahead are
                // taken back before the job is given back.
                pool_.stopDirs();
                pool_.freeJob(job);
                throw Interrupted{};
            }
            if (ran && !outOfDescriptors(job->openError)) {
                int err = job->openError;
                if (job->fd >= 0) {
                    dir->fd = std::exchange(job->fd, -1);
                    buffers_[depth].swap(job->buf);
                    Frame f{dir.release(), rel_.size(), 0, job->len};
                    f.whole = job->whole;
                    f.readError = job->readError;
                    f.jobs = std::exchange(job->children, nullptr);
                    stack_.push_back(f);
                    ++directories_;
                    rel_.append(name).push_back('/');
                }
                pool_.freeJob(job);
                if (err) return err == EACCES ? 0 : failure(err);
                return 0;
            }
            pool_.freeJob(job);  // never ran, or holds nothing
        }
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

    // Subdirectories listed in [f.pos, f.len) are opened and listed on the
    // helpers, the walk's next ones first, a bounded number at a time. Only
    // once the walk's own listing reads wait even with the tree read ahead,
    // as on a network or FUSE mount: from memory, on a few cores, the walk
    // gains nothing by it (handing directories over costs what it saves),
    // and from a local disk reading ahead alone does better.
    void readAhead(Frame& f, char* buf) {
        if (!pool_.running() || noDirJobs_ || !prefetchGrown_) return;
        DirJob** tail = &f.jobs;
        while (*tail) tail = &(*tail)->nextInDir;
        DirJob** first = tail;
        for (size_t pos = f.pos; pos < f.len;) {
            Dirent d = direntAt(buf + pos);
            pos += d.reclen;
            if (d.type != DT_DIR || isDotOrDotDot(d.name)) continue;
            DirJob* j = pool_.newJob();
            if (!j) break;  // those left the walk reads itself
            j->parentFd = f.dir->fd;
            j->name = d.name;
            *tail = j;
            tail = &j->nextInDir;
        }
        pool_.prepare(*first);
    }

    // The job for the subdirectory `name` of the current directory, if it
    // is being read ahead.
    DirJob* takeJob(const char* name) {
        Frame& f = stack_.back();
        DirJob* j = f.jobs;
        if (!j || j->name != name) return nullptr;
        f.jobs = std::exchange(j->nextInDir, nullptr);
        return j;
    }

    // Takes back every directory read ahead, and the descriptors they hold.
    void cancelJobs() {
        pool_.stopDirs();
        for (Frame& f : stack_) pool_.freeJob(std::exchange(f.jobs, nullptr));
    }

    int visitLink(int dfd, const char* name) {
        struct stat st;
        if (retrying([&] { return fstatat(dfd, name, &st, 0); }) != 0)
            return vanished(errno) ? 0 : failure(errno);
        if (!S_ISREG(st.st_mode)) return 0;
        std::string target;
        if (int rc = links_.name(stack_[0].dir->fd, dfd, rel_, name, target)) return rc;
        const char* p = names_.append(target.data(), target.size());
        out_.push_back(fileStructure{p, target.size(), st.st_size});
        scannedBytes += st.st_size;
        return 0;
    }

    RecordArray& out_;
    NameArena& names_;
    std::string rel_;  // current directory below the root, with a trailing slash
    std::vector<Frame> stack_;
    std::vector<std::vector<char>> buffers_;  // listing buffer per depth
    size_t directories_ = 0;

    StatPool pool_;
    Prefetcher prefetcher_;
    bool noPrefetch_ = false;
    bool prefetchGrown_ = false;
    WaitMeter listingMeter_{2e-6};       // listings read, until reading ahead starts
    WaitMeter aheadMeter_{2e-6, 0.75};   // and then, until it has grown
    WaitMeter statusMeter_{kSlowQuery};  // status queries made by the walk alone
    bool triedThreads_ = false;
    bool grown_ = false;  // helpers added for queries that wait
    size_t unknownQueries_ = 0;
    size_t batchLimit_ = StatBatch::kCapacity;
    StatBatch* batch_ = nullptr;  // being filled
    StatBatch* spare_ = nullptr;  // finished, for reuse
    std::vector<TypeJob> typeJobs_;
    bool noDirJobs_ = false;
    size_t firstFailure_ = SIZE_MAX;
    bool failed_ = false;
    LinkNamer links_;
};

}  // namespace

long long scannedBytes = 0;

int walkTree(const char* path, RecordArray& out, NameArena& names) {
    struct stat st;
    if (retrying([&] { return stat(path, &st); }) != 0)
        return vanished(errno) ? -1 : failure(errno);
    if (!S_ISDIR(st.st_mode)) return -2;
    Walker walker(path, out, names);  // first: it may throw, and then no descriptor is open
    int fd = retrying([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno == EACCES ? 0 : failure(errno);
    return walker.run(fd);
}

}  // namespace tarnex
