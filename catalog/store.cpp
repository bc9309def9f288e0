#include "store.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "scanmem.h"
#include "threads.h"

namespace tarnex {

// --- records ----------------------------------------------------------------

RecordArray::~RecordArray() {
    if (data_) munmap(data_, bytes_);
}

void RecordArray::grow() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t want = capacity_ ? capacity_ * 2 : page / sizeof(fileStructure);
    if (want > SIZE_MAX / sizeof(fileStructure) - page) throw std::bad_alloc();
    size_t bytes = (want * sizeof(fileStructure) + page - 1) / page * page;
    void* p =
        data_ ? mremap(data_, bytes_, bytes, MREMAP_MAYMOVE)
              : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<fileStructure*>(p);
    bytes_ = bytes;
    capacity_ = bytes / sizeof(fileStructure);
}

// --- names ------------------------------------------------------------------

NameArena::~NameArena() {
    for (Chunk& c : chunks_) freeChunk(c);
}

// Chunks are mapped, not taken from malloc: with workers a scan's walk runs
// on a thread of its own, whose malloc arena would keep a chunk's pages
// once it is cut back (cutBack()), and a new thread, with another arena,
// walks the next scan. Under a limit on memory the walk runs on the calling
// thread, and malloc reuses room the process already has, where a new
// mapping would need more: a scan short of memory keeps more records the
// more room it has.
char* NameArena::newChunk(size_t size, bool* mapped) {
    *mapped = !memoryLimited();
    if (!*mapped) return static_cast<char*>(malloc(size));
    if (failsForTesting()) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void NameArena::freeChunk(const Chunk& c) {
    if (c.mapped)
        munmap(c.base, c.size);
    else
        free(c.base);
}

char* NameArena::reserve(size_t n) {
    if (n >= SIZE_MAX - kChunk) throw std::bad_alloc();
    if (!chunks_.empty() && chunks_[cur_].used + n + 1 <= chunks_[cur_].size)
        return chunks_[cur_].base + chunks_[cur_].used;
    // A new chunk, or a dedicated one for a name longer than a chunk.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = n + 1 > kChunk ? (n + page) / page * page : kChunk;
    chunks_.reserve(chunks_.size() + 1);
    bool mapped;
    char* base = newChunk(size, &mapped);
    if (!base) throw std::bad_alloc();
    // The index keeps hash bits in the top 16 bits of a name's address, so
    // names must lie below 2^47, the top of user space with 4-level paging
    // (with 5-level paging the kernel maps there only when asked).
    if (sizeof(void*) > 4 && (reinterpret_cast<uint64_t>(base) + size) >> 47) {
        freeChunk(Chunk{base, size, 0, mapped});
        throw std::bad_alloc();
    }
    chunks_.push_back(Chunk{base, size, 0, mapped});
    cur_ = chunks_.size() - 1;
    return base;
}

const char* NameArena::append(const char* bytes, size_t n) {
    char* p = reserve(n);
    memcpy(p, bytes, n);
    p[n] = '\0';
    commit(n);
    return p;
}

size_t NameArena::chunkOf(const char* p, size_t from) const {
    // Names are moved in the order they were written, so the search starts
    // where the last one was found.
    for (size_t k = 0; k < chunks_.size(); ++k) {
        size_t c = (from + k) % chunks_.size();
        if (p >= chunks_[c].base && p < chunks_[c].base + chunks_[c].size) return c;
    }
    return chunks_.size();
}

const char* NameArena::moveDown(const char* name, size_t n, Position* to) {
    // Until a scan's first dropped name, every name already is where it
    // would go. (At a chunk's very end the next name is in another chunk,
    // whatever address that chunk happens to have.)
    if (to->chunk < chunks_.size() && to->offset < chunks_[to->chunk].size &&
        chunks_[to->chunk].base + to->offset == name) {
        to->offset += n + 1;
        return name;
    }
    size_t src = chunkOf(name, std::max(to->chunk, lastSource_));
    lastSource_ = src;
    // Chunks are filled in order, each name where it first fits, so a name
    // placed by that same rule from an earlier point never lands after
    // its old place; should it ever, the name stays where it is.
    Position d = *to;
    while (d.chunk < src && d.offset + n + 1 > chunks_[d.chunk].size) d = {d.chunk + 1, 0};
    const char* dst = chunks_[d.chunk].base + d.offset;
    if (d.chunk > src || (d.chunk == src && dst > name)) {
        *to = {src, static_cast<size_t>(name - chunks_[src].base) + n + 1};
        return name;
    }
    memmove(const_cast<char*>(dst), name, n + 1);
    *to = {d.chunk, d.offset + n + 1};
    return dst;
}

const char* NameArena::keepInPlace(const char* name, size_t n, Position* to) {
    size_t c = chunkOf(name, to->chunk);
    *to = {c, static_cast<size_t>(name - chunks_[c].base) + n + 1};
    return name;
}

void NameArena::cutBack(Position p) {
    if (chunks_.empty()) return;
    while (chunks_.size() > p.chunk + 1) {
        freeChunk(chunks_.back());
        chunks_.pop_back();
    }
    chunks_[p.chunk].used = p.offset;
    cur_ = p.chunk;
}

// --- the index -------------------------------------------------------------

namespace {

#if UINTPTR_MAX > 0xffffffffu
// User-space addresses fit in 47 bits on the platforms we build for (the
// arena refuses chunks that do not); the bits from 48 up hold part of the hash,
// so that most mismatches are told apart without reading the name, and bit 47
// says that the slot's size is kept apart.
constexpr int kTagShift = 48;
constexpr uintptr_t kApart = uintptr_t(1) << 47;
inline uintptr_t tagOf(uint32_t hash) { return static_cast<uintptr_t>(hash & 0xffff); }
inline uintptr_t makeRef(const char* p, uint32_t hash) {
    return reinterpret_cast<uintptr_t>(p) | (tagOf(hash) << kTagShift);
}
inline const char* refName(uintptr_t ref) {
    return reinterpret_cast<const char*>(ref & (kApart - 1));
}
inline bool tagMayMatch(uintptr_t ref, uintptr_t tag) { return (ref >> kTagShift) == tag; }
#else
constexpr uintptr_t kApart = 0;
inline uintptr_t tagOf(uint32_t) { return 0; }
inline uintptr_t makeRef(const char* p, uint32_t) { return reinterpret_cast<uintptr_t>(p); }
inline const char* refName(uintptr_t ref) { return reinterpret_cast<const char*>(ref); }
inline bool tagMayMatch(uintptr_t, uintptr_t) { return true; }
#endif

// `name` holds no NUL in its `n` bytes; `stored` may be shorter, and may end
// at the very end of a chunk, so the comparison stops at its NUL.
inline bool sameName(const char* stored, const char* name, size_t n) {
    return strncmp(stored, name, n) == 0 && stored[n] == '\0';
}

// Filled to at most four fifths: linear probes stay short. The capacity is
// not a power of two, so a table sized for a scan takes about what it needs.
inline bool overLoaded(size_t count, size_t capacity) { return count > capacity / 5 * 4; }

size_t capacityFor(size_t count) { return std::max<size_t>(16, count / 4 * 5 + 5); }

// The slot a hash starts from: the hash scaled to the capacity. (The tag is
// its low bits, which only a table of more than 65,536 slots shares with
// the slot.)
inline size_t home(uint32_t hash, size_t capacity) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * capacity) >> 32);
}

}  // namespace

namespace {

// A table is filled at random, a slot here and a slot there, so each page
// of a fresh one would fault on its own as the index reaches it. A large
// table's pages are made in one go instead: a few times cheaper, and every
// one of them is written before the table is full anyway. (Huge pages
// would be cheaper still, but may stall on compaction for milliseconds.)
constexpr size_t kMappedSlots = 256 * 1024 / 12;

size_t mappedBytes(size_t capacity, size_t slotSize) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (capacity * slotSize + page - 1) / page * page;
}

}  // namespace

NameIndex::Slot* NameIndex::allocateSlots(size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(Slot) || capacity > 0xffffffffu) throw std::bad_alloc();
    void* p;
    if (capacity < kMappedSlots) {
        p = calloc(capacity, sizeof(Slot));
        if (!p) throw std::bad_alloc();
    } else {
        p = mmap(nullptr, mappedBytes(capacity, sizeof(Slot)), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
    }
    return static_cast<Slot*>(p);
}

void NameIndex::freeSlots(Slot* slots, size_t capacity) {
    if (!slots) return;
    if (capacity < kMappedSlots)
        free(slots);
    else
        munmap(slots, mappedBytes(capacity, sizeof(Slot)));
}

NameIndex::~NameIndex() { freeSlots(slots_, capacity_); }

NameIndex::Slot* NameIndex::lookup(const char* name, size_t n, uint32_t hash) const {
    if (!slots_) return nullptr;
    const uintptr_t tag = tagOf(hash);
    for (size_t i = home(hash, capacity_);; i = i + 1 == capacity_ ? 0 : i + 1) {
        Slot* s = &slots_[i];
        if (s->ref == 0) return nullptr;
        if (tagMayMatch(s->ref, tag) && sameName(refName(s->ref), name, n)) return s;
    }
}

long long NameIndex::find(const char* name, size_t n) const {
    const Slot* s = lookup(name, n, hash(name, n));
    return s ? sizeOf(*s) : -3;
}

long long NameIndex::sizeOf(const Slot& s) const {
    return s.ref & kApart ? apart_[s.size] : static_cast<long long>(s.size);
}

void NameIndex::setSize(Slot& s, long long size) {
#if UINTPTR_MAX > 0xffffffffu
    if (size >= 0 && size <= 0xffffffff) {
        s.ref &= ~kApart;  // (its room apart is not used again)
        s.size = static_cast<SlotSize>(size);
    } else if (s.ref & kApart) {
        apart_[s.size] = size;
    } else {
        if (apart_.size() > 0xffffffff) throw std::bad_alloc();
        apart_.push_back(size);
        s.ref |= kApart;
        s.size = static_cast<SlotSize>(apart_.size() - 1);
    }
#else
    s.size = size;
#endif
}

size_t NameIndex::place(Slot* slots, size_t capacity, Slot s, uint32_t hash) {
    size_t j = home(hash, capacity), steps = 0;
    for (; slots[j].ref != 0; ++steps) j = j + 1 == capacity ? 0 : j + 1;
    slots[j] = s;
    return steps;
}

void NameIndex::rehash(size_t capacity) {
    Slot* fresh = allocateSlots(capacity);
    for (size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].ref == 0) continue;
        // The tag is made anew too: the key may have changed.
        const char* p = refName(slots_[i].ref);
        const uint32_t h = hash(p, strlen(p));
        const uintptr_t apart = slots_[i].ref & kApart;
        place(fresh, capacity, Slot{makeRef(p, h) | apart, slots_[i].size}, h);
    }
    freeSlots(slots_, capacity_);
    slots_ = fresh;
    capacity_ = capacity;
}

void NameIndex::rehashWithin(size_t want, size_t least) {
    // A table sized for the whole catalog may not fit where a smaller one
    // does (overcommit off, say): the index then holds as many records as
    // memory allows, from the first on, rather than none.
    for (size_t capacity = want;; capacity = std::max(least, capacity / 2)) {
        try {
            rehash(capacity);
            return;
        } catch (const std::bad_alloc&) {
            if (capacity <= least) throw;
        }
    }
}

namespace {

// Four fifths full, a run of occupied slots reaches a few hundred in a table
// of millions under a good hash; a run this long means the names were
// chosen against the key.
constexpr size_t kLongRun = 2048;
// After this many new keys the index stops drawing them: it keeps working,
// only slower.
constexpr unsigned kMaxRekeys = 4;

}  // namespace

bool NameIndex::rekey() {
    if (rekeys_ == kMaxRekeys) return false;
    const HashKey old = key_;
    key_ = randomKey();
    try {
        rehash(capacity_);
    } catch (const std::bad_alloc&) {
        key_ = old;  // the table is still the one built under it
        return false;
    }
    ++rekeys_;
    ++keys_;
    return true;
}

void NameIndex::setKeyForTesting(const HashKey& key) {
    key_ = key;
    ++keys_;
    if (slots_) rehash(capacity_);
}

void NameIndex::forgetUnindexed() {
    if (!unindexed_) return;
    names_.cutBack(unindexedFrom_);
    unindexed_ = false;
}

void NameIndex::beginScan(NameArena::Position scanStart) {
    scanStart_ = scanTo_ = scanStart;
    scanIndexed_ = 0;
    scanBytes_ = droppedBytes_ = 0;
    scanKeys_ = keys_;
    // Room left once is left for good: only the first scan that indexes
    // anything may.
    packing_ = count_ != 0;
    names_.startMoving();
}

bool NameIndex::indexMore(fileStructure* records, size_t n, bool mayGrow, bool (*stop)(void*),
                          void* context) {
    size_t from = scanIndexed_;
    if (from >= n) return true;
    // Hashes are worked out a few records ahead and their slots fetched
    // early, so that a large table's cache misses overlap instead of
    // coming one after another.
    constexpr size_t kAhead = 16;
    struct Ahead {
        uint32_t hash;
        size_t length;
    } ahead[kAhead];
    auto prepare = [&](size_t i) {
        const size_t packed = records[i].length, length = carried::lengthOf(packed);
        const uint32_t h = packed & carried::kFlag && keys_ == scanKeys_
                               ? static_cast<uint32_t>(packed >> carried::kShift)
                               : hash(records[i].name, length);
        __builtin_prefetch(&slots_[home(h, capacity_)]);
        ahead[i % kAhead] = Ahead{h, length};
    };
    try {
        if (!slots_) {
            if (!mayGrow) return true;
            rehashWithin(capacityFor(n - from), capacityFor(0));
        }
        for (size_t i = from; i < n && i < from + kAhead; ++i) prepare(i);
        for (size_t i = from; i < n; ++i) {
            if (((i - from) & 4095) == 0 && i > from && stop && stop(context)) break;
            fileStructure& r = records[i];
            const uint32_t h = ahead[i % kAhead].hash;
            const size_t length = ahead[i % kAhead].length;
            // (Later names are read before earlier ones move: a name only
            // ever moves down into room that earlier names left.)
            if (i + kAhead < n) prepare(i + kAhead);
            if (Slot* s = lookup(r.name, length, h)) {
                // Met before, by this scan or an earlier one: share that copy.
                setSize(*s, r.size);
                r.name = refName(s->ref);
                r.length = length;
                scanIndexed_ = i + 1;
                scanBytes_ += length + 1;
                droppedBytes_ += length + 1;
                // Every name after a dropped one moves down by its length:
                // for a few dropped names (links to files in the tree) the
                // room is not worth moving all the rest, for many it is.
                if (!packing_ && droppedBytes_ > std::max(kUnpackedBytes, scanBytes_ / 16))
                    packing_ = true;
                continue;
            }
            if (overLoaded(count_ + 1, capacity_)) {
                if (!mayGrow) break;
                // Grown once for all that is left when it can be: growing
                // step by step rehashes every name again each time, and
                // holds two tables at once at the last step.
                rehashWithin(std::max(capacity_ * 2, capacityFor(count_ + (n - i))),
                             std::max(capacity_ + capacity_ / 8, capacityFor(count_ + 1)));
            }
            Slot fresh{0, 0};
            setSize(fresh, r.size);  // (before the name moves: it may throw)
            r.name = packing_ ? names_.moveDown(r.name, length, &scanTo_)
                              : names_.keepInPlace(r.name, length, &scanTo_);
            r.length = length;
            fresh.ref |= makeRef(r.name, h);
            size_t steps = place(slots_, capacity_, fresh, h);
            ++count_;
            scanIndexed_ = i + 1;
            scanBytes_ += length + 1;
            if (steps > kLongRun && rekey())
                for (size_t k = i + 1; k < n && k <= i + kAhead; ++k) prepare(k);
        }
    } catch (const std::bad_alloc&) {
        return false;  // what is indexed stays; a later call may find room
    }
    return true;
}

void NameIndex::endScan(size_t kept) {
    if (kept == 0) {
        // An empty scan leaves the table as it was; the names of records it
        // met and then dropped (a failure after them) go.
        names_.cutBack(scanStart_);
        return;
    }
    if (kept > scanIndexed_) {
        // The records from there on stay where the scan wrote their names,
        // unindexed; nothing after `scanTo_` may be given back while they last.
        unindexed_ = true;
        unindexedFrom_ = scanTo_;
        return;
    }
    names_.cutBack(scanTo_);
}

}  // namespace tarnex
