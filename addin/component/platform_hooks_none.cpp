/*
 * Init step for platforms that have nothing of their own to do.
 */
#include "addin/component/platform_hooks.hpp"

namespace tarvelon {

void platformInit(CallContext&, void*, spdlog::logger&) {}

} // namespace tarvelon
