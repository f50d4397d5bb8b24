// addin-harness: loads the add-in library as the 1C platform does and calls its
// methods by name, printing every result, every output and the last error.
//
//   addin-harness [--library PATH] [--locale NAME] [--simulator v1|v2]
//                 [-c LINE]... [SCRIPT]
//
// --simulator starts the project's device simulator on 127.0.0.1 first; its
// port is the variable SIM_PORT, and SIM_PROTOCOL is the add-in's ProtocolType
// value for its wire protocol (0 for v1, 1 for v2). -c runs one script line (see script.hpp for
// their form), before the lines of SCRIPT. The exit status is 0 only when every
// step succeeded and the host's memory came back whole: 1 otherwise, 2 for a
// wrong command line or a library that does not load.

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"
#include "harness/script.hpp"
#include "sim/simulator.hpp"

namespace {

int usage(const char* message)
{
    std::cerr << "addin-harness: " << message << "\n"
              << "usage: addin-harness [--library PATH] [--locale NAME] [--simulator v1|v2] [-c LINE]... [SCRIPT]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace addinharness;
    std::string libraryPath = AddinLibrary::defaultPath();
    std::string locale;
    std::string simulator;
    std::vector<std::string> lines;
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--library" && hasValue) {
            libraryPath = argv[++i];
        } else if (arg == "--locale" && hasValue) {
            locale = argv[++i];
        } else if (arg == "--simulator" && hasValue) {
            simulator = argv[++i];
        } else if (arg == "-c" && hasValue) {
            lines.emplace_back(argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            usage("help");
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && scriptPath.empty()) {
            scriptPath = arg;
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    if (libraryPath.empty()) {
        return usage("no library: give --library or QUENOR_ADDIN_LIBRARY");
    }
    if (simulator != "" && simulator != "v1" && simulator != "v2") {
        return usage("--simulator takes v1 or v2");
    }
    std::string script;
    std::string folder = ".";
    if (!scriptPath.empty()) {
        std::ifstream file(scriptPath, std::ios::binary);
        if (!file) {
            return usage(("cannot read " + scriptPath).c_str());
        }
        std::ostringstream text;
        text << file.rdbuf();
        script = text.str();
        const std::size_t slash = scriptPath.find_last_of("/\\");
        folder = slash == std::string::npos ? "." : scriptPath.substr(0, slash);
    }

    std::unique_ptr<kktsim::Simulator> device;
    std::string port;
    try {
        if (!simulator.empty()) {
            device = std::make_unique<kktsim::Simulator>();
            const auto protocol = simulator == "v2" ? kktsim::Protocol::V2 : kktsim::Protocol::V1;
            port = std::to_string(device->startTcp(protocol));
            std::cout << "device simulator: protocol " << simulator << " on 127.0.0.1:" << port << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "addin-harness: the simulator does not start: " << e.what() << "\n";
        return 2;
    }

    std::unique_ptr<AddinLibrary> library;
    try {
        library = std::make_unique<AddinLibrary>(libraryPath);
    } catch (const std::exception& e) {
        std::cerr << "addin-harness: " << e.what() << "\n";
        return 2;
    }
    std::cout << "add-in: " << libraryPath << "\n";

    TrackingMemoryManager memory;
    HostConnection connection;
    bool clean = true;
    int steps = 0;
    int failures = 0;
    {
        ComponentOptions options;
        if (!locale.empty()) {
            options.locale = locale;
        }
        std::unique_ptr<Component> component;
        try {
            component = std::make_unique<Component>(*library, memory, connection, options);
        } catch (const std::exception& e) {
            std::cerr << "addin-harness: " << e.what() << "\n";
            return 1;
        }
        bool registered = false;
        const auto name = component->registerExtensionAs(registered);
        std::cout << "extension: " << (registered && name ? *name : std::string("(none)")) << "\n";

        ScriptRunner runner(*component, std::cout, folder);
        if (!port.empty()) {
            runner.setVariable("SIM_PORT", port);
            // The add-in's ProtocolType setting that matches the simulator.
            runner.setVariable("SIM_PROTOCOL", simulator == "v2" ? "1" : "0");
        }
        int number = 0;
        for (const auto& line : lines) {
            runner.runLine(line, ++number);
        }
        runner.runScript(script);
        steps = runner.steps();
        failures = runner.failures();
        for (const auto& problem : component->problems()) {
            std::cout << "problem: " << problem << "\n";
            clean = false;
        }
        component->destroy();
    }
    for (const auto& problem : memory.problems()) {
        std::cout << "problem: " << problem << "\n";
        clean = false;
    }
    if (memory.liveBlocks() != 0) {
        std::cout << "problem: " << memory.liveBlocks() << " blocks of host memory never freed\n";
        clean = false;
    }
    if (connection.calls() != 0) {
        std::cout << "problem: the add-in called the host's connection " << connection.calls() << " times\n";
        clean = false;
    }
    std::cout << "steps: " << (steps - failures) << " succeeded, " << failures << " failed\n";
    return failures == 0 && clean ? 0 : 1;
}
