// Stand-ins for the handlers of methods_device.cpp while the facade lacks the
// receipt, shift, report and settings-page operations: each such method fails
// with error 9, "Method is not supported". Replaced by methods_device.cpp in
// the build once the facade has them.
#include "addin/component/methods.hpp"

namespace tarvelon {

namespace {

[[noreturn]] void notBuiltYet() { throw Exception(error_code::notSupported); }

} // namespace

void callGetInterfaceRevision(MethodCall&) { notBuiltYet(); }
void callGetDescription(MethodCall&) { notBuiltYet(); }
void callGetParameters(MethodCall&) { notBuiltYet(); }
void callDeviceTest(MethodCall&) { notBuiltYet(); }
void callGetAdditionalActions(MethodCall&) { notBuiltYet(); }
void callGetLocalizationPattern(MethodCall&) { notBuiltYet(); }
void callSetLocalization(MethodCall&) { notBuiltYet(); }
void callGetDataKKT(MethodCall&) { notBuiltYet(); }
void callOpenShift(MethodCall&) { notBuiltYet(); }
void callCloseShift(MethodCall&) { notBuiltYet(); }
void callProcessCheck(MethodCall&) { notBuiltYet(); }
void callProcessCorrectionCheck(MethodCall&) { notBuiltYet(); }
void callPrintTextDocument(MethodCall&) { notBuiltYet(); }
void callCashInOutcome(MethodCall&) { notBuiltYet(); }
void callPrintXReport(MethodCall&) { notBuiltYet(); }
void callPrintCheckCopy(MethodCall&) { notBuiltYet(); }
void callGetCurrentStatus(MethodCall&) { notBuiltYet(); }
void callReportCurrentStatusOfSettlements(MethodCall&) { notBuiltYet(); }
void callOpenCashDrawer(MethodCall&) { notBuiltYet(); }
void callGetLineLength(MethodCall&) { notBuiltYet(); }

} // namespace tarvelon
