#include "threads.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "catalog.h"
#include "interrupt.h"

namespace tarnex {
namespace {

// Often enough that a signal stops the call within a few milliseconds of
// its handler's turn; a wake-up costs the calling thread a few
// microseconds.
constexpr auto kCheckGap = std::chrono::milliseconds(1);

bool bodyAsks = false;

struct Checked {
    void (*body)(void*);
    void* arg;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

thread_local Checked* running = nullptr;  // on a body's thread, its own
std::atomic<bool> bodyEnding{false};      // of the body running now (one at a time)

void* runChecked(void* p) {
    Checked& c = *static_cast<Checked*>(p);
    running = &c;
    if (bodyAsks) askChecksHere();
    c.body(c.arg);
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.done = true;
    }
    c.cv.notify_one();
    return nullptr;
}

// Joins the thread however the caller leaves: even ended by the interpreter
// in the check (at exit), it may not leave the thread running.
struct Joined {
    Thread thread;
    bool finished = false;
    ~Joined() {
        if (!finished) stopWorkers();
        joinThread(thread);
    }
};

constexpr size_t kStack = 256 * 1024;

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A stack and, below it, a page that nothing may touch: a thread that
// overran its stack faults there rather than write over another mapping.
void* mapStack() {
    const size_t guard = pageSize();
    void* m = mmap(nullptr, guard + kStack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (mprotect(m, guard, PROT_NONE) != 0) {
        munmap(m, guard + kStack);
        return nullptr;
    }
    return m;
}

void unmapStack(void* m) { munmap(m, pageSize() + kStack); }

bool create(pthread_t* id, void* (*body)(void*), void* arg, void* stack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool sized = true;
    if (stack)
        sized = pthread_attr_setstack(&attr, static_cast<char*>(stack) + pageSize(), kStack) == 0;
    else
        pthread_attr_setstacksize(&attr, kStack);  // (refused, the default stack does)
    const bool started = sized && pthread_create(id, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// On a stack of our own where the C library takes one (a sanitizer's may
// not: it wants larger ones), else on one of its own.
bool start(void* (*body)(void*), void* arg, Thread& t) {
    t.stack = mapStack();
    if (t.stack && create(&t.id, body, arg, t.stack)) return true;
    if (t.stack) unmapStack(t.stack);
    t.stack = nullptr;
    return create(&t.id, body, arg, nullptr);
}

}  // namespace

void startThreads(size_t n, void* (*body)(void*), void* arg, std::vector<Thread>& threads) {
    try {
        threads.reserve(threads.size() + n);
    } catch (const std::bad_alloc&) {
        return;
    }
    // A thread starts with its creator's signal mask: with every signal
    // blocked while they start, signals sent to the process reach the
    // calling thread alone, which is the one that can act on them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (size_t i = 0; i < n; ++i) {
        Thread t{};
        if (!start(body, arg, t)) break;
        threads.push_back(t);  // reserved: cannot throw
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void joinThread(const Thread& t) {
    pthread_join(t.id, nullptr);
    if (t.stack) unmapStack(t.stack);
}

bool runChecking(void (*body)(void*), void* arg) {
    Checked c{body, arg, {}, {}, false};
    bodyEnding.store(false, std::memory_order_relaxed);
    std::vector<Thread> started;
    startThreads(1, &runChecked, &c, started);
    if (started.empty()) return false;
    Joined joined{started[0]};
    std::unique_lock<std::mutex> lock(c.mu);
    bool stop = bodyAsks, told = false;
    while (!c.done) {
        if (stop) {
            c.cv.wait(lock);
            continue;
        }
        if (c.cv.wait_for(lock, kCheckGap, [&] {
                return c.done || (!told && bodyEnding.load(std::memory_order_relaxed));
            })) {
            if (c.done) break;
            told = true;
        }
        lock.unlock();
        stop = stopRequestedWaiting();
        lock.lock();
    }
    joined.finished = true;
    return true;
}

void endingSoon() {
    Checked* c = running;
    if (!c) return;
    {
        // Under the lock, or the calling thread could miss it between its
        // look and its wait.
        std::lock_guard<std::mutex> lock(c->mu);
        bodyEnding.store(true, std::memory_order_relaxed);
    }
    c->cv.notify_one();
}

void setBodyAsksForTesting(bool on) { bodyAsks = on; }

bool memoryLimited() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
    // A limit on data counts private mappings (threads' stacks, the index's
    // table) as well as the heap. Batch systems often set one as large as
    // the machine's memory or more: memory runs out there no sooner than
    // without it, and the scan is not to lose its workers for it.
    if (getrlimit(RLIMIT_DATA, &limit) != 0) return true;
    if (limit.rlim_cur == RLIM_INFINITY) return false;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    return pages <= 0 || pageSize <= 0 ||
           limit.rlim_cur / static_cast<unsigned long>(pageSize) <
               static_cast<unsigned long>(pages);
}

// Under a limit on memory, threads' stacks would compete with the catalog
// for it, and where a scan runs out would depend on how many threads
// happened to start: a scan short of memory must keep more records, never
// fewer, the more room it has. And a worker whose thread-local data cannot
// be had takes the whole process down: glibc has no way to fail there but
// to abort.
size_t usableCores() {
    if (memoryLimited()) return 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<size_t>(std::max(CPU_COUNT(&set), 0));
}

double monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double threadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec t;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long voluntarySwitches() {
    struct rusage use;
    if (getrusage(RUSAGE_THREAD, &use) != 0) return 0;
    return use.ru_nvcsw;
}

}  // namespace tarnex

extern "C" int scanEnding(void) { return tarnex::bodyEnding.load(std::memory_order_relaxed); }
