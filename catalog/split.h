// A wide directory's listing read by several threads at once. Internal to
// the catalog.
//
// Some file systems (ext4, for its indexed directories) list a directory in
// the order of its names' hashes, and a position in the listing is a hash:
// a reader may start at any hash, and readers started at several hashes
// read between them, range by range, what one reader reads alone, in the
// same order. A listing of tens of thousands of entries takes milliseconds
// to read, all of them on the walk's path (/usr/share/man/man1 is a third
// of a 15-core scan of /usr): the job reads the first range, idle workers
// the others, each piece shared out for its status queries as soon as it
// is read, and put together range by range, the pieces are the listing as
// the job alone would have read it. Positions that do not rise through a
// range, where they should, undo the split: the job reads the rest itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "wide.h"

namespace tarnex {

struct Split {
    struct Range {
        uint64_t from = 0, to = 0;                  // positions, [from, to)
        std::vector<std::unique_ptr<Wide>> pieces;  // as read, each shared
        // Read to its end: else (a failure, out of memory, a stop, positions
        // that fell) the split is undone, and the job reads on itself.
        bool done = false;
        bool reachedEnd = false;  // the listing's end lies in it
    };
    std::vector<Range> ranges;  // the first, the job's own, from where its first read ended
    // Shared in the place of the ranges: whoever takes one from it
    // (Wide::claim) reads it.
    std::unique_ptr<Wide> carrier;
};

// Whether the directory open as `fd` lists in hash order, by positions
// that are hashes.
bool listsInHashOrder(int fd);

// Where the last of the `n` bytes of records at `buf` says the next entry
// is, in `*at`; false unless that rises from record to record.
bool lastPosition(const char* buf, size_t n, uint64_t* at);

// The ranges the rest of a listing is read in, from position `from` on, the
// `entries` before it read: a range each for at most `readers` threads,
// none where one reader is as quick. False where there are none.
bool planSplit(Split& s, uint64_t from, size_t entries, size_t readers);

// Of `n` bytes of records at `buf` read in a range that ends at `to`: how
// many are the range's (up to the first whose next entry lies past it, in
// `*last`). `*at` is the position the records must rise from, and comes
// back as the last one's; `*ordered` false where they do not rise.
size_t withinRange(const char* buf, size_t n, uint64_t to, uint64_t* at, bool* last, bool* ordered);

// Reads range `r` of the listing of the directory `like` describes with
// `fd`, a descriptor of it of the caller's own, wherever it stands now,
// sharing each read through `host` as a piece as soon as it is read.
void readRange(const Wide& like, Split::Range& r, int fd, HelpHost& host) noexcept;

// An idle worker reads ranges of the split `carrier` stands for until none
// is left, or a job the walk waits for is queued.
void readRanges(Wide& carrier, HelpHost& host) noexcept;

// Tests only: listings are split into ranges of about `entries` entries
// (0: as chosen), so that a small tree shows what a large one does.
void setRangeEntriesForTesting(size_t entries);
// Tests only: how many ranges of listings workers other than the
// directory's job have read, and how many splits were undone.
extern std::atomic<size_t> rangesReadByHelpers, splitsUndone;

}  // namespace tarnex
