// kkt-sim: runs the fiscal register simulator as a program, for manual runs and
// the demonstration.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "sim/simulator.hpp"

namespace {

// Written by the signal handler and polled every 100 ms by the main loop, which then stops the
// simulator.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

const char* kUsage =
    "Usage: kkt-sim [--listen ADDRESS:PORT | --pty] [options]\n"
    "\n"
    "Simulates a fiscal cash register with a fiscal storage, speaking the\n"
    "register's wire protocol V1 or V2, until interrupted (Ctrl+C).\n"
    "\n"
    "Transport (one of):\n"
    "  --listen ADDRESS:PORT   listen on TCP (default 127.0.0.1:7778; port 0 picks a free one)\n"
    "  --pty                   open a pseudo-terminal and print its path (for serial:// URIs)\n"
    "  --baud N                pace the pseudo-terminal like a serial line at N baud (10 bits a byte)\n"
    "\n"
    "Options:\n"
    "  --protocol v1|v2        wire protocol (default v1)\n"
    "  --family 0|1|2          model family preset (default 0)\n"
    "  --model-unsupported     answer 55 to the model queries 0xFC and 0xF7\n"
    "  --admin-password N      administrator password, operator 30 (default 30)\n"
    "  --cashier-password N    cashier password, operator 1 (default 1)\n"
    "  --format-version N      fiscal data format version code 1..4 (default 4)\n"
    "  --print-ms N            how long each document prints, in ms (default 0)\n"
    "  --output-pace-ms N      a slow device: each output at least N ms after the one before,\n"
    "                          what arrives meanwhile answered in order (default 0)\n"
    "  --auto-open-shift       open the shift with the first receipt\n"
    "  --quiet                 do not print one line per received command\n"
    "  --help                  show this text\n"
    "\n"
    "The first output line names the endpoint: \"listening on 127.0.0.1:7778\" or\n"
    "\"pty /dev/pts/N\".\n";

// Accepts base 10 only; an empty value or any trailing character fails, so "12x" is rejected
// rather than read as 12.
bool parseNumber(const char* text, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return end && *end == '\0' && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:7778";
  bool pty = false;
  bool quiet = false;
  kktsim::Protocol protocol = kktsim::Protocol::V1;
  kktsim::DeviceConfig config;

  // Options are applied in order, so a later option overrides an earlier one that sets the same
  // value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop does not read it again as an option;
    // a missing value exits with status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "kkt-sim: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // The upper bound lets each caller narrow the result with a cast without wrapping; for
    // example, --format-version 5 exits with status 2 instead.
    auto number = [&](const char* name, unsigned long long max) {
      unsigned long long n;
      const char* v = value(name);
      if (!parseNumber(v, n) || n > max) {
        std::cerr << "kkt-sim: bad value for " << name << ": " << v << "\n";
        std::exit(2);
      }
      return n;
    };
    // Help ends the run at once with status 0, ignoring the options after it.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--listen") {
      listen = value("--listen");
    } else if (arg == "--pty") {
      pty = true;
    } else if (arg == "--baud") {
      config.lineBaud = static_cast<std::uint32_t>(number("--baud", 4000000));
    } else if (arg == "--protocol") {
      std::string p = value("--protocol");
      if (p == "v1") protocol = kktsim::Protocol::V1;
      else if (p == "v2") protocol = kktsim::Protocol::V2;
      else {
        std::cerr << "kkt-sim: --protocol must be v1 or v2\n";
        return 2;
      }
    } else if (arg == "--family") {
      auto f = number("--family", 2);
      // The preset replaces the whole model, so --model-unsupported only holds when it comes after
      // --family.
      config.model = f == 0 ? kktsim::ModelConfig::family0()
                     : f == 1 ? kktsim::ModelConfig::family1()
                              : kktsim::ModelConfig::family2();
    } else if (arg == "--model-unsupported") {
      config.model.modelSupported = false;
      config.model.wideModelSupported = false;
    } else if (arg == "--admin-password") {
      config.adminPassword = static_cast<std::uint32_t>(number("--admin-password", 0xFFFFFFFFULL));
    } else if (arg == "--cashier-password") {
      config.cashierPassword = static_cast<std::uint32_t>(number("--cashier-password", 0xFFFFFFFFULL));
    } else if (arg == "--format-version") {
      config.formatVersion = static_cast<std::uint8_t>(number("--format-version", 4));
    } else if (arg == "--print-ms") {
      config.printDuration = std::chrono::milliseconds(number("--print-ms", 600000));
    } else if (arg == "--output-pace-ms") {
      config.outputPace = std::chrono::milliseconds(number("--output-pace-ms", 60000));
    } else if (arg == "--auto-open-shift") {
      config.autoOpenShiftOnReceipt = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::cerr << "kkt-sim: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }

  kktsim::Simulator sim(config);
  // Without --quiet, each trace line is printed with endl, so it is flushed as it happens.
  if (!quiet) sim.setTrace([](const std::string& line) { std::cout << line << std::endl; });
  try {
    if (pty) {
      std::string path = sim.startPty(protocol);
      std::cout << "pty " << path << std::endl;
    } else {
      // The last colon separates the port, so the address part may itself contain colons.
      auto colon = listen.rfind(':');
      unsigned long long port = 0;
      if (colon == std::string::npos || !parseNumber(listen.c_str() + colon + 1, port) || port > 65535) {
        std::cerr << "kkt-sim: --listen wants ADDRESS:PORT\n";
        return 2;
      }
      // With port 0 the simulator picks a free port; the bound port it returns, not the requested
      // one, is what gets printed.
      auto bound = sim.startTcp(protocol, static_cast<std::uint16_t>(port), listen.substr(0, colon));
      std::cout << "listening on " << listen.substr(0, colon) << ":" << bound << std::endl;
    }
  } catch (const std::exception& e) {
    // A failure to start the transport exits with 1, apart from the usage errors that exit with 2.
    std::cerr << "kkt-sim: " << e.what() << "\n";
    return 1;
  }
  // The handlers are installed only after startup, so an interrupt during startup keeps the
  // default behaviour.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached once a signal has set g_stop, ending the poll loop above.
  sim.stop();
  return 0;
}
