// The library's JNI entry points in a real VM: JNI_OnLoad, and LogHelper's
// native setLogFilePath before and after the first logger request of the
// process (no QUENOR_LOG_PATH in this process's environment).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "android/jni/android_helper.hpp"
#include "tests/android/support/jvm.hpp"
#include "toolkit/log/logging.hpp"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

namespace fs = std::filesystem;
using testsupport::Jvm;

class EntryPoints : public testsupport::JvmTest {
protected:
    // LogHelper.setLogFilePath called from Java; null for a null string.
    void setLogFilePath(const char16_t* path)
    {
        jclass logHelper = Jvm::get().findClass("ru/orlet/quenor/android_util/LogHelper");
        ASSERT_NE(logHelper, nullptr);
        jmethodID method = env()->GetStaticMethodID(logHelper, "setLogFilePath", "(Ljava/lang/String;)V");
        ASSERT_NE(method, nullptr);
        jstring text = path != nullptr ? testsupport::javaString(env(), std::u16string_view(path)) : nullptr;
        env()->CallStaticVoidMethod(logHelper, method, text);
        ASSERT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(text);
        env()->DeleteLocalRef(logHelper);
    }

    static std::string readFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(EntryPoints, OnLoadAnswersJni16AndWritesItsLineOnce)
{
    ASSERT_EQ(Jvm::get().loadLines().size(), 1u);
    const auto line = fmt::format("JNI_OnLoad, AndroidHelper(vm={}) init -> ok", fmt::ptr(Jvm::get().vm()));
    EXPECT_THAT(stripThreadIds(Jvm::get().loadLines()), ::testing::ElementsAre(line));
    // Once more by hand: the same helper, the same answer and line.
    EXPECT_EQ(JNI_OnLoad(Jvm::get().vm(), nullptr), 0x10006);
    EXPECT_THAT(helperLines(), ::testing::ElementsAre(line));
    EXPECT_EQ(ostrel::AndroidHelper::instance().javaVm(), Jvm::get().vm());
}

// One sequence: the first logger request of the process happens in it.
TEST_F(EntryPoints, LogPathFromJavaCountsUntilTheFirstLogger)
{
    const fs::path dir = fs::temp_directory_path() / ("quenor-entry-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string before = ostrel::defaultLogPath();

    // A null path changes nothing.
    setLogFilePath(nullptr);
    EXPECT_EQ(ostrel::defaultLogPath(), before);

    // The path as the Java string holds it, characters outside the BMP included;
    // its characters are taken and given back once.
    const auto counts = Jvm::get().counts();
    setLogFilePath((dir.u16string() + u"/журнал-\U0001F5A8.log").c_str());
    const fs::path logFile = dir / "журнал-\xF0\x9F\x96\xA8.log";
    EXPECT_EQ(ostrel::defaultLogPath(), logFile.string());
    const auto after = Jvm::get().counts();
    EXPECT_EQ(after.stringCharsTaken + after.utfCharsTaken, counts.stringCharsTaken + counts.utfCharsTaken + 1);
    EXPECT_EQ(after.stringCharsReleased + after.utfCharsReleased,
              counts.stringCharsReleased + counts.utfCharsReleased + 1);

    auto log = ostrel::getLogger("EntryPoints");
    log->info("first line");
    log->flush();
    EXPECT_NE(readFile(logFile).find("first line"), std::string::npos);

    // Later the setting changes, the running log does not move.
    const fs::path later = dir / "later.log";
    setLogFilePath(later.u16string().c_str());
    EXPECT_EQ(ostrel::getLogSettings().path, later.string());
    log->info("second line");
    log->flush();
    EXPECT_NE(readFile(logFile).find("second line"), std::string::npos);
    EXPECT_FALSE(fs::exists(later));
    fs::remove_all(dir);
}

} // namespace
