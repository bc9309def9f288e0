#include "split.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "interrupt.h"
#include "sys.h"

namespace tarnex {

std::atomic<size_t> rangesReadByHelpers{0}, splitsUndone{0};

namespace {

// ext4's positions in an indexed directory's listing: the name's hash less
// its lowest bit (which ext4 never sets), shifted down by one, above the
// second hash it keeps for names whose first ones collide. Its listing
// ends at the largest position.
constexpr uint64_t kFirstHashes = uint64_t(1) << 31;
constexpr uint64_t kListingEnd = INT64_MAX;

// Ranges of fewer entries than this (half a millisecond's reading) cost
// more in descriptors, reads and sharing than they save; more ranges than
// this save little more (a read of man1's 17,887 entries takes 5.3 ms
// alone, 2.0 in four ranges, 1.7 in eight).
constexpr size_t kRangeEntries = 2048;
constexpr size_t kMostRanges = 8;
std::atomic<size_t> rangeEntries{kRangeEntries};

uint64_t positionAfter(const char* record) {
    int64_t off;
    memcpy(&off, record + 8, 8);
    return static_cast<uint64_t>(off);
}

}  // namespace

void setRangeEntriesForTesting(size_t entries) {
    rangeEntries.store(entries ? entries : kRangeEntries, std::memory_order_relaxed);
}

bool listsInHashOrder(int fd) {
    // A 32-bit process sees positions of 32 bits, which are no place to
    // start from.
    if (sizeof(void*) < 8) return false;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return false;
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_INDEX_FL);
}

bool planSplit(Split& s, uint64_t from, size_t entries, size_t readers) {
    const uint64_t first = from >> 32;
    if (from >= kListingEnd || first == 0 || first >= kFirstHashes) return false;
    // Hashes spread names evenly: the rest holds about as many entries
    // for each hash as the first read did.
    const double left = static_cast<double>(entries) * static_cast<double>(kFirstHashes - first) /
                        static_cast<double>(first);
    const size_t ranges =
        std::min({readers, kMostRanges,
                  static_cast<size_t>(left) / rangeEntries.load(std::memory_order_relaxed)});
    if (ranges < 2) return false;
    s.ranges.resize(ranges);
    uint64_t start = from;
    for (size_t k = 0; k < ranges; ++k) {
        s.ranges[k].from = start;
        start =
            k + 1 < ranges ? (first + (kFirstHashes - first) * (k + 1) / ranges) << 32 : UINT64_MAX;
        s.ranges[k].to = start;
    }
    return true;
}

size_t withinRange(const char* buf, size_t n, uint64_t to, uint64_t* at, bool* last,
                   bool* ordered) {
    *last = false;
    *ordered = true;
    for (size_t pos = 0; pos < n;) {
        const uint64_t next = positionAfter(buf + pos);
        pos += direntAt(buf + pos).reclen;
        if (next < *at) {
            *ordered = false;
            return n;
        }
        *at = next;
        if (next >= to) {
            *last = true;
            return pos;
        }
    }
    return n;
}

bool lastPosition(const char* buf, size_t n, uint64_t* at) {
    // A range that never ends: only whether positions rise, and the last.
    uint64_t last = 0;
    bool end, ordered;
    withinRange(buf, n, UINT64_MAX, &last, &end, &ordered);
    if (ordered) *at = last;
    return ordered;
}

void readRange(const Wide& like, Split::Range& r, int fd, HelpHost& host) noexcept {
    ScanMemory& memory = *like.memory;
    try {
        if (lseek(fd, static_cast<off_t>(r.from), SEEK_SET) < 0) return;
        size_t size;
        char* buf = memory.scratch(kListingBytes, 0, &size);
        uint64_t at = r.from;
        unsigned ticks = 0;
        for (;;) {
            if (host.stopping(ticks)) return;
            const ssize_t n = retrying([&] { return readDirectory(fd, buf, size); });
            // A failure is for the job's own read to meet, in order.
            if (n < 0) return;
            if (n == 0) {
                r.reachedEnd = true;
                break;
            }
            // Where the first entry after the seek lies is not told, only
            // where the one after it does: past the range already, the
            // first may be the next range's (this one empty), read twice.
            if (r.pieces.empty() && positionAfter(buf) >= r.to) return;
            bool last, ordered;
            const size_t keep =
                withinRange(buf, static_cast<size_t>(n), r.to, &at, &last, &ordered);
            if (!ordered) return;
            r.pieces.reserve(r.pieces.size() + 1);
            r.pieces.push_back(ownPieceLike(like, buf, keep));
            Wide& w = *r.pieces.back();
            w.shared = host.share(w);
            if (last) break;
        }
        r.done = true;
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        // Out of memory, or told to stop: the job reads the rest itself.
    }
}

void readRanges(Wide& carrier, HelpHost& host) noexcept {
    // A descriptor of its own, for a place of its own in the listing.
    Fd own(gatedOpenat(carrier.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.fd < 0) {
        // Short of descriptors, say: the ranges nobody has taken are never
        // read, which undoes the split (the job reads on by itself), and no
        // other idle worker comes to try.
        carrier.giveUp();
        return;
    }
    size_t k;
    while (!host.urgent() && carrier.claim(&k)) {
        Split::Range& r = carrier.split->ranges[k];
        readRange(carrier, r, own.fd, host);
        if (r.done) rangesReadByHelpers.fetch_add(1, std::memory_order_relaxed);
    }
    host.memory().dropScratch();
}

}  // namespace tarnex
