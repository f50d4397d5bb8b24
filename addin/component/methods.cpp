// The method table and the handlers whose facade operations are settings,
// devices, marking codes and the raw device command.
#include "addin/component/methods.hpp"

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/component/variants.hpp"

namespace tarvelon {

// clang-format off
const std::array<MethodDescriptor, methodCount> methodTable = {{
    {u"GetInterfaceRevision", 20, u"ПолучитьРевизиюИнтерфейса", 25, true, "", callGetInterfaceRevision}, // 0
    {u"GetDescription", 14, u"ПолучитьОписание", 16, true, "O", callGetDescription}, // 1
    {u"GetLastError", 12, u"ПолучитьОшибку", 14, true, "O", callGetLastError}, // 2
    {u"GetParameters", 13, u"ПолучитьПараметры", 17, true, "O", callGetParameters}, // 3
    {u"SetParameter", 12, u"УстановитьПараметр", 18, true, "II", callSetParameter}, // 4
    {u"Open", 4, u"Подключить", 10, true, "O", callOpen}, // 5
    {u"Close", 5, u"Отключить", 9, true, "I", callClose}, // 6
    {u"DeviceTest", 10, u"ТестУстройства", 14, true, "OO", callDeviceTest}, // 7
    {u"GetAdditionalActions", 20, u"ПолучитьДополнительныеДействия", 30, true, "O", callGetAdditionalActions}, // 8
    {u"DoAdditionalAction", 18, u"ВыполнитьДополнительноеДействие", 31, true, "I", callDoAdditionalAction}, // 9
    {u"GetLocalizationPattern", 22, u"ПолучитьШаблонЛокализации", 25, true, "O", callGetLocalizationPattern}, // 10
    {u"SetLocalization", 15, u"УстановитьЛокализацию", 21, true, "II", callSetLocalization}, // 11
    {u"GetDataKKT", 10, u"ПолучитьПараметрыККТ", 20, true, "IO", callGetDataKKT}, // 12
    {u"OperationFN", 11, u"ОперацияФН", 10, true, "III", callNoOp}, // 13
    {u"OpenShift", 9, u"ОткрытьСмену", 12, true, "IIO", callOpenShift}, // 14
    {u"CloseShift", 10, u"ЗакрытьСмену", 12, true, "IIO", callCloseShift}, // 15
    {u"ProcessCheck", 12, u"СформироватьЧек", 15, true, "IIIO", callProcessCheck}, // 16
    {u"ProcessCorrectionCheck", 22, u"СформироватьЧекКоррекции", 24, true, "IIIO", callProcessCorrectionCheck}, // 17
    {u"PrintTextDocument", 17, u"НапечататьТекстовыйДокумент", 27, true, "II", callPrintTextDocument}, // 18
    {u"CashInOutcome", 13, u"НапечататьЧекВнесенияВыемки", 27, true, "III", callCashInOutcome}, // 19
    {u"PrintXReport", 12, u"НапечататьОтчетБезГашения", 25, true, "II", callPrintXReport}, // 20
    {u"PrintCheckCopy", 14, u"НапечататьКопиюЧека", 19, true, "II", callPrintCheckCopy}, // 21
    {u"GetCurrentStatus", 16, u"ПолучитьТекущееСостояние", 24, true, "IIO", callGetCurrentStatus}, // 22
    {u"ReportCurrentStatusOfSettlements", 32, u"ОтчетОТекущемСостоянииРасчетов", 30, true, "IIO", callReportCurrentStatusOfSettlements}, // 23
    {u"OpenCashDrawer", 14, u"ОткрытьДенежныйЯщик", 19, true, "I", callOpenCashDrawer}, // 24
    {u"GetLineLength", 13, u"ПолучитьШиринуСтроки", 20, true, "IO", callGetLineLength}, // 25
    {u"OpenSessionRegistrationKM", 25, u"ОткрытьСессиюРегистрацииКМ", 26, true, "I", callOpenSessionRegistrationKM}, // 26
    {u"CloseSessionRegistrationKM", 26, u"ЗакрытьСессиюРегистрацииКМ", 26, true, "I", callNoOp}, // 27
    {u"RequestKM", 9, u"ЗапросКМ", 8, true, "IIO", callRequestKM}, // 28
    {u"GetProcessingKMResult", 21, u"ПолучитьРезультатыЗапросаКМ", 27, true, "IOO", callGetProcessingKMResult}, // 29
    {u"ConfirmKM", 9, u"ПодтвердитьКМ", 13, true, "III", callConfirmKM}, // 30
    {u"OrletDeviceIOControl", 20, u"ОрлетУправлятьУстройством", 25, true, "IIO", callOrletDeviceIOControl}, // 31
}};
// clang-format on

long findMethodNumber(std::u16string_view name)
{
    for (std::size_t i = 0; i < methodTable.size(); ++i) {
        const MethodDescriptor& method = methodTable[i];
        if (name == std::u16string_view(method.englishName, method.englishLength) ||
            name == std::u16string_view(method.russianName, method.russianLength)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

int64_t cashHundredthsFromUnits(int32_t units) { return int64_t{units} * 100; }

void callGetLastError(MethodCall& call)
{
    storeStringResult(call.memory, call.param(0), call.context.lastErrorText);
    setIntResult(*call.result, call.context.lastErrorCode);
}

void callSetParameter(MethodCall& call)
{
    tVariant& value = call.param(1);
    switch (value.vt) {
    case VTYPE_I4: {
        const int32_t number = getIntParam(value);
        call.facade().setParameter(getStringParam(call.param(0)), number);
        break;
    }
    case VTYPE_BOOL: {
        const bool flag = getBoolParam(value);
        call.facade().setParameter(getStringParam(call.param(0)), flag);
        break;
    }
    case VTYPE_PWSTR: {
        const std::string text = getStringParam(value);
        call.facade().setParameter(getStringParam(call.param(0)), text);
        break;
    }
    case VTYPE_R8:
        // A fractional number fits no setting; storing nothing and answering
        // success would leave the host believing the setting was made.
        spdlog::default_logger_raw()->error("SetParameter: unknown parameter type [{}]", value.vt);
        throw Exception(error_code::badParameterType);
    default:
        spdlog::default_logger_raw()->error("SetParameter: unknown parameter type [{}]", value.vt);
        break;
    }
    setBoolResult(*call.result, true);
}

void callOpen(MethodCall& call)
{
    Drv1C& facade = call.facade();
    const std::string id = facade.open();
    try {
        storeStringResult(call.memory, call.param(0), id);
    } catch (...) {
        // A device whose id the host never learns could never be closed, and
        // would keep its port (a TCP device serves one connection) from the
        // next Open: give it up.
        try {
            facade.close(id);
        } catch (...) {
        }
        throw;
    }
    setBoolResult(*call.result, true);
}

void callClose(MethodCall& call)
{
    const std::string id = getStringParam(call.param(0));
    setBoolResult(*call.result, call.facade().close(id));
}

void callDoAdditionalAction(MethodCall& call)
{
    (void)getStringParam(call.param(0));
    setBoolResult(*call.result, false);
}

void callNoOp(MethodCall& call) { setBoolResult(*call.result, true); }

void callOpenSessionRegistrationKM(MethodCall& call)
{
    const std::string id = getStringParam(call.param(0));
    call.facade().openSessionRegistrationKM(id);
    setBoolResult(*call.result, true);
}

void callRequestKM(MethodCall& call)
{
    const RequestKM request = requestKMFromVariant(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const RequestKMResult answer = call.facade().requestKM(id, request);
    storeXmlResult(call.memory, call.param(2),
                   [&](tinyxml2::XMLPrinter& printer) { writeRequestKMResult(answer, printer); });
    setBoolResult(*call.result, true);
}

void callGetProcessingKMResult(MethodCall& call)
{
    // The result of the last request on that device.
    const std::string id = getStringParam(call.param(0));
    const ProcessingKMResult answer = call.facade().getProcessingKMResult(id);
    storeXmlResult(call.memory, call.param(1),
                   [&](tinyxml2::XMLPrinter& printer) { writeProcessingKMResult(answer, printer); });
    setIntResult(call.param(2), 0);
    setBoolResult(*call.result, true);
}

void callConfirmKM(MethodCall& call)
{
    const int32_t confirmationType = getIntParam(call.param(2));
    const std::string guid = getStringParam(call.param(1));
    const std::string id = getStringParam(call.param(0));
    call.facade().confirmKM(id, guid, confirmationType);
    setBoolResult(*call.result, true);
}

void callOrletDeviceIOControl(MethodCall& call)
{
    const std::string command = getStringParam(call.param(1));
    const std::string id = getStringParam(call.param(0));
    const std::string answer = call.facade().orletDeviceIOControl(id, command);
    storeStringResult(call.memory, call.param(2), answer);
    setBoolResult(*call.result, true);
}

} // namespace tarvelon
