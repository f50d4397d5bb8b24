// The component against the device simulator, through the harness: devices
// opened and closed by id, the raw device command, marking codes, device and
// connection errors, and what happens when the host refuses the memory for an
// answer or runs two components at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/addin/component/device_fixture.hpp"

namespace componenttest {
namespace {

using namespace std::chrono_literals;

// Ids are handed out as counting numbers and are not reused. After "1" is closed, the next Open
// gives "2", and closing "1" again fails with code 4, the invalid-id error. The Russian method
// name closes too, and its id " 2", with a leading space, is still accepted.
TEST_F(DeviceCallTest, OpenHandsOutIdsThatCloseTakesBack)
{
    EXPECT_EQ(openDevice(*component), "1");
    EXPECT_TRUE(component->call("Close", {Value::string("1")}).result.isTrue());
    EXPECT_EQ(openDevice(*component), "2");
    EXPECT_TRUE(component->call("Close", {Value::string("1")}).result.isFalse());
    EXPECT_EQ(component->lastError().code, 4);
    EXPECT_TRUE(component->call("Отключить", {Value::string(" 2")}).result.isTrue());
}

// After a second init, ids count from "1" again, and the device opened before is no longer known
// to the component. The raw command on the new device, with only two connections counted, shows
// that the old connection was released.
TEST_F(DeviceCallTest, ASecondInitStartsAfreshAndLetsTheOldDevicesGo)
{
    EXPECT_EQ(openDevice(*component), "1");
    EXPECT_TRUE(component->init(connection.hostInterface()));
    // The new facade has no device and its own numbering, and the simulator,
    // which serves one connection at a time, answers on a new one.
    EXPECT_TRUE(component->call("Close", {Value::string("1")}).result.isFalse());
    EXPECT_EQ(component->lastError().code, 4);
    // The settings are given again through connectTo before the next Open, on the same simulator
    // port as in SetUp.
    connectTo(*component, port);
    EXPECT_EQ(openDevice(*component), "1");
    const CallOutcome status =
        component->call("OrletDeviceIOControl", {Value::string("1"), Value::string("ER4AAAA="), Value::out()});
    EXPECT_TRUE(status.result.isTrue()) << component->lastError().text;
    // Two connections in all: one for the device opened before the second init, and one for the
    // device opened after it.
    EXPECT_EQ(sim.connectionCount(), 2u);
}

// The reply is only checked as base64 text: it must not be empty, and its length must be a
// multiple of 4. The log line shows the third parameter being written as the raw reply.
TEST_F(DeviceCallTest, RawCommandGoesToTheDeviceAndItsReplyComesBackInBase64)
{
    const std::string id = openDevice(*component);
    // Clearing the record leaves only what the raw call sends. So exactly one command is expected,
    // with code 0x11 and password 30, the AdminPassword that connectTo sets.
    sim.clearCommands();
    const CallOutcome outcome =
        component->call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
    ASSERT_TRUE(outcome.result.isTrue()) << component->lastError().text;
    const auto commands = sim.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, 0x11);
    EXPECT_EQ(commands[0].password, 30u);
    const std::string& reply = outcome.params[2].text;
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.size() % 4, 0u);
    EXPECT_TRUE(logHas("param2 [OUT] = [PWSTR] raw reply, "));
}

// The marking methods run in order on one device id: session, request, result, confirm. The
// request's answer is compared as exact text, and the processing result must contain the request's
// GUID "g-1" with Result="true".
TEST_F(DeviceCallTest, MarkingCodeMethodsReachTheDevice)
{
    const std::string id = openDevice(*component);
    EXPECT_TRUE(component->call("ОткрытьСессиюРегистрацииКМ", {Value::string(id)}).result.isTrue());
    const std::string request = "<RequestKM GUID=\"g-1\" MarkingCode=\"MDEwNDYwNzQyODc1ODUzMTIxNWJWZlBIbA==\" "
                                "PlannedStatus=\"1\" Quantity=\"1\"/>";
    const CallOutcome requested =
        component->call("RequestKM", {Value::string(id), Value::string(request), Value::out()});
    ASSERT_TRUE(requested.result.isTrue()) << component->lastError().text;
    EXPECT_EQ(requested.params[2].text, "<RequestKMResult Checking=\"true\" CheckingResult=\"true\"/>");

    const CallOutcome result =
        component->call("GetProcessingKMResult", {Value::string(id), Value::out(), Value::out()});
    ASSERT_TRUE(result.result.isTrue());
    EXPECT_NE(result.params[1].text.find("GUID=\"g-1\" Result=\"true\""), std::string::npos) << result.params[1].text;
    // The second output of GetProcessingKMResult comes back as an I4, here 0.
    EXPECT_EQ(result.params[2].kind, Value::Kind::I4);
    EXPECT_EQ(result.params[2].i4, 0);

    EXPECT_TRUE(
        component->call("ConfirmKM", {Value::string(id), Value::string("g-1"), Value::integer(1)}).result.isTrue());
    EXPECT_FALSE(sim.state().acceptedMarkingCodes.empty());
    // ConfirmKM's third parameter must be a number. The same confirm with the text "0" fails with
    // code 1, the invalid-parameter error.
    EXPECT_TRUE(component->call("ConfirmKM", {Value::string(id), Value::string("g-1"), Value::string("0")})
                    .result.isFalse());
    EXPECT_EQ(component->lastError().code, 1);
}

TEST_F(DeviceCallTest, DeviceRefusalAndLostConnectionInBothLanguages)
{
    const std::string id = openDevice(*component);
    // The result fault makes the simulator answer command 0x11 with result code 80. The host then
    // sees error 7, with a text built from that code, in the component's language.
    sim.addFault(kktsim::Fault::result(0x11, 80));
    component->call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
    const LastError refusal = component->lastError();
    EXPECT_EQ(refusal.code, 7);
    EXPECT_EQ(refusal.text.rfind("Ошибка ККТ(80: ", 0), 0u) << refusal.text;

    // After setLocale("en"), the same fault, added again, gives the English prefix "KKT error(80:
    // " instead of "Ошибка ККТ(80: ".
    component->setLocale(std::string_view("en"));
    sim.addFault(kktsim::Fault::result(0x11, 80));
    component->call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
    EXPECT_EQ(component->lastError().text.rfind("KKT error(80: ", 0), 0u);

    // With the simulator stopped, a command on the already open device fails with code 6 and the
    // text "Io error". This differs from Open's address-naming text when no device answers at all.
    sim.stop();
    component->call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
    const LastError lost = component->lastError();
    EXPECT_EQ(lost.code, 6);
    EXPECT_EQ(lost.text, "Io error");
}

// A request longer than the connection's wire protocol carries, of a kind the
// add-in cannot check beforehand, is refused by the protocol before the line
// is touched: the host reads the device's code of a command of invalid
// length, not "no connection", and the connection goes on serving.
TEST_F(DeviceCallTest, RequestTooLongForTheProtocolIsNoLostConnection)
{
    const std::string id = openDevice(*component);
    sim.clearCommands();
    // Long status with the administrator's password (11 1E 00 00 00) and zeros
    // up to 255 bytes: one more than a protocol V1 frame holds.
    const std::string tooLong = "ER4A" + std::string(4 * 84, 'A');
    const CallOutcome refused =
        component->call("OrletDeviceIOControl", {Value::string(id), Value::string(tooLong), Value::out()});
    EXPECT_TRUE(refused.result.isFalse());
    const LastError error = component->lastError();
    EXPECT_EQ(error.code, 7);
    // Code 126 is reported as a device error (7), although no frame was sent: sim.commands(0x11)
    // stays empty.
    EXPECT_EQ(error.text, "Ошибка ККТ(126: Неверное значение в поле длины)");
    EXPECT_TRUE(sim.commands(0x11).empty());

    // The next status goes through on the same connection. Only this one 0x11 command is recorded,
    // and the connection count stays at 1.
    const CallOutcome status =
        component->call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
    EXPECT_TRUE(status.result.isTrue()) << component->lastError().text;
    EXPECT_EQ(sim.commands(0x11).size(), 1u);
    EXPECT_EQ(sim.connectionCount(), 1u);
}

// With the simulator stopped, Open fails at connect time with code 6. Its text names the address
// and port that connectTo set.
TEST_F(DeviceCallTest, OpenWithoutADeviceIsAnIoError)
{
    sim.stop();
    EXPECT_TRUE(component->call("Open", {Value::out()}).result.isFalse());
    const LastError error = component->lastError();
    EXPECT_EQ(error.code, 6);
    EXPECT_EQ(error.text, "Нет связи: ККТ по адресу 127.0.0.1:" + std::to_string(port) + " недоступна");
}

TEST_F(DeviceCallTest, AnIdTheHostCannotReceiveLeavesNoDeviceOpen)
{
    // With allocation refused, Open cannot hand its id to the host: the call fails with code 11
    // and the output stays Empty. The id "1" is still used up, so the next Open answers "2", and
    // closing "1" fails.
    memory.refuseAllocation();
    const CallOutcome refused = component->call("Open", {Value::out()});
    EXPECT_TRUE(refused.result.isFalse());
    EXPECT_EQ(refused.params[0].kind, Value::Kind::Empty);
    EXPECT_EQ(component->lastError().code, 11);
    // The device was let go: the simulator, which serves one connection at a
    // time, answers on the next one.
    EXPECT_EQ(openDevice(*component), "2");
    const CallOutcome status =
        component->call("OrletDeviceIOControl", {Value::string("2"), Value::string(longStatusCommand), Value::out()});
    EXPECT_TRUE(status.result.isTrue()) << component->lastError().text;
    EXPECT_EQ(sim.connectionCount(), 2u);
    EXPECT_TRUE(component->call("Close", {Value::string("1")}).result.isFalse());
    EXPECT_TRUE(component->call("Close", {Value::string("2")}).result.isTrue());
}

TEST_F(DeviceCallTest, EachCallAllocatesThroughItsOwnHostsManager)
{
    // A second component, with a memory manager of its own, makes a whole call
    // while the first waits for its device's answer.
    const std::string id = openDevice(*component);
    addinharness::TrackingMemoryManager otherMemory;
    addinharness::HostConnection otherConnection;
    Component other(library(), otherMemory, otherConnection);

    // The delay fault holds the simulator's answer to 0x11 for 1500 ms. waitForCommands makes sure
    // the first call has reached the device before the second component calls, so the two calls
    // overlap.
    kktsim::Fault late;
    late.kind = kktsim::Fault::Kind::Delay;
    late.code = 0x11;
    late.delay = 1500ms;
    sim.addFault(late);
    sim.clearCommands();
    CallOutcome waited;
    std::thread waiting([&] {
        waited = component->call("OrletDeviceIOControl",
                                 {Value::string(id), Value::string(longStatusCommand), Value::out()});
    });
    ASSERT_TRUE(sim.waitForCommands(1, 10s));
    // Close with the unknown id "99" needs no device and fails with code 4 on the second component
    // alone.
    other.call("Close", {Value::string("99")});
    EXPECT_EQ(other.lastError().code, 4);
    waiting.join();

    EXPECT_TRUE(waited.result.isTrue()) << component->lastError().text;
    EXPECT_FALSE(waited.params[2].text.empty());
    // The second host's manager saw one allocation and has no live block, so nothing of the first
    // component's reply was allocated through it.
    EXPECT_EQ(other.problems(), std::vector<std::string>{});
    EXPECT_EQ(otherMemory.allocations(), 1u);
    EXPECT_EQ(otherMemory.liveBlocks(), 0u);
}

TEST(TwoComponentsOnTwoDevices, RunAtOnceFromTwoThreads)
{
    // Each host owns its own simulator, memory manager, connection and failure list. Each thread
    // touches only its own host, so the two runs share no object.
    struct Host {
        kktsim::Simulator sim;
        addinharness::TrackingMemoryManager memory;
        addinharness::HostConnection connection;
        std::vector<std::string> failures;
    };
    Host hosts[2];
    const auto run = [](Host& host) {
        Component c(library(), host.memory, host.connection);
        // Each simulator is started on protocol V2, and connectTo is told V2, so the ProtocolType
        // setting is 1.
        connectTo(c, host.sim.startTcp(kktsim::Protocol::V2), kktsim::Protocol::V2);
        const std::string id = openDevice(c);
        // Forty status commands per component. Each must succeed with a non-empty reply. Failures
        // are gathered with the call index and error text, and are checked only after both threads
        // have joined.
        for (int i = 0; i < 40; ++i) {
            const CallOutcome outcome =
                c.call("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});
            if (!outcome.result.isTrue() || outcome.params[2].text.empty()) {
                host.failures.push_back("call " + std::to_string(i) + ": " + c.lastError().text);
            }
        }
        if (!c.call("Close", {Value::string(id)}).result.isTrue()) {
            host.failures.emplace_back("Close");
        }
        for (const auto& problem : c.problems()) {
            host.failures.push_back(problem);
        }
    };
    std::thread first(run, std::ref(hosts[0]));
    std::thread second(run, std::ref(hosts[1]));
    first.join();
    second.join();
    for (Host& host : hosts) {
        EXPECT_EQ(host.failures, std::vector<std::string>{});
        // Once run returns, its component is destroyed. Each manager must then report no problems
        // and no live block, and each simulator must have seen exactly 40 commands 0x11.
        EXPECT_EQ(host.memory.problems(), std::vector<std::string>{});
        EXPECT_EQ(host.memory.liveBlocks(), 0u);
        EXPECT_EQ(host.sim.commands(0x11).size(), 40u);
    }
}

} // namespace
} // namespace componenttest
