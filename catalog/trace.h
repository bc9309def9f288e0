// A record of one scan's schedule, for the tests and the benchmark only:
// when each directory's job ran and on which thread, how long the walk
// waited for it and why, and the walk's own time. Internal to the catalog.
//
// Off, every call below is one test of a flag that does not change during
// a scan. On, each thread appends to a log of its own (no lock, no shared
// line of cache), and the logs are merged once the workers are joined.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tarnex {

struct Dir;

// Why the walk waited for a directory's job, as things stood when it began
// to wait.
enum class WaitReason : uint8_t {
    kNone,          // the job was done when the walk got there
    kWindowFull,    // queued, and the window full: no worker would take it but for the walk
    kNotStarted,    // queued, the window not full: every worker busy elsewhere
    kStillRunning,  // a worker had it in hand
    kRanItself,     // no workers: the walk ran it
};

struct DirTrace {
    long parent = -1;     // trace index of its parent; -1 for the root
    std::string name;     // below the root, with no trailing slash ("" for the root)
    long walkOrder = -1;  // position in walk order; -1 if the walk never got there
    int thread = -2;      // whose job it was: a worker's index, -1 the calling thread, -2 none
    int tries = 0;        // jobs run (more than one where one gave its directory back)
    size_t items = 0;     // files, links and subdirectories its job found
    int64_t queued = 0;   // ns from the scan's start: queued by its parent's job (the root: 0)
    int64_t start = 0;    // of its last job
    int64_t end = 0;      // the job done
    int64_t job = 0;      // ns, every try's
    int64_t helped = 0;   // ns other workers spent measuring its entries (wide.h)
    int helpers = 0;      // such turns of help
    int64_t arrived = 0;  // the walk came to it (entered Pool::enter)
    int64_t resumed = 0;  // and went on with its items
    int64_t left = 0;     // the walk done with its items and its subdirectories
    WaitReason reason = WaitReason::kNone;
    // The walk's time with this directory on top of its stack: its items,
    // not its subdirectories, nor any wait.
    int64_t own = 0;
    // The walk's time from going on with this directory's items to needing
    // the next directory in walk order: the serial chain of the walk is
    // each directory's job, then this.
    int64_t gap = 0;
};

// One scan's trace: its directories in walk order (those the walk never
// got to last), and the calling thread's time before and after the walk.
struct ScanTrace {
    std::vector<DirTrace> dirs;
    int64_t total = 0;     // ns, the whole scan
    int64_t setup = 0;     // before the walk came to the root (the workers started)
    int64_t teardown = 0;  // after the walk (the workers stopped and joined)
    size_t workers = 0, window = 0;
};

// Tests only: trace every later scan.
void setTraceForTesting(bool on);
// Tests only: the last traced scan.
extern ScanTrace lastTrace;

namespace trace {

extern bool active;  // this scan is traced: set before its workers start
inline bool on() { return __builtin_expect(active, false); }

// The calling thread, around the whole scan.
void begin();
void finish(size_t workers, size_t window);

// Under the pool's lock: `d` queued, with its trace id given now.
void queued(Dir& d);
// On a worker, once at its start.
void workerStarted();
int64_t now();
// A job of `d` that ran from `start` to now.
void job(const Dir& d, int64_t start);
// A worker's turn of help with the entries of the job of trace id `id`.
void helped(uint32_t id, int64_t start);
// The walk: came to `d`, waited for it as `why` says, went on with it, done with it.
void arrived(const Dir& d, int64_t at, WaitReason why);
void resumed(const Dir& d);
void left(const Dir& d);
void walkEnded();

}  // namespace trace
}  // namespace tarnex
