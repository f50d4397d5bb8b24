#pragma once

// One component object as the platform drives it: created through the
// library's exports, given the host's memory manager and connection, called
// through its interfaces, destroyed at the end. Every text it hands back is
// checked (host memory of the right size, zero-terminated, valid UTF-16),
// read and freed as the host frees it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/library.hpp"
#include "harness/memory_manager.hpp"

namespace addinharness {

// A host value: what a variant holds, in the harness's terms.
struct Value {
    enum class Kind { Empty, I4, R8, Bool, Text, Other };

    Kind kind = Kind::Empty;
    int32_t i4 = 0;
    double r8 = 0;
    bool flag = false;
    std::string text;  // UTF-8
    // A text given as raw 16-bit units, malformed ones included; passed
    // instead of `text` when not empty.
    std::u16string units;
    TYPEVAR type = VTYPE_EMPTY;  // the type code, also for Other

    static Value empty() { return {}; }
    static Value integer(int32_t v) { Value x; x.kind = Kind::I4; x.i4 = v; x.type = VTYPE_I4; return x; }
    static Value real(double v) { Value x; x.kind = Kind::R8; x.r8 = v; x.type = VTYPE_R8; return x; }
    static Value boolean(bool v) { Value x; x.kind = Kind::Bool; x.flag = v; x.type = VTYPE_BOOL; return x; }
    static Value string(std::string v) { Value x; x.kind = Kind::Text; x.text = std::move(v); x.type = VTYPE_PWSTR; return x; }
    static Value utf16(std::u16string v) { Value x; x.kind = Kind::Text; x.units = std::move(v); x.type = VTYPE_PWSTR; return x; }
    // An output parameter: the host passes it empty.
    static Value out() { return {}; }

    bool isTrue() const { return kind == Kind::Bool && flag; }
    bool isFalse() const { return kind == Kind::Bool && !flag; }
    // "BOOL true", "I4 4001", "PWSTR '...'", "EMPTY".
    std::string describe() const;
};

struct CallOutcome {
    // CallAsFunc's own answer: false when the component refused the call.
    bool performed = false;
    Value result;
    std::vector<Value> params;
};

struct LastError {
    int32_t code = 0;
    std::string text;
};

struct ComponentOptions {
    bool setMemoryManager = true;
    bool init = true;
    // SetLocale before anything else, when given.
    std::optional<std::string> locale;
};

// The 1C mobile platform's Android component helper, as the connection hands it
// out in the android flavour: the application's activity and its classes by
// UTF-16 name. The harness has no Java VM of its own, so both answer null
// unless a test that runs one gives them something real.
struct AndroidServices {
    void* activity = nullptr;                               // a jobject
    std::function<void*(const char16_t* name)> findClass;   // a jclass, or null
};

// The host's connection object. The add-in keeps it; in the android flavour it
// asks it for the Android component helper at Init, and calls nothing else of
// it on any platform: every other slot of its table notes a call.
class HostConnection {
public:
    HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    void* hostInterface() { return &face_; }
    // Calls the add-in should not have made: any slot but the request for the
    // Android component helper (android flavour only), or a request for
    // another service.
    std::size_t calls() const;

    // The Android component helper (android flavour).
    void setAndroid(AndroidServices services) { android_ = std::move(services); }
    // Whether the request hands the helper out; when not it answers null, as a
    // platform without the service does.
    void offerAndroidHelper(bool offered) { androidOffered_ = offered; }
    // The helper's address, as the request hands it out.
    void* androidHelper() { return &helperFace_; }
    std::size_t androidHelperRequests() const { return androidHelperRequests_; }
    std::size_t activityRequests() const { return activityRequests_; }
    // The class names asked for, as the helper received them.
    const std::vector<std::u16string>& classesAsked() const { return classesAsked_; }

private:
    struct Face {
        const void* const* table;
        HostConnection* owner;
    };
    static long called(void* self);
    static void* getInterface(void* self, int service);
    static void* getActivity(void* self);
    static void* findClass(void* self, const WCHAR_T* name);

    Face face_;
    Face helperFace_;
    std::size_t calls_ = 0;
    AndroidServices android_;
    bool androidOffered_ = true;
    std::size_t androidHelperRequests_ = 0;
    std::size_t activityRequests_ = 0;
    std::vector<std::u16string> classesAsked_;
};

class Component {
public:
    // Throws std::runtime_error when GetClassObject creates nothing.
    Component(const AddinLibrary& library, TrackingMemoryManager& memory, HostConnection& connection,
              const ComponentOptions& options = {});
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    IComponentBase* raw() const { return component_; }
    // Destroys the object now (the destructor does it otherwise); answers DestroyObject's result.
    long destroy();

    // The interfaces, slot by slot.
    bool init(void* connection);
    bool setMemManager(void* memory);
    long getInfo();
    void done();
    // The registered name, or empty when the component answered false.
    std::optional<std::string> registerExtensionAs(bool& answered);
    long getNProps();
    long findProp(std::string_view name);
    long getNMethods();
    long findMethod(std::u16string_view name);
    long findMethod(std::string_view name);
    std::optional<std::string> getMethodName(long number, long alias);
    long getNParams(long number);
    bool hasReturnValue(long number);
    bool getParamDefValue(long method, long param, tVariant* value);
    bool getPropVal(long number, tVariant* value);
    bool callAsProc(long number, tVariant* params, long count);
    bool callAsFunc(long number, tVariant* result, tVariant* params, long count);
    void setLocale(std::u16string_view locale);
    void setLocale(std::string_view locale);

    // Calls a method by English or Russian name with the given values (outputs
    // passed as empty values), checks and frees every text it hands back.
    // An unknown name answers an outcome that was not performed.
    CallOutcome call(std::string_view name, const std::vector<Value>& params);
    CallOutcome call(long number, const std::vector<Value>& params);
    LastError lastError();

    // What went wrong at the boundary so far: texts outside host memory, not
    // terminated, malformed, inputs changed, the connection called.
    const std::vector<std::string>& problems() const { return problems_; }

    // Reads a variant the component filled, checking and freeing its text.
    Value take(tVariant& variant, const std::string& what);

private:
    const AddinLibrary& library_;
    TrackingMemoryManager& memory_;
    IComponentBase* component_ = nullptr;
    abi::ComponentInterfaces interfaces_{};
    std::vector<std::string> problems_;
};

} // namespace addinharness
