// Drives the catalog without Python, for builds the module cannot be: 32-bit
// targets, ThreadSanitizer. Each argument is one operation:
//   scan:PATH   prints "scan CODE COUNT TOTAL_HIGH TOTAL_LOW ALLOCS THREADS",
//               then one "SIZE NAME" line per record (names raw)
//   lines:PATH  prints "lines N"
//   find:NAME   prints "find SIZE"
//   quiet       later scans print "summary" in place of "scan", and no records
//   rss         prints "rss BYTES": the process's resident memory now
//   peak:PATH   scans PATH and prints "peak BYTES COUNT": how far the
//               resident memory's high-water mark rose over the scan, from
//               the resident memory before it, and the records it made
//   workers:N   runs every later scan with exactly N workers (-1: as chosen)
//   trace:PATH:FILE  scans PATH with its schedule traced, and writes the
//               trace to FILE as JSON lines: first the scan's (code, total,
//               setup, teardown, workers, window, in ns where times), then
//               one line per directory in walk order (see catalog/trace.h;
//               names raw, times in ns from the scan's start); prints
//               "trace CODE DIRS"
//   aslimit     every later scan sees a limit on address space, as under
//               prlimit --as, with none in force (the sanitizers' heap
//               cannot live under a real one): no worker starts, and names
//               are indexed as the walk goes
//   datalimit:B every later scan sees a limit of B bytes on data, with
//               none in force (as aslimit)
//   calloclimit:B  every later calloc of more than B bytes fails, as the
//               index's table may where a smaller one would not
//   indexed     prints "indexed LEAD FOUND": of the last scan's records, how
//               many from the first on are found with their size, and how
//               many in all
//   window:D:B  lists at most D directories and B bytes ahead of the walk
//               in every later scan (0: as chosen)
//   gate        checks the descriptor gate by itself, and prints "gate MOST
//               BACK OUT FORKED": the most of 16 threads ever inside it at
//               once; 1 if every place was free again after them; 1 if a
//               thread finding every place held for long went in without
//               one; 1 if a child forked while every place was held found
//               all of them free
//   queue       checks the pool's queue by itself on a made-up tree, and
//               prints "queue NAMES | SIZES": the directories in the
//               order they came out, and its sizes along the way
//   gated       prints "gated EVER NOW": 1 for EVER when the last scan let
//               only a few threads at a time open and close descriptors
//               (else 0), and NOW whether the gate is still on
//   gating:N    every later scan with workers lets only a few threads at a
//               time open and close once they have started (1), or has no
//               gate (0), or as it judges (-1)
//   batching:N  in every later scan with workers, a worker takes a few jobs
//               at once as the pool judges (-1), never (0), whenever any
//               is queued, the one the walk waits for too (1), or so and
//               gives back all but the first (2)
//   batches     prints "batches TAKEN GIVEN_BACK": how many times a worker
//               of the last scan took more than one job at once, and how
//               many jobs it gave back unstarted
//   ranges:N    every later scan reads the rest of a wide listing that is
//               in hash order (ext4's) in ranges of about N entries each
//               (0: as chosen)
//   ranges      prints "ranges READ UNDONE": how many such ranges workers
//               other than the directory's job have read, and how many
//               splits were undone, since the last time asked
//   window      prints "window PEAK_DIRS PEAK_BYTES END_DIRS END_BYTES": what
//               the last scan held listed ahead of its walk, at most and at its end
//   caller:PATH scans PATH and prints "caller CODE OPENS LISTINGS STATUSES":
//               the walk's system calls the calling thread made itself
//   probe:N:LEN looks up N made-up names of LEN bytes, prints "probe done"
//   key:K0:K1   hashes names with that key from now on (hex), as an attacker
//               who knew it would
//   solve:K0:K1:N:DIR  creates N empty files in DIR whose names' hashes
//               under that key share their top 12 bits, so that they all
//               start from the first slots of any table under 4096 * N slots
//   rekeys      prints "rekeys N": how often the index drew a new key
//   stored      prints "stored CHUNK OFFSET", the end of the name store
//   signals:PATH scans PATH with a timer signalling the process every
//               millisecond, and prints "signals N ELSEWHERE": how many
//               arrived, and how many of them on a thread other than main
//   faults:PATH scans PATH once for each allocation the scan makes (from
//               the heap or from the scan's own memory), failing that one, and prints "faults RUNS BAD" after a line for each
//               run that did not keep a prefix of the full catalog, or left
//               a descriptor open
//   stop:PATH[:STRIDE[:SLEEP]]
//               scans PATH once for each time the scan asks its interrupt
//               check (or every STRIDE-th time), saying stop that time,
//               after SLEEP microseconds, and prints "stop RUNS BAD CUT"
//               after a line for each run that did not end with -5 (or a
//               code the full scan gives) and a prefix of the full catalog
//               whose every name is found with its size, or left a
//               descriptor open or a thread running; CUT counts the runs
//               cut while the catalog was being indexed
// ALLOCS counts the blocks of names and index the scan allocated, THREADS
// the threads it started. Link with fs_hooks.cpp and
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=pthread_create,--wrap=getrlimit64 and the calls
// fs_hooks.cpp wraps, whose environment variables change what the file
// system seems to do (tests/native_driver.py builds it).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <algorithm>
#include <thread>
#include <memory>
#include <atomic>
#include <string>
#include <vector>

#include "catalog.h"
#include "fs_hooks.h"
#include "gate.h"
#include "hash.h"
#include "jobqueue.h"
#include "pool.h"
#include "scanmem.h"
#include "split.h"
#include "store.h"
#include "trace.h"

static unsigned long allocs, threads;
static long failAt = -1;  // the allocation to fail, counting from 1; -1 for none
static long counted;

// True when this allocation is the one to fail.
static bool failing() {
    return failAt > 0 && __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED) == failAt;
}

extern "C" void* __real_malloc(size_t);

// C++ allocations fail on demand too, but count only among the catalog's own
// calls to malloc and calloc, which hold its names and index.
void* operator new(size_t n) {
    void* p = failing() ? nullptr : __real_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return failing() ? nullptr : __real_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

static int entriesOf(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

static int openDescriptors() { return entriesOf("/proc/self/fd"); }

// Threads listed in /proc, waiting up to a second for `expected`: a joined
// thread may stay listed for a moment after it has been joined.
static int threadsSettled(int expected) {
    int n = entriesOf("/proc/self/task");
    for (int i = 0; i < 100 && n != expected; ++i) {
        usleep(10000);
        n = entriesOf("/proc/self/task");
    }
    return n;
}

static long checks, stopAt = -1;  // the check to say stop at, counting from 1

static long checkSleep;  // microseconds the check takes when it says stop, as a slow handler might

static int stopWhenTold() {
    if (++checks != stopAt) return 0;
    if (checkSleep > 0) usleep(static_cast<useconds_t>(checkSleep));
    return 1;
}

// `s` as a JSON string; bytes that are not ASCII are written as they are
// (a reader decodes them with surrogateescape).
static void jsonString(FILE* f, const std::string& s) {
    putc('"', f);
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            fprintf(f, "\\%c", c);
        else if (c < 0x20)
            fprintf(f, "\\u%04x", c);
        else
            putc(c, f);
    }
    putc('"', f);
}

static int writeTrace(const char* file, int code) {
    static const char* const reasons[] = {"none", "window full", "not started", "still running",
                                          "ran itself"};
    const tarnex::ScanTrace& t = tarnex::lastTrace;
    FILE* f = fopen(file, "w");
    if (!f) return -1;
    fprintf(f,
            "{\"code\": %d, \"total\": %lld, \"setup\": %lld, \"teardown\": %lld, "
            "\"workers\": %zu, \"window\": %zu, \"dirs\": %zu}\n",
            code, (long long)t.total, (long long)t.setup, (long long)t.teardown, t.workers,
            t.window, t.dirs.size());
    for (const tarnex::DirTrace& d : t.dirs) {
        fprintf(f, "{\"parent\": %ld, \"name\": ", d.parent);
        jsonString(f, d.name);
        fprintf(f,
                ", \"walk\": %ld, \"thread\": %d, \"tries\": %d, \"items\": %zu, "
                "\"queued\": %lld, \"start\": %lld, \"end\": %lld, \"job\": %lld, "
                "\"helped\": %lld, \"helpers\": %d, \"arrived\": %lld, \"resumed\": %lld, "
                "\"left\": %lld, \"reason\": \"%s\", \"own\": %lld, \"gap\": %lld}\n",
                d.walkOrder, d.thread, d.tries, d.items, (long long)d.queued, (long long)d.start,
                (long long)d.end, (long long)d.job, (long long)d.helped, d.helpers,
                (long long)d.arrived, (long long)d.resumed, (long long)d.left,
                reasons[static_cast<int>(d.reason)], (long long)d.own, (long long)d.gap);
    }
    return fclose(f);
}

// A field of /proc/self/status in bytes (it gives kB).
static long long statusBytes(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = atoll(line + n + 1);
    fclose(f);
    return kb * 1024;
}

static bool quiet;

static std::vector<std::string> names() {
    std::vector<std::string> out;
    size_t n = 0;
    fileStructure* r = getFiles(&n);
    for (size_t k = 0; k < n; ++k) out.emplace_back(r[k].name, r[k].length);
    return out;
}

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

void* __wrap_malloc(size_t n) {
    __atomic_add_fetch(&allocs, 1, __ATOMIC_RELAXED);
    return failing() ? nullptr : __real_malloc(n);
}
static size_t callocLimit;  // bytes; 0: none
void* __wrap_calloc(size_t n, size_t m) {
    __atomic_add_fetch(&allocs, 1, __ATOMIC_RELAXED);
    if (callocLimit && n > callocLimit / (m ? m : 1)) return nullptr;
    return failing() ? nullptr : __real_calloc(n, m);
}
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    int rc = __real_pthread_create(t, a, f, arg);
    if (rc == 0) __atomic_add_fetch(&threads, 1, __ATOMIC_RELAXED);  // workers start workers too
    return rc;
}

static bool addressLimit;
static unsigned long long dataLimit;
int __real_getrlimit64(int resource, struct rlimit* r);
int __wrap_getrlimit64(int resource, struct rlimit* r) {
    int rc = __real_getrlimit64(resource, r);
    if (rc == 0 && addressLimit && resource == RLIMIT_AS) r->rlim_cur = r->rlim_max = 1ull << 40;
    if (rc == 0 && dataLimit && resource == RLIMIT_DATA) r->rlim_cur = r->rlim_max = dataLimit;
    return rc;
}
}

// The descriptor gate turned on: 16 threads through it at once, and how
// many were ever inside together; whether every place is free again after
// them; whether a thread that finds every place held by others for long
// goes in without one; and whether a child forked meanwhile finds every
// place free (its gate starts over). The alarms end what would hang.
static bool takesEveryPlace() {
    using tarnex::DescriptorGate;
    static_assert(DescriptorGate::kAtOnce == 4, "a pass for each place");
    DescriptorGate& g = tarnex::descriptorGate;
    DescriptorGate::Pass p1(g), p2(g), p3(g), p4(g);
    return p1.holds() && p2.holds() && p3.holds() && p4.holds();
}

// The pool's queue by itself, on a made-up tree: a directory's
// subdirectories queued together come out in walk order among the others',
// and one taken out at the head of a run not on top, or out of the middle
// of a run, leaves the rest queued in order. Prints the order they came out
// in, and the sizes seen.
static void queueCheck() {
    using tarnex::Dir;
    using tarnex::Item;
    tarnex::ScanMemory memory;
    const tarnex::HashKey key{};
    auto file = [](Dir* parent) { parent->items.push_back(Item{Item::kFile, 0, 0, 0, {nullptr}}); };
    auto dir = [&](Dir* parent, const char* name, size_t items) {
        Dir* d = new (memory) Dir(parent, name, tarnex::HashStream(key));
        if (parent) {
            d->placeBelow(*parent, static_cast<uint32_t>(parent->items.size()));
            parent->items.push_back(Item{Item::kDir, 0, 0, 0, {d}});
        }
        d->items.reserve(memory, items);
        return d;
    };
    // root: a file, a, a file, b, c, d; a: a1, a file, a2
    Dir* root = dir(nullptr, "root", 6);
    file(root);
    Dir* a = dir(root, "a", 3);
    file(root);
    dir(root, "b", 0);
    Dir* c = dir(root, "c", 0);
    Dir* d = dir(root, "d", 0);
    dir(a, "a1", 0);
    file(a);
    Dir* a2 = dir(a, "a2", 0);
    tarnex::JobQueue q;
    std::string order, sizes;
    auto take = [&] { order += std::string(q.pop()->name) + " "; };
    auto size = [&] { sizes += std::to_string(q.size()) + " "; };
    q.push(root);
    take();
    q.pushChildren(*root, 4);
    size();
    take();
    q.pushChildren(*a, 2);
    size();
    q.remove(*c);   // in the middle of root's run, behind b
    q.remove(*a2);  // in the middle of a's run, behind a1
    size();
    q.remove(*d);  // at the head of a run not on top
    size();
    while (!q.empty()) take();
    size();
    printf("queue %s| %s\n", order.c_str(), sizes.c_str());
    delete root;
}

static void gateCheck() {
    using tarnex::DescriptorGate;
    tarnex::descriptorGate.turn(true);
    alarm(60);
    std::atomic<int> inside{0}, most{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                DescriptorGate::Pass pass(tarnex::descriptorGate);
                int now = ++inside, seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                if (i % 16 == 0) std::this_thread::yield();  // a holder that loses its core
                --inside;
            }
        });
    go = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
    const bool back = takesEveryPlace();
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    for (int t = 0; t < DescriptorGate::kAtOnce; ++t)
        threads.emplace_back([&] {
            DescriptorGate::Pass pass(tarnex::descriptorGate);
            ++held;
            while (!release) std::this_thread::yield();
        });
    while (held < DescriptorGate::kAtOnce) std::this_thread::yield();
    bool out;
    {
        DescriptorGate::Pass late(tarnex::descriptorGate);
        out = !late.holds();
    }
    pid_t child = fork();
    if (child == 0) {
        // Off, and every place free once it is turned on again.
        alarm(10);
        const bool off = !tarnex::descriptorGate.on();
        tarnex::descriptorGate.turn(true);
        _exit(off && takesEveryPlace() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    release = true;
    for (std::thread& t : threads) t.join();
    tarnex::descriptorGate.turn(false);
    alarm(0);
    printf("gate %d %d %d %d\n", most.load(), back, out,
           WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0);
}

static volatile sig_atomic_t signalsSeen, signalsElsewhere;

static void onTimer(int) {
    ++signalsSeen;
    if (syscall(SYS_gettid) != getpid()) ++signalsElsewhere;
}

int main(int argc, char** argv) {
    readFsHooks();
    tarnex::setScanAllocationCheckForTesting(failing);
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        if (strncmp(op, "scan:", 5) == 0) {
            allocs = threads = 0;
            int code = populateData(op + 5);
            unsigned long a = allocs, t = threads;
            unsigned long long high = 0, low = getTotalBytes(&high);
            size_t n = 0;
            fileStructure* r = getFiles(&n);
            printf("%s %d %zu %llu %llu %lu %lu\n", quiet ? "summary" : "scan", code, n, high, low,
                   a, t);
            for (size_t k = 0; k < n && !quiet; ++k) {
                printf("%lld ", r[k].size);
                fwrite(r[k].name, 1, r[k].length, stdout);
                putchar('\n');
            }
        } else if (strncmp(op, "signals:", 8) == 0) {
            struct sigaction sa = {};
            sa.sa_handler = onTimer;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGALRM, &sa, nullptr);
            itimerval every = {{0, 1000}, {0, 1000}}, off = {};
            setitimer(ITIMER_REAL, &every, nullptr);
            populateData(op + 8);
            setitimer(ITIMER_REAL, &off, nullptr);
            printf("signals %d %d\n", static_cast<int>(signalsSeen),
                   static_cast<int>(signalsElsewhere));
        } else if (strncmp(op, "lines:", 6) == 0) {
            printf("lines %lld\n", lineCount(op + 6));
        } else if (strncmp(op, "probe:", 6) == 0) {
            long n = strtol(op + 6, nullptr, 10);
            std::string q(strtoul(strchr(op + 6, ':') + 1, nullptr, 10), 'q');
            for (long k = 0; k < n; ++k) {
                snprintf(&q[0], 9, "%08lx", k);
                q[8] = 'q';
                searchFile(q.c_str());
            }
            printf("probe done\n");
        } else if (strncmp(op, "faults:", 7) == 0) {
            const char* path = op + 7;
            int code = populateData(path);
            std::vector<std::string> full = names();
            int fds = openDescriptors();
            long runs = 0, bad = 0;
            for (long n = 1;; ++n) {
                counted = 0;
                failAt = n;
                int rc = populateData(path);
                failAt = -1;
                ++runs;
                std::vector<std::string> got = names();
                bool prefix = got.size() <= full.size() &&
                              std::equal(got.begin(), got.end(), full.begin());
                bool ok = prefix && (rc == -4 || (rc == code && got.size() == full.size())) &&
                          openDescriptors() == fds;
                if (!ok) {
                    ++bad;
                    printf("fault %ld: code %d, %zu of %zu records%s, %d descriptors of %d\n", n,
                           rc, got.size(), full.size(), prefix ? "" : " (not a prefix)",
                           openDescriptors(), fds);
                }
                if (counted < n) break;  // this run made fewer allocations: all were tried
            }
            printf("faults %ld %ld\n", runs, bad);
        } else if (strncmp(op, "key:", 4) == 0) {
            char* end;
            uint64_t k0 = strtoull(op + 4, &end, 16), k1 = strtoull(end + 1, nullptr, 16);
            fileMap.setKeyForTesting(tarnex::HashKey{k0, k1});
        } else if (strncmp(op, "solve:", 6) == 0) {
            char* end;
            tarnex::HashKey key{strtoull(op + 6, &end, 16), 0};
            key.k1 = strtoull(end + 1, &end, 16);
            long n = strtol(end + 1, &end, 10);
            int dir = open(end + 1, O_RDONLY | O_DIRECTORY);
            if (dir < 0) return 3;
            static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            uint64_t state = 88172645463325252ull;
            char name[17] = {};
            for (long made = 0; made < n;) {
                for (int k = 0; k < 16; ++k) {
                    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                    name[k] = alphabet[state % 36];
                }
                if (tarnex::hashName(name, 16, key) >> 52 != 0) continue;
                int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd >= 0) close(fd), ++made;
            }
            close(dir);
        } else if (strcmp(op, "rekeys") == 0) {
            printf("rekeys %u\n", fileMap.rekeys());
        } else if (strcmp(op, "stored") == 0) {
            tarnex::NameArena::Position p = fileMap.names().end();
            printf("stored %zu %zu\n", p.chunk, p.offset);
        } else if (strncmp(op, "stop:", 5) == 0) {
            std::string arg(op + 5);
            long stride = 1;
            size_t colon = arg.find(':');
            if (colon != std::string::npos) {
                stride = strtol(arg.c_str() + colon + 1, nullptr, 10);
                const char* rest = strchr(arg.c_str() + colon + 1, ':');
                checkSleep = rest ? strtol(rest + 1, nullptr, 10) : 0;
                arg.resize(colon);
            }
            const char* path = arg.c_str();
            setInterruptCheck(stopWhenTold);
            // The walk asks at each of its points, beside workers too.
            tarnex::setBodyAsksForTesting(true);
            int code = populateData(path);
            std::vector<std::string> full = names();
            int fds = openDescriptors(), tasks = entriesOf("/proc/self/task");
            long runs = 0, bad = 0, cut = 0;
            for (long n = 1;; n += stride) {
                checks = 0;
                stopAt = n;
                int rc = populateData(path);
                stopAt = -1;
                ++runs;
                std::vector<std::string> got = names();
                bool prefix = got.size() <= full.size() &&
                              std::equal(got.begin(), got.end(), full.begin());
                size_t count = 0;
                fileStructure* r = getFiles(&count);
                bool found = true;
                for (size_t k = 0; k < count; ++k) found = found && searchFile(r[k].name) == r[k].size;
                bool ok = prefix && found &&
                          (rc == -5 || (rc == code && got.size() == full.size())) &&
                          openDescriptors() == fds && threadsSettled(tasks) == tasks;
                // Indexing stops only every 4,096 records.
                cut += rc == -5 && !got.empty() && got.size() % 4096 == 0;
                if (!ok) {
                    ++bad;
                    printf("stop %ld: code %d, %zu of %zu records%s%s, %d descriptors of %d, "
                           "%d threads of %d\n",
                           n, rc, got.size(), full.size(), prefix ? "" : " (not a prefix)",
                           found ? "" : " (not all found)", openDescriptors(), fds,
                           entriesOf("/proc/self/task"), tasks);
                }
                if (checks < n) break;  // this run asked fewer times: every one was tried
            }
            setInterruptCheck(nullptr);
            tarnex::setBodyAsksForTesting(false);
            printf("stop %ld %ld %ld\n", runs, bad, cut);
        } else if (strncmp(op, "caller:", 7) == 0) {
            countCallerCalls(true);
            int code = populateData(op + 7);
            countCallerCalls(false);
            long opens, listings, statuses;
            callerCalls(&opens, &listings, &statuses);
            printf("caller %d %ld %ld %ld\n", code, opens, listings, statuses);
        } else if (strncmp(op, "trace:", 6) == 0) {
            std::string arg(op + 6);
            size_t colon = arg.rfind(':');
            if (colon == std::string::npos) return 2;
            std::string file = arg.substr(colon + 1);
            arg.resize(colon);
            tarnex::setTraceForTesting(true);
            int code = populateData(arg.c_str());
            tarnex::setTraceForTesting(false);
            if (writeTrace(file.c_str(), code) != 0) return 3;
            printf("trace %d %zu\n", code, tarnex::lastTrace.dirs.size());
        } else if (strncmp(op, "workers:", 8) == 0) {
            tarnex::setWorkersForTesting(atoi(op + 8));
        } else if (strcmp(op, "aslimit") == 0) {
            addressLimit = true;
        } else if (strncmp(op, "datalimit:", 10) == 0) {
            dataLimit = strtoull(op + 10, nullptr, 10);
        } else if (strncmp(op, "calloclimit:", 12) == 0) {
            callocLimit = strtoull(op + 12, nullptr, 10);
        } else if (strcmp(op, "indexed") == 0) {
            size_t n = 0, lead = 0, found = 0;
            fileStructure* r = getFiles(&n);
            for (size_t k = 0; k < n; ++k) {
                std::string name(r[k].name, r[k].length);
                bool hit = searchFile(name.c_str()) == r[k].size;
                found += hit;
                if (hit && lead == k) ++lead;
            }
            printf("indexed %zu %zu\n", lead, found);
        } else if (strcmp(op, "gate") == 0) {
            gateCheck();
        } else if (strcmp(op, "queue") == 0) {
            queueCheck();
        } else if (strcmp(op, "gated") == 0) {
            printf("gated %d %d\n", tarnex::lastScanGated ? 1 : 0,
                   tarnex::descriptorGate.on() ? 1 : 0);
        } else if (strncmp(op, "gating:", 7) == 0) {
            tarnex::setGatingForTesting(atoi(op + 7));
        } else if (strncmp(op, "batching:", 9) == 0) {
            tarnex::setBatchingForTesting(atoi(op + 9));
        } else if (strcmp(op, "batches") == 0) {
            const tarnex::BatchUse& b = tarnex::lastBatches;
            printf("batches %zu %zu\n", b.batches, b.givenBack);
        } else if (strncmp(op, "ranges:", 7) == 0) {
            tarnex::setRangeEntriesForTesting(strtoull(op + 7, nullptr, 10));
        } else if (strcmp(op, "ranges") == 0) {
            printf("ranges %zu %zu\n", tarnex::rangesReadByHelpers.exchange(0),
                   tarnex::splitsUndone.exchange(0));
        } else if (strcmp(op, "window") == 0) {
            const tarnex::WindowUse& w = tarnex::lastWindow;
            printf("window %zu %zu %zu %zu\n", w.peakDirs, w.peakBytes, w.endDirs, w.endBytes);
        } else if (strncmp(op, "window:", 7) == 0) {
            char* end;
            size_t dirs = strtoull(op + 7, &end, 10);
            tarnex::setWindowForTesting(dirs, strtoull(end + 1, nullptr, 10));
        } else if (strcmp(op, "quiet") == 0) {
            quiet = true;
        } else if (strcmp(op, "rss") == 0) {
            printf("rss %lld\n", statusBytes("VmRSS"));
        } else if (strncmp(op, "peak:", 5) == 0) {
            // The high-water mark set back to the resident memory now, so
            // that memory freed before the scan cannot hide part of its growth.
            if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
                fputs("5", f);
                fclose(f);
            }
            long long before = statusBytes("VmRSS");
            populateData(op + 5);
            size_t n = 0;
            getFiles(&n);
            printf("peak %lld %zu\n", statusBytes("VmHWM") - before, n);
        } else if (strncmp(op, "find:", 5) == 0) {
            printf("find %lld\n", searchFile(op + 5));
        } else {
            fprintf(stderr, "unknown operation %s\n", op);
            return 2;
        }
    }
    return 0;
}
