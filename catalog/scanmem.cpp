#include "scanmem.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "threads.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARNEX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TARNEX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TARNEX_POISON(p, n) ((void)(p), (void)(n))
#define TARNEX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarnex {
namespace {

// A block holds a few dozen directories of a typical tree: small enough
// that the few a long-lived directory (one the walk is still inside) keeps
// from reuse cost little, large enough that a thread takes the lock for a
// new one rarely. Anything over a quarter of it is mapped apart.
constexpr size_t kBlock = size_t(64) << 10;
constexpr size_t kLarge = kBlock / 4;
constexpr size_t kAlign = 16;
// Under AddressSanitizer a gap, poisoned, follows each allocation: a
// job writing past its listing or its items is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kGap = 16;
#else
constexpr size_t kGap = 0;
#endif
// A block's count of allocations not given back starts this high while its
// thread allocates from it, so that it cannot reach zero before the thread
// has moved on and added what it handed out.
constexpr size_t kBias = size_t(1) << (sizeof(size_t) * 8 - 2);
// Blocks kept for reuse, pages and all, once nothing is allocated in them.
// Beyond these their pages go back (the block's address space stays the
// scan's: unmapping would hold up every thread's page faults): the scan's
// memory follows what it holds now, not the most it ever held, and the
// records and names that keep growing meanwhile take the room back. (A
// page fault per page is little beside the directories a block holds.)
constexpr size_t kKeptFree = 8;
// Pages go back a few blocks at a time, in one call: each call costs every
// core the scan runs on an interrupt and a flush of its address
// translations, and on 15 cores a block at a time came to 3% of the scan.
constexpr size_t kReturnedTogether = 4;
// Blocks are cut from address space reserved this much at a time. A
// mapping of its own each, every new block would take the process's map
// lock for writing, and meanwhile every worker's page fault in a fresh
// listing or block waits for it. (Under a limit on memory, where address
// space is what is counted, each still has a mapping of its own.)
constexpr size_t kRegion = size_t(32) << 20;

std::atomic<uint64_t> scans{0};
bool (*failCheck)() = nullptr;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// process_madvise(2), which the headers of older systems do not have (its
// number is the same on every architecture the wheels are built for), with
// the process itself as its target. Older kernels refuse that target, and
// a sandbox may refuse the call: then one call per range, as madvise.
#if !defined(SYS_process_madvise) && \
    ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__))
#define SYS_process_madvise 440
#endif
constexpr int kThisProcess = -10001;  // PIDFD_SELF_THREAD_GROUP
#ifdef SYS_process_madvise
std::atomic<bool> oneRangeAtATime{false};
#else
std::atomic<bool> oneRangeAtATime{true};
#endif

// The pages of `n` ranges of the scan's memory go back, in one call where
// the kernel can take them so (it flushes the translations once for all).
void returnPages(const struct iovec* ranges, size_t n) noexcept {
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += ranges[i].iov_len;
#ifdef SYS_process_madvise
    if (!oneRangeAtATime.load(std::memory_order_relaxed)) {
        long done = syscall(SYS_process_madvise, kThisProcess, ranges, n, MADV_DONTNEED, 0);
        if (done >= 0 && static_cast<size_t>(done) == bytes) return;
        if (done < 0) oneRangeAtATime.store(true, std::memory_order_relaxed);
    }
#else
    (void)bytes;
#endif
    // (Pages already given back are given back again, at no cost.)
    for (size_t i = 0; i < n; ++i) madvise(ranges[i].iov_base, ranges[i].iov_len, MADV_DONTNEED);
}

}  // namespace

void setScanAllocationCheckForTesting(bool (*fails)()) { failCheck = fails; }

bool failsForTesting() { return failCheck && failCheck(); }

// The head of every block, cut from a region or mapped on its own: found
// from any address in its first kBlock bytes, since blocks start on a
// multiple of kBlock.
struct ScanMemory::Block {
    ScanMemory* owner;
    std::atomic<size_t> live;  // allocations not given back (plus kBias while a thread's)
    size_t bytes;              // from here on
    bool big;                  // one allocation's own
    char* mapping;             // all that was mapped for it, `mapped` bytes (null: cut
    size_t mapped;             // from a region, which goes at the scan's end)
    Block* nextFree = nullptr;
    Block *prev = nullptr, *next = nullptr;  // among the mapped
    bool scratch = false;                    // a thread's buffer for listings
};

namespace {
constexpr size_t kHead = roundUp(sizeof(ScanMemory::Block), 64);

ScanMemory::Block* blockOf(void* p) {
    return reinterpret_cast<ScanMemory::Block*>(reinterpret_cast<uintptr_t>(p) & ~(kBlock - 1));
}
}  // namespace

// A thread's place in its block, and its buffer for listings, for one scan.
struct ScanMemory::Local {
    uint64_t scan = 0;
    Block* block = nullptr;
    size_t used = 0;    // bytes of the block handed out, its head included
    size_t handed = 0;  // allocations handed out from it
    char* scratch = nullptr;
    size_t scratchBytes = 0;
};

ScanMemory::ScanMemory()
    : id_(scans.fetch_add(1, std::memory_order_relaxed) + 1), regionsAllowed_(!memoryLimited()) {}

ScanMemory::~ScanMemory() {
    for (Block* b = mapped_; b;) {
        Block* next = b->next;
        if (b->mapping) giveBack(b);
        b = next;
    }
    unmapRegions(regions_);
}

void ScanMemory::unmapRegions(const std::vector<Region>& regions) noexcept {
    for (const Region& r : regions) {
        TARNEX_UNPOISON(r.start, r.bytes);
        munmap(r.start, r.bytes);
    }
}

// Its pages go back, and its mapping if it has one of its own (whatever is
// mapped there next is not ours to poison); one cut from a region stays
// poisoned until it is taken again.
void ScanMemory::giveBack(Block* b) noexcept {
    const size_t bytes = b->bytes;
    if (b->mapping) {
        TARNEX_UNPOISON(b, bytes);
        munmap(b->mapping, b->mapped);
        return;
    }
    madvise(b, bytes, MADV_DONTNEED);
    TARNEX_POISON(b, bytes);
}

// A block of `bytes` (a mapping's worth, if `big`) cut from the current
// region, a new one reserved once it has too little left; null where it
// would take much of a region, or none can be reserved. Under the lock.
ScanMemory::Block* ScanMemory::cut(size_t bytes, bool big) {
    if (!regionsAllowed_ || bytes > kRegion / 4) return nullptr;
    const size_t span = roundUp(bytes, kBlock);
    if (regionLeft_ < span) {
        const size_t reserve = kRegion + kBlock;
        void* m = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        try {
            // Every block cut from it may go cold: room for them all.
            coldCut_.reserve(coldCut_.capacity() + kRegion / kBlock);
            regions_.push_back(Region{static_cast<char*>(m), reserve});
        } catch (const std::bad_alloc&) {
            munmap(m, reserve);
            return nullptr;
        }
        region_ = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(m), kBlock));
        regionLeft_ = kRegion;
    }
    char* at = region_;
    region_ += span;
    regionLeft_ -= span;
    return new (at) Block{this, {0}, bytes, big, nullptr, 0};
}

ScanMemory::Local& ScanMemory::local() {
    static thread_local Local l;
    // A block or buffer of an earlier scan is gone with that scan.
    if (l.scan != id_) l = Local{id_};
    return l;
}

// A block of `bytes`, cut from a region where it can be. Else a mapping of
// its own on a multiple of kBlock: more is mapped, and the ends are left
// untouched (cut off, each would take the lock that every page fault of
// the process waits for).
ScanMemory::Block* ScanMemory::map(size_t bytes, bool big) {
    if (failCheck && failCheck()) throw std::bad_alloc();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    bytes = roundUp(bytes, page);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (Block* b = reuse(bytes, big)) return b;
        if (Block* b = cut(bytes, big)) {
            link(b);
            return b;
        }
    }
    size_t extra = kBlock > page ? kBlock - page : 0;
    if (bytes > SIZE_MAX - extra) throw std::bad_alloc();
    void* m =
        mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* start = static_cast<char*>(m);
    char* at = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(start), kBlock));
    Block* b = new (at) Block{this, {0}, bytes, big, start, bytes + extra};
    std::lock_guard<std::mutex> lock(mu_);
    link(b);
    return b;
}

// Into and out of the list of blocks given back at the end; under the lock.
void ScanMemory::link(Block* b) noexcept {
    b->prev = nullptr;
    b->next = mapped_;
    if (mapped_) mapped_->prev = b;
    mapped_ = b;
}

void ScanMemory::unlink(Block* b) noexcept {
    if (b->prev)
        b->prev->next = b->next;
    else
        mapped_ = b->next;
    if (b->next) b->next->prev = b->prev;
}

// A block kept free, its pages in place, for an allocation of a block or
// less mapped apart (a thread's buffer for listings, a long listing): it
// costs no page faults, and goes back to the list when given back. Null
// where none is kept. Under the lock.
ScanMemory::Block* ScanMemory::reuse(size_t bytes, bool big) noexcept {
    if (bytes > kBlock || !free_) return nullptr;
    Block* b = free_;
    free_ = b->nextFree;
    --freeCount_;
    TARNEX_UNPOISON(b, kBlock);
    b->bytes = bytes;
    b->big = big;
    b->scratch = false;
    b->live.store(0, std::memory_order_relaxed);
    return b;
}

void ScanMemory::unmap(Block* b) noexcept {
    if (!b->mapping && b->bytes <= kBlock) {
        // One block's worth, cut from a region: kept for reuse like any
        // (and, like any, poisoned until it is handed out again).
        b->bytes = kBlock;
        b->big = b->scratch = false;
        TARNEX_POISON(reinterpret_cast<char*>(b) + kHead, kBlock - kHead);
        return recycle(b);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        unlink(b);
    }
    giveBack(b);
}

// The thread's block is done with: whatever it handed out is counted in.
void ScanMemory::settle(Local& l) noexcept {
    Block* b = std::exchange(l.block, nullptr);
    if (!b) return;
    TARNEX_POISON(reinterpret_cast<char*>(b) + l.used, kBlock - l.used);
    if (b->live.fetch_add(l.handed - kBias, std::memory_order_acq_rel) + l.handed == kBias)
        recycle(b);
}

void ScanMemory::recycle(Block* b) noexcept {
    Block* going[kReturnedTogether];
    bool cutFromRegion[kReturnedTogether];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (freeCount_ < kKeptFree) {
            b->nextFree = free_;
            free_ = b;
            ++freeCount_;
            return;
        }
        // The list is full: this block goes back with some of those on it.
        going[n++] = b;
        while (n < kReturnedTogether && free_) {
            going[n++] = free_;
            free_ = free_->nextFree;
            --freeCount_;
        }
        // Off the list of mapped blocks before their heads go.
        for (size_t i = 0; i < n; ++i)
            if ((cutFromRegion[i] = !going[i]->mapping)) unlink(going[i]);
    }
    // One cut from a region goes whole, head and all, and its place on the
    // cold list is kept apart (with hundreds of blocks cold at once, a page
    // of head each would be megabytes); one mapped on its own keeps its
    // head, on the first page.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t head = kBlock > page ? page : kBlock;
    struct iovec ranges[kReturnedTogether];
    for (size_t i = 0; i < n; ++i) {
        const size_t keep = cutFromRegion[i] ? 0 : head;
        ranges[i] = {reinterpret_cast<char*>(going[i]) + keep, kBlock - keep};
    }
    returnPages(ranges, n);
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < n; ++i) {
        if (cutFromRegion[i]) {
            TARNEX_POISON(going[i], kBlock);
            coldCut_.push_back(going[i]);  // reserved: cannot throw
        } else {
            going[i]->nextFree = cold_;
            cold_ = going[i];
        }
    }
}

void ScanMemory::takeBlock(Local& l) {
    Block* b = nullptr;
    bool blank = false;  // nothing of it poisoned
    {
        std::lock_guard<std::mutex> lock(mu_);
        if ((b = free_)) {
            free_ = b->nextFree;
            --freeCount_;
        } else if (!coldCut_.empty()) {
            TARNEX_UNPOISON(coldCut_.back(), kHead);
            b = new (coldCut_.back()) Block{this, {0}, kBlock, false, nullptr, 0};
            coldCut_.pop_back();
            link(b);
            blank = true;
        } else if ((b = cold_)) {
            cold_ = b->nextFree;
        }
    }
    if (!b) {
        b = map(kBlock, false);
        blank = true;
    }
    if (blank) TARNEX_POISON(reinterpret_cast<char*>(b) + kHead, kBlock - kHead);
    settle(l);
    b->live.store(kBias, std::memory_order_relaxed);
    l.block = b;
    l.used = kHead;
    l.handed = 0;
}

void* ScanMemory::allocate(size_t n) {
    if (n > kLarge) {
        if (n > SIZE_MAX - kHead - kGap) throw std::bad_alloc();
        Block* b = map(kHead + n + kGap, true);
        char* p = reinterpret_cast<char*>(b) + kHead;
        TARNEX_POISON(p + n, b->bytes - kHead - n);
        return p;
    }
    if (failCheck && failCheck()) throw std::bad_alloc();
    Local& l = local();
    size_t room = roundUp(n ? n : 1, kAlign) + kGap;
    if (!l.block || kBlock - l.used < room) takeBlock(l);
    char* p = reinterpret_cast<char*>(l.block) + l.used;
    l.used += room;
    ++l.handed;
    TARNEX_UNPOISON(p, n);
    return p;
}

void* ScanMemory::allocateRoom(size_t least, size_t* size) {
    if (failCheck && failCheck()) throw std::bad_alloc();
    Local& l = local();
    least = std::min(roundUp(std::max<size_t>(least, 1), kAlign), kBlock - kHead - kGap);
    if (!l.block || kBlock - l.used < least + kGap) takeBlock(l);
    const size_t room = (kBlock - l.used - kGap) / kAlign * kAlign;
    char* p = reinterpret_cast<char*>(l.block) + l.used;
    l.used += room + kGap;
    ++l.handed;
    TARNEX_UNPOISON(p, room);
    *size = room;
    return p;
}

bool ScanMemory::shrink(void* p, size_t size, size_t n) noexcept {
    Local& l = local();
    char* base = reinterpret_cast<char*>(l.block);
    char* at = static_cast<char*>(p);
    const size_t had = roundUp(size ? size : 1, kAlign);
    if (!l.block || blockOf(p) != l.block || at + had + kGap != base + l.used || n > size)
        return false;
    l.used = static_cast<size_t>(at - base) + roundUp(n ? n : 1, kAlign) + kGap;
    TARNEX_POISON(at, had + kGap);
    TARNEX_UNPOISON(at, n);
    return true;
}

void ScanMemory::release(void* p) noexcept {
    if (!p) return;
    Block* b = blockOf(p);
    if (b->big) return b->owner->unmap(b);
    if (b->live.fetch_sub(1, std::memory_order_acq_rel) == 1) b->owner->recycle(b);
}

void ScanMemory::leave() noexcept { settle(local()); }

void ScanMemory::trim() noexcept {
    dropScratch();
    leave();
    Block* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // With every thread left, a block that holds nothing is on the
        // free or the cold list: all of them go. (Those cut from a region
        // hold no pages once cold.)
        free_ = cold_ = nullptr;
        freeCount_ = 0;
        for (Block* b = mapped_; b;) {
            Block* next = b->next;
            if (b->scratch || (!b->big && b->live.load(std::memory_order_relaxed) == 0)) {
                unlink(b);
                b->nextFree = gone;
                gone = b;
            }
            b = next;
        }
    }
    while (gone) {
        Block* next = gone->nextFree;
        giveBack(gone);
        gone = next;
    }
    // And the regions, once nothing cut from them is left: under a tight
    // limit on committed memory they count whole, and the index is sized next.
    std::vector<Region> regions;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (Block* b = mapped_; b; b = b->next)
            if (!b->mapping) return;
        regions.swap(regions_);
        coldCut_.clear();
        region_ = nullptr;
        regionLeft_ = 0;
    }
    unmapRegions(regions);
}

char* ScanMemory::scratch(size_t want, size_t keep, size_t* size) {
    Local& l = local();
    if (l.scratchBytes < want) {
        // Apart from the thread's block, whatever its size (cut from a
        // region like a large allocation): in the block, it would keep
        // that block from reuse for as long as the thread keeps it.
        Block* b = map(kHead + want, true);
        b->scratch = true;
        char* p = reinterpret_cast<char*>(b) + kHead;
        if (keep) memcpy(p, l.scratch, keep);
        dropScratch();
        l.scratch = p;
        l.scratchBytes = b->bytes - kHead;
    }
    *size = l.scratchBytes;
    return l.scratch;
}

void ScanMemory::dropScratch() noexcept {
    Local& l = local();
    if (l.scratch) unmap(blockOf(l.scratch));
    l.scratch = nullptr;
    l.scratchBytes = 0;
}

}  // namespace tarnex
