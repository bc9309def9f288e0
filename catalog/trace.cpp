#include "trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "dirjob.h"

namespace tarnex {

ScanTrace lastTrace;

namespace trace {
namespace {

bool wanted = false;

struct Event {
    enum Kind : uint8_t { kQueued, kJob, kHelp, kArrived, kResumed, kLeft, kWalkEnd };
    Kind kind;
    WaitReason reason;
    uint32_t id;
    uint32_t parent;  // kQueued: the parent's id (0: none)
    size_t count;     // kQueued: index of the name in the log's names; kJob: items
    int64_t t0, t1;
};

struct Log {
    int thread;
    std::vector<Event> events;
    std::vector<std::string> names;
};

// Written by the calling thread before the workers start and after they are
// joined; only read while they run.
std::chrono::steady_clock::time_point origin;
unsigned scanNumber = 0;
std::mutex logsLock;  // taken once per thread and scan
std::vector<std::unique_ptr<Log>> logs;
std::atomic<uint32_t> lastId{0};

thread_local Log* mine = nullptr;
thread_local unsigned mineFor = 0;  // the scan `mine` belongs to
thread_local int threadIndex = -1;  // the calling thread's; workers have theirs
std::atomic<int> workersSeen{0};

Log& log() {
    if (!mine || mineFor != scanNumber) {
        std::unique_ptr<Log> l(new Log{threadIndex, {}, {}});
        l->events.reserve(4096);
        std::lock_guard<std::mutex> lock(logsLock);
        logs.push_back(std::move(l));
        mine = logs.back().get();
        mineFor = scanNumber;
    }
    return *mine;
}

void add(Event::Kind kind, uint32_t id, int64_t t0, int64_t t1, size_t count = 0,
         WaitReason why = WaitReason::kNone) {
    log().events.push_back(Event{kind, why, id, 0, count, t0, t1});
}

// The calling thread's walk, replayed from its events: its own time on each
// directory (while on top of its stack) and its gaps.
void replayWalk(const Log& caller, std::vector<DirTrace>& byId, std::vector<uint32_t>& order,
                int64_t& walkEnd) {
    std::vector<uint32_t> stack;
    int64_t since = 0;
    uint32_t last = 0;  // the directory the walk went on with most recently
    auto onTop = [&](int64_t t) {
        if (!stack.empty()) byId[stack.back() - 1].own += t - since;
        since = t;
    };
    auto gapTo = [&](int64_t t) {
        if (last) byId[last - 1].gap = t - byId[last - 1].resumed;
    };
    for (const Event& e : caller.events) {
        DirTrace* d = e.id ? &byId[e.id - 1] : nullptr;
        switch (e.kind) {
            case Event::kArrived:
                onTop(e.t0);
                gapTo(e.t0);
                d->arrived = e.t0;
                d->reason = e.reason;
                d->walkOrder = static_cast<long>(order.size());
                order.push_back(e.id);
                break;
            case Event::kResumed:
                d->resumed = e.t0;
                since = e.t0;
                last = e.id;
                stack.push_back(e.id);
                break;
            case Event::kLeft:
                onTop(e.t0);
                d->left = e.t0;
                if (!stack.empty() && stack.back() == e.id) stack.pop_back();
                break;
            case Event::kWalkEnd:
                onTop(e.t0);
                gapTo(e.t0);
                for (uint32_t id : stack) byId[id - 1].left = e.t0;
                stack.clear();
                last = 0;
                walkEnd = e.t0;
                break;
            default:
                break;
        }
    }
}

}  // namespace

bool active = false;

int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                origin)
        .count();
}

void begin() {
    active = wanted;
    if (!active) return;
    logs.clear();
    ++scanNumber;
    lastId = 0;
    workersSeen = 0;
    origin = std::chrono::steady_clock::now();
}

void queued(Dir& d) {
    Log& l = log();
    d.traceId = ++lastId;
    l.names.emplace_back(d.name);
    l.events.push_back(Event{Event::kQueued, WaitReason::kNone, d.traceId,
                             d.parent ? d.parent->traceId : 0, l.names.size() - 1, now(), 0});
}

void workerStarted() { threadIndex = workersSeen++; }

void job(const Dir& d, int64_t start) { add(Event::kJob, d.traceId, start, now(), d.items.size()); }

void helped(uint32_t id, int64_t start) { add(Event::kHelp, id, start, now()); }

void arrived(const Dir& d, int64_t at, WaitReason why) {
    add(Event::kArrived, d.traceId, at, 0, 0, why);
}

void resumed(const Dir& d) { add(Event::kResumed, d.traceId, now(), 0); }

void left(const Dir& d) { add(Event::kLeft, d.traceId, now(), 0); }

void walkEnded() { add(Event::kWalkEnd, 0, now(), 0); }

void finish(size_t workers, size_t window) {
    if (!active) return;
    active = false;
    ScanTrace t;
    t.total = now();
    t.workers = workers;
    t.window = window;
    std::vector<DirTrace> byId(lastId.load());
    const Log* caller = nullptr;
    for (const auto& l : logs) {
        // The walk's: with workers it runs on a thread of its own, which
        // has no worker's index either.
        if (l->thread == -1 && !caller &&
            std::any_of(l->events.begin(), l->events.end(),
                        [](const Event& e) { return e.kind == Event::kArrived; }))
            caller = l.get();
        for (const Event& e : l->events) {
            if (!e.id) continue;
            DirTrace& d = byId[e.id - 1];
            switch (e.kind) {
                case Event::kQueued:
                    d.parent = static_cast<long>(e.parent) - 1;
                    d.name = l->names[e.count];
                    d.queued = e.t0;
                    break;
                case Event::kJob:
                    d.thread = l->thread;
                    ++d.tries;
                    d.job += e.t1 - e.t0;
                    if (e.t1 >= d.end) {
                        d.start = e.t0;
                        d.end = e.t1;
                        d.items = e.count;
                    }
                    break;
                case Event::kHelp:
                    d.helped += e.t1 - e.t0;
                    ++d.helpers;
                    break;
                default:
                    break;
            }
        }
    }
    // A parent is queued before its subdirectories, so has the smaller id.
    for (DirTrace& d : byId)
        if (d.parent >= 0 && !byId[d.parent].name.empty())
            d.name = byId[d.parent].name + "/" + d.name;
    std::vector<uint32_t> order;
    int64_t walkEnd = t.total;
    if (caller) replayWalk(*caller, byId, order, walkEnd);
    if (!byId.empty()) t.setup = byId[0].arrived;
    t.teardown = t.total - walkEnd;
    // In walk order, then those the walk never came to.
    std::vector<long> index(byId.size(), -1);
    long next = 0;
    for (uint32_t id : order) index[id - 1] = next++;
    for (long& i : index)
        if (i < 0) i = next++;
    t.dirs.resize(byId.size());
    for (size_t i = 0; i < byId.size(); ++i) {
        DirTrace& d = byId[i];
        if (d.parent >= 0) d.parent = index[d.parent];
        t.dirs[index[i]] = std::move(d);
    }
    logs.clear();
    lastTrace = std::move(t);
}

}  // namespace trace

void setTraceForTesting(bool on) { trace::wanted = on; }

}  // namespace tarnex
