// Threads a scan starts for itself. Internal to the catalog.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <vector>

namespace tarnex {

// Threads live for one scan: started inside it, joined before it returns.
// Starts up to `n` running `body(arg)`, as many as the system lets us, maybe
// none, each with a small stack: they need little, and memory is
// better left to the catalog.
void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<pthread_t>& threads);

// The cores this process may run on, or 0 where it is to start no thread.
size_t usableCores();

// Whether a limit on address space, or one on data below the machine's
// memory, holds (or cannot be read): memory may run out there before the
// machine's does.
bool memoryLimited();

// Threads that mostly wait on storage or a network help far past the number
// of cores: this many keep enough requests in flight on a FUSE or network
// mount, or a cold disk, without costing much more than a few would.
constexpr size_t kWaitingThreads = 32;

// Tells requests that wait from those served from memory by the time they
// take. A request counts as a number of units of work (a listing read, say,
// as one plus one per kilobyte it returns); from memory a unit costs well
// under this, from a disk or a network tens or thousands of times more.
constexpr double kSlowUnit = 10e-6;

double monotonicNow();

}  // namespace tarnex
