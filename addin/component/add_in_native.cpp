/*
 * Implements the component object the host drives through its native interface: lifecycle calls, a
 * fixed method table exposed by number and by name, no properties, and the choice of locale. Each
 * entry point either catches what is thrown inside it or wraps its steps in quietly, so the host
 * only gets a boolean, a number or a null. CallAsFunc checks the method number, the pointers and
 * the parameter count. It then builds a MethodCall over the shared CallContext, runs the table's
 * handler and turns any exception into a stored error code and text. Inputs are logged before the
 * handler and outputs after it, with the password and raw device bytes kept out of the log.
 */
#include "addin/component/add_in_native.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "addin/component/methods.hpp"
#include "addin/component/platform_hooks.hpp"
#include "addin/component/variants.hpp"
#include "core/errors/exception.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {

namespace {

std::u16string_view hostText(const WCHAR_T* text)
{
    // A null pointer from the host reads as an empty name instead of being dereferenced; otherwise
    // the view runs up to the first zero unit.
    return text == nullptr ? std::u16string_view{} : std::u16string_view(text);
}

// A host text for a log line: never raises, whatever the text holds.
std::string logText(std::u16string_view text) { return ostrel::utf16ToUtf8Replacing(text); }

// Method numbers arrive as long. Only 0 to methodCount-1 index methodTable, so each lookup by
// number in this file passes this check first.
bool validMethod(long number) { return number >= 0 && number < static_cast<long>(methodCount); }

// The driver core's code of an exchange that failed (no connection, no answer).
constexpr int32_t failedExchange = -1;

// Runs `step` (a log line or the storing of an outcome) so that nothing it
// throws can reach the host or turn the call's outcome into another.
template <class Step>
void quietly(Step&& step) noexcept
{
    // Every exception is swallowed here. The function is noexcept, so an exception escaping it
    // would terminate the process instead.
    try {
        step();
    } catch (...) {
    }
}

// The log text of a raw device command or reply given in base64: its command
// code and length, never its bytes (a command carries the operator's password).
std::string rawBytesSummary(const tVariant& value, std::string_view text, bool command)
{
    // A text that is no base64 still gets a log line. It gives its length in UTF-16 units, so a
    // malformed command shows up without its content.
    const std::optional<ByteString> bytes = decodeBase64Attribute(text);
    const char* what = command ? "command" : "reply";
    if (!bytes) {
        return fmt::format("raw {}, {} characters, not base64", what, value.wstr.wstrLen);
    }
    // Replies and empty commands show only their length, and none of their bytes is read.
    if (!command || bytes->empty()) {
        return fmt::format("raw {}, {} bytes", what, bytes->size());
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i])); };
    // A first byte of 0xFF announces a two-byte code: bytes FF 01 … log as FF01, and bytes 10 02 …
    // log as 10. A lone FF has no second byte and logs as FF.
    const unsigned code = byte(0) == 0xFF && bytes->size() > 1 ? 0xFF00U | byte(1) : byte(0);
    return fmt::format("raw command {:02X}, {} bytes", code, bytes->size());
}

// Error 1 for a parameter text that is no valid UTF-16, naming the parameter
// as the log lines do.
DetailedException malformedParameter(const MalformedTextException& error, const tVariant* params, long paramCount)
{
    // The exception points at the variant that failed. Finding it by address among this call's
    // parameters gives the index the log lines use, e.g. param2.
    long index = 0;
    while (index < paramCount && &params[index] != error.variant) {
        ++index;
    }
    // The failing variant is not one of this call's parameters, so the message names no parameter.
    if (index == paramCount) {
        return {error_code::badParameterType, "a text is no valid UTF-16", "текст не в кодировке UTF-16"};
    }
    return {error_code::badParameterType, fmt::format("param{} is no valid UTF-16 text", index),
            fmt::format("param{} не является текстом в кодировке UTF-16", index)};
}

// Whether the value of a SetParameter call may be logged: only for a name that
// is exactly a setting other than the password. Anything else (a near miss
// the setting then refuses, a name that is no text) may carry the password.
bool loggableSetting(MethodCall& call)
{
    // A name that is not text, or not valid UTF-16, gives null here and so counts as not loggable.
    const std::string* name = call.textIfValid(0);
    return name != nullptr && isLoggableSetting(*name);
}

} // namespace

long classObjectAnswer(const void* component)
{
    // The host reads a non-zero answer as success. Where `long` is narrower than a
    // pointer, an address whose low half is zero would read as failure and leave
    // the object to nobody.
    const auto address = reinterpret_cast<uintptr_t>(component);
    // With a 32-bit long and 64-bit pointers, address 0x100000000 truncates to 0, so the answer
    // becomes 1 instead. A null address still answers 0.
    const auto answer = static_cast<long>(address);
    return answer != 0 || address == 0 ? answer : 1;
}

// Each instance gets its own logger, named after its address, so the lines of two live components
// can be told apart.
CAddInNative::CAddInNative()
    : context_(std::make_unique<CallContext>()),
      logger_(ostrel::getLogger(fmt::format("tarvelon_{}", static_cast<const void*>(this))))
{
    // Only the first component constructed in the process installs the shared default logger.
    // CallContext and the handlers write through that logger, and later instances reuse it.
    static std::once_flag defaultLoggerOnce;
    std::call_once(defaultLoggerOnce, [] {
        auto main = ostrel::getLogger("tarvelon_main");
        main->set_level(spdlog::level::trace);
        spdlog::set_default_logger(main);
    });
    logger_->set_level(spdlog::level::trace);
    // Flushing at trace level and above writes each line out as soon as it is logged.
    logger_->flush_on(spdlog::level::trace);
    logger_->trace("CAddInNative ctor");
}

CAddInNative::~CAddInNative()
{
    // The context goes first, together with the driver facade it owns. Each step is wrapped on its
    // own, so a failing release still lets the last log line run and nothing leaves the
    // destructor.
    quietly([&] { context_.reset(); });
    quietly([&] { logger_->trace("CAddInNative dtor"); });
}

#if defined(QUENOR_NATIVE_API_SINGLE_DESTRUCTOR_SLOT)
void* ADDIN_API CAddInNative::destructorSlot(unsigned int flags)
{
    // Bit 0 of flags asks for the storage to be freed as well; without it, only the destructor
    // runs.
    if ((flags & 1U) != 0) {
        delete this;
    } else {
        this->~CAddInNative();
    }
    return this;
}
#endif

bool ADDIN_API CAddInNative::Init(void* connection)
{
    try {
        logger_->trace("Init(pConnection={})", connection);
        // The connection and a new facade are stored before platformInit, which receives the
        // filled context. If a later step throws, what was already stored stays and the answer is
        // false.
        context_->connection = connection;
        context_->driver = std::make_unique<Drv1C>(connection);
        platformInit(*context_, connection, *logger_);
        // A null connection still gets a facade built over it, but Init reports failure to the
        // host.
        return connection != nullptr;
    } catch (const std::exception& e) {
        quietly([&] { logger_->error("Init failed: {}", e.what()); });
    } catch (...) {
        quietly([&] { logger_->error("Init failed"); });
    }
    return false;
}

bool ADDIN_API CAddInNative::setMemManager(void* memoryManager)
{
    quietly([&] { logger_->trace("setMemManager(mem={})", memoryManager); });
    // The manager is stored even when it is null. RegisterExtensionAs, GetMethodName and the
    // handlers' output texts allocate through it.
    context_->memoryManager = static_cast<IMemoryManager*>(memoryManager);
    return memoryManager != nullptr;
}

long ADDIN_API CAddInNative::GetInfo()
{
    quietly([&] { logger_->trace("GetInfo()"); });
    return 2000;
}

void ADDIN_API CAddInNative::Done()
{
    quietly([&] { logger_->trace("Done()"); });
}

bool ADDIN_API CAddInNative::RegisterExtensionAs(WCHAR_T** target)
{
    try {
        // Without a memory manager, no text can be allocated for the host, so the call fails
        // before trying.
        if (context_->memoryManager == nullptr || target == nullptr) {
            logger_->error("RegisterExtensionAs() AllocMemory fail");
            return false;
        }
        HostText name(context_->memoryManager, extensionName);
        if (!name) {
            // Without the name the host cannot register the component: say so.
            logger_->error("RegisterExtensionAs() AllocMemory fail");
            return false;
        }
        *target = name.release();
        quietly([&] { logger_->trace("RegisterExtensionAs() = {}", logText(extensionName)); });
        return true;
    } catch (...) {
        return false;
    }
}

long ADDIN_API CAddInNative::GetNProps()
{
    quietly([&] { logger_->trace("GetNProps()"); });
    return 0;
}

long ADDIN_API CAddInNative::FindProp(const WCHAR_T* propName)
{
    quietly([&] { logger_->trace("FindProp(wsPropName={})", logText(hostText(propName))); });
    // The component has no properties, so every name is answered with -1, matching the 0 from
    // GetNProps.
    return -1;
}

const WCHAR_T* ADDIN_API CAddInNative::GetPropName(long propNum, long propAlias)
{
    quietly([&] { logger_->trace("GetPropName(lPropNum={}, lPropAlias={})", propNum, propAlias); });
    return nullptr;
}

bool ADDIN_API CAddInNative::GetPropVal(const long propNum, tVariant* propVal)
{
    quietly([&] { logger_->trace("GetPropVal(lPropNum={}, pvarPropVal={})", propNum, static_cast<void*>(propVal)); });
    return false;
}

bool ADDIN_API CAddInNative::SetPropertyValue(const long, tVariant*) { return false; }

bool ADDIN_API CAddInNative::IsPropertyReadable(const long) { return false; }

bool ADDIN_API CAddInNative::IsPropertyWritable(const long) { return false; }

long ADDIN_API CAddInNative::GetNMethods()
{
    quietly([&] { logger_->trace("GetNMethods()"); });
    return static_cast<long>(methodCount);
}

long ADDIN_API CAddInNative::FindMethod(const WCHAR_T* methodName)
{
    const std::u16string_view name = hostText(methodName);
    const long number = findMethodNumber(name);
    if (number < 0) {
        quietly([&] { logger_->error("FindMethod(wsMethodName={}) method not found", logText(name)); });
    } else {
        quietly([&] { logger_->trace("FindMethod(wsMethodName={})={}", logText(name), number); });
    }
    return number;
}

const WCHAR_T* ADDIN_API CAddInNative::GetMethodName(const long methodNum, const long methodAlias)
{
    if (!validMethod(methodNum)) {
        quietly([&] {
            logger_->error("GetMethodName(lMethodNum={}, lMethodAlias={}) wrong lMethodNum", methodNum, methodAlias);
        });
        return nullptr;
    }
    // Alias 0 asks for the English name and alias 1 for the Russian one; any other value is
    // refused.
    if (methodAlias != 0 && methodAlias != 1) {
        quietly([&] {
            logger_->error("GetMethodName(lMethodNum={}, lMethodAlias={}) wrong lMethodAlias", methodNum,
                           methodAlias);
        });
        return nullptr;
    }
    const MethodDescriptor& method = methodTable[static_cast<std::size_t>(methodNum)];
    const std::u16string_view name = methodAlias == 0 ? method.english() : method.russian();
    WCHAR_T* answer = nullptr;
    // If the allocation fails, the answer is null, and the log line then shows an empty name.
    try {
        HostText text(context_->memoryManager, name);
        answer = text.release();
    } catch (...) {
        answer = nullptr;
    }
    quietly([&] {
        logger_->trace("GetMethodName(lMethodNum={}, lMethodAlias={}) = {}", methodNum, methodAlias,
                       answer != nullptr ? logText(name) : std::string());
    });
    return answer;
}

long ADDIN_API CAddInNative::GetNParams(const long methodNum)
{
    // An unknown method number answers zero parameters rather than failing.
    const long count =
        validMethod(methodNum) ? static_cast<long>(methodTable[static_cast<std::size_t>(methodNum)].paramCount()) : 0;
    quietly([&] { logger_->trace("GetNParams(lMethodNum={}) = {}", methodNum, count); });
    return count;
}

bool ADDIN_API CAddInNative::GetParameterDefault(const long, const long, tVariant*) { return false; }

bool ADDIN_API CAddInNative::HasReturnValue(const long methodNum)
{
    // Every table entry is built with hasReturn set, so any valid number answers true.
    return validMethod(methodNum) && methodTable[static_cast<std::size_t>(methodNum)].hasReturn;
}

bool ADDIN_API CAddInNative::CallAsProc(const long methodNum, tVariant*, const long)
{
    quietly([&] { logger_->trace("CallAsProc(lMethodNum={})", methodNum); });
    // Methods are called only as functions: a procedure call always answers false and runs
    // nothing.
    return false;
}

bool ADDIN_API CAddInNative::CallAsFunc(const long methodNum, tVariant* result, tVariant* params,
                                        const long paramCount)
{
    try {
        // This is the outer barrier. callAsFunc guards its handler itself, but its checks and its
        // logging could still throw.
        return callAsFunc(methodNum, result, params, paramCount);
    } catch (...) {
        return false;
    }
}

bool CAddInNative::callAsFunc(long methodNum, tVariant* result, tVariant* params, long paramCount)
{
    if (!validMethod(methodNum)) {
        quietly([&] { logger_->error("CallAsFunc(lMethodNum={}) method not found", methodNum); });
        return false;
    }
    const MethodDescriptor& method = methodTable[static_cast<std::size_t>(methodNum)];
    const auto russianName = [&] { return logText(method.russian()); };
    // A null result, or null parameters when the host reports some, is refused before anything is
    // dereferenced. These early refusals answer false and store no error.
    if (result == nullptr || (params == nullptr && paramCount != 0)) {
        quietly([&] {
            logger_->error("CallAsFunc(lMethodNum={}) [{}] wrong pointers [{}] [{}]", methodNum, russianName(),
                           static_cast<void*>(result), static_cast<void*>(params));
        });
        return false;
    }
    const long expected = static_cast<long>(method.paramCount());
    // The count must match the table exactly, because handlers reach params at fixed positions.
    if (paramCount != expected) {
        quietly([&] {
            logger_->error("CallAsFunc(lMethodNum={}) [{}] wrong parameters(expected {}, actual {})", methodNum,
                           russianName(), expected, paramCount);
        });
        return false;
    }
    CallContext& context = *context_;
    // The memory manager travels with the call: two components used from two
    // threads each hand their texts to their own host.
    MethodCall call(context, context.memoryManager, result, params);
    // The level is read once, so output lines appear exactly when the input lines did, even if the
    // level changes during the handler.
    const bool logged = logger_->should_log(spdlog::level::info);
    if (logged) {
        quietly([&] { logger_->info("CallAsFunc(lMethodNum={}) [{}]", methodNum, russianName()); });
        if (params != nullptr) {
            logParams(method, call, paramCount, 'I');
        }
    }

    try {
        method.handler(call);
        // After a good call the stored outcome is reset to noError, so GetLastError then reports
        // no error.
        quietly([&] { context.setError(noErrorException); });
    } catch (const MalformedTextException& error) {
        // On each failure the boolean result is set to false and the error is stored. The call
        // itself still answers true, so the host reads the false result and can fetch the reason
        // through GetLastError.
        setBoolResult(*result, false);
        quietly([&] { context.setError(malformedParameter(error, params, paramCount)); });
    } catch (const Exception& error) {
        setBoolResult(*result, false);
        quietly([&] { context.setError(error); });
    } catch (const quenor::Exception& error) {
        // A failed exchange inside the driver core (a device-table access, the
        // device properties) is a lost connection like any other: error 6.
        setBoolResult(*result, false);
        quietly([&] {
            // Code -1 from the driver core is a failed exchange and becomes the add-in's I/O
            // error. Any other code is stored as internalError with the core's own message.
            if (error.code == failedExchange) {
                context.setError(Exception(error_code::ioError));
            } else {
                context.setError(std::string(error.what()));
            }
        });
    } catch (const std::exception& error) {
        setBoolResult(*result, false);
        quietly([&] { context.setError(std::string(error.what())); });
    } catch (...) {
        setBoolResult(*result, false);
        quietly([&] { context.setError(unknownErrorException); });
    }

    // Outputs are logged after the handler, so they show the values it stored, failed calls
    // included.
    if (logged) {
        if (params != nullptr) {
            logParams(method, call, paramCount, 'O');
        }
        logResult(*result);
    }
    return true;
}

void CAddInNative::logParams(const MethodDescriptor& method, MethodCall& call, long paramCount, char direction)
{
    const char* label = direction == 'I' ? "IN" : "OUT";
    // Methods are told apart by their address in methodTable, so the descriptor must be the table
    // entry itself, as callAsFunc passes it.
    const bool setParameter = &method == &methodTable[method_number::setParameter];
    const bool rawCommand = &method == &methodTable[method_number::orletDeviceIOControl];
    for (long i = 0; i < paramCount; ++i) {
        // Only parameters whose letter in the method's direction string matches this pass ('I' or
        // 'O') are logged.
        if (method.directions[i] != direction) {
            continue;
        }
        const tVariant& value = call.params[i];
        quietly([&] {
            // Parameter 1 of SetParameter is the value. Only its type is shown unless parameter 0
            // names a loggable setting.
            if (setParameter && i == 1 && !loggableSetting(call)) {
                logger_->info("param{} [{}] = [{}] <hidden>", i, label, variantTypeLabel(value.vt));
                return;
            }
            if (value.vt != VTYPE_PWSTR) {
                logParam(i, label, value);
                return;
            }
            // An input's text is the call's one conversion, which the handler
            // reads too; an output is the component's own text, met once.
            const std::string* text = direction == 'I' ? call.textIfValid(static_cast<std::size_t>(i)) : nullptr;
            std::string shown;
            // Outputs, and inputs that do not convert, are shown through variantTextForLog
            // instead.
            if (text == nullptr) {
                shown = variantTextForLog(value);
                text = &shown;
            }
            // For the raw device method, parameter 1 is the command and parameter 2 the reply.
            // Both are only summarised, while parameter 0, the device id, is logged as text.
            if (rawCommand && i >= 1) {
                logger_->info("param{} [{}] = [PWSTR] {}", i, label, rawBytesSummary(value, *text, i == 1));
            } else {
                logger_->info("param{} [{}] = [PWSTR] '{}'", i, label, *text);
            }
        });
    }
}

void CAddInNative::logParam(long index, const char* direction, const tVariant& value)
{
    switch (value.vt) {
    case VTYPE_I4:
        logger_->info("param{} [{}] = [I4] {}", index, direction, value.lVal);
        break;
    case VTYPE_BOOL:
        logger_->info("param{} [{}] = [BOOL] {}", index, direction, value.ui8Val != 0);
        break;
    case VTYPE_PWSTR:
        logger_->info("param{} [{}] = [PWSTR] '{}'", index, direction, variantTextForLog(value));
        break;
    default:
        // Types other than I4, BOOL and PWSTR are logged at error level by their numeric type
        // code.
        logger_->error("param{} [{}] = [{}] unrecognized variant type", index, direction, value.vt);
        break;
    }
}

void CAddInNative::logResult(const tVariant& value)
{
    quietly([&] {
        switch (value.vt) {
        case VTYPE_I4:
            logger_->info("result = [I4] {}", value.lVal);
            break;
        case VTYPE_BOOL:
            logger_->info("result = [BOOL] {}", value.ui8Val != 0);
            break;
        case VTYPE_PWSTR:
            logger_->info("result = [PWSTR] '{}'", variantTextForLog(value));
            break;
        default:
            logger_->error("result = [{}] unrecognized variant type", value.vt);
            break;
        }
    });
}

void ADDIN_API CAddInNative::SetLocale(const WCHAR_T* locale)
{
    // A name that is no valid UTF-16 still chooses a language by its first letters.
    std::string name;
    // Each step is wrapped on its own, so a failing conversion or log line still lets the language
    // be set. An empty name then chooses English.
    quietly([&] { name = logText(hostText(locale)); });
    quietly([&] { logger_->trace("SetLocale(loc={})", name); });
    quietly([&] { context_->setLang(name); });
}

} // namespace tarvelon
