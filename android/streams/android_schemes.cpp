// The Android build's own connection schemes: Bluetooth serial, Bluetooth LE
// and USB CDC-ACM. None reads a query key; the layers are not opened here.
#include "toolkit/io/platform_layers.hpp"

#include <spdlog/logger.h>

#include "android/streams/bt_le_io.hpp"
#include "android/streams/bt_serial_io.hpp"
#include "android/streams/cdc_acm_io.hpp"

namespace ostrel {

std::unique_ptr<IoLayer> createPlatformLayer(std::string_view scheme, boost::urls::url_view uri,
                                             const std::shared_ptr<spdlog::logger>& log)
{
    if (scheme == "btserial") {
        // The layer puts the address into its own form.
        const std::string host = uri.host_address();
        log->info("host: {}", host);
        return std::make_unique<BtSerialIO>(host);
    }
    if (scheme == "btle") {
        const std::string host = uri.host_address();
        log->info("host: {}", host);
        log->info("making: btle: {} ", host);
        return std::make_unique<BtLEIO>(host);
    }
    if (scheme == "cdcacm") {
        // Whichever device the Java side hands over; the line settings are fixed.
        return std::make_unique<CdcAcmIO>();
    }
    return nullptr;
}

} // namespace ostrel
