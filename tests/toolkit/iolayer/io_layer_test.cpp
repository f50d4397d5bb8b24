// The byte-stream base: open/close, transfers on a closed layer, the loops and
// the traffic dump, on the scripted stream and the stub.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <spdlog/sinks/base_sink.h>

#include "toolkit/io/io_layer.hpp"
#include "toolkit/io/testing/scripted_io.hpp"
#include "toolkit/log/logging.hpp"

using ostrel::testing::Bytes;
using ostrel::testing::Fault;
using ostrel::testing::ScriptedIoLayer;
using Op = ScriptedIoLayer::Op;

namespace {

// Collects the messages of the logger it is attached to.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's own mutex. A test can read it while the logger may
    // still write, and the copy does not change as later lines arrive.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with its mutex already held, so lines_ needs no lock of its own here.
    // Each entry is the level's short letter, a space and the raw payload without the log pattern,
    // e.g. "W open() false".
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines_.emplace_back(std::string(spdlog::level::to_short_c_str(msg.level)) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Adds the sink beside the logger's existing sinks, so normal output is unchanged and the test
// sees every later message in order. Messages logged before this call are not captured.
std::shared_ptr<CaptureSink> capture(ostrel::IoLayer& layer)
{
    auto sink = std::make_shared<CaptureSink>();
    layer.logger()->sinks().push_back(sink);
    return sink;
}

// Keeps only debug lines that begin with a dump arrow ("<- " for reads, "-> " for writes) and
// drops the level letter and its space, so "D -> 02 05" becomes "-> 02 05". Other debug lines and
// all other levels are discarded.
std::vector<std::string> dumpLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> dump;
    for (const auto& line : lines) {
        if (line.rfind("D <- ", 0) == 0 || line.rfind("D -> ", 0) == 0)
            dump.push_back(line.substr(2));
    }
    return dump;
}

class IoLayerTest : public ::testing::Test {
protected:
    // Set once before any test creates a layer, so every layer's logger writes to the null sink
    // named "/dev/null" rather than to a log file in the working directory.
    static void SetUpTestSuite() { ::setenv("QUENOR_LOG_PATH", "/dev/null", 1); }
};

TEST_F(IoLayerTest, OpenCloseAndTransfersOnAClosedLayer)
{
    // The tests below pass the merge flag first and the dump flag second. Before open, both
    // transfers return -1 and each logs a warning, and nothing reaches the script's record of
    // writes.
    ScriptedIoLayer layer(false, true);
    auto sink = capture(layer);
    Bytes buffer(4);
    EXPECT_EQ(layer.read(buffer.data(), buffer.size()), -1);
    EXPECT_EQ(layer.write(buffer.data(), buffer.size()), -1);
    EXPECT_TRUE(layer.writes().empty());

    ASSERT_TRUE(layer.open());
    EXPECT_TRUE(layer.open()); // already open: nothing again
    // A second open on an open layer returns true without reaching the open implementation again.
    // A second close likewise does nothing, and the expected lines show neither repeat is logged.
    EXPECT_EQ(layer.opens(), 1);
    layer.close();
    layer.close();
    EXPECT_EQ(layer.closes(), 1);

    // A failing open returns false, leaves the layer closed, and is logged as a warning instead of
    // at info level.
    layer.setOpenResult(false);
    EXPECT_FALSE(layer.open());
    EXPECT_FALSE(layer.isOpen());

    const std::vector<std::string> expected = {
        "W read() called, but IO closed", "W write() called, but IO closed", "I open() true", "I close()",
        "W open() false"};
    EXPECT_EQ(sink->lines(), expected);
}

TEST_F(IoLayerTest, TimeoutIsNeverNegative)
{
    ScriptedIoLayer layer(false, false);
    // The default timeout is 10000. A negative value is clamped to 0 instead of being stored.
    EXPECT_EQ(layer.timeout(), 10000);
    layer.setTimeout(-5);
    EXPECT_EQ(layer.timeout(), 0);
    ASSERT_TRUE(layer.open());
    // With a zero timeout the loop makes one attempt.
    Bytes buffer(3);
    // count starts at 99 to show that read_all resets it even when it fails. With nothing fed, the
    // single attempt moves no bytes.
    std::size_t count = 99;
    EXPECT_FALSE(layer.read_all(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 0u);
}

TEST_F(IoLayerTest, StubNeverOpens)
{
    // The stub's open fails, logging "Connection not established" before the usual "open() false"
    // warning. The expected lines show that clear() returns false without logging anything.
    ostrel::StubIoLayer stub;
    auto sink = capture(stub);
    EXPECT_FALSE(stub.open());
    Bytes buffer(2);
    EXPECT_EQ(stub.read(buffer.data(), buffer.size()), -1);
    EXPECT_FALSE(stub.clear());
    const std::vector<std::string> expected = {"W Connection not established",
                                               "W open() false", "W read() called, but IO closed"};
    EXPECT_EQ(sink->lines(), expected);
}

TEST_F(IoLayerTest, ReadAllCollectsShortReadsAndHandsOverWhatArrivedBeforeATimeout)
{
    ScriptedIoLayer layer(false, false);
    layer.setTimeout(50);
    ASSERT_TRUE(layer.open());
    layer.feed({1, 2, 3, 4, 5});
    // The index counts from the next transfer of that kind, so 1 limits the coming read to 2
    // bytes. read_all then needs a second attempt for the other 3, and the 5-byte buffer fills
    // with a true result.
    layer.faultAt(Op::Read, 1, Fault::shortTransfer(2));
    Bytes buffer(5);
    std::size_t count = 0;
    EXPECT_TRUE(layer.read_all(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5}));

    // Buffer form: 3 of 6 bytes arrive, then the time runs out.
    layer.feed({7, 8, 9});
    // second is pre-filled with 0xEE, so the test can see which bytes the scatter read left
    // untouched.
    Bytes first(2), second(4, 0xEE);
    const ostrel::MutableBuffers buffers{boost::asio::buffer(first), boost::asio::buffer(second)};
    // The read fills first, then second, in order. After 3 of 6 bytes the 50 ms timeout ends the
    // loop with false, and count still reports the 3 that arrived.
    EXPECT_FALSE(layer.read_all(buffers, count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(first, (Bytes{7, 8}));
    EXPECT_EQ(second, (Bytes{9, 0xEE, 0xEE, 0xEE}));

    // A failure ends the loop at once.
    layer.feed({1});
    // The failing read is the next one, so the byte fed above is not taken and count is 0.
    layer.faultAt(Op::Read, 1, Fault::fail());
    EXPECT_FALSE(layer.read_all(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 0u);
}

// The loops count time against the timeout; a timeout of any size is a long
// wait, not an overflow that ends the loop after its first empty attempt.
TEST_F(IoLayerTest, LoopsKeepTryingUnderAHugeTimeout)
{
    ScriptedIoLayer layer(false, false);
    layer.setTimeout(std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(layer.open());
    layer.feed({1, 2, 3});
    // Two empty reads come before the data. read_all must retry past both under the huge timeout
    // and still gather all 3 bytes.
    layer.faultAt(Op::Read, 1, Fault::nothing());
    layer.faultAt(Op::Read, 2, Fault::nothing());
    Bytes buffer(3);
    std::size_t count = 0;
    EXPECT_TRUE(layer.read_all(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 3u);

    // On the write side there is an empty write, then 1 byte, then the remaining 2, giving all 3
    // bytes in written().
    layer.faultAt(Op::Write, 1, Fault::nothing());
    layer.faultAt(Op::Write, 2, Fault::shortTransfer(1));
    EXPECT_TRUE(layer.write_all(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(layer.written(), (Bytes{1, 2, 3}));
}

// Nothing to move is done at once: no transfer is attempted, not even on a
// transport that would fail it.
TEST_F(IoLayerTest, ZeroLengthLoopsMoveNothing)
{
    ScriptedIoLayer layer(false, false);
    ASSERT_TRUE(layer.open());
    // This fault counts reads and writes together, so the first transfer of either kind would
    // fail. operations() staying 0 proves that none was attempted.
    layer.faultAtOperation(1, Fault::fail());
    uint8_t byte = 0;
    std::size_t count = 99;
    EXPECT_TRUE(layer.read_all(&byte, 0, count));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_TRUE(layer.write_all(&byte, 0, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(layer.read_all(ostrel::MutableBuffers{}, count));
    EXPECT_TRUE(layer.write_all(ostrel::ConstBuffers{}, count));
    EXPECT_EQ(layer.operations(), 0u);
    EXPECT_TRUE(layer.writes().empty());
}

TEST_F(IoLayerTest, WriteAllOverBuffersGoesThroughThePublicWrite)
{
    ScriptedIoLayer layer(false, true);
    auto sink = capture(layer);
    ASSERT_TRUE(layer.open());
    layer.faultAt(Op::Write, 1, Fault::shortTransfer(3));
    // The first write is cut to 3 bytes, exactly a. The rest, b's 5 bytes, goes in the next write,
    // and each public write gets its own dump line.
    const Bytes a{0x02, 0x05, 0x10}, b{0x1E, 0x00, 0x00, 0x00, 0x0B};
    // The password (4 bytes from offset 3) stays masked across the split write.
    layer.markSecret({{3, 4}});
    std::size_t count = 0;
    EXPECT_TRUE(layer.write_all(ostrel::ConstBuffers{boost::asio::buffer(a), boost::asio::buffer(b)}, count));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(layer.written(), (Bytes{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B}));
    EXPECT_EQ(dumpLines(sink->lines()), (std::vector<std::string>{"-> 02 05 10", "-> ** ** ** ** 0B"}));

    layer.close();
    count = 0;
    // The closed-layer warning comes from the public write, as the last captured line shows.
    EXPECT_FALSE(layer.write_all(ostrel::ConstBuffers{boost::asio::buffer(a)}, count));
    EXPECT_EQ(sink->lines().back(), "W write() called, but IO closed");
}

TEST_F(IoLayerTest, DumpWithoutMerging)
{
    ScriptedIoLayer layer(false, true);
    auto sink = capture(layer);
    ASSERT_TRUE(layer.open());
    layer.feed({0x0A, 0x1B, 0xFF, 0x00, 0x01});
    Bytes buffer(5);
    EXPECT_EQ(layer.read(buffer.data(), 5), 5);
    // Without merging, each call gets its own line. Read data is shown in hex, a -1 result as
    // FAIL, and a 0-byte read as the arrow and its blank.
    layer.faultAt(Op::Read, 1, Fault::fail());
    EXPECT_EQ(layer.read(buffer.data(), 5), -1);
    // A read that took nothing still has its line: the arrow and its blank.
    layer.faultAt(Op::Read, 1, Fault::nothing());
    EXPECT_EQ(layer.read(buffer.data(), 5), 0);
    const Bytes frame{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B};
    // The second write from here fails, so the first write of frame succeeds. The secret marking
    // applies to that first write.
    layer.faultAt(Op::Write, 2, Fault::fail());
    layer.markSecret({{3, 4}});
    EXPECT_EQ(layer.write(frame.data(), frame.size()), 8);
    EXPECT_EQ(layer.write(frame.data(), frame.size()), -1);
    EXPECT_EQ(dumpLines(sink->lines()), (std::vector<std::string>{"<- 0A 1B FF 00 01", "<- FAIL", "<- ",
                                                                    "-> 02 05 10 ** ** ** ** 0B", "-> FAIL"}));
}

TEST_F(IoLayerTest, MergedDumpKeepsOrderAndSeparatesChunks)
{
    // In merged mode, reads that come short of their request gather into one pending line. A
    // failure adds FAIL to it. A read that fills its request first writes out the pending text,
    // then gets its own line. A write flushes pending reads before its own line, and close flushes
    // what is left.
    ScriptedIoLayer layer(true, true);
    layer.setTimeout(0);
    auto sink = capture(layer);
    ASSERT_TRUE(layer.open());
    const Bytes frame{0x01, 0x02, 0x03};
    Bytes buffer(4);
    EXPECT_EQ(layer.write(frame.data(), 3), 3);
    layer.feed({0xAA});
    EXPECT_EQ(layer.read(buffer.data(), 4), 1); // 1 of 4: pending
    EXPECT_EQ(layer.read(buffer.data(), 3), 0); // nothing: adds nothing
    layer.feed({0xBB, 0xCC});
    EXPECT_EQ(layer.read(buffer.data(), 3), 2); // 2 of 3: pending, after a blank
    layer.faultAt(Op::Read, 1, Fault::fail());
    EXPECT_EQ(layer.read(buffer.data(), 3), -1); // pending FAIL
    layer.feed({0xDD, 0xEE, 0xFF});
    EXPECT_EQ(layer.read(buffer.data(), 3), 3); // complete: the pending text goes first
    layer.feed({0x11});
    EXPECT_EQ(layer.read(buffer.data(), 2), 1); // pending at the next write
    EXPECT_EQ(layer.write(frame.data(), 3), 3);
    layer.feed({0x22});
    EXPECT_EQ(layer.read(buffer.data(), 2), 1); // pending until close
    layer.close();

    EXPECT_EQ(dumpLines(sink->lines()), (std::vector<std::string>{
                                            "-> 01 02 03",
                                            "<- AA BB CC FAIL",
                                            "<- DD EE FF",
                                            "<- 11",
                                            "-> 01 02 03",
                                            "<- 22",
                                        }));
}

TEST_F(IoLayerTest, PendingDumpIsWrittenWhenTheLayerGoes)
{
    auto layer = std::make_unique<ScriptedIoLayer>(true, true);
    auto sink = capture(*layer);
    ASSERT_TRUE(layer->open());
    layer->faultAt(Op::Write, 1, Fault::shortTransfer(1));
    const Bytes frame{0x05, 0x06};
    EXPECT_EQ(layer->write(frame.data(), 2), 1);
    // Destroying the layer flushes the pending short write. Only 05 was sent, so the dump shows
    // that byte alone.
    layer.reset();
    EXPECT_EQ(dumpLines(sink->lines()), (std::vector<std::string>{"-> 05"}));
}

// A layer whose destructor does not close it (the base's contract leaves that
// to each layer) still gets its pending dump text written when it goes.
class UnclosedLayer : public ostrel::IoLayer {
public:
    // Both flags are true, as in ScriptedIoLayer(true, true), so a short write stays pending in
    // the merged dump.
    UnclosedLayer() : IoLayer(ostrel::getLogger("UnclosedLayer"), true, true) {}

protected:
    bool open_impl() override { return true; }
    void close_impl() override {}

public:
    // Every non-empty write moves exactly one byte, so writing the 2-byte frame returns 1 and
    // stays pending. Every read returns 0.
    int64_t write_some(const void*, std::size_t size) override { return size > 0 ? 1 : 0; }
    int64_t read_some(void*, std::size_t) override { return 0; }
    using IoLayer::read_some;
    using IoLayer::write_some;
};

TEST_F(IoLayerTest, PendingDumpIsWrittenByTheBaseDestructor)
{
    auto layer = std::make_unique<UnclosedLayer>();
    auto sink = capture(*layer);
    ASSERT_TRUE(layer->open());
    const Bytes frame{0x05, 0x06};
    EXPECT_EQ(layer->write(frame.data(), 2), 1);
    // Nothing is dumped yet because the short write is still pending.
    EXPECT_TRUE(dumpLines(sink->lines()).empty());
    // This class's destructor does not close, so only the base destructor is left to write out the
    // pending "-> 05".
    layer.reset();
    EXPECT_EQ(dumpLines(sink->lines()), (std::vector<std::string>{"-> 05"}));
}

TEST_F(IoLayerTest, NoDumpAboveDebugOrWhenDisabled)
{
    for (const bool enabled : {true, false}) {
        ScriptedIoLayer layer(false, enabled);
        auto sink = capture(layer);
        // At info level the debug-level dump is filtered out. With dumping disabled, nothing is
        // produced even at the default level.
        if (enabled)
            layer.logger()->set_level(spdlog::level::info);
        ASSERT_TRUE(layer.open());
        const Bytes frame{0x05};
        layer.write(frame.data(), 1);
        EXPECT_TRUE(dumpLines(sink->lines()).empty());
    }
}

TEST_F(IoLayerTest, PasswordBytesNeverReachTheDump)
{
    // Command 0x10 with password 30, framed: STX LEN CMD PWD(4) LRC.
    const Bytes frame{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B};
    for (const bool merge : {false, true}) {
        ScriptedIoLayer layer(merge, true);
        auto sink = capture(layer);
        ASSERT_TRUE(layer.open());
        layer.markSecret({{3, 4}});
        // In both modes the marking masks the 4 bytes at offsets 3 to 6 of this write.
        EXPECT_EQ(layer.write(frame.data(), frame.size()), 8);
        // The marking covers one write only.
        EXPECT_EQ(layer.write(frame.data(), frame.size()), 8);
        // Both writes reach the transport unmasked; only the dump hides the bytes.
        EXPECT_EQ(layer.written().size(), 16u);
        EXPECT_EQ(dumpLines(sink->lines()),
                  (std::vector<std::string>{"-> 02 05 10 ** ** ** ** 0B", "-> 02 05 10 1E 00 00 00 0B"}));
    }
}

} // namespace
