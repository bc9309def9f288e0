/*
 * Threads list directories below a root and query entries, keeping only the paths of
 * subdirectories, which go on a shared stack for whichever thread comes next. serve() takes a
 * path, read() collects what lies below it, and serve() queues that under mu_. Failures and lack
 * of memory only lose some reading ahead. grow() does nothing before start() has set the root, and
 * stop() joins the threads before closing the descriptor they open paths from.
 */
#include "prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "sys.h"
#include "threads.h"

namespace tarnex {

void Prefetcher::start(int rootFd, size_t n) {
    root_ = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (root_ < 0) return;
    try {
        todo_.emplace_back();  // the root
    } catch (const std::bad_alloc&) {
        return;
    }
    startThreads(n, &Prefetcher::main, this, threads_);
}

void Prefetcher::grow(size_t n) {
    if (started() && n > threads_.size())
        startThreads(n - threads_.size(), &Prefetcher::main, this, threads_);
}

void Prefetcher::stop() {
    // Set before the join, so that a thread in the middle of a listing leaves at its next check
    // rather than finishing the directory.
    quit_.store(true, std::memory_order_relaxed);
    joinThreads(mu_, stopping_, work_, threads_);
    if (root_ >= 0) close(root_);
    root_ = -1;
    todo_.clear();
}

void* Prefetcher::main(void* self) {
    static_cast<Prefetcher*>(self)->serve();
    return nullptr;
}

void Prefetcher::serve() {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kListingBytes]);
    if (!buf) return;
    std::vector<std::string> found;
    for (;;) {
        std::string path;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // With nothing left to read, wait for the walk to finish.
            work_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
            if (stopping_) return;
            path = std::move(todo_.back());
            todo_.pop_back();
            todoBytes_ -= path.size();
        }
        found.clear();
        try {
            read(path, buf.get(), found);
            std::lock_guard<std::mutex> lock(mu_);
            // Newest last: the first subdirectory is read first, as the walk will want.
            for (auto it = found.rbegin(); it != found.rend() && todoBytes_ < kMaxBytes; ++it) {
                // The bound is tested before a path is added, so the total can pass it by at most
                // one path.
                todoBytes_ += it->size();
                todo_.push_back(std::move(*it));
            }
        } catch (const std::bad_alloc&) {
            continue;  // a hint lost, nothing more
        }
        work_.notify_all();
    }
}

void Prefetcher::read(const std::string& path, char* buf, std::vector<std::string>& subdirs) {
    Fd dir(openat(root_, path.empty() ? "." : path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return;
    for (;;) {
        ssize_t n = readDirectory(dir.fd, buf, kListingBytes);
        if (n <= 0) return;
        for (ssize_t pos = 0; pos < n;) {
            Dirent d = direntAt(buf + pos);
            pos += d.reclen;
            if (isDotOrDotDot(d.name)) continue;
            if (stopping()) return;
            unsigned char type = d.type;
            // For a regular file the query itself is the point; its answer matters only if it says
            // directory.
            if (type == DT_REG || type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dir.fd, d.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    type = DT_DIR;
            }
            // The two lengths sum to at most PATH_MAX - 3, so with the slash and the final NUL the
            // joined path takes at most PATH_MAX - 1 bytes.
            if (type == DT_DIR && subdirs.size() < kMaxFound &&
                path.size() + strlen(d.name) < PATH_MAX - 2) {
                subdirs.push_back(path.empty() ? std::string(d.name) : path + "/" + d.name);
            }
        }
        if (stopping()) return;
    }
}

}  // namespace tarnex
