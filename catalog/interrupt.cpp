#include "interrupt.h"

#include "catalog.h"

namespace {

int (*check)(void) = nullptr;
bool stopped = false;  // calling thread only, like everything here
std::chrono::steady_clock::time_point stoppedAt;

}  // namespace

namespace tarnex {

void beginCall() { stopped = false; }

bool stopRequested() {
    if (stopped || !check) return stopped;
    auto asked = std::chrono::steady_clock::now();
    if (check() != 0) {
        stopped = true;
        stoppedAt = asked;
    }
    return stopped;
}

std::chrono::steady_clock::time_point stopTime() { return stoppedAt; }

}  // namespace tarnex

extern "C" void setInterruptCheck(int (*c)(void)) { check = c; }
