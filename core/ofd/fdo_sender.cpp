/*
 * Periodically carries fiscal documents from the device's fiscal storage to the OFD server over
 * TCP, and the server's reply back into the storage. start launches a worker thread running run,
 * which checks EoD support and ensures a valid configuration. If needed, run reads that
 * configuration from row 1 of the device's OFD table, then repeats exchange once per interval
 * until stop clears running_. Each exchange pulls the outgoing buffer block by block (getData),
 * sends it on a new connection, reads a reply whose length its header declares, and writes that
 * reply back (putData). mutex_ with wake_ guards running_ and the worker handle, while
 * configMutex_ guards the configuration and the interval.
 */
#include "core/ofd/fdo_sender.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/device/device_properties.hpp"
#include "core/device/device_tables.hpp"
#include "core/device/orlet_fiscal_printer.hpp"
#include "core/device/password_guard.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/helpers.hpp"
#include "toolkit/io/tcp_socket_io.hpp"
#include "toolkit/log/logging.hpp"

namespace quenor {

namespace {

// Fields of row 1 of the device's OFD table.
constexpr uint16_t ofdRow = 1;
// These are field numbers within that row. The unit of the timeout field depends on the model
// family, as configFromDevice shows.
constexpr uint8_t hostField = 1;
constexpr uint8_t portField = 2;
constexpr uint8_t timeoutField = 3;

// Milliseconds, used when the device's timeout field reads 0.
constexpr uint64_t fallbackTimeout = 30000;
// Only the starting size: exchange grows the buffer once the reply header gives the full length.
constexpr std::size_t receiveBufferSize = 1024;

// Longest pause between two cycles; an interval beyond it would overflow the clock.
constexpr uint64_t longestInterval = 100ULL * 365 * 24 * 3600;

constexpr const char* maskedPassword = "********";

} // namespace

// The logger's name carries the object's address, so two services in one process log under
// different names.
FDOSenderService::FDOSenderService(OrletFiscalPrinter& printer, FDOSenderConfig config, uint64_t intervalSeconds)
    : printer_(printer), config_(std::move(config)), interval_(intervalSeconds),
      logger_(ostrel::getLogger(fmt::format("FDOSenderService_{}", static_cast<const void*>(this))))
{
    logger_->set_level(spdlog::level::debug);
}

// stop joins the worker, unless it is the calling thread, before the members the worker uses are
// destroyed.
FDOSenderService::~FDOSenderService() { stop(); }

// Returns a copy taken under configMutex_, so the caller keeps one consistent snapshot while
// setConfig replaces the stored one.
FDOSenderConfig FDOSenderService::config() const
{
    std::lock_guard<std::mutex> guard(configMutex_);
    return config_;
}

void FDOSenderService::setConfig(const FDOSenderConfig& config)
{
    std::lock_guard<std::mutex> guard(configMutex_);
    config_ = config;
}

void FDOSenderService::setInterval(uint64_t seconds)
{
    std::lock_guard<std::mutex> guard(configMutex_);
    interval_ = seconds;
}

uint64_t FDOSenderService::interval() const
{
    std::lock_guard<std::mutex> guard(configMutex_);
    return interval_;
}

// Reads through the administrator operator and takes the service password from the administrator
// password. Any throw leaves the stored configuration untouched, because callers store only a
// returned value.
FDOSenderConfig FDOSenderService::configFromDevice()
{
    DeviceProperties& properties = printer_.properties();
    const uint8_t table = properties.ofdTableNumber();
    DeviceTables& tables = *printer_.tables();

    FDOSenderConfig config;
    config.timeout = tables.readNumber(table, ofdRow, timeoutField, adminOperator);
    // For example, a family-1 reading of 30 becomes 30000 ms. Other families are taken as already
    // in milliseconds.
    if (properties.modelFamily() == 1) {
        // Family 1 keeps the timeout in seconds.
        config.timeout *= 1000;
    }
    if (config.timeout == 0) {
        logger_->warn("OFD exchange timeout 0, set to {}ms", fallbackTimeout);
        config.timeout = fallbackTimeout;
    }
    logger_->info("OFD exchange timeout is {}ms", config.timeout);
    config.password = printer_.adminPassword();
    config.port = static_cast<uint16_t>(tables.readNumber(table, ofdRow, portField, adminOperator));
    config.host = tables.readString(table, ofdRow, hostField, adminOperator);
    // A device that was never told where its operator is has an empty host
    // or port 0: that is no address to send fiscal documents to.
    if (config.host.empty() || config.port == 0) {
        throw Exception(-9, fmt::format("the device has no OFD address set (host `{}`, port {})", config.host,
                                        config.port));
    }
    config.valid = true;
    return config;
}

// Returns true on every path. A configuration that cannot be read here is only logged; the worker
// tries again to read it on each cycle.
bool FDOSenderService::start()
{
    // mutex_ stays held to the end, so two concurrent starts cannot both create a worker. config()
    // and setConfig take configMutex_ instead, so calling them here does not deadlock.
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
        return true;
    }
    if (worker_.joinable()) {
        // A worker that ended on its own has cleared the flag and no longer
        // takes the mutex: it is joined before a new one starts.
        worker_.join();
    }
    if (!config().valid) {
        logger_->warn("invalid config, trying to get from device");
        try {
            setConfig(configFromDevice());
        } catch (const std::exception& e) {
            logger_->error("unable to get OFD config: {}", e.what());
        } catch (...) {
            logger_->error("unable to get OFD config");
        }
    }
    running_ = true;
    wake_.notify_all();
    // Move-assigning onto a joinable std::thread calls std::terminate. The join above, or stop
    // moving the handle out, keeps worker_ empty at this point.
    worker_ = std::thread(&FDOSenderService::run, this);
    return true;
}

void FDOSenderService::stop()
{
    // With no worker, this only clears the flag and returns.
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        wake_.notify_all();
        // The handle is moved out and joined after the lock is released. The worker needs mutex_
        // in waitInterval to see the flag and return, so joining under the lock would deadlock.
        worker = std::move(worker_);
    }
    if (!worker.joinable()) {
        return;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        // The worker cannot wait for itself; it returns as soon as it sees the flag.
        worker.detach();
        return;
    }
    worker.join();
}

// Returns whether the service should go on. An interval of 0 gives no pause, so cycles follow back
// to back.
bool FDOSenderService::waitInterval()
{
    // A value such as UINT64_MAX is cut to 3153600000 seconds, that is 100 years.
    const uint64_t seconds = std::min(interval(), longestInterval);
    std::unique_lock<std::mutex> lock(mutex_);
    if (seconds > 0) {
        // The predicate ends the wait at once if stop came before the wait began, and it ignores
        // spurious wakeups.
        wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return !running_.load(); });
    }
    return running_;
}

void FDOSenderService::run()
{
    // The outer pass checks support and configuration, and the inner loop exchanges once per
    // interval. Only a stop or an unsupported device leaves run.
    for (;;) {
        if (!running_) {
            return;
        }
        bool answered = false;
        try {
            // If this query throws, answered stays false and the support question stays open.
            const bool supported = printer_.properties().supportsEoD();
            answered = true;
            if (!supported) {
                logger_->error("EoD not supported by device");
                // Ends on its own; the cleared flag tells a later start that nothing runs.
                std::lock_guard<std::mutex> lock(mutex_);
                running_ = false;
                return;
            }
        } catch (const std::exception& e) {
            logger_->error("Unable to check if EoD supported: {}", e.what());
        }
        // After a failed support check, one interval passes and the cycle then goes on to
        // configuration. If stop came during that pause, continue reaches the running_ check at
        // the top, which returns.
        if (!answered && !waitInterval()) {
            continue;
        }

        bool configured = true;
        try {
            // A configuration marked valid is used as it is. Otherwise it is read from the device
            // and stored, so later cycles skip the read.
            FDOSenderConfig config = this->config();
            if (!config.valid) {
                config = configFromDevice();
                setConfig(config);
            }
            logger_->info("OFD address: {}:{}, service password: {}", config.host, config.port, maskedPassword);
        } catch (const std::exception& e) {
            logger_->error("{}", e.what());
            configured = false;
        }
        // With no usable address, nothing is sent: the cycle waits one interval and begins again
        // with the support check. A stop during the wait is caught by the check at the top.
        if (!configured) {
            waitInterval();
            continue;
        }

        for (;;) {
            if (!running_) {
                return;
            }
            // The failure of one exchange is only logged, and the next try comes after the
            // interval.
            try {
                exchange();
            } catch (const std::exception& e) {
                logger_->error("unable to exchange: {}", e.what());
            } catch (...) {
                logger_->error("unable to exchange: unknown error");
            }
            if (!waitInterval()) {
                logger_->info("stopping");
                return;
            }
        }
    }
}

std::unique_ptr<ostrel::IoLayer> FDOSenderService::makeStream(const FDOSenderConfig& config)
{
    // The stream is built from host and port as they are: the host never
    // becomes part of a URI that could carry other settings.
    return std::make_unique<ostrel::TcpSocketIO>(config.host, config.port);
}

// Returns 0 when there was nothing to send or the reply was stored, and -1 on any other outcome.
int FDOSenderService::exchange()
{
    const FDOSenderConfig config = this->config();
    std::vector<uint8_t> buffer(receiveBufferSize);
    auto io = makeStream(config);
    io->setTimeout(static_cast<int64_t>(config.timeout));

    // The storage is read before the connection opens, so an empty buffer costs no network
    // traffic.
    const std::vector<uint8_t> data = getData();
    if (data.empty()) {
        logger_->debug("no data to send");
        return 0;
    }

    // One deadline of config.timeout milliseconds spans both sending and receiving. Each read and
    // write gets only what is left of it.
    const Deadline deadline(static_cast<int64_t>(config.timeout));
    if (!io->open()) {
        logger_->warn("connection to {}:{} failed", config.host, config.port);
        return -1;
    }
    logger_->debug("connection to {}:{} opened ", config.host, config.port);

    std::size_t sent = 0;
    while (sent < data.size()) {
        if (deadline.expired()) {
            break;
        }
        io->setTimeout(deadline.remaining());
        // A write may take only part of the data; the loop continues from sent. A negative count
        // ends the attempt.
        const int64_t written = io->write(data.data() + sent, data.size() - sent);
        if (written < 0) {
            break;
        }
        sent += static_cast<std::size_t>(written);
        // A stream that closed on an error is not opened again: the rest of a
        // message must not go out on a new connection.
        if (!io->isOpen()) {
            break;
        }
    }
    // A partial send counts as a failure: no reply is read and nothing is written to the storage.
    if (sent < data.size()) {
        logger_->warn("send to OFD failed");
        io->close();
        return -1;
    }

    std::size_t received = 0;
    std::size_t expected = 0;
    bool lengthKnown = false;
    bool tooLong = false;
    // The loop ends when the peer closes, the deadline passes, or the declared length has arrived.
    while (io->isOpen() && (!lengthKnown || received < expected) && !deadline.expired()) {
        io->setTimeout(deadline.remaining());
        const int64_t count = io->read(buffer.data() + received, buffer.size() - received);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        }
        if (!lengthKnown && received >= replyHeaderSize) {
            // Bytes 24 and 25 hold the body length, low byte first. For example, 0x10 and 0x01
            // give 272, so expected is replyHeaderSize + 272.
            expected = replyHeaderSize + (std::size_t{buffer[24]} | (std::size_t{buffer[25]} << 8));
            lengthKnown = true;
            if (expected > longestReply) {
                // The fiscal storage cannot take it: its write size is 16-bit.
                tooLong = true;
                break;
            }
            // Grows the buffer so later reads have room for the whole reply. The max keeps any
            // bytes already received past the declared end.
            buffer.resize(std::max(expected, received));
        }
    }
    io->close();

    // Only a reply of exactly the declared length reaches the storage. An oversized, short or
    // unheadered reply is dropped and gives -1.
    if (tooLong) {
        logger_->warn("OFD reply of {} bytes is longer than the fiscal storage takes ({})", expected, longestReply);
    } else if (lengthKnown && received == expected) {
        buffer.resize(expected);
        if (putData(buffer)) {
            logger_->debug("exchange successful");
            return 0;
        }
    } else if (lengthKnown && received < expected) {
        logger_->warn("FDO sent less data, then declared in header {} < {}", received, expected);
    }
    logger_->debug("exchange failed");
    return -1;
}

// Any Exception is logged and yields an empty vector, which exchange treats as nothing to send.
std::vector<uint8_t> FDOSenderService::getData()
{
    try {
        NativeFiscalPrinter& native = *printer_.nativePrinter();
        // The guard holds the command lock for the whole read, so no other command comes between
        // the size query and the last block. Each command also carries the service password.
        PasswordGuard password(native, config().password);
        const auto info = native.getFsBufferData();
        info.throwIfError();
        std::vector<uint8_t> data;
        if (info.dataSize == 0 || info.blockSize == 0) {
            return data;
        }
        data.reserve(info.dataSize);
        // For example, 300 bytes in 128-byte blocks are read as 128 at offset 0, 128 at 128 and 44
        // at 256.
        for (uint32_t offset = 0; offset < info.dataSize; offset += info.blockSize) {
            const auto size = static_cast<uint8_t>(std::min<uint32_t>(info.blockSize, info.dataSize - offset));
            const auto block = native.getFsBufferBlock(static_cast<uint16_t>(offset), size);
            block.throwIfError();
            // A block of another size would send the operator a damaged document.
            if (block.data.size() != size) {
                throw Exception(-9, fmt::format("the fiscal storage gave {} bytes at offset {}, {} were asked",
                                                block.data.size(), offset, size));
            }
            data.insert(data.end(), block.data.begin(), block.data.end());
        }
        return data;
    } catch (const Exception& e) {
        logger_->error("getData: {}", e.what());
        return {};
    }
}

// Returns false, after logging, when any step raises an Exception. exchange then reports -1.
bool FDOSenderService::putData(const std::vector<uint8_t>& reply)
{
    try {
        NativeFiscalPrinter& native = *printer_.nativePrinter();
        PasswordGuard password(native, config().password);
        // The full length is announced first, and the device answers with the largest block it
        // accepts per write.
        const auto start = native.startWriteFsData(static_cast<uint16_t>(reply.size()));
        start.throwIfError();
        if (start.blockSize == 0) {
            throw Exception(-9, "max block size can't be 0");
        }
        // For example, a 300-byte reply with 200-byte blocks is written as 200 bytes at offset 0
        // and then 100 at offset 200.
        for (std::size_t offset = 0; offset < reply.size(); offset += start.blockSize) {
            const std::size_t size = std::min<std::size_t>(start.blockSize, reply.size() - offset);
            const std::vector<uint8_t> part(reply.begin() + static_cast<std::ptrdiff_t>(offset),
                                            reply.begin() + static_cast<std::ptrdiff_t>(offset + size));
            native.writeFsData(static_cast<uint16_t>(offset), static_cast<uint8_t>(size), part).throwIfError();
        }
        return true;
    } catch (const Exception& e) {
        logger_->error("putData:{}", e.what());
        return false;
    }
}

} // namespace quenor
