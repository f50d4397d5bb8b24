// Marking codes against the simulator over both wire protocols: the check's
// additional data for each planned status and quantity form, the answer and
// the result kept per device, the registration session, the bytes of a code
// on the wire, and the room each wire protocol has for a code.
#include <gtest/gtest.h>

#include "core/errors/messages.hpp"
#include "core/protocol/frame_v1.hpp"
#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::outcomeOf;
using tarvelon::RequestKM;
namespace code = tarvelon::error_code;

const tarvelon::ByteString markingCode = "0104601234567893215abcdef\x1d"
                                         "93ABCD";

RequestKM request(int32_t plannedStatus, const char* measure, double quantity = 1, const char* numerator = "",
                  const char* denominator = "")
{
    RequestKM r;
    r.GUID = "5f2b1a9e-0c1d-4e7a-9b3f-2d6c8e0a1b2c";
    r.MarkingCode = markingCode;
    r.PlannedStatus = plannedStatus;
    r.Quantity = quantity;
    r.MeasureOfQuantity = measure;
    r.FractionalQuantity = {numerator, denominator};
    return r;
}

class Marking : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(Marking, AdditionalDataOfTheCheck)
{
    const std::string quantityText = quenor::Localizer::getCommonMessage(
        quenor::FmtMessage::InvalidProperty, quenor::getMessagesLanguage(), "Quantity");
    struct Case {
        const char* name;
        RequestKM request;
        // The 0xFF61 TLV bytes, or the outcome when nothing is sent.
        std::variant<const char*, Outcome> expected;
    };
    const Case cases[] = {
        {"piece goods", request(1, "0"), ""},
        {"no measure", request(2, ""), ""},
        {"weighed goods", request(2, "0", 1.5), "3C 08 01 00 00 FF 03 04 00 06 60 E3 16"},
        {"largest quantity", request(2, "0", 999999.999999), "3C 08 01 00 00 FF 03 06 00 06 FF 0F A5 D4 E8"},
        {"zero quantity", request(4, "11", 0), "3C 08 01 00 0B FF 03 02 00 06 00"},
        {"fraction on return", request(4, "0", 7, "1", "3"),
         "3C 08 01 00 00 FF 03 04 00 06 40 42 0F 0B 05 0A 00 0D 05 01 00 01 0E 05 01 00 03"},
        {"fraction without a planned quantity", request(1, "0", 7, "2", "5"),
         "0B 05 0A 00 0D 05 01 00 02 0E 05 01 00 05"},
        {"fraction of another measure", request(1, "1", 7, "2", "5"), ""},
        {"half a fraction", request(2, "0", 2, "1", ""), "3C 08 01 00 00 FF 03 04 00 06 80 84 1E"},
        {"quantity too large", request(2, "0", 1000000), Outcome{code::internalError, quantityText}},
        {"negative quantity", request(4, "0", -0.5), Outcome{code::internalError, quantityText}},
        {"measure not a number", request(2, "kg"), Outcome{code::internalError, "invalid stoi argument"}},
        {"negative numerator", request(1, "0", 1, "-1", "3"), Outcome{code::invalidAttribute, "Numerator"}},
        {"negative denominator", request(1, "0", 1, "1", "-3"), Outcome{code::invalidAttribute, "Denominator"}},
    };
    FacadeOnSim s(GetParam());
    s.loadProperties();
    for (const auto& c : cases) {
        s.sim.clearCommands();
        const Outcome outcome = outcomeOf([&] { s.driver.requestKM(s.id, c.request); });
        const auto checks = s.sim.commands(0xFF61);
        if (const auto* tlv = std::get_if<const char*>(&c.expected)) {
            EXPECT_EQ(outcome, Outcome{}) << c.name;
            ASSERT_EQ(checks.size(), 1u) << c.name;
            EXPECT_EQ(checks[0].text("tlvData"), *tlv) << c.name;
            EXPECT_EQ(checks[0].number("plannedStatus"), static_cast<uint64_t>(c.request.PlannedStatus)) << c.name;
            EXPECT_EQ(checks[0].number("checkMode"), 0u) << c.name;
        } else {
            EXPECT_EQ(outcome, std::get<Outcome>(c.expected)) << c.name;
            // Refused before the device was touched.
            EXPECT_TRUE(s.sim.commands().empty()) << c.name;
        }
    }
}

TEST_P(Marking, AnswerAndResultPerDevice)
{
    FacadeOnSim s(GetParam());
    // A second device on the same facade.
    kktsim::Simulator otherSim;
    facadetest::connectSettings(s.driver, otherSim.startTcp(GetParam()), GetParam());
    const std::string second = s.driver.open();

    // Nothing asked yet: an empty result.
    EXPECT_EQ(s.driver.getProcessingKMResult(s.id), tarvelon::ProcessingKMResult{});

    kktsim::MarkingAnswer answer;
    answer.localCheckResult = 3;
    answer.answerFlags = 0x0F;
    answer.handleCode = 7;
    answer.statusInfo = 9;
    s.sim.setMarkingAnswer(answer);
    RequestKM first = request(1, "");
    first.GUID = "first";
    EXPECT_EQ(s.driver.requestKM(s.id, first), (tarvelon::RequestKMResult{true, true}));

    kktsim::MarkingAnswer refused;
    refused.localCheckResult = 2;
    refused.answerCode = 0x20; // the monitoring system answered without data
    refused.answerFlags = 0x05;
    otherSim.setMarkingAnswer(refused);
    RequestKM next = request(1, "");
    next.GUID = "second";
    EXPECT_EQ(s.driver.requestKM(second, next), (tarvelon::RequestKMResult{false, true}));

    // Each device keeps its own result, whatever was asked last.
    EXPECT_EQ(s.driver.getProcessingKMResult(s.id), (tarvelon::ProcessingKMResult{"first", true, 9, 7, 0x0F}));
    EXPECT_EQ(s.driver.getProcessingKMResult(second), (tarvelon::ProcessingKMResult{"second", false, -1, -1, 0x05}));
    s.driver.close(second);
    EXPECT_EQ(outcomeOf([&] { s.driver.getProcessingKMResult(second); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_EQ(outcomeOf([&] { s.driver.getProcessingKMResult("x"); }), (Outcome{code::invalidAttribute, "DeviceID"}));
}

TEST_P(Marking, FailedCheckChangesNothing)
{
    FacadeOnSim s(GetParam());
    s.loadProperties();
    RequestKM offline = request(1, "");
    offline.NotSendToServer = true;
    offline.GUID = "kept";
    s.driver.requestKM(s.id, offline);
    const auto kept = s.driver.getProcessingKMResult(s.id);
    ASSERT_EQ(s.driver.getKmSession(s.id).codes, std::vector<tarvelon::ByteString>{markingCode});

    RequestKM failing = offline;
    failing.GUID = "lost";
    failing.MarkingCode = "another code";
    struct Case {
        const char* name;
        kktsim::Fault fault;
        Outcome outcome;
    };
    const Case cases[] = {
        {"device refusal", kktsim::Fault::result(0xFF61, 0xA0), {code::kktError, "160"}},
        // The answer's data ends inside an item: the data cannot be read.
        {"answer cut short", kktsim::Fault::shortReply(0xFF61, 13), {code::internalError, ""}},
    };
    for (const auto& c : cases) {
        s.sim.addFault(c.fault);
        Outcome outcome = outcomeOf([&] { s.driver.requestKM(s.id, failing); });
        if (c.outcome.code == code::internalError) {
            outcome.detail.clear();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(s.driver.getProcessingKMResult(s.id), kept) << c.name;
        EXPECT_EQ(s.driver.getKmSession(s.id).codes, std::vector<tarvelon::ByteString>{markingCode}) << c.name;
    }

    // An exchange that fails is an I/O error.
    s.sim.addFault(kktsim::Fault::dropBeforeExecute(0xFF61));
    EXPECT_EQ(outcomeOf([&] { s.driver.requestKM(s.id, failing); }), (Outcome{code::ioError, ""}));
    EXPECT_EQ(s.driver.getKmSession(s.id).codes, std::vector<tarvelon::ByteString>{markingCode});
}

TEST_P(Marking, RegistrationSession)
{
    FacadeOnSim s(GetParam());
    s.loadProperties();
    s.sim.setTableNumber(19, 1, 8, 1);
    RequestKM offline = request(1, "");
    offline.NotSendToServer = true;
    s.driver.requestKM(s.id, offline);
    // The device is told not to ask the server before it checks the code.
    EXPECT_EQ(s.codes(), (facadetest::Codes{0x1F, 0x1E, 0xFF61}));
    const auto writes = s.sim.commands(0x1E);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].number("table"), 19u);
    EXPECT_EQ(writes[0].number("field"), 8u);
    EXPECT_EQ(writes[0].number("value"), 0u);

    // Online checks add nothing to the session.
    s.sim.clearCommands();
    s.driver.requestKM(s.id, request(1, ""));
    EXPECT_EQ(s.codes(), (facadetest::Codes{0x1F, 0xFF61}));
    EXPECT_EQ(s.driver.getKmSession(s.id).codes, std::vector<tarvelon::ByteString>{markingCode});

    // The receipt works on a copy.
    auto copy = s.driver.getKmSession(s.id);
    copy.codes.clear();
    EXPECT_EQ(s.driver.getKmSession(s.id).codes.size(), 1u);

    EXPECT_TRUE(s.driver.openSessionRegistrationKM(s.id));
    EXPECT_TRUE(s.driver.getKmSession(s.id).codes.empty());
    EXPECT_EQ(outcomeOf([&] { s.driver.openSessionRegistrationKM("7"); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_EQ(outcomeOf([&] { s.driver.requestKM("7", offline); }), (Outcome{code::badDeviceId, ""}));
}

TEST_P(Marking, FirstFamilyKeepsItsServerSetting)
{
    FacadeOnSim s(GetParam(), facadetest::familyConfig(1));
    s.loadProperties();
    RequestKM offline = request(1, "");
    offline.NotSendToServer = true;
    s.driver.requestKM(s.id, offline);
    EXPECT_EQ(s.codes(), (facadetest::Codes{0x1F, 0xFF61}));
    EXPECT_EQ(s.driver.getKmSession(s.id).codes.size(), 1u);
}

TEST_P(Marking, CodesTravelAsTheirBytes)
{
    FacadeOnSim s(GetParam());
    s.loadProperties();
    // A GS separator, bytes above 0x7F and a zero byte, as scanners deliver them.
    const tarvelon::ByteString raw("\xC5\x1E\x1D\x80\xFF\x00 M", 8);
    RequestKM r = request(1, "");
    r.MarkingCode = raw;
    s.driver.requestKM(s.id, r);
    EXPECT_EQ(s.sim.commands(0xFF61).at(0).text("markingCode"), raw);
    s.driver.confirmKM(s.id, r.GUID, 1);

    s.openReceipt();
    s.driver.assignMarkingCode(s.printer(), raw, 1);
    EXPECT_EQ(s.sim.commands(0xFF67).at(0).text("text"), raw);
    EXPECT_EQ(s.sim.commands(0xFF67).at(0).number("flag"), 1u);

    // The length travels in one byte: a longer code is refused before it is sent.
    s.sim.clearCommands();
    r.MarkingCode = tarvelon::ByteString(256, 'A');
    EXPECT_EQ(outcomeOf([&] { s.driver.requestKM(s.id, r); }), (Outcome{code::invalidAttribute, "MarkingCode"}));
    EXPECT_EQ(outcomeOf([&] { s.driver.assignMarkingCode(s.printer(), r.MarkingCode, 0); }),
              (Outcome{code::invalidAttribute, "MarkingCode"}));
    EXPECT_TRUE(s.sim.commands().empty());
    r.MarkingCode = tarvelon::ByteString(200, 'A');
    EXPECT_EQ(outcomeOf([&] { s.driver.requestKM(s.id, r); }), Outcome{});
    // Nothing to send for an empty code.
    s.sim.clearCommands();
    s.driver.assignMarkingCode(s.printer(), "", 1);
    EXPECT_TRUE(s.sim.commands().empty());
}

TEST_P(Marking, Confirmation)
{
    FacadeOnSim s(GetParam());
    s.driver.requestKM(s.id, request(1, ""));
    s.sim.clearCommands();
    s.driver.confirmKM(s.id, "any", 257);
    ASSERT_EQ(s.sim.commands(0xFF69).size(), 1u);
    EXPECT_EQ(s.sim.commands(0xFF69)[0].number("accept"), 1u);
    EXPECT_EQ(s.sim.state().acceptedMarkingCodes, std::vector<std::string>{markingCode});
    // Nothing checked since: the device refuses.
    EXPECT_EQ(outcomeOf([&] { s.driver.confirmKM(s.id, "any", 0); }), (Outcome{code::kktError, "161"}));
    EXPECT_EQ(outcomeOf([&] { s.driver.confirmKM("5", "any", 0); }), (Outcome{code::badDeviceId, ""}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Marking, facadetest::everyProtocol, facadetest::ParamName{});

// The command that takes a code to the device, as a test hands the code over.
enum class Carrier {
    Check,             // RequestKM: 0xFF61 with the code only
    CheckWithQuantity, // RequestKM with a planned quantity: 0xFF61 with 13 bytes of data besides
    Position,          // ProcessCheck, the position's MarkingCode: 0xFF67
    ProductCode,       // ProcessCheck, the position's GoodCodeData GS1.M: 0xFF67
};

const char* carrierName(Carrier carrier)
{
    switch (carrier) {
    case Carrier::Check: return "RequestKM";
    case Carrier::CheckWithQuantity: return "RequestKM with quantity";
    case Carrier::Position: return "ProcessCheck MarkingCode";
    case Carrier::ProductCode: return "ProcessCheck GS1.M";
    }
    return "?";
}

// A code of `length` bytes that begins like a real one.
tarvelon::ByteString codeOfLength(std::size_t length)
{
    tarvelon::ByteString text = "0104601234567893215";
    text.resize(length, 'x');
    return text;
}

tarvelon::CheckPackage markedSale(const tarvelon::ByteString& marking, const tarvelon::ByteString& productCode = "")
{
    tarvelon::FiscalString p;
    p.Name = "Молоко";
    p.Quantity = 1;
    p.PriceWithDiscount = 10;
    p.AmountWithDiscount = 10;
    p.VATRate = "none";
    p.MarkingCode = marking;
    p.GoodCodeData.GS1_M = productCode;
    tarvelon::CheckPackage package;
    package.Parameters.CashierName = "Иванова";
    package.Parameters.OperationType = 1;
    package.Positions = {p};
    package.Cash = 1000;
    return package;
}

// A code the connection's wire protocol cannot carry in the command that
// takes it to the device is the host's input the device cannot take: error 10
// naming it, before anything is sent (for a receipt: before it is opened),
// and the device goes on answering. Never "no connection". Protocol V1's
// frames hold 254 bytes; V2's are limited by the code's length byte alone.
TEST(MarkingCodeRoom, LengthsAroundEachProtocolsLimit)
{
    using kktsim::Protocol;
    struct Case {
        Protocol protocol;
        Carrier carrier;
        std::size_t length;
        bool sent;
    };
    const Case cases[] = {
        {Protocol::V1, Carrier::Check, 244, true},
        {Protocol::V1, Carrier::Check, 245, false},
        {Protocol::V1, Carrier::Check, 255, false},
        {Protocol::V1, Carrier::Check, 256, false},
        {Protocol::V1, Carrier::CheckWithQuantity, 231, true},
        {Protocol::V1, Carrier::CheckWithQuantity, 232, false},
        {Protocol::V1, Carrier::Position, 247, true},
        {Protocol::V1, Carrier::Position, 248, false},
        {Protocol::V1, Carrier::Position, 250, false},
        {Protocol::V1, Carrier::Position, 255, false},
        {Protocol::V1, Carrier::Position, 256, false},
        {Protocol::V1, Carrier::ProductCode, 247, true},
        {Protocol::V1, Carrier::ProductCode, 248, false},
        {Protocol::V2, Carrier::Check, 255, true},
        {Protocol::V2, Carrier::Check, 256, false},
        {Protocol::V2, Carrier::CheckWithQuantity, 255, true},
        {Protocol::V2, Carrier::CheckWithQuantity, 256, false},
        {Protocol::V2, Carrier::Position, 255, true},
        {Protocol::V2, Carrier::Position, 256, false},
        {Protocol::V2, Carrier::ProductCode, 255, true},
        {Protocol::V2, Carrier::ProductCode, 256, false},
    };
    for (const Protocol protocol : {Protocol::V1, Protocol::V2}) {
        // A device of the format version before FFD 1.2 registers a code it
        // has not checked itself, so that a receipt shows what it was sent.
        kktsim::DeviceConfig config;
        config.formatVersion = 3;
        FacadeOnSim s(protocol, config);
        ASSERT_EQ(s.native().openShift().result, 0);
        for (const Case& c : cases) {
            if (c.protocol != protocol) {
                continue;
            }
            const std::string name = std::string(facadetest::protocolName(protocol)) + " " +
                                     carrierName(c.carrier) + " " + std::to_string(c.length);
            const tarvelon::ByteString mark = codeOfLength(c.length);
            const bool checked = c.carrier == Carrier::Check || c.carrier == Carrier::CheckWithQuantity;
            const std::size_t receiptsBefore = s.sim.state().closedReceipts.size();
            s.sim.clearCommands();

            Outcome outcome;
            if (checked) {
                RequestKM r = c.carrier == Carrier::Check ? request(1, "") : request(2, "0", 1.5);
                r.MarkingCode = mark;
                outcome = outcomeOf([&] { s.driver.requestKM(s.id, r); });
            } else {
                const auto package = c.carrier == Carrier::Position ? markedSale(mark) : markedSale("", mark);
                outcome = outcomeOf([&] { s.driver.processCheck(s.id, false, package); });
            }

            const kktsim::DeviceState state = s.sim.state();
            if (c.sent) {
                EXPECT_EQ(outcome, Outcome{}) << name;
                const auto carried = s.sim.commands(checked ? 0xFF61 : 0xFF67);
                ASSERT_EQ(carried.size(), 1u) << name;
                EXPECT_EQ(carried[0].text(checked ? "markingCode" : "text"), mark) << name;
                if (!checked) {
                    ASSERT_EQ(state.closedReceipts.size(), receiptsBefore + 1) << name;
                    EXPECT_FALSE(state.closedReceipts.back().cancelled) << name;
                    EXPECT_EQ(state.closedReceipts.back().positions.at(0).marks, std::vector<std::string>{mark})
                        << name;
                }
            } else {
                const char* attribute = c.carrier == Carrier::ProductCode ? "GS1.M" : "MarkingCode";
                EXPECT_EQ(outcome, (Outcome{code::invalidAttribute, attribute})) << name;
                // Not a byte went to the device: no check, no transfer, no
                // receipt opened or cancelled.
                EXPECT_EQ(s.codes(), facadetest::Codes{}) << name;
                EXPECT_FALSE(state.openReceipt.has_value()) << name;
                EXPECT_EQ(state.closedReceipts.size(), receiptsBefore) << name;
            }

            // The device answers the next call of the same kind.
            if (checked) {
                EXPECT_EQ(outcomeOf([&] { s.driver.requestKM(s.id, request(1, "")); }), Outcome{}) << name;
            } else {
                EXPECT_EQ(outcomeOf([&] { s.driver.processCheck(s.id, false, markedSale(markingCode)); }), Outcome{})
                    << name;
                EXPECT_EQ(s.sim.state().closedReceipts.size(), receiptsBefore + (c.sent ? 2 : 1)) << name;
            }
        }
    }
}

// The transfer itself refuses a code the connection cannot carry, whichever
// road brought the code, not only the receipt's, which checks it before it
// opens anything.
TEST(MarkingCodeRoom, TransferRefusesWhatTheConnectionCannotCarry)
{
    for (const auto& [protocol, room] : {std::pair{kktsim::Protocol::V1, 247}, std::pair{kktsim::Protocol::V2, 255}}) {
        const char* name = facadetest::protocolName(protocol);
        kktsim::DeviceConfig config;
        config.formatVersion = 3;
        FacadeOnSim s(protocol, config);
        s.openReceipt();
        const auto tooLong = codeOfLength(static_cast<std::size_t>(room) + 1);
        EXPECT_EQ(outcomeOf([&] { s.driver.assignMarkingCode(s.printer(), tooLong, 0, "GS1.M"); }),
                  (Outcome{code::invalidAttribute, "GS1.M"}))
            << name;
        EXPECT_EQ(s.codes(), facadetest::Codes{}) << name;
        const auto longest = codeOfLength(static_cast<std::size_t>(room));
        EXPECT_EQ(outcomeOf([&] { s.driver.assignMarkingCode(s.printer(), longest, 0); }), Outcome{}) << name;
        ASSERT_EQ(s.sim.commands(0xFF67).size(), 1u) << name;
        EXPECT_EQ(s.sim.commands(0xFF67)[0].text("text"), longest) << name;
    }
}

// A code the registration session has checked travels with a flag byte,
// which takes a byte of the room.
TEST(MarkingCodeRoom, ACheckedCodeTakesItsFlagByte)
{
    tarvelon::FiscalString position;
    position.MarkingCode = codeOfLength(247);
    const tarvelon::KmSession unchecked;
    tarvelon::KmSession checked;
    checked.codes = {position.MarkingCode + "91EE10"};
    EXPECT_EQ(outcomeOf([&] { tarvelon::checkMarkingCodes(position, {unchecked, quenor::v1::maxBody}); }), Outcome{});
    EXPECT_EQ(outcomeOf([&] { tarvelon::checkMarkingCodes(position, {checked, quenor::v1::maxBody}); }),
              (Outcome{code::invalidAttribute, "MarkingCode"}));
}

TEST(MarkingCodePrefix, Table)
{
    const std::pair<tarvelon::ByteString, bool> cases[] = {
        {"DM", true},           {"DMabc", true}, {"RF01", true},
        {"\xC5\x14", true},     {"\xC5\x1E", true}, {"D", false},
        {"MD", false},          {"", false},     {"\xC5\x15", false},
        {"01046012345", false},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(tarvelon::hasMarkingCodePrefix(bytes), expected) << bytes;
    }
}

} // namespace
