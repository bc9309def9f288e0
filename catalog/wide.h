// What each entry of a listing is, found out of walk order; and a wide
// directory's entries shared out to idle workers. Internal to the catalog.
//
// A job measures its directory's entries one after another. A directory of
// thousands of entries (a man page section, a library directory) would keep
// one worker busy for tens of milliseconds while the others, once the window
// of directories listed ahead is full, have nothing to do: its job shares
// the status queries out, a chunk of entries at a time, and then goes over
// what was found in listing order, so that records, failures and the links
// it names come out as if it had done it all alone.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "hash.h"
#include "interrupt.h"
#include "links.h"
#include "scanmem.h"
#include "sys.h"

namespace tarnex {

struct Wide;
struct Split;

// What a worker helping with a wide directory needs from the pool.
class HelpHost {
   public:
    virtual ~HelpHost() = default;
    // Whether the job is to end; `ticks` counts the caller's checks (see
    // pollStop).
    virtual bool stopping(unsigned& ticks) const = 0;
    // A job the walk waits for is queued: a worker helping with a wide
    // directory goes to it.
    virtual bool urgent() const = 0;
    virtual LinkRoot& linkRoot() = 0;
    // Where the scan's jobs allocate what they find.
    virtual ScanMemory& memory() = 0;
    // How many workers there may be to share a wide directory's entries
    // with (the job's own among them), at most.
    virtual size_t sharers() const = 0;
    bool mayShare() const { return sharers() > 1; }
    // Offers the entries of `w` to workers with nothing else to do; false
    // where there is none to offer them to.
    virtual bool share(Wide& w) = 0;
    // Takes `w` back once no worker is measuring its entries any more.
    virtual void unshare(Wide& w) = 0;
};

// What an entry is for the catalog, as far as its own status tells.
struct Found {
    enum Kind : uint8_t {
        kPending,     // not looked at: the job stopped first
        kNone,        // no record: a device, a FIFO, a socket, gone, or a link to none
        kFile,        // a regular file of `size` bytes
        kDir,         // a directory to walk
        kLinkToFile,  // a link to a regular file of `size` bytes, still to be named
        kNamed,       // such a link, and `name` its name below the root, NUL-terminated
        kFailed,      // the walk ends here with `code`
    };
    Kind kind = kPending;
    int code = 0;
    long long size = 0;
    // A file's name below the root, hashed (hashName) by whoever measured
    // it: the job takes a wide directory's entries in listing order alone,
    // and would hash every name in turn.
    bool hashed = false;
    uint64_t hash = 0;
    // In the scan's memory, for whoever records the link to take.
    ScanArray<char> name;
};

// Finds what the entry `e` of the directory open as `dfd` is; `call(f)`
// makes the system call `f()`. Nothing here depends on walk order.
template <typename Call>
void classify(int dfd, const Dirent& e, Found& f, Call&& call) {
    struct stat st;
    auto failed = [&](int err) {
        f.kind = Found::kFailed;
        f.code = failure(err);
    };
    auto linked = [&] {
        if (call([&] { return fstatat(dfd, e.name, &st, 0); }) != 0) {
            if (vanished(errno))
                f.kind = Found::kNone;
            else
                failed(errno);
        } else if (S_ISREG(st.st_mode)) {
            f.kind = Found::kLinkToFile;
            f.size = st.st_size;
        } else {
            f.kind = Found::kNone;
        }
    };
    switch (e.type) {
        case DT_REG:
            // Links followed: the listing's type may be stale by now.
            if (call([&] { return fstatat(dfd, e.name, &st, 0); }) != 0) return failed(errno);
            if (!S_ISREG(st.st_mode)) {
                f.kind = Found::kFailed;
                f.code = kFsError;
                return;
            }
            f.kind = Found::kFile;
            f.size = st.st_size;
            return;
        case DT_DIR:
            f.kind = Found::kDir;
            return;
        case DT_LNK:
            return linked();
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_SOCK:
            f.kind = Found::kNone;  // never opened, never recorded
            return;
        default:
            // Unknown, or a type this walk does not know: the status says.
            if (call([&] { return fstatat(dfd, e.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
                if (vanished(errno))
                    f.kind = Found::kNone;
                else
                    failed(errno);
                return;
            }
            if (S_ISREG(st.st_mode)) {
                f.kind = Found::kFile;
                f.size = st.st_size;
            } else if (S_ISDIR(st.st_mode)) {
                f.kind = Found::kDir;
            } else if (S_ISLNK(st.st_mode)) {
                linked();
            } else {
                // Devices, FIFOs, sockets, and statuses that give no type
                // at all (an NFS server may send one): passed over.
                f.kind = Found::kNone;
            }
            return;
    }
}

// From this many entries on, a job shares its directory's status queries,
// where there are workers to share them with.
constexpr size_t kWideEntries = 512;

// A wide directory's entries while they are measured. The job fills in
// everything but `next` and `helpers` before it shares them.
struct Wide {
    int fd = -1;
    std::string_view rel;  // the directory below the root, with a trailing slash (the job's)
    const char* listing = nullptr;
    ScanMemory* memory = nullptr;      // where its arrays go
    ScanArray<uint32_t> entries;       // offsets in the listing, "." and ".." left out
    ScanArray<Found> found;            // one per entry, each written by whoever took it
    std::atomic<size_t> next{0};       // first entry nobody has taken
    int helpers = 0;                   // workers measuring entries now, under the pool's lock
    bool shared = false;               // offered to the workers
    ScanArray<char> own;               // the listing, where it is a piece read by itself
    uint32_t traceId = 0;              // its directory's, in a traced scan (trace.h)
    const uint64_t* order = nullptr;   // its directory's place in walk order (Dir::order)
    const HashStream* path = nullptr;  // its directory's, for its files' names (Dir::path)
    // What this stands for where it is a split listing's (split.h), with no
    // entries of its own: its ranges, the first of them the job's.
    Split* split = nullptr;
    size_t ranges = 0;

    bool untaken() const { return next.load(std::memory_order_relaxed) < count(); }
    // A chunk of entries to measure, [*from, *to); false when none is left.
    bool take(size_t* from, size_t* to) {
        constexpr size_t kChunk = 32;  // tens of microseconds of status queries
        size_t n = entries.size(), k = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (k >= n) return false;
        *from = k;
        *to = k + kChunk < n ? k + kChunk : n;
        return true;
    }
    // A split listing's range nobody has taken yet, in `*k`.
    bool claim(size_t* k) {
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= ranges) return false;
        *k = i;
        return true;
    }
    // Nobody takes another chunk (or range): the entries left stay pending.
    void giveUp() { next.store(count(), std::memory_order_relaxed); }

   private:
    size_t count() const { return split ? ranges : entries.size(); }
};

// A piece of the listing of the directory `like` describes (its descriptor,
// name, memory, trace and place in walk order), `n` bytes of records at
// `listing`, to share.
inline std::unique_ptr<Wide> pieceLike(const Wide& like, const char* listing, size_t n) {
    auto w = std::make_unique<Wide>();
    w->fd = like.fd;
    w->rel = like.rel;
    w->listing = listing;
    w->traceId = like.traceId;
    w->order = like.order;
    w->path = like.path;
    w->memory = like.memory;
    w->entries.reserve(*like.memory, countEntries(listing, n));
    for (size_t pos = 0; pos < n;) {
        Dirent e = direntAt(listing + pos);
        if (!isDotOrDotDot(e.name)) w->entries.push_back(static_cast<uint32_t>(pos));
        pos += e.reclen;
    }
    w->found.reserve(*like.memory, w->entries.size());
    for (size_t i = 0; i < w->entries.size(); ++i) w->found.push_back(Found{});
    return w;
}

// The same, holding a copy of the `n` bytes at `buf` of its own (a piece
// read by itself, into a buffer read into again).
inline std::unique_ptr<Wide> ownPieceLike(const Wide& like, const char* buf, size_t n) {
    auto w = pieceLike(like, buf, n);
    w->own.reserve(*like.memory, n);
    w->own.append(buf, n);
    w->listing = w->own.data();
    return w;
}

class LinkNamer;
// Measures entry `i` of `w`, with the directory open as `fd`, and names it
// if it is a link to a file; `call(f)` makes the system call `f()`. A link
// that cannot be named here (out of descriptors, say) is left to the job,
// which names it in listing order and reports what it meets. False once
// told to stop: nobody takes another entry.
template <typename Call>
bool measure(Wide& w, size_t i, int fd, LinkNamer& namer, Call&& call);
// A worker with nothing else to do measures chunks of `w` until none is
// left, a job the walk waits for is queued, or a stop.
void help(Wide& w, HelpHost& host) noexcept;
// A namer for a wide directory's links, which opens what it must without
// waiting for descriptors.
LinkNamer plainNamer(LinkRoot& root);

template <typename Call>
bool measure(Wide& w, size_t i, int fd, LinkNamer& namer, Call&& call) {
    const Dirent e = direntAt(w.listing + w.entries[i]);
    Found& f = w.found[i];
    try {
        classify(fd, e, f, call);
        if (f.kind == Found::kFile && w.path) {
            f.hash = HashStream(*w.path).feed(e.name, e.length()).finish();
            f.hashed = true;
        }
        if (f.kind == Found::kLinkToFile && namer.name(fd, w.rel, e.name, f.name) == 0)
            f.kind = Found::kNamed;
    } catch (const Interrupted&) {
        // Told to stop: what nobody measured stays pending, which ends the
        // walk there.
        w.giveUp();
        return false;
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        // Out of memory naming a link: it is left to the job, which meets
        // the same in listing order. (Anything else fails the entry, as the
        // one-at-a-time walk would fail there.)
        if (f.kind == Found::kPending) {
            f.kind = Found::kFailed;
            f.code = kOtherError;
        }
    }
    return true;
}

}  // namespace tarnex
