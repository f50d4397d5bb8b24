#pragma once

#include <termios.h>

#include "toolkit/io/serial_io.hpp"

namespace ostrel {

// Sets the control flags of mark or space parity in `settings`; false when
// this system's termios has no way to express them.
bool setMarkSpaceFlags(termios& settings, Parity parity);
// Whether `settings` frame with the mark or space parity asked for.
bool hasMarkSpaceFlags(const termios& settings, Parity parity);

} // namespace ostrel
