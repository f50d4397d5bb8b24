/*
 * Gives FacadeClock its real behaviour: now reads the steady clock, wallNow reads the system
 * clock, and sleepFor blocks the calling thread for the given pause.
 */
#include "addin/facade/facade_clock.hpp"

#include <thread>

namespace tarvelon {

std::chrono::steady_clock::time_point FacadeClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point FacadeClock::wallNow() const { return std::chrono::system_clock::now(); }

void FacadeClock::sleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

} // namespace tarvelon
