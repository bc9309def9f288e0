// Names for symbolic links that end at a regular file. Internal to the catalog.
#pragma once

#include <functional>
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
class LinkNamer {
   public:
    // `rootPath` is the path the root was opened by.
    LinkNamer(std::string rootPath, OpenAt openAt)
        : rootPath_(std::move(rootPath)), openAt_(std::move(openAt)) {}

    // The name for the link `name` in the directory `dfd`, which is `relDir`
    // (empty, or ending in a slash) below the root open as `rootFd`. 0 or a
    // scan code.
    int name(int rootFd, int dfd, std::string_view relDir, const char* name, std::string& out);

   private:
    std::string rootPath_;
    OpenAt openAt_;
    std::vector<std::string> root_;  // the root's canonical path, found on the first link met
    bool rootKnown_ = false;
};

}  // namespace tarnex
