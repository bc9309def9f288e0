// Reading the tree ahead of the walk when the cache is cold. Internal to the catalog.
//
// With the metadata on disk, the walk spends its time waiting for directory
// blocks, one at a time. Once it finds its reads slow, threads of this kind
// walk the tree on their own, ahead of it, listing directories and querying
// their files, so that the blocks are in memory by the time the walk wants
// them. What they read is thrown away: they change no result, only how long
// the walk waits.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarnex {

class Prefetcher {
   public:
    Prefetcher() = default;
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;
    ~Prefetcher() { stop(); }

    bool started() const { return root_ >= 0; }

    // Starts up to `n` threads below the directory open as `rootFd`.
    void start(int rootFd, size_t n);

    size_t threads() const { return threads_.size(); }

    // Adds threads, up to `n` in all.
    void grow(size_t n);

    // Joins the threads and gives back every descriptor they hold.
    void stop();

   private:
    // What waits to be read is bounded, so that a wide tree costs no more
    // memory cold than warm; past the bounds directories are simply not read
    // ahead.
    static constexpr size_t kMaxBytes = 4 << 20;  // of paths waiting
    static constexpr size_t kMaxFound = 1024;     // subdirectories taken from one listing

    static void* main(void* self);
    void serve();
    void read(const std::string& path, char* buf, std::vector<std::string>& subdirs);
    bool stopping() const { return quit_.load(std::memory_order_relaxed); }

    int root_ = -1;
    std::mutex mu_;
    std::condition_variable work_;
    std::vector<std::string> todo_;  // directories to read, relative to the root
    size_t todoBytes_ = 0;           // their length
    bool stopping_ = false;
    // The same, read without the lock between one system call and the next,
    // so that a stop never waits for more than the call in progress.
    std::atomic<bool> quit_{false};
    std::vector<pthread_t> threads_;
};

}  // namespace tarnex
