// Receipts against the simulator, over both protocols: what the device gets
// for each kind of position, the VAT sums and the close command, the numbers
// the host is answered with, the old correction road, and, whatever goes
// wrong on the way, that a receipt is made once or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::Codes;
using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::outcomeOf;
using tarvelon::Barcode;
using tarvelon::CheckPackage;
using tarvelon::DocumentOutput;
using tarvelon::FiscalString;
using tarvelon::Position;
using tarvelon::TextString;
using Protocol = kktsim::Protocol;
namespace code = tarvelon::error_code;

constexpr int64_t moneyLimit = tarvelon::maxMoneyHundredths;

FiscalString item(const std::string& name, double quantity, double price, const std::string& vatRate = "none",
                  double vatAmount = 0)
{
    FiscalString p;
    p.Name = name;
    p.Quantity = quantity;
    p.PriceWithDiscount = price;
    p.AmountWithDiscount = quantity * price;
    p.VATRate = vatRate;
    p.VATAmount = vatAmount;
    return p;
}

CheckPackage receipt(std::vector<Position> positions, int64_t cash, int32_t operationType = 1)
{
    CheckPackage package;
    package.Parameters.CashierName = "Иванова";
    package.Parameters.OperationType = operationType;
    package.Positions = std::move(positions);
    package.Cash = cash;
    return package;
}

// A one-position sale of 100.00 paid in cash.
CheckPackage sale() { return receipt({item("Хлеб", 1, 100)}, 10000); }

Codes only(const Codes& codes, const std::set<uint16_t>& wanted)
{
    Codes out;
    for (const uint16_t c : codes) {
        if (wanted.count(c)) {
            out.push_back(c);
        }
    }
    return out;
}

// The last (first) element, or a failure and an empty one: a check of the
// device's records never runs off an empty list.
template <typename T>
T lastOf(const std::vector<T>& list)
{
    if (list.empty()) {
        ADD_FAILURE() << "nothing recorded";
        return T{};
    }
    return list.back();
}

template <typename T>
T firstOf(const std::vector<T>& list)
{
    if (list.empty()) {
        ADD_FAILURE() << "nothing recorded";
        return T{};
    }
    return list.front();
}

// The receipts and correction receipts the fiscal storage holds.
std::vector<kktsim::FiscalDocument> receiptDocuments(const kktsim::Simulator& sim)
{
    std::vector<kktsim::FiscalDocument> out;
    for (const auto& d : sim.state().fsDocuments) {
        if (d.type == 3 || d.type == 31) {
            out.push_back(d);
        }
    }
    return out;
}

// Commands that cancel, open, print or form anything on the device; a package
// that is refused before the device hears of it is followed by none of them.
const std::set<uint16_t> actingCommands = {0x88,   0x8D,   0x17,   0x1E,   0xE0,   0xC2,   0xDD,   0xDE,
                                           0xFF0C, 0xFF4D, 0xFF46, 0xFF45, 0xFF76, 0xFF35, 0xFF4A, 0xFF77,
                                           0xFF08, 0xFF67};

std::string isoText(const std::array<uint8_t, 5>& dt)
{
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", 2000 + dt[0], dt[1], dt[2], dt[3], dt[4]);
}

// The text the host would read with GetLastError in English, or "" on success.
std::string englishError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const tarvelon::Exception& e) {
        return e.message(tarvelon::languageEnglish);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

const std::string outcomeUnknownText = tarvelon::OutcomeUnknownException().message(tarvelon::languageEnglish);

// A device with an open shift, so that a receipt can be opened at once.
class Receipts : public ::testing::TestWithParam<Protocol> {
protected:
    explicit Receipts(kktsim::DeviceConfig config = {}) : s(GetParam(), std::move(config))
    {
        EXPECT_EQ(s.native().openShift().result, 0);
        s.sim.clearCommands();
        LogLines::clear();
    }

    DocumentOutput check(const CheckPackage& package, bool electronic = false)
    {
        return s.driver.processCheck(s.id, electronic, package);
    }
    Outcome checkOutcome(const CheckPackage& package)
    {
        return outcomeOf([&] { check(package); });
    }
    kktsim::Receipt lastReceipt() const { return lastOf(s.sim.state().closedReceipts); }
    // The closed receipt the host was told of matches the storage's document.
    void expectAnswerFor(const DocumentOutput& out, const kktsim::FiscalDocument& doc)
    {
        EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(doc.number));
        EXPECT_EQ(out.FiscalSign, std::to_string(doc.fiscalSign));
        EXPECT_EQ(out.DateTime, isoText(doc.dateTime));
    }

    FacadeOnSim s;
};

TEST_P(Receipts, ReceiptTypeByOperationType)
{
    // Expense and returns pay without cash, so that the drawer need not hold any.
    const std::pair<int32_t, uint64_t> cases[] = {{1, 0}, {2, 2}, {3, 1}, {4, 3}};
    for (const auto& [operation, type] : cases) {
        auto package = receipt({item("Товар", 1, 10)}, 0, operation);
        package.ElectronicPayment = 1000;
        const DocumentOutput out = check(package);
        EXPECT_EQ(lastOf(s.sim.commands(0x8D)).number("receiptType"), type) << operation;
        EXPECT_EQ(lastOf(s.sim.commands(0xFF46)).number("operationType"), static_cast<uint64_t>(operation));
        EXPECT_EQ(lastReceipt().type, type);
        EXPECT_FALSE(lastReceipt().cancelled);
        EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastReceipt().documentNumber));
    }
    // Any other operation is none the standard knows: refused before a
    // receipt is opened (257 would otherwise reach the device as its low
    // byte, an income receipt).
    for (const int32_t operation : {0, 5, 7, 257, -1}) {
        s.sim.clearCommands();
        EXPECT_EQ(checkOutcome(receipt({item("Товар", 1, 10)}, 1000, operation)),
                  (Outcome{code::invalidAttribute, "OperationType"}))
            << operation;
        EXPECT_EQ(s.codes(), Codes{}) << operation;
    }
    EXPECT_EQ(s.sim.state().closedReceipts.size(), std::size(cases));
}

TEST_P(Receipts, CorrectionReceiptOnANewFormatDevice)
{
    auto package = receipt({item("Товар", 1, 10)}, 0, 3);
    package.ElectronicPayment = 1000;
    package.Parameters.CorrectionData.Number = "7";
    package.Parameters.CorrectionData.Date = "2024-05-06T00:00:00";
    const DocumentOutput out = s.driver.processCorrectionCheck(s.id, false, package);
    EXPECT_EQ(lastOf(s.sim.commands(0x8D)).number("receiptType"), 0x81u);
    EXPECT_TRUE(lastReceipt().correction);
    EXPECT_EQ(lastOf(receiptDocuments(s.sim)).type, 31);
    expectAnswerFor(out, lastOf(receiptDocuments(s.sim)));
    EXPECT_TRUE(s.sim.commands(0xFF35).empty());
    EXPECT_EQ(LogLines::count("Drv1C::processCorrectionCheck"), 1u);
}

TEST_P(Receipts, WholeRoadOfASale)
{
    auto package = receipt({TextString{"Спасибо"}, item("Хлеб", 2, 45.5, "10", 8.27)}, 10000);
    package.Parameters.TaxationSystem = 0;
    const DocumentOutput out = check(package);

    // Prepared, opened, registered, closed, read back, waited for.
    const Codes road = only(s.codes(), {0x88, 0xE0, 0x8D, 0x17, 0xFF46, 0xFF45, 0xFF76, 0xFF40, 0xFF0A});
    EXPECT_EQ(road, (Codes{0x8D, 0x17, 0xFF46, 0xFF45, 0xFF40, 0xFF0A}));
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Иванова");

    const auto doc = lastOf(receiptDocuments(s.sim));
    expectAnswerFor(out, doc);
    EXPECT_EQ(out.ShiftNumber, s.sim.state().shiftNumber);
    EXPECT_EQ(out.ShiftClosingCheckNumber, s.sim.state().runningDocumentNumber);
    EXPECT_EQ(out.AddressSiteInspections, "www.nalog.gov.ru");
    EXPECT_FALSE(out.PrintError);

    const auto r = lastReceipt();
    EXPECT_EQ(r.printedLines, (std::vector<std::string>{"Спасибо"}));
    EXPECT_EQ(r.total, 9100u);
    EXPECT_EQ(r.change, 900u);
    for (const char* line : {"Drv1C::processCheck", "Drv1C::openCheck", "Drv1C::printFiscalString",
                             "Drv1C::closeCheck"}) {
        EXPECT_EQ(LogLines::count(line), 1u) << line;
    }
}

TEST_P(Receipts, PositionFieldsRoundingAndDefaults)
{
    FiscalString rounded = item("Гвозди", 0.5, 1.005, "20", 0.0);
    rounded.AmountWithDiscount = 2.675;
    FiscalString given = item("Доставка", 1, 1);
    given.Department = "3";
    given.PaymentMethod = "1";
    given.CalculationSubject = "4";
    check(receipt({rounded, given}, 10000));

    const auto positions = lastReceipt().positions;
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].quantity, 500000u);
    EXPECT_EQ(positions[0].price, 100u); // 1.005 x 100 is 100.49999999999999
    EXPECT_EQ(positions[0].amount, 268u); // 2.675 x 100 is exactly 267.5
    EXPECT_EQ(positions[0].department, 0);
    EXPECT_EQ(positions[0].paymentMethod, 4);
    EXPECT_EQ(positions[0].paymentItem, 1);
    EXPECT_EQ(positions[0].tax, 0x01);
    EXPECT_EQ(positions[0].text, "Гвозди");
    EXPECT_EQ(positions[1].department, 3);
    EXPECT_EQ(positions[1].paymentMethod, 1);
    EXPECT_EQ(positions[1].paymentItem, 4);
    EXPECT_EQ(positions[1].tax, 0x08);
}

TEST_P(Receipts, PaymentsAndTaxationSystemInTheClose)
{
    auto package = receipt({item("Товар", 1, 500)}, 10000);
    package.ElectronicPayment = 20000;
    package.PrePayment = 300;
    package.PostPayment = 400;
    package.Barter = 500;
    package.Parameters.TaxationSystem = 3;
    package.Positions = {item("Товар", 1, 212)};
    check(package);
    const auto close = lastOf(s.sim.commands(0xFF45));
    EXPECT_EQ(close.number("sum1"), 10000u);
    EXPECT_EQ(close.number("sum2"), 20000u);
    for (int i = 3; i <= 13; ++i) {
        EXPECT_EQ(close.number(fmt::format("sum{}", i)), 0u) << i;
    }
    EXPECT_EQ(close.number("sum14"), 300u);
    EXPECT_EQ(close.number("sum15"), 400u);
    EXPECT_EQ(close.number("sum16"), 500u);
    EXPECT_EQ(close.number("byte80"), 0u);
    EXPECT_EQ(close.number("taxSystem"), 0x08u);
    EXPECT_EQ(close.text("text"), "");
}

// Each rate text: its code's tax byte in the position and its sum in the close.
TEST_P(Receipts, EveryVatRateAndItsSum)
{
    struct Rate {
        const char* text;
        uint8_t taxByte;
        int closeIndex; // 1-based tax sum of the close
    };
    const Rate rates[] = {
        {"20", 0x01, 1},     {"18", 0x01, 1},   {"10", 0x02, 2},   {"0", 0x04, 3},
        {"none", 0x08, 4},   {"20/120", 0x10, 5}, {"18/118", 0x10, 5}, {"10/110", 0x20, 6},
        {"5", 0x81, 7},      {"7", 0x82, 8},    {"5/105", 0x84, 9}, {"7/107", 0x88, 10},
    };
    std::vector<Position> positions;
    std::map<int, uint64_t> expected;
    for (std::size_t i = 0; i < std::size(rates); ++i) {
        // Amount 100.00, VAT 1.01, 1.02, ...: each sum is told apart.
        const double vat = 1.0 + static_cast<double>(i + 1) / 100.0;
        positions.push_back(item(rates[i].text, 1, 100, rates[i].text, vat));
        expected[rates[i].closeIndex] += rates[i].closeIndex == 4 ? 10000 : 100 + i + 1;
    }
    check(receipt(positions, 120000));

    const auto r = lastReceipt();
    ASSERT_EQ(r.positions.size(), std::size(rates));
    for (std::size_t i = 0; i < std::size(rates); ++i) {
        EXPECT_EQ(r.positions[i].tax, rates[i].taxByte) << rates[i].text;
    }
    // Codes 7 to 10 need the close with ten tax sums.
    EXPECT_EQ(r.closeCommand, 0xFF76);
    const auto close = lastOf(s.sim.commands(0xFF76));
    for (int index = 1; index <= 10; ++index) {
        EXPECT_EQ(close.number(fmt::format("taxSum{}", index)), expected[index]) << index;
    }
}

TEST_P(Receipts, CloseCommandByTheRatesUsed)
{
    // VAT 5%: 4.76 lands in the seventh sum and needs the extended close.
    check(receipt({item("Молоко", 1, 100, "5", 4.76)}, 10000));
    EXPECT_EQ(lastReceipt().closeCommand, 0xFF76);
    EXPECT_EQ(lastOf(s.sim.commands(0xFF76)).number("taxSum7"), 476u);
    EXPECT_EQ(s.driver.receiptVatSums()[6], 476);

    // Without VAT: the whole amount in the fourth sum, the six-sum close.
    check(receipt({item("Услуга", 1, 150)}, 15000));
    EXPECT_EQ(lastReceipt().closeCommand, 0xFF45);
    EXPECT_EQ(lastOf(s.sim.commands(0xFF45)).number("taxSum4"), 15000u);
    EXPECT_EQ(s.driver.receiptVatSums()[3], 15000);
    // The sums start from nothing in every receipt.
    EXPECT_EQ(s.driver.receiptVatSums()[6], 0);
}

TEST_P(Receipts, UnknownVatRateIsRefusedBeforeTheReceiptOpens)
{
    for (const char* rate : {"", "21", "20 ", "NONE", "20%"}) {
        s.sim.clearCommands();
        EXPECT_EQ(checkOutcome(receipt({item("Хлеб", 1, 10), item("Масло", 1, 10, rate)}, 2000)),
                  (Outcome{code::invalidAttribute, "VATRate"}))
            << rate;
        EXPECT_EQ(facadetest::only(s.codes(), actingCommands), Codes{}) << rate;
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
}

// An edit of a package that sets its five payments, in hundredths.
std::function<void(CheckPackage&)> paidWith(int64_t cash, int64_t electronic, int64_t pre = 0, int64_t post = 0,
                                            int64_t barter = 0)
{
    return [=](CheckPackage& p) {
        p.Cash = cash;
        p.ElectronicPayment = electronic;
        p.PrePayment = pre;
        p.PostPayment = post;
        p.Barter = barter;
    };
}

// A package the device would refuse to close (no position, too little paid,
// more paid than cash can give back), or with a value the device cannot take
// as it is, is refused with error 10 naming what is wrong. A sale's road needs
// nothing of the device to be decided: nothing at all is sent, so no receipt
// is opened and none is printed cancelled.
TEST_P(Receipts, PackagesRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        std::function<void(CheckPackage&)> spoil;
        const char* attribute;
    };
    const auto positions = [](std::vector<Position> list) {
        return [list](CheckPackage& p) { p.Positions = list; };
    };
    // The second position is spoilt: the first one is fine and is not sent either.
    const auto second = [](std::string FiscalString::*field, const char* value) {
        return [=](CheckPackage& p) {
            FiscalString bad = item("Масло", 1, 5);
            bad.*field = value;
            std::get<FiscalString>(p.Positions[0]).AmountWithDiscount = 5;
            p.Positions.push_back(bad);
        };
    };
    const auto ean = [](const char* data) {
        return [=](CheckPackage& p) { p.Positions.push_back(Barcode{"EAN13", "", data}); };
    };
    // The base: one position of 10.00 paid 10.00 in cash.
    const Case cases[] = {
        {"no positions", positions({}), "Positions"},
        {"text lines only", positions({TextString{"Спасибо"}, TextString{"До свидания"}}), "Positions"},
        {"text and barcodes only",
         positions({TextString{"Акция"}, Barcode{"QR", "", "q"}, Barcode{"EAN13", "", "4601234567893"}}), "Positions"},
        {"nothing paid", paidWith(0, 0, 0, 0, 0), "Payments"},
        {"cash a kopeck short", paidWith(999, 0, 0, 0, 0), "Payments"},
        {"cash and card a kopeck short", paidWith(500, 499, 0, 0, 0), "Payments"},
        {"every payment, a kopeck short", paidWith(200, 200, 200, 200, 199), "Payments"},
        // The total is the positions' amounts as they go to the device: 2.675 is 268 kopecks.
        {"rounded total above the cash",
         [](CheckPackage& p) {
             std::get<FiscalString>(p.Positions[0]).AmountWithDiscount = 2.675;
             p.Cash = 267;
         },
         "Payments"},
        {"card above the total", paidWith(0, 1001, 0, 0, 0), "ElectronicPayment"},
        {"card above the total, cash too", paidWith(1000, 1001, 0, 0, 0), "ElectronicPayment"},
        {"prepayment takes the non-cash sum above", paidWith(0, 600, 401, 0, 0), "PrePayment"},
        {"postpayment takes the non-cash sum above", paidWith(0, 400, 300, 301, 0), "PostPayment"},
        {"barter above the total", paidWith(0, 0, 0, 0, 1001), "Barter"},
        {"barter takes the non-cash sum above, cash aside", paidWith(5000, 500, 200, 300, 1), "Barter"},
        {"department 256", second(&FiscalString::Department, "256"), "Department"},
        {"department -1", second(&FiscalString::Department, "-1"), "Department"},
        {"department not a number", second(&FiscalString::Department, "x1"), "Department"},
        {"department blank", second(&FiscalString::Department, " "), "Department"},
        {"department beyond int32", second(&FiscalString::Department, "99999999999"), "Department"},
        {"payment method 256", second(&FiscalString::PaymentMethod, "256"), "PaymentMethod"},
        {"payment method not a number", second(&FiscalString::PaymentMethod, "полный расчёт"), "PaymentMethod"},
        {"calculation subject 1000", second(&FiscalString::CalculationSubject, "1000"), "CalculationSubject"},
        {"calculation subject -5", second(&FiscalString::CalculationSubject, "-5"), "CalculationSubject"},
        {"calculation subject not a number", second(&FiscalString::CalculationSubject, "товар"), "CalculationSubject"},
        {"EAN13 of letters", ean("ABC"), "ValueBase64"},
        // A minus would wrap round to a number the shop never scanned.
        {"EAN13 with a minus", ean("-00000000001"), "ValueBase64"},
        {"EAN13 with a plus", ean("+46012345678"), "ValueBase64"},
        {"EAN13 with a blank first", ean(" 46012345678"), "ValueBase64"},
        {"EAN13 with a letter among the twelve", ean("46012345678x9"), "ValueBase64"},
        {"EAN13 without data", ean(""), "ValueBase64"},
    };
    for (const Case& c : cases) {
        CheckPackage package = receipt({item("Хлеб", 1, 10)}, 1000);
        c.spoil(package);
        s.sim.clearCommands();
        EXPECT_EQ(checkOutcome(package), (Outcome{code::invalidAttribute, c.attribute})) << c.name;
        EXPECT_EQ(s.codes(), Codes{}) << c.name;
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
    EXPECT_FALSE(s.sim.state().openReceipt.has_value());
}

// The edges of those rules that a receipt passes: paid exactly, cash above
// the total (the device gives change), non-cash exactly the total, the
// largest byte, digits only in a short barcode.
TEST_P(Receipts, PackagesAtTheEdgesOfTheRulesAreMade)
{
    struct Case {
        const char* name;
        std::function<void(CheckPackage&)> edit;
        uint64_t total;
        uint64_t change;
    };
    const auto amount = [](double value, int64_t cash) {
        return [=](CheckPackage& p) {
            std::get<FiscalString>(p.Positions[0]).AmountWithDiscount = value;
            p.Cash = cash;
        };
    };
    const Case cases[] = {
        {"cash exactly the total", paidWith(1000, 0), 1000, 0},
        {"cash above the total", paidWith(5000, 0), 1000, 4000},
        {"card exactly the total", paidWith(0, 1000), 1000, 0},
        {"non-cash exactly the total, cash on top", paidWith(700, 400, 300, 200, 100), 1000, 700},
        {"barter exactly the total", paidWith(0, 0, 0, 0, 1000), 1000, 0},
        // 2.675 x 100 is exactly 267.5, 1.005 x 100 is 100.49999999999999.
        {"rounded-up total paid exactly", amount(2.675, 268), 268, 0},
        {"rounded-down total paid exactly", amount(1.005, 100), 100, 0},
    };
    for (const Case& c : cases) {
        CheckPackage package = receipt({item("Хлеб", 1, 10)}, 1000);
        c.edit(package);
        ASSERT_EQ(checkOutcome(package), Outcome{}) << c.name;
        const kktsim::Receipt r = lastReceipt();
        EXPECT_FALSE(r.cancelled) << c.name;
        EXPECT_EQ(r.total, c.total) << c.name;
        EXPECT_EQ(r.change, c.change) << c.name;
    }

    // The largest values a byte carries go as they are; a barcode shorter
    // than twelve digits is its number.
    FiscalString bytes = item("Хлеб", 1, 10);
    bytes.Department = "255";
    bytes.CalculationSubject = "255";
    bytes.PaymentMethod = "7";
    ASSERT_EQ(checkOutcome(receipt({TextString{"Акция"}, Barcode{"EAN13", "", "123"}, bytes}, 1000)), Outcome{});
    const kktsim::Position sent = lastOf(lastReceipt().positions);
    EXPECT_EQ(sent.department, 255);
    EXPECT_EQ(sent.paymentItem, 255);
    EXPECT_EQ(sent.paymentMethod, 7);
    EXPECT_EQ(lastOf(s.sim.commands(0xC2)).number("barcode"), 123u);
    EXPECT_EQ(s.sim.state().closedReceipts.size(), std::size(cases) + 1);
}

// A correction on a device of a newer format version takes the receipt's
// road and its rules: refused once the format version is known, before the
// receipt is opened.
TEST_P(Receipts, CorrectionOnTheReceiptRoadIsRefusedLikeASale)
{
    const auto correction = [](std::vector<Position> positions, int64_t cash) {
        CheckPackage package = receipt(std::move(positions), cash);
        package.Parameters.CorrectionData = {0, "", "2024-05-06T00:00:00", "12"};
        return package;
    };
    FiscalString badDepartment = item("Товар", 1, 10);
    badDepartment.Department = "300";
    const std::pair<CheckPackage, const char*> cases[] = {
        {correction({item("Товар", 1, 10)}, 999), "Payments"},
        {correction({TextString{"Только текст"}}, 1000), "Positions"},
        {correction({badDepartment}, 1000), "Department"},
        {[&] {
             CheckPackage p = correction({item("Товар", 1, 10)}, 0);
             p.ElectronicPayment = 1200;
             return p;
         }(),
         "ElectronicPayment"},
    };
    for (const auto& c : cases) {
        s.sim.clearCommands();
        EXPECT_EQ(outcomeOf([&] { s.driver.processCorrectionCheck(s.id, false, c.first); }),
                  (Outcome{code::invalidAttribute, c.second}));
        EXPECT_EQ(facadetest::only(s.codes(), actingCommands), Codes{}) << c.second;
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
    ASSERT_EQ(outcomeOf([&] { s.driver.processCorrectionCheck(s.id, false, correction({item("Товар", 1, 10)}, 1000)); }),
              Outcome{});
    EXPECT_TRUE(lastReceipt().correction);
}

// What the device gets is what the preparation made of the package, each
// value converted once: quantities in millionths, money in hundredths with
// halves away from zero, the VAT sums, the payments and the taxation system.
TEST_P(Receipts, SentValuesAreThePreparedOnes)
{
    FiscalString nails = item("Гвозди", 0.5, 1.005, "20", 1.005);
    nails.AmountWithDiscount = 2.675;
    FiscalString screws = item("Шурупы", 3, 2.675, "10", 0.245);
    FiscalString service = item("Услуга", 1.0000005, 1.005, "none");
    service.AmountWithDiscount = 1.005;
    FiscalString milk = item("Молоко", 1, 10, "5", 0.475);
    milk.Department = "12";
    milk.PaymentMethod = "1";
    milk.CalculationSubject = "33";
    CheckPackage package = receipt({nails, TextString{"—"}, screws, service, milk}, 2000);
    package.ElectronicPayment = 300;
    package.PrePayment = 1;
    package.Parameters.TaxationSystem = 2;

    const tarvelon::KmSession session = s.driver.getKmSession(s.id);
    const tarvelon::PreparedReceipt prepared =
        tarvelon::Drv1C::prepareReceipt(package, false, {session, s.native().protocol().maxBodyLength()});
    ASSERT_EQ(prepared.positions.size(), 4u);
    // The figures of the rounding cases, as the device must get them.
    EXPECT_EQ(prepared.positions[0].quantity, 500000u);
    EXPECT_EQ(prepared.positions[0].price, 100u);     // 1.005 x 100 is 100.49999999999999
    EXPECT_EQ(prepared.positions[0].amount, 268u);    // 2.675 x 100 is exactly 267.5
    EXPECT_EQ(prepared.positions[0].vatAmount, 100u);
    EXPECT_EQ(prepared.positions[1].price, 268u);
    EXPECT_EQ(prepared.positions[2].quantity, 1000001u); // 1000000.5 rounds away from zero
    EXPECT_EQ(prepared.positions[2].amount, 100u);
    EXPECT_EQ(prepared.positions[3].vatAmount, 48u); // 47.5 up
    EXPECT_EQ(prepared.taxationSystem, 0x04u);

    check(package);
    const kktsim::Receipt r = lastReceipt();
    ASSERT_EQ(r.positions.size(), prepared.positions.size());
    uint64_t total = 0;
    for (std::size_t i = 0; i < r.positions.size(); ++i) {
        const kktsim::Position& sent = r.positions[i];
        const tarvelon::PreparedPosition& p = prepared.positions[i];
        EXPECT_EQ(sent.quantity, p.quantity) << i;
        EXPECT_EQ(sent.price, p.price) << i;
        EXPECT_EQ(sent.amount, p.amount) << i;
        EXPECT_EQ(sent.taxAmount, p.vatAmount) << i;
        EXPECT_EQ(sent.tax, p.taxByte) << i;
        EXPECT_EQ(sent.department, p.department) << i;
        EXPECT_EQ(sent.paymentMethod, p.paymentMethod) << i;
        EXPECT_EQ(sent.paymentItem, p.calculationSubject) << i;
        EXPECT_EQ(sent.text, p.position->Name) << i;
        total += sent.amount;
    }
    EXPECT_EQ(r.positions[3].department, 12);
    EXPECT_EQ(r.positions[3].paymentMethod, 1);
    EXPECT_EQ(r.positions[3].paymentItem, 33);
    EXPECT_EQ(total, prepared.total);
    EXPECT_EQ(r.total, prepared.total);
    EXPECT_EQ(r.payments, prepared.payments);
    EXPECT_EQ(r.taxSystem, prepared.taxationSystem);
    ASSERT_EQ(r.closeCommand, 0xFF76);
    ASSERT_EQ(r.taxSums.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(r.taxSums[i], prepared.vatSums[i]) << i;
        EXPECT_EQ(s.driver.receiptVatSums()[i], static_cast<int64_t>(prepared.vatSums[i])) << i;
    }
    EXPECT_EQ(prepared.vatSums[0], 100u);
    EXPECT_EQ(prepared.vatSums[3], 100u); // the whole amount of the position without VAT
    EXPECT_EQ(prepared.vatSums[6], 48u);
}

// A receipt that fails halfway leaves the VAT sums of the positions the
// device took.
TEST_P(Receipts, VatSumsOfAFailedReceiptAreThoseOfThePositionsSent)
{
    s.sim.addFault(kktsim::Fault::result(0xFF46, 0x7E, 2));
    EXPECT_EQ(checkOutcome(receipt({item("Хлеб", 1, 10, "20", 1.67), item("Масло", 1, 20, "10", 1.82)}, 3000)),
              (Outcome{code::kktError, "126"}));
    EXPECT_TRUE(lastReceipt().cancelled);
    EXPECT_EQ(s.driver.receiptVatSums()[0], 167);
    EXPECT_EQ(s.driver.receiptVatSums()[1], 0);
}

// A long receipt whose last position (or whose close) would be refused is
// refused as a whole before a receipt is opened: no thousand positions
// registered and then cancelled (a cancelled receipt prints on paper).
TEST_P(Receipts, LongReceiptRefusedForItsLastPositionOpensNothing)
{
    struct Case {
        const char* name;
        std::function<void(CheckPackage&, FiscalString&)> spoil;
        Outcome outcome;
    };
    const Case cases[] = {
        {"VAT rate", [](CheckPackage&, FiscalString& p) { p.VATRate = "19"; }, {code::invalidAttribute, "VATRate"}},
        {"department", [](CheckPackage&, FiscalString& p) { p.Department = "один"; },
         {code::invalidAttribute, "Department"}},
        {"calculation agent", [](CheckPackage&, FiscalString& p) { p.CalculationAgent = "99999999999"; },
         {code::internalError, "stoi argument out of range"}},
        {"excise", [](CheckPackage&, FiscalString& p) { p.ExciseAmount = "-3"; },
         {code::invalidAttribute, "ExciseAmount"}},
        {"measure", [](CheckPackage&, FiscalString& p) { p.MeasureOfQuantity = "кг"; },
         {code::internalError, "invalid stoi argument"}},
        {"numerator", [](CheckPackage&, FiscalString& p) { p.FractionalQuantity = {"-1", "2"}; },
         {code::invalidAttribute, "Numerator"}},
        {"marking code", [](CheckPackage&, FiscalString& p) { p.MarkingCode = std::string(256, 'M'); },
         {code::invalidAttribute, "MarkingCode"}},
        {"product code", [](CheckPackage&, FiscalString& p) { p.GoodCodeData.GS1_M = std::string(300, 'G'); },
         {code::invalidAttribute, "GS1.M"}},
        {"quantity", [](CheckPackage&, FiscalString& p) { p.Quantity = -2; }, {code::invalidAttribute, "Quantity"}},
        {"taxation system", [](CheckPackage& c, FiscalString&) { c.Parameters.TaxationSystem = 7; },
         {code::invalidAttribute, "TaxationSystem"}},
        {"payment", [](CheckPackage& c, FiscalString&) { c.PostPayment = -100; }, {code::invalidAttribute, "PostPayment"}},
        {"operation type", [](CheckPackage& c, FiscalString&) { c.Parameters.OperationType = 257; },
         {code::invalidAttribute, "OperationType"}},
    };
    for (const Case& c : cases) {
        std::vector<Position> positions(1000, item("Спички", 1, 1));
        CheckPackage package = receipt({}, 100000);
        c.spoil(package, std::get<FiscalString>(positions.back()));
        package.Positions = std::move(positions);
        s.sim.clearCommands();
        EXPECT_EQ(checkOutcome(package), c.outcome) << c.name;
        EXPECT_EQ(facadetest::only(s.codes(), actingCommands), Codes{}) << c.name;
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
    EXPECT_TRUE(receiptDocuments(s.sim).empty());
}

// A correction receipt needs the date of its reason: without one (no
// CorrectionData, or a Date that holds none) the fiscal storage would get
// 1970. Refused before anything is sent, on either correction road.
TEST_P(Receipts, CorrectionWithoutItsReasonsDateIsRefused)
{
    const struct {
        const char* name;
        tarvelon::CorrectionData data;
        const char* attribute;
    } cases[] = {
        {"no CorrectionData", {}, "CorrectionData"},
        {"no Date", {1, "предписание", "", "12"}, "Date"},
        {"date without time", {0, "", "2024-05-06", "12"}, "Date"},
        {"another format", {0, "", "06.05.2024 10:00:00", "12"}, "Date"},
    };
    for (const uint8_t version : {uint8_t{4}, uint8_t{2}}) {
        s.sim.setFormatVersion(version);
        for (const auto& c : cases) {
            auto package = receipt({item("Товар", 1, 10)}, 1000);
            package.Parameters.CorrectionData = c.data;
            s.sim.clearCommands();
            EXPECT_EQ(outcomeOf([&] { s.driver.processCorrectionCheck(s.id, false, package); }),
                      (Outcome{code::invalidAttribute, c.attribute}))
                << c.name << ", format version " << int{version};
            EXPECT_EQ(s.codes(), Codes{}) << c.name;
        }
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
    EXPECT_TRUE(receiptDocuments(s.sim).empty());

    // With a date the same correction is made, dated as given.
    auto package = receipt({item("Товар", 1, 10)}, 1000);
    package.Parameters.CorrectionData = {0, "", "2024-05-06T00:00:00", "12"};
    ASSERT_EQ(outcomeOf([&] { s.driver.processCorrectionCheck(s.id, false, package); }), Outcome{});
    ASSERT_EQ(receiptDocuments(s.sim).size(), 1u);
}

// Amounts the device's fields cannot carry never reach it: the receipt is
// refused before anything cut or wrapped is registered or closed.
TEST_P(Receipts, AmountsBeyondTheFieldsAreRefused)
{
    const double nan = std::nan("");
    const double wide = static_cast<double>(moneyLimit) / 100.0 + 1.0;
    struct Case {
        const char* name;
        std::function<void(CheckPackage&)> spoil;
        std::string attribute;
    };
    const Case cases[] = {
        {"negative quantity", [](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).Quantity = -1; },
         "Quantity"},
        {"quantity not a number", [&](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).Quantity = nan; },
         "Quantity"},
        {"quantity beyond 48 bits",
         [](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).Quantity = 281474977.0; }, "Quantity"},
        {"price beyond 40 bits",
         [&](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).PriceWithDiscount = wide; },
         "PriceWithDiscount"},
        {"negative amount",
         [](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).AmountWithDiscount = -5; },
         "AmountWithDiscount"},
        {"infinite VAT",
         [](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).VATAmount = INFINITY; }, "VATAmount"},
        {"VAT sum beyond 40 bits",
         [&](CheckPackage& p) {
             FiscalString big = item("Слиток", 1, 1, "20", wide - 2.0);
             p.Positions = {big, big};
         },
         "VATAmount"},
        {"negative cash", [](CheckPackage& p) { p.Cash = -1; }, "Cash"},
        {"barter beyond 40 bits", [](CheckPackage& p) { p.Barter = moneyLimit + 1; }, "Barter"},
        {"taxation system 6", [](CheckPackage& p) { p.Parameters.TaxationSystem = 6; }, "TaxationSystem"},
        {"taxation system -1", [](CheckPackage& p) { p.Parameters.TaxationSystem = -1; }, "TaxationSystem"},
    };
    for (const Case& c : cases) {
        CheckPackage package = sale();
        c.spoil(package);
        s.sim.clearCommands();
        EXPECT_EQ(checkOutcome(package), (Outcome{code::invalidAttribute, c.attribute})) << c.name;
        EXPECT_EQ(facadetest::only(s.codes(), actingCommands), Codes{}) << c.name;
    }
    EXPECT_TRUE(s.sim.state().closedReceipts.empty());
    EXPECT_TRUE(receiptDocuments(s.sim).empty());
}

TEST_P(Receipts, Barcodes)
{
    const std::string qr(150, 'q');
    check(receipt({Barcode{"EAN13", "ignored", "4601234567893"}, Barcode{"QR", "", qr},
                   Barcode{"CODE39", "", "ABC"}, item("Товар", 1, 1)},
                  100));
    EXPECT_EQ(lastOf(s.sim.commands(0xC2)).number("barcode"), 460123456789u);
    const auto blocks = s.sim.commands(0xDD);
    ASSERT_EQ(blocks.size(), 3u);
    const std::size_t sizes[] = {64, 64, 22};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].number("blockNumber"), i);
        EXPECT_EQ(blocks[i].number("dataType"), 0u);
        EXPECT_EQ(blocks[i].text("data"), kktsim::toHex(kktsim::Bytes(sizes[i], 'q')));
    }
    const auto print = lastOf(s.sim.commands(0xDE));
    EXPECT_EQ(print.number("barcodeType"), 3u);
    EXPECT_EQ(print.number("dataLength"), 150u);
    EXPECT_EQ(print.text("parameters"), "00 00 00 05 00 00 01");
    EXPECT_EQ(lastReceipt().printedLines, (std::vector<std::string>{"Ошибка печати штрихкода"}));
    EXPECT_EQ(LogLines::count("Print EAN13"), 1u);
    EXPECT_EQ(LogLines::count("Print QR"), 1u);
}

TEST_P(Receipts, QrCodeTooLongForTheUploadCancelsTheReceipt)
{
    // Block 128 is one the upload command cannot number.
    EXPECT_EQ(checkOutcome(receipt({Barcode{"QR", "", std::string(8193, 'q')}, item("Товар", 1, 1)}, 100)),
              (Outcome{code::kktError, "51"}));
    EXPECT_TRUE(lastReceipt().cancelled);
    EXPECT_TRUE(s.sim.commands(0xDE).empty());
    EXPECT_EQ(s.sim.commands(0xDD).size(), 128u);
}

TEST_P(Receipts, TextDocumentPositionsSkipFiscalOnes)
{
    s.loadProperties();
    s.driver.printPositions(s.printer(), {TextString{"Первая"}, item("Товар", 1, 1), TextString{"Вторая"}}, false,
                            s.driver.getKmSession(s.id));
    EXPECT_EQ(s.codes(), (Codes{0x17, 0x17}));
    EXPECT_EQ(s.sim.state().printedLines, (std::vector<std::string>{"Первая", "Вторая"}));
}

TEST_P(Receipts, RefusedCloseCancelsTheReceipt)
{
    s.sim.addFault(kktsim::Fault::result(0xFF45, 0x45));
    EXPECT_EQ(checkOutcome(sale()), (Outcome{code::kktError, "69"}));
    EXPECT_TRUE(lastReceipt().cancelled);
    EXPECT_EQ(LogLines::count("Cancel document error!"), 0u);

    s.sim.addFault(kktsim::Fault::result(0xFF45, 0x45));
    s.sim.addFault(kktsim::Fault::result(0x88, 0x50));
    LogLines::clear();
    EXPECT_EQ(checkOutcome(sale()), (Outcome{code::kktError, "69"}));
    EXPECT_EQ(LogLines::count("Cancel document error!"), 1u);
    EXPECT_TRUE(receiptDocuments(s.sim).empty());
}

TEST_P(Receipts, UnknownDeviceIsRefusedBeforeAnythingIsSent)
{
    EXPECT_EQ(outcomeOf([&] { s.driver.processCheck("99", false, sale()); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_TRUE(s.codes().empty());
}

TEST_P(Receipts, T1F14AndTheCashier)
{
    s.driver.setParameter("T1F14", 3);
    check(sale());
    EXPECT_EQ(s.sim.tableNumber(1, 1, 14), 3u);
    EXPECT_EQ(s.sim.tableNumber(1, 1, 6), 1u);

    s.driver.setParameter("T1F14", 255);
    s.sim.setTableNumber(1, 1, 14, 7);
    auto package = sale();
    package.Parameters.CashierName = "";
    check(package);
    EXPECT_EQ(s.sim.tableNumber(1, 1, 14), 7u);
    EXPECT_EQ(s.sim.tableText(2, 30, 2), " ");
}

TEST_P(Receipts, ElectronicReceiptIsNotPrinted)
{
    s.sim.clearCommands();
    check(sale(), true);
    // Printing off for the receipt (table 17 field 7 of this family), then back.
    std::vector<uint64_t> writes;
    for (const auto& w : s.sim.commands(0x1E)) {
        if (w.number("table") == 17u && w.number("field") == 7u) {
            writes.push_back(w.number("value").value_or(99));
        }
    }
    EXPECT_EQ(writes, (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    EXPECT_FALSE(lastReceipt().cancelled);
}

// The value of the print-mode field (table 17, field 7) when the device got
// each close command, following the writes the device received since
// `start` (its value when the commands were cleared).
std::vector<uint64_t> printModeAtCloses(const kktsim::Simulator& sim, uint64_t start)
{
    std::vector<uint64_t> atCloses;
    uint64_t value = start;
    for (const auto& r : sim.commands()) {
        if (r.code == 0x1E && r.number("table") == 17u && r.number("field") == 7u && r.result == 0) {
            value = r.number("value").value_or(99);
        }
        if (r.code == 0xFF45) {
            atCloses.push_back(value);
        }
    }
    return atCloses;
}

// An electronic receipt whose connection drops leaves printing off behind (the
// write-back cannot reach the device). The host closes the device and opens
// it again: the device's own setting is back at once, and a paper receipt is
// printed.
TEST_P(Receipts, PrintingIsOnAgainAfterADroppedElectronicReceipt)
{
    ASSERT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    s.sim.addFault(kktsim::Fault::dropAfterExecute(0xFF46));
    EXPECT_EQ(outcomeOf([&] { check(sale(), true); }), (Outcome{code::ioError, ""}));
    ASSERT_EQ(s.sim.tableNumber(17, 1, 7), 2u);

    s.driver.close(s.id);
    s.id = s.driver.open();
    EXPECT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    s.sim.clearCommands();
    DocumentOutput out;
    ASSERT_EQ(outcomeOf([&] { out = check(sale()); }), Outcome{});
    EXPECT_EQ(printModeAtCloses(s.sim, 0), (std::vector<uint64_t>{0}));
    EXPECT_FALSE(out.PrintError);
    EXPECT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    EXPECT_EQ(receiptDocuments(s.sim).size(), 1u);
}

TEST_P(Receipts, OldFirmwareAnswersWithoutAFiscalSign)
{
    auto model = kktsim::ModelConfig::family0();
    model.firmwareVersion = "D2";
    s.sim.setModel(model);
    const DocumentOutput out = check(sale());
    EXPECT_TRUE(s.sim.commands(0xFF0A).empty());
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastOf(receiptDocuments(s.sim)).number));
    EXPECT_EQ(out.FiscalSign, "");
    EXPECT_EQ(out.DateTime, isoText(lastOf(receiptDocuments(s.sim)).dateTime));
}

// When the numbers cannot be read back, the answer still carries the ones the
// close itself answered: never zeros for a receipt that exists.
TEST_P(Receipts, NumbersOfTheCloseWhenReadingBackFails)
{
    s.sim.addFault(kktsim::Fault::result(0xFF0A, 0x02));
    const DocumentOutput out = check(sale());
    const auto doc = lastOf(receiptDocuments(s.sim));
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(doc.number));
    EXPECT_EQ(out.FiscalSign, std::to_string(doc.fiscalSign));
    EXPECT_EQ(out.ShiftNumber, s.sim.state().shiftNumber);
    EXPECT_FALSE(out.PrintError);
    EXPECT_EQ(LogLines::count("Query document output params failed!"), 1u);
}

TEST_P(Receipts, FailedPrintWaitIsReportedNotRaised)
{
    s.sim.addFault(kktsim::Fault::paperOut(0xFF45));
    const DocumentOutput out = check(sale());
    EXPECT_TRUE(out.PrintError);
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastOf(receiptDocuments(s.sim)).number));
    EXPECT_EQ(LogLines::count("Document printing failed!"), 1u);
}

TEST_P(Receipts, ClosedShiftIsOpenedWhenAsked)
{
    ASSERT_EQ(s.native().reportWithCleaning().result, 0);
    s.sim.clearCommands();
    // Not asked: the device refuses to open the receipt, and there is nothing to cancel.
    EXPECT_EQ(checkOutcome(sale()), (Outcome{code::kktError, "61"}));
    EXPECT_EQ(LogLines::count("Cancel document error!"), 1u);

    s.driver.setParameter("AutoOpenShift", true);
    s.sim.clearCommands();
    check(sale());
    EXPECT_EQ(only(s.codes(), {0xE0, 0x8D, 0xFF45}), (Codes{0xE0, 0x8D, 0xFF45}));
    EXPECT_EQ(receiptDocuments(s.sim).size(), 1u);
}

// A package that would be refused opens no shift either: the shift report
// is a fiscal document of its own.
TEST_P(Receipts, RefusedPackageOpensNoShift)
{
    ASSERT_EQ(s.native().reportWithCleaning().result, 0);
    s.driver.setParameter("AutoOpenShift", true);
    s.sim.clearCommands();
    EXPECT_EQ(checkOutcome(receipt({item("Хлеб", 1, 10, "12")}, 1000)), (Outcome{code::invalidAttribute, "VATRate"}));
    EXPECT_EQ(facadetest::only(s.codes(), actingCommands), Codes{});
    EXPECT_EQ(s.sim.state().mode, 4);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Receipts, facadetest::everyProtocol, facadetest::ParamName{});

// ---- model families: where the format version is kept, and the order of a
// position's attributes ----

class ReceiptFamilies : public ::testing::TestWithParam<std::tuple<Protocol, int>> {
protected:
    ReceiptFamilies() : s(std::get<0>(GetParam()), facadetest::familyConfig(std::get<1>(GetParam())))
    {
        EXPECT_EQ(s.native().openShift().result, 0);
        s.sim.clearCommands();
    }
    int family() const { return std::get<1>(GetParam()); }

    FacadeOnSim s;
};

TEST_P(ReceiptFamilies, FormatVersionIsReadFromTheFamilysField)
{
    s.sim.setTableNumber(17, 1, 17, 1);
    s.sim.setTableNumber(10, 1, 29, 2);
    s.sim.setTableNumber(10, 1, 4, 3);
    EXPECT_EQ(tarvelon::readFormatVersion(s.printer()), family() == 1 ? 2u : 1u);
}

TEST_P(ReceiptFamilies, PositionAttributesBeforeOrAfterThePosition)
{
    FiscalString p = item("Сыр", 1, 10);
    p.CountryOfOrigin = "643";
    s.driver.processCheck(s.id, false, receipt({p}, 1000));
    const Codes order = only(s.codes(), {0xFF46, 0xFF4D});
    EXPECT_EQ(order, family() == 1 ? (Codes{0xFF4D, 0xFF46}) : (Codes{0xFF46, 0xFF4D}));
    // Either way the device puts the attribute on the position.
    ASSERT_EQ(lastOf(s.sim.state().closedReceipts).positions.at(0).tlvs.size(), 1u);
    EXPECT_EQ(lastOf(s.sim.state().closedReceipts).positions.at(0).tlvs.at(0).tag, 1230);
}

TEST_P(ReceiptFamilies, T1F14FieldByFamily)
{
    s.driver.setParameter("T1F14", 2);
    s.sim.setTableNumber(1, 1, 6, 9);
    s.sim.setTableNumber(1, 1, 14, 9);
    s.driver.processCheck(s.id, false, sale());
    EXPECT_EQ(s.sim.tableNumber(1, 1, 6), family() == 1 ? 2u : 9u);
    EXPECT_EQ(s.sim.tableNumber(1, 1, 14), family() == 1 ? 9u : 2u);
}

// A stale answer to the reading of the print-mode field carries the reading
// before it, the format version (4): no print mode at all. It is never taken
// for the value to set back (the device would refuse it), and the receipt and
// everything after it run as on any device: a sale, a cash entry, the shift's
// close, and a sale after Close and Open. The field ends as it was, only print
// modes are ever written into it, and a value the device refused is never
// written again.
TEST_P(ReceiptFamilies, AStaleReadingOfThePrintModeLocksNothing)
{
    const uint8_t table = family() == 1 ? 3 : 17;
    const uint8_t field = family() == 1 ? 18 : 7;
    tarvelon::InputParameters printed;
    printed.CashierName = "Иванова";
    printed.PrintRequired = true;
    tarvelon::InputParameters cashier;
    cashier.CashierName = "Иванова";
    for (const uint64_t original : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("print mode {}", original));
        FacadeOnSim d(std::get<0>(GetParam()), facadetest::familyConfig(family()));
        ASSERT_EQ(d.native().openShift().result, 0);
        d.driver.setParameter("AutoOpenShift", true);
        // The first receipt reads the structure of the fields it uses: from
        // the second on, the reading of the print-mode field comes right
        // after that of the format version.
        ASSERT_EQ(outcomeOf([&] { d.driver.processCheck(d.id, false, sale()); }), Outcome{});
        d.sim.setTableNumber(table, 1, field, original);
        d.sim.clearCommands();
        d.sim.addFault(kktsim::Fault::staleAnswer(0x1F, 2));
        EXPECT_EQ(outcomeOf([&] { d.driver.processCheck(d.id, false, sale()); }), Outcome{});
        const auto records = d.sim.commands();
        const auto broken = std::find_if(records.begin(), records.end(),
                                         [](const kktsim::CommandRecord& r) { return !r.faults.empty(); });
        ASSERT_NE(broken, records.end()) << "the stale answer never fired";
        ASSERT_NE(broken, records.begin());
        ASSERT_EQ(broken->code, 0x1F);
        ASSERT_EQ(broken->number("table"), table);
        ASSERT_EQ(broken->number("field"), field);
        // The answer it got is that of the reading before it.
        ASSERT_EQ((broken - 1)->code, 0x1F);

        const std::pair<const char*, std::function<void()>> next[] = {
            {"a sale", [&] { d.driver.processCheck(d.id, false, sale()); }},
            {"a cash entry", [&] { d.driver.cashInOutcome(d.id, printed, int64_t{10000}); }},
            {"the shift's close", [&] { d.driver.closeShift(d.id, cashier); }},
            {"a sale after Close and Open",
             [&] {
                 d.driver.close(d.id);
                 d.id = d.driver.open();
                 d.driver.processCheck(d.id, false, sale());
             }},
        };
        for (const auto& [name, call] : next) {
            EXPECT_EQ(outcomeOf(call), Outcome{}) << name;
        }
        EXPECT_EQ(receiptDocuments(d.sim).size(), 4u);
        EXPECT_TRUE(d.sim.state().shiftOpen);
        EXPECT_EQ(d.sim.tableNumber(table, 1, field), original);

        std::set<uint64_t> refused;
        for (const auto& r : d.sim.commands(0x1E)) {
            if (r.number("table") != table || r.number("field") != field) {
                continue;
            }
            const uint64_t value = r.number("value").value_or(999);
            EXPECT_LE(value, 2u) << "a value that is no print mode written";
            EXPECT_EQ(refused.count(value), 0u) << "the refused value " << value << " written again";
            if (r.result > 0) {
                refused.insert(value);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProtocolsAndFamilies, ReceiptFamilies, facadetest::everyProtocolAndFamily,
                         facadetest::ParamName{});

// ---- marked goods on devices of the format versions before 1.1 ----

TEST(MarkedItemName, SignIsAddedOnce)
{
    EXPECT_EQ(tarvelon::markedItemName("Молоко"), "[М] Молоко");
    EXPECT_EQ(tarvelon::markedItemName("[М] Молоко"), "[М] Молоко");
    EXPECT_EQ(tarvelon::markedItemName(""), "[М] ");
    // A Latin M is not the sign.
    EXPECT_EQ(tarvelon::markedItemName("[M] Молоко"), "[М] [M] Молоко");
}

class MarkedGoods : public ::testing::TestWithParam<Protocol> {
protected:
    static kktsim::DeviceConfig config()
    {
        kktsim::DeviceConfig c;
        c.model.flags |= 1ULL << 23;
        c.formatVersion = 2;
        return c;
    }
    MarkedGoods() : s(GetParam(), config())
    {
        EXPECT_EQ(s.native().openShift().result, 0);
        s.sim.clearCommands();
    }
    std::string registeredName(const std::string& name, const std::string& marking)
    {
        FiscalString p = item(name, 1, 10);
        p.MarkingCode = marking;
        s.driver.processCheck(s.id, false, receipt({p}, 1000));
        return lastOf(s.sim.commands(0xFF46)).text("text").value_or("?");
    }

    FacadeOnSim s;
};

TEST_P(MarkedGoods, NameCarriesTheSignForAMarkedCode)
{
    for (const std::string prefix : {"DM", "RF", "\xC5\x14", "\xC5\x1E"}) {
        EXPECT_EQ(registeredName("Молоко", prefix + "0104607"), "[М] Молоко") << prefix;
    }
    EXPECT_EQ(registeredName("[М] Молоко", "DM0104607"), "[М] Молоко");
    EXPECT_EQ(registeredName("Молоко", "0104607"), "Молоко");
    EXPECT_EQ(registeredName("Молоко", ""), "Молоко");

    s.sim.setFormatVersion(3);
    EXPECT_EQ(registeredName("Молоко", "DM0104607"), "Молоко");
}

INSTANTIATE_TEST_SUITE_P(Protocols, MarkedGoods, facadetest::everyProtocol, facadetest::ParamName{});

// ---- the old correction road: format version 2 or lower ----

class OldCorrection : public ::testing::TestWithParam<Protocol> {
protected:
    static kktsim::DeviceConfig config()
    {
        kktsim::DeviceConfig c;
        c.formatVersion = 2;
        return c;
    }
    OldCorrection() : s(GetParam(), config())
    {
        EXPECT_EQ(s.native().openShift().result, 0);
        s.sim.clearCommands();
        LogLines::clear();
    }
    static CheckPackage correction(std::vector<Position> positions)
    {
        CheckPackage p = receipt(std::move(positions), 10000, 1);
        p.ElectronicPayment = 2000;
        p.PrePayment = 30;
        p.PostPayment = 40;
        p.Barter = 50;
        p.Parameters.TaxationSystem = 2;
        p.Parameters.CorrectionData.Type = 1;
        p.Parameters.CorrectionData.Number = "15";
        p.Parameters.CorrectionData.Date = "2024-05-06T00:00:00";
        return p;
    }
    DocumentOutput correct(const CheckPackage& package)
    {
        return s.driver.processCorrectionCheck(s.id, false, package);
    }

    FacadeOnSim s;
};

TEST_P(OldCorrection, OneCommandCorrection)
{
    const DocumentOutput out = correct(correction({item("Товар", 1, 120.2, "10", 10.93), TextString{"x"}}));
    EXPECT_EQ(only(s.codes(), {0x8D, 0xFF35, 0xFF0C, 0xFF46, 0xFF45, 0xFF76, 0xFF4A, 0xFF77, 0x17}),
              (Codes{0xFF35, 0xFF0C, 0xFF0C, 0xFF4A}));
    const auto made = lastOf(s.sim.commands(0xFF4A));
    EXPECT_EQ(made.number("correctionType"), 1u);
    EXPECT_EQ(made.number("operationType"), 1u);
    EXPECT_EQ(made.number("total"), 12120u);
    EXPECT_EQ(made.number("cash"), 10000u);
    EXPECT_EQ(made.number("electronic"), 2000u);
    EXPECT_EQ(made.number("prepayment"), 30u);
    EXPECT_EQ(made.number("postpayment"), 40u);
    EXPECT_EQ(made.number("barter"), 50u);
    EXPECT_EQ(made.number("taxSum2"), 1093u);
    EXPECT_EQ(made.number("taxSystem"), 0x04u);

    const auto doc = lastOf(receiptDocuments(s.sim));
    EXPECT_EQ(doc.type, 31);
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(doc.number));
    EXPECT_EQ(out.FiscalSign, std::to_string(doc.fiscalSign));
    EXPECT_FALSE(out.PrintError);
    EXPECT_EQ(LogLines::count("Drv1C::processOldCorrection"), 1u);
    // Number and date of the correction's reason went into the storage's document.
    const auto tlvs = lastOf(s.sim.state().closedReceipts).documentTlvs;
    ASSERT_EQ(tlvs.size(), 2u);
    EXPECT_EQ(tlvs[0].tag, 1179);
    EXPECT_EQ(tlvs[1].tag, 1178);
}

// The one-command correction carries what was paid as its total and takes
// no more of a position than its VAT: the receipt road's rules on positions,
// totals and bytes do not apply to it.
TEST_P(OldCorrection, ReceiptRoadRulesDoNotApply)
{
    FiscalString odd = item("Товар", 1, 500, "10", 45.45);
    odd.Department = "256";
    odd.PaymentMethod = "x";
    const struct {
        const char* name;
        CheckPackage package;
        uint64_t total;
    } cases[] = {
        {"no positions", correction({}), 12120},
        {"text only", correction({TextString{"x"}}), 12120},
        {"paid less than the positions", correction({item("Товар", 1, 500, "10", 45.45)}), 12120},
        {"codes the receipt road refuses", correction({odd}), 12120},
        {"non-cash above the positions",
         [] {
             CheckPackage p = correction({item("Товар", 1, 1)});
             p.Cash = 0;
             return p;
         }(),
         2120},
    };
    for (const auto& c : cases) {
        s.sim.clearCommands();
        ASSERT_EQ(outcomeOf([&] { correct(c.package); }), Outcome{}) << c.name;
        EXPECT_EQ(lastOf(s.sim.commands(0xFF4A)).number("total"), c.total) << c.name;
        EXPECT_TRUE(s.sim.commands(0x8D).empty()) << c.name;
    }
    EXPECT_EQ(receiptDocuments(s.sim).size(), std::size(cases));
    EXPECT_EQ(lastOf(s.sim.commands(0xFF4A)).number("cash"), 0u);
}

TEST_P(OldCorrection, NewRatesTakeTheExtendedCommand)
{
    correct(correction({item("Товар", 1, 121.2, "7/107", 7.93), item("Товар", 1, 1, "none")}));
    EXPECT_TRUE(s.sim.commands(0xFF4A).empty());
    const auto made = lastOf(s.sim.commands(0xFF77));
    EXPECT_EQ(made.number("taxSum10"), 793u);
    EXPECT_EQ(made.number("taxSum4"), 100u);
}

TEST_P(OldCorrection, FailureCancelsTheStorageDocument)
{
    const struct {
        const char* name;
        std::function<void(CheckPackage&)> spoil;
        std::function<void()> fault;
        Outcome outcome;
    } cases[] = {
        {"refused", [](CheckPackage&) {}, [&] { s.sim.addFault(kktsim::Fault::result(0xFF4A, 0x7E)); },
         {code::kktError, "126"}},
        {"bad rate", [](CheckPackage& p) { std::get<FiscalString>(p.Positions[0]).VATRate = "12"; }, [] {},
         {code::invalidAttribute, "VATRate"}},
        {"total beyond 40 bits", [](CheckPackage& p) { p.Barter = moneyLimit - 1; }, [] {},
         {code::invalidAttribute, "Barter"}},
        {"taxation system", [](CheckPackage& p) { p.Parameters.TaxationSystem = 9; }, [] {},
         {code::invalidAttribute, "TaxationSystem"}},
    };
    for (const auto& c : cases) {
        CheckPackage package = correction({item("Товар", 1, 10)});
        c.spoil(package);
        c.fault();
        s.sim.clearCommands();
        EXPECT_EQ(outcomeOf([&] { correct(package); }), c.outcome) << c.name;
        // Only what the device refuses needs the storage's document cancelled;
        // the package's own faults are found before the document is begun.
        const bool refusedByDevice = c.outcome.code == code::kktError;
        EXPECT_EQ(s.sim.commands(0xFF35).size(), refusedByDevice ? 1u : 0u) << c.name;
        EXPECT_EQ(s.sim.commands(0xFF08).size(), refusedByDevice ? 1u : 0u) << c.name;
        EXPECT_EQ(s.sim.state().fsDocumentOpen, 0) << c.name;
    }
    EXPECT_TRUE(receiptDocuments(s.sim).empty());
    EXPECT_EQ(LogLines::count("Cancel fs document error!"), 0u);
}

// Once the correction exists, a failure to read its numbers back does not
// report it as failed: the host gets the numbers the device answered.
TEST_P(OldCorrection, MadeCorrectionIsNeverReportedAsFailed)
{
    s.sim.addFault(kktsim::Fault::result(0xFF0A, 0x02));
    DocumentOutput out;
    EXPECT_EQ(outcomeOf([&] { out = correct(correction({item("Товар", 1, 10)})); }), Outcome{});
    const auto doc = lastOf(receiptDocuments(s.sim));
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(doc.number));
    EXPECT_EQ(out.FiscalSign, std::to_string(doc.fiscalSign));
    EXPECT_EQ(LogLines::count("Query document output params failed!"), 1u);
    EXPECT_TRUE(s.sim.commands(0xFF08).empty());
}

TEST_P(OldCorrection, LostAnswerOfTheCorrection)
{
    // Executed: the correction exists and the host is told so.
    s.sim.addFault(kktsim::Fault::dropAfterExecute(0xFF4A));
    DocumentOutput out;
    EXPECT_EQ(outcomeOf([&] { out = correct(correction({item("Товар", 1, 10)})); }), Outcome{});
    ASSERT_EQ(receiptDocuments(s.sim).size(), 1u);
    EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastOf(receiptDocuments(s.sim)).number));
    EXPECT_EQ(out.FiscalSign, std::to_string(lastOf(receiptDocuments(s.sim)).fiscalSign));
    EXPECT_TRUE(s.sim.commands(0xFF08).empty());

    // Not executed: the storage's document is cancelled and the host told of the failure.
    s.sim.addFault(kktsim::Fault::dropBeforeExecute(0xFF4A));
    EXPECT_EQ(outcomeOf([&] { correct(correction({item("Товар", 1, 10)})); }), (Outcome{code::ioError, ""}));
    EXPECT_EQ(receiptDocuments(s.sim).size(), 1u);
    EXPECT_EQ(s.sim.commands(0xFF08).size(), 1u);
    EXPECT_EQ(s.sim.state().fsDocumentOpen, 0);

    // And the next one goes through.
    ASSERT_EQ(outcomeOf([&] { correct(correction({item("Товар", 1, 10)})); }), Outcome{});
    EXPECT_EQ(receiptDocuments(s.sim).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, OldCorrection, facadetest::everyProtocol, facadetest::ParamName{});

// ---- a receipt is made once or not at all ----

class LostClose : public Receipts {};

TEST_P(LostClose, ExecutedCloseIsSuccessWithItsNumbers)
{
    s.sim.addFault(kktsim::Fault::dropAfterExecute(0xFF45));
    DocumentOutput out;
    EXPECT_EQ(outcomeOf([&] { out = check(sale()); }), Outcome{});
    const auto docs = receiptDocuments(s.sim);
    ASSERT_EQ(docs.size(), 1u);
    expectAnswerFor(out, docs[0]);
    EXPECT_TRUE(s.sim.commands(0x88).empty());
    EXPECT_FALSE(lastReceipt().cancelled);
    EXPECT_EQ(s.sim.connectionCount(), 2u);
}

// An answer that cannot be read while the device is asked about a lost close
// (a fiscal-storage status cut inside its serial number, which the reply
// parser raises for) is a device that could not tell yet, never the host's
// failure: it is asked again, and the receipt it made is a success.
TEST_P(LostClose, AReadingThatFailsWhileAskingIsAskedAgain)
{
    s.sim.addFault(kktsim::Fault::dropAfterExecute(0xFF45));
    // The receipt reads the storage's status twice before its close.
    s.sim.addFault(kktsim::Fault::shortReply(0xFF01, 20, 3));
    DocumentOutput out;
    EXPECT_EQ(outcomeOf([&] { out = check(sale()); }), Outcome{});
    const auto statuses = s.sim.commands(0xFF01);
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].faults, (std::vector<std::string>{kktsim::Fault::name(kktsim::Fault::Kind::ShortReply)}));
    const auto docs = receiptDocuments(s.sim);
    ASSERT_EQ(docs.size(), 1u);
    expectAnswerFor(out, docs[0]);
    EXPECT_TRUE(LogLines::containsPart("asking the device failed: "));
}

TEST_P(LostClose, CloseThatNeverRanIsCancelledAndReported)
{
    s.sim.addFault(kktsim::Fault::dropBeforeExecute(0xFF45));
    EXPECT_EQ(checkOutcome(sale()), (Outcome{code::ioError, ""}));
    EXPECT_TRUE(receiptDocuments(s.sim).empty());
    EXPECT_TRUE(lastReceipt().cancelled);
    EXPECT_EQ(s.sim.state().mode, 2);

    // The device is usable at once.
    DocumentOutput out;
    ASSERT_EQ(outcomeOf([&] { out = check(sale()); }), Outcome{});
    ASSERT_EQ(receiptDocuments(s.sim).size(), 1u);
    expectAnswerFor(out, lastOf(receiptDocuments(s.sim)));
}

TEST_P(LostClose, ExtendedCloseToo)
{
    s.sim.addFault(kktsim::Fault::dropAfterExecute(0xFF76));
    DocumentOutput out;
    ASSERT_EQ(outcomeOf([&] { out = check(receipt({item("Молоко", 1, 100, "5", 4.76)}, 10000)); }), Outcome{});
    ASSERT_EQ(receiptDocuments(s.sim).size(), 1u);
    expectAnswerFor(out, lastOf(receiptDocuments(s.sim)));

    s.sim.addFault(kktsim::Fault::dropBeforeExecute(0xFF76));
    EXPECT_EQ(checkOutcome(receipt({item("Молоко", 1, 100, "5", 4.76)}, 10000)), (Outcome{code::ioError, ""}));
    EXPECT_EQ(receiptDocuments(s.sim).size(), 1u);
    EXPECT_TRUE(lastReceipt().cancelled);
}

// Every way the close's exchange can go wrong, each on a fresh device: the
// host is told success exactly when the storage holds the receipt, with its
// number and fiscal sign, and the next receipt is made once.
TEST_P(LostClose, FailMatrixNeverLosesOrDoublesAReceipt)
{
    for (const kktsim::Fault& fault : kktsim::Fault::everyKind(0xFF45)) {
        SCOPED_TRACE(kktsim::Fault::name(fault.kind));
        FacadeOnSim device(GetParam());
        ASSERT_EQ(device.native().openShift().result, 0);
        device.clock->realPause = std::chrono::milliseconds(2);
        device.sim.addFault(fault);
        DocumentOutput out;
        const Outcome outcome = outcomeOf([&] { out = device.driver.processCheck(device.id, false, sale()); });
        const auto docs = receiptDocuments(device.sim);
        if (outcome == Outcome{}) {
            ASSERT_EQ(docs.size(), 1u);
            EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(docs[0].number));
            EXPECT_EQ(out.FiscalSign, std::to_string(docs[0].fiscalSign));
        } else {
            EXPECT_TRUE(docs.empty()) << outcome;
            EXPECT_NE(device.sim.state().mode, 8);
        }
        device.sim.clearFaults();
        device.sim.setPaperOut(false);
        ASSERT_EQ(outcomeOf([&] { out = device.driver.processCheck(device.id, false, sale()); }), Outcome{});
        ASSERT_EQ(receiptDocuments(device.sim).size(), docs.size() + 1);
        EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastOf(receiptDocuments(device.sim)).number));
    }
}

// The device answers the close long after the timeout and takes no new
// connection until it has: it is asked again until it answers, and the
// receipt it made is the host's success.
TEST_P(LostClose, ALateAnswerIsWaitedForBeforeTheOutcomeIsUnknown)
{
    const std::chrono::milliseconds late(3 * s.driver.settings().Timeout);
    s.sim.addFault(kktsim::Fault::late(0xFF45, late));
    DocumentOutput out;
    EXPECT_EQ(outcomeOf([&] { out = check(sale()); }), Outcome{});
    const auto docs = receiptDocuments(s.sim);
    ASSERT_EQ(docs.size(), 1u);
    expectAnswerFor(out, docs[0]);
    EXPECT_TRUE(s.sim.commands(0x88).empty());
    EXPECT_GE(LogLines::count("the device does not answer yet (-1): asking again"), 1u);
}

// The device vanishes with the close: nobody can tell whether the receipt
// exists, and the host is told exactly that. Once the device is back and
// opened again, the next receipt keeps a receipt that exists and cancels one
// that was left open.
TEST_P(LostClose, DeviceGoneForGood)
{
    struct Case {
        kktsim::Fault fault;
        std::size_t receiptsAfter;
        bool cancelledNext;
    };
    const Case cases[] = {
        {kktsim::Fault::dropAfterExecute(0xFF45), 1, false},
        {kktsim::Fault::dropBeforeExecute(0xFF45), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kktsim::Fault::name(c.fault.kind));
        FacadeOnSim device(GetParam());
        ASSERT_EQ(device.native().openShift().result, 0);
        device.sim.addFault(c.fault);
        device.sim.setReachable(false);
        LogLines::clear();

        EXPECT_EQ(englishError([&] { device.driver.processCheck(device.id, false, sale()); }), outcomeUnknownText);
        EXPECT_EQ(receiptDocuments(device.sim).size(), c.receiptsAfter);
        EXPECT_EQ(device.sim.state().mode, c.receiptsAfter == 1 ? 2 : 8);
        // Nothing was cancelled blindly.
        EXPECT_TRUE(device.sim.commands(0x88).empty());

        device.sim.setReachable(true);
        device.driver.close(device.id);
        const std::string id = device.driver.open();
        device.sim.clearCommands();
        DocumentOutput out;
        ASSERT_EQ(outcomeOf([&] { out = device.driver.processCheck(id, false, sale()); }), Outcome{});
        EXPECT_EQ(device.sim.commands(0x88).size(), c.cancelledNext ? 1u : 0u);
        const auto docs = receiptDocuments(device.sim);
        ASSERT_EQ(docs.size(), c.receiptsAfter + 1);
        EXPECT_EQ(out.CheckNumber, static_cast<int32_t>(lastOf(docs).number));
        EXPECT_EQ(firstOf(device.sim.state().closedReceipts).cancelled, c.cancelledNext);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LostClose, facadetest::everyProtocol, facadetest::ParamName{});

// ---- small helpers ----

TEST(VatRateCode, TextsAndCodes)
{
    const std::pair<const char*, int> rates[] = {
        {"20", 1},     {"18", 1},     {"10", 2},     {"0", 3},   {"none", 4},  {"20/120", 5},
        {"18/118", 5}, {"10/110", 6}, {"5", 7},      {"7", 8},   {"5/105", 9}, {"7/107", 10},
    };
    for (const auto& [text, vatCode] : rates) {
        EXPECT_EQ(tarvelon::Drv1C::vatRateCode(text), vatCode) << text;
    }
    for (const char* bad : {"", "20.0", "0/100", "None", " 10"}) {
        EXPECT_EQ(outcomeOf([&] { tarvelon::Drv1C::vatRateCode(bad); }), (Outcome{code::invalidAttribute, "VATRate"}))
            << bad;
    }
}

TEST(DateTimeToIsoText, FiveBytes)
{
    EXPECT_EQ(tarvelon::dateTimeToIsoText({21, 3, 4, 5, 6}), "2021-03-04T05:06:00");
    EXPECT_EQ(tarvelon::dateTimeToIsoText({24, 12, 31, 23, 59}), "2024-12-31T23:59:00");
    EXPECT_EQ(tarvelon::dateTimeToIsoText({21, 0, 4, 5, 6}), "");
    EXPECT_EQ(tarvelon::dateTimeToIsoText({0, 1, 1, 0, 0}), "2000-01-01T00:00:00");
}

} // namespace
