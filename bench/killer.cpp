// Prints, one per line, keys for N records in an order that makes a
// median-of-three quicksort split off two records per pass.
#include <stdio.h>
#include <stdlib.h>

#include "../tests/native/killer.h"

int main(int argc, char** argv) {
    size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 0;
    for (uint64_t k : medianOfThreeKiller(n)) printf("%llu\n", static_cast<unsigned long long>(k));
    return 0;
}
