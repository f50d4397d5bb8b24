// The component object and its method table, as the platform reaches them:
// the library's exports, the host's interfaces slot by slot, every method by
// its English and its Russian name, refusals, errors and their texts, and the
// host memory every text comes back in.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/addin/component/harness_fixture.hpp"

namespace componenttest {
namespace {

struct MethodRow {
    long number;
    const char* english;
    const char* russian;
    const char* directions;
};

// The equipment standard's methods, as the integrator's configuration calls them.
const MethodRow methods[] = {
    {0, "GetInterfaceRevision", "ПолучитьРевизиюИнтерфейса", ""},
    {1, "GetDescription", "ПолучитьОписание", "O"},
    {2, "GetLastError", "ПолучитьОшибку", "O"},
    {3, "GetParameters", "ПолучитьПараметры", "O"},
    {4, "SetParameter", "УстановитьПараметр", "II"},
    {5, "Open", "Подключить", "O"},
    {6, "Close", "Отключить", "I"},
    {7, "DeviceTest", "ТестУстройства", "OO"},
    {8, "GetAdditionalActions", "ПолучитьДополнительныеДействия", "O"},
    {9, "DoAdditionalAction", "ВыполнитьДополнительноеДействие", "I"},
    {10, "GetLocalizationPattern", "ПолучитьШаблонЛокализации", "O"},
    {11, "SetLocalization", "УстановитьЛокализацию", "II"},
    {12, "GetDataKKT", "ПолучитьПараметрыККТ", "IO"},
    {13, "OperationFN", "ОперацияФН", "III"},
    {14, "OpenShift", "ОткрытьСмену", "IIO"},
    {15, "CloseShift", "ЗакрытьСмену", "IIO"},
    {16, "ProcessCheck", "СформироватьЧек", "IIIO"},
    {17, "ProcessCorrectionCheck", "СформироватьЧекКоррекции", "IIIO"},
    {18, "PrintTextDocument", "НапечататьТекстовыйДокумент", "II"},
    {19, "CashInOutcome", "НапечататьЧекВнесенияВыемки", "III"},
    {20, "PrintXReport", "НапечататьОтчетБезГашения", "II"},
    {21, "PrintCheckCopy", "НапечататьКопиюЧека", "II"},
    {22, "GetCurrentStatus", "ПолучитьТекущееСостояние", "IIO"},
    {23, "ReportCurrentStatusOfSettlements", "ОтчетОТекущемСостоянииРасчетов", "IIO"},
    {24, "OpenCashDrawer", "ОткрытьДенежныйЯщик", "I"},
    {25, "GetLineLength", "ПолучитьШиринуСтроки", "IO"},
    {26, "OpenSessionRegistrationKM", "ОткрытьСессиюРегистрацииКМ", "I"},
    {27, "CloseSessionRegistrationKM", "ЗакрытьСессиюРегистрацииКМ", "I"},
    {28, "RequestKM", "ЗапросКМ", "IIO"},
    {29, "GetProcessingKMResult", "ПолучитьРезультатыЗапросаКМ", "IOO"},
    {30, "ConfirmKM", "ПодтвердитьКМ", "III"},
    {31, "OrletDeviceIOControl", "ОрлетУправлятьУстройством", "IIO"},
};

TEST(Exports, NameTheOneClassAndCreateOnlyIntoAnEmptyPointer)
{
    auto& lib = library();
    // The exported name list holds exactly the one class name, compared as a whole UTF-16 string.
    const WCHAR_T* names = lib.getClassNames();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(std::u16string(names), u"vtm_quenor_V1");

    // A pointer that already holds something is left alone, and so is nothing.
    auto* occupied = reinterpret_cast<IComponentBase*>(&lib);
    EXPECT_EQ(lib.getClassObject(u"vtm_quenor_V1", &occupied), 0);
    EXPECT_EQ(occupied, reinterpret_cast<IComponentBase*>(&lib));
    EXPECT_EQ(lib.getClassObject(u"vtm_quenor_V1", nullptr), 0);

    IComponentBase* created = nullptr;
    // Even with no class name given, an empty pointer gets an object and a non-zero answer.
    EXPECT_NE(lib.getClassObject(nullptr, &created), 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(lib.destroyObject(&created), 0);
    EXPECT_EQ(created, nullptr);
    // Once the pointer is null, destroying again answers -1, and so does passing no pointer at
    // all.
    EXPECT_EQ(lib.destroyObject(&created), -1);
    EXPECT_EQ(lib.destroyObject(nullptr), -1);
}

TEST_F(ComponentTest, InterfacesAnswerThroughThePlatformsSlots)
{
    Component& c = make();
    EXPECT_EQ(c.getInfo(), 2000);
    // 32 is the number of rows in methods; every entry is a function, so callAsProc is refused
    // even for method 0.
    EXPECT_EQ(c.getNMethods(), 32);
    EXPECT_EQ(c.getNProps(), 0);
    EXPECT_EQ(c.findProp("ShiftNumber"), -1);
    EXPECT_FALSE(c.callAsProc(0, nullptr, 0));

    tVariant untouched;
    // The 0x5A filling makes any write visible: the memcmp below shows neither refused getter
    // touched the variant.
    std::memset(&untouched, 0x5A, sizeof untouched);
    tVariant value = untouched;
    EXPECT_FALSE(c.getParamDefValue(4, 1, &value));
    EXPECT_FALSE(c.getPropVal(0, &value));
    EXPECT_EQ(std::memcmp(&value, &untouched, sizeof value), 0);
    c.done();
    EXPECT_EQ(c.getInfo(), 2000);
}

TEST_F(ComponentTest, InitAndMemoryManagerAnswerWhetherTheyGotAnObject)
{
    Component& c = make(options(false, false));
    // Each setter answers by whether it received a non-null interface. The memory manager must be
    // in place before init so that texts can be handed back.
    EXPECT_FALSE(c.setMemManager(nullptr));
    EXPECT_TRUE(c.setMemManager(memory.hostInterface()));
    // A facade is made even without a connection.
    EXPECT_FALSE(c.init(nullptr));
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(5000)}).result.isTrue());
    EXPECT_TRUE(c.init(connection.hostInterface()));
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(5000)}).result.isTrue());
}

#if defined(QUENOR_ANDROID)
// A pointer as the log lines print it.
std::string pointerText(const void* pointer)
{
    // Sized for "0x", two hex digits per pointer byte and the terminator: with 8-byte pointers, 2
    // + 16 + 1 = 19 characters.
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// No Java VM runs in this process: the bridge can hand nothing to Java, yet Init
// asks the host for its helper and the activity each time, and answers as ever.
TEST_F(ComponentTest, InitTakesTheActivityFromTheHostsAndroidComponentHelper)
{
    // Only the address of activity matters; the fake helper hands it back and the log lines print
    // it.
    int activity = 0;
    connection.setAndroid({&activity, nullptr});
    Component& c = make(options(true, false));
    const std::size_t logBefore = logText().size();
    EXPECT_TRUE(c.init(connection.hostInterface()));
    EXPECT_EQ(connection.androidHelperRequests(), 1u);
    EXPECT_EQ(connection.activityRequests(), 1u);
    const std::string log = logText().substr(logBefore);
    const std::string expected[] = {
        "IAndroidComponentHelper=" + pointerText(connection.androidHelper()) + ")",
        "AndroidActivity from IAndroidComponentHelper =" + pointerText(&activity) + ")",
        "Initialized application context from activity " + pointerText(&activity),
    };
    // at carries over between searches, so each line must appear after the previous one. Once one
    // search misses, at becomes npos and every later search also fails.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << " in order, in\n" << log;
    }

    // A second Init asks the host again for both the helper and the activity, so both counts reach
    // 2.
    EXPECT_TRUE(c.init(connection.hostInterface()));
    EXPECT_EQ(connection.androidHelperRequests(), 2u);
    EXPECT_EQ(connection.activityRequests(), 2u);
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(5000)}).result.isTrue());
}

TEST_F(ComponentTest, InitWithoutAnAndroidComponentHelperSkipsTheAndroidSteps)
{
    // With no helper offered, Init asks for it once, logs a null pointer and never asks for an
    // activity.
    connection.offerAndroidHelper(false);
    Component& c = make(options(true, false));
    const std::size_t logBefore = logText().size();
    EXPECT_TRUE(c.init(connection.hostInterface()));
    EXPECT_EQ(connection.androidHelperRequests(), 1u);
    EXPECT_EQ(connection.activityRequests(), 0u);
    const std::string log = logText().substr(logBefore);
    EXPECT_NE(log.find("IAndroidComponentHelper=0x0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("AndroidActivity"), std::string::npos) << log;
    // Without a connection there is nobody to ask.
    EXPECT_FALSE(c.init(nullptr));
    // The count stays at 1: Init without a connection asks nothing.
    EXPECT_EQ(connection.androidHelperRequests(), 1u);
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(5000)}).result.isTrue());
}
#endif

TEST_F(ComponentTest, RegistersItsExtensionInHostMemoryOfTheExactSize)
{
    Component& c = make();
    std::vector<std::size_t> sizes;
    // The hook records every allocation size made from here on, so sizes lists exactly what
    // registration asked for.
    memory.setAllocationHook([&](std::size_t bytes) { sizes.push_back(bytes); });
    bool answered = false;
    EXPECT_EQ(c.registerExtensionAs(answered), "vtm_quenor_V1");
    EXPECT_TRUE(answered);
    // The name has 13 characters plus a terminator, which is 14 UTF-16 units of 2 bytes each: 28
    // bytes in a single block.
    EXPECT_EQ(sizes, std::vector<std::size_t>{28});
}

TEST_F(ComponentTest, RegisterExtensionAsAnswersFalseWithoutTheName)
{
    // Built without a memory manager, the component has nowhere to put the name, so it answers
    // false.
    Component& c = make(options(false, true));
    bool answered = true;
    EXPECT_EQ(c.registerExtensionAs(answered), std::nullopt);
    EXPECT_FALSE(answered);

    c.setMemManager(memory.hostInterface());
    // refuseAllocation turns down only the next allocation, as the successful retry right after
    // shows.
    memory.refuseAllocation();
    answered = true;
    EXPECT_EQ(c.registerExtensionAs(answered), std::nullopt);
    EXPECT_FALSE(answered) << "a name the host never got is no registration";
    EXPECT_EQ(c.registerExtensionAs(answered), "vtm_quenor_V1");
    EXPECT_TRUE(answered);
}

TEST_F(ComponentTest, EveryMethodByEitherNameWithItsParameterCount)
{
    Component& c = make();
    // Keeps this table and the component's method count in step before every row is checked.
    ASSERT_EQ(std::size(methods), 32u);
    for (const MethodRow& m : methods) {
        SCOPED_TRACE(m.english);
        EXPECT_EQ(c.findMethod(std::string_view(m.english)), m.number);
        EXPECT_EQ(c.findMethod(std::string_view(m.russian)), m.number);
        // Language index 0 gives the English name and 1 the Russian one.
        EXPECT_EQ(c.getMethodName(m.number, 0), m.english);
        EXPECT_EQ(c.getMethodName(m.number, 1), m.russian);
        EXPECT_EQ(c.getNParams(m.number), static_cast<long>(std::strlen(m.directions)));
        EXPECT_TRUE(c.hasReturnValue(m.number));
    }
}

TEST_F(ComponentTest, NamesAreExactAndNumbersBounded)
{
    Component& c = make();
    // Lookup is exact: a different case, a trailing space or an empty name all give -1.
    EXPECT_EQ(c.findMethod(std::string_view("processcheck")), -1);
    EXPECT_EQ(c.findMethod(std::string_view("ProcessCheck ")), -1);
    EXPECT_EQ(c.findMethod(std::string_view("")), -1);
    EXPECT_EQ(c.getNParams(16), 4);
    EXPECT_EQ(c.getNParams(0), 0);
    // A number outside 0 to 31 reports 0 parameters rather than failing.
    EXPECT_EQ(c.getNParams(40), 0);
    EXPECT_EQ(c.getNParams(-1), 0);
    EXPECT_EQ(c.getMethodName(5, 1), "Подключить");
    // There are only two languages, so index 2 has no name; method 32 or -1 has none in any
    // language.
    EXPECT_EQ(c.getMethodName(5, 2), std::nullopt);
    EXPECT_EQ(c.getMethodName(32, 0), std::nullopt);
    EXPECT_EQ(c.getMethodName(-1, 0), std::nullopt);
    EXPECT_FALSE(c.hasReturnValue(32));
    EXPECT_FALSE(c.hasReturnValue(-1));

    memory.refuseAllocation();
    // With the host refusing the block, the name cannot be handed over. The next call gets its
    // block and succeeds.
    EXPECT_EQ(c.getMethodName(5, 0), std::nullopt);
    EXPECT_EQ(c.getMethodName(5, 0), "Open");
}

TEST_F(ComponentTest, RefusedCallsTouchNothingAndKeepTheLastError)
{
    Component& c = make();
    // Leaves error 4 stored, so the end of the test can show that no refusal overwrote it.
    failWithBadDeviceId();

    tVariant marker;
    std::memset(&marker, 0, sizeof marker);
    marker.lVal = 77;
    marker.vt = VTYPE_I4;
    // Five entries cover the longest parameter list ("IIIO", 4) plus one, so count + 1 always fits
    // in the array.
    std::array<tVariant, 5> params{};
    for (const MethodRow& m : methods) {
        SCOPED_TRACE(m.english);
        const long count = static_cast<long>(std::strlen(m.directions));
        // Tries one parameter too many and one too few. For GetInterfaceRevision (count 0) the -1
        // is skipped and only 1 is tried; for ProcessCheck (count 4) the test tries 5 and 3.
        for (const long wrong : {count + 1, count - 1}) {
            if (wrong < 0) {
                continue;
            }
            tVariant result = marker;
            params.fill(marker);
            // Every refusal must leave the result and all five parameters byte-for-byte as the
            // marker, an I4 of 77.
            EXPECT_FALSE(c.callAsFunc(m.number, &result, params.data(), wrong));
            EXPECT_EQ(std::memcmp(&result, &marker, sizeof result), 0);
            for (const tVariant& p : params) {
                EXPECT_EQ(std::memcmp(&p, &marker, sizeof p), 0);
            }
        }
        if (count > 0) {
            tVariant result = marker;
            // A method that takes parameters is refused when the array is null, even with the
            // right count.
            EXPECT_FALSE(c.callAsFunc(m.number, &result, nullptr, count));
            EXPECT_EQ(std::memcmp(&result, &marker, sizeof result), 0);
        }
        params.fill(marker);
        // A null result pointer is refused even when the count is right.
        EXPECT_FALSE(c.callAsFunc(m.number, nullptr, params.data(), count));
    }
    tVariant result = marker;
    // 32 and -1 lie outside the method numbers 0 to 31.
    EXPECT_FALSE(c.callAsFunc(32, &result, nullptr, 0));
    EXPECT_FALSE(c.callAsFunc(-1, &result, nullptr, 0));
    EXPECT_EQ(std::memcmp(&result, &marker, sizeof result), 0);

    // The stored error is still the 4 from failWithBadDeviceId: refusals are only logged, never
    // stored as errors.
    const LastError error = c.lastError();
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(error.text, "Неверный идентификатор устройства");
    EXPECT_TRUE(logHas("CallAsFunc(lMethodNum=16) [СформироватьЧек] wrong parameters(expected 4, actual 3)"));
    EXPECT_TRUE(logHas("CallAsFunc(lMethodNum=32) method not found"));
}

// One failing call per error code that needs no device, with the texts the
// host reads in each language.
struct ErrorCase {
    const char* name;
    const char* method;
    std::vector<Value> params;
    int32_t code;
    const char* russian;
    const char* english;
};

// The list is rebuilt on each call. out stands for an output parameter the call fills in. Code 10
// names the offending attribute in its text. Code 11 appends the lower layer's own message after a
// colon.
std::vector<ErrorCase> errorCases()
{
    const Value out = Value::out();
    return {
        {"WrongVariantType", "Close", {Value::integer(1)}, 1, "Неверный параметер", "Incorrect command parameters"},
        {"UnknownSetting", "SetParameter", {Value::string("Colour"), Value::string("red")}, 3,
         "Неверное имя параметра", "Invalid parameter"},
        {"NoSuchDevice", "Close", {Value::string("99")}, 4, "Неверный идентификатор устройства",
         "Invalid device ID"},
        {"BadXml", "RequestKM", {Value::string("1"), Value::string("<RequestKM"), out}, 5, "Ошибка разбора xml",
         "Xml parse error"},
        {"NotSupported", "GetLocalizationPattern", {out}, 9, "Метод не поддерживается", "Method is not supported"},
        {"BadAttribute", "RequestKM",
         {Value::string("1"), Value::string("<RequestKM MarkingCode=\"QU JD\"/>"), out}, 10,
         "Неверное значение атрибута MarkingCode", "Invalid attribute value MarkingCode"},
        {"DeviceIdNotANumber", "Close", {Value::string("abc")}, 10, "Неверное значение атрибута DeviceID",
         "Invalid attribute value DeviceID"},
        // Raised below the add-in: its own text after the table text.
        {"SettingNotANumber", "SetParameter", {Value::string("Timeout"), Value::string("abc")}, 11,
         "Внутренняя ошибка драйвера: invalid stoi argument", "Internal driver error: invalid stoi argument"},
    };
}

TEST_F(ComponentTest, EveryErrorReachesGetLastErrorInBothLanguages)
{
    for (const char* locale : {"ru_RU", "en_US"}) {
        // The first letter only picks the expected column for these two locales; the component
        // applies its own rule, as LocaleNamesThatChooseRussian shows.
        const bool russian = locale[0] == 'r';
        for (const ErrorCase& e : errorCases()) {
            SCOPED_TRACE(std::string(locale) + " " + e.name);
            Component& c = make(withLocale(locale));
            const CallOutcome outcome = c.call(e.method, e.params);
            // performed means the host call went through; the method itself answered false.
            EXPECT_TRUE(outcome.performed);
            EXPECT_TRUE(outcome.result.isFalse());
            const LastError error = c.lastError();
            EXPECT_EQ(error.code, e.code);
            EXPECT_EQ(error.text, russian ? e.russian : e.english);
            // GetLastError itself succeeded.
            const LastError after = c.lastError();
            EXPECT_EQ(after.code, 0);
            EXPECT_EQ(after.text, russian ? "Ошибок нет" : "No errors");
            // Run inside the loop so that each case's component is finished before make builds the
            // next.
            TearDown();
        }
    }
}

TEST_F(ComponentTest, StoredErrorKeepsTheLanguageItWasStoredIn)
{
    Component& c = make();
    failWithBadDeviceId();
    // The text is fixed when the error is stored: switching to English later leaves it in Russian,
    // and only the next failure is stored in English.
    c.setLocale(std::string_view("en"));
    EXPECT_EQ(c.lastError().text, "Неверный идентификатор устройства");
    failWithBadDeviceId();
    EXPECT_EQ(c.lastError().text, "Invalid device ID");
}

TEST_F(ComponentTest, LocaleNamesThatChooseRussian)
{
    struct Case {
        std::u16string locale;
        bool russian;
    };
    // Russian is chosen when the first two units are "ru" in any case. "r" and "" are too short,
    // and a lone surrogate after "ru" does not matter. A lone low surrogate first pushes "ru" out
    // of the first two places.
    const Case cases[] = {
        {u"ru_RU", true}, {u"RU", true}, {u"rU", true}, {u"Ru-ru", true}, {u"r", false}, {u"", false},
        {u"en_US", false}, {u"uk_UA", false}, {u"ru\xD800", true}, {u"\xDC00ru", false},
    };
    for (const Case& test : cases) {
        Component& c = make();
        c.setLocale(std::u16string_view(test.locale));
        failWithBadDeviceId();
        EXPECT_EQ(c.lastError().text, test.russian ? "Неверный идентификатор устройства" : "Invalid device ID")
            << test.locale.size();
        TearDown();
    }
    // No locale at all is no Russian either.
    Component& c = make();
    // Calls the host's locale slot directly with a null pointer, which the Component helpers do
    // not offer.
    abi::callSlot<void>(abi::interfacesOf(c.raw()).locale, abi::locale::SetLocale,
                        static_cast<const WCHAR_T*>(nullptr));
    failWithBadDeviceId();
    EXPECT_EQ(c.lastError().text, "Invalid device ID");
}

TEST_F(ComponentTest, MalformedHostTextsNeverEscapeAsExceptions)
{
    Component& c = make();
    const std::u16string loneSurrogate{u'A', 0xD800};
    EXPECT_EQ(c.findMethod(std::u16string_view(loneSurrogate)), -1);
    // The unpaired surrogate is logged as U+FFFD, whose UTF-8 bytes are EF BF BD, after the "A".
    EXPECT_TRUE(logHas("FindMethod(wsMethodName=A\xEF\xBF\xBD) method not found"));

    tVariant param;
    std::memset(&param, 0, sizeof param);
    std::u16string id{u'7', 0xDC01};
    // param points into id, which outlives the call; wstrLen counts UTF-16 units, 2 here.
    param.wstr.pwstrVal = id.data();
    param.wstr.wstrLen = static_cast<uint32_t>(id.size());
    param.vt = VTYPE_PWSTR;
    tVariant result;
    std::memset(&result, 0, sizeof result);
    // callAsFunc answers true because the call was carried out; the method's own failure shows as
    // the false BOOL result.
    EXPECT_TRUE(c.callAsFunc(6, &result, &param, 1));
    EXPECT_EQ(result.vt, VTYPE_BOOL);
    EXPECT_FALSE(result.bVal);
    EXPECT_TRUE(logHas("param0 [IN] = [PWSTR] '7\xEF\xBF\xBD'"));
    const LastError error = c.lastError();
    EXPECT_EQ(error.code, 1);
    // The error text appends which parameter failed, counted from 0, to the table text for code 1.
    EXPECT_EQ(error.text, "Неверный параметер: param0 не является текстом в кодировке UTF-16");
    EXPECT_TRUE(logHas("variant convert error, PWSTR is no valid UTF-16: "));
}

// A text that is no valid UTF-16 is the caller's bad parameter wherever it
// stands, an XML document included: error 1 naming it, in the component's language.
TEST_F(ComponentTest, MalformedParameterTextsAreTheCallersErrorInItsLanguage)
{
    const std::u16string highAlone{u'<', 0xD801, u'/', u'>'};
    const std::u16string lowAlone{u'1', 0xDC00};
    struct Case {
        const char* locale;
        const char* method;
        std::vector<Value> params;
        const char* text;
    };
    // The bad text sits in different positions and methods. One case is an XML document for
    // ProcessCheck, which still gets code 1 rather than the XML parse error 5.
    const Case cases[] = {
        {"ru_RU", "SetParameter", {Value::string("Timeout"), Value::utf16(lowAlone)},
         "Неверный параметер: param1 не является текстом в кодировке UTF-16"},
        {"en_US", "SetParameter", {Value::utf16(lowAlone), Value::integer(5)},
         "Incorrect command parameters: param0 is no valid UTF-16 text"},
        {"ru_RU", "ProcessCheck", {Value::string("1"), Value::boolean(false), Value::utf16(highAlone), Value::out()},
         "Неверный параметер: param2 не является текстом в кодировке UTF-16"},
        {"en_US", "OpenShift", {Value::string("1"), Value::utf16(highAlone), Value::out()},
         "Incorrect command parameters: param1 is no valid UTF-16 text"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.method) + " " + test.locale);
        Component& c = make(withLocale(test.locale));
        const CallOutcome outcome = c.call(test.method, test.params);
        EXPECT_TRUE(outcome.performed);
        EXPECT_TRUE(outcome.result.isFalse());
        const LastError error = c.lastError();
        EXPECT_EQ(error.code, 1);
        EXPECT_EQ(error.text, test.text);
        TearDown();
    }
}

TEST_F(ComponentTest, LastErrorComesBackInAFreshBlockOfExactlyItsSize)
{
    Component& c = make();
    failWithBadDeviceId();
    std::vector<std::size_t> sizes;
    memory.setAllocationHook([&](std::size_t bytes) { sizes.push_back(bytes); });
    const LastError error = c.lastError();
    EXPECT_EQ(error.text, "Неверный идентификатор устройства");
    // The Russian text is 33 characters. With the terminator that is 34 UTF-16 units of 2 bytes,
    // so one block of 68 bytes.
    EXPECT_EQ(sizes, std::vector<std::size_t>{(33 + 1) * 2});
}

TEST_F(ComponentTest, TextRefusedByTheHostFailsTheCallAndLeavesTheOutputEmpty)
{
    Component& c = make();
    failWithBadDeviceId();
    // Only the block for the error text is refused, so the second lastError below gets its memory.
    memory.refuseAllocation();
    const CallOutcome refused = c.call("GetLastError", {Value::out()});
    EXPECT_TRUE(refused.performed);
    EXPECT_TRUE(refused.result.isFalse());
    ASSERT_EQ(refused.params.size(), 1u);
    // The output stays Empty, and the failed hand-over itself is stored as error 11 with no added
    // detail.
    EXPECT_EQ(refused.params[0].kind, Value::Kind::Empty) << refused.params[0].describe();
    const LastError error = c.lastError();
    EXPECT_EQ(error.code, 11);
    EXPECT_EQ(error.text, "Внутренняя ошибка драйвера");
    // Exactly one allocation was turned down; the later lastError got its block.
    EXPECT_EQ(memory.refusals(), 1u);
}

TEST_F(ComponentTest, WithoutAMemoryManagerNoTextIsHandedOver)
{
    // No memory manager is given, so GetLastError cannot hand over its text.
    Component& c = make(options(false, true));
    failWithBadDeviceId();
    const CallOutcome outcome = c.call("GetLastError", {Value::out()});
    EXPECT_TRUE(outcome.performed);
    EXPECT_TRUE(outcome.result.isFalse());
    EXPECT_EQ(outcome.params[0].kind, Value::Kind::Empty);
    c.setMemManager(memory.hostInterface());
    // The stored error is now 11 from the failed hand-over, not the 4 from failWithBadDeviceId.
    EXPECT_EQ(c.lastError().code, 11);
}

TEST_F(ComponentTest, MethodsBeforeInitFailWithAnError)
{
    // The component is made without Init, so every method below fails until init is called.
    Component& c = make(options(true, false));
    for (const char* method : {"Close", "OpenSessionRegistrationKM"}) {
        const CallOutcome outcome = c.call(method, {Value::string("1")});
        EXPECT_TRUE(outcome.performed) << method;
        EXPECT_TRUE(outcome.result.isFalse()) << method;
        const LastError error = c.lastError();
        EXPECT_EQ(error.code, 11) << method;
        EXPECT_EQ(error.text, "Внутренняя ошибка драйвера: компонента не инициализирована: не вызван Init");
    }
    // The locale switch only affects errors stored afterwards, so the next Close failure reads in
    // English.
    c.setLocale(std::string_view("en_US"));
    EXPECT_TRUE(c.call("Close", {Value::string("1")}).result.isFalse());
    EXPECT_EQ(c.lastError().text, "Internal driver error: the component is not initialised: Init was not called");
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(1)}).result.isFalse());
    EXPECT_TRUE(c.call("Open", {Value::out()}).result.isFalse());
    // Once Init has run, the same SetParameter that was refused now succeeds.
    EXPECT_TRUE(c.init(connection.hostInterface()));
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(1)}).result.isTrue());
}

TEST_F(ComponentTest, SetParameterTakesTextsNumbersAndFlagsButNoFractions)
{
    Component& c = make();
    struct Case {
        const char* name;
        Value value;
        int32_t code;
    };
    // Timeout takes an integer or a numeric text, and AutoOpenShift takes a boolean. A real is the
    // wrong variant type (code 1), a non-numeric text fails its conversion (code 11), and an
    // integer for a flag is an invalid parameter (code 3).
    const Case cases[] = {
        {"Timeout", Value::integer(15000), 0},
        {"Timeout", Value::string("15000"), 0},
        {"AutoOpenShift", Value::boolean(true), 0},
        {"EquipmentType", Value::string("ККТ"), 0},
        {"Timeout", Value::real(15000.0), 1},
        {"Timeout", Value::string("abc"), 11},
        {"AutoOpenShift", Value::integer(1), 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.name) + " " + test.value.describe());
        const CallOutcome outcome = c.call("SetParameter", {Value::string(test.name), test.value});
        EXPECT_EQ(outcome.result.isTrue(), test.code == 0);
        // Each lastError read resets the stored error, so code 0 here means the call itself stored
        // none.
        EXPECT_EQ(c.lastError().code, test.code);
    }
    // A type no setting takes is refused, whatever it is: the host must not
    // believe a value was stored.
    // Nothing at all (0), then the host's other types: small integers, dates,
    // 64-bit integers, binary data, and codes no host uses.
    const TYPEVAR otherTypes[] = {0, 1, 2, 4, 6, 7, 13, 17, 18, 23, 51, 0xFFFF};
    for (const TYPEVAR type : otherTypes) {
        SCOPED_TRACE(type);
        // Kind Other sends the raw type code in the variant; the log prints it in decimal, so
        // 0xFFFF appears as 65535.
        Value other;
        other.kind = Value::Kind::Other;
        other.type = type;
        const CallOutcome outcome = c.call("SetParameter", {Value::string("Timeout"), other});
        EXPECT_TRUE(outcome.result.isFalse());
        EXPECT_EQ(c.lastError().code, 1);
        EXPECT_TRUE(logHas("SetParameter: unknown parameter type [" + std::to_string(type) + "]"));
    }
}

TEST_F(ComponentTest, MethodsThatDoNothingAnswerAsTheStandardWants)
{
    Component& c = make();
    // Both methods answer true whatever they are given, even an empty value and a real.
    EXPECT_TRUE(c.call("OperationFN", {Value::integer(1), Value::empty(), Value::real(2)}).result.isTrue());
    EXPECT_TRUE(c.call("CloseSessionRegistrationKM", {Value::empty()}).result.isTrue());
    const CallOutcome action = c.call("DoAdditionalAction", {Value::string("Anything")});
    // A text action answers false yet stores no error, while a non-text action is a parameter
    // error (code 1).
    EXPECT_TRUE(action.result.isFalse());
    EXPECT_EQ(c.lastError().code, 0);
    EXPECT_TRUE(c.call("DoAdditionalAction", {Value::integer(1)}).result.isFalse());
    EXPECT_EQ(c.lastError().code, 1);
    // The device id of GetProcessingKMResult must be a text.
    EXPECT_TRUE(c.call("GetProcessingKMResult", {Value::integer(1), Value::out(), Value::out()}).result.isFalse());
    EXPECT_EQ(c.lastError().code, 1);
}

TEST_F(ComponentTest, RevisionWithoutAParameterArray)
{
    Component& c = make();
    failWithBadDeviceId();
    tVariant result;
    std::memset(&result, 0, sizeof result);
    // With no parameters a null array is accepted. The successful call clears the stored 4, so the
    // error reads back as 0.
    EXPECT_TRUE(c.callAsFunc(0, &result, nullptr, 0));
    EXPECT_EQ(result.vt, VTYPE_I4);
    EXPECT_EQ(result.lVal, 4001);
    EXPECT_EQ(c.lastError().code, 0);
    const CallOutcome byName = c.call("ПолучитьРевизиюИнтерфейса", {});
    EXPECT_EQ(byName.result.kind, Value::Kind::I4);
    EXPECT_EQ(byName.result.i4, 4001);
}

// What the platform's forms show before any device is set up.
TEST_F(ComponentTest, DescriptionSettingsPageAndActionsNeedNoDevice)
{
    Component& c = make();
    const CallOutcome description = c.call("ПолучитьОписание", {Value::out()});
    ASSERT_TRUE(description.result.isTrue()) << c.lastError().text;
    const std::string& driver = description.params[0].text;
    // rfind with position 0 checks for a prefix: it can only match at the start.
    EXPECT_EQ(driver.rfind("<DriverDescription Name=\"Valtemo: ", 0), 0u) << driver;
    EXPECT_NE(driver.find(" EquipmentType=\"KKT\""), std::string::npos);
    EXPECT_NE(driver.find(" DriverVersion=\"1.2.14.228\""), std::string::npos);
    // The log path in the description is the one the fixture reports through logPath().
    EXPECT_NE(driver.find(" LogPath=\"" + logPath() + "\""), std::string::npos) << driver;

    const CallOutcome settings = c.call("GetParameters", {Value::out()});
    ASSERT_TRUE(settings.result.isTrue()) << c.lastError().text;
    const std::string& page = settings.params[0].text;
    EXPECT_EQ(page.rfind("<Settings><Page Caption=\"Параметры связи\"><Group Caption=\"Параметры связи\">"
                         "<Parameter Name=\"ProtocolType\" ",
                         0),
              0u)
        << page;
    EXPECT_NE(page.find("<Parameter Name=\"AdminPassword\" Caption=\"Пароль администратора\" "
                        "Description=\"Пароль системного администратора\" TypeValue=\"Number\" DefaultValue=\"30\" "
                        "FieldFormat=\"ЧЦ=8;ЧДЦ=0\"/>"),
              std::string::npos);
    EXPECT_NE(page.find("<Page Caption=\"Параметры устройства\">"), std::string::npos);
    const std::string end = "</Group></Page></Settings>";
    // Guards the substr below: on a shorter page, size() - end.size() would wrap around and substr
    // would throw.
    ASSERT_GT(page.size(), end.size());
    EXPECT_EQ(page.substr(page.size() - end.size()), end);

    const CallOutcome actions = c.call("ПолучитьДополнительныеДействия", {Value::out()});
    EXPECT_TRUE(actions.result.isTrue());
    EXPECT_EQ(actions.params[0].text, "<Actions/>");
}

// The methods the driver does not offer still read their parameters, so a
// wrong type is the host's first error.
TEST_F(ComponentTest, UnsupportedMethodsReadTheirParametersFirst)
{
    struct Case {
        const char* method;
        std::vector<Value> params;
        int32_t code;
    };
    // With correct parameter types these methods answer code 9 (not supported). A wrong type in
    // any position answers code 1 instead, for example the text "7" where PrintCheckCopy expects
    // an integer.
    const Case cases[] = {
        {"GetLocalizationPattern", {Value::out()}, 9},
        {"SetLocalization", {Value::string("ru"), Value::string("{}")}, 9},
        {"SetLocalization", {Value::string("ru"), Value::integer(1)}, 1},
        {"SetLocalization", {Value::integer(1), Value::string("{}")}, 1},
        {"PrintCheckCopy", {Value::string("1"), Value::integer(7)}, 9},
        {"PrintCheckCopy", {Value::string("1"), Value::string("7")}, 1},
        {"НапечататьКопиюЧека", {Value::integer(1), Value::integer(7)}, 1},
    };
    Component& c = make();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.method);
        const CallOutcome outcome = c.call(test.method, test.params);
        EXPECT_TRUE(outcome.result.isFalse());
        EXPECT_EQ(c.lastError().code, test.code);
    }
}

TEST_F(ComponentTest, TheAdministratorPasswordNeverReachesTheLog)
{
    Component& c = make();
    EXPECT_TRUE(c.call("SetParameter", {Value::string("AdminPassword"), Value::integer(918273)}).result.isTrue());
    EXPECT_TRUE(c.call("SetParameter", {Value::string("AdminPassword"), Value::string("827364")}).result.isTrue());
    // The lowercase name is no setting and is refused, yet its value must still stay out of the
    // log.
    c.call("SetParameter", {Value::string("adminpassword"), Value::integer(736455)});
    EXPECT_TRUE(c.call("SetParameter", {Value::string("Timeout"), Value::integer(918274)}).result.isTrue());
    const std::string log = logText();
    // Both an integer and a text value of the password are logged as <hidden>, with only the
    // variant type shown.
    EXPECT_NE(log.find("param1 [IN] = [I4] <hidden>"), std::string::npos);
    EXPECT_NE(log.find("param1 [IN] = [PWSTR] <hidden>"), std::string::npos);
    EXPECT_NE(log.find("param1 [IN] = [I4] 918274"), std::string::npos) << "other settings are logged";
    for (const char* secret : {"918273", "827364", "736455"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A name that only resembles the password's (the setting then refuses it) may
// still carry the password: only a value of a known other setting is logged.
TEST_F(ComponentTest, AValueUnderANameNoSettingKnowsIsNotLogged)
{
    Component& c = make();
    // The names differ from AdminPassword by a trailing NUL, spaces, case, wording or a lone
    // surrogate; the last name is not a text at all.
    const std::u16string withNul(u"AdminPassword\0", 14);
    const std::u16string lone{u'A', u'd', u'm', u'i', u'n', 0xD800};
    const Value names[] = {
        Value::utf16(withNul),           Value::string("AdminPassword "), Value::string(" AdminPassword"),
        Value::string("ADMINPASSWORD"),  Value::string("Admin Password"), Value::string("Password"),
        Value::string("TimeOut"),        Value::utf16(lone),              Value::integer(4),
    };
    // Each name uses secret as an integer and secret + 1 as text, and then secret grows by 2. The
    // first name uses 604001 and "604002", and the ninth ends at 604018.
    int secret = 604001;
    for (const Value& name : names) {
        SCOPED_TRACE(name.describe());
        for (const Value& value : {Value::integer(secret), Value::string(std::to_string(secret + 1))}) {
            const CallOutcome outcome = c.call("SetParameter", {name, value});
            EXPECT_TRUE(outcome.result.isFalse());
        }
        secret += 2;
    }
    const std::string log = logText();
    // Covers every value sent, 604001 to 604018, since secret ends at 604019.
    for (int logged = 604001; logged < secret; ++logged) {
        EXPECT_EQ(log.find(std::to_string(logged)), std::string::npos) << logged;
    }
    // The values are there, masked.
    EXPECT_TRUE(logHas("param1 [IN] = [PWSTR] <hidden>"));
}

TEST_F(ComponentTest, ARawDeviceCommandIsLoggedByCodeAndLengthOnly)
{
    Component& c = make();
    // Command 0x11 with the password 0x7A6B5C4D: "EU1ca3o=".
    c.call("OrletDeviceIOControl", {Value::string("5"), Value::string("EU1ca3o="), Value::out()});
    c.call("OrletDeviceIOControl", {Value::string("5"), Value::string("/0pNXGt6"), Value::out()});
    c.call("OrletDeviceIOControl", {Value::string("5"), Value::string("not base64!"), Value::out()});
    const std::string log = logText();
    // Only the command code and the decoded byte count are logged. Text that is not base64 is
    // logged by its length alone: "not base64!" is 11 characters.
    EXPECT_NE(log.find("param1 [IN] = [PWSTR] raw command 11, 5 bytes"), std::string::npos);
    EXPECT_NE(log.find("param1 [IN] = [PWSTR] raw command FF4A, 6 bytes"), std::string::npos);
    EXPECT_NE(log.find("param1 [IN] = [PWSTR] raw command, 11 characters, not base64"), std::string::npos);
    for (const char* secret : {"EU1ca3o=", "/0pNXGt6", "not base64!"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST(TwoComponents, WorkFromTwoThreadsEachWithItsOwnHost)
{
    struct Host {
        addinharness::TrackingMemoryManager memory;
        addinharness::HostConnection connection;
        std::vector<std::string> failures;
    };
    // Each thread gets its own memory manager and host connection. Failures are collected inside
    // the threads and checked only after both have joined.
    Host hosts[2];
    const auto run = [](Host& host, const char* locale, const char* expected) {
        Component c(library(), host.memory, host.connection, withLocale(locale));
        for (int i = 0; i < 300; ++i) {
            // Device 99 makes Close fail with code 4 on every pass, so each pass has an error text
            // to read back.
            c.call("Close", {Value::string("99")});
            const LastError error = c.lastError();
            if (error.code != 4 || error.text != expected) {
                host.failures.push_back(std::to_string(error.code) + " " + error.text);
            }
            if (c.getMethodName(16, 1) != "СформироватьЧек") {
                host.failures.emplace_back("GetMethodName");
            }
        }
        for (const auto& problem : c.problems()) {
            host.failures.push_back(problem);
        }
    };
    std::thread first(run, std::ref(hosts[0]), "ru", "Неверный идентификатор устройства");
    std::thread second(run, std::ref(hosts[1]), "en", "Invalid device ID");
    first.join();
    second.join();
    for (Host& host : hosts) {
        EXPECT_EQ(host.failures, std::vector<std::string>{});
        EXPECT_EQ(host.memory.problems(), std::vector<std::string>{});
        // Every block handed out was freed again.
        EXPECT_EQ(host.memory.liveBlocks(), 0u);
        // 600 is two allocations on each of the 300 passes, one for the error text and one for the
        // method name that each pass reads back.
        EXPECT_EQ(host.memory.allocations(), 600u);
    }
}

} // namespace
} // namespace componenttest
