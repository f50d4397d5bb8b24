#pragma once

// The 32 methods of the equipment standard: one constant table that names them
// in English and Russian, gives their parameter directions and the handler that
// runs each. Lookup, parameter counts and the has-return flag all read it.

#include <array>
#include <cstddef>
#include <string_view>

#include "addin/component/call_context.hpp"
#include "addin/component/native_api.hpp"

namespace tarvelon {

// One running method: the component's context, the host's memory manager of
// this very call (every text handed back is allocated through it), the result
// variant and the parameters.
struct MethodCall {
    CallContext& context;
    IMemoryManager* memory;
    tVariant* result;
    tVariant* params;
    long count;

    tVariant& param(std::size_t index) const { return params[index]; }
    Drv1C& facade() const { return context.facade(); }
};

using MethodHandler = void (*)(MethodCall& call);

struct MethodDescriptor {
    const WCHAR_T* englishName;
    std::size_t englishLength;
    const WCHAR_T* russianName;
    std::size_t russianLength;
    bool hasReturn;
    // One character per parameter: 'I' input, 'O' output.
    const char* directions;
    MethodHandler handler;

    std::size_t paramCount() const { return std::char_traits<char>::length(directions); }
};

inline constexpr std::size_t methodCount = 32;

// Indexed by method number.
extern const std::array<MethodDescriptor, methodCount> methodTable;

// The number of the method whose English or Russian name equals `name` exactly
// (English first, in table order), or -1.
long findMethodNumber(std::u16string_view name);

// Method numbers the component treats specially.
namespace method_number {
inline constexpr long setParameter = 4;
inline constexpr long orletDeviceIOControl = 31;
} // namespace method_number

// Handlers.
void callGetInterfaceRevision(MethodCall& call);
void callGetDescription(MethodCall& call);
void callGetLastError(MethodCall& call);
void callGetParameters(MethodCall& call);
void callSetParameter(MethodCall& call);
void callOpen(MethodCall& call);
void callClose(MethodCall& call);
void callDeviceTest(MethodCall& call);
void callGetAdditionalActions(MethodCall& call);
void callDoAdditionalAction(MethodCall& call);
void callGetLocalizationPattern(MethodCall& call);
void callSetLocalization(MethodCall& call);
void callGetDataKKT(MethodCall& call);
void callNoOp(MethodCall& call);
void callOpenShift(MethodCall& call);
void callCloseShift(MethodCall& call);
void callProcessCheck(MethodCall& call);
void callProcessCorrectionCheck(MethodCall& call);
void callPrintTextDocument(MethodCall& call);
void callCashInOutcome(MethodCall& call);
void callPrintXReport(MethodCall& call);
void callPrintCheckCopy(MethodCall& call);
void callGetCurrentStatus(MethodCall& call);
void callReportCurrentStatusOfSettlements(MethodCall& call);
void callOpenCashDrawer(MethodCall& call);
void callGetLineLength(MethodCall& call);
void callOpenSessionRegistrationKM(MethodCall& call);
void callRequestKM(MethodCall& call);
void callGetProcessingKMResult(MethodCall& call);
void callConfirmKM(MethodCall& call);
void callOrletDeviceIOControl(MethodCall& call);

// The hundredths of a CashInOutcome amount given in whole units (I4), computed
// in 64 bits: every 32-bit amount has its exact value, which the facade checks
// against the device's field.
int64_t cashHundredthsFromUnits(int32_t units);

} // namespace tarvelon
