// Included ahead of sort.cpp by the sort's test, to count the records its
// partitions step over.
#pragma once
#include <stddef.h>

extern size_t sortPartitioned;
#define TARNEX_COUNT_PARTITIONED(n) (sortPartitioned += (n))
