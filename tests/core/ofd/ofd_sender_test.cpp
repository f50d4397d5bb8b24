// The OFD sender against the device simulator and a test operator's server on
// 127.0.0.1: one cycle at a time (the fiscal storage's buffer read in blocks,
// the reply written back in blocks, short, long and missing replies), the
// configuration from the device, and the worker thread's life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/device/orlet_fiscal_printer.hpp"
#include "core/ofd/fdo_sender.hpp"
#include "toolkit/io/testing/scripted_io.hpp"
#include "tests/core/device/sim_printer.hpp"
#include "tests/core/ofd/ofd_peer.hpp"

namespace {

using namespace std::chrono_literals;
using devicetest::LogLines;
using devicetest::SimPrinter;
using ofdtest::Answer;
using ofdtest::Bytes;
using ofdtest::OfdPeer;
using quenor::FDOSenderConfig;
using quenor::FDOSenderService;

// Installs log capture during static initialisation, before any test runs. The comma expression
// yields true, so the install can initialise a const.
const bool ofdLogInstalled = (LogLines::install(), true);

// Builds a configuration aimed at a local server. valid=true means the sender uses it as given; an
// invalid configuration makes the sender ask the device again. Password 30 is the one every buffer
// command is expected to carry.
FDOSenderConfig peerConfig(uint16_t port, uint64_t timeout = 2000)
{
    FDOSenderConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.timeout = timeout;
    config.valid = true;
    config.password = 30;
    return config;
}

// A device with one document waiting for the operator (the shift-open report).
struct Waiting {
    // Members are built in declaration order, so the peer is listening before its port is used
    // here. They are destroyed in reverse order, so the printer and its sender go before the
    // server does.
    explicit Waiting(kktsim::DeviceConfig config = {}) : s(std::move(config))
    {
        // Opening a shift puts one document in the queue; the check on the next line confirms it.
        EXPECT_EQ(s.printer->nativePrinter()->openShift().result, 0);
        EXPECT_EQ(s.sim.state().ofdQueue, 1u);
        s.printer->setOfdConfig(peerConfig(peer.port()));
        // Commands and log lines from the setup are cleared, so each test sees only its own
        // exchange.
        s.sim.clearCommands();
        LogLines::clear();
    }
    FDOSenderService& sender() { return s.printer->ofdSender(); }

    OfdPeer peer;
    SimPrinter s;
};

// Truncates a reply to `size` bytes. A larger size would pad with zeros, but this file uses it
// only to shorten.
Bytes cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Waits, bounded, until `predicate` holds.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s)
{
    // Polls every 10 ms until the limit, then checks the predicate once more, so a last-moment
    // success still counts.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

TEST(Cycle, TheMessageGoesOutInBlocksAndTheReplyComesBackInBlocks)
{
    // A read block of 16 and a write block of 10 force several block commands in each direction.
    kktsim::DeviceConfig config;
    config.ofdReadBlockSize = 16;
    config.ofdWriteBlockSize = 10;
    Waiting w(config);
    w.peer.script(Answer::send(ofdtest::reply(25)));
    EXPECT_EQ(w.sender().exchange(), 0);

    const auto messages = w.peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    const auto& message = messages[0];
    ASSERT_GE(message.size(), 30u);
    // The total length is the 30-byte header plus the body length, stored little-endian in bytes
    // 24 and 25.
    EXPECT_EQ(message.size(), 30u + (message[24] | (message[25] << 8)));
    EXPECT_EQ(std::string(message.begin(), message.begin() + 10), "KKTSIM-OFD");

    const auto blocks = w.s.sim.commands(0xFF31);
    // One 0xFF31 read per 16-byte block, rounded up. A 40-byte message would take three reads.
    ASSERT_EQ(blocks.size(), (message.size() + 15) / 16);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].number("offset"), i * 16);
        // Every block asks for 16 bytes except the last, which asks only for what is left.
        EXPECT_EQ(blocks[i].number("size"), std::min<std::size_t>(16, message.size() - i * 16));
    }
    const auto start = w.s.sim.commands(0xFF32);
    ASSERT_EQ(start.size(), 1u);
    // The reply is 30 header bytes plus a 25-byte body, so 0xFF32 announces 55.
    EXPECT_EQ(start[0].number("size"), 55u);
    const auto writes = w.s.sim.commands(0xFF33);
    // 55 bytes in 10-byte writes take six writes, the last at offset 50 with 5 bytes.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[5].number("offset"), 50u);
    EXPECT_EQ(writes[5].number("size"), 5u);
    // Every command of the cycle, reads and writes alike, carries password 30 from peerConfig.
    for (const auto& r : w.s.sim.commands()) {
        EXPECT_EQ(r.password, 30u) << std::hex << r.code;
    }

    const auto state = w.s.sim.state();
    EXPECT_EQ(state.ofdQueue, 0u);
    ASSERT_EQ(state.ofdReplies.size(), 1u);
    EXPECT_EQ(state.ofdReplies[0], ofdtest::reply(25));
    EXPECT_EQ(LogLines::count("exchange successful"), 1u);
}

TEST(Cycle, RepliesThatAreWrittenBack)
{
    struct Case {
        const char* what;
        Answer answer;
        std::size_t length;
    };
    // Total lengths are header plus body. The segmented reply arrives as 5, 22 and 10 bytes, then
    // the remaining 33 of 70. The 3030-byte reply sends its first 700 bytes apart from the rest.
    const Case cases[] = {
        {"a header declaring no body", Answer::send(ofdtest::reply(0)), 30},
        {"a reply in several segments", Answer::send(ofdtest::reply(40), {5, 22, 10}), 70},
        {"a reply larger than the first receive buffer", Answer::send(ofdtest::reply(3000), {700}), 3030},
    };
    // Each case gets a fresh device and server, so queues and replies do not carry over.
    for (const auto& c : cases) {
        Waiting w;
        w.peer.script(c.answer);
        EXPECT_EQ(w.sender().exchange(), 0) << c.what;
        const auto state = w.s.sim.state();
        ASSERT_EQ(state.ofdReplies.size(), 1u) << c.what;
        EXPECT_EQ(state.ofdReplies[0], c.answer.bytes) << c.what;
        EXPECT_EQ(state.ofdReplies[0].size(), c.length) << c.what;
        EXPECT_EQ(state.ofdQueue, 0u) << c.what;
    }
}

TEST(Cycle, TheLongestReplyTheStorageTakes)
{
    kktsim::DeviceConfig config;
    // 250-byte writes keep the command count down for a reply of nearly 64 KiB.
    config.ofdWriteBlockSize = 250;
    Waiting w(config);
    // A body of 0xFFFF-30 makes the whole reply 65535 bytes, the most that 0xFF32 announces.
    w.peer.script(Answer::send(ofdtest::reply(0xFFFF - 30)));
    // The larger 20-second timeout gives the large transfer time to finish.
    w.s.printer->setOfdConfig(peerConfig(w.peer.port(), 20000));
    EXPECT_EQ(w.sender().exchange(), 0);
    EXPECT_EQ(w.s.sim.commands(0xFF32)[0].number("size"), 0xFFFFu);
    EXPECT_EQ(w.s.sim.state().ofdQueue, 0u);
}

TEST(Cycle, RepliesThatFailTheCycle)
{
    struct Case {
        const char* what;
        Answer answer;
        const char* logged;
    };
    // The short reply declares a 40-byte body, 70 bytes in all, but only 50 bytes arrive. The
    // second reply declares 20 but sends 40. The third declares 65535, which makes 65565 with the
    // header and is more than the storage takes.
    const Case cases[] = {
        {"short, then closed", Answer::send(cut(ofdtest::reply(40), 50)),
         "FDO sent less data, then declared in header 50 < 70"},
        {"longer than declared", Answer::send(ofdtest::reply(40, 20)), "exchange failed"},
        {"a body the storage cannot take", Answer::send(ofdtest::reply(0, 0xFFFF)),
         "OFD reply of 65565 bytes is longer than the fiscal storage takes (65535)"},
        {"closed without a reply", Answer::closeAtOnce(), "exchange failed"},
        {"a header cut short", Answer::send(Bytes(12, 0x55)), "exchange failed"},
    };
    for (const auto& c : cases) {
        Waiting w;
        w.peer.script(c.answer);
        // Every one of these replies makes the cycle return -1.
        EXPECT_EQ(w.sender().exchange(), -1) << c.what;
        // The log must name the specific reason where one is given.
        EXPECT_TRUE(LogLines::containsPart(c.logged)) << c.what;
        // Nothing reached the fiscal storage: the document still waits.
        EXPECT_TRUE(w.s.sim.commands(0xFF32).empty()) << c.what;
        EXPECT_EQ(w.s.sim.state().ofdQueue, 1u) << c.what;
    }
}

TEST(Cycle, ASilentServerFailsTheCycleAtTheTimeout)
{
    Waiting w;
    // The server holds the connection for 3 s, far longer than the 300 ms timeout.
    w.peer.script(Answer::silent(3000));
    w.s.printer->setOfdConfig(peerConfig(w.peer.port(), 300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.sender().exchange(), -1);
    // Returning well under 3 s shows that the cycle stopped at its own timeout, not when the
    // server closed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // The document stays queued after the timeout.
    EXPECT_EQ(w.s.sim.state().ofdQueue, 1u);
}

TEST(Cycle, NoListener)
{
    Waiting w;
    // A listener is created and destroyed only to obtain a local port that nothing listens on
    // afterwards.
    uint16_t closedPort = 0;
    {
        iotest::Listener gone;
        closedPort = gone.port();
    }
    w.s.printer->setOfdConfig(peerConfig(closedPort));
    EXPECT_EQ(w.sender().exchange(), -1);
    // The failure log names the host and port that could not be reached.
    EXPECT_TRUE(LogLines::containsPart(fmt::format("connection to 127.0.0.1:{} failed", closedPort)));
}

TEST(Cycle, AnEmptyBufferOpensNoConnection)
{
    // No shift is opened here, so the storage has nothing to send.
    OfdPeer peer;
    SimPrinter s;
    s.printer->setOfdConfig(peerConfig(peer.port()));
    LogLines::clear();
    EXPECT_EQ(s.printer->ofdSender().exchange(), 0);
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_EQ(LogLines::count("no data to send"), 1u);
    // One 0xFF30 query finds the buffer empty, so no 0xFF31 read follows and no connection is
    // opened.
    EXPECT_EQ(s.sim.commands(0xFF30).size(), 1u);
    EXPECT_TRUE(s.sim.commands(0xFF31).empty());
}

TEST(Cycle, StorageRefusals)
{
    {
        Waiting w;
        // A refused 0xFF31 read ends the cycle with 0 and no connection; only the getData log line
        // records it.
        w.s.sim.addFault(kktsim::Fault::result(0xFF31, 0x02));
        EXPECT_EQ(w.sender().exchange(), 0);
        EXPECT_EQ(w.peer.connections(), 0u);
        EXPECT_TRUE(LogLines::containsPart("getData: "));
    }
    {
        Waiting w;
        // A refused 0xFF33 write fails the cycle with -1 and leaves the document queued.
        w.s.sim.addFault(kktsim::Fault::result(0xFF33, 0x02));
        EXPECT_EQ(w.sender().exchange(), -1);
        EXPECT_TRUE(LogLines::containsPart("putData:"));
        EXPECT_EQ(w.s.sim.state().ofdQueue, 1u);
    }
    {
        // A block of another size than asked would damage the document.
        Waiting w;
        // A 0xFF31 reply cut to 6 bytes is handled like a refused read: no connection, result 0.
        w.s.sim.addFault(kktsim::Fault::shortReply(0xFF31, 6));
        EXPECT_EQ(w.sender().exchange(), 0);
        EXPECT_EQ(w.peer.connections(), 0u);
        EXPECT_TRUE(LogLines::containsPart("getData: "));
    }
}

// The device keeps the operator settings in table 19, row 1. Field 1 is the host text, field 2 the
// port and field 3 the timeout. The simulator's default host is 127.0.0.1.
TEST(Config, FromTheDevice)
{
    {
        SimPrinter s;
        s.sim.setTableNumber(19, 1, 2, 9000);
        s.sim.setTableNumber(19, 1, 3, 2500);
        const auto config = s.printer->ofdSender().configFromDevice();
        EXPECT_EQ(config.host, "127.0.0.1");
        EXPECT_EQ(config.port, 9000);
        EXPECT_EQ(config.timeout, 2500u);
        EXPECT_EQ(config.password, 30);
        EXPECT_TRUE(config.valid);
    }
    {
        kktsim::DeviceConfig device;
        // For the family1 model, a timeout field of 7 becomes 7000 ms, so this model's value is
        // taken in seconds.
        device.model = kktsim::ModelConfig::family1();
        SimPrinter s(device);
        s.sim.setTableNumber(19, 1, 3, 7);
        EXPECT_EQ(s.printer->ofdSender().configFromDevice().timeout, 7000u);
    }
    {
        SimPrinter s;
        // A zero timeout is replaced by 30000 ms, and the replacement is logged once.
        s.sim.setTableNumber(19, 1, 3, 0);
        LogLines::clear();
        EXPECT_EQ(s.printer->ofdSender().configFromDevice().timeout, 30000u);
        EXPECT_EQ(LogLines::count("OFD exchange timeout 0, set to 30000ms"), 1u);
    }
    {
        SimPrinter s;
        // An empty host makes configFromDevice throw; a port of 0 does too.
        s.sim.setTableText(19, 1, 1, "");
        EXPECT_THROW(s.printer->ofdSender().configFromDevice(), quenor::Exception);
        s.sim.setTableText(19, 1, 1, "ofd.example");
        s.sim.setTableNumber(19, 1, 2, 0);
        EXPECT_THROW(s.printer->ofdSender().configFromDevice(), quenor::Exception);
    }
}

TEST(Config, TheServicePasswordNeverReachesTheLog)
{
    // The same distinctive password is set on the device and used for both the admin and the
    // operator, so any leak is easy to find in the log.
    kktsim::DeviceConfig device;
    device.adminPassword = 424242;
    OfdPeer peer;
    SimPrinter s(device);
    s.printer->setAdminPassword(424242);
    s.printer->setOperatorPassword(424242);
    s.sim.setTableNumber(19, 1, 2, peer.port());
    LogLines::clear();
    ASSERT_TRUE(s.printer->startOfdSender(3600));
    // Waits for the worker to log the address it uses, then stops it.
    ASSERT_TRUE(eventually([&] { return LogLines::containsPart("OFD address: "); }));
    s.printer->stopOfdSender();
    // The password is still kept in the configuration; only its logged form is masked.
    EXPECT_EQ(s.printer->ofdConfig().password, 424242);
    EXPECT_EQ(LogLines::count(fmt::format("OFD address: 127.0.0.1:{}, service password: ********", peer.port())),
              1u);
    // No captured line may contain the password digits anywhere.
    for (const auto& line : LogLines::all()) {
        EXPECT_EQ(line.find("424242"), std::string::npos) << line;
    }
}

TEST(Worker, StartRunsACycleAndStopEndsTheIntervalAtOnce)
{
    Waiting w;
    // Interval 3600 means one cycle runs at start and the next would come an hour later.
    ASSERT_TRUE(w.s.printer->startOfdSender(3600));
    // start() on a running sender returns true without adding a worker, as the single 0xFF30 below
    // shows.
    ASSERT_TRUE(w.sender().start()); // a second start adds no worker
    ASSERT_TRUE(eventually([&] { return w.s.sim.state().ofdQueue == 0; }));
    EXPECT_EQ(w.peer.messages().size(), 1u);
    EXPECT_TRUE(w.sender().running());
    const auto start = std::chrono::steady_clock::now();
    // stop() must cut the hour-long wait short, which the 2 s bound checks.
    w.s.printer->stopOfdSender();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(w.sender().running());
    EXPECT_EQ(LogLines::count("stopping"), 1u);
    EXPECT_EQ(w.s.sim.commands(0xFF30).size(), 1u);
    // A second stop on a stopped sender is harmless, and the interval is kept.
    w.s.printer->stopOfdSender();
    EXPECT_EQ(w.sender().interval(), 3600u);
}

TEST(Worker, AnIntervalOfZeroRunsCyclesBackToBack)
{
    Waiting w;
    // With interval 0 the worker starts the next cycle straight away.
    ASSERT_TRUE(w.s.printer->startOfdSender(0));
    EXPECT_TRUE(w.s.sim.waitForCommands(40, 5s));
    w.s.printer->stopOfdSender();
    // At least five buffer queries within the first 40 commands show cycles running back to back.
    EXPECT_GE(w.s.sim.commands(0xFF30).size(), 5u);
    EXPECT_EQ(w.s.sim.state().ofdQueue, 0u);
}

TEST(Worker, WithoutDeviceSupportItEndsAndAStartTriesAgain)
{
    kktsim::DeviceConfig config;
    // Clearing bit 44 of the model flags makes the sender log "EoD not supported by device".
    config.model.flags &= ~(1ULL << 44);
    SimPrinter s(config);
    // Port 1 is never reached here, because the worker ends before any exchange.
    s.printer->setOfdConfig(peerConfig(1));
    LogLines::clear();
    ASSERT_TRUE(s.printer->startOfdSender(3600));
    ASSERT_TRUE(eventually([&] { return !s.printer->ofdSender().running(); }));
    EXPECT_EQ(LogLines::count("EoD not supported by device"), 1u);
    EXPECT_TRUE(s.sim.commands(0xFF30).empty());
    // Not reported as running: a new start starts a new worker, which asks again.
    ASSERT_TRUE(s.printer->startOfdSender(3600));
    ASSERT_TRUE(eventually([&] { return LogLines::count("EoD not supported by device") == 2; }));
    ASSERT_TRUE(eventually([&] { return !s.printer->ofdSender().running(); }));
    s.printer->stopOfdSender();
}

TEST(Worker, AnInvalidConfigurationIsAskedAgainEveryInterval)
{
    SimPrinter s;
    // An empty host makes the configuration invalid, and with interval 0 the worker asks the
    // device repeatedly.
    s.sim.setTableText(19, 1, 1, "");
    LogLines::clear();
    ASSERT_TRUE(s.printer->startOfdSender(0));
    // The test uses the count of 0x1F commands as the sign that the device is being asked
    // repeatedly.
    EXPECT_TRUE(eventually([&] { return s.sim.commands(0x1F).size() >= 12; }));
    s.printer->stopOfdSender();
    EXPECT_TRUE(LogLines::containsPart("invalid config, trying to get from device"));
    EXPECT_TRUE(LogLines::containsPart("unable to get OFD config: the device has no OFD address set"));
    EXPECT_FALSE(s.printer->ofdConfig().valid);
    // With no valid configuration, no buffer query is ever made.
    EXPECT_TRUE(s.sim.commands(0xFF30).empty());
}

TEST(Worker, TheConfigurationFromTheDeviceIsUsed)
{
    OfdPeer peer;
    SimPrinter s;
    // No setOfdConfig here, so the worker must read port and timeout from table 19 itself.
    s.sim.setTableNumber(19, 1, 2, peer.port());
    s.sim.setTableNumber(19, 1, 3, 2000);
    ASSERT_EQ(s.printer->nativePrinter()->openShift().result, 0);
    ASSERT_TRUE(s.printer->startOfdSender(3600));
    ASSERT_TRUE(eventually([&] { return s.sim.state().ofdQueue == 0; }));
    s.printer->stopOfdSender();
    const auto config = s.printer->ofdConfig();
    EXPECT_TRUE(config.valid);
    EXPECT_EQ(config.port, peer.port());
    EXPECT_EQ(config.timeout, 2000u);
    EXPECT_EQ(peer.messages().size(), 1u);
}

TEST(Worker, HostCommandsInterleaveWithoutPasswordMixUps)
{
    OfdPeer peer;
    SimPrinter s;
    // The host works with password 1 while the sender uses 30. Both share one device, so neither
    // may leave the other's password in place.
    s.printer->setOperatorPassword(1); // the host acts as the cashier, password 1
    FDOSenderConfig config = peerConfig(peer.port());
    config.password = 30;
    s.printer->setOfdConfig(config);
    auto& native = *s.printer->nativePrinter();
    ASSERT_EQ(native.openShift().result, 0);
    ASSERT_TRUE(s.printer->startOfdSender(0));
    // The host keeps the device busy while the worker carries three documents
    // (shift opened, shift closed, shift opened again), bounded in time.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The loop keeps the host busy until 10 s pass, or, after 30 rounds, until three replies are
    // written. Round 10 closes the shift and round 20 opens it again, making three documents in
    // all.
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        EXPECT_EQ(native.readShortStatus().result, 0);
        EXPECT_EQ(s.printer->getCashierName(), "Кассир 1");
        if (i == 10) {
            EXPECT_EQ(native.reportWithCleaning().result, 0);
        } else if (i == 20) {
            EXPECT_EQ(native.openShift().result, 0);
        }
        if (i > 30 && s.sim.state().ofdReplies.size() == 3) {
            break;
        }
    }
    EXPECT_TRUE(eventually([&] { return s.sim.state().ofdQueue == 0; }));
    s.printer->stopOfdSender();
    EXPECT_EQ(native.password(), 1);
    std::size_t buffer = 0;
    // Host status and shift commands must carry password 1. Buffer commands and 0x1F, 0x2D and
    // 0x2E must carry 30. No command may get result 79.
    for (const auto& r : s.sim.commands()) {
        if (r.code >= 0xFF30 && r.code <= 0xFF33) {
            ++buffer;
            EXPECT_EQ(r.password, 30u) << std::hex << r.code;
        } else if (r.code == 0x10 || r.code == 0x41 || r.code == 0xE0) {
            EXPECT_EQ(r.password, 1u) << std::hex << r.code;
        } else if (r.code == 0x1F || r.code == 0x2D || r.code == 0x2E) {
            EXPECT_EQ(r.password, 30u) << std::hex << r.code;
        }
        EXPECT_NE(r.result, 79) << "refused password on " << std::hex << r.code;
    }
    EXPECT_EQ(s.sim.state().ofdReplies.size(), 3u);
    EXPECT_EQ(peer.messages().size(), 3u);
    // More than three buffer commands ran, so the cycles took several commands each.
    EXPECT_GT(buffer, 3u);
}

// An interval of any size is a long wait, not a clock overflow that would run
// the cycles back to back.
TEST(Worker, AHugeIntervalStillWaits)
{
    Waiting w;
    // The largest uint64 interval must not overflow when the deadline is computed.
    ASSERT_TRUE(w.s.printer->startOfdSender(std::numeric_limits<uint64_t>::max()));
    ASSERT_TRUE(eventually([&] { return w.s.sim.state().ofdQueue == 0; }));
    std::this_thread::sleep_for(300ms);
    // After the first cycle, 300 ms pass with no second buffer query.
    EXPECT_EQ(w.s.sim.commands(0xFF30).size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    w.s.printer->stopOfdSender();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(w.sender().running());
}

// A sender whose stream to the operator is a scripted one, and which can be
// told to stop itself from its own worker in the middle of a cycle.
class ScriptedSender : public FDOSenderService {
public:
    // Interval 3600, so only an explicit exchange or the first cycle after start opens a stream.
    ScriptedSender(quenor::OrletFiscalPrinter& printer, FDOSenderConfig config)
        : FDOSenderService(printer, std::move(config), 3600)
    {
    }
    // Stopping in the derived destructor ends the worker while prepare and streams still exist.
    // The worker could otherwise call makeStream on a half-destroyed object.
    ~ScriptedSender() override { stop(); }

    std::function<void(ostrel::testing::ScriptedIoLayer&)> prepare;
    std::atomic<bool> stopInsideTheCycle{false};
    std::atomic<int> streams{0};

protected:
    // Replaces the network stream with a scripted one, optionally calls stop() from the worker
    // first, and counts each stream it makes.
    std::unique_ptr<ostrel::IoLayer> makeStream(const FDOSenderConfig&) override
    {
        if (stopInsideTheCycle) {
            // This stop() runs on the worker thread itself, inside the cycle.
            stop();
        }
        auto io = std::make_unique<ostrel::testing::ScriptedIoLayer>(false, false);
        ++streams;
        // prepare, if set, scripts faults and responses before the cycle uses the stream.
        if (prepare) {
            prepare(*io);
        }
        return io;
    }
};

// A stream that closed while the message went out is not opened again: the
// rest of the message must not reach the operator on a new connection.
TEST(Cycle, TheSendEndsWhenTheStreamClosed)
{
    Waiting w;
    ScriptedSender sender(*w.s.printer, peerConfig(1, 1000));
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    sender.prepare = [written](ostrel::testing::ScriptedIoLayer& io) {
        // The first write carries only 10 bytes, and the responder then closes the stream.
        io.faultAt(ostrel::testing::ScriptedIoLayer::Op::Write, 1, ostrel::testing::Fault::shortTransfer(10));
        io.setResponder([written](ostrel::testing::ScriptedIoLayer& layer, const Bytes& bytes) {
            *written += bytes.size();
            layer.close();
        });
    };
    EXPECT_EQ(sender.exchange(), -1);
    // Exactly 10 bytes went out, so the sender did not reopen the stream to send the rest.
    EXPECT_EQ(written->load(), 10u);
    EXPECT_EQ(LogLines::count("send to OFD failed"), 1u);
    EXPECT_EQ(w.s.sim.state().ofdQueue, 1u);
}

// Every read waits only for what is left of the cycle's time: a reply that
// stops half-way fails the cycle at its timeout, not a whole timeout later.
TEST(Cycle, EachReadWaitsOnlyForTheTimeLeft)
{
    Waiting w;
    ScriptedSender sender(*w.s.printer, peerConfig(1, 600));
    sender.prepare = [](ostrel::testing::ScriptedIoLayer& io) {
        // The responder waits 400 ms and then gives 20 bytes, fewer than the 30-byte header, so
        // the read still needs more.
        io.setResponder([](ostrel::testing::ScriptedIoLayer& layer, const Bytes&) {
            std::this_thread::sleep_for(400ms);
            layer.feed(cut(ofdtest::reply(16), 20));
        });
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.exchange(), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    // Total time near the 600 ms timeout, not 400 ms plus a fresh 600 ms, shows the second read
    // waited only for the remaining 200 ms.
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 850ms);
    EXPECT_EQ(w.s.sim.state().ofdQueue, 1u);
}

// Stopping the sender from its own worker does not wait for itself: the
// worker sees the flag and ends.
TEST(Worker, AStopFromTheWorkerItselfEndsIt)
{
    Waiting w;
    ScriptedSender sender(*w.s.printer, peerConfig(1, 300));
    // The first makeStream in the worker calls stop().
    sender.stopInsideTheCycle = true;
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(eventually([&] { return LogLines::count("stopping") == 1; }));
    EXPECT_FALSE(sender.running());
    // Only one stream was ever made, so no second cycle started.
    EXPECT_EQ(sender.streams.load(), 1);
    // The worker is gone: nothing more reaches the device.
    const auto before = w.s.sim.commands().size();
    // Waiting 200 ms with no new device commands shows the worker has truly ended.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.s.sim.commands().size(), before);
}

TEST(Worker, ThePrinterStopsItsSenderWhenItGoes)
{
    OfdPeer peer;
    // The printer is on the heap so that it can be destroyed mid-test while its sender is running.
    auto s = std::make_unique<SimPrinter>();
    s->printer->setOfdConfig(peerConfig(peer.port()));
    ASSERT_TRUE(s->printer->startOfdSender(3600));
    ASSERT_TRUE(s->sim.waitForCommands(1, 5s));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the printer must stop its sender; the 3 s bound shows the hour-long interval does
    // not hold it.
    s->printer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

} // namespace
