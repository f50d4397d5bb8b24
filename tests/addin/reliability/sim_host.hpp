#pragma once

// One shop's till as the reliability tests drive it: the add-in library loaded
// by the host harness, one component with its own host memory and connection,
// and the device simulator behind it, on 127.0.0.1 or on a pseudo-terminal
// paced like a serial line. The operations that make
// documents or move money are called as the platform calls them (method names,
// variants, XML texts), each timed, and their effect is read from the
// simulator's fiscal storage, cash register and marking-code records.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.hpp"
#include "tests/addin/component/harness_fixture.hpp"

namespace reliability {

using addinharness::CallOutcome;
using addinharness::Component;
using addinharness::Value;
using Clock = std::chrono::steady_clock;

// The operations whose device commands the tests break.
enum class Road { Receipt, Correction, OldCorrection, OpenShift, CloseShift, CashIn, RequestKM };

inline const char* roadName(Road road)
{
    switch (road) {
    case Road::Receipt: return "ProcessCheck";
    case Road::Correction: return "ProcessCorrectionCheck";
    case Road::OldCorrection: return "ProcessCorrectionCheck(old)";
    case Road::OpenShift: return "OpenShift";
    case Road::CloseShift: return "CloseShift";
    case Road::CashIn: return "CashInOutcome";
    case Road::RequestKM: return "RequestKM";
    }
    return "?";
}

inline const char* protocolName(kktsim::Protocol protocol) { return protocol == kktsim::Protocol::V1 ? "V1" : "V2"; }

// How the till reaches the device.
enum class Line { Tcp, Pty };

// A pseudo-terminal is paced like a serial line at this rate (the add-in's
// Baudrate setting 6).
constexpr uint32_t ptyBaud = 115200;
constexpr int32_t ptyBaudSetting = 6;

// What the host was told, and how long the call took.
struct Answer {
    bool ok = false;
    int32_t code = 0;
    std::string text;
    // The host was told the document may or may not exist.
    bool unknown = false;
    Clock::duration took{};
};

// A receipt of one position for 100.00 paid in cash.
inline const char* const saleXml =
    R"(<CheckPackage><Parameters CashierName="Иванова" OperationType="1" TaxationSystem="0"/>)"
    R"(<Positions><FiscalString Name="Хлеб" Quantity="1" PriceWithDiscount="100" AmountWithDiscount="100" )"
    R"(VATRate="none"/></Positions><Payments Cash="100" ElectronicPayment="0" PrePayment="0" PostPayment="0" )"
    R"(Barter="0"/></CheckPackage>)";

inline const char* const correctionXml =
    R"(<CheckPackage><Parameters CashierName="Иванова" OperationType="1" TaxationSystem="0">)"
    R"(<CorrectionData Type="0" Description="Сбой" Date="2024-06-15T00:00:00" Number="1"/></Parameters>)"
    R"(<Positions><FiscalString Name="Коррекция" Quantity="1" PriceWithDiscount="50" AmountWithDiscount="50" )"
    R"(VATRate="none"/></Positions><Payments Cash="50" ElectronicPayment="0" PrePayment="0" PostPayment="0" )"
    R"(Barter="0"/></CheckPackage>)";

inline const char* const cashierXml = R"(<InputParameters><Parameters CashierName="Иванова"/></InputParameters>)";

inline const char* const markingCode = "MDEwNDYwNzQyODc1ODUzMTIxNWJWZlBIbA==";

// Cash moved in by one CashInOutcome, in hundredths.
constexpr uint64_t cashStep = 10000;

// The waits the add-in documents, as its facade has them: a device that does
// not answer while a document prints is given noAnswerLimit, one that prints
// at most printWaitLimit, polled every pollPause; a command whose answer went
// missing is asked about until its own budget and then noAnswerLimit have
// passed, and no longer. The shift opening's command has a budget of its own.
constexpr std::chrono::milliseconds noAnswerLimit{15000};
constexpr std::chrono::milliseconds printWaitLimit{180000};
constexpr std::chrono::milliseconds pollPause{1000};
constexpr std::chrono::milliseconds openShiftBudget{50000};
// How often one exchange may wait out the timeout before the driver gives up
// on it (the first try, the repeats of a lost frame, a reconnection).
constexpr int exchangeAttempts = 4;

// The longest a call may take, from the configured timeout and the waits
// above, in stages: each says which wait a call that outlives it overran.
// It catches a call that hangs; it measures no speed.
struct CallBound {
    struct Stage {
        const char* wait;
        std::chrono::milliseconds length;
    };
    std::vector<Stage> stages;

    std::chrono::milliseconds total() const
    {
        std::chrono::milliseconds sum{0};
        for (const Stage& stage : stages) {
            sum += stage.length;
        }
        return sum;
    }

    // Empty when `took` is within the bound; otherwise which waits it overran.
    std::string overrun(Clock::duration took) const
    {
        if (took <= total()) {
            return {};
        }
        std::string text = "took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                           " ms, beyond";
        for (const Stage& stage : stages) {
            text += std::string(" ") + stage.wait + " " + std::to_string(stage.length.count()) + " ms +";
        }
        text.back() = '=';
        return text + " " + std::to_string(total().count()) + " ms";
    }
};

// The command's own budget: the configured timeout, or the shift opening's.
inline std::chrono::milliseconds commandBudget(uint16_t code, int32_t timeoutMs)
{
    return code == 0xE0 ? openShiftBudget : std::chrono::milliseconds(timeoutMs);
}

// A call of `exchanges` device commands, one of them (`code`) broken:
// `lostAnswer` when its answer may go missing (the device is asked after it
// over fresh connections), and `printWait` the longest the call may then wait
// for printing to end.
inline CallBound callBound(int32_t timeoutMs, std::size_t exchanges, uint16_t code, bool lostAnswer,
                           std::chrono::milliseconds printWait)
{
    const std::chrono::milliseconds timeout(timeoutMs);
    CallBound bound;
    bound.stages.push_back({"every exchange waiting out the timeout", exchangeAttempts * static_cast<int>(exchanges) * timeout});
    bound.stages.push_back({"the broken command's budget", exchangeAttempts * commandBudget(code, timeoutMs)});
    if (lostAnswer) {
        // Asking ends by its limit: an attempt started near it gets what is
        // left, not a timeout per exchange.
        bound.stages.push_back({"the lost answer's settlement", commandBudget(code, timeoutMs) + noAnswerLimit});
    }
    bound.stages.push_back({"the print wait", printWait + pollPause + exchangeAttempts * timeout});
    return bound;
}

class SimHost {
public:
    // `timeoutMs`: the device timeout the component is configured with.
    // `devicePort`: a device listening on 127.0.0.1 elsewhere (e.g. in a
    // process of its own); `sim` then stays idle.
    SimHost(kktsim::Protocol protocol, kktsim::DeviceConfig config, int32_t timeoutMs, uint32_t adminPassword = 30,
            Line line = Line::Tcp, uint16_t devicePort = 0)
        : sim(paced(config, line)), timeoutMs_(timeoutMs)
    {
        component = std::make_unique<Component>(componenttest::library(), memory, connection);
        std::vector<std::pair<const char*, Value>> settings = {
            {"Timeout", Value::integer(timeoutMs)},
            {"ProtocolType", Value::integer(protocol == kktsim::Protocol::V2 ? 1 : 0)},
            {"AdminPassword", Value::integer(static_cast<int32_t>(adminPassword))},
        };
        if (line == Line::Pty) {
            settings.push_back({"ConnectionType", Value::integer(0)});
            settings.push_back({"ComNumber", Value::string(sim.startPty(protocol))});
            settings.push_back({"Baudrate", Value::integer(ptyBaudSetting)});
        } else {
            settings.push_back({"ConnectionType", Value::integer(1)});
            settings.push_back({"IPAddress", Value::string("127.0.0.1")});
            settings.push_back({"TCPPort", Value::integer(devicePort != 0 ? devicePort : sim.startTcp(protocol))});
        }
        for (const auto& [name, value] : settings) {
            if (!component->call("SetParameter", {Value::string(name), value}).result.isTrue()) {
                ADD_FAILURE() << "SetParameter " << name;
            }
        }
        open("Open");
    }

    // Close and Open again, as a host does after "no connection".
    void reopen()
    {
        if (!id.empty()) {
            component->call("Close", {Value::string(id)});
            id.clear();
        }
        open("Open again");
    }

    // One Open call as the platform makes it; the identifier on success.
    Answer openOnce()
    {
        const Clock::time_point start = Clock::now();
        const CallOutcome opened = component->call("Open", {Value::out()});
        Answer answer;
        answer.took = Clock::now() - start;
        answer.ok = opened.performed && opened.result.isTrue() && !opened.params.empty();
        if (answer.ok) {
            id = opened.params[0].text;
        } else {
            const addinharness::LastError error = component->lastError();
            answer.code = error.code;
            answer.text = error.text;
        }
        return answer;
    }

    // The faults that fired on the commands the device received since its
    // records were last cleared, by name.
    std::map<std::string, unsigned> firedFaults() const
    {
        std::map<std::string, unsigned> fired;
        for (const kktsim::CommandRecord& record : sim.commands()) {
            for (const std::string& name : record.faults) {
                ++fired[name];
            }
        }
        return fired;
    }

    ~SimHost()
    {
        if (!id.empty()) {
            component->call("Close", {Value::string(id)});
        }
        for (const auto& problem : component->problems()) {
            ADD_FAILURE() << problem;
        }
        component.reset();
        for (const auto& problem : memory.problems()) {
            ADD_FAILURE() << problem;
        }
        EXPECT_EQ(memory.liveBlocks(), 0u) << "host memory left behind";
        sim.stop();
    }

    int32_t timeoutMs() const { return timeoutMs_; }

    Answer run(Road road)
    {
        const Clock::time_point start = Clock::now();
        CallOutcome outcome;
        switch (road) {
        case Road::Receipt:
            outcome = component->call(
                "ProcessCheck", {Value::string(id), Value::boolean(false), Value::string(saleXml), Value::out()});
            break;
        case Road::Correction:
        case Road::OldCorrection:
            outcome = component->call("ProcessCorrectionCheck", {Value::string(id), Value::boolean(false),
                                                                 Value::string(correctionXml), Value::out()});
            break;
        case Road::OpenShift:
            outcome = component->call("OpenShift", {Value::string(id), Value::string(cashierXml), Value::out()});
            break;
        case Road::CloseShift:
            outcome = component->call("CloseShift", {Value::string(id), Value::string(cashierXml), Value::out()});
            break;
        case Road::CashIn:
            outcome = component->call("CashInOutcome", {Value::string(id), Value::string(cashierXml),
                                                        Value::real(static_cast<double>(cashStep) / 100)});
            break;
        case Road::RequestKM: {
            const std::string request = "<RequestKM GUID=\"g-" + std::to_string(++requests_) +
                                        "\" MarkingCode=\"" + markingCode + "\" PlannedStatus=\"1\" Quantity=\"1\"/>";
            outcome = component->call("RequestKM", {Value::string(id), Value::string(request), Value::out()});
            break;
        }
        }
        Answer answer;
        answer.took = Clock::now() - start;
        answer.ok = outcome.performed && outcome.result.isTrue();
        if (!answer.ok) {
            const addinharness::LastError error = component->lastError();
            answer.code = error.code;
            answer.text = error.text;
            answer.unknown = error.text.find("the outcome of the document is unknown") != std::string::npos ||
                             error.text.find("результат документа неизвестен") != std::string::npos ||
                             error.text.find("the outcome of the cash operation is unknown") != std::string::npos ||
                             error.text.find("результат внесения или выплаты неизвестен") != std::string::npos;
        }
        return answer;
    }

    // What a road leaves on the device when it succeeds once: fiscal documents
    // for the document roads, cash for CashInOutcome, checked codes for RequestKM.
    uint64_t effect(Road road) const
    {
        const kktsim::DeviceState state = sim.state();
        switch (road) {
        case Road::CashIn:
            return state.cashInDrawer / cashStep;
        case Road::RequestKM:
            return state.checkedMarkingCodes.size();
        default:
            return state.fsDocuments.size();
        }
    }

    kktsim::Simulator sim;
    addinharness::TrackingMemoryManager memory;
    addinharness::HostConnection connection;
    std::unique_ptr<Component> component;
    std::string id;

private:
    static kktsim::DeviceConfig paced(kktsim::DeviceConfig config, Line line)
    {
        if (line == Line::Pty) {
            config.lineBaud = ptyBaud;
        }
        return config;
    }

    // A device still busy with a late answer, or one the machine is slow to
    // start, takes no connection at once: the host tries again a few times,
    // the first Open as every later one. Each failed attempt has waited out
    // the timeout already; the pause between attempts only spaces them.
    void open(const char* what)
    {
        std::string error;
        for (int attempt = 0; attempt < 10 && id.empty(); ++attempt) {
            const Answer opened = openOnce();
            if (!opened.ok) {
                error = opened.text;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (id.empty()) {
            ADD_FAILURE() << what << ": " << error;
        }
    }

    int32_t timeoutMs_;
    unsigned requests_ = 0;
};

} // namespace reliability
