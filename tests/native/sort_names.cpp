// The name sort against std::string's order (unsigned bytes, a prefix
// first) on names built to be hard for it: a long shared prefix, which the
// sort walks eight bytes at a time, equal names, and random names over a few
// bytes either side of 0x80; and an order built to make every pivot the
// median of three picks a bad one, which must not make the sort quadratic.
// Built with -include sort_counter.h, so the sort counts the records its
// partitions step over.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "killer.h"
#include "sort.h"

static int check(const char* what, std::vector<std::string> names) {
    std::vector<fileStructure> records;
    for (const std::string& n : names) records.push_back(fileStructure{n.data(), n.size(), 0});
    tarnex::sortByName(records.data(), records.size());
    std::vector<std::string> want = names;  // `names` holds the bytes records point at
    std::sort(want.begin(), want.end());
    for (size_t i = 0; i < want.size(); ++i)
        if (std::string(records[i].name, records[i].length) != want[i]) {
            printf("%s: wrong at %zu\n", what, i);
            return 1;
        }
    return 0;
}

size_t sortPartitioned;

static int checkKiller(size_t n) {
    std::vector<std::string> names;
    char name[16];
    for (uint64_t k : medianOfThreeKiller(n)) {
        // Eight digits: the sort's first key is the name's first eight bytes.
        snprintf(name, sizeof name, "%08llu", static_cast<unsigned long long>(k));
        names.push_back(name);
    }
    sortPartitioned = 0;
    int bad = check("median-of-three killer", names);
    double bound = 8.0 * static_cast<double>(n) * std::log2(static_cast<double>(n));
    // At least the first partition counts, or the counting is not hooked up.
    if (sortPartitioned < n || static_cast<double>(sortPartitioned) > bound) {
        printf("median-of-three killer: %zu records stepped over for %zu names\n", sortPartitioned,
               n);
        ++bad;
    }
    return bad;
}

int main() {
    std::mt19937 rng(7);
    int bad = 0;
    // 2 MiB of shared prefix: as deep as a tree may go, and far more stack
    // than a recursion per eight bytes would find.
    std::string prefix(2 << 20, 'p');
    std::vector<std::string> deep;
    for (int i = 0; i < 64; ++i) deep.push_back(prefix + std::to_string(rng() % 1000));
    deep.push_back(prefix);
    bad += check("shared prefix", deep);
    bad += check("equal names", std::vector<std::string>(1000, "same/name"));
    bad += check("none", {});
    bad += check("one", {"x"});
    const char alphabet[] = {'\x01', 'a', '\x7f', '\x80', '\xff', '/'};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 3000; ++i) {
            std::string n(rng() % 24 + 1, 'a');
            for (char& c : n) c = alphabet[rng() % sizeof alphabet];
            names.push_back(n);
            names.push_back(n.substr(0, rng() % n.size()) + "b");
        }
        bad += check("random", names);
    }
    bad += checkKiller(30000);
    printf("%s\n", bad ? "FAILED" : "ok");
    return bad != 0;
}
