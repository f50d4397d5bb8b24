#pragma once

// One receipt through the driver core against the device simulator, the same
// for every Android connection scheme: the printer object is made from the
// connection URI exactly as the add-in's Open makes it, connected, and drives a
// shift and a receipt with two positions. What the device ends up holding is
// checked on the simulator's side, so a receipt lost or doubled on the way
// shows.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/device/orlet_fiscal_printer.hpp"
#include "sim/simulator.hpp"

namespace testsupport {

// The protocol keys of a connection URI for the simulator. Generous timeouts:
// everything runs under an emulator, with the Java side in between.
inline std::string simQuery(kktsim::Protocol protocol)
{
    return protocol == kktsim::Protocol::V2 ? "?timeout=4000&protocol=v2" : "?timeout=4000&ack_timeout=3000";
}

// A connected printer object for `uri`, acting as the administrator (as the
// add-in does once it has set its passwords).
inline std::unique_ptr<quenor::OrletFiscalPrinter> connectPrinter(const std::string& uri)
{
    auto printer = quenor::OrletFiscalPrinter::createFromURI(uri);
    const auto opened = printer->nativePrinter()->open();
    EXPECT_EQ(opened.result, 0) << "no device answered at " << uri;
    printer->setAdminPassword(30);
    printer->setOperatorPassword(30);
    return printer;
}

// Opens a shift when it is closed, then one receipt: two positions, cash and
// card, VAT on the first. Answers the close command's reply.
inline quenor::CloseFsCheckEx3Command::Fields printOneReceipt(quenor::OrletFiscalPrinter& printer)
{
    auto& native = *printer.nativePrinter();
    EXPECT_EQ(native.readShortStatus().result, 0);
    if (native.readShortStatus().mode == 4) {
        EXPECT_EQ(native.openShift().result, 0);
    }
    EXPECT_EQ(native.openCheck(0).result, 0);
    EXPECT_EQ(native.fsOperateV2(1, 1500000, 10000, 15000, 1364, 2, 0, 4, 1, "Сыр «Российский»").result, 0);
    EXPECT_EQ(native.fsOperateV2(1, 1000000, 5000, 5000, 0, 0, 0, 4, 1, "Хлеб").result, 0);
    std::array<uint64_t, 16> payments{};
    payments[0] = 10000;
    payments[1] = 10000;
    std::array<uint64_t, 10> taxes{};
    taxes[1] = 1364;
    return native.closeFsCheckEx3(payments, 0, taxes, 1, "");
}

// The device holds exactly one closed receipt, the one `closed` reported.
inline void expectTheReceiptOnTheDevice(const kktsim::Simulator& sim, const quenor::CloseFsCheckEx3Command::Fields& closed)
{
    ASSERT_EQ(closed.result, 0);
    const auto state = sim.state();
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    const auto& receipt = state.closedReceipts[0];
    EXPECT_FALSE(receipt.cancelled);
    EXPECT_EQ(receipt.documentNumber, closed.documentNumber);
    EXPECT_EQ(receipt.fiscalSign, closed.fiscalSign);
    EXPECT_EQ(receipt.total, 20000u);
    ASSERT_EQ(receipt.positions.size(), 2u);
    EXPECT_EQ(receipt.positions[0].text, "Сыр «Российский»");
    EXPECT_EQ(receipt.positions[1].text, "Хлеб");
    EXPECT_EQ(state.mode, 2); // shift open, no receipt left open
}

} // namespace testsupport
