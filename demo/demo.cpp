// quenor-demo: the driver core against the device simulator on 127.0.0.1.
//
// For each wire protocol (V1, then V2) it starts the simulator, connects
// through a connection URI and runs a short session through the typed command
// API: status, model, open shift, a receipt with two positions paid in cash
// and by card, X report, close shift. Each step prints its result; the
// receipt prints its fiscal-storage document number and fiscal sign.
// Exit status 0 only when every step succeeded.

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "sim/simulator.hpp"
#include "toolkit/text/encodings.hpp"

namespace {

struct Session {
    int failures = 0;

    // Prints one step; `detail` only for a success.
    bool step(const std::string& name, int32_t result, const std::string& detail = {})
    {
        if (result == 0) {
            fmt::print("  {:<28} ok{}{}\n", name, detail.empty() ? "" : "  ", detail);
            return true;
        }
        ++failures;
        fmt::print("  {:<28} FAILED: {} ({})\n", name, result,
                   quenor::getErrorText(result, quenor::MessagesLanguage::English));
        return false;
    }
};

std::string money(uint64_t hundredths) { return fmt::format("{}.{:02}", hundredths / 100, hundredths % 100); }

// VAT included in `amount` at `percent`, rounded to the nearest hundredth.
uint64_t includedVat(uint64_t amount, uint64_t percent) { return (amount * percent * 2 + (100 + percent)) / (2 * (100 + percent)); }

int runSession(kktsim::Protocol protocol)
{
    const char* label = protocol == kktsim::Protocol::V1 ? "v1" : "v2";
    kktsim::Simulator simulator;
    const uint16_t port = simulator.startTcp(protocol);
    const std::string uri = fmt::format("tcp://127.0.0.1:{}?protocol={}&timeout=5000", port, label);
    fmt::print("\n== protocol {} : {}\n", label, uri);

    quenor::NativeFiscalPrinter printer(quenor::getProtocolFromString(uri, quenor::createIoLayer(uri)), false);
    Session s;
    if (!s.step("connect", printer.open().result)) {
        return s.failures;
    }
    printer.setPassword(1); // the cashier

    const auto status = printer.readShortStatus();
    s.step("short status (0x10)", status.result,
           fmt::format("mode {} submode {} operator {}", status.mode, status.submode, status.operatorNumber));
    const auto longStatus = printer.readLongStatus();
    s.step("long status (0x11)", longStatus.result,
           fmt::format("firmware {} build {}, serial {}, document {}", longStatus.firmwareVersion,
                       longStatus.firmwareBuild, longStatus.serialNumber, longStatus.documentNumber));
    const auto model = printer.getDeviceModel();
    s.step("model (0xFC)", model.result,
           fmt::format("\"{}\" (model code {})", ostrel::cp1251ToUtf8(model.name), model.model));
    const auto wide = printer.getDeviceModelWide();
    s.step("model parameters (0xF7)", wide.result,
           fmt::format("flags {:016X}, max command {} bytes", wide.flags, wide.maxCmdLength));

    // The taxation systems the device is registered for (fiscal-storage
    // table, field 5); the receipt uses the first of them.
    auto taxSystems = printer.readTable(wide.FsTableNmb ? wide.FsTableNmb : 18, 1, 5, 1, 1);
    uint8_t taxSystem = 1;
    if (s.step("taxation systems (0x1F)", taxSystems.result, fmt::format("bits {:02X}", taxSystems.number))) {
        for (int bit = 0; bit < 6; ++bit) {
            if (taxSystems.number & (1u << bit)) {
                taxSystem = static_cast<uint8_t>(1u << bit);
                break;
            }
        }
    }

    s.step("open shift (0xE0)", printer.openShift().result);
    const auto session = printer.getSessionParametrs();
    s.step("shift parameters (0xFF40)", session.result, fmt::format("shift {}", session.shiftNumber));

    // Income receipt: two positions at VAT 10 % (tax code 2), paid partly by card.
    s.step("open receipt (0x8D)", printer.openCheck(0).result);
    struct Item {
        const char* name;
        uint64_t quantity; // millionths
        uint64_t price;    // hundredths
    };
    const std::array<Item, 2> items{{{"Хлеб пшеничный", 1000000, 4550}, {"Молоко 3,2 %", 2000000, 8990}}};
    uint64_t total = 0;
    uint64_t vat10 = 0;
    for (const Item& item : items) {
        const uint64_t amount = item.price * item.quantity / 1000000;
        const uint64_t vat = includedVat(amount, 10);
        total += amount;
        vat10 += vat;
        s.step(fmt::format("position (0xFF46) {}", items[0].name == item.name ? 1 : 2),
               printer.fsOperateV2(1, item.quantity, item.price, amount, vat, 1u << 1, 0, 4, 1, item.name).result,
               fmt::format("{} x {} = {}", item.name, item.quantity / 1000000, money(amount)));
    }
    std::array<uint64_t, 16> payments{};
    payments[1] = 15000;              // by card
    payments[0] = total - 15000 + 470; // in cash, with change
    std::array<uint64_t, 6> taxSums{};
    taxSums[1] = vat10;
    const auto closed = printer.closeFsCheckEx(payments, 0, taxSums, taxSystem, "");
    s.step("close receipt (0xFF45)", closed.result,
           fmt::format("total {}, cash {}, card {}, change {}", money(total), money(payments[0]), money(payments[1]),
                       money(closed.amount)));
    if (closed.result == 0) {
        fmt::print("  receipt: document number {}, fiscal sign {}\n", closed.documentNumber, closed.fiscalSign);
    }

    s.step("X report (0x40)", printer.reportWithoutCleaning().result);
    s.step("begin shift closing (0xFF42)", printer.startShiftClosing().result);
    s.step("close shift (0x41)", printer.reportWithCleaning().result);
    const auto fs = printer.getFsStatus();
    s.step("fiscal storage (0xFF01)", fs.result,
           fmt::format("shift {}, last document {}", fs.shiftState ? "open" : "closed", fs.documentNumber));
    printer.close();
    return s.failures;
}

} // namespace

int main()
{
    try {
        int failures = runSession(kktsim::Protocol::V1);
        failures += runSession(kktsim::Protocol::V2);
        fmt::print("\n{}\n", failures == 0 ? "all steps succeeded" : fmt::format("{} step(s) failed", failures));
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quenor-demo: %s\n", e.what());
        return 2;
    }
}
