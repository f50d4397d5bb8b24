// Runs one logging action in a fresh process, so each environment case gets its
// own once-per-process log set-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/log/logging.hpp"

namespace {

void printLine(const std::string& line) { std::fputs(("CB:" + line).c_str(), stdout); }

void printRecord(int level, const char* name, std::size_t nameLength, const char* text, std::size_t textLength)
{
    std::printf("REC:%d|%.*s|%.*s\n", level, static_cast<int>(nameLength), name, static_cast<int>(textLength), text);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "flags") {
        std::printf("%llu\n", static_cast<unsigned long long>(ostrel::logFlags()));
    } else if (command == "log") {
        // log <name> <count> <text>
        auto logger = ostrel::getLogger(argv[2]);
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i)
            logger->info("{} {}", argv[4], i);
        logger->error("last line");
    } else if (command == "threads") {
        // threads <name> <threads> <lines>: every thread its own logger on the
        // shared sink, all writing at once.
        const int threads = std::stoi(argv[3]);
        const int lines = std::stoi(argv[4]);
        const std::string filler(200, 'x');
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                auto logger = ostrel::getLogger(argv[2]);
                for (int i = 0; i < lines; ++i)
                    logger->info("thread {} line {} {}", t, i, filler);
            });
        }
        for (auto& thread : running)
            thread.join();
        ostrel::getLogger(argv[2])->error("last line");
    } else if (command == "buffered") {
        // buffered <name> <lines>: what of <lines> info lines has reached the
        // log file before an error line, and after it.
        auto logger = ostrel::getLogger(argv[2]);
        const int lines = std::stoi(argv[3]);
        const std::string filler(200, 'x');
        for (int i = 0; i < lines; ++i)
            logger->info("line {} {}", i, filler);
        const char* path = std::getenv("QUENOR_LOG_PATH");
        std::printf("before %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(path)));
        logger->error("last line");
        std::printf("after %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(path)));
    } else if (command == "callback" || command == "record") {
        if (command == "callback") {
            ostrel::setLogCallback(printLine);
            ostrel::setLogCallback(nullptr); // ignored: only the first registration counts
        } else {
            ostrel::setLogRecordCallback(printRecord);
        }
        ostrel::getLogger("probe")->warn("hello {}", 42);
    } else if (command == "default-path") {
        ostrel::setDefaultLogPath(argv[2]);
        ostrel::getLogger("probe")->error("to the default path");
    } else if (command == "function") {
        auto& log = OSTREL_FUNCTION_LOGGER("ostrel::probe::functionLog");
        log->debug("function line");
        std::printf("%s|%d\n", log->name().c_str(), static_cast<int>(log->level()));
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    return 0;
}
