#include "dirjob.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "interrupt.h"
#include "links.h"
#include "pieces.h"
#include "split.h"
#include "sys.h"
#include "threads.h"
#include "wide.h"

namespace tarnex {

namespace {

// A listing is read into what room is left in the thread's block, or in a
// fresh block where that is less than this (most listings are a few hundred
// bytes), and goes on there while the room left holds more than a few entries.
constexpr size_t kFirstRead = 4096;
constexpr size_t kLeastRead = 1024;

// Deletes the subdirectories the walk did not take, and the links' names.
void dropItems(Dir& d) {
    for (const Item& it : d.items) {
        if (it.kind == Item::kDir) delete it.child;
        if (it.kind == Item::kLink) ScanMemory::release(const_cast<char*>(it.link));
    }
    d.items.clear();
}

}  // namespace

Dir::~Dir() {
    dropItems(*this);
    if (fd >= 0) gatedClose(fd);
}

bool identify(int fd, Identity& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    // MAX_HANDLE_SZ: the largest handle the kernel hands out.
    constexpr size_t kMaxHandle = 128;
    alignas(struct file_handle) char space[sizeof(struct file_handle) + kMaxHandle];
    auto* fh = reinterpret_cast<struct file_handle*>(space);
    fh->handle_bytes = kMaxHandle;
    int mount = 0;
    if (name_to_handle_at(fd, "", fh, &mount, AT_EMPTY_PATH) == 0) {
        id.handleType = fh->handle_type;
        id.handle.assign(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
    }
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME)) {
        id.hasBirth = true;
        id.birthSec = sx.stx_btime.tv_sec;
        id.birthNsec = sx.stx_btime.tv_nsec;
    }
    return !id.handle.empty() || id.hasBirth;
}

bool sameDirectory(const Identity& a, const Identity& b) {
    if (a.dev != b.dev || a.ino != b.ino) return false;
    if (a.handle.empty() != b.handle.empty() || a.hasBirth != b.hasBirth) return false;
    if (a.handleType != b.handleType || a.handle != b.handle) return false;
    if (a.hasBirth && (a.birthSec != b.birthSec || a.birthNsec != b.birthNsec)) return false;
    return !a.handle.empty() || a.hasBirth;
}

namespace {

// Thrown where a job gives its directory back to be run later.
struct GiveBack {};

// Calls and stop checks counted per thread, not per job: a job of a small
// directory makes fewer than eight calls, and would never be timed, nor
// ask whether to stop. Each job carries the counts on, so that a call
// reads no thread-local storage (through the loader, in a shared library).
thread_local size_t threadCalls = 0;
thread_local unsigned threadTicks = 0;

// A listing's entries packed where they lie, each its type and then its
// name and NUL, "." and ".." left out: a record of the kernel's takes some
// twenty bytes more, and a listing waits for the walk to come to it, with
// thousands of others when the workers are far ahead. Returns the bytes
// the entries take now, and in `*entries` how many there are.
size_t packListing(char* buf, size_t n, size_t* entries) {
    size_t to = 0;
    *entries = 0;
    for (size_t pos = 0; pos < n;) {
        const Dirent e = direntAt(buf + pos);
        pos += e.reclen;
        if (isDotOrDotDot(e.name)) continue;
        // (Below the entry's name, and never past it.)
        const size_t len = strlen(e.name) + 1;
        buf[to] = static_cast<char>(e.type);
        memmove(buf + to + 1, e.name, len);
        to += 1 + len;
        ++*entries;
    }
    return to;
}

// The entry packed at `p` (packListing).
Dirent packedAt(const char* p) {
    Dirent d;
    d.type = static_cast<unsigned char>(p[0]);
    d.name = p + 1;
    d.known = strlen(d.name);
    d.reclen = static_cast<unsigned short>(d.known + 2);
    d.ino = 0;
    return d;
}

class Job {
   public:
    Job(Dir& d, JobHost& host) : d_(d), host_(host) {}
    ~Job() {
        d_.samples += samples_;
        d_.slowSamples += slow_;
        threadCalls = calls_;
        threadTicks = ticks_;
    }

    void run() {
        if (!open()) return;
        Pieces pieces(host_);
        if (!list(pieces)) return;
        if (!pieces.empty()) return runWide(pieces);
        // One item at most per entry: room for all at once.
        if (countEntries(d_.listing.data(), len_) >= kWideEntries + 2 && host_.mayShare()) {
            auto w = pieceLike(*describe(), d_.listing.data(), len_);
            d_.items.reserve(memory_, w->entries.size());
            pieces.add(std::move(w));
            return runWide(pieces);
        }
        size_t entries;
        len_ = packListing(d_.listing.data(), len_, &entries);
        d_.listing.shrink(memory_, len_);
        d_.items.reserve(memory_, entries);
        for (size_t pos = 0; pos < len_;) {
            Dirent e = packedAt(d_.listing.data() + pos);
            pos += e.reclen;
            if (host_.stopping(ticks_)) {
                fail(kInterrupted);
                return;
            }
            if (!visit(e)) return;
        }
        if (readError_) fail(failure(readError_));
    }

   private:
    // One call in eight is timed: enough to tell storage that waits, and
    // the clock is not free beside a call served from memory. Until the
    // pool has first judged the storage, every call is: on a cold disk each
    // call waits for milliseconds, and the workers it needs are wanted at once.
    template <typename Call>
    auto call(Call c) -> decltype(c()) {
        if ((++calls_ & 7) != 0 && !judging_) return retrying(c);
        judging_ = host_.judging();
        const long switches = voluntarySwitches();
        double start = monotonicNow();
        auto r = retrying(c);
        // A listing read counts one unit per kilobyte it returned, too.
        double units = 1 + static_cast<double>(r > 0 ? r : 0) / 1024;
        // A call that waited on storage slept for it. One that was only
        // preempted, or spun on a lock of the kernel's beside other workers
        // (on many cores, every open takes the descriptor table's), or took
        // its turn at the descriptor gate (gate.h), did not: served from
        // memory, more threads would only make it slower.
        slow_ += monotonicNow() - start > kSlowUnit * units && voluntarySwitches() != switches;
        if (++samples_ == 16) {
            host_.sampled(slow_, samples_);
            slow_ = samples_ = 0;
        }
        return r;
    }

    bool fail(int code) {
        d_.failCode = code;
        return false;
    }

    // A record for the entry `e` itself, its name hashed already if `hash`.
    void addFile(const Dirent& e, long long size, const uint64_t* hash = nullptr) {
        const size_t n = e.length();
        Item it{Item::kFile,
                static_cast<uint16_t>(n),
                static_cast<uint32_t>(e.name - d_.listing.data()),
                size,
                {nullptr}};
        // Hashed here, where the directory's part is already done and the
        // work is spread over the workers, rather than by the index once the
        // walk is over.
        it.hash = hash ? *hash : HashStream(d_.path).feed(e.name, n).finish();
        d_.items.push_back(it);
    }

    int openAt(int dfd, const char* name, int flags) {
        for (;;) {
            int fd = call([&] { return gatedOpenat(dfd, name, flags); });
            if (fd >= 0 || !outOfDescriptors(errno)) return fd;
            bool giveBack = false;
            if (!host_.freeDescriptors(d_, giveBack)) {
                if (giveBack) throw GiveBack{};
                errno = EMFILE;
                return -1;
            }
        }
    }

    bool open() {
        if (!d_.parent) return true;  // the root comes open
        int code = 0, pfd;
        while ((pfd = host_.parentFd(d_, code)) < 0 && code == kNoDescriptor) {
            bool giveBack = false;
            if (host_.freeDescriptors(d_, giveBack)) continue;
            if (giveBack) throw GiveBack{};
            code = failure(EMFILE);
            break;
        }
        int fd = -1, err = 0;
        if (pfd >= 0) {
            try {
                fd = openAt(pfd, d_.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } catch (...) {
                host_.doneWithParent(d_, true);
                throw;
            }
            err = errno;
        }
        host_.doneWithParent(d_, pfd >= 0);
        if (pfd < 0) return fail(code);
        if (fd < 0) {
            // An unreadable directory is left out, not an error.
            if (err == EACCES) {
                d_.unreadable = true;
                return false;
            }
            return fail(failure(err));
        }
        d_.fd = fd;
        return true;
    }

    // The whole listing, kept in one allocation of its own size: read
    // straight into the room left in this thread's block, or, once it
    // outgrows that, into the thread's buffer and copied out. (Read into a
    // buffer each, the threads would hold one buffer's pages apiece for the
    // whole scan.) Or, for a directory whose first reads are wide already,
    // in `pieces`, a read each, every one shared out as soon as it is read,
    // so that the status queries of the first entries are made while the
    // rest is read (a listing of tens of thousands of entries takes
    // milliseconds to read). Where the directory lists in hash order, the
    // rest is read in ranges, by this job and idle workers (split.h).
    bool list(Pieces& pieces) {
        Room own(memory_);
        size_t size = own.size;
        char* buf = own.p;
        for (;;) {
            if (host_.stopping(ticks_)) return fail(kInterrupted);
            if (!pieces.empty()) len_ = 0;
            if (size - len_ < (own.p && pieces.empty() ? kLeastRead : kListingBytes))
                buf = spill(own, &size);
            ssize_t n = call([&] { return readDirectory(d_.fd, buf + len_, size - len_); });
            if (n < 0) {
                // The entries before the error are walked, then the walk ends.
                readError_ = errno;
                break;
            }
            if (n == 0) break;
            len_ += static_cast<size_t>(n);
            if (pieces.empty() && !wideAlready(buf, len_)) continue;
            bool last = false;
            if (pieces.empty())
                split(pieces, buf, len_);
            else if (pieces.splitting())
                len_ = withinOwnRange(pieces, buf, len_, &last);
            pieces.add(ownPieceLike(*describe(), buf, len_));
            if (!last) continue;
            if (pieces.join(d_.fd)) break;
            // The ranges read elsewhere undone: on from where this one ended.
            if (lseek(d_.fd, static_cast<off_t>(at_), SEEK_SET) < 0) {
                readError_ = errno;
                break;
            }
            buf = memory_.scratch(kListingBytes, 0, &size);
        }
        // Read to its end or to a failure in the job's own range, the
        // listing is whole without the others.
        pieces.undoSplit();
        if (own.p && pieces.empty()) {
            memory_.shrink(own.p, own.size, len_);
            d_.listing.adopt(std::exchange(own.p, nullptr), len_);
            return true;
        }
        if (pieces.empty()) {
            d_.listing.reserve(memory_, len_);
            d_.listing.append(buf, len_);
        }
        // The thread's buffer goes back: kept, every thread that ever met a
        // long listing would hold one for the rest of the scan.
        memory_.dropScratch();
        return true;
    }

    // Room to read a listing into, all that is left in the thread's block.
    struct Room {
        explicit Room(ScanMemory& m) : p(static_cast<char*>(m.allocateRoom(kFirstRead, &size))) {}
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room() { ScanMemory::release(p); }
        size_t size = 0;
        char* p;  // null once given back
    };

    // The `len_` bytes read so far moved to the thread's buffer, grown to
    // hold as much again (and no less than a read's worth); the room in the
    // block, if they were there, goes back to it. Its size in `*size`.
    char* spill(Room& own, size_t* size) {
        char* buf = memory_.scratch(len_ + std::max(kListingBytes, len_), own.p ? 0 : len_, size);
        if (own.p) {
            memcpy(buf, own.p, len_);
            memory_.shrink(own.p, own.size, 0);
            ScanMemory::release(std::exchange(own.p, nullptr));
        }
        return buf;
    }

    // A listing whose first read, `n` bytes at `buf`, is wide already: where
    // it lists in hash order, the rest is split into ranges.
    void split(Pieces& pieces, const char* buf, size_t n) {
        if (!lastPosition(buf, n, &at_) || !listsInHashOrder(d_.fd)) return;
        try {
            pieces.split(describe(), at_, countEntries(buf, n));
        } catch (const std::bad_alloc&) {
            pieces.undoSplit();  // read by the job alone
        }
    }

    // Of `n` bytes read at `buf` in this job's own range, those that are
    // the range's; `*last` once the range is read. Positions that fall undo
    // the split.
    size_t withinOwnRange(Pieces& pieces, const char* buf, size_t n, bool* last) {
        bool ordered;
        const size_t keep = withinRange(buf, n, pieces.ownEnd(), &at_, last, &ordered);
        if (ordered) return keep;
        splitsUndone.fetch_add(1, std::memory_order_relaxed);
        pieces.undoSplit();
        *last = false;
        return n;
    }

    // Whether the first read of a listing, `n` bytes at `buf`, holds the
    // entries of a wide directory already.
    bool wideAlready(const char* buf, size_t n) {
        return n >= kListingBytes / 2 && host_.mayShare() &&
               countEntries(buf, n) >= kWideEntries + 2;
    }

    bool visit(const Dirent& e) {
        Found f;
        classify(d_.fd, e, f, [this](auto c) { return call(c); });
        return record(e, f);
    }

    // What `f` says of the entry `e`, in listing order.
    bool record(const Dirent& e, Found& f) {
        switch (f.kind) {
            case Found::kNone:
                return true;
            case Found::kFile:
                addFile(e, f.size, f.hashed ? &f.hash : nullptr);
                return true;
            case Found::kDir:
                return addDir(e);
            case Found::kLinkToFile:
                return nameLink(e, f.size);
            case Found::kNamed: {
                size_t n = f.name.size() - 1;
                addLink(f.name.take(), n, f.size);
                return true;
            }
            case Found::kFailed:
                return fail(f.code);
            case Found::kPending:
                break;
        }
        return fail(kInterrupted);
    }

    // A wide directory: its entries measured a chunk at a time, by this job
    // and by any worker with nothing else to do, then taken in listing
    // order. Read in pieces, the listing is put together again first.
    void runWide(Pieces& pieces) {
        LinkNamer namer = plainNamer(host_.linkRoot());
        // (Nothing here throws: measure() keeps what it meets in the entry.)
        size_t from, to;
        for (auto& w : pieces) {
            while (w->take(&from, &to)) {
                for (size_t i = from; i < to; ++i) {
                    if (host_.stopping(ticks_)) {
                        w->giveUp();
                        break;
                    }
                    if (!measure(*w, i, d_.fd, namer, [this](auto c) { return call(c); })) break;
                }
            }
        }
        for (auto& w : pieces) pieces.unshare(*w);
        // Pieces read by themselves (a whole listing is one piece, with no
        // bytes of its own) are put together in listing order.
        if (!pieces.front().own.empty()) {
            size_t bytes = 0, entries = 0;
            for (auto& w : pieces) {
                bytes += w->own.size();
                entries += w->entries.size();
            }
            d_.listing.reserve(memory_, bytes);
            for (auto& w : pieces) d_.listing.append(w->own.data(), w->own.size());
            d_.items.reserve(memory_, entries);
        }
        size_t base = 0;
        for (auto& w : pieces) {
            for (size_t i = 0; i < w->entries.size(); ++i) {
                if (host_.stopping(ticks_)) {
                    fail(kInterrupted);
                    return;
                }
                if (!record(direntAt(d_.listing.data() + base + w->entries[i]), w->found[i]))
                    return;
            }
            base += w->own.size();
        }
        if (readError_) fail(failure(readError_));
    }

    // What every piece of this directory's listing shares.
    std::unique_ptr<Wide> describe() {
        auto w = std::make_unique<Wide>();
        w->fd = d_.fd;
        w->rel = rel();
        w->traceId = d_.traceId;
        w->order = d_.order;
        w->path = &d_.path;
        w->memory = &memory_;
        return w;
    }

    bool addDir(const Dirent& e) {
        std::unique_ptr<Dir> child(new (memory_) Dir(
            &d_, e.name, HashStream(d_.path).feed(e.name, e.length()).feed("/", 1)));
        child->placeBelow(d_, static_cast<uint32_t>(d_.items.size()));
        d_.items.push_back(Item{Item::kDir, 0, 0, 0, {child.get()}});
        child.release();
        return true;
    }

    // Names the link `e` to a regular file of `size` bytes.
    bool nameLink(const Dirent& e, long long size) {
        if (!namer_)
            namer_.emplace(host_.linkRoot(),
                           [this](int dfd, const char* n, int f) { return openAt(dfd, n, f); });
        ScanArray<char> target;
        if (int rc = namer_->name(d_.fd, rel(), e.name, target)) return fail(rc);
        const size_t n = target.size() - 1;
        addLink(target.take(), n, size);
        return true;
    }

    // A record for a link named `name` (`n` bytes, in the scan's memory,
    // owned by the item from here on).
    void addLink(char* name, size_t n, long long size) {
        Item it{Item::kLink, 0, static_cast<uint32_t>(n), size, {nullptr}};
        it.link = name;
        d_.items.push_back(it);
    }

    // This directory below the root, with a trailing slash.
    std::string_view rel() {
        if (rel_.empty() && d_.parent) {
            size_t n = 0;
            for (const Dir* p = &d_; p->parent; p = p->parent) n += strlen(p->name) + 1;
            char* at = static_cast<char*>(memory_.allocate(n)) + n;
            for (const Dir* p = &d_; p->parent; p = p->parent) {
                *--at = '/';
                const size_t k = strlen(p->name);
                at -= k;
                memcpy(at, p->name, k);
            }
            rel_.adopt(at, n);
        }
        return std::string_view(rel_.data(), rel_.size());
    }

    Dir& d_;
    JobHost& host_;
    ScanMemory& memory_ = host_.memory();
    size_t len_ = 0;
    int readError_ = 0;
    uint64_t at_ = 0;  // where a split listing's last record read says the next is
    size_t samples_ = 0, slow_ = 0;
    size_t calls_ = threadCalls;      // by this thread, this job's included
    unsigned ticks_ = threadTicks;    // stop checks, likewise
    bool judging_ = host_.judging();  // as of the last timed call
    ScanArray<char> rel_;             // this directory below the root, with a trailing slash
    std::optional<LinkNamer> namer_;
};

// Puts `d` back as it was before its job ran.
void reset(Dir& d) {
    dropItems(d);
    d.listing.clear();
    if (d.parent && d.fd >= 0) gatedClose(d.fd);
    if (d.parent) d.fd = -1;
    d.unreadable = false;
    d.failCode = 0;
}

}  // namespace

JobEnd runDirectory(Dir& d, JobHost& host) {
    try {
        Job(d, host).run();
    } catch (const GiveBack&) {
        reset(d);
        return JobEnd::kGiveBack;
    } catch (const Interrupted&) {
        d.failCode = kInterrupted;
    } catch (const std::bad_alloc&) {
        d.failCode = kOtherError;
    }
    return JobEnd::kDone;
}

}  // namespace tarnex
