#pragma once

// The command line that starts a program of this build from a test. In the
// 32-bit android flavour the machine cannot run the build's programs itself, so
// they start through the same emulator that CTest runs the tests with
// (QUENOR_TEST_EMULATOR, a ';'-separated command; empty elsewhere).

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> programCommand(const std::string& program)
{
    std::vector<std::string> command;
#if defined(QUENOR_TEST_EMULATOR)
    const std::string emulator = QUENOR_TEST_EMULATOR;
    std::size_t start = 0;
    while (start < emulator.size()) {
        const std::size_t end = emulator.find(';', start);
        const std::size_t stop = end == std::string::npos ? emulator.size() : end;
        if (stop > start)
            command.push_back(emulator.substr(start, stop - start));
        start = stop + 1;
    }
#endif
    command.push_back(program);
    return command;
}

} // namespace testsupport
