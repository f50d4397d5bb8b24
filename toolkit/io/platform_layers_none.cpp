// Platforms whose factory knows only the common schemes.
#include "toolkit/io/platform_layers.hpp"

namespace ostrel {

std::unique_ptr<IoLayer> createPlatformLayer(std::string_view, boost::urls::url_view,
                                             const std::shared_ptr<spdlog::logger>&)
{
    return nullptr;
}

} // namespace ostrel
