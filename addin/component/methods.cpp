// The method table and its handlers: each handler converts the host's
// variants (inputs from the highest index down), runs one facade operation
// and hands its answer back.
#include "addin/component/methods.hpp"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/component/variants.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {

// Gives the UTF-8 form of parameter index, converted once and cached in texts_. textIfValid fills
// the same cache, so logging and the handler share one conversion.
const std::string& MethodCall::text(std::size_t index)
{
    if (conversions_[index] == Conversion::Valid) {
        return texts_[index];
    }
    // Malformed or not yet converted: the conversion raises the call's error.
    texts_[index] = getStringParam(params[index]);
    conversions_[index] = Conversion::Valid;
    return texts_[index];
}

// A form that never raises, used for logging. It gives null for a non-text parameter or a text
// that does not convert, and otherwise a pointer into the cache.
const std::string* MethodCall::textIfValid(std::size_t index)
{
    const tVariant& value = params[index];
    if (value.vt != VTYPE_PWSTR) {
        return nullptr;
    }
    // Only the first call converts. A Malformed outcome is remembered, so a bad text is tried only
    // once here.
    if (conversions_[index] == Conversion::NotYet) {
        // No error line here: the handler's own conversion logs the fault once.
        conversions_[index] = Conversion::Malformed;
        // A null pointer with length 0 is an empty text; a null pointer with a non-zero length
        // stays Malformed.
        if (value.wstr.pwstrVal == nullptr) {
            if (value.wstr.wstrLen == 0) {
                texts_[index].clear();
                conversions_[index] = Conversion::Valid;
            }
        } else {
            try {
                // A range_error from the conversion is caught, and the parameter stays Malformed.
                texts_[index] = ostrel::utf16ToUtf8({value.wstr.pwstrVal, value.wstr.wstrLen});
                conversions_[index] = Conversion::Valid;
            } catch (const std::range_error&) {
            }
        }
    }
    return conversions_[index] == Conversion::Valid ? &texts_[index] : nullptr;
}

// Converts whole units to hundredths in 64 bits: 150 becomes 15000, and even 2147483647 times 100
// fits without overflow.
int64_t cashHundredthsFromUnits(int32_t units) { return int64_t{units} * 100; }

namespace {

// Hands the answer of something the device has done to the host. Whatever
// keeps it from the host (most likely the host refusing the memory), the
// device has acted: `undelivered` logs and raises the error that says what was
// done, so that nobody does it a second time.
template <class Store, class Undelivered>
void handOverAfterAction(Store&& store, Undelivered&& undelivered)
{
    // The store runs after the device has already acted, so any failure of it is turned into the
    // undelivered error instead of propagating as it was.
    try {
        store();
    } catch (...) {
        undelivered();
    }
}

void storeReceiptOutput(MethodCall& call, tVariant& target, const DocumentOutput& output)
{
    handOverAfterAction([&] { storeDocumentOutput(call.memory, target, output); },
                        [&] {
                            spdlog::default_logger_raw()->error(
                                "document {} was made, but its output parameters did not reach the host",
                                output.CheckNumber);
                            // The error carries the document's number and fiscal sign, so the
                            // document that was made can be found.
                            throw UndeliveredDocumentException(output.CheckNumber, output.FiscalSign);
                        });
}

// The error of a shift opened or closed whose figures the host did not get.
[[noreturn]] void throwUndeliveredShift(bool opened, const std::optional<int32_t>& shiftNumber)
{
    // An unknown shift number is logged as 0, and the messages below then leave the number out.
    spdlog::default_logger_raw()->error("shift {} was {}, but its output parameters did not reach the host",
                                        shiftNumber.value_or(0), opened ? "opened" : "closed");
    // Shift 12 gives the suffix " (shift 12)"; without a number the suffix is empty.
    const std::string english = shiftNumber ? fmt::format(" (shift {})", *shiftNumber) : std::string();
    const std::string russian = shiftNumber ? fmt::format(" (смена № {})", *shiftNumber) : std::string();
    if (opened) {
        throw DetailedException(
            error_code::internalError,
            fmt::format("the shift was opened{}, but its data could not be handed over; do not open it again",
                        english),
            fmt::format("смена открыта{}, но её данные не переданы в программу; не открывайте её повторно",
                        russian));
    }
    throw DetailedException(
        error_code::internalError,
        fmt::format("the shift was closed{}, but its data could not be handed over; do not close it again",
                    english),
        fmt::format("смена закрыта{}, но её данные не переданы в программу; не закрывайте её повторно", russian));
}

// --- The component and its settings ---

void callGetInterfaceRevision(MethodCall& call)
{
    // The revision is the integer result itself; the method takes no parameters.
    setIntResult(*call.result, call.facade().getInterfaceRevision());
}

void callGetDescription(MethodCall& call)
{
    const DriverDescription description = call.facade().getDescription();
    // The description is written as XML into output parameter 0, and the boolean result is set
    // only after that store succeeds.
    storeXmlResult(call.memory, call.param(0),
                   [&](tinyxml2::XMLPrinter& printer) { writeDriverDescription(description, printer); });
    setBoolResult(*call.result, true);
}

void callGetLastError(MethodCall& call)
{
    // Reads the outcome stored by the previous call. Once this handler returns, callAsFunc stores
    // success, so two GetLastError calls in a row give the error and then no error.
    storeStringResult(call.memory, call.param(0), call.context.lastErrorText);
    setIntResult(*call.result, call.context.lastErrorCode);
}

void callGetParameters(MethodCall& call)
{
    const std::vector<SettingsPage> pages = call.facade().getParameters();
    storeXmlResult(call.memory, call.param(0), [&](tinyxml2::XMLPrinter& printer) { writeSettings(pages, printer); });
    setBoolResult(*call.result, true);
}

void callSetParameter(MethodCall& call)
{
    // The value's variant type chooses the setParameter overload; only I4, BOOL and PWSTR are
    // accepted.
    tVariant& value = call.param(1);
    switch (value.vt) {
    case VTYPE_I4: {
        const int32_t number = getIntParam(value);
        call.facade().setParameter(call.text(0), number);
        break;
    }
    case VTYPE_BOOL: {
        const bool flag = getBoolParam(value);
        call.facade().setParameter(call.text(0), flag);
        break;
    }
    case VTYPE_PWSTR: {
        // The value text is converted before the name, as inputs are read from the highest index
        // down.
        const std::string& text = call.text(1);
        call.facade().setParameter(call.text(0), text);
        break;
    }
    default:
        // No setting takes another type (a fraction, a date, nothing at all):
        // storing nothing and answering success would leave the host
        // believing the setting was made.
        spdlog::default_logger_raw()->error("SetParameter: unknown parameter type [{}]", value.vt);
        throw Exception(error_code::badParameterType);
    }
    setBoolResult(*call.result, true);
}

void callGetAdditionalActions(MethodCall& call)
{
    const std::vector<Action> actions = call.facade().getAdditionalActions();
    storeXmlResult(call.memory, call.param(0), [&](tinyxml2::XMLPrinter& printer) { writeActions(actions, printer); });
    setBoolResult(*call.result, true);
}

void callDoAdditionalAction(MethodCall& call)
{
    (void)call.text(0);
    setBoolResult(*call.result, false);
}

void callGetLocalizationPattern(MethodCall& call) { call.facade().getLocalizationPattern(); }

void callSetLocalization(MethodCall& call)
{
    (void)call.text(1);
    (void)call.text(0);
    call.facade().setLocalization();
}

// OperationFN and CloseSessionRegistrationKM share this handler. Their inputs are not read, and
// the result is true.
void callNoOp(MethodCall& call) { setBoolResult(*call.result, true); }

// --- Devices ---

void callOpen(MethodCall& call)
{
    Drv1C& facade = call.facade();
    // The returned id is the handle that each later device call takes as parameter 0.
    const std::string id = facade.open();
    try {
        storeStringResult(call.memory, call.param(0), id);
    } catch (...) {
        // A device whose id the host never learns could never be closed, and
        // would keep its port (a TCP device serves one connection) from the
        // next Open: give it up.
        try {
            // A failure of the close is dropped, so the rethrow below reports the original store
            // failure.
            facade.close(id);
        } catch (...) {
        }
        throw;
    }
    setBoolResult(*call.result, true);
}

void callClose(MethodCall& call)
{
    const std::string& id = call.text(0);
    // The facade's own answer becomes the boolean result. A close the facade reports as false
    // comes back as false, with success stored as the outcome.
    setBoolResult(*call.result, call.facade().close(id));
}

void callDeviceTest(MethodCall& call)
{
    std::string second;
    // deviceTest fills the second text through its reference. Both texts go to outputs 0 and 1
    // before the result is set.
    const std::string description = call.facade().deviceTest(second);
    storeStringResult(call.memory, call.param(0), description);
    storeStringResult(call.memory, call.param(1), second);
    setBoolResult(*call.result, true);
}

void callGetDataKKT(MethodCall& call)
{
    const std::string& id = call.text(0);
    // The device table goes to output parameter 1 as XML.
    const TableParametersKKT table = call.facade().getDataKKT(id);
    storeXmlResult(call.memory, call.param(1),
                   [&](tinyxml2::XMLPrinter& printer) { writeTableParametersKKT(table, printer); });
    setBoolResult(*call.result, true);
}

void callOpenCashDrawer(MethodCall& call)
{
    const std::string& id = call.text(0);
    call.facade().openCashDrawer(id);
    setBoolResult(*call.result, true);
}

void callGetLineLength(MethodCall& call)
{
    const std::string& id = call.text(0);
    // The line length goes into output parameter 1 as an integer, while the call's result stays a
    // boolean.
    setIntResult(call.param(1), call.facade().getLineLength(id));
    setBoolResult(*call.result, true);
}

void callOrletDeviceIOControl(MethodCall& call)
{
    // Parameter 0 is the device id, parameter 1 the command text (which logParams logs only as a
    // base64 summary) and parameter 2 receives the answer.
    const std::string& command = call.text(1);
    const std::string& id = call.text(0);
    const std::string answer = call.facade().orletDeviceIOControl(id, command);
    // The command has reached the device by now, so a failed handover raises an error telling the
    // operator not to repeat it.
    handOverAfterAction([&] { storeStringResult(call.memory, call.param(2), answer); },
                        [] {
                            spdlog::default_logger_raw()->error(
                                "the raw command was executed, but its answer did not reach the host");
                            throw DetailedException(
                                error_code::internalError,
                                "the command was executed, but its answer could not be handed over; do not repeat it",
                                "команда выполнена, но её ответ не передан в программу; не повторяйте её");
                        });
    setBoolResult(*call.result, true);
}

// --- Shifts, documents, reports and status ---

void callOpenShift(MethodCall& call)
{
    // The input document is parsed before the device is touched, so a malformed one fails the call
    // with no shift opened.
    const InputParameters parameters = readInputParameters(call.text(1));
    const std::string& id = call.text(0);
    const OpenShiftOutput output = call.facade().openShift(id, parameters);
    handOverAfterAction(
        [&] {
            storeXmlResult(call.memory, call.param(2),
                           [&](tinyxml2::XMLPrinter& printer) { writeOpenShiftOutput(output, printer); });
        },
        [&] { throwUndeliveredShift(true, output.ShiftNumber); });
    setBoolResult(*call.result, true);
}

void callCloseShift(MethodCall& call)
{
    const InputParameters parameters = readInputParameters(call.text(1));
    const std::string& id = call.text(0);
    // Closing keeps the same order: parse, act, then hand over. A failed handover is reported as a
    // closed shift that must not be closed again.
    const CloseShiftOutput output = call.facade().closeShift(id, parameters);
    handOverAfterAction(
        [&] {
            storeXmlResult(call.memory, call.param(2),
                           [&](tinyxml2::XMLPrinter& printer) { writeCloseShiftOutput(output, printer); });
        },
        [&] { throwUndeliveredShift(false, output.ShiftNumber); });
    setBoolResult(*call.result, true);
}

void callProcessCheck(MethodCall& call)
{
    // Parameter 0 is the id, 1 the electronic flag, 2 the check package XML and 3 the output. The
    // package is parsed first, so a bad document makes nothing on the device.
    const CheckPackage package = parseCheckPackageXml(call.text(2));
    const bool electronic = getBoolParam(call.param(1));
    const std::string& id = call.text(0);
    const DocumentOutput output = call.facade().processCheck(id, electronic, package);
    // The output goes through storeReceiptOutput, so a failed handover names the document already
    // made.
    storeReceiptOutput(call, call.param(3), output);
    setBoolResult(*call.result, true);
}

void callProcessCorrectionCheck(MethodCall& call)
{
    const CheckPackage package = parseCheckPackageXml(call.text(2));
    const bool electronic = getBoolParam(call.param(1));
    const std::string& id = call.text(0);
    const DocumentOutput output = call.facade().processCorrectionCheck(id, electronic, package);
    storeReceiptOutput(call, call.param(3), output);
    setBoolResult(*call.result, true);
}

void callPrintTextDocument(MethodCall& call)
{
    // The text document is parsed before the id is read and before the printer is used.
    const std::vector<Position> positions = readDocument(call.text(1));
    const std::string& id = call.text(0);
    call.facade().printTextDocument(id, positions);
    setBoolResult(*call.result, true);
}

void callCashInOutcome(MethodCall& call)
{
    // The amount in parameter 2 may be whole units as I4, which are converted to hundredths, or an
    // R8 passed on as it is. For example, 150 as I4 reaches the facade as 15000.
    const tVariant& amount = call.param(2);
    if (amount.vt == VTYPE_I4) {
        const int64_t hundredths = cashHundredthsFromUnits(getIntParam(amount));
        const InputParameters parameters = readInputParameters(call.text(1));
        const std::string& id = call.text(0);
        call.facade().cashInOutcome(id, parameters, hundredths);
    } else if (amount.vt == VTYPE_R8) {
        const InputParameters parameters = readInputParameters(call.text(1));
        const std::string& id = call.text(0);
        call.facade().cashInOutcome(id, parameters, amount.dblVal);
    } else {
        // Any other amount type fails with badParameterType, and the log line names its type code.
        spdlog::default_logger_raw()->error("variant convert error, expected R8 type, actual [{}]", amount.vt);
        throw Exception(error_code::badParameterType);
    }
    setBoolResult(*call.result, true);
}

void callPrintXReport(MethodCall& call)
{
    const InputParameters parameters = readInputParameters(call.text(1));
    const std::string& id = call.text(0);
    call.facade().printXReport(id, parameters);
    setBoolResult(*call.result, true);
}

void callPrintCheckCopy(MethodCall& call)
{
    (void)getIntParam(call.param(1));
    (void)call.text(0);
    call.facade().printCheckCopy();
}

void callGetCurrentStatus(MethodCall& call)
{
    // The parameters are read, so a bad document fails the call, but the status
    // needs none of them.
    (void)readInputParameters(call.text(1));
    const std::string& id = call.text(0);
    const CurrentStatusOutput output = call.facade().getCurrentStatus(id);
    // The status goes to output parameter 2 as XML.
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeCurrentStatusOutput(output, printer); });
    setBoolResult(*call.result, true);
}

void callReportCurrentStatusOfSettlements(MethodCall& call)
{
    const InputParameters parameters = readInputParameters(call.text(1));
    const std::string& id = call.text(0);
    // The settlements report goes to output parameter 2 as XML. Its input parameters are parsed
    // before the device is asked, as in the shift calls.
    const SettlementsOutput output = call.facade().reportCurrentStatusOfSettlements(id, parameters);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeSettlementsOutput(output, printer); });
    setBoolResult(*call.result, true);
}

// --- Marking codes ---

void callOpenSessionRegistrationKM(MethodCall& call)
{
    const std::string& id = call.text(0);
    call.facade().openSessionRegistrationKM(id);
    setBoolResult(*call.result, true);
}

void callRequestKM(MethodCall& call)
{
    // Parameter 0 is the id, 1 the request XML and 2 the answer XML. The request is parsed before
    // the device is asked.
    const RequestKM request = parseRequestKMXml(call.text(1));
    const std::string& id = call.text(0);
    const RequestKMResult answer = call.facade().requestKM(id, request);
    // The code has already been checked, so a lost answer raises an error that points to
    // GetProcessingKMResult rather than to a second request.
    handOverAfterAction(
        [&] {
            storeXmlResult(call.memory, call.param(2),
                           [&](tinyxml2::XMLPrinter& printer) { writeRequestKMResult(answer, printer); });
        },
        [] {
            spdlog::default_logger_raw()->error("the marking code was checked, but the answer did not reach the host");
            throw DetailedException(error_code::internalError,
                                    "the marking code was checked, but the answer could not be handed over; "
                                    "GetProcessingKMResult gives its result, do not request it again",
                                    "код маркировки проверен, но ответ не передан в программу; результат даёт "
                                    "ПолучитьРезультатыЗапросаКМ, не запрашивайте его повторно");
        });
    setBoolResult(*call.result, true);
}

void callGetProcessingKMResult(MethodCall& call)
{
    // The result of the last request on that device.
    const std::string& id = call.text(0);
    const ProcessingKMResult answer = call.facade().getProcessingKMResult(id);
    storeXmlResult(call.memory, call.param(1),
                   [&](tinyxml2::XMLPrinter& printer) { writeProcessingKMResult(answer, printer); });
    // Output parameter 2 is always set to 0.
    setIntResult(call.param(2), 0);
    setBoolResult(*call.result, true);
}

void callConfirmKM(MethodCall& call)
{
    // Parameter 0 is the id, 1 the code's guid and 2 the confirmation type as I4.
    const int32_t confirmationType = getIntParam(call.param(2));
    const std::string& guid = call.text(1);
    const std::string& id = call.text(0);
    call.facade().confirmKM(id, guid, confirmationType);
    setBoolResult(*call.result, true);
}

// A table row; the compiler counts the names' lengths.
template <std::size_t EnglishSize, std::size_t RussianSize>
constexpr MethodDescriptor method(const WCHAR_T (&english)[EnglishSize], const WCHAR_T (&russian)[RussianSize],
                                  const char* directions, MethodHandler handler)
{
    // String literal arrays count their terminating zero, so each length is one less: u"Open" is a
    // 5-unit array with name length 4. Every table entry is made here with hasReturn true.
    return {english, EnglishSize - 1, russian, RussianSize - 1, true, directions, handler};
}

} // namespace

// clang-format off
constexpr std::array<MethodDescriptor, methodCount> methodTable = {{
    method(u"GetInterfaceRevision", u"ПолучитьРевизиюИнтерфейса", "", callGetInterfaceRevision), // 0
    method(u"GetDescription", u"ПолучитьОписание", "O", callGetDescription), // 1
    method(u"GetLastError", u"ПолучитьОшибку", "O", callGetLastError), // 2
    method(u"GetParameters", u"ПолучитьПараметры", "O", callGetParameters), // 3
    method(u"SetParameter", u"УстановитьПараметр", "II", callSetParameter), // 4
    method(u"Open", u"Подключить", "O", callOpen), // 5
    method(u"Close", u"Отключить", "I", callClose), // 6
    method(u"DeviceTest", u"ТестУстройства", "OO", callDeviceTest), // 7
    method(u"GetAdditionalActions", u"ПолучитьДополнительныеДействия", "O", callGetAdditionalActions), // 8
    method(u"DoAdditionalAction", u"ВыполнитьДополнительноеДействие", "I", callDoAdditionalAction), // 9
    method(u"GetLocalizationPattern", u"ПолучитьШаблонЛокализации", "O", callGetLocalizationPattern), // 10
    method(u"SetLocalization", u"УстановитьЛокализацию", "II", callSetLocalization), // 11
    method(u"GetDataKKT", u"ПолучитьПараметрыККТ", "IO", callGetDataKKT), // 12
    method(u"OperationFN", u"ОперацияФН", "III", callNoOp), // 13
    method(u"OpenShift", u"ОткрытьСмену", "IIO", callOpenShift), // 14
    method(u"CloseShift", u"ЗакрытьСмену", "IIO", callCloseShift), // 15
    method(u"ProcessCheck", u"СформироватьЧек", "IIIO", callProcessCheck), // 16
    method(u"ProcessCorrectionCheck", u"СформироватьЧекКоррекции", "IIIO", callProcessCorrectionCheck), // 17
    method(u"PrintTextDocument", u"НапечататьТекстовыйДокумент", "II", callPrintTextDocument), // 18
    method(u"CashInOutcome", u"НапечататьЧекВнесенияВыемки", "III", callCashInOutcome), // 19
    method(u"PrintXReport", u"НапечататьОтчетБезГашения", "II", callPrintXReport), // 20
    method(u"PrintCheckCopy", u"НапечататьКопиюЧека", "II", callPrintCheckCopy), // 21
    method(u"GetCurrentStatus", u"ПолучитьТекущееСостояние", "IIO", callGetCurrentStatus), // 22
    method(u"ReportCurrentStatusOfSettlements", u"ОтчетОТекущемСостоянииРасчетов", "IIO", callReportCurrentStatusOfSettlements), // 23
    method(u"OpenCashDrawer", u"ОткрытьДенежныйЯщик", "I", callOpenCashDrawer), // 24
    method(u"GetLineLength", u"ПолучитьШиринуСтроки", "IO", callGetLineLength), // 25
    method(u"OpenSessionRegistrationKM", u"ОткрытьСессиюРегистрацииКМ", "I", callOpenSessionRegistrationKM), // 26
    method(u"CloseSessionRegistrationKM", u"ЗакрытьСессиюРегистрацииКМ", "I", callNoOp), // 27
    method(u"RequestKM", u"ЗапросКМ", "IIO", callRequestKM), // 28
    method(u"GetProcessingKMResult", u"ПолучитьРезультатыЗапросаКМ", "IOO", callGetProcessingKMResult), // 29
    method(u"ConfirmKM", u"ПодтвердитьКМ", "III", callConfirmKM), // 30
    method(u"OrletDeviceIOControl", u"ОрлетУправлятьУстройством", "IIO", callOrletDeviceIOControl), // 31
}};
// clang-format on

static_assert(methodTable[method_number::setParameter].english() == u"SetParameter");
// logParams picks these two entries by the method_number constants. These checks fail the build if
// the table is reordered under them.
static_assert(methodTable[method_number::orletDeviceIOControl].english() == u"OrletDeviceIOControl");
// No entry may declare more parameters than maxMethodParams; one that does fails the build.
static_assert([] {
    for (const MethodDescriptor& entry : methodTable) {
        if (entry.paramCount() > maxMethodParams) {
            return false;
        }
    }
    return true;
}());

long findMethodNumber(std::u16string_view name)
{
    // A linear scan that matches the English or the Russian name exactly, case included. The first
    // match wins, and -1 means no match, which FindMethod logs as an error.
    for (std::size_t i = 0; i < methodTable.size(); ++i) {
        if (name == methodTable[i].english() || name == methodTable[i].russian()) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

} // namespace tarvelon
