// Device tables against the simulator: structure caching, the repetition on
// result 80 and its bound, refusals before anything is sent, the number and
// text rules, and the passwords the table commands carry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/device/device_tables.hpp"
#include "core/device/password_guard.hpp"
#include "core/errors/exception.hpp"
#include "tests/core/device/sim_printer.hpp"

namespace {

using devicetest::Codes;
using devicetest::LogLines;
using devicetest::SimPrinter;
using quenor::DeviceTables;

const bool tablesLogInstalled = (LogLines::install(), true);

// Table 1 field 1: a one-byte number; table 19 field 2: a two-byte number;
// table 2 field 2: a text of 21 bytes; table 17: twenty one-byte numbers.
constexpr uint8_t admin = 30;

template <typename Call>
int errorCode(Call call)
{
    try {
        call();
    } catch (const quenor::Exception& e) {
        return e.code;
    }
    return 0;
}

TEST(TableCache, StructuresAreAskedOnce)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    s.sim.setTableNumber(17, 1, 7, 2);
    EXPECT_EQ(t.readNumber(17, 1, 7, admin), 2u);
    EXPECT_EQ(s.codes(), (Codes{0x2D, 0x2E, 0x1F}));
    s.sim.clearCommands();
    EXPECT_EQ(t.readString(17, 1, 7, admin), "2");
    EXPECT_EQ(s.codes(), (Codes{0x1F}));
    s.sim.clearCommands();
    t.readNumber(17, 1, 8, admin);
    EXPECT_EQ(s.codes(), (Codes{0x2E, 0x1F}));

    const auto info = t.tableInfo(17);
    EXPECT_EQ(info.number, 17);
    EXPECT_EQ(info.name, "Региональные настройки");
    EXPECT_EQ(info.fieldCount, 20);
    EXPECT_EQ(info.rowCount, 1);
    const auto& field = t.fieldInfo(2, 2);
    EXPECT_EQ(field.name, "Имя");
    EXPECT_FALSE(field.isNumber());
    EXPECT_EQ(field.size, 21);
    EXPECT_TRUE(field.valid);
}

TEST(TableCache, AHigherTableFirstLeavesLowerOnesUnknown)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    t.tableInfo(5);
    s.sim.clearCommands();
    EXPECT_EQ(t.tableInfo(3).number, 3);
    EXPECT_EQ(s.codes(), (Codes{0x2D}));
}

TEST(TableCache, AFailedStructureReadIsAskedAgain)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    s.sim.addFault(kktsim::Fault::result(0x2D, 0x02));
    EXPECT_EQ(errorCode([&] { t.tableInfo(8); }), 2);
    EXPECT_EQ(t.tableInfo(8).number, 8);
    EXPECT_EQ(s.codes(), (Codes{0x2D, 0x2D}));
    // A table the device does not have: its own refusal.
    EXPECT_EQ(errorCode([&] { t.readNumber(99, 1, 1, admin); }), 93);
}

TEST(Printing, ReadRepeatsWhileTheDeviceAnswers80)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    s.sim.setTableNumber(1, 1, 1, 17);
    t.fieldInfo(1, 1);
    s.sim.clearCommands();
    s.sim.addFault(kktsim::Fault::result(0x1F, 80, 1));
    s.sim.addFault(kktsim::Fault::result(0x1F, 80, 2));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.readNumber(1, 1, 1, admin), 17u);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.codes(), (Codes{0x1F, 0x1F, 0x1F}));
    // Two pauses: the device is not hammered while it prints.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * DeviceTables::busyPauseMilliseconds));
}

TEST(Printing, ADeviceStuckOn80RaisesItAfterTheCommandTimeoutAndFreesTheDevice)
{
    SimPrinter s({}, kktsim::Protocol::V2, 1000);
    DeviceTables& t = *s.printer->tables();
    t.fieldInfo(1, 1);
    s.sim.clearCommands();
    s.sim.addFault(kktsim::Fault::result(0x1E, 80, 0));
    EXPECT_EQ(errorCode([&] { t.writeNumber(1, 1, 1, 5, admin); }), 80);
    const std::size_t attempts = s.sim.commands(0x1E).size();
    // About one attempt per pause within the one-second timeout.
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 1000u / DeviceTables::busyPauseMilliseconds + 2);
    s.sim.clearFaults();

    // The command lock was released: another thread gets the device.
    int32_t result = -1;
    std::thread other([&] { result = s.printer->nativePrinter()->readShortStatus().result; });
    other.join();
    EXPECT_EQ(result, 0);
}

TEST(Refusals, OutOfRangeValuesAreRefusedBeforeAnyWrite)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    const std::string name21 = "Абвгдежзийклмнопрстуф"; // 21 letters, one byte each in CP1251
    const Case cases[] = {
        {"256 into one byte", [&] { t.writeNumber(1, 1, 1, 256, admin); }, -9},
        {"65536 into two bytes", [&] { t.writeNumber(19, 1, 2, 65536, admin); }, -9},
        {"above 32 bits", [&] { t.writeNumber(2, 1, 1, 0x100000000ULL, admin); }, -9},
        {"22 bytes into 21", [&] { t.writeString(2, 1, 2, name21 + "х", admin); }, -9},
        {"letters after digits", [&] { t.writeString(1, 1, 1, "12abc", admin); }, -9},
        {"blank before digits", [&] { t.writeString(1, 1, 1, " 12", admin); }, -9},
        {"a sign", [&] { t.writeString(1, 1, 1, "-1", admin); }, -9},
        {"no digits", [&] { t.writeString(1, 1, 1, "", admin); }, -9},
        {"a digit text that overflows", [&] { t.writeString(2, 1, 1, "99999999999999999999", admin); }, -9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorCode(c.call), c.code) << c.what;
    }
    EXPECT_TRUE(s.sim.commands(0x1E).empty());

    // The limits themselves are written.
    t.writeNumber(1, 1, 1, 255, admin);
    t.writeNumber(19, 1, 2, 65535, admin);
    t.writeString(2, 1, 2, name21, admin);
    EXPECT_EQ(s.sim.tableNumber(1, 1, 1), 255u);
    EXPECT_EQ(s.sim.tableNumber(19, 1, 2), 65535u);
    EXPECT_EQ(s.sim.tableText(2, 1, 2), name21);
}

// Fields of the less common kinds: a three-byte number, a text the device
// reports as type 2, and a text holding a negative number.
kktsim::TableDef unusualFields()
{
    kktsim::TableDef table;
    table.number = 60;
    table.name = "Необычные поля";
    table.rows = 2;
    table.fields = {
        {"Три байта", false, 3, 0, 0xFFFFFF},
        {"Текст типа 2", true, 10, 0, 0, 2},
        {"Текст", true, 10, 0, 0},
    };
    return table;
}

TEST(UnusualFields, AValueWiderThanAThreeByteFieldIsRefused)
{
    SimPrinter s;
    s.sim.defineTable(unusualFields());
    DeviceTables& t = *s.printer->tables();
    for (const uint64_t value : {uint64_t{0x1000000}, uint64_t{0x1ABCDEF}, uint64_t{0xFFFFFFFF}}) {
        EXPECT_EQ(errorCode([&] { t.writeNumber(60, 1, 1, value, admin); }), -9) << value;
        EXPECT_EQ(errorCode([&] { t.writeString(60, 1, 1, std::to_string(value), admin); }), -9) << value;
    }
    EXPECT_TRUE(s.sim.commands(0x1E).empty());
    // Refused by the tables themselves, naming the field.
    try {
        t.writeNumber(60, 1, 1, 0x1000000, admin);
        ADD_FAILURE() << "a value wider than the field must be refused";
    } catch (const quenor::OutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "16777216 does not fit field 1 of table 60 (3 bytes)");
    }
    t.writeNumber(60, 1, 1, 0xFFFFFF, admin);
    EXPECT_EQ(s.sim.tableNumber(60, 1, 1), 0xFFFFFFu);
    EXPECT_EQ(t.readNumber(60, 1, 1, admin), 0xFFFFFFu);
}

// Only type 0 is a number: a field of type 2 is read and written as text,
// the same way in both directions.
TEST(UnusualFields, ATypeTwoFieldIsAText)
{
    SimPrinter s;
    s.sim.defineTable(unusualFields());
    DeviceTables& t = *s.printer->tables();
    EXPECT_EQ(t.fieldInfo(60, 2).type, 2);
    EXPECT_FALSE(t.fieldInfo(60, 2).isNumber());
    t.writeString(60, 1, 2, "abc", admin);
    EXPECT_EQ(s.sim.tableText(60, 1, 2), "abc");
    EXPECT_EQ(t.readString(60, 1, 2, admin), "abc");
    t.writeNumber(60, 2, 2, 42, admin);
    EXPECT_EQ(s.sim.tableText(60, 2, 2), "42");
    EXPECT_EQ(t.readNumber(60, 2, 2, admin), 42u);
}

// A text read as a number takes digits only: "-5" is no number (it would wrap
// to a huge value), whatever blanks stand before it.
TEST(UnusualFields, ANegativeTextIsNoNumber)
{
    SimPrinter s;
    s.sim.defineTable(unusualFields());
    DeviceTables& t = *s.printer->tables();
    for (const char* text : {"-5", " -5", "-0"}) {
        s.sim.setTableText(60, 1, 3, text);
        EXPECT_EQ(errorCode([&] { t.readNumber(60, 1, 3, admin); }), -9) << text;
    }
    s.sim.setTableText(60, 1, 3, "+5");
    EXPECT_EQ(t.readNumber(60, 1, 3, admin), 5u);
}

TEST(Refusals, TableZeroIsRefusedWithoutAnyCommand)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    const std::function<void()> calls[] = {
        [&] { t.tableInfo(0); },
        [&] { t.fieldInfo(0, 1); },
        [&] { t.readString(0, 1, 1, admin); },
        [&] { t.readNumber(0, 1, 1, admin); },
        [&] { t.writeString(0, 1, 1, "1", admin); },
        [&] { t.writeNumber(0, 1, 1, 1, admin); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(errorCode(call), -9);
    }
    EXPECT_TRUE(s.codes().empty());
}

TEST(Conversions, NumbersAndTextsCrossOver)
{
    SimPrinter s;
    DeviceTables& t = *s.printer->tables();
    s.sim.setTableNumber(17, 1, 9, 0);
    EXPECT_EQ(t.readString(17, 1, 9, admin), "0");

    t.writeNumber(2, 3, 2, 7, admin); // a number into a text field
    EXPECT_EQ(s.sim.tableText(2, 3, 2), "7");

    s.sim.setTableText(2, 4, 2, "  42 kg");
    EXPECT_EQ(t.readNumber(2, 4, 2, admin), 42u);
    s.sim.setTableText(2, 5, 2, "Кассир");
    try {
        t.readNumber(2, 5, 2, admin);
        FAIL() << "letters are not a number";
    } catch (const quenor::Exception& e) {
        EXPECT_EQ(e.code, -9);
        EXPECT_STREQ(e.what(), "can't convert string to unsigned long");
    }
}

TEST(Passwords, ATextForANumberFieldIsWrittenAsTheAdministrator)
{
    SimPrinter s;
    s.printer->setOperatorPassword(1); // acts as the cashier (operator 1)
    DeviceTables& t = *s.printer->tables();
    s.sim.clearCommands();
    t.writeString(1, 1, 1, "12", 1);
    EXPECT_EQ(s.sim.tableNumber(1, 1, 1), 12u);
    const auto writes = s.sim.commands(0x1E);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].password, 30u);
    EXPECT_EQ(writes[0].number("value"), 12u);
    // The read runs with the cashier's password, the structures with the administrator's.
    s.sim.clearCommands();
    t.readNumber(17, 1, 1, 1);
    for (const auto& r : s.sim.commands()) {
        EXPECT_EQ(r.password, r.code == 0x1F ? 1u : 30u) << std::hex << r.code;
    }
}

TEST(Passwords, TheGuardGivesTheCashierPasswordBackAlsoAfterARefusal)
{
    SimPrinter s;
    s.printer->setOperatorPassword(1);
    auto& native = *s.printer->nativePrinter();
    ASSERT_EQ(native.password(), 1);
    std::atomic<bool> done{false};
    std::thread other;
    {
        std::optional<quenor::PasswordGuard> guard(std::in_place, native, 30);
        EXPECT_EQ(native.password(), 30);
        // Another thread cannot run a command with the borrowed password: it
        // waits for the guard to end.
        other = std::thread([&] {
            native.readShortStatus();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        native.readShortStatus();
    }
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(native.password(), 1);
    const auto statuses = s.sim.commands(0x10);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].password, 30u);
    EXPECT_EQ(statuses[1].password, 1u);

    s.sim.addFault(kktsim::Fault::result(0x1F, 0x02));
    EXPECT_EQ(errorCode([&] { s.printer->tables()->readNumber(17, 1, 1, admin); }), 2);
    EXPECT_EQ(native.password(), 1);
}

} // namespace
