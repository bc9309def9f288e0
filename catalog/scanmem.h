// Memory that a scan owns: what its jobs make for each directory (the
// directory itself, its listing, its items, its links' names) comes from
// here and goes back whole when the scan ends. Internal to the catalog.
//
// Made with malloc, those blocks would land in each worker's own arena,
// made by one thread and freed by another long after, scattered among
// everything else that arena holds: the arenas outlive the scan with their
// pages, and with 32 or 64 workers a process that scans again and again
// grows by a hundred megabytes or more, all of it free. Here each thread
// takes small allocations from a block of its own (no lock), a block goes
// back on the scan's list once everything in it is given back, by any
// thread, and the scan gives back every block at its end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory_resource>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnex {

class ScanMemory {
   public:
    ScanMemory();
    ScanMemory(const ScanMemory&) = delete;
    ScanMemory& operator=(const ScanMemory&) = delete;
    // Gives back every block, whatever is still allocated in it.
    ~ScanMemory();

    // `n` bytes, aligned for any object, from the calling thread's block
    // (or a mapping of their own, if large); throws std::bad_alloc.
    void* allocate(size_t n);
    // All the room left in the calling thread's block, at least `least`
    // bytes (at most a block's), its size in `*size`: for a read of a
    // length not known yet, cut to it by shrink(). Throws std::bad_alloc.
    void* allocateRoom(size_t least, size_t* size);
    // What allocateRoom() or allocate() gave, `size` bytes at `p`, is to
    // hold `n` of them: the rest goes back to the block, unless the thread
    // has allocated since, or it is a mapping of its own (then it stays
    // until all of it goes back). Whether it went back.
    bool shrink(void* p, size_t size, size_t n) noexcept;
    // Gives back what allocate() returned, from any thread, while the
    // scan lasts.
    static void release(void* p) noexcept;
    // The calling thread allocates nothing more for a while: its block may
    // go back once everything in it is given back.
    void leave() noexcept;

    // The calling thread's buffer for reading listings: at least `want`
    // bytes, the first `keep` of the one it had kept; `*size` its size.
    // Throws std::bad_alloc. Given back at the scan's end, or by
    // dropScratch().
    char* scratch(size_t want, size_t keep, size_t* size);
    void dropScratch() noexcept;
    // Gives back every block nothing is allocated in any more, and every
    // thread's buffer: once the directories are gone and every thread but
    // the caller has left (or ended), before the catalog's index is sized,
    // so that none of it is part of the scan's peak. (Unmapped while many
    // threads run, each would cost them all a flush of their address
    // translations.)
    void trim() noexcept;

    struct Block;

   private:
    struct Local;
    Local& local();
    Block* map(size_t bytes, bool big);
    Block* cut(size_t bytes, bool big);
    Block* reuse(size_t bytes, bool big) noexcept;
    void link(Block* b) noexcept;
    void unlink(Block* b) noexcept;
    void unmap(Block* b) noexcept;
    static void giveBack(Block* b) noexcept;
    struct Region {
        char* start;
        size_t bytes;
    };
    static void unmapRegions(const std::vector<Region>& regions) noexcept;
    void takeBlock(Local& l);
    void settle(Local& l) noexcept;
    void recycle(Block* b) noexcept;

    const uint64_t id_;      // of this scan: a thread's block from an earlier scan is not used
    std::mutex mu_;          // over the lists
    Block* free_ = nullptr;  // blocks nothing is allocated in any more
    size_t freeCount_ = 0;
    Block* cold_ = nullptr;        // such blocks whose pages went back, but for their heads
    std::vector<Block*> coldCut_;  // and such blocks cut from a region, heads and all
    Block* mapped_ = nullptr;      // every block but those on coldCut_, to give back at the end
    const bool regionsAllowed_;
    std::vector<Region> regions_;  // where blocks are cut from
    char* region_ = nullptr;       // the next block's place in the last of them
    size_t regionLeft_ = 0;
};

// A scan's memory for containers of the standard library, for what runs on
// workers (naming a link): from malloc, each worker that ever allocated
// would hold a malloc arena of its own from then on, pages and all. Given
// a room, it hands that out first, until reset(): what is made and given
// back over and over then costs no allocation at all.
class ScanResource final : public std::pmr::memory_resource {
   public:
    explicit ScanResource(ScanMemory& m) : memory_(m) {}
    void setRoom(char* room, size_t bytes) {
        room_ = room;
        bytes_ = bytes;
        used_ = 0;
    }
    // Everything handed out from the room is given back.
    void reset() { used_ = 0; }

   private:
    void* do_allocate(size_t n, size_t align) override {
        if (align > alignof(std::max_align_t)) throw std::bad_alloc();
        if (n == 0 || n > bytes_) return memory_.allocate(n);
        const size_t need = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (bytes_ - used_ >= need) {
            void* p = room_ + used_;
            used_ += need;
            return p;
        }
        return memory_.allocate(n);
    }
    void do_deallocate(void* p, size_t, size_t) noexcept override {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p),
                        room = reinterpret_cast<uintptr_t>(room_);
        if (at - room >= bytes_) ScanMemory::release(p);  // (else until reset())
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
        return this == &o;
    }
    ScanMemory& memory_;
    char* room_ = nullptr;
    size_t bytes_ = 0, used_ = 0;
};

// Tests only: `fails()` is asked before each allocation from a scan's
// memory, and the allocation fails when it says so (null: none fails).
// The name store's chunks (store.h) are asked about too, through this.
void setScanAllocationCheckForTesting(bool (*fails)());
bool failsForTesting();

// An array of at most as many elements as it was given room for, in a
// scan's memory.
template <typename T>
class ScanArray {
   public:
    ScanArray() = default;
    ScanArray(ScanArray&& o) noexcept { swap(o); }
    ScanArray& operator=(ScanArray&& o) noexcept {
        ScanArray(std::move(o)).swap(*this);
        return *this;
    }
    ~ScanArray() { clear(); }
    void swap(ScanArray& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }

    // Room for `n` elements, all of it in one allocation; throws std::bad_alloc.
    void reserve(ScanMemory& m, size_t n) {
        clear();
        if (n) data_ = static_cast<T*>(m.allocate(n * sizeof(T)));
        capacity_ = n;
    }
    // Within the room reserved.
    void push_back(T v) { new (data_ + size_++) T(std::move(v)); }
    void append(const T* from, size_t n) {
        static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");
        if (n) memcpy(data_ + size_, from, n * sizeof(T));
        size_ += n;
    }
    // Destroys every element and gives the room back.
    void clear() noexcept {
        for (size_t i = 0; i < size_; ++i) data_[i].~T();
        if (data_) ScanMemory::release(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    // Holds its first `n` elements only, the room after them given back
    // where it can be (ScanMemory::shrink).
    void shrink(ScanMemory& m, size_t n) noexcept {
        if (n > size_) return;
        for (size_t i = n; i < size_; ++i) data_[i].~T();
        if (data_ && m.shrink(data_, capacity_ * sizeof(T), n * sizeof(T))) capacity_ = n;
        size_ = n;
    }
    // Takes over `n` elements at `data`, in room allocated from a scan's
    // memory for them alone.
    void adopt(T* data, size_t n) noexcept {
        clear();
        data_ = data;
        size_ = capacity_ = n;
    }
    // Hands the room over, for whoever takes it to release.
    T* take() noexcept {
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

   private:
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace tarnex
