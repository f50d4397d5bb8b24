#pragma once

#include <chrono>

namespace tarvelon {

// Time as the facade's device operations see it: a steady clock for the waits,
// the computer's wall clock for the device's date and time, and the pause
// between two polls of a busy device. Tests put a clock of their own in its
// place, so that rules about seconds run in milliseconds.
class FacadeClock {
public:
    virtual ~FacadeClock() = default;
    virtual std::chrono::steady_clock::time_point now() const;
    virtual std::chrono::system_clock::time_point wallNow() const;
    // Blocks the calling thread for `pause`.
    virtual void sleepFor(std::chrono::milliseconds pause);
};

} // namespace tarvelon
