// One directory of the walk, listed and measured by whichever thread runs
// its job. Internal to the catalog.
//
// A job opens its directory relative to its parent's descriptor, never
// following a link, reads the whole listing, finds the types the listing
// left unknown, measures every regular file and names every link that ends
// at one. What it finds is a list of items in listing order, which the walk
// turns into records in walk order; nothing it does depends on that order.
// Idle workers help a wide directory's job with its entries (wide.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "hash.h"
#include "scanmem.h"
#include "wide.h"

namespace tarnex {

struct Dir;

// What one entry of a listing means for the catalog. Entries that are
// neither files, links to files nor directories leave no item.
struct Item {
    enum Kind : uint8_t {
        kFile,  // a record: `name` (`length` bytes) in this directory, `value` its size
        kLink,  // a record: `link` (`name` bytes) its name below the root, `value` its size
        kDir,   // `child` to be walked in its place
    };
    Kind kind;
    uint16_t length;  // of a file's name: a listing's records are at most 64 KiB long
    uint32_t name;    // offset of a file's name in the listing, or the length of a link's
    long long value;
    union {
        Dir* child;        // a directory's, owned here until the walk takes it
        uint64_t hash;     // a file's: of its name below the root (hashName)
        const char* link;  // a link's name, in the scan's memory, owned here
    };
};

// What tells a directory from another that took its place: device and inode
// number are reused at once by some file systems (ext4 among them) once a
// directory is removed, so a file handle (which carries the inode's
// generation) or the birth time must agree too.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    int handleType = 0;
    std::string handle;  // empty where the file system gives none
    long long birthSec = 0;
    unsigned birthNsec = 0;
    bool hasBirth = false;
};

// Identity of the directory open as `fd`; false when it cannot be told
// apart from a successor at all.
bool identify(int fd, Identity& id);
bool sameDirectory(const Identity& a, const Identity& b);

struct Dir {
    Dir* parent;              // null for the root
    const char* name;         // in the parent's listing, which outlives this
    int fd = -1;              // open while this job or its subdirectories' opens need it
    bool unreadable = false;  // could not be opened for want of permission: left out
    int failCode = 0;         // a scan code: after `items`, the walk ends here

    // Guarded by the pool's lock.
    enum State : uint8_t { kQueued, kRunning, kDone } state = kQueued;
    std::atomic<bool> done{false};  // state is kDone: for the walk to read without the lock
    bool needed = false;            // the walk waits for it
    bool parentLent = false;        // the pool lent this job its parent's descriptor
    bool batched = false;           // taken by a worker with others, not ended yet
    int users = 1;     // this job, and each subdirectory until done with (Pool::dropUser)
    int borrowed = 0;  // threads opening through `fd` right now
    std::unique_ptr<Identity> letGo;  // set while `fd` was closed for want of descriptors
    Dir *openPrev = nullptr, *openNext = nullptr;  // among the directories kept open
    Dir* nextRetired = nullptr;                    // walked, for a worker to delete
    size_t samples = 0, slowSamples = 0;           // of them timed, and found slow, not yet told
    size_t held = 0;  // bytes of results, while the walk has not taken them

    // The job's results, read by the walk once `state` is kDone. A wide
    // directory's listing is as the kernel gives it; any other's is packed
    // (an entry's type, name and NUL, one after another).
    ScanArray<char> listing;
    ScanArray<Item> items;

    uint32_t depth = 0;  // below the root
    uint32_t index = 0;  // of its item in the parent's: siblings in listing order
    // Where it stands in walk order, for the first kOrderDepths levels: one
    // more than the index of its ancestor at each depth from 1 (itself at
    // its own), 16 bits each, most significant first, 0 below its depth, so
    // that the keys of two directories compare as they stand in walk order.
    // An index too large for its 16 bits makes that level and all below it
    // 0xffff: keys equal there, or below the levels kept, leave it to the
    // tree. Every push and pop of the pool's queue compares, under its lock:
    // from keys kept in the queue itself, not by walking up the tree among
    // directories cold in the cache.
    static constexpr uint32_t kOrderDepths = 12;
    uint64_t order[kOrderDepths / 4] = {};
    void placeBelow(const Dir& p, uint32_t i) {
        depth = p.depth + 1;
        index = i;
        memcpy(order, p.order, sizeof order);
        if (depth > kOrderDepths) return;
        const uint32_t level = depth - 1;
        const uint64_t mine = uint64_t{0xffff} << (48 - 16 * (level % 4));
        if ((p.order[level / 4] & mine) == mine) return;  // saturated above
        if (i + 1 < 0xffff) {
            order[level / 4] |= uint64_t{i + 1} << (48 - 16 * (level % 4));
            return;
        }
        order[level / 4] |= mine | (mine - 1);
        for (uint32_t w = level / 4 + 1; w < kOrderDepths / 4; ++w) order[w] = ~uint64_t{0};
    }
    uint32_t traceId = 0;  // in a traced scan (trace.h), from when it is queued

    // Where names below it are hashed from: its own name below the root,
    // and a slash.
    HashStream path;

    Dir(Dir* p, const char* n, const HashStream& h) : parent(p), name(n), path(h) {}
    ~Dir();  // closes `fd`, and deletes the subdirectories the walk did not take
    const char* entryName(const Item& it) const { return listing.data() + it.name; }

    // Every directory lives in its scan's memory.
    static void* operator new(size_t n, ScanMemory& m) { return m.allocate(n); }
    static void operator delete(void* p, ScanMemory&) noexcept { ScanMemory::release(p); }
    static void operator delete(void* p) noexcept { ScanMemory::release(p); }
};

// How the places of two directories in walk order (Dir::order) compare:
// keys that differ tell; equal ones (below the levels kept, or an index too
// large for them) leave it to the tree.
inline int compareOrder(const uint64_t* a, const uint64_t* b) {
    for (uint32_t w = 0; w < Dir::kOrderDepths / 4; ++w)
        if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
    return 0;
}

// What a job needs from the pool that runs it: what a worker helping with
// a wide directory needs (wide.h), and more.
class JobHost : public HelpHost {
   public:
    // The parent's descriptor for opening `d`, reopened if it was let go;
    // -1 with a scan code in `code` when it cannot be had, or kNoDescriptor
    // when the process is out of descriptors (freeDescriptors(), then again). Every call is
    // paired with doneWithParent(), told whether a descriptor was had. (The
    // parent stays open for `d` until its job is done: given back, it will
    // open it again.)
    virtual int parentFd(Dir& d, int& code) = 0;
    virtual void doneWithParent(Dir& d, bool borrowed) = 0;
    // Out of descriptors: frees what can be freed. True to try again;
    // false when the job should give up: as `giveBack` says, to be run
    // again later (a job the walk does not wait for yet), or for good.
    virtual bool freeDescriptors(const Dir& d, bool& giveBack) = 0;
    // Of `total` system calls timed, `slow` waited on storage or a network
    // (a long job tells as it goes; the rest is left in the Dir).
    virtual void sampled(size_t slow, size_t total) = 0;
    // Whether the storage is still to be judged: every call is timed then.
    virtual bool judging() const = 0;
};

enum class JobEnd { kDone, kGiveBack };

constexpr int kNoDescriptor = 1;

// Runs the job of `d`, filling in its items (its subdirectories as new Dirs,
// not queued). kGiveBack: out of descriptors, `d` is as it was before.
JobEnd runDirectory(Dir& d, JobHost& host);

}  // namespace tarnex
