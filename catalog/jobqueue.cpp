#include "jobqueue.h"

#include <string.h>

#include <algorithm>

namespace tarnex {
namespace {

// Whether `a` comes before `b` in walk order, as the tree tells it: a
// directory before what is below it, and siblings in listing order.
bool treeWalksBefore(const Dir* a, const Dir* b) {
    if (a == b) return false;
    while (a->depth > b->depth)
        if ((a = a->parent) == b) return false;
    while (b->depth > a->depth)
        if ((b = b->parent) == a) return true;
    while (a->parent != b->parent) {
        a = a->parent;
        b = b->parent;
    }
    return a->index < b->index;
}

// The keys kept beside each run's head tell, mostly; only where they are
// equal is the tree asked.
bool later(const JobQueue::Run& a, const JobQueue::Run& b) {
    if (int c = compareOrder(a.order, b.order)) return c > 0;
    return treeWalksBefore(b.head, a.head);
}

void setHead(JobQueue::Run& r, Dir* d) {
    r.head = d;
    memcpy(r.order, d->order, sizeof r.order);
}

}  // namespace

void JobQueue::roomForOneMore() {
    if (runs_.capacity() < runs_.size() + 2) runs_.reserve(2 * runs_.size() + 8);
}

// The run's next subdirectory becomes its head; false where none is left.
// (Items after a run's head are read only while queued: the walk writes
// an item's child once it has taken it.)
bool JobQueue::advance(Run& r) {
    if (!r.parent) return false;
    const auto& items = r.parent->items;
    while (r.next < r.end) {
        const Item& it = items[r.next++];
        if (it.kind == Item::kDir) {
            setHead(r, it.child);
            return true;
        }
    }
    return false;
}

// How many directories `r` holds.
size_t JobQueue::queuedIn(const Run& r) const {
    size_t n = 1;
    if (r.parent)
        for (uint32_t j = r.next; j < r.end; ++j) n += r.parent->items[j].kind == Item::kDir;
    return n;
}

void JobQueue::push(Dir* d) {
    roomForOneMore();
    Run r;
    setHead(r, d);
    r.parent = nullptr;
    r.next = r.end = 0;
    runs_.push_back(r);
    std::push_heap(runs_.begin(), runs_.end(), later);
    ++size_;
}

void JobQueue::pushChildren(Dir& d, size_t count) {
    if (!count) return;
    roomForOneMore();
    Run r;
    r.parent = &d;
    r.next = 0;
    r.end = static_cast<uint32_t>(d.items.size());
    if (!advance(r)) return;
    runs_.push_back(r);
    std::push_heap(runs_.begin(), runs_.end(), later);
    size_ += count;
}

Dir* JobQueue::pop() {
    Dir* d = runs_.front().head;
    --size_;
    std::pop_heap(runs_.begin(), runs_.end(), later);
    if (advance(runs_.back()))
        std::push_heap(runs_.begin(), runs_.end(), later);
    else
        runs_.pop_back();
    return d;
}

void JobQueue::remove(Dir& d) {
    if (!runs_.empty() && runs_.front().head == &d) {
        pop();
        return;
    }
    // At the head of a run (where the walk's directory mostly is), before
    // looking inside any.
    for (Run& r : runs_) {
        if (r.head != &d) continue;
        if (!advance(r)) {
            r = runs_.back();
            runs_.pop_back();
        }
        --size_;
        std::make_heap(runs_.begin(), runs_.end(), later);
        return;
    }
    for (Run& r : runs_) {
        if (!r.parent) continue;
        const auto& items = r.parent->items;
        for (uint32_t j = r.next; j < r.end; ++j) {
            if (items[j].kind != Item::kDir || items[j].child != &d) continue;
            // In the middle of the run: the run stops before it, and what
            // follows it is a run of its own, where there is room for it
            // (else they are left to run once the walk waits for them).
            Run rest = r;
            rest.next = j + 1;
            r.end = j;
            --size_;
            if (advance(rest)) {
                if (runs_.size() < runs_.capacity())
                    runs_.push_back(rest);
                else
                    size_ -= queuedIn(rest);
            }
            std::make_heap(runs_.begin(), runs_.end(), later);
            return;
        }
    }
}

}  // namespace tarnex
