// The pool's queue of directories whose jobs are still to run: a heap
// whose top is the directory first in walk order, the one the walk will
// want soonest, so that directories listed ahead are always the next ones
// it needs, whoever listed their parents. Internal to the catalog.
//
// A directory's subdirectories come in walk order already, so they are
// queued together, as one run over its items: one push for a directory,
// not one for each subdirectory, and a heap of runs a few levels deep,
// where one of every directory queued would be a dozen. Every push and pop
// is made under the pool's lock, by every job: on many cores each level is
// a line of cache last written on another core.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "dirjob.h"

namespace tarnex {

class JobQueue {
   public:
    // Queues `d` by itself (the root, a job given back). Throws
    // std::bad_alloc.
    void push(Dir* d);
    // Queues the `count` subdirectories among the items of `d`, none of
    // them taken yet. Throws std::bad_alloc (then none is queued).
    void pushChildren(Dir& d, size_t count);
    // The first in walk order, taken; the queue is not empty.
    Dir* pop();
    // Takes `d` out, wherever it is queued.
    void remove(Dir& d);

    bool empty() const { return runs_.empty(); }
    size_t size() const { return size_; }
    // The first's place in walk order (Dir::order); the queue is not empty.
    const uint64_t* frontOrder() const { return runs_.front().order; }

    // The subdirectories of `parent` among its items [next, end) (all of them
    // queued), `head` first and not among them; or `head` alone.
    struct Run {
        uint64_t order[Dir::kOrderDepths / 4];  // the head's
        Dir* head;
        Dir* parent;  // null for a directory queued alone
        uint32_t next, end;
    };

   private:
    bool advance(Run& r);
    size_t queuedIn(const Run& r) const;
    // Room for one more run, so that taking a directory out of the middle
    // of a run (in two) never allocates.
    void roomForOneMore();

    std::vector<Run> runs_;
    size_t size_ = 0;  // directories queued
};

}  // namespace tarnex
