// Cost of reading a large check package and of writing the longest answer
// documents, the XML work of one receipt call.
#include <string>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "addin/xml/input_documents.hpp"
#include "addin/xml/output_documents.hpp"

namespace {

// Builds one CheckPackage document holding `positions` FiscalString elements, each named with its
// index so that the names differ. The whole document is returned as a single string for the
// parser.
std::string checkPackage(int positions)
{
    std::string xml = R"(<CheckPackage><Parameters CashierName="Иванова А.П." CashierINN="500100732259" )"
                      R"(OperationType="1" TaxationSystem="0" CustomerEmail="buyer@example.ru"/><Positions>)";
    for (int i = 0; i < positions; ++i) {
        xml += R"(<FiscalString Name="Товар )" + std::to_string(i) +
               R"(" Quantity="1.5" PriceWithDiscount="89.90" AmountWithDiscount="134.85" VATRate="20" )"
               R"(VATAmount="22.48" PaymentMethod="4" CalculationSubject="33" )"
               R"(MarkingCode="MDEwNDYwMTIzNDU2Nzg5MzIxYWJjREVGHTkxRUUwNx05MkFCQ0RFRkdI">)"
               R"(<GoodCodeData EAN13="NDYwMTIzNDU2Nzg5Mw=="/></FiscalString>)";
    }
    xml += R"(</Positions><Payments Cash="1000" ElectronicPayment="134.85"/></CheckPackage>)";
    return xml;
}

void ReadCheckPackage(benchmark::State& state)
{
    // The document is built once, outside the timed loop, so each iteration times parsing alone.
    // SetBytesProcessed turns the iteration count times the document size into a throughput in
    // bytes per second.
    const std::string xml = checkPackage(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvelon::parseCheckPackageXml(xml));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
// Measured with one position and with 100.
BENCHMARK(ReadCheckPackage)->Arg(1)->Arg(100);

void ClassicDouble(benchmark::State& state)
{
    // The input literal is the same every iteration; DoNotOptimize keeps the result from being
    // discarded.
    for (auto _ : state)
        benchmark::DoNotOptimize(tarvelon::parseClassicDouble("12345.67"));
}
BENCHMARK(ClassicDouble);

void WriteTableParametersKKT(benchmark::State& state)
{
    tarvelon::TableParametersKKT table;
    table.CompanyName = "ООО \"Ромашка\"";
    table.KKTNumber = "0000000001012345";
    for (auto _ : state) {
        // A fresh printer in each iteration starts from an empty buffer. The null file sends
        // output to memory, where CStr() returns it, and true selects compact output.
        tinyxml2::XMLPrinter printer(nullptr, true);
        tarvelon::writeTableParametersKKT(table, printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
}
BENCHMARK(WriteTableParametersKKT);

} // namespace
