// Connection URIs from anywhere: the factory builds a layer or a stub, raises
// only the conversion errors of a tcpfd target, and never opens anything.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "toolkit/io/io_layer.hpp"
#include "toolkit/log/logging.hpp"

namespace {

void discard(int, const char*, std::size_t, const char*, std::size_t) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keep the factory's lines (all flags on) out of any log file.
    ostrel::setLogRecordCallback(&discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto layer = ostrel::IoLayer::createFromURI(text);
        if (!layer) {
            __builtin_trap();
        }
        (void)layer->isPlainTransferSupported();
        (void)layer->hasOption("baudrate");
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
