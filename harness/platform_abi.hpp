#pragma once

// How the 1C platform calls a component, written from the platform's published
// interface and the C++ ABI it is built with rather than from the add-in's own
// declarations: each interface is reached through its own table of virtual
// functions, slot by slot. A component whose tables are laid out otherwise (a
// destructor slot too many, say) fails here as it would fail in the platform.

#include <cstddef>

#include "addin/component/native_api.hpp"

namespace addinharness::abi {

// Slots of a virtual destructor at the head of each table: one under the
// Microsoft ABI of the Windows platform, two under the Itanium ABI of the Linux
// and Android platforms.
#if defined(_WIN32)
inline constexpr std::size_t destructorSlots = 1;
#else
inline constexpr std::size_t destructorSlots = 2;
#endif

namespace init_done {
inline constexpr std::size_t Init = destructorSlots;
inline constexpr std::size_t setMemManager = destructorSlots + 1;
inline constexpr std::size_t GetInfo = destructorSlots + 2;
inline constexpr std::size_t Done = destructorSlots + 3;
} // namespace init_done

namespace language_extender {
inline constexpr std::size_t RegisterExtensionAs = destructorSlots;
inline constexpr std::size_t GetNProps = destructorSlots + 1;
inline constexpr std::size_t FindProp = destructorSlots + 2;
inline constexpr std::size_t GetPropName = destructorSlots + 3;
inline constexpr std::size_t GetPropVal = destructorSlots + 4;
inline constexpr std::size_t SetPropVal = destructorSlots + 5;
inline constexpr std::size_t IsPropReadable = destructorSlots + 6;
inline constexpr std::size_t IsPropWritable = destructorSlots + 7;
inline constexpr std::size_t GetNMethods = destructorSlots + 8;
inline constexpr std::size_t FindMethod = destructorSlots + 9;
inline constexpr std::size_t GetMethodName = destructorSlots + 10;
inline constexpr std::size_t GetNParams = destructorSlots + 11;
inline constexpr std::size_t GetParamDefValue = destructorSlots + 12;
inline constexpr std::size_t HasRetVal = destructorSlots + 13;
inline constexpr std::size_t CallAsProc = destructorSlots + 14;
inline constexpr std::size_t CallAsFunc = destructorSlots + 15;
} // namespace language_extender

namespace locale {
inline constexpr std::size_t SetLocale = destructorSlots;
} // namespace locale

namespace memory_manager {
inline constexpr std::size_t AllocMemory = destructorSlots;
inline constexpr std::size_t FreeMemory = destructorSlots + 1;
inline constexpr std::size_t slotCount = destructorSlots + 2;
} // namespace memory_manager

// The host's connection object as the platforms that offer services lay it out
// (IAddInDefBaseEx): after the destructor the ten operations of the base
// connection (AddError, Read, Write, RegisterProfileAs, SetEventBufferDepth,
// GetEventBufferDepth, ExternalEvent, CleanEventBuffer, SetStatusLine,
// ResetStatusLine), then the interface request, which takes a service number.
namespace connection {
inline constexpr std::size_t GetInterface = destructorSlots + 10;
inline constexpr std::size_t slotCount = destructorSlots + 11;
// The mobile platform's number of its Android component helper.
inline constexpr int androidComponentHelper = 2;
} // namespace connection

// The Android component helper the connection hands out: a table without a
// destructor, the activity first, then the class lookup by UTF-16 name.
namespace android_component_helper {
inline constexpr std::size_t GetActivity = 0;
inline constexpr std::size_t FindClass = 1;
inline constexpr std::size_t slotCount = 2;
} // namespace android_component_helper

// The component's three interfaces: the host converts its IComponentBase
// pointer to each base, which sit one table pointer after another.
struct ComponentInterfaces {
    void* initDone;
    void* languageExtender;
    void* locale;
};

inline ComponentInterfaces interfacesOf(void* component)
{
    auto* base = static_cast<char*>(component);
    return {base, base + sizeof(void*), base + 2 * sizeof(void*)};
}

// Calls slot `slot` of the table of `object`. A member function called through
// the table receives the object first, then its parameters, on every platform
// the add-in is built for (x86-64 System V and Windows, 32-bit x86 cdecl).
template <class Result, class... Args>
Result callSlot(void* object, std::size_t slot, Args... args)
{
    using Function = Result (*)(void*, Args...);
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Function>(table[slot])(object, args...);
}

} // namespace addinharness::abi
