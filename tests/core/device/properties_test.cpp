// Device properties against the simulator: what a first load sends, that a
// second sends nothing, built-in values for commands a model lacks, model
// families, and loads that fail half-way.
#include <gtest/gtest.h>

#include "core/device/device_properties.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/helpers.hpp"
#include "tests/core/device/sim_printer.hpp"

namespace {

using devicetest::Codes;
using devicetest::LogLines;
using devicetest::SimPrinter;
using quenor::DeviceProperties;

// The comma expression runs LogLines::install once during static initialization, so every test
// below can inspect the captured log lines.
const bool propertiesLogInstalled = (LogLines::install(), true);

// Each first-load test runs once per simulator protocol, as instantiated with V1 and V2 below.
class FirstLoad : public ::testing::TestWithParam<kktsim::Protocol> {};

// The firmware date is the device's date at the time of day of the load: the
// clock may have moved on a second or two since then.
void expectFirmwareDate(int64_t firmwareDate, uint8_t day, uint8_t month, uint8_t year)
{
    // The difference is allowed to lie between 0 and 5 seconds, because the device clock can
    // advance between the load and this check.
    const int64_t now = quenor::deviceDateToTime(day, month, year);
    EXPECT_LE(now - firmwareDate, 5);
    EXPECT_GE(now - firmwareDate, 0);
}

// The two 0x26 requests ask for fonts 1 and 2 in turn, and 0x1F reads the unique number from table
// 23, row 1, field 11. The stored "8021234567" begins with 802, so isUM is true. Because the
// properties are cached, the second and third calls send no commands.
TEST_P(FirstLoad, SendsEachGroupOnceAndTheUniqueNumberRead)
{
    SimPrinter s({}, GetParam());
    s.sim.setTableText(23, 1, 11, "8021234567");
    DeviceProperties& p = s.printer->properties();
    EXPECT_EQ(s.codes(), (Codes{0xF7, 0xFC, 0x11, 0x26, 0x26, 0x2D, 0x2E, 0x1F}));
    const auto fonts = s.sim.commands(0x26);
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0].number("fontNumber"), 1u);
    EXPECT_EQ(fonts[1].number("fontNumber"), 2u);
    const auto uin = s.sim.commands(0x1F);
    EXPECT_EQ(uin[0].number("table"), 23u);
    EXPECT_EQ(uin[0].number("row"), 1u);
    EXPECT_EQ(uin[0].number("field"), 11u);

    EXPECT_TRUE(p.isLoaded(DeviceProperties::allLoaded));
    EXPECT_EQ(p.name(), "KKT-SIM-01Ф");
    EXPECT_EQ(p.modelFamily(), 0);
    EXPECT_EQ(p.fsTableNumber(), 18);
    EXPECT_EQ(p.ofdTableNumber(), 19);
    EXPECT_EQ(p.embeddedTableNumber(), 24);
    EXPECT_TRUE(p.supportsErrorDescription());
    EXPECT_TRUE(p.supportsEoD());
    EXPECT_EQ(p.fonts().size(), 2u);
    EXPECT_EQ(p.uin(), "8021234567");
    EXPECT_TRUE(p.isUM());
    expectFirmwareDate(p.firmwareDate(), 15, 6, 24);

    s.sim.clearCommands();
    s.printer->properties();
    s.printer->properties();
    EXPECT_TRUE(s.codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, FirstLoad, ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2));

// When bit 23 is set, the family is 1 whatever the model code is. Without it, the family follows
// the model code alone, for example 45 gives 1, 13 gives 2 and 57 gives 0.
TEST(ModelFamily, ByModelCodeAndBit23)
{
    struct Case {
        uint8_t model;
        uint64_t flags;
        int family;
    };
    const uint64_t bit23 = 1ULL << 23;
    const Case cases[] = {{45, 0, 1},  {16, 0, 1},    {46, 0, 1},   {13, 0, 2},  {100, 0, 2}, {255, 0, 0},
                          {0, 0, 0},   {57, 0, 0},    {150, 0, 0},  {253, 0, 2}, {58, 0, 2},  {0, bit23, 1},
                          {100, bit23, 1}, {255, bit23, 1}, {47, 0, 0}, {48, 0, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceProperties::modelFamilyOf(c.model, c.flags), c.family)
            << "model " << int(c.model) << " flags " << c.flags;
    }
}

// Only the prefixes 802, 101 and 001 count, so "80" and the empty string fail, and so do "803" and
// "1101".
TEST(UniqueNumber, PrefixesOfTheUMLine)
{
    EXPECT_TRUE(DeviceProperties::isUMNumber("802"));
    EXPECT_TRUE(DeviceProperties::isUMNumber("1011234"));
    EXPECT_TRUE(DeviceProperties::isUMNumber("0019"));
    EXPECT_FALSE(DeviceProperties::isUMNumber("80"));
    EXPECT_FALSE(DeviceProperties::isUMNumber("1101"));
    EXPECT_FALSE(DeviceProperties::isUMNumber(""));
    EXPECT_FALSE(DeviceProperties::isUMNumber("803"));
}

// Family 1 sends neither 0x1F nor 0x2D, so isUM stays false. Family 2 reads the number once, and
// "0011" qualifies through its 001 prefix.
TEST(DeviceFamilies, FamilyOneReadsNoUniqueNumberFamilyTwoDoes)
{
    {
        kktsim::DeviceConfig config;
        config.model = kktsim::ModelConfig::family1();
        SimPrinter s(config);
        auto& p = s.printer->properties();
        EXPECT_EQ(p.modelFamily(), 1);
        EXPECT_FALSE(p.isUM());
        EXPECT_TRUE(s.sim.commands(0x1F).empty());
        EXPECT_TRUE(s.sim.commands(0x2D).empty());
    }
    {
        kktsim::DeviceConfig config;
        config.model = kktsim::ModelConfig::family2();
        SimPrinter s(config);
        s.sim.setTableText(23, 1, 11, "0011");
        auto& p = s.printer->properties();
        EXPECT_EQ(p.modelFamily(), 2);
        EXPECT_EQ(s.sim.commands(0x1F).size(), 1u);
        EXPECT_TRUE(p.isUM());
    }
    {
        // Bit 23 makes any model family 1 and leaves the unique number unread.
        kktsim::DeviceConfig config;
        config.model.flags |= 1ULL << 23;
        SimPrinter s(config);
        s.sim.setTableText(23, 1, 11, "8021234567");
        auto& p = s.printer->properties();
        EXPECT_EQ(p.modelFamily(), 1);
        EXPECT_TRUE(p.flagBit23());
        EXPECT_FALSE(p.isUM());
        EXPECT_TRUE(s.sim.commands(0x1F).empty());
    }
}

// With every support flag cleared, each answer is replaced by a built-in value. The command
// sequence is the same as on a full device, and the name, model, table numbers, flags, firmware
// date and two fonts all come from the driver.
TEST(BuiltInValues, EveryCommandAnswering55)
{
    kktsim::DeviceConfig config;
    config.model.wideModelSupported = false;
    config.model.modelSupported = false;
    config.model.longStatusSupported = false;
    config.model.fontsSupported = false;
    SimPrinter s(config);
    auto& p = s.printer->properties();
    // One 0x26 for font 1, whose built-in answer names two fonts, then font 2.
    EXPECT_EQ(s.codes(), (Codes{0xF7, 0xFC, 0x11, 0x26, 0x26, 0x2D, 0x2E, 0x1F}));
    EXPECT_EQ(p.ofdTableNumber(), 19);
    EXPECT_EQ(p.fsTableNumber(), 18);
    EXPECT_EQ(p.maxCommandLength(), 255);
    EXPECT_EQ(p.embeddedTableNumber(), 24);
    EXPECT_EQ(p.flags(), 0x00006C200740A05AULL);
    EXPECT_FALSE(p.supportsErrorDescription());
    EXPECT_FALSE(p.supportsEoD());
    EXPECT_FALSE(p.flagBit23());
    EXPECT_EQ(p.name(), "unknown");
    EXPECT_EQ(p.model(), 0);
    expectFirmwareDate(p.firmwareDate(), 1, 1, 20);
    ASSERT_EQ(p.fonts().size(), 2u);
    EXPECT_EQ(p.fonts()[0].printWidth, 504);
    EXPECT_EQ(p.fonts()[0].charWidth, 12);
    EXPECT_EQ(p.fonts()[0].charHeight, 16);
    EXPECT_EQ(p.fonts()[1].charWidth, 22);
    EXPECT_EQ(p.fonts()[1].charHeight, 22);
}

// With font 1 width 0 and no font command, the width 12 comes from the built-in font 1. With a
// font count of 1, only one 0x26 is sent and font 2 keeps width 0.
TEST(Fonts, ZeroWidthTakesFontOneAndASingleFontStaysSingle)
{
    {
        // The device reports no width for font 1 in its model parameters and
        // lacks the font command: the built-in font 1 gives the width.
        kktsim::DeviceConfig config;
        config.model.font1Width = 0;
        config.model.fontsSupported = false;
        SimPrinter s(config);
        EXPECT_EQ(s.printer->properties().font1Width(), 12);
    }
    {
        kktsim::DeviceConfig config;
        config.model.fontCount = 1;
        config.model.font2Width = 0;
        SimPrinter s(config);
        auto& p = s.printer->properties();
        EXPECT_EQ(p.fonts().size(), 1u);
        EXPECT_EQ(p.font2Width(), 0);
        EXPECT_EQ(s.sim.commands(0x26).size(), 1u);
    }
}

// The command log is not cleared between attempts, so it holds both. The group finished before the
// refusal, 0xF7, is not sent again, and the retry resumes at 0xFC.
TEST(PartialLoad, ARefusalKeepsTheFinishedGroupsAndTheRetrySendsTheRest)
{
    SimPrinter s;
    s.sim.addFault(kktsim::Fault::result(0xFC, 0x02));
    try {
        s.printer->properties();
        FAIL() << "the refused 0xFC must raise";
    } catch (const quenor::BadCommandResultException& e) {
        EXPECT_EQ(e.code, 2);
    }
    auto& p = s.printer->properties();
    // The failed attempt sent 0xF7 and 0xFC; the retry starts at 0xFC.
    EXPECT_EQ(s.codes(), (Codes{0xF7, 0xFC, 0xFC, 0x11, 0x26, 0x26, 0x2D, 0x2E, 0x1F}));
    EXPECT_TRUE(p.isLoaded(DeviceProperties::allLoaded));
}

// Both fonts are requested again after the failure, yet the list ends with exactly two entries,
// widths 12 and 24, with no leftover copy of font 1.
TEST(PartialLoad, AFailedSecondFontDoesNotListTheFirstTwice)
{
    SimPrinter s;
    s.sim.addFault(kktsim::Fault::result(0x26, 0x02, 2));
    EXPECT_THROW(s.printer->properties(), quenor::BadCommandResultException);
    // The groups loaded before the failure stay loaded: the retry asks for the
    // fonts and what follows them only.
    s.sim.clearCommands();
    auto& p = s.printer->properties();
    EXPECT_EQ(s.codes(), (Codes{0x26, 0x26, 0x2D, 0x2E, 0x1F}));
    EXPECT_EQ(p.fonts().size(), 2u);
    EXPECT_EQ(p.fonts()[0].charWidth, 12);
    EXPECT_EQ(p.fonts()[1].charWidth, 24);
}

// A refused 0x2D is only logged: the load still counts as complete, and the unique number stays
// empty and not UM.
TEST(PartialLoad, AFailedUniqueNumberReadDoesNotFailTheLoad)
{
    SimPrinter s;
    s.sim.addFault(kktsim::Fault::result(0x2D, 0x02));
    LogLines::clear();
    auto& p = s.printer->properties();
    EXPECT_TRUE(p.isLoaded(DeviceProperties::allLoaded));
    EXPECT_TRUE(p.uin().empty());
    EXPECT_FALSE(p.isUM());
    EXPECT_TRUE(LogLines::containsPart("unable to get UIN: "));
}

// Each captured log line is checked for both the decimal and the byte forms of the factory
// passwords. The cached-properties block must appear exactly once, with both passwords masked.
TEST(Secrets, FactoryPasswordsNeverReachTheLog)
{
    kktsim::DeviceConfig config;
    config.model.defaultTaxPassword = 73519;
    config.model.defaultAdminPassword = 86427;
    SimPrinter s(config);
    LogLines::clear();
    s.printer->properties();
    // Neither in the cached block nor in the dump of the 0xF7 reply
    // (73519 = 2F 1F 01 00, 86427 = 9B 51 01 00).
    for (const auto& line : LogLines::all()) {
        for (const char* leak : {"73519", "86427", "2F 1F 01", "9B 51 01"}) {
            EXPECT_EQ(line.find(leak), std::string::npos) << line;
        }
    }
    // The block is written whatever the logger's level was, passwords masked.
    EXPECT_EQ(LogLines::count("device properties cached"), 1u);
    EXPECT_EQ(LogLines::count("defaultTaxPassword: ********"), 1u);
    EXPECT_EQ(LogLines::count("defaultAdminPassword: ********"), 1u);
    EXPECT_EQ(LogLines::count("OfdTableNmb: 19"), 1u);
}

// Every command in the load that carries a password uses 30. The status read afterwards carries 1
// again, which shows the load restores the cashier password.
TEST(Passwords, TheLoadRunsAsAdministratorAndGivesTheCashierPasswordBack)
{
    SimPrinter s;
    s.printer->setOperatorPassword(1); // cashier 1, administrator 30: operator 1
    ASSERT_EQ(s.printer->getOperator(), 1);
    s.sim.clearCommands();
    s.printer->properties();
    for (const auto& r : s.sim.commands()) {
        if (r.password) {
            EXPECT_EQ(*r.password, 30u) << "command " << std::hex << r.code;
        }
    }
    s.sim.clearCommands();
    EXPECT_EQ(s.printer->nativePrinter()->readShortStatus().result, 0);
    const auto status = s.sim.commands(0x10);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].password, 1u);
}

} // namespace
