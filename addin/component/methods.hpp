#pragma once

// The 32 methods of the equipment standard: one constant table that names them
// in English and Russian, gives their parameter directions and the handler that
// runs each. Lookup, parameter counts and the has-return flag all read it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "addin/component/call_context.hpp"
#include "addin/component/native_api.hpp"

namespace tarvelon {

// The most parameters a method of the table has.
inline constexpr std::size_t maxMethodParams = 4;

// One running method: the component's context, the host's memory manager of
// this very call (every text handed back is allocated through it), the result
// variant and the parameters. A parameter's text is converted from UTF-16 once
// per call, whoever asks first (the log line or the handler).
class MethodCall {
public:
    MethodCall(CallContext& context, IMemoryManager* memory, tVariant* result, tVariant* params)
        : context(context), memory(memory), result(result), params(params)
    {
    }

    tVariant& param(std::size_t index) const { return params[index]; }
    Drv1C& facade() const { return context.facade(); }

    // The UTF-8 text of parameter `index`: error 1 when it is no PWSTR,
    // MalformedTextException when it is no valid UTF-16.
    const std::string& text(std::size_t index);
    // The same for a log line, never raising: null when the parameter is no
    // valid text (the caller logs a replacing conversion instead).
    const std::string* textIfValid(std::size_t index);

    CallContext& context;
    IMemoryManager* memory;
    tVariant* result;
    tVariant* params;

private:
    enum class Conversion : unsigned char { NotYet, Valid, Malformed };
    std::array<Conversion, maxMethodParams> conversions_{};
    std::array<std::string, maxMethodParams> texts_;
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

    constexpr std::size_t paramCount() const { return std::char_traits<char>::length(directions); }
    constexpr std::u16string_view english() const { return {englishName, englishLength}; }
    constexpr std::u16string_view russian() const { return {russianName, russianLength}; }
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

// The hundredths of a CashInOutcome amount given in whole units (I4), computed
// in 64 bits: every 32-bit amount has its exact value, which the facade checks
// against the device's field.
int64_t cashHundredthsFromUnits(int32_t units);

} // namespace tarvelon
