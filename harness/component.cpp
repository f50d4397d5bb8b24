/*
 * Drives one add-in component through its numbered interface slots. The constructor gets the
 * object from GetClassObject, looks up its interfaces, then applies locale, memory manager and
 * Init in that order. Each thin wrapper forwards to abi::callSlot. call turns harness Values into
 * variants, runs CallAsFunc, and passes every variant the component may have filled through take.
 * take checks each text against the TrackingMemoryManager, frees it and records faults in
 * problems_. HostConnection builds shared static slot tables whose functions get a Face back and
 * reach the owning connection through its owner field.
 */
#include "harness/component.hpp"

#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "harness/utf.hpp"

namespace addinharness {

namespace {

using Slot = const void*;

// More slots than the platform's connection interface has, all noting a call.
constexpr std::size_t connectionSlots = 40;
// Any slot of the interface the add-in reads must exist in the array, so the table may be larger
// but never smaller than the interface.
static_assert(connectionSlots >= abi::connection::slotCount);

// Names only the five type codes the harness handles; any other is shown by number, so code 8
// prints as "type 8".
std::string describeType(TYPEVAR type)
{
    switch (type) {
    case VTYPE_EMPTY:
        return "EMPTY";
    case VTYPE_I4:
        return "I4";
    case VTYPE_R8:
        return "R8";
    case VTYPE_BOOL:
        return "BOOL";
    case VTYPE_PWSTR:
        return "PWSTR";
    default:
        return "type " + std::to_string(type);
    }
}

} // namespace

// Other keeps no payload, so only its type code can be shown.
std::string Value::describe() const
{
    std::ostringstream out;
    switch (kind) {
    case Kind::Empty:
        out << "EMPTY";
        break;
    case Kind::I4:
        out << "I4 " << i4;
        break;
    case Kind::R8:
        out << "R8 " << r8;
        break;
    case Kind::Bool:
        out << "BOOL " << (flag ? "true" : "false");
        break;
    case Kind::Text:
        out << "PWSTR '" << text << "'";
        break;
    case Kind::Other:
        out << describeType(type);
        break;
    }
    return out.str();
}

HostConnection::HostConnection()
{
    // Built once and shared by every connection. Every slot points at called, so any use the
    // add-in makes counts as a stray call. Only in the android flavour does the GetInterface slot
    // route to getInterface instead.
    static const auto table = [] {
        std::array<Slot, connectionSlots> slots{};
        for (auto& slot : slots) {
            slot = reinterpret_cast<Slot>(&HostConnection::called);
        }
#if defined(QUENOR_ANDROID)
        slots[abi::connection::GetInterface] = reinterpret_cast<Slot>(&HostConnection::getInterface);
#endif
        return slots;
    }();
    // Only GetActivity and FindClass are filled; the helper's other slots stay null.
    static const std::array<Slot, abi::android_component_helper::slotCount> helperTable = [] {
        std::array<Slot, abi::android_component_helper::slotCount> slots{};
        slots[abi::android_component_helper::GetActivity] = reinterpret_cast<Slot>(&HostConnection::getActivity);
        slots[abi::android_component_helper::FindClass] = reinterpret_cast<Slot>(&HostConnection::findClass);
        return slots;
    }();
    // The add-in treats a Face's address as an object whose first word is its table. The second
    // word lets the static slot functions find this connection's counters, so the connection must
    // stay in place while the add-in holds the address.
    face_ = {table.data(), this};
    helperFace_ = {helperTable.data(), this};
}

// Answers 0 whatever slot was used; its only effect is the count that main reports as a problem.
long HostConnection::called(void* self)
{
    ++static_cast<Face*>(self)->owner->calls_;
    return 0;
}

// A request for any service but the Android helper is a stray call and gets null. A helper request
// is counted apart and answered with helperFace_ only while offered.
void* HostConnection::getInterface(void* self, int service)
{
    HostConnection& connection = *static_cast<Face*>(self)->owner;
    if (service != abi::connection::androidComponentHelper) {
        ++connection.calls_;
        return nullptr;
    }
    ++connection.androidHelperRequests_;
    return connection.androidOffered_ ? &connection.helperFace_ : nullptr;
}

void* HostConnection::getActivity(void* self)
{
    HostConnection& connection = *static_cast<Face*>(self)->owner;
    ++connection.activityRequests_;
    return connection.android_.activity;
}

// The name is recorded before the lookup, a null name as an empty one. The answer is null when no
// callback was given or no name came.
void* HostConnection::findClass(void* self, const WCHAR_T* name)
{
    HostConnection& connection = *static_cast<Face*>(self)->owner;
    connection.classesAsked_.emplace_back(name != nullptr ? name : u"");
    return connection.android_.findClass && name != nullptr ? connection.android_.findClass(name) : nullptr;
}

std::size_t HostConnection::calls() const { return calls_; }

Component::Component(const AddinLibrary& library, TrackingMemoryManager& memory, HostConnection& connection,
                     const ComponentOptions& options)
    : library_(library), memory_(memory)
{
    // An answer of 0 or a null object both count as failure; no destroy is attempted because
    // construction never finishes.
    const long answer = library_.getClassObject(u"vtm_quenor_V1", &component_);
    if (answer == 0 || component_ == nullptr) {
        throw std::runtime_error("GetClassObject created no component");
    }
    interfaces_ = abi::interfacesOf(component_);
    // Locale first, then memory manager, then Init. Each step can be switched off through the
    // options to test a component driven out of order.
    if (options.locale) {
        setLocale(std::string_view(*options.locale));
    }
    if (options.setMemoryManager) {
        setMemManager(memory_.hostInterface());
    }
    if (options.init) {
        init(connection.hostInterface());
    }
}

Component::~Component() { destroy(); }

// Answers -1 without calling DestroyObject when no object was created. Otherwise DestroyObject
// gets the address of component_; the destructor calls this again after an explicit destroy.
long Component::destroy()
{
    if (component_ == nullptr) {
        return -1;
    }
    return library_.destroyObject(&component_);
}

bool Component::init(void* connection)
{
    return abi::callSlot<bool>(interfaces_.initDone, abi::init_done::Init, connection);
}

bool Component::setMemManager(void* memory)
{
    return abi::callSlot<bool>(interfaces_.initDone, abi::init_done::setMemManager, memory);
}

long Component::getInfo() { return abi::callSlot<long>(interfaces_.initDone, abi::init_done::GetInfo); }

void Component::done() { abi::callSlot<void>(interfaces_.initDone, abi::init_done::Done); }

// The name is wrapped as a PWSTR variant of its counted length so take checks it lies in host
// memory and frees it like any returned text. The name is returned even when answered is false. A
// text take refused comes back as an empty string, not as nullopt.
std::optional<std::string> Component::registerExtensionAs(bool& answered)
{
    WCHAR_T* name = nullptr;
    answered = abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::RegisterExtensionAs, &name);
    if (name == nullptr) {
        return std::nullopt;
    }
    tVariant text{};
    text.wstr.pwstrVal = name;
    text.wstr.wstrLen = static_cast<uint32_t>(std::char_traits<char16_t>::length(name));
    text.vt = VTYPE_PWSTR;
    const Value value = take(text, "RegisterExtensionAs");
    return value.text;
}

long Component::getNProps()
{
    return abi::callSlot<long>(interfaces_.languageExtender, abi::language_extender::GetNProps);
}

long Component::findProp(std::string_view name)
{
    const std::u16string wide = toUtf16(name);
    return abi::callSlot<long>(interfaces_.languageExtender, abi::language_extender::FindProp, wide.c_str());
}

long Component::getNMethods()
{
    return abi::callSlot<long>(interfaces_.languageExtender, abi::language_extender::GetNMethods);
}

long Component::findMethod(std::u16string_view name)
{
    const std::u16string wide(name);
    return abi::callSlot<long>(interfaces_.languageExtender, abi::language_extender::FindMethod, wide.c_str());
}

long Component::findMethod(std::string_view name) { return findMethod(std::u16string_view(toUtf16(name))); }

// The component gives no length, so units are counted only while the unit and a terminator after
// it still fit the block. A 10-byte block with no zero yields 5 units. take then finds 5
// characters need 12 bytes, reports it and frees the block. A block of size 0 is not host memory
// and is reported without being freed.
std::optional<std::string> Component::getMethodName(long number, long alias)
{
    auto* name = abi::callSlot<const WCHAR_T*>(interfaces_.languageExtender, abi::language_extender::GetMethodName,
                                                number, alias);
    if (name == nullptr) {
        return std::nullopt;
    }
    // The host reads the name up to its zero and frees the block.
    tVariant text{};
    text.wstr.pwstrVal = const_cast<WCHAR_T*>(name);
    text.wstr.wstrLen = 0;
    const std::size_t size = memory_.blockSize(name);
    if (size == 0) {
        problems_.push_back("GetMethodName answered memory the host did not allocate");
        return std::nullopt;
    }
    std::size_t length = 0;
    while (length * 2 + 2 <= size && name[length] != 0) {
        ++length;
    }
    text.wstr.wstrLen = static_cast<uint32_t>(length);
    text.vt = VTYPE_PWSTR;
    return take(text, "GetMethodName").text;
}

long Component::getNParams(long number)
{
    return abi::callSlot<long>(interfaces_.languageExtender, abi::language_extender::GetNParams, number);
}

bool Component::hasReturnValue(long number)
{
    return abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::HasRetVal, number);
}

bool Component::getParamDefValue(long method, long param, tVariant* value)
{
    return abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::GetParamDefValue, method, param,
                               value);
}

bool Component::getPropVal(long number, tVariant* value)
{
    return abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::GetPropVal, number, value);
}

bool Component::callAsProc(long number, tVariant* params, long count)
{
    return abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::CallAsProc, number, params,
                               count);
}

bool Component::callAsFunc(long number, tVariant* result, tVariant* params, long count)
{
    return abi::callSlot<bool>(interfaces_.languageExtender, abi::language_extender::CallAsFunc, number, result,
                               params, count);
}

void Component::setLocale(std::u16string_view locale)
{
    const std::u16string wide(locale);
    abi::callSlot<void>(interfaces_.locale, abi::locale::SetLocale, wide.c_str());
}

void Component::setLocale(std::string_view locale) { setLocale(std::u16string_view(toUtf16(locale))); }

// The type code is copied before the switch so Other keeps it. Kind is set even when a text fails
// its checks, leaving text empty.
Value Component::take(tVariant& variant, const std::string& what)
{
    Value value;
    value.type = variant.vt;
    switch (variant.vt) {
    case VTYPE_EMPTY:
        break;
    case VTYPE_I4:
        value.kind = Value::Kind::I4;
        value.i4 = variant.lVal;
        break;
    case VTYPE_R8:
        value.kind = Value::Kind::R8;
        value.r8 = variant.dblVal;
        break;
    case VTYPE_BOOL:
        value.kind = Value::Kind::Bool;
        // Any nonzero byte still reads as true; bytes above 1 are only reported.
        if (variant.ui8Val > 1) {
            problems_.push_back(what + ": BOOL byte " + std::to_string(variant.ui8Val));
        }
        value.flag = variant.ui8Val != 0;
        break;
    case VTYPE_PWSTR: {
        value.kind = Value::Kind::Text;
        WCHAR_T* text = variant.wstr.pwstrVal;
        const std::size_t length = variant.wstr.wstrLen;
        if (text == nullptr) {
            problems_.push_back(what + ": PWSTR without memory");
            break;
        }
        const std::size_t size = memory_.blockSize(text);
        if (size == 0) {
            problems_.push_back(what + ": PWSTR in memory the host did not allocate");
            break;
        }
        // The block must hold the characters and a terminator: a length of 3 needs at least 8
        // bytes. A shorter block is freed without reading, since reading would leave it.
        if (size < (length + 1) * sizeof(WCHAR_T)) {
            problems_.push_back(what + ": PWSTR of " + std::to_string(length) + " characters in a block of " +
                                std::to_string(size) + " bytes");
            memory_.release(text);
            break;
        }
        // A missing terminator is reported but the counted characters are still read.
        if (text[length] != 0) {
            problems_.push_back(what + ": PWSTR without its terminating zero");
        }
        const std::optional<std::string> utf8 = toUtf8({text, length});
        if (!utf8) {
            problems_.push_back(what + ": PWSTR that is no valid UTF-16");
        } else {
            value.text = *utf8;
        }
        // The pointer is cleared after freeing so a second take of the same variant finds no
        // memory instead of freeing twice.
        memory_.release(text);
        variant.wstr.pwstrVal = nullptr;
        break;
    }
    default:
        value.kind = Value::Kind::Other;
        break;
    }
    return value;
}

CallOutcome Component::call(std::string_view name, const std::vector<Value>& params)
{
    const long number = findMethod(name);
    if (number < 0) {
        return {};
    }
    return call(number, params);
}

// texts is sized before any pointer is taken, so filling one entry never moves another's buffer
// while the component reads them.
CallOutcome Component::call(long number, const std::vector<Value>& params)
{
    // Input texts live in the host's own storage, as the platform's do.
    std::vector<std::u16string> texts(params.size());
    std::vector<tVariant> variants(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        tVariant& variant = variants[i];
        // Zeroing the whole variant, padding included, lets the byte comparisons after the call
        // detect any change.
        std::memset(&variant, 0, sizeof variant);
        const Value& value = params[i];
        switch (value.kind) {
        case Value::Kind::Empty:
        case Value::Kind::Other:
            variant.vt = value.type;
            break;
        case Value::Kind::I4:
            variant.lVal = value.i4;
            variant.vt = VTYPE_I4;
            break;
        case Value::Kind::R8:
            variant.dblVal = value.r8;
            variant.vt = VTYPE_R8;
            break;
        case Value::Kind::Bool:
            variant.bVal = value.flag;
            variant.vt = VTYPE_BOOL;
            break;
        case Value::Kind::Text:
            texts[i] = value.units.empty() ? toUtf16(value.text) : value.units;
            variant.wstr.pwstrVal = texts[i].data();
            variant.wstr.wstrLen = static_cast<uint32_t>(texts[i].size());
            variant.vt = VTYPE_PWSTR;
            break;
        }
    }
    // A copy of every variant as passed, to tell outputs from inputs the component altered.
    const std::vector<tVariant> before = variants;
    tVariant result;
    std::memset(&result, 0, sizeof result);

    CallOutcome outcome;
    outcome.performed = callAsFunc(number, &result, variants.empty() ? nullptr : variants.data(),
                                   static_cast<long>(variants.size()));
    const std::string method = "method " + std::to_string(number);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        tVariant& variant = variants[i];
        // A text input whose pointer is unchanged is still the harness's own buffer and is
        // returned as given. Any other byte change is reported. If the component replaced the
        // pointer, the variant goes through take, which checks and frees the new block.
        const bool mine = variant.vt == VTYPE_PWSTR && variant.wstr.pwstrVal == before[i].wstr.pwstrVal &&
                          params[i].kind == Value::Kind::Text;
        if (mine) {
            // An input text: still the host's own, not to be freed here.
            outcome.params.push_back(params[i]);
            if (std::memcmp(&variant, &before[i], sizeof variant) != 0) {
                problems_.push_back(method + ": input p" + std::to_string(i) + " changed");
            }
            continue;
        }
        // Empty parameters are outputs and may change; a change to any other input is reported
        // before its contents are read.
        if (params[i].kind != Value::Kind::Empty && std::memcmp(&variant, &before[i], sizeof variant) != 0) {
            problems_.push_back(method + ": input p" + std::to_string(i) + " changed");
        }
        outcome.params.push_back(take(variant, method + " p" + std::to_string(i)));
    }
    outcome.result = take(result, method + " result");
    return outcome;
}

// GetLastError is called with one output parameter. The code is the result's i4, which stays 0
// when the result is not I4 or the method is unknown. The text is that output's content.
LastError Component::lastError()
{
    const CallOutcome outcome = call(std::string_view("GetLastError"), {Value::out()});
    LastError error;
    error.code = outcome.result.i4;
    if (!outcome.params.empty()) {
        error.text = outcome.params[0].text;
    }
    return error;
}

} // namespace addinharness
