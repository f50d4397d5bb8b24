#pragma once

// A printer object connected to the device simulator over 127.0.0.1, and a
// capture of every log line of the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/device/orlet_fiscal_printer.hpp"
#include "sim/simulator.hpp"
#include "tests/support/log_lines.hpp"
#include "toolkit/log/logging.hpp"

namespace devicetest {

using LogLines = testsupport::LogLines;

inline std::string simUri(uint16_t port, kktsim::Protocol protocol, int timeoutMs = 1500)
{
    return fmt::format("tcp://127.0.0.1:{}?timeout={}{}", port, timeoutMs,
                       protocol == kktsim::Protocol::V2 ? "&protocol=v2" : "&ack_timeout=700");
}

// The simulator and a printer connected to it the way the add-in connects:
// both passwords set to the administrator's, so the driver acts as operator 30.
struct SimPrinter {
    explicit SimPrinter(kktsim::DeviceConfig config = {}, kktsim::Protocol protocol = kktsim::Protocol::V2,
                        int timeoutMs = 1500)
        : sim(std::move(config))
    {
        const uint16_t port = sim.startTcp(protocol);
        uri = simUri(port, protocol, timeoutMs);
        printer = quenor::OrletFiscalPrinter::createFromURI(uri);
        const auto opened = printer->nativePrinter()->open();
        EXPECT_EQ(opened.result, 0) << "the simulator did not answer at " << uri;
        printer->setAdminPassword(30);
        printer->setOperatorPassword(30);
        sim.clearCommands();
    }

    // Codes of the commands the device received since the last clear.
    std::vector<uint16_t> codes() const
    {
        std::vector<uint16_t> out;
        for (const auto& r : sim.commands()) {
            out.push_back(r.code);
        }
        return out;
    }

    kktsim::Simulator sim;
    std::string uri;
    std::unique_ptr<quenor::OrletFiscalPrinter> printer;
};

using Codes = std::vector<uint16_t>;

} // namespace devicetest
