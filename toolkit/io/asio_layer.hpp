#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include "toolkit/io/io_layer.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {

// Bytes waiting in the receive buffer of a stream; sets `ec` when the query fails.
std::size_t bytesWaiting(boost::asio::serial_port& port, boost::system::error_code& ec);
std::size_t bytesWaiting(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// Runs every transfer of an Asio stream synchronously with a deadline: the
// asynchronous operation runs on a private io_context on the caller's thread
// until the layer's timeout, then whatever is still pending is cancelled and
// drained, so nothing outlives the call.
template <typename Stream>
class ASIOLayer : public IoLayer {
public:
    ~ASIOLayer() override = default;

    int64_t write_some(const void* data, std::size_t size) override
    {
        std::size_t moved = 0;
        return write_impl(boost::asio::buffer(data, size), moved, false);
    }

    int64_t read_some(void* data, std::size_t size) override
    {
        std::size_t moved = 0;
        return read_impl(boost::asio::buffer(data, size), moved, false);
    }

    bool write_all(const void* data, std::size_t size, std::size_t& written) override
    {
        written = 0;
        const int64_t result = write_impl(boost::asio::buffer(data, size), written, true);
        return result >= 0 && static_cast<std::size_t>(result) == size;
    }

    bool read_all(void* data, std::size_t size, std::size_t& received) override
    {
        received = 0;
        const int64_t result = read_impl(boost::asio::buffer(data, size), received, true);
        return result >= 0 && static_cast<std::size_t>(result) == size;
    }

    int64_t read_some(const MutableBuffers& buffers) override
    {
        std::size_t moved = 0;
        return read_impl(buffers, moved, false);
    }

    int64_t write_some(const ConstBuffers& buffers) override
    {
        std::size_t moved = 0;
        return write_impl(buffers, moved, false);
    }

    bool read_all(const MutableBuffers& buffers, std::size_t& received) override
    {
        received = 0;
        const int64_t result = read_impl(buffers, received, true);
        return result >= 0 && static_cast<std::size_t>(result) == boost::asio::buffer_size(buffers);
    }

    bool write_all(const ConstBuffers& buffers, std::size_t& written) override
    {
        written = 0;
        const int64_t result = write_impl(buffers, written, true);
        return result >= 0 && static_cast<std::size_t>(result) == boost::asio::buffer_size(buffers);
    }

protected:
    ASIOLayer(std::shared_ptr<spdlog::logger> logger, bool merge)
        : IoLayer(std::move(logger), merge, (logFlags() & log_flag::trafficDump) != 0), stream_(context_)
    {
    }

    bool clear_impl() override
    {
        boost::system::error_code ec;
        const std::size_t waiting = bytesWaiting(stream_, ec);
        if (ec) {
            logger()->error("{}", ec.message());
            return false;
        }
        if (waiting == 0) {
            return true;
        }
        logger()->warn("{} bytes in recv buffer, clearing now", waiting);
        std::vector<uint8_t> scratch(waiting);
        std::size_t moved = 0;
        const int64_t result = read_impl(boost::asio::buffer(scratch), moved, false);
        if (result >= 0 && static_cast<std::size_t>(result) == waiting) {
            logger()->debug("cleared ok");
            return true;
        }
        logger()->debug("unable to clear ok");
        return false;
    }

    // One composed read: at least one byte, or exactly the buffers' total.
    // Answers the bytes that arrived before the deadline (possibly 0), or -1
    // after a stream error (the layer is then closed).
    template <typename Buffers>
    int64_t read_impl(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        boost::system::error_code error;
        moved = 0;
        auto handler = [&error, &moved](const boost::system::error_code& ec, std::size_t count) {
            error = ec;
            moved = count;
        };
        if (exactly) {
            boost::asio::async_read(stream_, buffers, boost::asio::transfer_exactly(boost::asio::buffer_size(buffers)),
                                    handler);
        } else {
            boost::asio::async_read(stream_, buffers, boost::asio::transfer_at_least(1), handler);
        }
        run_with_timeout(timeoutNanoseconds());
        if (!error || error == boost::asio::error::operation_aborted) {
            return static_cast<int64_t>(moved);
        }
        logger()->error("read problem: {}", error.message());
        close();
        return -1;
    }

    // The mirror of read_impl. A write that the deadline cuts short answers the
    // bytes that did go out, so a caller never sends part of a frame twice.
    template <typename Buffers>
    int64_t write_impl(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        boost::system::error_code error;
        moved = 0;
        auto handler = [&error, &moved](const boost::system::error_code& ec, std::size_t count) {
            error = ec;
            moved = count;
        };
        if (exactly) {
            boost::asio::async_write(stream_, buffers,
                                     boost::asio::transfer_exactly(boost::asio::buffer_size(buffers)), handler);
        } else {
            boost::asio::async_write(stream_, buffers, boost::asio::transfer_at_least(1), handler);
        }
        run_with_timeout(timeoutNanoseconds());
        if (!error || error == boost::asio::error::operation_aborted) {
            return static_cast<int64_t>(moved);
        }
        logger()->error("write problem: {}", error.message());
        close();
        return -1;
    }

    void run_with_timeout(std::chrono::nanoseconds duration)
    {
        run_with_timeout(duration, [this] {
            boost::system::error_code ignored;
            stream_.cancel(ignored);
        });
    }

    // As above, with `abort` ending what is pending at the deadline; its
    // handlers must then complete without starting anything new.
    template <typename Abort>
    void run_with_timeout(std::chrono::nanoseconds duration, Abort abort)
    {
        try {
            context_.restart();
            context_.run_for(duration);
            if (context_.stopped()) {
                return;
            }
            abort();
            context_.restart();
            context_.run();
        } catch (const boost::system::system_error& e) {
            logger()->error("{}", e.code().message());
            drainAfterFailure();
        } catch (const std::exception& e) {
            logger()->error("{}", e.what());
            drainAfterFailure();
        }
    }

    // The handlers refer to the caller's stack: nothing may stay pending once
    // the transfer returns, even after a failure inside the run.
    void drainAfterFailure() noexcept
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                boost::system::error_code ignored;
                stream_.cancel(ignored);
                context_.restart();
                context_.run();
                return;
            } catch (...) {
            }
        }
    }

    std::chrono::nanoseconds timeoutNanoseconds() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(boundedWait(timeout())));
    }

    boost::asio::io_context context_;
    Stream stream_;
};

extern template class ASIOLayer<boost::asio::serial_port>;
extern template class ASIOLayer<boost::asio::ip::tcp::socket>;

} // namespace ostrel
