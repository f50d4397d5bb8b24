#pragma once

// The 1C:Enterprise Native API as this add-in meets it: the host's variant, its
// memory manager, the three interfaces of a component and the library exports.
// Written from the platform's published description of the interface; only the
// parts the add-in uses are declared, with the layouts the platform's own
// builds give them (pinned below for every flavour).

#include <cstddef>
#include <cstdint>
#include <ctime>

#if defined(_WIN32)
#define ADDIN_API __stdcall
#else
#define ADDIN_API
#endif

// The 16-bit character of every host text (UTF-16 code units).
using WCHAR_T = char16_t;
static_assert(sizeof(WCHAR_T) == 2);

// Type codes of a variant. The host knows many more; these are the ones the
// add-in reads or writes, and EMPTY, which an unset variant holds.
using TYPEVAR = uint16_t;
enum VariantType : TYPEVAR {
    VTYPE_EMPTY = 0,
    VTYPE_I4 = 3,
    VTYPE_R8 = 5,
    VTYPE_BOOL = 11,
    VTYPE_PWSTR = 22,
};

// A 16-byte interface identifier, as the variant's union holds one.
struct NativeGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// The host variant: a union of the values, the element count, then the type
// code last. The union also carries the platform's members that the add-in never
// reads (the calendar time and interface members among them), because they fix
// its size, and so the place of the type code, on every platform.
struct tVariant {
    union {
        int8_t i8Val;
        int16_t shortVal;
        int32_t lVal;
        int intVal;
        unsigned int uintVal;
        int64_t llVal;
        uint8_t ui8Val;
        uint16_t ushortVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t errCode;
        long hRes;
        float fltVal;
        double dblVal;
        bool bVal;
        char chVal;
        wchar_t wchVal;
        double date;
        NativeGuid IDVal;
        tVariant* pvarVal;
        struct tm tmVal;
        struct {
            void* pInterfaceVal;
            NativeGuid InterfaceID;
        } iface;
        struct {
            char* pstrVal;
            uint32_t strLen;
        } str;
        struct {
            WCHAR_T* pwstrVal;
            uint32_t wstrLen; // characters, without the terminating zero
        } wstr;
    };
    uint32_t cbElements;
    TYPEVAR vt;
};

// The layout the host lays its variants out with.
#if defined(_WIN64)
static_assert(sizeof(tVariant) == 48 && offsetof(tVariant, vt) == 44 && offsetof(tVariant, cbElements) == 40);
#elif defined(__x86_64__)
static_assert(sizeof(tVariant) == 64 && offsetof(tVariant, vt) == 60 && offsetof(tVariant, cbElements) == 56);
#elif defined(__i386__)
static_assert(sizeof(tVariant) == 52 && offsetof(tVariant, vt) == 48 && offsetof(tVariant, cbElements) == 44);
#else
#error "No known layout of the host variant for this target"
#endif
static_assert(offsetof(tVariant, wstr.pwstrVal) == 0 && offsetof(tVariant, wstr.wstrLen) == sizeof(void*));

// The platform builds its Windows edition with the Microsoft C++ ABI, where a
// virtual destructor takes one slot of the table of virtual functions; the
// Itanium ABI of MinGW (and of the platform's Linux and Android editions) gives it
// two. A MinGW build therefore declares that slot as one ordinary virtual
// function, keeping every later slot where the platform calls it; the destructor
// itself is then not virtual, and objects are deleted by their own type.
#if defined(_WIN32) && !defined(_MSC_VER)
#define QUENOR_NATIVE_API_SINGLE_DESTRUCTOR_SLOT 1
#define QUENOR_NATIVE_API_DESTRUCTOR(Interface)                                                                     \
public:                                                                                                            \
    /* The slot of Microsoft's scalar deleting destructor: destroys the object, */                                 \
    /* and frees it when bit 0 of `flags` is set; answers the object. */                                           \
    virtual void* ADDIN_API destructorSlot(unsigned int flags) = 0;                                                \
                                                                                                                   \
protected:                                                                                                         \
    ~Interface() = default;                                                                                        \
                                                                                                                   \
public:
#else
#define QUENOR_NATIVE_API_DESTRUCTOR(Interface)                                                                     \
public:                                                                                                            \
    virtual ~Interface() = default;
#endif

// The host's allocator: every text the add-in hands over is allocated here, and
// the host frees it.
class IMemoryManager {
    QUENOR_NATIVE_API_DESTRUCTOR(IMemoryManager)
    // Answers whether it allocated; on success *pMemory holds the block.
    virtual bool ADDIN_API AllocMemory(void** pMemory, unsigned long ulCountByte) = 0;
    virtual void ADDIN_API FreeMemory(void** pMemory) = 0;
};

class IInitDoneBase {
    QUENOR_NATIVE_API_DESTRUCTOR(IInitDoneBase)
    virtual bool ADDIN_API Init(void* connection) = 0;
    virtual bool ADDIN_API setMemManager(void* memoryManager) = 0;
    virtual long ADDIN_API GetInfo() = 0;
    virtual void ADDIN_API Done() = 0;
};

class ILanguageExtenderBase {
    QUENOR_NATIVE_API_DESTRUCTOR(ILanguageExtenderBase)
    virtual bool ADDIN_API RegisterExtensionAs(WCHAR_T** extensionName) = 0;
    virtual long ADDIN_API GetNProps() = 0;
    virtual long ADDIN_API FindProp(const WCHAR_T* propName) = 0;
    virtual const WCHAR_T* ADDIN_API GetPropName(long propNum, long propAlias) = 0;
    virtual bool ADDIN_API GetPropVal(const long propNum, tVariant* propVal) = 0;
    virtual bool ADDIN_API SetPropertyValue(const long propNum, tVariant* propVal) = 0;
    virtual bool ADDIN_API IsPropertyReadable(const long propNum) = 0;
    virtual bool ADDIN_API IsPropertyWritable(const long propNum) = 0;
    virtual long ADDIN_API GetNMethods() = 0;
    virtual long ADDIN_API FindMethod(const WCHAR_T* methodName) = 0;
    virtual const WCHAR_T* ADDIN_API GetMethodName(const long methodNum, const long methodAlias) = 0;
    virtual long ADDIN_API GetNParams(const long methodNum) = 0;
    virtual bool ADDIN_API GetParameterDefault(const long methodNum, const long paramNum, tVariant* defaultValue) = 0;
    virtual bool ADDIN_API HasReturnValue(const long methodNum) = 0;
    virtual bool ADDIN_API CallAsProc(const long methodNum, tVariant* params, const long paramCount) = 0;
    virtual bool ADDIN_API CallAsFunc(const long methodNum, tVariant* result, tVariant* params,
                                      const long paramCount) = 0;
};

class LocaleBase {
    QUENOR_NATIVE_API_DESTRUCTOR(LocaleBase)
    virtual void ADDIN_API SetLocale(const WCHAR_T* locale) = 0;
};

// The component as the host holds it; the three bases in this order.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
#if defined(QUENOR_NATIVE_API_SINGLE_DESTRUCTOR_SLOT)
protected:
    ~IComponentBase() = default;
#else
public:
    ~IComponentBase() override = default;
#endif
};

// What the host's interface request hands out: a marker base of the platform's
// service interfaces, which carries no functions of its own.
class IInterface {};

// The services a connection can hand out, by number. The numbers are the mobile
// platform's for Android; the Windows build asks for none.
enum Interfaces {
    eIMsgBox = 0,
    eIPlatformInfo = 1,
    eIAndroidComponentHelper = 2,
};

// The host's connection object, the pointer Init receives. Declared only so that
// its interface request sits in its slot: the add-in calls nothing else of it.
class IAddInDefBase {
    QUENOR_NATIVE_API_DESTRUCTOR(IAddInDefBase)
    virtual bool ADDIN_API AddError(unsigned short code, const WCHAR_T* source, const WCHAR_T* description,
                                    long scode) = 0;
    virtual bool ADDIN_API Read(WCHAR_T* propertyName, tVariant* value, long* errorCode,
                                WCHAR_T** errorDescription) = 0;
    virtual bool ADDIN_API Write(WCHAR_T* propertyName, tVariant* value) = 0;
    virtual bool ADDIN_API RegisterProfileAs(WCHAR_T* profileName) = 0;
    virtual bool ADDIN_API SetEventBufferDepth(long depth) = 0;
    virtual long ADDIN_API GetEventBufferDepth() = 0;
    virtual bool ADDIN_API ExternalEvent(WCHAR_T* source, WCHAR_T* message, WCHAR_T* data) = 0;
    virtual void ADDIN_API CleanEventBuffer() = 0;
    virtual bool ADDIN_API SetStatusLine(WCHAR_T* statusLine) = 0;
    virtual void ADDIN_API ResetStatusLine() = 0;
};

// The connection as the platforms that offer services hand it over: the
// interface request follows the ten operations above. Answers null for a
// service the platform does not have.
class IAddInDefBaseEx : public IAddInDefBase {
#if defined(QUENOR_NATIVE_API_SINGLE_DESTRUCTOR_SLOT)
protected:
    ~IAddInDefBaseEx() = default;
#else
public:
    ~IAddInDefBaseEx() override = default;
#endif

public:
    virtual IInterface* ADDIN_API GetInterface(Interfaces service) = 0;
};

// Where each interface's own functions start in its table, on the platform this
// build is for: after the one or two slots of the destructor.
#if defined(_WIN32)
inline constexpr std::size_t nativeApiDestructorSlots = 1;
#else
inline constexpr std::size_t nativeApiDestructorSlots = 2;
#endif

// The library exports, found by the host under these names.
extern "C" {
typedef const WCHAR_T* (*GetClassNamesFunction)();
typedef long (*GetClassObjectFunction)(const WCHAR_T* className, IComponentBase** component);
typedef long (*DestroyObjectFunction)(IComponentBase** component);
}

// The mobile platform's capability levels, exchanged through the export
// SetPlatformCapabilities: the platform names its own, the add-in answers the
// level it works at.
enum AppCapabilities : int {
    eAppCapabilitiesInvalid = -1,
    eAppCapabilities1 = 1,
};
extern "C" {
typedef AppCapabilities (*SetPlatformCapabilitiesFunction)(const AppCapabilities capabilities);
}
