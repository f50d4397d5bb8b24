// Fiscal attributes against the simulator: which field becomes which item, in
// which order, for each format version and model family, and the values the
// device gets.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::FacadeOnSim;
using facadetest::Outcome;
using facadetest::outcomeOf;
using tarvelon::CheckParameters;
using tarvelon::FiscalString;
using tarvelon::KmSession;
namespace code = tarvelon::error_code;

// One TLV item: its tag and its raw value bytes.
struct Item {
    uint16_t tag = 0;
    kktsim::Bytes value;
};

// The items of one TLV text as the simulator recorded it.
std::vector<Item> itemsOf(const kktsim::Bytes& bytes)
{
    std::vector<Item> items;
    // Each item is a little-endian 16-bit tag, a little-endian 16-bit length, then the value. The
    // loop stops once fewer than four bytes remain. For example, CD 04 02 00 1A 04 is tag 1229
    // with the value 1A 04.
    for (std::size_t i = 0; i + 4 <= bytes.size();) {
        Item item;
        item.tag = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        const std::size_t length = bytes[i + 2] | (bytes[i + 3] << 8);
        // A length that runs past the end is clipped to the bytes present. The next start then
        // lies past the end, which ends the loop.
        item.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i + 4),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), i + 4 + length)));
        items.push_back(std::move(item));
        i += 4 + length;
    }
    return items;
}

// What the device received, in order: "D<tag>" for a receipt item (0xFF0C),
// "P<tag>" for a position item (0xFF4D), with the child tags of a structure
// in brackets, and "M<flag>:<code>" for a marking code (0xFF67).
std::string trace(const kktsim::Simulator& sim)
{
    std::vector<std::string> parts;
    for (const auto& r : sim.commands()) {
        if (r.code == 0xFF67) {
            // A marking-code command with no flag field shows as M9, so a missing flag cannot pass
            // for 0 or 1.
            parts.push_back(fmt::format("M{}:{}", r.number("flag").value_or(9), r.text("text").value_or("")));
            continue;
        }
        // All other commands are left out, so only item commands and marking-code commands make up
        // the trace.
        if (r.code != 0xFF0C && r.code != 0xFF4D) {
            continue;
        }
        // The recorded command carries its items as hex text; a command without that text
        // contributes nothing.
        const auto items = itemsOf(kktsim::fromHex(r.text("tlvData").value_or("")));
        for (const auto& item : items) {
            std::string part = fmt::format("{}{}", r.code == 0xFF0C ? 'D' : 'P', item.tag);
            // Tags in this set hold a nested TLV list, so their children's tags are listed; any
            // other item is shown by its tag alone.
            static const std::set<uint16_t> structures = {1084, 1223, 1224, 1256, 1260, 1261, 1270, 1291};
            if (structures.count(item.tag)) {
                std::vector<std::string> children;
                for (const auto& child : itemsOf(item.value)) {
                    children.push_back(std::to_string(child.tag));
                }
                part += "[" + fmt::format("{}", fmt::join(children, ",")) + "]";
            }
            parts.push_back(part);
        }
    }
    // When no command matches, the result is an empty string, which is what the "nothing set"
    // cases expect.
    return fmt::format("{}", fmt::join(parts, " "));
}

// The value of the first item (or child item) with `tag`.
std::optional<kktsim::Bytes> valueOf(const kktsim::Simulator& sim, uint16_t tag)
{
    for (const auto& r : sim.commands()) {
        if (r.code != 0xFF0C && r.code != 0xFF4D) {
            continue;
        }
        // Items of both receipt and position commands are searched in the order they were sent,
        // and the first match is returned.
        for (const auto& item : itemsOf(kktsim::fromHex(r.text("tlvData").value_or("")))) {
            if (item.tag == tag) {
                return item.value;
            }
            // The value of every item is tried as a nested list, not only the values of structure
            // tags.
            for (const auto& child : itemsOf(item.value)) {
                if (child.tag == tag && item.tag != tag) {
                    return child.value;
                }
            }
        }
    }
    return std::nullopt;
}

// Copies the characters byte for byte; for ASCII text this is the same as its CP866 encoding.
kktsim::Bytes cp866(const std::string& ascii) { return kktsim::Bytes(ascii.begin(), ascii.end()); }

// Holds the session's registered marking codes and the format version. The case names use 1 for
// FFD 1.0, 2 for 1.05, 3 for 1.1 and 4 for 1.2.
KmSession session(int32_t formatVersion, std::vector<tarvelon::ByteString> codes = {})
{
    return KmSession{std::move(codes), formatVersion};
}

// Sets every receipt attribute the traces expect. The fields holding "not sent" never appear as
// items in any expected trace.
CheckParameters everyReceiptAttribute()
{
    CheckParameters p;
    p.CashierName = "Иванова";
    p.CashierINN = "500100732259";
    p.AdditionalAttribute = "доп. реквизит";
    p.CustomerPhone = "+79001234567";
    p.CustomerEmail = "buyer@example.ru";
    p.CustomerDetail = {"ООО Ромашка", "7707083893", "01.01.1990", "643", "1", "4510 123456", "Москва"};
    p.OperationalAttribute = tarvelon::OperationalAttribute{"2021-03-04T05:06:07", 3, "операция"};
    p.IndustryAttribute = {"030", "26.03.2022", "477", "значение"};
    p.VendorData = {"+79007654321", "Поставщик", "7701234567"};
    p.AgentType = "3";
    p.UserAttribute = {"имя", "значение"};
    p.CorrectionData = {1, "описание", "2021-03-04T05:06:07", "12-ab"};
    p.CustomerInfo = "not sent";
    p.CustomerINN = "not sent";
    p.SenderEmail = "not sent";
    p.SaleAddress = "not sent";
    p.SaleLocation = "not sent";
    p.AgentData.AgentPhone = "not sent";
    return p;
}

// Runs once per protocol. The shift is opened once per test, while each case opens its own
// receipt.
class Attributes : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    void SetUp() override { ASSERT_EQ(s.native().openShift().result, 0); }
    // A fresh receipt on the device for each case.
    void newReceipt()
    {
        // Cancels whatever receipt a previous case left, without checking the result. The log is
        // cleared after the receipt is opened, so the trace holds only this case's commands.
        s.native().cancelCheck();
        ASSERT_EQ(s.native().openCheck(0).result, 0);
        s.sim.clearCommands();
    }

    FacadeOnSim s{GetParam()};
};

TEST_P(Attributes, ReceiptItemsByFormatVersion)
{
    // Expected at FFD 1.1 and 1.2, where the customer, operation, industry and vendor data go as
    // structures and the flat 1171 and 1057 items of the older versions are absent.
    const std::string newer =
        "D1203 D1192 D1008 D1008 D1256[1227,1228,1243,1244,1245,1246,1254] D1270[1271,1272,1273] "
        "D1261[1262,1263,1264,1265] D1084[1085,1086]";
    CheckParameters onlyInn;
    onlyInn.CustomerDetail.INN = "7707083893";
    CheckParameters onlyInfo;
    onlyInfo.CustomerDetail.Info = "Иванов";
    CheckParameters onlyOperationId;
    onlyOperationId.OperationalAttribute = tarvelon::OperationalAttribute{"", 5, ""};
    CheckParameters halfUserAttribute;
    halfUserAttribute.UserAttribute.Name = "имя";
    // correction selects the correction form of sendCheckTags; formatVersion goes into the
    // session, not into the simulator.
    struct Case {
        const char* name;
        CheckParameters parameters;
        bool correction;
        int32_t formatVersion;
        std::string trace;
    };
    // FFD 1.0 and 1.05 send the same flat items, and 1.1 and 1.2 the same structured ones. A
    // correction adds 1179, 1173 and 1178 in front, and 1173 and 1178 are sent even without
    // correction data. A lone operation id gives a 1270 structure at 1.2 and nothing at 1.05.
    const Case cases[] = {
        {"nothing set, FFD 1.2", {}, false, 4, ""},
        {"nothing set, FFD 1.05", {}, false, 2, ""},
        {"nothing set, FFD 1.0", {}, false, 1, ""},
        {"FFD 1.2", everyReceiptAttribute(), false, 4, newer},
        {"FFD 1.1", everyReceiptAttribute(), false, 3, newer},
        {"FFD 1.05", everyReceiptAttribute(), false, 2,
         "D1203 D1192 D1008 D1008 D1227 D1228 D1171 D1057 D1084[1085,1086]"},
        {"FFD 1.0", everyReceiptAttribute(), false, 1,
         "D1203 D1192 D1008 D1008 D1227 D1228 D1171 D1057 D1084[1085,1086]"},
        {"correction", everyReceiptAttribute(), true, 4, "D1179 D1173 D1178 " + newer},
        {"correction without data", {}, true, 4, "D1173 D1178"},
        {"customer INN only", onlyInn, false, 4, "D1256[1228]"},
        {"customer INN only, FFD 1.05", onlyInn, false, 2, "D1228"},
        {"customer name only", onlyInfo, false, 4, "D1256[1227]"},
        {"operation id only", onlyOperationId, false, 4, "D1270[1271]"},
        {"operation id only, FFD 1.05", onlyOperationId, false, 2, ""},
        {"user attribute without value", halfUserAttribute, false, 4, ""},
    };
    // Each case starts on a fresh receipt, so nothing from the previous case reaches its trace.
    for (const auto& c : cases) {
        newReceipt();
        s.driver.sendCheckTags(s.printer(), c.parameters, c.correction, session(c.formatVersion));
        EXPECT_EQ(trace(s.sim), c.trace) << c.name;
    }
}

TEST_P(Attributes, ReceiptItemValues)
{
    newReceipt();
    CheckParameters p = everyReceiptAttribute();
    // Sent as a correction at FFD 1.2, so the correction items are present alongside all the
    // others.
    s.driver.sendCheckTags(s.printer(), p, true, session(4));
    // Correction: number, type, date as Unix time (2021-03-04T05:06:07 UTC).
    EXPECT_EQ(valueOf(s.sim, 1179), cp866("12-ab"));
    EXPECT_EQ(valueOf(s.sim, 1173), (kktsim::Bytes{1}));
    // BF 6A 40 60 read little-endian is 0x60406ABF = 1614834367 seconds, the value the IsoDateTime
    // table gives for this text.
    EXPECT_EQ(valueOf(s.sim, 1178), (kktsim::Bytes{0xBF, 0x6A, 0x40, 0x60}));
    EXPECT_EQ(valueOf(s.sim, 1008), cp866("+79001234567"));
    // The operation id 3 is sent as one byte.
    EXPECT_EQ(valueOf(s.sim, 1271), (kktsim::Bytes{3}));
    EXPECT_EQ(valueOf(s.sim, 1273), (kktsim::Bytes{0xBF, 0x6A, 0x40, 0x60}));
    // A one-digit document code is brought to the tag's two characters.
    EXPECT_EQ(valueOf(s.sim, 1245), cp866("01"));

    newReceipt();
    // A two-digit code is sent unchanged.
    p.CustomerDetail.DocumentTypeCode = "21";
    s.driver.sendCheckTags(s.printer(), p, false, session(4));
    EXPECT_EQ(valueOf(s.sim, 1245), cp866("21"));

    // The agent type is a bit number: 3 sets bit 3.
    newReceipt();
    // FFD 1.05 is used because only there the agent type is sent as a flat 1057 item; 1 << 3 = 8.
    s.driver.sendCheckTags(s.printer(), p, false, session(2));
    EXPECT_EQ(valueOf(s.sim, 1057), (kktsim::Bytes{8}));
    newReceipt();
    // Text that is not a number escapes as internalError carrying the conversion's message, not as
    // an invalidAttribute refusal.
    p.AgentType = "x";
    EXPECT_EQ(outcomeOf([&] { s.driver.sendCheckTags(s.printer(), p, false, session(2)); }),
              (Outcome{code::internalError, "invalid stoi argument"}));
}

// Fills every position attribute. GTIN holds "not sent" and is absent from every expected trace.
FiscalString everyPositionAttribute()
{
    FiscalString f;
    f.Name = "Товар";
    f.MeasureOfQuantity = "0";
    f.FractionalQuantity = {"1", "3"};
    f.MarkingCode = "MC1";
    f.GoodCodeData.EAN13 = "4601234567893";
    f.GoodCodeData.GS1_M = "gs1m";
    f.GoodCodeData.MI = "mi-text";
    f.GoodCodeData.F6 = "f6";
    f.GoodCodeData.GTIN = "not sent";
    f.CountryOfOrigin = "643";
    f.CustomsDeclaration = "10702070/010121/0000001";
    f.AdditionalAttribute = "доп";
    f.MeasurementUnit = "шт";
    f.VendorData = {"+79007654321", "Поставщик", "7701234567"};
    f.ExciseAmount = "10.5";
    f.AgentData.AgentPhone = "+79001112233";
    f.AgentData.AcquirerOperatorName = "Банк";
    f.CalculationAgent = "3";
    f.IndustryAttribute = {"030", "26.03.2022", "477", "значение"};
    return f;
}

// With a session holding no codes, every code goes out with flag 0: the marking code first, then
// the product codes in this order.
const std::string marks = "M0:MC1 M0:4601234567893 M0:gs1m M0:mi-text M0:f6";
// Items common to FFD 1.05, 1.1 and 1.2; 1223 and 1224 are structures, so the trace lists their
// children.
const std::string positionItems = "P1230 P1231 P1191 P1226 P1229 P1223[1073,1026] P1222 P1224[1225,1171]";

// Runs for each protocol and model family pair; the family selects the driver configuration.
class PositionAttributes : public ::testing::TestWithParam<std::tuple<kktsim::Protocol, int>> {
protected:
    void SetUp() override
    {
        // The check-and-accept rule of FFD 1.2 devices does not concern these cases.
        s.sim.setFormatVersion(3);
        ASSERT_EQ(s.native().openShift().result, 0);
        ASSERT_EQ(s.native().openCheck(0).result, 0);
        // Reads the device properties after the shift and receipt are open, before any case sends
        // items.
        s.loadProperties();
    }
    int family() const { return std::get<1>(GetParam()); }

    // The driver is configured for the family taken from the same parameter that family() reads.
    FacadeOnSim s{std::get<0>(GetParam()), facadetest::familyConfig(std::get<1>(GetParam()))};
};

TEST_P(PositionAttributes, ItemsByFormatVersionAndFamily)
{
    // Family 1 wraps the industry attribute in a 1260 structure; other families send its four
    // parts as flat position items.
    const std::string industry = family() == 1 ? "P1260[1262,1263,1264,1265]" : "P1262 P1263 P1264 P1265";
    FiscalString none;
    struct Case {
        const char* name;
        FiscalString position;
        int32_t formatVersion;
        std::string trace;
    };
    // FFD 1.2 adds 2108, 1293 and 1294 before the marking codes and puts the industry items at the
    // end. FFD 1.05 adds 1197 after 1191.
    const Case cases[] = {
        {"nothing set", none, 4, ""},
        {"FFD 1.2", everyPositionAttribute(), 4, "P2108 P1293 P1294 " + marks + " " + positionItems + " " + industry},
        {"FFD 1.1", everyPositionAttribute(), 3, marks + " " + positionItems},
        {"FFD 1.05", everyPositionAttribute(), 2,
         marks + " P1230 P1231 P1191 P1197 P1226 P1229 P1223[1073,1026] P1222 P1224[1225,1171]"},
    };
    for (const auto& c : cases) {
        // All cases go into the same open receipt; only the log is cleared between them.
        s.sim.clearCommands();
        s.driver.sendPositionTags(s.printer(), c.position, session(c.formatVersion));
        EXPECT_EQ(trace(s.sim), c.trace) << c.name;
    }
}

TEST_P(PositionAttributes, ItemValues)
{
    s.driver.sendPositionTags(s.printer(), everyPositionAttribute(), session(4));
    // MeasureOfQuantity "0" is sent as the byte 0, and the fraction "1"/"3" is sent as the single
    // bytes 1 and 3.
    EXPECT_EQ(valueOf(s.sim, 2108), (kktsim::Bytes{0}));
    EXPECT_EQ(valueOf(s.sim, 1293), (kktsim::Bytes{1}));
    EXPECT_EQ(valueOf(s.sim, 1294), (kktsim::Bytes{3}));
    EXPECT_EQ(valueOf(s.sim, 1229), (kktsim::Bytes{0x1A, 0x04})); // 10.5 -> 1050 hundredths
    // CalculationAgent 3 becomes bit 3, that is 8, in the same way as the receipt's agent type.
    EXPECT_EQ(valueOf(s.sim, 1222), (kktsim::Bytes{8}));
    // The supplier's INN is padded to its twelve characters.
    EXPECT_EQ(valueOf(s.sim, 1226), cp866("7701234567  "));

    struct Case {
        const char* excise;
        std::optional<kktsim::Bytes> value;
    };
    // A bare position with only the excise set, so 1229 is the only item sent in each case.
    const Case excises[] = {
        {"0.005", kktsim::Bytes{1}},     // half a hundredth rounds away from zero
        {"1,5", kktsim::Bytes{0}},       // not a number in the classic locale: 0
        {" 2", kktsim::Bytes{0xC8}},     // leading blanks are skipped
        {"abc", kktsim::Bytes{0}},
    };
    for (const auto& c : excises) {
        s.sim.clearCommands();
        FiscalString f;
        f.ExciseAmount = c.excise;
        s.driver.sendPositionTags(s.printer(), f, session(4));
        // The whole optional is compared, so a missing 1229 fails just as a wrong value does.
        EXPECT_EQ(valueOf(s.sim, 1229), c.value) << c.excise;
    }
}

TEST_P(PositionAttributes, NegativeNumbersForUnsignedItemsAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(FiscalString&)> change;
        std::string attribute;
        // The trace up to the refusal; items already sent are not taken back.
        std::string sentBefore;
    };
    // A negative fraction part is refused right after 2108, before 1293. A bad excise is refused
    // only after 1226, so the marking codes are already out.
    const Case cases[] = {
        {"numerator", [](FiscalString& f) { f.FractionalQuantity.Numerator = "-1"; }, "Numerator", "P2108"},
        {"denominator", [](FiscalString& f) { f.FractionalQuantity.Denominator = "-3"; }, "Denominator", "P2108"},
        {"excise", [](FiscalString& f) { f.ExciseAmount = "-10.5"; }, "ExciseAmount",
         "P2108 P1293 P1294 " + marks + " P1230 P1231 P1191 P1226"},
        {"excise beyond six bytes", [](FiscalString& f) { f.ExciseAmount = "1e20"; }, "ExciseAmount",
         "P2108 P1293 P1294 " + marks + " P1230 P1231 P1191 P1226"},
    };
    for (const auto& c : cases) {
        s.sim.clearCommands();
        FiscalString f = everyPositionAttribute();
        c.change(f);
        // The refusal surfaces as invalidAttribute naming the field, not as a device error.
        EXPECT_EQ(outcomeOf([&] { s.driver.sendPositionTags(s.printer(), f, session(4)); }),
                  (Outcome{code::invalidAttribute, c.attribute}))
            << c.name;
        EXPECT_EQ(trace(s.sim), c.sentBefore) << c.name;
    }
}

TEST_P(PositionAttributes, MarkingCodeFlagFollowsTheSession)
{
    struct Case {
        const char* name;
        tarvelon::ByteString code;
        std::vector<tarvelon::ByteString> session;
        std::string trace;
    };
    // Flag 1 needs the code to be registered in the session, alone or followed by the 0x1D
    // separator and a tail. A registered prefix of it, or another code, gives 0, and an empty code
    // sends no command.
    const Case cases[] = {
        {"registered", "MC1", {"other", "MC1"}, "M1:MC1"},
        {"registered with a tail", "MC1", {"MC1\x1d" "91EE"}, "M1:MC1"},
        {"only a shorter code registered", "MC1", {"MC"}, "M0:MC1"},
        {"not registered", "MC1", {"MC2"}, "M0:MC1"},
        {"no code", "", {"MC1"}, ""},
    };
    for (const auto& c : cases) {
        s.sim.clearCommands();
        FiscalString f;
        f.MarkingCode = c.code;
        s.driver.sendPositionTags(s.printer(), f, session(4, c.session));
        EXPECT_EQ(trace(s.sim), c.trace) << c.name;
    }

    // A product code too long for the command is refused by its name.
    s.sim.clearCommands();
    FiscalString f;
    // 256 characters are refused under the name GS1.0 before any command is sent, as the empty log
    // shows.
    f.GoodCodeData.GS1_0 = tarvelon::ByteString(256, '0');
    EXPECT_EQ(outcomeOf([&] { s.driver.sendPositionTags(s.printer(), f, session(4)); }),
              (Outcome{code::invalidAttribute, "GS1.0"}));
    EXPECT_TRUE(s.sim.commands().empty());
}

TEST_P(PositionAttributes, RefusalStopsTheItemsAfterIt)
{
    // The simulator answers a 0xFF4D command with the result 0x7E, which the outcome carries in
    // decimal as 126.
    s.sim.addFault(kktsim::Fault::result(0xFF4D, 0x7E, 2));
    EXPECT_EQ(outcomeOf([&] { s.driver.sendPositionTags(s.printer(), everyPositionAttribute(), session(4)); }),
              (Outcome{code::kktError, "126"}));
    // Only two position-item commands are logged and no marking code. In this order the marking
    // codes would follow the third position item.
    EXPECT_EQ(s.sim.commands(0xFF4D).size(), 2u);
    EXPECT_TRUE(s.sim.commands(0xFF67).empty());
}

// The receipt attributes run once per protocol, and the position attributes run for each protocol
// and family pair.
INSTANTIATE_TEST_SUITE_P(Protocols, Attributes, facadetest::everyProtocol, facadetest::ParamName{});

INSTANTIATE_TEST_SUITE_P(ProtocolsAndFamilies, PositionAttributes,
                         facadetest::everyProtocolAndFamily, facadetest::ParamName{});

TEST(IsoDateTime, Table)
{
    // The date and time may sit anywhere in the text, and an offset after it is ignored, so the
    // first two rows give the same seconds. A date without a T and a time gives 0, and so does the
    // epoch itself.
    const std::pair<const char*, int64_t> cases[] = {
        {"2021-03-04T05:06:07 x", 1614834367},
        {"on 2021-03-04T05:06:07+03:00", 1614834367},
        {"2021-03-04", 0},
        {"2021-03-04 05:06:07", 0},
        {"", 0},
        {"1970-01-01T00:00:00", 0},
        {"2024-02-29T23:59:59", 1709251199},
        {"2106-02-07T06:28:15", 4294967295},
        // Out-of-range fields carry over as the C library's calendar does.
        {"2021-13-01T00:00:00", 1640995200},
        {"2021-02-31T00:00:00", 1614729600},
        {"1969-12-31T23:59:59", -1},
    };
    // The row giving 4294967295 shows the result is not cut to a signed 32-bit value, and one
    // second before the epoch gives -1.
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(tarvelon::parseIsoDateTime(text), seconds) << text;
    }
}

TEST(Number, Table)
{
    // The whole text must be a number: a leading blank is skipped but a trailing one gives 0, an
    // exponent is read, and a minus sign is kept.
    const std::pair<const char*, double> cases[] = {
        {"10.5", 10.5}, {" 2", 2}, {"1e2", 100}, {"-3.25", -3.25}, {"10,5", 0}, {"2 ", 0}, {"", 0}, {"x", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(tarvelon::parseNumber(text), value) << text;
    }
}

} // namespace
