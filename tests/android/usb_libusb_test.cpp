// The USB CDC-ACM byte stream with the real libusb: what there is here is no
// USB device at all, so these are the failure paths (no binding, no device on
// the Java side, descriptors that are no USB device) and their clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "android/jni/android_helper.hpp"
#include "android/streams/cdc_acm_io.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/support/log_records.hpp"

namespace {

using ostrel::AndroidHelper;
using ostrel::CdcAcmIO;
using testsupport::levelLine;
using testsupport::loggerLines;
using testsupport::LogRecords;
using testsupport::Stage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

// Runs first in its process: the USB helper class is missing, so the binding
// fails; the layer answers false before any Java call or line of its own.
class WithoutTheUsbHelper : public testsupport::JvmTest {};

TEST_F(WithoutTheUsbHelper, OpenFailsWithoutALineOfItsOwn)
{
    auto& helper = AndroidHelper::instance();
    ASSERT_FALSE(helper.cdcAcm().bound) << "this test must run first in its process";
    testsupport::FakeAndroidHost host;
    host.hide("ru/orlet/quenor/android_util/UsbCdcAcmHelper");
    helper.setFindClass(host.finder());
    LogRecords::instance().clear();
    CdcAcmIO layer;
    EXPECT_FALSE(layer.open());
    EXPECT_THAT(loggerLines("CdcAcmIO_"), ElementsAre(levelLine(testsupport::warn, "open() false")));
    EXPECT_THAT(Stage::calls(), IsEmpty());
    EXPECT_THAT(helperLines(), ::testing::Contains("cdcAcmInit initialized = false"));
    helper.setFindClass(nullptr);
}

class RealLibusb : public testsupport::JvmTest {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        AndroidHelper::instance().setFindClass(host.finder());
        ASSERT_EQ(AndroidHelper::instance().cdcAcmInit(), 0);
        Stage::reset();
        LogRecords::instance().clear();
    }
    void TearDown() override
    {
        AndroidHelper::instance().setFindClass(nullptr);
        JvmTest::TearDown();
    }

    testsupport::FakeAndroidHost host;
};

TEST_F(RealLibusb, NoDeviceOnTheJavaSide)
{
    Stage::setInt("setUsbFd", -1);
    CdcAcmIO layer;
    EXPECT_FALSE(layer.open());
    EXPECT_THAT(loggerLines("CdcAcmIO_"), ElementsAre(levelLine(testsupport::info, "current fd=-1"), levelLine(testsupport::warn, "open() false")));
    EXPECT_THAT(Stage::calls(), ElementsAre("UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd"));
}

// libusb refuses to wrap what is not a USB device; each attempt cleans up and
// a second open starts from the Java side again.
TEST_F(RealLibusb, DescriptorsThatAreNoUsbDevice)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int devNull = ::open("/dev/null", O_RDWR);
    ASSERT_GE(devNull, 0);
    const int closedNumber = 1000; // no descriptor of this process
    for (const int fd : {devNull, pipeEnds[0], closedNumber}) {
        Stage::reset();
        Stage::setInt("setUsbFd", fd);
        LogRecords::instance().clear();
        CdcAcmIO layer;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(layer.open()) << fd;
            EXPECT_EQ(layer.fileDescriptor(), -1) << fd;
            Stage::setInt("setUsbFd", fd);
        }
        const auto lines = loggerLines("CdcAcmIO_");
        ASSERT_EQ(lines.size(), 6u) << fd;
        EXPECT_EQ(lines[0], levelLine(testsupport::info, "current fd=" + std::to_string(fd)));
        EXPECT_TRUE(lines[1].starts_with(levelLine(testsupport::error, "libusb LIBUSB_ERROR_"))) << lines[1];
        EXPECT_EQ(lines[2], levelLine(testsupport::warn, "open() false"));
        EXPECT_THAT(Stage::calls(), ElementsAre("UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd",
                                                "UsbCdcAcmHelper.setFd -1", "UsbCdcAcmHelper.updateFd",
                                                "UsbCdcAcmHelper.getFd", "UsbCdcAcmHelper.setFd -1"))
            << fd;
    }
    // libusb left the descriptors alone.
    EXPECT_EQ(::fcntl(devNull, F_GETFD), 0);
    ::close(devNull);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
