// Names for symbolic links that end at a regular file. Internal to the catalog.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnex {

// openat(2), or a stand-in that frees descriptors and retries when the
// process has run out of them.
using OpenAt = std::function<int(int dfd, const char* name, int flags)>;

// A link is recorded under its target's path relative to the root, both
// fully resolved. The resolution follows the link the way the kernel does,
// one component at a time relative to descriptors, so it never needs an
// absolute path and reaches as deep as the kernel does.
// The root of a scan, whose canonical path the first link met has found
// once for the whole scan.
class LinkRoot {
   public:
    // `path` is the path the root was opened by, as `fd`.
    LinkRoot(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd() const { return fd_; }
    // 0, with the root's canonical path as components from "/", or a scan code.
    int canonical(const OpenAt& openAt, const std::vector<std::string>*& out);

   private:
    const int fd_;
    const std::string path_;
    std::mutex mu_;
    std::vector<std::string> parts_;
    bool known_ = false;
};

class LinkNamer {
   public:
    LinkNamer(LinkRoot& root, OpenAt openAt) : root_(root), openAt_(std::move(openAt)) {}

    // The name for the link `name` in the directory `dfd`, which is `relDir`
    // (empty, or ending in a slash) below the root. 0 or a scan code.
    int name(int dfd, std::string_view relDir, const char* name, std::string& out);

   private:
    LinkRoot& root_;
    OpenAt openAt_;
};

}  // namespace tarnex
