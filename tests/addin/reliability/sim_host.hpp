#pragma once

// One shop's till as the reliability tests drive it: the add-in library loaded
// by the host harness, one component with its own host memory and connection,
// and the device simulator on 127.0.0.1 behind it. The operations that make
// documents or move money are called as the platform calls them (method names,
// variants, XML texts), each timed, and their effect is read from the
// simulator's fiscal storage, cash register and marking-code records.
#include <gtest/gtest.h>

#include <chrono>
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

class SimHost {
public:
    // `timeoutMs`: the device timeout the component is configured with.
    SimHost(kktsim::Protocol protocol, kktsim::DeviceConfig config, int32_t timeoutMs, uint32_t adminPassword = 30)
        : sim(config), timeoutMs_(timeoutMs)
    {
        const uint16_t port = sim.startTcp(protocol);
        component = std::make_unique<Component>(componenttest::library(), memory, connection);
        const std::vector<std::pair<const char*, Value>> settings = {
            {"ConnectionType", Value::integer(1)},
            {"IPAddress", Value::string("127.0.0.1")},
            {"TCPPort", Value::integer(port)},
            {"Timeout", Value::integer(timeoutMs)},
            {"ProtocolType", Value::integer(protocol == kktsim::Protocol::V2 ? 1 : 0)},
            {"AdminPassword", Value::integer(static_cast<int32_t>(adminPassword))},
        };
        for (const auto& [name, value] : settings) {
            if (!component->call("SetParameter", {Value::string(name), value}).result.isTrue()) {
                ADD_FAILURE() << "SetParameter " << name;
            }
        }
        open();
    }

    // Close and Open again, as a host does after "no connection". A device
    // still busy with a late answer takes no new connection at once: the host
    // tries again a few times.
    void reopen()
    {
        if (!id.empty()) {
            component->call("Close", {Value::string(id)});
            id.clear();
        }
        for (int attempt = 0; attempt < 10 && id.empty(); ++attempt) {
            const CallOutcome opened = component->call("Open", {Value::out()});
            if (opened.result.isTrue() && !opened.params.empty()) {
                id = opened.params[0].text;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (id.empty()) {
            ADD_FAILURE() << "Open again: " << component->lastError().text;
        }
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
                             error.text.find("результат документа неизвестен") != std::string::npos;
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
    void open()
    {
        const CallOutcome opened = component->call("Open", {Value::out()});
        if (!opened.result.isTrue() || opened.params.empty()) {
            ADD_FAILURE() << "Open: " << component->lastError().text;
            return;
        }
        id = opened.params[0].text;
    }

    int32_t timeoutMs_;
    unsigned requests_ = 0;
};

} // namespace reliability
