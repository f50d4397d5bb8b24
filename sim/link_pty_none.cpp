/*
 * On platforms without pseudo-terminals, openPty only throws std::runtime_error.
 */
#include <stdexcept>

#include "sim/link.hpp"

namespace kktsim {

std::unique_ptr<Endpoint> openPty(std::string&, std::chrono::nanoseconds) {
  throw std::runtime_error("pseudo-terminals are not available on this platform");
}

}  // namespace kktsim
