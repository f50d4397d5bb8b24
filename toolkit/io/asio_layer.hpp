#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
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

#if !defined(BOOST_ASIO_HAS_IOCP)
// Waits at most `wait` until `socket` has bytes to read (`reading`) or room to
// write: false when the time ran out. A failed wait counts as ready, so that
// the transfer that follows reports the error.
bool waitForSocket(boost::asio::ip::tcp::socket& socket, bool reading, std::chrono::nanoseconds wait);

// Sets the longest wait of a blocking receive on `socket` (SO_RCVTIMEO);
// false when the system refuses it.
bool setReceiveTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::microseconds wait);

// The part of a wait of `wait` that a blocking receive may spend, bounded by
// the socket's receive timeout. The system runs that timeout on its timer
// wheel, which fires a long timeout late by up to an eighth of it (and a
// short one by a clock tick or two): the receive is given the wait less an
// eighth and the ticks, so that its timeout runs out before the deadline
// however late it fires, and what is left is waited for with an accurate
// timer. Cut down to a 64th of itself, so that the next transfer's wait (a
// little shorter, or a millisecond less of a command's budget) finds the same
// timeout already set. Zero when the wait is too short to share that way;
// never more than a day, which every system takes as a bound rather than as
// no timeout at all.
constexpr std::chrono::microseconds foldedWait(std::chrono::nanoseconds wait)
{
    constexpr int64_t ticks = 20000;
    constexpr int64_t longest = int64_t{86400} * 1000000;
    const int64_t whole = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    int64_t us = whole - whole / 8 - ticks;
    if (us < ticks) {
        return std::chrono::microseconds(0);
    }
    us = std::min(us, longest);
    int64_t grain = 1;
    while (grain * 128 <= us) {
        grain *= 2;
    }
    return std::chrono::microseconds(us / grain * grain);
}
#endif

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
        // Bytes read ahead were in the receive buffer as far as the caller
        // knows: they are counted and dropped with the rest.
        const std::size_t readAhead = readAheadEnd_ - readAheadBegin_;
        if (waiting + readAhead == 0) {
            return true;
        }
        logger()->warn("{} bytes in recv buffer, clearing now", waiting + readAhead);
        dropReadAhead();
        if (waiting == 0) {
            logger()->debug("cleared ok");
            return true;
        }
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

    // Forgets what was read ahead (the connection it came from is gone) and
    // what is known of the receive buffer.
    void dropReadAhead()
    {
        readAheadBegin_ = 0;
        readAheadEnd_ = 0;
        socketMayHoldMore_ = true;
        forgetDescriptorSettings();
    }

    // One transfer: at least one byte, or exactly the buffers' total. Answers
    // the bytes moved before the deadline (possibly 0), or -1 after a stream
    // error (the layer is then closed).
    template <typename Buffers>
    int64_t read_impl(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        if constexpr (tryFirst) {
            return transferNowOrWait<true>(buffers, moved, exactly);
        } else {
            return asyncRead(buffers, moved, exactly);
        }
    }

    template <typename Buffers>
    int64_t write_impl(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        if constexpr (tryFirst) {
            return transferNowOrWait<false>(buffers, moved, exactly);
        } else {
            return asyncWrite(buffers, moved, exactly);
        }
    }

    // The composed asynchronous read, run on the private context until the deadline.
    template <typename Buffers>
    int64_t asyncRead(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        return asyncRead(buffers, moved, exactly, timeoutNanoseconds());
    }

    template <typename Buffers>
    int64_t asyncRead(const Buffers& buffers, std::size_t& moved, bool exactly, std::chrono::nanoseconds wait)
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
        run_with_timeout(wait);
        if (!error || error == boost::asio::error::operation_aborted) {
            return static_cast<int64_t>(moved);
        }
        logger()->error("read problem: {}", error.message());
        close();
        return -1;
    }

    // The mirror of asyncRead. A write that the deadline cuts short answers the
    // bytes that did go out, so a caller never sends part of a frame twice.
    template <typename Buffers>
    int64_t asyncWrite(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        return asyncWrite(buffers, moved, exactly, timeoutNanoseconds());
    }

    template <typename Buffers>
    int64_t asyncWrite(const Buffers& buffers, std::size_t& moved, bool exactly, std::chrono::nanoseconds wait)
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
        run_with_timeout(wait);
        if (!error || error == boost::asio::error::operation_aborted) {
            return static_cast<int64_t>(moved);
        }
        logger()->error("write problem: {}", error.message());
        close();
        return -1;
    }

    // A socket is asked first without waiting: most steps of an exchange find
    // their bytes already there (the rest of an answer whose head woke us up)
    // or room to send, and a step that completes at once then costs one system
    // call instead of a run of the private context. Only a step that would
    // block waits, until the deadline taken when it first had to. A serial
    // port has no portable non-blocking attempt: it always goes through the
    // context.
    //
    // A read also takes what has arrived beyond the bytes asked for, into a
    // small read-ahead buffer that the next reads are served from first: a
    // caller that reads an answer in pieces (its head, then the length the
    // head announced) costs one system call, not one per piece, and no byte
    // is lost, nor skipped by the traffic dump, which still sees each piece
    // as the caller takes it. A read that the last receive left nothing for
    // (it took less than it had room for, or a request has been sent since)
    // waits for the socket first instead of asking it for bytes that cannot
    // be there yet.
    //
    // Where the system has them (not with IOCP), the socket stays in blocking
    // mode, each attempt that must not block says so itself, and a read's
    // wait is the receive itself, bounded by the socket's receive timeout
    // (see foldedWait): the answer to a request costs one system call, as it
    // does a plain blocking client. What the receive timeout leaves of the
    // deadline is waited for as before, with the accurate timer of a poll.
    static constexpr bool tryFirst = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

    template <bool Reading, typename Buffers>
    int64_t transferNowOrWait(const Buffers& buffers, std::size_t& moved, bool exactly)
    {
        moved = 0;
        const std::size_t total = boost::asio::buffer_size(buffers);
        if constexpr (Reading) {
            moved = takeReadAhead(buffers);
            if (moved == total || (!exactly && moved > 0)) {
                return static_cast<int64_t>(moved);
            }
        }
        boost::system::error_code error;
#if defined(BOOST_ASIO_HAS_IOCP)
        const bool ready = total != 0 && (stream_.non_blocking() || (stream_.non_blocking(true, error), !error));
#else
        if (total != 0 && !descriptorBlocking_) {
            stream_.non_blocking(false, error);
            descriptorBlocking_ = !error;
        }
        const bool ready = total != 0 && descriptorBlocking_;
#endif
        if (!ready) {
            if constexpr (Reading) {
                std::size_t later = 0;
                const int64_t result = asyncRead(rest(buffers, moved, total), later, exactly);
                if (result < 0) {
                    return -1;
                }
                moved += later;
                return static_cast<int64_t>(moved);
            } else {
                return asyncWrite(buffers, moved, exactly);
            }
        }
        // The deadline is taken when the transfer first has to wait: every
        // step before that is an attempt that does not block, and a transfer
        // that completes at once reads no clock.
        std::chrono::steady_clock::time_point deadline{};
        bool deadlineTaken = false;
        const auto timeLeft = [&]() {
            if (!deadlineTaken) {
                deadlineTaken = true;
                const auto budget = timeoutNanoseconds();
                deadline = std::chrono::steady_clock::now() + budget;
                return budget;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
            return left.count() > 0 ? left : std::chrono::nanoseconds(0);
        };
#if defined(BOOST_ASIO_HAS_IOCP)
        bool waitFirst = false;
#else
        bool waitFirst = Reading && !socketMayHoldMore_;
        // Once a receive has run out its timeout, the rest of the deadline is
        // short and waited for with the accurate timer: folding it into the
        // receive timeout again would let the coarse one overrun the deadline.
        bool mayFold = true;
#endif
        for (;;) {
            // Whether this step's receive waits itself, bounded by the receive timeout.
            bool waiting = false;
            std::chrono::nanoseconds wait(0);
            if (waitFirst) {
                wait = timeLeft();
#if !defined(BOOST_ASIO_HAS_IOCP)
                if constexpr (Reading) {
                    const auto folded = mayFold ? foldedWait(wait) : std::chrono::microseconds(0);
                    if (folded.count() > 0 && folded != receiveTimeout_) {
                        receiveTimeout_ = setReceiveTimeout(stream_, folded) ? folded : std::chrono::microseconds(0);
                    }
                    waiting = folded.count() > 0 && folded == receiveTimeout_;
                }
#endif
            }
            if (!waitFirst || waiting) {
                std::size_t n = 0;
                if constexpr (Reading) {
                    const auto wanted = rest(buffers, moved, stepLimit);
                    const std::size_t room = boost::asio::buffer_size(wanted);
                    // Bytes beyond the request are read ahead only by the
                    // step that completes it, so that no later step of the
                    // same transfer overwrites them.
                    const bool last = room == total - moved;
                    n = last ? receive(withReadAhead(wanted), waiting, error) : receive(wanted, waiting, error);
                    if (!error) {
                        socketMayHoldMore_ = n == room + (last ? readAhead_.size() : 0);
                        if (n > room) {
                            readAheadEnd_ = n - room;
                            n = room;
                        }
                    }
                } else {
                    n = send(rest(buffers, moved, stepLimit), error);
                    if (!error && n > 0) {
                        // An answer to what went out cannot be there yet.
                        socketMayHoldMore_ = false;
                    }
                }
                if (!error) {
                    moved += n;
                    if (moved == total || (!exactly && moved > 0)) {
                        return static_cast<int64_t>(moved);
                    }
#if !defined(BOOST_ASIO_HAS_IOCP)
                    // The rest of a read that took all there was can only come later.
                    waitFirst = Reading && !socketMayHoldMore_;
#endif
                    continue;
                }
                const bool nothingYet = error == boost::asio::error::would_block ||
                                        error == boost::asio::error::try_again;
                if (waiting && (nothingYet || error == boost::asio::error::interrupted)) {
                    // The receive timeout ran out (or a signal came): what is
                    // left of the deadline is waited for anew.
#if !defined(BOOST_ASIO_HAS_IOCP)
                    mayFold = false;
#endif
                    waitFirst = true;
                    continue;
                }
                if (!nothingYet) {
                    logger()->error(Reading ? "read problem: {}" : "write problem: {}", error.message());
                    close();
                    return -1;
                }
                wait = timeLeft();
            }
            waitFirst = false;
#if defined(BOOST_ASIO_HAS_IOCP)
            // Waiting for readiness would start Asio's select thread here: the
            // rest goes through the composed operation instead.
            std::size_t later = 0;
            int64_t result = 0;
            if constexpr (Reading) {
                result = asyncRead(rest(buffers, moved, total), later, exactly, wait);
            } else {
                result = asyncWrite(rest(buffers, moved, total), later, exactly, wait);
            }
            if (result < 0) {
                return -1;
            }
            moved += later;
            return static_cast<int64_t>(moved);
#else
            if (!waitForSocket(stream_, Reading, wait)) {
                return static_cast<int64_t>(moved);
            }
#endif
        }
    }

    // One receive into `buffers`: at once, or (`waiting`) bounded by the
    // receive timeout. The end of the stream is an error, as with Asio's reads.
    template <typename Buffers>
    std::size_t receive(const Buffers& buffers, [[maybe_unused]] bool waiting, boost::system::error_code& error)
    {
#if defined(BOOST_ASIO_HAS_IOCP)
        return stream_.read_some(buffers, error);
#else
        boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers> parts(buffers);
        const auto n = boost::asio::detail::socket_ops::recv(stream_.native_handle(), parts.buffers(), parts.count(),
                                                             waiting ? 0 : MSG_DONTWAIT, error);
        if (n == 0 && !error) {
            error = boost::asio::error::eof;
        }
        return n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
    }

    // One send of `buffers`, at once.
    template <typename Buffers>
    std::size_t send(const Buffers& buffers, boost::system::error_code& error)
    {
#if defined(BOOST_ASIO_HAS_IOCP)
        return stream_.write_some(buffers, error);
#else
        boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, Buffers> parts(buffers);
        // One piece goes out with a plain send: no message header to build and copy in.
        const auto n =
            parts.count() == 1
                ? boost::asio::detail::socket_ops::send1(stream_.native_handle(), parts.buffers()[0].iov_base,
                                                         parts.buffers()[0].iov_len, MSG_DONTWAIT, error)
                : boost::asio::detail::socket_ops::send(stream_.native_handle(), parts.buffers(), parts.count(),
                                                        MSG_DONTWAIT, error);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
    }

    // Copies what was read ahead into `buffers`, as much as fits; the count copied.
    template <typename Buffers>
    std::size_t takeReadAhead(const Buffers& buffers)
    {
        if (readAheadBegin_ == readAheadEnd_) {
            return 0;
        }
        const std::size_t copied = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(readAhead_.data() + readAheadBegin_, readAheadEnd_ - readAheadBegin_));
        readAheadBegin_ += copied;
        if (readAheadBegin_ == readAheadEnd_) {
            readAheadBegin_ = 0;
            readAheadEnd_ = 0;
        }
        return copied;
    }

    // `wanted` followed by the read-ahead buffer, which is empty whenever the
    // socket is read: every read takes what was read ahead first.
    std::array<boost::asio::mutable_buffer, 2> withReadAhead(const boost::asio::mutable_buffer& wanted)
    {
        return {wanted, boost::asio::buffer(readAhead_)};
    }
    std::vector<boost::asio::mutable_buffer> withReadAhead(std::vector<boost::asio::mutable_buffer> wanted)
    {
        wanted.push_back(boost::asio::buffer(readAhead_));
        return wanted;
    }

    // What one step may move: as much as one step of Asio's composed
    // operations, so that a transfer is cut into the same pieces either way (a
    // write of many megabytes does not hand them all to the socket, and to the
    // traffic dump, at once).
    static constexpr std::size_t stepLimit = boost::asio::detail::default_max_transfer_size;

    // The part of `buffers` after the first `skip` bytes, at most `limit` bytes of it.
    static boost::asio::mutable_buffer rest(const boost::asio::mutable_buffer& buffer, std::size_t skip,
                                            std::size_t limit)
    {
        return boost::asio::buffer(buffer + skip, limit);
    }
    static boost::asio::const_buffer rest(const boost::asio::const_buffer& buffer, std::size_t skip,
                                          std::size_t limit)
    {
        return boost::asio::buffer(buffer + skip, limit);
    }
    template <typename Buffer>
    static std::vector<Buffer> rest(const std::vector<Buffer>& buffers, std::size_t skip, std::size_t limit)
    {
        std::vector<Buffer> left;
        left.reserve(buffers.size());
        std::size_t room = limit;
        for (const auto& buffer : buffers) {
            if (skip >= buffer.size()) {
                skip -= buffer.size();
                continue;
            }
            if (room == 0) {
                break;
            }
            left.push_back(boost::asio::buffer(buffer + skip, room));
            room -= left.back().size();
            skip = 0;
        }
        return left;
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
        // Asio's operations put the descriptor in non-blocking mode, and a
        // connect gives the stream a new one.
        forgetDescriptorSettings();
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

private:
    // Room for what arrives beyond a read's request: a whole answer of the
    // usual size in one receive. Serial ports read nothing ahead.
    static constexpr std::size_t readAheadSize = tryFirst ? 4096 : 0;
    std::array<uint8_t, readAheadSize> readAhead_{};
    std::size_t readAheadBegin_ = 0;
    std::size_t readAheadEnd_ = 0;
    // Whether the last receive filled all the room it had, so that more may be
    // waiting; false after a send.
    bool socketMayHoldMore_ = true;
    // What the transfers have set on the descriptor: blocking mode, and the
    // receive timeout (0 for none).
    bool descriptorBlocking_ = false;
    std::chrono::microseconds receiveTimeout_{0};

    void forgetDescriptorSettings()
    {
        descriptorBlocking_ = false;
        receiveTimeout_ = std::chrono::microseconds(0);
    }
};

extern template class ASIOLayer<boost::asio::serial_port>;
extern template class ASIOLayer<boost::asio::ip::tcp::socket>;

} // namespace ostrel
