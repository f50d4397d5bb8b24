#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "addin/component/call_context.hpp"
#include "addin/component/native_api.hpp"

namespace tarvelon {

class MethodCall;
struct MethodDescriptor;

// The extension name the host registers the component under, and its one class.
inline constexpr std::u16string_view extensionName = u"vtm_quenor_V1";

// The component object the host creates through GetClassObject. Every
// operation is a boundary: nothing thrown inside ever reaches the host.
class CAddInNative final : public IComponentBase {
public:
    CAddInNative();
#if defined(QUENOR_NATIVE_API_SINGLE_DESTRUCTOR_SLOT)
    ~CAddInNative();
    void* ADDIN_API destructorSlot(unsigned int flags) override;
#else
    ~CAddInNative() override;
#endif
    CAddInNative(const CAddInNative&) = delete;
    CAddInNative& operator=(const CAddInNative&) = delete;

    // IInitDoneBase
    bool ADDIN_API Init(void* connection) override;
    bool ADDIN_API setMemManager(void* memoryManager) override;
    long ADDIN_API GetInfo() override;
    void ADDIN_API Done() override;

    // ILanguageExtenderBase
    bool ADDIN_API RegisterExtensionAs(WCHAR_T** extensionName) override;
    long ADDIN_API GetNProps() override;
    long ADDIN_API FindProp(const WCHAR_T* propName) override;
    const WCHAR_T* ADDIN_API GetPropName(long propNum, long propAlias) override;
    bool ADDIN_API GetPropVal(const long propNum, tVariant* propVal) override;
    bool ADDIN_API SetPropertyValue(const long propNum, tVariant* propVal) override;
    bool ADDIN_API IsPropertyReadable(const long propNum) override;
    bool ADDIN_API IsPropertyWritable(const long propNum) override;
    long ADDIN_API GetNMethods() override;
    long ADDIN_API FindMethod(const WCHAR_T* methodName) override;
    const WCHAR_T* ADDIN_API GetMethodName(const long methodNum, const long methodAlias) override;
    long ADDIN_API GetNParams(const long methodNum) override;
    bool ADDIN_API GetParameterDefault(const long methodNum, const long paramNum, tVariant* defaultValue) override;
    bool ADDIN_API HasReturnValue(const long methodNum) override;
    bool ADDIN_API CallAsProc(const long methodNum, tVariant* params, const long paramCount) override;
    bool ADDIN_API CallAsFunc(const long methodNum, tVariant* result, tVariant* params,
                              const long paramCount) override;

    // LocaleBase
    void ADDIN_API SetLocale(const WCHAR_T* locale) override;

private:
    bool callAsFunc(long methodNum, tVariant* result, tVariant* params, long paramCount);
    void logParams(const MethodDescriptor& method, MethodCall& call, long paramCount, char direction);
    void logParam(long index, const char* direction, const tVariant& value);
    void logResult(const tVariant& value);

    std::unique_ptr<CallContext> context_;
    std::shared_ptr<spdlog::logger> logger_;
};

// GetClassObject's answer for a new component: its address as the export's
// integer, never 0 for an object that exists.
long classObjectAnswer(const void* component);

} // namespace tarvelon
