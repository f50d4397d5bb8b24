#pragma once

// The driver facade against the device simulator: a facade with a device
// opened the way the host opens one (TCP settings, the administrator's
// password), a clock whose seconds cost nothing, and the outcome of a call as
// the host would see it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/drv1c.hpp"
#include "sim/simulator.hpp"
#include "tests/support/log_lines.hpp"

namespace facadetest {

using LogLines = testsupport::LogLines;
using Codes = std::vector<uint16_t>;

// Only the commands of `wanted`, in order.
inline Codes only(const Codes& codes, const std::set<uint16_t>& wanted)
{
    Codes out;
    for (const uint16_t c : codes) {
        if (wanted.count(c)) {
            out.push_back(c);
        }
    }
    return out;
}

// Every log line of the process, from before the first logger exists.
inline const bool logLinesInstalled = (LogLines::install(), true);

// Virtual time: a sleep adds to it and returns at once (after `realPause`, when
// set, so that a device's own real-time behaviour can move on).
class FakeClock : public tarvelon::FacadeClock {
public:
    std::chrono::steady_clock::time_point now() const override { return start + elapsed; }
    std::chrono::system_clock::time_point wallNow() const override { return wall; }
    void sleepFor(std::chrono::milliseconds pause) override
    {
        elapsed += pause;
        sleeps.push_back(pause);
        if (realPause.count() > 0) {
            std::this_thread::sleep_for(realPause);
        }
        if (onSleep) {
            onSleep(sleeps.size());
        }
    }

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::milliseconds realPause{0};
    // Called after each sleep with the number of sleeps so far.
    std::function<void(std::size_t)> onSleep;
};

// What the host would learn of a call: the add-in error code (0: none; 11 for
// any other exception) and the detail it reads with GetLastError: the attribute
// of error 10, the device code of error 7, the text of error 11.
struct Outcome {
    int32_t code = 0;
    std::string detail;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << "{" << o.code << ", \"" << o.detail << "\"}";
}

inline Outcome outcomeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const tarvelon::InvalidAttributeException& e) {
        return {e.code, e.attribute};
    } catch (const tarvelon::KktException& e) {
        return {e.code, std::to_string(e.deviceCode)};
    } catch (const tarvelon::Exception& e) {
        return {e.code, {}};
    } catch (const std::exception& e) {
        return {tarvelon::error_code::internalError, e.what()};
    }
    return {};
}

inline const char* protocolName(kktsim::Protocol protocol) { return protocol == kktsim::Protocol::V2 ? "V2" : "V1"; }

// Names of parameterised cases: "V1", or "V1_family0" for a protocol and a model family.
struct ParamName {
    std::string operator()(const ::testing::TestParamInfo<kktsim::Protocol>& info) const
    {
        return protocolName(info.param);
    }
    std::string operator()(const ::testing::TestParamInfo<std::tuple<kktsim::Protocol, int>>& info) const
    {
        return std::string(protocolName(std::get<0>(info.param))) + "_family" +
               std::to_string(std::get<1>(info.param));
    }
};

inline const auto everyProtocol = ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2);
inline const auto everyProtocolAndFamily = ::testing::Combine(everyProtocol, ::testing::Values(0, 1, 2));

// Points the facade's settings at a simulator listening on `port`.
inline void connectSettings(tarvelon::Drv1C& driver, uint16_t port, kktsim::Protocol protocol,
                            const std::string& address = "127.0.0.1")
{
    driver.setParameter("ConnectionType", tarvelon::Drv1C::tcpConnection);
    driver.setParameter("IPAddress", address);
    driver.setParameter("TCPPort", int32_t{port});
    driver.setParameter("Timeout", 1500);
    driver.setParameter("ProtocolType", protocol == kktsim::Protocol::V2 ? 1 : 0);
    driver.setParameter("AdminPassword", 30);
}

// A simulator and a facade with the simulated device open under `id`.
struct FacadeOnSim {
    explicit FacadeOnSim(kktsim::Protocol protocol = kktsim::Protocol::V2, kktsim::DeviceConfig config = {})
        : sim(std::move(config)), clock(std::make_shared<FakeClock>()), driver(nullptr, clock)
    {
        port = sim.startTcp(protocol);
        connectSettings(driver, port, protocol);
        id = driver.open();
        sim.clearCommands();
    }

    quenor::OrletFiscalPrinter& printer() { return driver.getDevice(id); }
    quenor::NativeFiscalPrinter& native() { return *printer().nativePrinter(); }

    // Codes of the commands the device received since the last clear.
    Codes codes() const
    {
        Codes out;
        for (const auto& r : sim.commands()) {
            out.push_back(r.code);
        }
        return out;
    }

    // Loads the device properties now, so that later command lists hold only
    // what the operation under test sends.
    void loadProperties()
    {
        printer().properties();
        sim.clearCommands();
    }

    // Opens a shift and a receipt of the income type, so that the device takes
    // fiscal attributes.
    void openReceipt()
    {
        ASSERT_EQ(native().openShift().result, 0);
        ASSERT_EQ(native().openCheck(0).result, 0);
        sim.clearCommands();
    }

    kktsim::Simulator sim;
    std::shared_ptr<FakeClock> clock;
    tarvelon::Drv1C driver;
    uint16_t port = 0;
    std::string id;
};

inline kktsim::DeviceConfig familyConfig(int family)
{
    kktsim::DeviceConfig config;
    config.model = family == 1 ? kktsim::ModelConfig::family1()
                               : family == 2 ? kktsim::ModelConfig::family2() : kktsim::ModelConfig::family0();
    return config;
}

} // namespace facadetest
