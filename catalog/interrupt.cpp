#include "interrupt.h"

#include <atomic>

#include "catalog.h"

namespace {

int (*check)(void) = nullptr;
int (*waitingCheck)(void) = nullptr;
// Only the thread in populateData or lineCount asks the check; it is the
// one that calls beginCall().
thread_local bool calling = false;
bool stopped = false;  // calling thread only
std::chrono::steady_clock::time_point stoppedAt;
std::atomic<bool> workersStop{false};

}  // namespace

namespace tarnex {

void beginCall() {
    calling = true;
    stopped = false;
    workersStop.store(false, std::memory_order_relaxed);
}

void askChecksHere() { calling = true; }

void stopWorkers() { workersStop.store(true, std::memory_order_relaxed); }

namespace {

bool ask(int (*fn)(void)) {
    if (!calling) return workersStop.load(std::memory_order_relaxed);
    if (stopped || !fn) return stopped;
    auto asked = std::chrono::steady_clock::now();
    if (fn() != 0) {
        stopped = true;
        stoppedAt = asked;
        stopWorkers();
    }
    return stopped;
}

}  // namespace

bool stopRequested() { return ask(check); }

bool stopRequestedWaiting() { return ask(waitingCheck ? waitingCheck : check); }

std::chrono::steady_clock::time_point stopTime() { return stoppedAt; }

}  // namespace tarnex

extern "C" void setInterruptCheck(int (*c)(void)) { check = c; }

extern "C" void setWaitingCheck(int (*c)(void)) { waitingCheck = c; }
