// support/waitfor.h - waits for a condition instead of a time or a number of
// looks: a loaded machine may take many seconds for what a quiet one does at
// once, and a look itself (a client run, a call into the road's thread) may
// take long there.
#pragma once
#include <chrono>
#include <thread>

// Calls condition() every pollMs until it returns true or limitMs have
// passed; true when it held. The limit only ends the wait for what never
// comes, so it is generous.
template <typename Condition> bool waitFor(int limitMs, Condition condition, int pollMs = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}
