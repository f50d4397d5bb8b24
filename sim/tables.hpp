#pragma once

#include <vector>

#include "sim/simulator.hpp"

namespace kktsim {

// The device tables a fresh device has (structures only; values are set by the device).
std::vector<TableDef> defaultTables();

}  // namespace kktsim
