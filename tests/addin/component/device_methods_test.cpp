// The device methods as a 1C configuration calls them, through the harness,
// against the simulator: receipts and correction receipts with the document
// the host gets back, the shift's day (shift, reports, status, text, drawer,
// cash), the registration data, the device test, and what the host sees when
// it refuses the memory for an answer.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/addin/component/device_fixture.hpp"

namespace componenttest {
namespace {

// The marking code that acceptMarkingCode sends in RequestKM. The same text is the MarkingCode of
// the marked position in shopCheck.
const char* const markingCode = "MDEwNDYwNzQyODc1ODUzMTIxNWJWZlBIbA==";
// The GUID that ties acceptMarkingCode's RequestKM to its ConfirmKM.
const char* const markingGuid = "6f1c2e0a-8d3b-4c59-9a57-2b1e4d7c9f30";

// A sale of three goods, one of them marked, and a line of text, paid partly
// in cash and partly by card.
const char* const shopCheck = R"(<?xml version="1.0" encoding="UTF-8"?>
<CheckPackage>
  <Parameters CashierName="Иванова А.П." OperationType="1" TaxationSystem="0"/>
  <Positions>
    <FiscalString Name="Хлеб пшеничный" Quantity="2" PriceWithDiscount="45.50" AmountWithDiscount="91.00"
                  Department="1" VATRate="10" VATAmount="8.27" PaymentMethod="4" CalculationSubject="1"/>
    <FiscalString Name="Молоко 3,2% 1 л" Quantity="1" PriceWithDiscount="89.90" AmountWithDiscount="89.90"
                  Department="1" VATRate="10" VATAmount="8.17" PaymentMethod="4" CalculationSubject="1"/>
    <FiscalString Name="Кроссовки беговые" Quantity="1" PriceWithDiscount="4990.00" AmountWithDiscount="4990.00"
                  Department="1" VATRate="20" VATAmount="831.67" PaymentMethod="4" CalculationSubject="33"
                  MeasureOfQuantity="0" MarkingCode="MDEwNDYwNzQyODc1ODUzMTIxNWJWZlBIbA=="/>
    <TextString Text="Спасибо за покупку!"/>
  </Positions>
  <Payments Cash="200.00" ElectronicPayment="4970.90"/>
</CheckPackage>)";

// A correction receipt: a CorrectionData element inside Parameters, one position with VATRate
// "none", and 100 paid in cash. The device records that cash as 10000 hundredths.
const char* const correctionCheck = R"(<CheckPackage>
  <Parameters CashierName="Иванова А.П." OperationType="1" TaxationSystem="0">
    <CorrectionData Type="0" Description="Касса не работала" Date="2024-06-14T00:00:00" Number="12"/>
  </Parameters>
  <Positions>
    <FiscalString Name="Хлеб" Quantity="1" PriceWithDiscount="100" AmountWithDiscount="100" VATRate="none"/>
  </Positions>
  <Payments Cash="100"/>
</CheckPackage>)";

// The input parameters for the shift, status, report and cash calls: the cashier's name, with
// printing asked for.
const char* const cashier = R"(<InputParameters><Parameters CashierName="Иванова А.П." PrintRequired="true"/>
</InputParameters>)";

// The document output the host should get for a fiscal document of the device.
std::string documentOutputOf(const kktsim::Simulator& sim, uint32_t documentNumber, uint32_t fiscalSign)
{
    // The state is read once, at the call, so the helper must run after the receipt is closed. Its
    // shift number and running document number then match what the driver read.
    const kktsim::DeviceState state = sim.state();
    std::string dateTime = "(no such document)";
    for (const kktsim::FiscalDocument& document : state.fsDocuments) {
        if (document.number == documentNumber) {
            const auto& d = document.dateTime;
            char text[32];
            // The first date byte counts years from 2000, so {24, 6, 14, 10, 5} gives
            // "2024-06-14T10:05:00", and the seconds are always 00. With no document of that
            // number, the text stays "(no such document)" and the comparison fails.
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00", 2000 + d[0], d[1], d[2], d[3], d[4]);
            dateTime = text;
        }
    }
    // CheckNumber is the fiscal document's number, and ShiftClosingCheckNumber is the device's
    // running document number. AddressSiteInspections is the simulator's table text at 18, 1, 13.
    return "<DocumentOutputParameters><Parameters ShiftNumber=\"" + std::to_string(state.shiftNumber) +
           "\" CheckNumber=\"" + std::to_string(documentNumber) + "\" ShiftClosingCheckNumber=\"" +
           std::to_string(state.runningDocumentNumber) + "\" AddressSiteInspections=\"" + sim.tableText(18, 1, 13) +
           "\" FiscalSign=\"" + std::to_string(fiscalSign) + "\" DateTime=\"" + dateTime +
           "\" PrintError=\"false\"/></DocumentOutputParameters>";
}

// Every test starts with a simulator on protocol V1, settings pointing at it, and one device
// opened. Its id is kept in id for all later calls.
class DeviceMethodTest : public DeviceCallTest {
protected:
    void SetUp() override
    {
        DeviceCallTest::SetUp();
        id = openDevice(*component);
    }

    // Calls a method that must succeed and answers its outcome.
    CallOutcome succeed(const char* method, const std::vector<Value>& params)
    {
        // Only checks that the call ran and did not return false. It uses EXPECT so the test goes
        // on, and returns the outcome for further checks of its outputs.
        const CallOutcome outcome = component->call(method, params);
        EXPECT_TRUE(outcome.performed) << method;
        EXPECT_FALSE(outcome.result.isFalse()) << method << ": " << component->lastError().text;
        return outcome;
    }

    // Receipts and cash calls below need an open shift, so the tests open one first with the
    // cashier's input parameters.
    void openShift() { succeed("OpenShift", {Value::string(id), Value::string(cashier), Value::out()}); }

    // The device takes a marked item only with a code it checked and the host accepted.
    void acceptMarkingCode()
    {
        // The tests run this sequence again before every receipt that holds the marked position of
        // shopCheck. Without it, the device would not take that position.
        succeed("OpenSessionRegistrationKM", {Value::string(id)});
        const std::string request = std::string("<RequestKM GUID=\"") + markingGuid + "\" MarkingCode=\"" + markingCode +
                                    "\" PlannedStatus=\"1\" Quantity=\"1\" MeasureOfQuantity=\"0\"/>";
        succeed("RequestKM", {Value::string(id), Value::string(request), Value::out()});
        succeed("ConfirmKM", {Value::string(id), Value::string(markingGuid), Value::integer(1)});
    }

    CallOutcome processCheck(const char* method, bool electronic, const char* package)
    {
        // The parameter order is: device id, electronic flag as a boolean, XML package, and the
        // output for the document, which lands in params[3].
        return component->call(method, {Value::string(id), Value::boolean(electronic), Value::string(package),
                                         Value::out()});
    }

    kktsim::Receipt lastReceipt() const
    {
        // Without a closed receipt, the failure is recorded and a default Receipt is returned. The
        // caller's checks then fail instead of reading past the end.
        const auto receipts = sim.state().closedReceipts;
        if (receipts.empty()) {
            ADD_FAILURE() << "no receipt on the device";
            return {};
        }
        return receipts.back();
    }

    std::string id;
};

TEST_F(DeviceMethodTest, ProcessCheckFormsTheReceiptAndAnswersItsDocument)
{
    openShift();
    acceptMarkingCode();
    // ProcessCheck is called under its Russian name, with printing on. The receipt must close
    // uncancelled, no receipt may stay open, and the last error code must be 0.
    const CallOutcome outcome = processCheck("СформироватьЧек", false, shopCheck);
    ASSERT_TRUE(outcome.result.isTrue()) << component->lastError().text;
    EXPECT_EQ(component->lastError().code, 0);

    const kktsim::DeviceState state = sim.state();
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    const kktsim::Receipt receipt = lastReceipt();
    EXPECT_FALSE(receipt.cancelled);
    EXPECT_FALSE(state.openReceipt.has_value());
    // The TextString is no position: the three positions come from the three FiscalStrings, and
    // the text appears only among the receipt's printed lines.
    ASSERT_EQ(receipt.positions.size(), 3u);
    // Quantities reach the device in millionths and money in hundredths. A quantity of 2 becomes
    // 2000000, a price of 45.50 becomes 4550, and 4990.00 becomes 499000. The payments 200.00 and
    // 4970.90 become 20000 and 497090.
    EXPECT_EQ(receipt.positions[0].quantity, 2000000u);
    EXPECT_EQ(receipt.positions[0].price, 4550u);
    EXPECT_EQ(receipt.positions[1].text, "Молоко 3,2% 1 л");
    EXPECT_EQ(receipt.positions[2].amount, 499000u);
    EXPECT_EQ(receipt.positions[2].paymentItem, 33u);
    // The marked position carries exactly one mark, compared as text with what the simulator
    // stored.
    EXPECT_EQ(receipt.positions[2].marks, std::vector<std::string>{"0104607428758531215bVfPHl"});
    EXPECT_EQ(receipt.payments[0], 20000u);
    EXPECT_EQ(receipt.payments[1], 497090u);
    EXPECT_EQ(receipt.printedLines, std::vector<std::string>{"Спасибо за покупку!"});

    ASSERT_EQ(outcome.params.size(), 4u);
    EXPECT_EQ(outcome.params[3].kind, Value::Kind::Text);
    // The fourth output must equal the document output rebuilt by documentOutputOf from the
    // simulator's state for this receipt.
    EXPECT_EQ(outcome.params[3].text, documentOutputOf(sim, receipt.documentNumber, receipt.fiscalSign));
}

TEST_F(DeviceMethodTest, TheElectronicFlagSwitchesPrintingOffForTheReceiptOnly)
{
    openShift();
    for (const bool electronic : {true, false}) {
        acceptMarkingCode();
        sim.clearCommands();
        // For an electronic receipt, the driver writes 2 to the print-mode field before the
        // receipt and 0 after it. For a printed one it writes nothing. Either way, the field ends
        // at 0.
        ASSERT_TRUE(processCheck("ProcessCheck", electronic, shopCheck).result.isTrue())
            << component->lastError().text;
        // The print-mode field of this device: table 17, field 7.
        std::vector<uint64_t> writes;
        for (const auto& write : sim.commands(0x1E)) {
            if (write.number("table") == 17u && write.number("field") == 7u) {
                // value_or(99) turns a write without a value into 99, so it shows up instead of
                // being dropped.
                writes.push_back(write.number("value").value_or(99));
            }
        }
        const std::vector<uint64_t> expected = electronic ? std::vector<uint64_t>{2, 0} : std::vector<uint64_t>{};
        EXPECT_EQ(writes, expected) << electronic;
        EXPECT_EQ(sim.tableNumber(17, 1, 7), 0u);
    }
}

TEST_F(DeviceMethodTest, ProcessCorrectionCheckFormsACorrectionReceipt)
{
    openShift();
    const CallOutcome outcome = processCheck("СформироватьЧекКоррекции", false, correctionCheck);
    ASSERT_TRUE(outcome.result.isTrue()) << component->lastError().text;
    const kktsim::Receipt receipt = lastReceipt();
    EXPECT_TRUE(receipt.correction);
    EXPECT_FALSE(receipt.cancelled);
    // 100 in cash arrives as 10000 hundredths.
    EXPECT_EQ(receipt.payments[0], 10000u);
    EXPECT_EQ(outcome.params[3].text, documentOutputOf(sim, receipt.documentNumber, receipt.fiscalSign));
}

TEST_F(DeviceMethodTest, ReceiptErrorsReachTheHostAndLeaveNoReceiptOpen)
{
    openShift();
    struct Case {
        const char* name;
        std::string id;
        Value electronic;
        std::string package;
        int32_t code;
        const char* text;
    };
    // spoilt replaces only the first match in shopCheck. Department="1" is the bread line's, and
    // VATRate="20", Cash and ElectronicPayment each occur once.
    const auto spoilt = [](const char* from, const char* to) {
        std::string package = shopCheck;
        package.replace(package.find(from), std::string(from).size(), to);
        return package;
    };
    // The codes, as the cases show: 5 for unreadable XML, 1 for a wrong parameter type, 4 for an
    // unknown id, 10 for a bad attribute. The goods total 5170.90. A cash payment of 199.99 leaves
    // the total unpaid, and a card payment of 5170.91 alone exceeds it.
    const Case cases[] = {
        // The package is read first: a bad one is reported whatever the id.
        {"bad XML", "99", Value::integer(1), "<CheckPackage>", 5, "Ошибка разбора xml"},
        {"flag of another type", id, Value::integer(1), shopCheck, 1, "Неверный параметер"},
        {"unknown device", "99", Value::boolean(false), shopCheck, 4, "Неверный идентификатор устройства"},
        {"device id not a number", "", Value::boolean(false), shopCheck, 10,
         "Неверное значение атрибута DeviceID"},
        // A sale that would be refused is refused before the device hears of it.
        {"unknown VAT rate", id, Value::boolean(false), spoilt("VATRate=\"20\"", "VATRate=\"13\""), 10,
         "Неверное значение атрибута VATRate"},
        {"department beyond a byte", id, Value::boolean(false), spoilt("Department=\"1\"", "Department=\"256\""),
         10, "Неверное значение атрибута Department"},
        {"paid less than the total", id, Value::boolean(false), spoilt("Cash=\"200.00\"", "Cash=\"199.99\""), 10,
         "Неверное значение атрибута Payments"},
        {"card above the total", id, Value::boolean(false),
         spoilt("ElectronicPayment=\"4970.90\"", "ElectronicPayment=\"5170.91\""), 10,
         "Неверное значение атрибута ElectronicPayment"},
        {"no fiscal position", id, Value::boolean(false),
         "<CheckPackage><Parameters OperationType=\"1\"/><Positions><TextString Text=\"x\"/></Positions>"
         "<Payments Cash=\"1\"/></CheckPackage>",
         10, "Неверное значение атрибута Positions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For every case, no command reaches the simulator, no receipt is left open, and the count
        // of closed receipts does not change. So each refusal happens before the device is
        // addressed.
        const std::size_t receiptsBefore = sim.state().closedReceipts.size();
        sim.clearCommands();
        const CallOutcome outcome = component->call(
            "ProcessCheck", {Value::string(c.id), c.electronic, Value::string(c.package), Value::out()});
        EXPECT_TRUE(outcome.result.isFalse());
        // On failure, the document output is left Empty rather than holding partial text.
        EXPECT_EQ(outcome.params[3].kind, Value::Kind::Empty);
        const LastError error = component->lastError();
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.text, c.text);
        const kktsim::DeviceState state = sim.state();
        EXPECT_FALSE(state.openReceipt.has_value());
        EXPECT_TRUE(sim.commands().empty());
        EXPECT_EQ(state.closedReceipts.size(), receiptsBefore);
    }
}

TEST_F(DeviceMethodTest, AShopsDayOfShiftReportsStatusTextDrawerAndCash)
{
    const CallOutcome opened = succeed("ОткрытьСмену", {Value::string(id), Value::string(cashier), Value::out()});
    // ShiftState is "2" while the shift is open and "1" once it is closed, as the later status and
    // CloseShift answers show.
    EXPECT_EQ(attributeOf(opened.params[2].text, "ShiftNumber"), "1");
    EXPECT_EQ(attributeOf(opened.params[2].text, "ShiftState"), "2");
    EXPECT_EQ(opened.params[2].text.rfind("<OutputParameters><Parameters ", 0), 0u) << opened.params[2].text;

    // A second opening is the device's refusal.
    EXPECT_TRUE(component->call("OpenShift", {Value::string(id), Value::string(cashier), Value::out()})
                    .result.isFalse());
    // Opening an open shift does reach the device and is refused there: code 7, with the device's
    // error text.
    const LastError refused = component->lastError();
    EXPECT_EQ(refused.code, 7);
    EXPECT_EQ(refused.text.rfind("Ошибка ККТ(", 0), 0u) << refused.text;

    sim.clearCommands();
    const std::string text = R"(<Document><Positions><TextString Text="Акция: скидка 10%"/>
        <FiscalString Name="Хлеб" Quantity="1" PriceWithDiscount="1" AmountWithDiscount="1" VATRate="none"/>
        <TextString Text="До встречи!"/></Positions></Document>)";
    // Only the TextStrings are printed: the last two printed lines are the two texts. No 0xFF46
    // command goes out for the FiscalString between them.
    succeed("НапечататьТекстовыйДокумент", {Value::string(id), Value::string(text)});
    const auto lines = sim.state().printedLines;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"Акция: скидка 10%", "До встречи!"}));
    EXPECT_TRUE(sim.commands(0xFF46).empty()) << "a text document registers no goods";

    succeed("OpenCashDrawer", {Value::string(id)});
    EXPECT_EQ(sim.commands(0x28).size(), 1u);
    const CallOutcome width = succeed("ПолучитьШиринуСтроки", {Value::string(id), Value::out()});
    EXPECT_EQ(width.params[1].kind, Value::Kind::I4);
    EXPECT_EQ(width.params[1].i4, 48); // 576 dots of 12

    // A cash-in of 500 shows as CashBalance "500" in the current status, in the settlements report
    // and in the closing answer.
    succeed("CashInOutcome", {Value::string(id), Value::string(cashier), Value::real(500)});
    const CallOutcome status = succeed("GetCurrentStatus", {Value::string(id), Value::string(cashier), Value::out()});
    EXPECT_EQ(attributeOf(status.params[2].text, "ShiftState"), "2");
    EXPECT_EQ(attributeOf(status.params[2].text, "CashBalance"), "500");

    succeed("PrintXReport", {Value::string(id), Value::string(cashier)});
    EXPECT_EQ(sim.commands(0x40).size(), 1u);
    const CallOutcome settlements = succeed("ОтчетОТекущемСостоянииРасчетов",
                                            {Value::string(id), Value::string(cashier), Value::out()});
    // The settlements report goes out as command 0xFF38, the X report as 0x40 and the shift
    // closing as 0x41, each exactly once.
    EXPECT_EQ(sim.commands(0xFF38).size(), 1u);
    EXPECT_EQ(attributeOf(settlements.params[2].text, "CashBalance"), "500");

    const CallOutcome closed = succeed("CloseShift", {Value::string(id), Value::string(cashier), Value::out()});
    EXPECT_EQ(sim.commands(0x41).size(), 1u);
    EXPECT_EQ(attributeOf(closed.params[2].text, "ShiftNumber"), "1");
    EXPECT_EQ(attributeOf(closed.params[2].text, "ShiftState"), "1");
    EXPECT_EQ(attributeOf(closed.params[2].text, "CashBalance"), "500");
    EXPECT_FALSE(sim.state().shiftOpen);

    // Input documents are read before the device id, for status too.
    EXPECT_TRUE(component->call("GetCurrentStatus", {Value::string("99"), Value::string("<Input"), Value::out()})
                    .result.isFalse());
    // The unfinished XML "<Input" gives code 5 even with the unknown id "99".
    EXPECT_EQ(component->lastError().code, 5);
}

// A connection lost while the driver writes the cashier's name or reads the
// print mode (device-table commands) is "no connection", as anywhere else.
TEST_F(DeviceMethodTest, AConnectionLostInATableCommandIsNoConnection)
{
    openShift();
    struct Case {
        const char* name;
        kktsim::Fault fault;
    };
    const Case cases[] = {
        {"writing the cashier's name", kktsim::Fault::dropBeforeExecute(0x1E)},
        {"reading the print mode", kktsim::Fault::dropAfterExecute(0x1F)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearCommands();
        // The first fault drops the connection before the 0x1E table write runs, and the second
        // drops it after the 0x1F table read runs. Either way the call fails with code 6 "Нет
        // связи", the faulted command was recorded once, and the cash-in 0x50 never goes out.
        sim.addFault(c.fault);
        const CallOutcome outcome =
            component->call("CashInOutcome", {Value::string(id), Value::string(cashier), Value::real(5)});
        EXPECT_TRUE(outcome.result.isFalse());
        const LastError error = component->lastError();
        EXPECT_EQ(error.code, 6);
        EXPECT_EQ(error.text, "Нет связи");
        EXPECT_EQ(sim.commands(c.fault.code.value()).size(), 1u);
        EXPECT_TRUE(sim.commands(0x50).empty());
        // Each case ends by closing the device and opening another, and the next case uses the new
        // id.
        succeed("Close", {Value::string(id)});
        id = openDevice(*component);
    }
}

TEST_F(DeviceMethodTest, GetDataKKTAnswersTheRegistrationData)
{
    // The registration numbers are compared with the simulator's table texts in row 1 of table 18.
    // The firmware version, FFD version and fiscal flag are compared as literal texts.
    const CallOutcome outcome = succeed("ПолучитьПараметрыККТ", {Value::string(id), Value::out()});
    const std::string& xml = outcome.params[1].text;
    EXPECT_EQ(xml.rfind("<TableParametersKKT ", 0), 0u) << xml;
    EXPECT_EQ(attributeOf(xml, "KKTNumber"), sim.tableText(18, 1, 3));
    EXPECT_EQ(attributeOf(xml, "KKTSerialNumber"), sim.tableText(18, 1, 1));
    EXPECT_EQ(attributeOf(xml, "INN"), sim.tableText(18, 1, 2));
    EXPECT_EQ(attributeOf(xml, "FirmwareVersion"), "C.1.1146 15.06.2024");
    EXPECT_EQ(attributeOf(xml, "FFDVersionFN"), "1.2");
    EXPECT_EQ(attributeOf(xml, "Fiscal"), "true");
}

// Cash amounts as the host may give them: whole units in an I4, a double, or
// something else.
TEST_F(DeviceMethodTest, CashInOutcomeTakesWholeUnitsOrADoubleAndNothingElse)
{
    openShift();
    struct Case {
        const char* name;
        Value amount;
        uint16_t command; // 0: refused before anything is sent
        uint64_t hundredths;
        const char* log;
    };
    // Whole units are multiplied by 100: 15 gives 1500, and 21474837 gives 2147483700, which is
    // above the I4 maximum of 2147483647. A negative amount becomes a cash-out, command 0x51,
    // carrying the absolute value. -12.345 rounds half away from zero to 1235 hundredths, and 1e13
    // units would be 1e15 hundredths.
    const Case cases[] = {
        {"I4 units", Value::integer(15), 0x50, 1500, nullptr},
        {"R8", Value::real(15.5), 0x50, 1550, nullptr},
        // Hundredths beyond 32 bits keep their value.
        {"I4 whose hundredths need 64 bits", Value::integer(21474837), 0x50, 2147483700, nullptr},
        {"the smallest I4 is cash out", Value::integer(-21474837), 0x51, 2147483700, nullptr},
        {"R8 out, half a hundredth away from zero", Value::real(-12.345), 0x51, 1235, nullptr},
        {"R8 beyond the device's field", Value::real(1e13), 0, 0, "cannot be carried by the device"},
        {"a text", Value::string("15"), 0, 0, "variant convert error, expected R8 type, actual [22]"},
        {"nothing", Value::empty(), 0, 0, "variant convert error, expected R8 type, actual [0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearCommands();
        const CallOutcome outcome =
            component->call("НапечататьЧекВнесенияВыемки", {Value::string(id), Value::string(cashier), c.amount});
        // A zero command marks a refused amount: code 1, no command sent to the simulator, and the
        // expected line in the log.
        if (c.command == 0) {
            EXPECT_TRUE(outcome.result.isFalse());
            EXPECT_EQ(component->lastError().code, 1);
            EXPECT_TRUE(sim.commands().empty());
            EXPECT_TRUE(logHas(c.log));
            continue;
        }
        EXPECT_TRUE(outcome.result.isTrue()) << component->lastError().text;
        const auto moved = sim.commands(c.command);
        ASSERT_EQ(moved.size(), 1u);
        // The single 0x50 or 0x51 command carries the hundredths in its amount field.
        EXPECT_EQ(moved[0].number("amount"), c.hundredths);
    }
    // The amount is looked at before the input parameters.
    component->call("CashInOutcome", {Value::string(id), Value::string("<bad"), Value::string("1")});
    // With a text amount and broken XML the error is 1, the amount's. With an integer amount it is
    // 5, the XML's.
    EXPECT_EQ(component->lastError().code, 1);
    component->call("CashInOutcome", {Value::string(id), Value::string("<bad"), Value::integer(1)});
    EXPECT_EQ(component->lastError().code, 5);
}

TEST_F(DeviceMethodTest, DeviceTestNamesTheDeviceAndKeepsTheOpenOneUsable)
{
    // DeviceTest takes no device id. Its first output is "KKT-SIM-01Ф № " followed by the
    // simulator's table text 18, 1, 1. Afterwards, the device opened in SetUp still runs the raw
    // command.
    const CallOutcome tested = succeed("ТестУстройства", {Value::out(), Value::out()});
    EXPECT_EQ(tested.params[0].text, "KKT-SIM-01Ф № " + sim.tableText(18, 1, 1));
    // The second output is an empty text.
    EXPECT_EQ(tested.params[1].kind, Value::Kind::Text);
    EXPECT_EQ(tested.params[1].text, "");
    succeed("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()});

    // With the simulator unreachable, both outputs stay Empty and the error is 6.
    sim.setReachable(false);
    const CallOutcome failed = component->call("DeviceTest", {Value::out(), Value::out()});
    EXPECT_TRUE(failed.result.isFalse());
    EXPECT_EQ(failed.params[0].kind, Value::Kind::Empty);
    EXPECT_EQ(failed.params[1].kind, Value::Kind::Empty);
    EXPECT_EQ(component->lastError().code, 6);
}

// A cashier's name longer than the device's field is the host's bad attribute:
// refused in the component's language before anything is written to the device.
TEST_F(DeviceMethodTest, ACashierNameTooLongForTheDeviceIsRefusedBeforeAnythingIsWritten)
{
    // A 60-character name must be refused with code 10 and the localized CashierName text by each
    // of the five methods, in both locales.
    const std::string name(60, 'N');
    const std::string parameters = "<InputParameters><Parameters CashierName=\"" + name + "\"/></InputParameters>";
    const std::string package = "<CheckPackage><Parameters CashierName=\"" + name +
                                "\" OperationType=\"1\" TaxationSystem=\"0\"/><Positions><FiscalString Name=\"A\" "
                                "Quantity=\"1\" PriceWithDiscount=\"1\" AmountWithDiscount=\"1\" VATRate=\"none\"/>"
                                "</Positions><Payments Cash=\"1\"/></CheckPackage>";
    struct Case {
        const char* method;
        std::vector<Value> params;
    };
    const Value out = Value::out();
    const Case cases[] = {
        {"OpenShift", {Value::string(id), Value::string(parameters), out}},
        {"CloseShift", {Value::string(id), Value::string(parameters), out}},
        {"ProcessCheck", {Value::string(id), Value::boolean(false), Value::string(package), out}},
        {"CashInOutcome", {Value::string(id), Value::string(parameters), Value::integer(5)}},
        {"ReportCurrentStatusOfSettlements", {Value::string(id), Value::string(parameters), out}},
    };
    for (const char* locale : {"ru_RU", "en_US"}) {
        component->setLocale(std::string_view(locale));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + locale);
            sim.clearCommands();
            const CallOutcome outcome = component->call(c.method, c.params);
            EXPECT_TRUE(outcome.result.isFalse());
            const LastError error = component->lastError();
            EXPECT_EQ(error.code, 10);
            EXPECT_EQ(error.text, locale[0] == 'r' ? "Неверное значение атрибута CashierName"
                                                   : "Invalid attribute value CashierName");
            // The device was only read: its state (nothing left open to
            // settle here), the storage's state and the field's structure.
            for (const kktsim::CommandRecord& command : sim.commands()) {
                EXPECT_TRUE(command.code == 0x10 || command.code == 0x11 || command.code == 0xFF01 ||
                            command.code == 0x2D || command.code == 0x2E)
                    << std::hex << command.code;
            }
        }
    }
    // OpenShift was refused in both locales, so the shift is still closed at the end.
    EXPECT_FALSE(sim.state().shiftOpen);
}

// Every text a method hands back, refused once by the host: the call fails
// with error 11, nothing is left behind in host memory, and the same call
// succeeds once the host gives memory again.
TEST_F(DeviceMethodTest, AnAnswerTheHostRefusesFailsTheCallCleanly)
{
    openShift();
    struct Case {
        const char* method;
        std::vector<Value> params;
        std::size_t output;
    };
    const Value out = Value::out();
    const Case cases[] = {
        {"GetDataKKT", {Value::string(id), out}, 1},
        {"GetCurrentStatus", {Value::string(id), Value::string(cashier), out}, 2},
        {"ReportCurrentStatusOfSettlements", {Value::string(id), Value::string(cashier), out}, 2},
        {"GetDescription", {out}, 0},
        {"GetParameters", {out}, 0},
        {"GetAdditionalActions", {out}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        memory.refuseAllocation();
        // The refusal count must grow by exactly one. This shows the call did ask the host for
        // memory for its answer, rather than failing earlier.
        const std::size_t refusals = memory.refusals();
        const CallOutcome refused = component->call(c.method, c.params);
        EXPECT_EQ(memory.refusals(), refusals + 1) << "the answer was asked for";
        EXPECT_TRUE(refused.result.isFalse());
        EXPECT_EQ(refused.params[c.output].kind, Value::Kind::Empty);
        const LastError error = component->lastError();
        // The text is the plain internal error, with no note of anything done on the device.
        EXPECT_EQ(error.code, 11);
        EXPECT_EQ(error.text, "Внутренняя ошибка драйвера");
        const CallOutcome again = component->call(c.method, c.params);
        EXPECT_TRUE(again.result.isTrue()) << component->lastError().text;
        EXPECT_EQ(again.params[c.output].kind, Value::Kind::Text);
    }
}

// When the device has acted (a shift opened or closed, a raw command run, a
// marking code checked) and the host refuses the memory for the answer, the
// error says what was done, so that the host does not do it a second time.
TEST_F(DeviceMethodTest, WhatTheDeviceDidIsToldWhenTheHostRefusesTheAnswer)
{
    const std::string request = "<RequestKM GUID=\"g\" MarkingCode=\"QUJD\"/>";
    for (const char* locale : {"ru_RU", "en_US"}) {
        SCOPED_TRACE(locale);
        const bool russian = locale[0] == 'r';
        component->setLocale(std::string_view(locale));
        // Makes the host refuse memory, makes one call, and checks the failure common to all four
        // methods: result false, the output Empty, and code 11. It returns the error text for each
        // method's own message.
        const auto refused = [&](const char* method, const std::vector<Value>& params, std::size_t output) {
            SCOPED_TRACE(method);
            memory.refuseAllocation();
            const CallOutcome outcome = component->call(method, params);
            EXPECT_TRUE(outcome.result.isFalse());
            EXPECT_EQ(outcome.params[output].kind, Value::Kind::Empty);
            const LastError error = component->lastError();
            EXPECT_EQ(error.code, 11);
            return error.text;
        };

        // The loop relies on CloseShift at its end. The second locale finds the shift closed again
        // and opens the next one, whose number is read back from the simulator.
        ASSERT_FALSE(sim.state().shiftOpen);
        const std::string opened = refused("OpenShift", {Value::string(id), Value::string(cashier), Value::out()}, 2);
        ASSERT_TRUE(sim.state().shiftOpen);
        const std::string shift = std::to_string(sim.state().shiftNumber);
        EXPECT_EQ(opened, russian ? "Внутренняя ошибка драйвера: смена открыта (смена № " + shift +
                                        "), но её данные не переданы в программу; не открывайте её повторно"
                                  : "Internal driver error: the shift was opened (shift " + shift +
                                        "), but its data could not be handed over; do not open it again");
        EXPECT_TRUE(logHas("shift " + shift + " was opened, but its output parameters did not reach the host"));

        const std::size_t checked = sim.state().checkedMarkingCodes.size();
        const std::string marking =
            refused("RequestKM", {Value::string(id), Value::string(request), Value::out()}, 2);
        // The request reached the device: the simulator's checked codes grew by one, though the
        // answer was refused. GetProcessingKMResult then still succeeds.
        EXPECT_EQ(sim.state().checkedMarkingCodes.size(), checked + 1);
        EXPECT_EQ(marking, russian ? "Внутренняя ошибка драйвера: код маркировки проверен, но ответ не передан в "
                                     "программу; результат даёт ПолучитьРезультатыЗапросаКМ, не запрашивайте его "
                                     "повторно"
                                   : "Internal driver error: the marking code was checked, but the answer could not "
                                     "be handed over; GetProcessingKMResult gives its result, do not request it "
                                     "again");
        succeed("GetProcessingKMResult", {Value::string(id), Value::out(), Value::out()});

        sim.clearCommands();
        const std::string raw =
            refused("OrletDeviceIOControl", {Value::string(id), Value::string(longStatusCommand), Value::out()}, 2);
        // The raw command ran exactly once on the device, despite the refused answer.
        EXPECT_EQ(sim.commands(0x11).size(), 1u);
        EXPECT_EQ(raw, russian ? "Внутренняя ошибка драйвера: команда выполнена, но её ответ не передан в программу; "
                                 "не повторяйте её"
                               : "Internal driver error: the command was executed, but its answer could not be "
                                 "handed over; do not repeat it");

        const std::string closed =
            refused("CloseShift", {Value::string(id), Value::string(cashier), Value::out()}, 2);
        EXPECT_FALSE(sim.state().shiftOpen);
        EXPECT_EQ(closed, russian ? "Внутренняя ошибка драйвера: смена закрыта (смена № " + shift +
                                        "), но её данные не переданы в программу; не закрывайте её повторно"
                                  : "Internal driver error: the shift was closed (shift " + shift +
                                        "), but its data could not be handed over; do not close it again");
    }
}

TEST_F(DeviceMethodTest, AFirstOutputStaysWhenTheSecondIsRefused)
{
    // The first output is still delivered when the second is refused: params[0] keeps the device
    // text, params[1] stays Empty, and the whole call fails with code 11.
    memory.refuseAllocation(2);
    const CallOutcome outcome = component->call("DeviceTest", {Value::out(), Value::out()});
    EXPECT_TRUE(outcome.result.isFalse());
    EXPECT_EQ(outcome.params[0].text, "KKT-SIM-01Ф № " + sim.tableText(18, 1, 1));
    EXPECT_EQ(outcome.params[1].kind, Value::Kind::Empty);
    EXPECT_EQ(component->lastError().code, 11);
}

// A receipt the device made stays made: when the host cannot take its answer,
// the error names the receipt so that nobody makes it again.
TEST_F(DeviceMethodTest, AReceiptWhoseAnswerTheHostRefusesIsNamedInTheError)
{
    openShift();
    for (const char* locale : {"ru_RU", "en_US"}) {
        SCOPED_TRACE(locale);
        component->setLocale(std::string_view(locale));
        // shopCheck holds a marked position, so in each locale a code is accepted again before its
        // receipt.
        acceptMarkingCode();
        const std::size_t receiptsBefore = sim.state().closedReceipts.size();
        memory.refuseAllocation();
        const CallOutcome refused = processCheck("ProcessCheck", false, shopCheck);
        EXPECT_TRUE(refused.result.isFalse());
        EXPECT_EQ(refused.params[3].kind, Value::Kind::Empty);

        const kktsim::DeviceState state = sim.state();
        // The receipt was closed and not cancelled on the device. The error gives its document
        // number and fiscal sign in the component's language, and the log names the same document.
        ASSERT_EQ(state.closedReceipts.size(), receiptsBefore + 1);
        const kktsim::Receipt receipt = state.closedReceipts.back();
        EXPECT_FALSE(receipt.cancelled);
        const std::string number = std::to_string(receipt.documentNumber);
        const std::string sign = std::to_string(receipt.fiscalSign);
        const LastError error = component->lastError();
        EXPECT_EQ(error.code, 11);
        EXPECT_EQ(error.text,
                  locale[0] == 'r'
                      ? "Внутренняя ошибка драйвера: документ сформирован (ФД № " + number + ", ФП " + sign +
                            "), но его данные не переданы в программу; не повторяйте его"
                      : "Internal driver error: the document was made (fiscal document " + number + ", fiscal sign " +
                            sign + "), but its data could not be handed over; do not repeat it");
        EXPECT_TRUE(logHas("document " + number + " was made, but its output parameters did not reach the host"));
    }
}

} // namespace
} // namespace componenttest
