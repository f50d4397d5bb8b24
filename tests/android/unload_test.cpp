// JNI_OnUnload gives back every global reference the bridge took, oldest
// first, once each. Its own process: nothing may call Java through the bridge
// after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "android/jni/android_helper.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"

extern "C" void JNI_OnUnload(JavaVM* vm, void* reserved);

namespace {

using ostrel::AndroidHelper;
using testsupport::Jvm;

class Unload : public testsupport::JvmTest {};

TEST_F(Unload, EveryGlobalReferenceIsDeletedOnceOldestFirst)
{
    auto& helper = AndroidHelper::instance();
    testsupport::FakeAndroidHost host;
    helper.setFindClass(host.finder());
    ASSERT_EQ(helper.initStaticContextFromActivity(host.activity()), 0);
    ASSERT_EQ(helper.permissionInit(), 0);
    ASSERT_EQ(helper.btSerialInit(), 0);
    ASSERT_EQ(helper.btLeInit(), 0);
    ASSERT_EQ(helper.cdcAcmInit(), 0);
    const std::vector<jobject> refs = helper.globalRefs();
    // StaticContext, PermissionHelper, six Bluetooth classes with the UUID,
    // BtLEHelper, UsbCdcAcmHelper.
    EXPECT_EQ(refs.size(), 11u);
    helper.setFindClass(nullptr);

    testsupport::logcat::clear();
    const auto before = Jvm::get().counts();
    JNI_OnUnload(Jvm::get().vm(), nullptr);
    const auto after = Jvm::get().counts();
    EXPECT_EQ(std::vector<jobject>(after.deleted.begin() + static_cast<std::ptrdiff_t>(before.deleted.size()),
                                   after.deleted.end()),
              refs);
    EXPECT_THAT(helperLines(), ::testing::ElementsAre(fmt::format("JNI_OnUnload, vm = {}", fmt::ptr(Jvm::get().vm()))));
}

} // namespace
