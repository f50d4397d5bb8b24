#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/fwd.h>

#include "core/ofd/fdo_sender_config.hpp"
#include "toolkit/io/io_layer.hpp"

namespace quenor {

class OrletFiscalPrinter;

// Moves the messages that the fiscal storage keeps for the fiscal data
// operator (OFD) to the operator's server and writes the operator's replies
// back, on a thread of its own, one exchange per interval.
class FDOSenderService {
public:
    // The operator's reply: a header of this size whose bytes 24 and 25 hold
    // the length of the body that follows, least significant byte first.
    static constexpr std::size_t replyHeaderSize = 30;
    // The fiscal storage takes a reply of at most this many bytes (its size
    // and offsets are 16-bit).
    static constexpr std::size_t longestReply = 0xFFFF;

    FDOSenderService(OrletFiscalPrinter& printer, FDOSenderConfig config, uint64_t intervalSeconds);
    virtual ~FDOSenderService();
    FDOSenderService(const FDOSenderService&) = delete;
    FDOSenderService& operator=(const FDOSenderService&) = delete;

    // Starts the worker unless it runs; true.
    bool start();
    // Stops the worker and waits for it to end.
    void stop();
    // Whether a worker is running; false again once it ended on its own.
    bool running() const { return running_.load(); }

    FDOSenderConfig config() const;
    void setConfig(const FDOSenderConfig& config);
    void setInterval(uint64_t seconds);
    uint64_t interval() const;
    // The operator's address from the device's OFD table. Raises when it cannot
    // be read or the device has none set.
    FDOSenderConfig configFromDevice();

    // One cycle: 0 when nothing was waiting or the reply was written back, -1
    // when the cycle failed.
    int exchange();

protected:
    // The stream of one cycle to the operator's server, not yet open.
    virtual std::unique_ptr<ostrel::IoLayer> makeStream(const FDOSenderConfig& config);

private:
    void run();
    // Waits for the interval or a stop; false when stopped.
    bool waitInterval();
    std::vector<uint8_t> getData();
    bool putData(const std::vector<uint8_t>& reply);

    OrletFiscalPrinter& printer_;
    std::atomic<bool> running_{false};
    std::thread worker_;
    FDOSenderConfig config_;
    uint64_t interval_;
    std::shared_ptr<spdlog::logger> logger_;
    std::condition_variable wake_;
    std::mutex mutex_;
    // Guards the configuration and the interval, which the host may set while
    // the worker reads them.
    mutable std::mutex configMutex_;
};

} // namespace quenor
