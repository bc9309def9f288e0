// Threads a scan starts for itself. Internal to the catalog.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnex {

// Threads live for one scan: started inside it, joined before it returns.
// Starts up to `n` running `body(arg)`, as many as the system lets us, maybe
// none, each with a small stack: they need little, and address space is
// better left to the catalog.
void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<pthread_t>& threads);

// Raises `stop` under `mu`, wakes everyone waiting on `wake`, joins them all.
void joinThreads(std::mutex& mu, bool& stop, std::condition_variable& wake,
                 std::vector<pthread_t>& threads);

// The cores this process may run on, or 0 where it is to start no thread.
size_t usableCores();

}  // namespace tarnex
