// The catalog's storage: the record array, the store of names and the index
// by name. Internal to the catalog.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "catalog.h"
#include "hash.h"

namespace tarnex {

// The records of the current catalog, in one contiguous array. It grows by
// remapping its pages rather than copying them, so a large catalog never
// needs twice its size while it grows.
class RecordArray {
   public:
    RecordArray() = default;
    RecordArray(const RecordArray&) = delete;
    RecordArray& operator=(const RecordArray&) = delete;
    ~RecordArray();

    fileStructure* data() { return data_; }
    const fileStructure* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    fileStructure& operator[](size_t i) { return data_[i]; }
    const fileStructure& operator[](size_t i) const { return data_[i]; }
    fileStructure* begin() { return data_; }
    fileStructure* end() { return data_ + size_; }
    const fileStructure* begin() const { return data_; }
    const fileStructure* end() const { return data_ + size_; }

    // Throws std::bad_alloc when the array cannot grow.
    void push_back(const fileStructure& r) {
        if (size_ == capacity_) grow();
        data_[size_++] = r;
    }
    void truncate(size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }

   private:
    void grow();

    fileStructure* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t bytes_ = 0;  // mapped
};

// Append-only store of NUL-terminated names in large chunks. Bytes once
// placed never move while a scan runs, so other threads may read them; the
// index decides afterwards which of a scan's names it keeps (see NameIndex).
class NameArena {
   public:
    struct Position {
        size_t chunk;
        size_t offset;
    };

    NameArena() = default;
    NameArena(const NameArena&) = delete;
    NameArena& operator=(const NameArena&) = delete;
    ~NameArena();

    // Copies `n` bytes and a NUL; throws std::bad_alloc.
    const char* append(const char* bytes, size_t n);
    // Room for a name of `n` bytes and its NUL, to be filled in by the
    // caller and then committed; throws std::bad_alloc.
    char* reserve(size_t n);
    void commit(size_t n) { chunks_[cur_].used += n + 1; }

    Position end() const { return {cur_, chunks_.empty() ? 0 : chunks_[cur_].used}; }

    // Moves a name of this scan down to `*to`, which must not lie after it,
    // and advances `*to` past it. Returns its new address.
    const char* moveDown(const char* name, size_t n, Position* to);
    // Leaves a name of this scan where it is, room before it and all, and
    // advances `*to` past it. Returns its address.
    const char* keepInPlace(const char* name, size_t n, Position* to);
    // Before a scan's names are moved down.
    void startMoving() { lastSource_ = 0; }
    // Forgets everything after `p`, giving back whole chunks.
    void cutBack(Position p);

   private:
    struct Chunk {
        char* base;
        size_t size;
        size_t used;
        bool mapped;  // else from malloc
    };
    static char* newChunk(size_t size, bool* mapped);
    static void freeChunk(const Chunk& c);
    static constexpr size_t kChunk = size_t(1) << 20;

    size_t chunkOf(const char* p, size_t from) const;

    std::vector<Chunk> chunks_;
    size_t cur_ = 0;
    size_t lastSource_ = 0;  // chunk of the name moved last
};

// While a scan runs, a record's `length` may carry the index's part of its
// name's hash in its high bits, worked out where the record was made, for the
// index to take instead of hashing the name once more. The index gives each
// record its plain length back as it indexes it; populateData gives back the
// rest before any caller can see a record.
namespace carried {
#if SIZE_MAX > 0xffffffffu
constexpr bool kAble = true;
#else
constexpr bool kAble = false;
#endif
constexpr int kShift = 31;
constexpr size_t kFlag = kAble ? ~(~size_t(0) >> 1) : 0;
constexpr size_t kLengthMask = (size_t(1) << kShift) - 1;
// The index's 32 bits of a name's hash (hashName).
inline uint32_t indexHash(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
// `length`, carrying `hash` where there is room.
inline size_t pack(size_t length, uint64_t hash) {
    if (!kAble || length > kLengthMask) return length;
    return kFlag | static_cast<size_t>(indexHash(hash)) << kShift | length;
}
inline size_t lengthOf(size_t packed) { return packed & kFlag ? packed & kLengthMask : packed; }
// Gives records[0 .. n) their plain lengths.
inline void unpack(fileStructure* records, size_t n) {
    for (size_t i = 0; i < n; ++i) records[i].length = lengthOf(records[i].length);
}
}  // namespace carried

// The index by name: an open-addressing table of 12-byte slots (the name's
// address with a few bits of its hash, and the size), probed linearly. It
// only grows; names it holds live in the arena for the life of the process.
// Names come from whoever made the tree, so the hash is keyed with a secret:
// without it, names cannot be chosen to pile onto one run of slots. Should a
// run grow long all the same, the table is rebuilt under a new key.
class NameIndex {
   public:
    NameIndex() = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;
    ~NameIndex();

    size_t size() const { return count_; }
    // The size for `name` of `n` bytes, or -3.
    long long find(const char* name, size_t n) const;

    // Indexes the records of a scan in walk order, as the scan makes them,
    // so a name met twice keeps the later size. beginScan() as the scan
    // starts writing names; then indexMore() as often as wanted, each time
    // with all the records so far; then endScan(). Each record ends up
    // pointing at the one stored copy of its name: names the index already
    // held are dropped from the arena, new ones are packed down where the
    // scan began writing (below every name the scan writes later). The
    // first scan into an empty index, when it drops few names (links to
    // files in the tree: up to 64 KiB, or a sixteenth of its names' bytes),
    // leaves their room where it is rather than move every later name.
    void beginScan(NameArena::Position scanStart);
    // Indexes records[indexed() .. n), in order; without `mayGrow`, only as
    // far as the table has room. Returns false when the table could not
    // grow: records from indexed() on are not indexed (yet). `stop()` is
    // asked every few thousand records: when it says stop, indexing ends
    // there for now.
    bool indexMore(fileStructure* records, size_t n, bool mayGrow, bool (*stop)(void*),
                   void* context);
    size_t indexed() const { return scanIndexed_; }
    // The scan is over and its catalog holds `kept` records: the names of
    // records beyond them, and of those never indexed once no record holds
    // them, are given back.
    void endScan(size_t kept);

    // Gives back the names of records the last scan could not index, once
    // those records are gone (the next scan has emptied the catalog).
    void forgetUnindexed();

    // Where names are stored; a scan writes its names here before indexing them.
    NameArena& names() { return names_; }

    // How often the table was rebuilt under a new key.
    unsigned rekeys() const { return rekeys_; }
    // Tests only: hash with `key` from now on, as if an attacker knew it.
    void setKeyForTesting(const HashKey& key);
    // What names are hashed with now: hashes carried in records are taken
    // only while it has not changed since the scan began.
    const HashKey& key() const { return key_; }

   private:
    // The table is a fifth of the catalog's memory, so its slots are packed.
    // Where addresses leave a bit free, a slot holds 32 bits of size: a size
    // of 4 GiB or more (there are few) is kept apart, the slot saying where.
#if UINTPTR_MAX > 0xffffffffu
    using SlotSize = uint32_t;
#else
    using SlotSize = long long;
#endif
    struct __attribute__((packed, aligned(4))) Slot {
        uintptr_t ref;  // name address, with hash bits above it where addresses leave room
        SlotSize size;  // recorded size, or (the ref says which) its place in apart_
    };
    static_assert(sizeof(Slot) == 12, "a slot's size is what the table's memory is judged by");
    long long sizeOf(const Slot& s) const;
    // Throws std::bad_alloc, `s` left as it was.
    void setSize(Slot& s, long long size);

    uint32_t hash(const char* name, size_t n) const {
        return carried::indexHash(hashName(name, n, key_));
    }
    static Slot* allocateSlots(size_t capacity);  // zeroed; throws std::bad_alloc
    static void freeSlots(Slot* slots, size_t capacity);
    void rehash(size_t capacity);  // throws std::bad_alloc
    // Rehashes into `want` slots, or as many as memory allows down to
    // `least`; throws std::bad_alloc when not even those can be had.
    void rehashWithin(size_t want, size_t least);
    // Returns how many slots it stepped over.
    static size_t place(Slot* slots, size_t capacity, Slot s, uint32_t hash);
    // Rebuilds the table under a new key, when a run of slots grew longer
    // than a good hash would ever make it; false when it may not (any more)
    // or has no memory to.
    bool rekey();
    Slot* lookup(const char* name, size_t n, uint32_t hash) const;

    NameArena names_;  // first member: the slots point into it
    Slot* slots_ = nullptr;
    std::vector<long long> apart_;  // sizes too large for a slot
    size_t capacity_ = 0;
    size_t count_ = 0;
    bool unindexed_ = false;                      // names past this point belong to
    NameArena::Position unindexedFrom_{};         // no indexed record
    NameArena::Position scanStart_{}, scanTo_{};  // the scan's names, packed down to here
    size_t scanBytes_ = 0, droppedBytes_ = 0;     // of the scan's names indexed so far
    bool packing_ = false;                        // dropped names' room is being taken back
    static constexpr size_t kUnpackedBytes = 64 * 1024;
    size_t scanIndexed_ = 0;
    HashKey key_ = randomKey();
    unsigned keys_ = 0, scanKeys_ = 0;  // keys drawn or set: now, and when the scan began
    unsigned rekeys_ = 0;
};

}  // namespace tarnex

// The two process-wide objects of the catalog.
extern "C" tarnex::RecordArray files;
extern tarnex::NameIndex fileMap;
