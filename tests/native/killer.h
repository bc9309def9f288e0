// An order of keys that defeats a quicksort taking the median of three
// (first, middle, last) as its pivot, for the name sort's test and for the
// benchmark.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <utility>
#include <vector>

// Keys for `n` records, in an order that makes the median of three the
// second smallest key of every range it partitions, so that each pass splits
// off only two records. Built by running the sort's partition on records
// whose keys are decided only when a pivot choice looks at them: until then
// a key counts as larger than any decided one.
inline std::vector<uint64_t> medianOfThreeKiller(size_t n) {
    const uint64_t undecided = UINT64_MAX;
    std::vector<uint64_t> key(n, undecided);
    std::vector<size_t> at(n);  // which record is at each position
    for (size_t i = 0; i < n; ++i) at[i] = i;
    uint64_t next = 1;
    std::vector<std::pair<size_t, size_t>> todo{{0, n}};  // (start, length)
    while (!todo.empty()) {
        auto [start, len] = todo.back();
        todo.pop_back();
        if (len < 16) continue;
        size_t* a = &at[start];
        size_t picks[3] = {a[0], a[len / 2], a[len - 1]};
        int decided = 0;
        for (size_t p : picks) decided += key[p] != undecided;
        for (size_t p : picks)
            if (decided < 2 && key[p] == undecided) key[p] = next++, ++decided;
        uint64_t k0 = key[picks[0]], k1 = key[picks[1]], k2 = key[picks[2]];
        uint64_t pivot = std::max(std::min(k0, k1), std::min(std::max(k0, k1), k2));
        size_t lt = 0, i = 0, gt = len;
        while (i < gt) {
            if (key[a[i]] < pivot)
                std::swap(a[lt++], a[i++]);
            else if (key[a[i]] > pivot)
                std::swap(a[i], a[--gt]);
            else
                ++i;
        }
        if (lt > 1) todo.push_back({start, lt});
        if (len - gt > 1) todo.push_back({start + gt, len - gt});
    }
    for (uint64_t& k : key)
        if (k == undecided) k = next++;
    return key;
}
