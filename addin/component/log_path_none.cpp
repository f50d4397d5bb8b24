#include "addin/component/log_path.hpp"

namespace tarvelon {

// The log goes where the environment (or the logging set-up's default) says.
void prepareLogPath() {}

} // namespace tarvelon
