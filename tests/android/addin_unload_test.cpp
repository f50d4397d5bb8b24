// The deliverable's JNI_OnUnload gives back every global reference the library
// took while the platform used it, oldest first, once each. Its own process:
// nothing may call Java through the library after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"

namespace {

using addinharness::Component;
using addinharness::HostConnection;
using testsupport::FakeAndroidHost;
using testsupport::Jvm;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeliverableUnload : public testsupport::JvmTest {};

TEST_F(DeliverableUnload, ReleasesEveryGlobalReferenceTheLibraryTook)
{
    addinharness::AddinLibrary library(QUENOR_TEST_JNI_LIBRARY);
    using OnUnload = void (*)(JavaVM*, void*);
    auto onUnload = reinterpret_cast<OnUnload>(library.symbol("JNI_OnUnload"));
    ASSERT_NE(onUnload, nullptr);

    FakeAndroidHost host;
    const auto before = Jvm::get().counts();
    std::vector<jobject> taken;
    {
        addinharness::TrackingMemoryManager memory;
        HostConnection connection;
        connection.setAndroid(
            {host.activity(), [&host](const char16_t* name) -> void* { return host.findClass(name); }});
        Component component(library, memory, connection);
        EXPECT_THAT(connection.classesAsked(), ElementsAre(u"ru/orlet/quenor/android_util/StaticContext"));
        // Building the settings page binds the Bluetooth classes.
        const auto page = component.call("GetParameters", {addinharness::Value::out()});
        EXPECT_TRUE(page.result.isTrue()) << component.lastError().text;
        const auto used = Jvm::get().counts();
        taken.assign(used.created.begin() + static_cast<std::ptrdiff_t>(before.created.size()), used.created.end());
        EXPECT_THAT(component.problems(), IsEmpty());
    }
    // The StaticContext class; for the page BtHelper, the five framework
    // classes of the Bluetooth serial binding and its UUID object.
    EXPECT_EQ(taken.size(), 8u);

    testsupport::logcat::clear();
    const auto beforeUnload = Jvm::get().counts();
    onUnload(Jvm::get().vm(), nullptr);
    const auto after = Jvm::get().counts();
    EXPECT_EQ(std::vector<jobject>(after.deleted.begin() + static_cast<std::ptrdiff_t>(beforeUnload.deleted.size()),
                                   after.deleted.end()),
              taken);
    EXPECT_THAT(helperLines(), ElementsAre(fmt::format("JNI_OnUnload, vm = {}", fmt::ptr(Jvm::get().vm()))));
}

} // namespace
