// The handlers of the receipts, shifts, reports, status and settings-page
// operations of the facade.
#include "addin/component/methods.hpp"

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/component/variants.hpp"

namespace tarvelon {

namespace {

// The answer of a receipt that the device has made. Whatever keeps it from the
// host (most likely the host refusing the memory), the receipt exists: the
// error says which it is, so that nobody makes it a second time.
void storeReceiptOutput(MethodCall& call, tVariant& target, const DocumentOutput& output)
{
    // Any exception from storing the output, whatever its kind, is replaced by
    // UndeliveredDocumentException with the check number and fiscal sign, so the host learns that
    // the receipt exists even though its output parameter stayed unset.
    try {
        storeDocumentOutput(call.memory, target, output);
    } catch (...) {
        // The check number goes to the log before the throw, so it is recorded there as well as in
        // the exception.
        spdlog::default_logger_raw()->error("document {} was made, but its output parameters did not reach the host",
                                            output.CheckNumber);
        throw UndeliveredDocumentException(output.CheckNumber, output.FiscalSign);
    }
}

} // namespace

void callGetInterfaceRevision(MethodCall& call)
{
    // The revision goes straight into the call's result; no parameter is written.
    setIntResult(*call.result, call.facade().getInterfaceRevision());
}

void callGetDescription(MethodCall& call)
{
    // The description is fetched before any host memory is taken, so a facade error leaves
    // parameter 0 untouched.
    const DriverDescription description = call.facade().getDescription();
    storeXmlResult(call.memory, call.param(0),
                   [&](tinyxml2::XMLPrinter& printer) { writeDriverDescription(description, printer); });
    // True is set only after the XML reached parameter 0; a failed store throws first and the
    // result stays as it was.
    setBoolResult(*call.result, true);
}

void callGetParameters(MethodCall& call)
{
    const std::vector<SettingsPage> pages = call.facade().getParameters();
    storeXmlResult(call.memory, call.param(0), [&](tinyxml2::XMLPrinter& printer) { writeSettings(pages, printer); });
    setBoolResult(*call.result, true);
}

void callDeviceTest(MethodCall& call)
{
    // deviceTest fills `second` through its reference parameter; its return value goes to
    // parameter 0 and `second` to parameter 1.
    std::string second;
    const std::string description = call.facade().deviceTest(second);
    storeStringResult(call.memory, call.param(0), description);
    storeStringResult(call.memory, call.param(1), second);
    setBoolResult(*call.result, true);
}

void callGetAdditionalActions(MethodCall& call)
{
    const std::vector<Action> actions = call.facade().getAdditionalActions();
    storeXmlResult(call.memory, call.param(0), [&](tinyxml2::XMLPrinter& printer) { writeActions(actions, printer); });
    setBoolResult(*call.result, true);
}

void callGetLocalizationPattern(MethodCall& call) { call.facade().getLocalizationPattern(); }

void callSetLocalization(MethodCall& call)
{
    (void)getStringParam(call.param(1));
    (void)getStringParam(call.param(0));
    call.facade().setLocalization();
}

void callGetDataKKT(MethodCall& call)
{
    // The identifier is read first here because it is needed to ask the facade for the table that
    // is written to parameter 1.
    const std::string id = getStringParam(call.param(0));
    const TableParametersKKT table = call.facade().getDataKKT(id);
    storeXmlResult(call.memory, call.param(1),
                   [&](tinyxml2::XMLPrinter& printer) { writeTableParametersKKT(table, printer); });
    setBoolResult(*call.result, true);
}

void callOpenShift(MethodCall& call)
{
    // Parameters are read from the last input back to the first, as in the other handlers. A call
    // whose document and identifier are both bad therefore fails on the document.
    const InputParameters parameters = inputParametersFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const OpenShiftOutput output = call.facade().openShift(id, parameters);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeOpenShiftOutput(output, printer); });
    setBoolResult(*call.result, true);
}

void callCloseShift(MethodCall& call)
{
    const InputParameters parameters = inputParametersFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const CloseShiftOutput output = call.facade().closeShift(id, parameters);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeCloseShiftOutput(output, printer); });
    setBoolResult(*call.result, true);
}

void callProcessCheck(MethodCall& call)
{
    // The order of the reads decides which error is reported. For example, a bad check package in
    // parameter 2 together with a non-string identifier fails on the package, because the package
    // is parsed before the flag and the identifier.
    const CheckPackage package = checkPackageFromVariant(call.param(2));
    const bool electronic = getBoolParam(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const DocumentOutput output = call.facade().processCheck(id, electronic, package);
    // Unlike the XML outputs of the other handlers, a receipt's output goes through
    // storeReceiptOutput, because the document already exists by the time it is stored.
    storeReceiptOutput(call, call.param(3), output);
    setBoolResult(*call.result, true);
}

void callProcessCorrectionCheck(MethodCall& call)
{
    const CheckPackage package = checkPackageFromVariant(call.param(2));
    const bool electronic = getBoolParam(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const DocumentOutput output = call.facade().processCorrectionCheck(id, electronic, package);
    storeReceiptOutput(call, call.param(3), output);
    setBoolResult(*call.result, true);
}

void callPrintTextDocument(MethodCall& call)
{
    // The printed positions are parsed before the identifier, so a malformed document fails the
    // call before the facade is reached.
    const std::vector<Position> positions = documentFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    call.facade().printTextDocument(id, positions);
    setBoolResult(*call.result, true);
}

void callCashInOutcome(MethodCall& call)
{
    const tVariant& amount = call.param(2);
    // An I4 amount in whole units becomes hundredths in 64 bits. For example, 2147483647 becomes
    // 214748364700, which no 32-bit value holds. An R8 amount goes unchanged to the facade's
    // double overload.
    if (amount.vt == VTYPE_I4) {
        const int64_t hundredths = cashHundredthsFromUnits(getIntParam(amount));
        const InputParameters parameters = inputParametersFromVariant(call.param(1));
        const std::string id = getStringParam(call.param(0));
        call.facade().cashInOutcome(id, parameters, hundredths);
    } else if (amount.vt == VTYPE_R8) {
        const InputParameters parameters = inputParametersFromVariant(call.param(1));
        const std::string id = getStringParam(call.param(0));
        call.facade().cashInOutcome(id, parameters, amount.dblVal);
    } else {
        // Every other type code, EMPTY and PWSTR among them, is logged with its number and fails
        // the call with badParameterType.
        spdlog::default_logger_raw()->error("variant convert error, expected R8 type, actual [{}]", amount.vt);
        throw Exception(error_code::badParameterType);
    }
    // Only the I4 and R8 branches get here, and only after the facade accepted the amount.
    setBoolResult(*call.result, true);
}

void callPrintXReport(MethodCall& call)
{
    const InputParameters parameters = inputParametersFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    call.facade().printXReport(id, parameters);
    setBoolResult(*call.result, true);
}

void callPrintCheckCopy(MethodCall& call)
{
    (void)getIntParam(call.param(1));
    (void)getStringParam(call.param(0));
    call.facade().printCheckCopy();
}

void callGetCurrentStatus(MethodCall& call)
{
    // The parameters are read, so a bad document fails the call, but the status
    // needs none of them.
    (void)inputParametersFromVariant(call.param(1));
    // Of the three parameters, only the identifier reaches the facade; the status comes back as
    // XML in parameter 2.
    const std::string id = getStringParam(call.param(0));
    const CurrentStatusOutput output = call.facade().getCurrentStatus(id);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeCurrentStatusOutput(output, printer); });
    setBoolResult(*call.result, true);
}

void callReportCurrentStatusOfSettlements(MethodCall& call)
{
    const InputParameters parameters = inputParametersFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const SettlementsOutput output = call.facade().reportCurrentStatusOfSettlements(id, parameters);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeSettlementsOutput(output, printer); });
    setBoolResult(*call.result, true);
}

void callOpenCashDrawer(MethodCall& call)
{
    // Opening the drawer needs only the identifier; no output parameter is written.
    const std::string id = getStringParam(call.param(0));
    call.facade().openCashDrawer(id);
    setBoolResult(*call.result, true);
}

void callGetLineLength(MethodCall& call)
{
    const std::string id = getStringParam(call.param(0));
    // The line length is written as an integer into the output parameter 1, while the call's own
    // result is the success flag.
    setIntResult(call.param(1), call.facade().getLineLength(id));
    setBoolResult(*call.result, true);
}

} // namespace tarvelon
