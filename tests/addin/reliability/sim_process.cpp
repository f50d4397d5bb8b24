// The device simulator in a process of its own, driven over its standard
// input and output one line at a time, so that a test can watch its own
// memory without the simulator's (which keeps every document it made).
//
//   sim_process v1|v2      prints "port <n>", then answers:
//   fault <kind> <code> <occurrence> <value> <delay ms> <bytes in hex or ->  -> ok
//   clear-faults | clear-commands                                            -> ok
//   state     -> state <receipts> <cash> <receipt open 0/1> <storage document open> <mode>
//   commands  -> commands <n>, then n lines: <code hex> <executed 0/1> <result> <fired faults, comma-separated, or ->
//   quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/simulator.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: sim_process v1|v2\n";
        return 2;
    }
    const kktsim::Protocol protocol = std::string(argv[1]) == "v2" ? kktsim::Protocol::V2 : kktsim::Protocol::V1;
    kktsim::DeviceConfig config;
    config.autoOpenShiftOnReceipt = true;
    kktsim::Simulator sim(config);
    std::cout << "port " << sim.startTcp(protocol) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "fault") {
            int kind = 0;
            unsigned code = 0;
            long long delay = 0;
            std::string hex;
            kktsim::Fault fault;
            in >> kind >> code >> fault.occurrence >> fault.value >> delay >> hex;
            fault.kind = static_cast<kktsim::Fault::Kind>(kind);
            fault.code = static_cast<uint16_t>(code);
            fault.delay = std::chrono::milliseconds(delay);
            for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
                fault.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
            sim.addFault(fault);
            std::cout << "ok" << std::endl;
        } else if (verb == "clear-faults") {
            sim.clearFaults();
            std::cout << "ok" << std::endl;
        } else if (verb == "clear-commands") {
            sim.clearCommands();
            std::cout << "ok" << std::endl;
        } else if (verb == "state") {
            const kktsim::DeviceState state = sim.state();
            std::size_t receipts = 0;
            for (const auto& document : state.fsDocuments) {
                receipts += document.type == 3 ? 1 : 0;
            }
            std::cout << "state " << receipts << " " << state.cashInDrawer << " " << (state.openReceipt ? 1 : 0) << " "
                      << int(state.fsDocumentOpen) << " " << int(state.mode) << std::endl;
        } else if (verb == "commands") {
            const auto records = sim.commands();
            std::ostringstream out;
            out << "commands " << records.size() << "\n";
            for (const auto& record : records) {
                std::string fired;
                for (const auto& name : record.faults) {
                    fired += (fired.empty() ? "" : ",") + name;
                }
                char code[8];
                std::snprintf(code, sizeof code, "%X", record.code);
                out << code << " " << (record.executed ? 1 : 0) << " " << record.result << " "
                    << (fired.empty() ? "-" : fired) << "\n";
            }
            std::cout << out.str() << std::flush;
        } else if (verb == "quit") {
            break;
        }
    }
    sim.stop();
    return 0;
}
