#include "sort.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Paths share long prefixes and their bytes lie all over memory, so a plain
// comparison sort spends its time fetching names to compare their common
// starts again and again. This is a multikey quicksort on eight bytes at a
// time: every record carries the eight bytes of its name at the current
// depth as an integer, and a range of equal keys moves on to the next eight
// bytes of its own, so each name is read about once per eight bytes of the
// prefix that sets it apart.

// Tests count the records that partitions step over; nothing otherwise.
#ifndef TARNEX_COUNT_PARTITIONED
#define TARNEX_COUNT_PARTITIONED(n)
#endif

namespace tarnex {
namespace {

struct Keyed {
    uint64_t key;  // name bytes [depth, depth + 8), big-endian, zero past the end
    fileStructure record;
};

uint64_t keyAt(const fileStructure& r, size_t depth) {
    unsigned char b[8] = {};
    if (depth < r.length) memcpy(b, r.name + depth, std::min<size_t>(8, r.length - depth));
    uint64_t k = 0;
    for (unsigned char c : b) k = k << 8 | c;
    return k;
}

// The name ends within these eight bytes: names hold no NUL, so a zero last
// byte means it ended.
bool endsHere(uint64_t key) { return (key & 0xff) == 0; }

bool lessFrom(const fileStructure& a, const fileStructure& b, size_t depth) {
    size_t n = std::min(a.length, b.length);
    int c = depth < n ? memcmp(a.name + depth, b.name + depth, n - depth) : 0;
    return c != 0 ? c < 0 : a.length < b.length;
}

// Ranges still to sort, kept on a stack of our own rather than the thread's:
// names may share a prefix of any length, and a range of equal keys goes
// eight bytes deeper each time.
struct Range {
    Keyed* a;
    size_t n;
    size_t depth;
    unsigned budget;  // partitions left before this range is handed to std::sort
};

// Partitions a range may take before the sort stops trusting its pivots:
// twice the levels of a balanced split, as introsort allows. Names arrive in
// an order someone else chose (a directory lists what its owner created, in
// an order its owner picked), and that order can be made to give the median
// of three a bad pivot every time.
unsigned budgetFor(size_t n) {
    unsigned levels = 0;
    while (n > 1) {
        n >>= 1;
        ++levels;
    }
    return 2 * levels;
}

// Orders by the key, then by the rest of the name from `depth` + 8.
struct KeyedLess {
    size_t depth;
    bool operator()(const Keyed& x, const Keyed& y) const {
        if (x.key != y.key) return x.key < y.key;
        return !endsHere(x.key) && lessFrom(x.record, y.record, depth + 8);
    }
};

void sortWhole(Keyed* a, size_t n, size_t depth) { std::sort(a, a + n, KeyedLess{depth}); }

// Throws std::bad_alloc when the stack of ranges cannot grow.
void sortKeyed(Keyed* all, size_t count) {
    std::vector<Range> todo{Range{all, count, 0, budgetFor(count)}};
    while (!todo.empty()) {
        Range r = todo.back();
        todo.pop_back();
        if (r.n < 16) {
            sortWhole(r.a, r.n, r.depth);
            continue;
        }
        if (r.budget == 0) {
            // The library's introsort: other pivots, and n log n whatever the
            // order, since it falls back to a heap sort in turn.
            sortWhole(r.a, r.n, r.depth);
            continue;
        }
        // Three-way partition around the median of three keys.
        TARNEX_COUNT_PARTITIONED(r.n);
        Keyed* a = r.a;
        uint64_t k0 = a[0].key, k1 = a[r.n / 2].key, k2 = a[r.n - 1].key;
        uint64_t pivot = std::max(std::min(k0, k1), std::min(std::max(k0, k1), k2));
        size_t lt = 0, i = 0, gt = r.n;
        while (i < gt) {
            if (a[i].key < pivot)
                std::swap(a[lt++], a[i++]);
            else if (a[i].key > pivot)
                std::swap(a[i], a[--gt]);
            else
                ++i;
        }
        todo.reserve(todo.size() + 3);
        if (lt > 1) todo.push_back(Range{a, lt, r.depth, r.budget - 1});
        if (r.n - gt > 1) todo.push_back(Range{a + gt, r.n - gt, r.depth, r.budget - 1});
        // The equal range goes on to its next eight bytes, unless the names
        // in it all ended here (and so are equal). Its keys are new, and so
        // is its budget: each eight bytes deeper is a sort of its own.
        if (!endsHere(pivot) && gt - lt > 1) {
            for (size_t j = lt; j < gt; ++j) a[j].key = keyAt(a[j].record, r.depth + 8);
            todo.push_back(Range{a + lt, gt - lt, r.depth + 8, budgetFor(gt - lt)});
        }
    }
}

// Needs no memory: for when there is none to spare.
void plainSort(fileStructure* records, size_t n) {
    std::sort(records, records + n,
              [](const fileStructure& a, const fileStructure& b) { return lessFrom(a, b, 0); });
}

}  // namespace

void sortByName(fileStructure* records, size_t n) {
    std::unique_ptr<Keyed[]> keyed(new (std::nothrow) Keyed[n]);
    if (!keyed) {
        plainSort(records, n);  // no room for the keys
        return;
    }
    for (size_t i = 0; i < n; ++i) keyed[i] = Keyed{keyAt(records[i], 0), records[i]};
    try {
        sortKeyed(keyed.get(), n);
    } catch (const std::bad_alloc&) {
        for (size_t i = 0; i < n; ++i) records[i] = keyed[i].record;
        plainSort(records, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) records[i] = keyed[i].record;
}

}  // namespace tarnex
