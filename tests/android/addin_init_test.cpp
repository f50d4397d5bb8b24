// The deliverable libtarvelon_41 in a real VM, entered as on a phone: loaded with
// System.load (its own JNI_OnLoad runs), its log path set from Java, the
// component created and initialised through the host harness with a connection
// that hands out the Android component helper. The activity goes to Java once
// per process, so the Init sequence is one test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"

namespace {

namespace fs = std::filesystem;
using addinharness::Component;
using addinharness::ComponentOptions;
using addinharness::HostConnection;
using addinharness::Value;
using testsupport::FakeAndroidHost;
using testsupport::Jvm;
using testsupport::Stage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char16_t* staticContextClass = u"ru/orlet/quenor/android_util/StaticContext";

// The library the VM loaded, reached as the platform reaches it: by path.
addinharness::AddinLibrary& library()
{
    static addinharness::AddinLibrary loaded(QUENOR_TEST_JNI_LIBRARY);
    return loaded;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host's connection, answering for `host`.
void connect(HostConnection& connection, FakeAndroidHost& host)
{
    connection.setAndroid({host.activity(), [&host](const char16_t* name) -> void* { return host.findClass(name); }});
}

ComponentOptions withoutInit()
{
    ComponentOptions options;
    options.init = false;
    return options;
}

class DeliverableInVm : public testsupport::JvmTest {
protected:
    // LogHelper.setLogFilePath, called from Java.
    void setLogFilePath(const std::string& path)
    {
        jclass logHelper = Jvm::get().findClass("ru/orlet/quenor/android_util/LogHelper");
        ASSERT_NE(logHelper, nullptr);
        jstring text = testsupport::javaString(env(), path);
        env()->CallStaticVoidMethod(logHelper, env()->GetStaticMethodID(logHelper, "setLogFilePath", "(Ljava/lang/String;)V"),
                                    text);
        ASSERT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(text);
        env()->DeleteLocalRef(logHelper);
    }

    bool javaKeeps(jobject activity)
    {
        jobject kept = Stage::activity();
        const bool same = kept != nullptr && env()->IsSameObject(kept, activity);
        env()->DeleteLocalRef(kept);
        return same;
    }
};

TEST_F(DeliverableInVm, OnLoadRanOnceAndAnsweredWithItsLine)
{
    EXPECT_THAT(stripThreadIds(Jvm::get().loadLines()),
                ElementsAre(fmt::format("JNI_OnLoad, AndroidHelper(vm={}) init -> ok", fmt::ptr(Jvm::get().vm()))));
    using OnLoad = jint (*)(JavaVM*, void*);
    auto onLoad = reinterpret_cast<OnLoad>(library().symbol("JNI_OnLoad"));
    ASSERT_NE(onLoad, nullptr);
    EXPECT_EQ(onLoad(Jvm::get().vm(), nullptr), 0x10006);
}

TEST_F(DeliverableInVm, SetPlatformCapabilitiesAnswersOneWhateverItIsGiven)
{
    auto capabilities = reinterpret_cast<SetPlatformCapabilitiesFunction>(library().symbol("SetPlatformCapabilities"));
    ASSERT_NE(capabilities, nullptr);
    for (const int given : {-1, 0, 1, 2, 3, 0x7FFFFFFF}) {
        EXPECT_EQ(capabilities(static_cast<AppCapabilities>(given)), 1) << given;
    }
}

TEST_F(DeliverableInVm, InitTakesTheActivityAndTheClassFinderFromTheHost)
{
    const fs::path dir = fs::temp_directory_path() / ("quenor-addin-init-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path logFile = dir / "component.log";

    // The log path from Java, before the component's first logger; the
    // component leaves the environment as it found it.
    ::unsetenv("QUENOR_LOG_PATH");
    setLogFilePath(logFile.string());
    addinharness::TrackingMemoryManager memory;
    HostConnection first;
    FakeAndroidHost firstHost;
    connect(first, firstHost);
    // This host's application lacks StaticContext: the activity cannot go over.
    firstHost.hide("ru/orlet/quenor/android_util/StaticContext");
    auto component = std::make_unique<Component>(library(), memory, first, withoutInit());
    EXPECT_EQ(std::getenv("QUENOR_LOG_PATH"), nullptr);
    EXPECT_NE(readFile(logFile).find("CAddInNative ctor"), std::string::npos);

    ASSERT_TRUE(component->init(first.hostInterface()));
    EXPECT_EQ(first.androidHelperRequests(), 1u);
    EXPECT_EQ(first.activityRequests(), 1u);
    // The lookup went to the host, in UTF-16: the stand-ins are on no class path
    // the VM's own lookup would search.
    EXPECT_THAT(first.classesAsked(), ElementsAre(staticContextClass));
    EXPECT_THAT(helperLines(), ElementsAre(fmt::format("initStaticContextFromActivity {}", fmt::ptr(firstHost.activity())),
                                           "AndroidHelper::findClass ru/orlet/quenor/android_util/StaticContext -> 0x0"));
    EXPECT_THAT(Stage::calls(), IsEmpty());
    const std::string log = readFile(logFile);
    for (const std::string& line :
         {fmt::format("IAndroidComponentHelper={})", first.androidHelper()),
          fmt::format("AndroidActivity from IAndroidComponentHelper ={})", fmt::ptr(firstHost.activity())),
          fmt::format("Initialized application context from activity {}", fmt::ptr(firstHost.activity()))}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }

    // A second Init installs the second host's finder: the lookup goes there,
    // and the activity reaches StaticContext.
    testsupport::logcat::clear();
    HostConnection second;
    FakeAndroidHost secondHost;
    connect(second, secondHost);
    ASSERT_TRUE(component->init(second.hostInterface()));
    EXPECT_THAT(second.classesAsked(), ElementsAre(staticContextClass));
    EXPECT_EQ(first.classesAsked().size(), 1u);
    EXPECT_THAT(Stage::calls(), ElementsAre("StaticContext.setContextFromActivity"));
    EXPECT_TRUE(javaKeeps(secondHost.activity()));
    const auto lines = helperLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("initStaticContextFromActivity {}", fmt::ptr(secondHost.activity())));
    EXPECT_THAT(lines[1], ::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/StaticContext -> 0x"));
    EXPECT_NE(lines[1], "AndroidHelper::findClass ru/orlet/quenor/android_util/StaticContext -> 0x0");

    // A further Init, from another component: once handed over, the activity
    // stays the first one Java got, and nothing is looked up for it again.
    testsupport::logcat::clear();
    Stage::reset();
    HostConnection third;
    FakeAndroidHost thirdHost;
    connect(third, thirdHost);
    {
        Component other(library(), memory, third);
        EXPECT_EQ(third.activityRequests(), 1u);
        EXPECT_THAT(third.classesAsked(), IsEmpty());
        EXPECT_THAT(helperLines(), ElementsAre("initStaticContextFromActivity already initialized"));
        EXPECT_THAT(Stage::calls(), IsEmpty());
        EXPECT_TRUE(javaKeeps(secondHost.activity()));
        EXPECT_TRUE(other.call("SetParameter", {Value::string("Timeout"), Value::integer(5000)}).result.isTrue());
        EXPECT_THAT(other.problems(), IsEmpty());
    }
    EXPECT_THAT(component->problems(), IsEmpty());
    EXPECT_EQ(component->destroy(), 0);
    for (const HostConnection* connection : {&first, &second, &third}) {
        EXPECT_EQ(connection->calls(), 0u) << "the add-in made a call the host did not expect";
    }
    EXPECT_THAT(memory.problems(), IsEmpty());
    EXPECT_EQ(memory.liveBlocks(), 0u);
    fs::remove_all(dir);
}

} // namespace
