#include "calls.h"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "catalog.h"

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Held for the length of every call: the catalog has no lock of its own.
// Never destroyed: at exit a daemon thread may still wait for it, and with
// some C++ runtimes (libc++, whose timed_mutex has a condition variable in
// it) destroying it waits for every waiter, for ever.
std::timed_mutex& moduleLock = *new std::timed_mutex;
// The thread holding it (0: none), to tell a call made from inside another
// on the same thread, which would otherwise wait for itself for ever.
std::atomic<unsigned long> owner{0};
const char* running = nullptr;  // the call holding it; read by its own thread only

// Python checks signals only on the main thread; a call from another thread
// waiting for the lock there has nothing to ask, and just waits.
constexpr auto kWaitStep = milliseconds(5);

// Once the interpreter begins finalizing, a thread other than the main one
// that asks for the GIL is ended there and then (pthread_exit), unwinding
// through whatever frames it is in: the catalog's, mid-walk with its workers
// running, and destructors of Python objects that run without the GIL. So
// at exit, in an atexit handler (the last moment the interpreter is whole),
// the long call of such a thread is told to stop and waited for, and from
// then on the module's lock stays with the main thread: no other thread
// starts a call, or takes the GIL back from one. Written under the GIL.
std::atomic<bool> exiting{false};  // read by the interrupt check, without the GIL
bool closedForExit = false;
// How long exit waits for a call that does not stop (a system call on a
// network mount that does not answer): past that, exit goes on regardless.
constexpr auto kExitWait = std::chrono::seconds(2);

// A long call's GIL-free stretch: what the interrupt check needs.
struct LongCall {
    PyThreadState* thread = nullptr;
    PyObject* progress = nullptr;
    bool mainThread = false;
    bool stopped = false;
    bool forExit = false;  // stopped because the interpreter is exiting
    bool waiting = false;  // asked by waitingCheck: the calling thread only waits
    bool held = false;     // the GIL, kept between checks
    bool wasHeld = false;  // kept as the walk ended: once a call
    Clock::time_point nextSignals, nextProgress, heldSince;
    Clock::duration holdFor{};     // from heldSince
    Clock::time_point refreshed;   // last let go and taken back at once
    Clock::duration holdBeside{};  // how long it is kept beside a busy thread
};
LongCall longCall;  // the lock holder's, while it runs without the GIL

// Taking the GIL back costs nothing when no other thread wants it, but as
// much as the interpreter's switch interval (5 ms by default) when one is
// busy in Python: where the calling thread does the call's work, the gap
// between takes grows with that wait, keeping it to about a tenth of the
// call's time, and stays short enough for a signal to stop the call well
// within a tenth of a second. Where it only waits, its waits cost the call
// nothing, and beside a busy thread it takes the GIL at every check.
constexpr auto kMinSignalGap = milliseconds(5);
constexpr auto kMaxSignalGap = milliseconds(50);
constexpr int kWaitShare = 10;
constexpr auto kProgressGap = milliseconds(100);
// Taken back as the walk ends, the GIL is kept while the call's last steps
// run (the index, mostly: a few milliseconds), and let go again if they
// take longer than this: other threads are not to wait long on a call that
// holds it doing nothing.
constexpr auto kMaxHold = milliseconds(5);
// A take of the GIL that waited this long was held up by another thread.
constexpr auto kContended = milliseconds(1);
// Won beside such a thread, the GIL is kept by a thread that only waits for
// two switch intervals (10 ms at most), then let go and asked for again at
// once: the other thread has it a third of the time, and one that wakes to
// tick waits less than the hold and an interval. The walk's end then finds
// it held two times in three, rather than up to an interval away. While
// kept, it is let go and taken back every kRefresh: to the thread waiting
// for it, the GIL changed hands, and it waits a whole interval more before
// it asks for it. (Asked for, the GIL would be given up at the first line
// of Python after the call, for an interval.) With an interval too short to
// refresh it in, it is not kept.
constexpr auto kHoldBeside = milliseconds(10);
constexpr auto kRefresh = microseconds(1500);

// The interpreter's switch interval, or zero where it cannot be had.
Clock::duration switchInterval() {
    PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
    PyObject* got = get ? PyObject_CallNoArgs(get) : nullptr;
    const double seconds = got ? PyFloat_AsDouble(got) : -1;
    Py_XDECREF(got);
    if (seconds < 0 || PyErr_Occurred()) {
        PyErr_Clear();
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::duration holdBeside(Clock::duration interval) {
    if (interval < 3 * kRefresh) return Clock::duration::zero();
    return std::min<Clock::duration>(kHoldBeside, 2 * interval);
}

// Off the main thread, once the interpreter is exiting, the GIL is not to
// be asked for again until the call has returned (see `exiting`).
bool mayNotAsk(const LongCall& c) {
    return !c.mainThread && (exiting.load(std::memory_order_relaxed) || _Py_IsFinalizing());
}

// Whether the GIL, once had, is to be kept for the call's last steps: the
// walk is over, and it has not been kept for them yet in this call.
bool mayKeep(const LongCall& c) { return c.waiting && !c.wasHeld && scanEnding(); }

void keep(LongCall& c, Clock::time_point since, Clock::duration limit) {
    c.held = true;
    c.heldSince = c.refreshed = since;
    c.holdFor = limit;
}

void letGo(LongCall& c) {
    c.thread = PyEval_SaveThread();
    c.held = false;
}

// A GIL kept past its time is let go; one kept within it is let go and
// taken straight back now and then (see kRefresh).
void tendHold(LongCall& c, Clock::time_point now) {
    if (!c.held) return;
    if (now - c.heldSince > c.holdFor) {
        letGo(c);
    } else if (now - c.refreshed > kRefresh) {
        PyEval_RestoreThread(PyEval_SaveThread());
        c.refreshed = Clock::now();
    }
}

// With the GIL in hand at `took` after a take that waited `waited`:
// whether it is kept past this check, and for how long.
void chooseHold(LongCall& c, bool stop, Clock::time_point took, Clock::duration waited) {
    if (stop) {
        c.held = false;  // (let go by the caller)
    } else if (mayKeep(c)) {
        keep(c, took, kMaxHold);
        c.wasHeld = true;
    } else if (c.waiting && !c.held && waited > kContended && c.holdBeside.count() > 0) {
        keep(c, took, c.holdBeside);
    }
}

bool reportProgress(PyObject* progress) {
    long long files = 0, bytes = 0;
    getScanProgress(&files, &bytes);
    PyObject* args[2] = {PyLong_FromLongLong(files), PyLong_FromLongLong(bytes)};
    PyObject* result = nullptr;
    if (args[0] && args[1]) result = PyObject_Vectorcall(progress, args, 2, nullptr);
    Py_XDECREF(args[0]);
    Py_XDECREF(args[1]);
    Py_XDECREF(result);
    return result != nullptr;
}

// The catalog's interrupt check, asked on the thread that made the long
// call, without the GIL. A handler or progress callback that raised stops
// the call; its exception stays set in the thread's state and reaches the
// caller when the call returns. Whatever Python code runs here, the
// garbage collector's finalizers included (any allocation by a handler or a
// callback may start a collection), runs on this thread mid-call: a call
// into the module it makes is refused by enterCall(), and changes nothing.
int check() {
    LongCall& c = longCall;
    if (c.stopped) return 1;
    if (mayNotAsk(c)) {
        if (c.held) letGo(c);
        c.stopped = c.forExit = true;
        return 1;
    }
    // The catalog asks at once when a signal interrupted a system call: the
    // handler runs now, whatever the gap, since the call may be about to
    // block again (on a mount that does not answer, for ever).
    const int saved = errno;
    const bool interrupted = saved == EINTR;
    const Clock::time_point asked = Clock::now();
    tendHold(c, asked);
    const bool ending = mayKeep(c);
    const bool signals = c.mainThread && (interrupted || asked >= c.nextSignals);
    const bool report = c.progress && asked >= c.nextProgress;
    if (!signals && !report && !ending) return 0;
    if (!c.held) PyEval_RestoreThread(c.thread);
    const Clock::time_point took = Clock::now();
    bool stop = c.mainThread && PyErr_CheckSignals() != 0;
    if (!stop && report) {
        stop = !reportProgress(c.progress);
        c.nextProgress = Clock::now() + kProgressGap;
    }
    // Seen now rather than when asked: the wait may have been long. Once
    // stopped, the call is not asked again while it winds up (its threads
    // may take a while to join): it is not to hold the GIL meanwhile.
    const auto waited = took - asked;
    chooseHold(c, stop, took, waited);
    if (!c.held) c.thread = PyEval_SaveThread();
    if (c.waiting && waited > kContended) {
        // Beside a thread busy in Python, a thread that only waits stays in
        // line for the GIL: when the walk ends it is then less than one
        // switch interval away, not a whole one.
        c.nextSignals = Clock::now();
    } else {
        const auto gap =
            std::clamp(std::chrono::duration_cast<Clock::duration>(kWaitShare * waited),
                       Clock::duration(kMinSignalGap), Clock::duration(kMaxSignalGap));
        c.nextSignals = Clock::now() + gap;
    }
    // Once seen, an EINTR is not taken for a new one by the next check.
    errno = interrupted ? 0 : saved;
    c.stopped = stop;
    return stop;
}

// The catalog's waiting check: the same, on a thread that only waits while
// another walks. Beside a thread busy in Python, taking the GIL back takes
// the interpreter's switch interval (5 ms by default), long beside a scan
// of a few tens of milliseconds: made here, that wait holds up nothing, the
// GIL once won is kept a while (holdBeside()), and the GIL taken once the
// walk is over is kept while the scan's last steps run.
int waitingCheck() {
    longCall.waiting = true;
    const int stop = check();
    longCall.waiting = false;
    return stop;
}

}  // namespace

bool enterCall(const char* name, bool* waited) {
    const unsigned long me = PyThread_get_thread_ident();
    if (owner.load(std::memory_order_relaxed) == me) {
        PyErr_Format(PyExc_RuntimeError,
                     "libtarnex.%s() is already running in this process; the catalog cannot be "
                     "used until it returns (this call came from code run during it on the same "
                     "thread: a signal handler, a progress callback, a finalizer)",
                     running);
        return false;
    }
    if (waited) *waited = false;
    if (closedForExit) {
        if (!_PyOS_IsMainThread()) {
            PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
            return false;
        }
        // The lock is the main thread's for good.
        owner.store(me, std::memory_order_relaxed);
        running = name;
        return true;
    }
    std::unique_lock<std::timed_mutex> lock(moduleLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (waited) *waited = true;
        const bool mainThread = _PyOS_IsMainThread();
        for (;;) {
            PyThreadState* thread = PyEval_SaveThread();
            if (mainThread)
                lock.try_lock_for(kWaitStep);
            else
                lock.lock();
            PyEval_RestoreThread(thread);
            if (lock.owns_lock()) break;
            if (PyErr_CheckSignals() != 0) return false;
        }
    }
    lock.release();
    owner.store(me, std::memory_order_relaxed);
    running = name;
    return true;
}

void leaveCall() {
    running = nullptr;
    owner.store(0, std::memory_order_relaxed);
    if (!closedForExit) moduleLock.unlock();
}

CallScope::CallScope(const char* name) {
    if (!enterCall(name)) throw pybind11::error_already_set();
}

Released::Released(PyObject* progress) {
    LongCall& c = longCall;
    c = LongCall{};
    c.progress = progress;
    c.mainThread = _PyOS_IsMainThread();
    const Clock::time_point now = Clock::now();
    c.nextSignals = now + kMinSignalGap;
    c.nextProgress = now + kProgressGap;
    c.holdBeside = holdBeside(switchInterval());
    c.thread = PyEval_SaveThread();
}

void Released::restore() {
    if (!longCall.held) PyEval_RestoreThread(longCall.thread);
    longCall.held = false;
    longCall.thread = nullptr;
}

bool stoppedForExit() { return longCall.forExit; }

void parkForExit() {
    leaveCall();
    for (;;) pause();
}

namespace {

// The atexit handler (see `exiting`). A call in progress on the main thread
// itself (the handlers run by hand, from a callback) is left alone.
void closeForExit() {
    const unsigned long me = PyThread_get_thread_ident();
    if (closedForExit || owner.load(std::memory_order_relaxed) == me) return;
    exiting.store(true, std::memory_order_relaxed);
    PyThreadState* thread = PyEval_SaveThread();
    const bool taken = moduleLock.try_lock_for(kExitWait);
    PyEval_RestoreThread(thread);
    // A call that did not stop in time keeps the lock; the interpreter ends
    // its thread as it would any other.
    closedForExit = taken;
}

}  // namespace

void installInterruptCheck() {
    setInterruptCheck(&check);
    setWaitingCheck(&waitingCheck);
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&closeForExit));
}

}  // namespace bridge
