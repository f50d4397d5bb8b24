// LogHelper.setLogFilePath in a process whose QUENOR_LOG_PATH is set: the
// environment wins.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/android/support/jvm.hpp"
#include "toolkit/log/logging.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Jvm;

class LogPathEnvironment : public testsupport::JvmTest {};

TEST_F(LogPathEnvironment, TheEnvironmentWinsOverThePathFromJava)
{
    // The Java path sits in the same directory as the environment's file, so after the first log
    // line the test can tell which of the two files the logger opened.
    const fs::path fromJava = fs::path(QUENOR_ENV_LOG_PATH).parent_path() / "from-java.log";
    fs::remove(fromJava);
    // Both files are removed first, so the existence checks at the end reflect only this run.
    fs::remove(QUENOR_ENV_LOG_PATH);
    jclass logHelper = Jvm::get().findClass("ru/orlet/quenor/android_util/LogHelper");
    ASSERT_NE(logHelper, nullptr);
    jstring path = testsupport::javaString(env(), fromJava.string());
    env()->CallStaticVoidMethod(logHelper, env()->GetStaticMethodID(logHelper, "setLogFilePath", "(Ljava/lang/String;)V"),
                                path);
    ASSERT_FALSE(env()->ExceptionCheck());
    env()->DeleteLocalRef(path);
    env()->DeleteLocalRef(logHelper);
    // The Java path is still recorded as the default; only the file that the first logger opens
    // shows the environment winning.
    EXPECT_EQ(ostrel::defaultLogPath(), fromJava.string());

    auto log = ostrel::getLogger("LogPathEnvironment");
    log->info("a line");
    log->flush();
    EXPECT_TRUE(fs::exists(QUENOR_ENV_LOG_PATH));
    EXPECT_FALSE(fs::exists(fromJava));
}

} // namespace
