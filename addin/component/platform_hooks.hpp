#pragma once

// Steps of the component that only some platforms have. One implementation file
// per platform: platform_hooks_none.cpp where there is nothing to do. The
// Android build takes the activity and the Java class finder from the host's
// connection here, and adds its step to the settings page.

#include <spdlog/logger.h>

#include "addin/component/call_context.hpp"

namespace tarvelon {

// The platform's part of Init, after the new facade is in place; `connection`
// is the host's connection object (possibly null), `log` the component's logger.
void platformInit(CallContext& context, void* connection, spdlog::logger& log);

} // namespace tarvelon
