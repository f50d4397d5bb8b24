// A whole session through the add-in with every log flag on (traffic dump,
// executor debug and statistics, function loggers): the administrator's
// password set by the host, the device opened, a receipt, the device's data
// and OFD settings read. The log file must not hold the password in any form a
// line could show it: decimal text, the dump's hex bytes (either case, with or
// without spaces), nor the password fields of table 2 read back.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tests/addin/reliability/sim_host.hpp"

namespace reliability {
namespace {

constexpr uint32_t password = 979140251;  // 0x3A5C7E9B: bytes 9B 7E 5C 3A on the wire

std::vector<std::string> passwordForms()
{
    const uint8_t b[4] = {0x9B, 0x7E, 0x5C, 0x3A};
    std::vector<std::string> forms = {
        std::to_string(password),
        fmt::format("{:02X} {:02X} {:02X} {:02X}", b[0], b[1], b[2], b[3]),
        fmt::format("{:02X}{:02X}{:02X}{:02X}", b[0], b[1], b[2], b[3]),
        fmt::format("{:08X}", password),
        // The dump breaks lines: any three of the four bytes in a row give it away.
        fmt::format("{:02X} {:02X} {:02X}", b[0], b[1], b[2]),
        fmt::format("{:02X} {:02X} {:02X}", b[1], b[2], b[3]),
    };
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        std::string lower = forms[i];
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        forms.push_back(lower);
    }
    return forms;
}

TEST(Secrets, NoPasswordInTheLogOfAWholeSession)
{
    kktsim::DeviceConfig config;
    config.adminPassword = password;
    config.autoOpenShiftOnReceipt = true;
    for (const kktsim::Protocol protocol : {kktsim::Protocol::V1, kktsim::Protocol::V2}) {
        SCOPED_TRACE(protocolName(protocol));
        SimHost host(protocol, config, 3000, password);
        ASSERT_FALSE(host.id.empty());
        const Answer receipt = host.run(Road::Receipt);
        EXPECT_TRUE(receipt.ok) << receipt.text;
        const CallOutcome data = host.component->call("GetDataKKT", {Value::string(host.id), Value::out()});
        EXPECT_TRUE(data.result.isTrue()) << host.component->lastError().text;
        // The device really took the password on the wire.
        bool sent = false;
        for (const kktsim::CommandRecord& record : host.sim.commands()) {
            sent = sent || record.password == password;
        }
        EXPECT_TRUE(sent);
    }
    const std::string log = componenttest::logText();
    ASSERT_NE(log.find("Drv1C::processCheck"), std::string::npos) << "the session was logged";
    ASSERT_NE(log.find("-> 02 "), std::string::npos) << "the traffic was dumped";
    for (const std::string& form : passwordForms()) {
        const std::size_t at = log.find(form);
        EXPECT_EQ(at, std::string::npos) << "\"" << form << "\" in the log: "
                                         << log.substr(at == std::string::npos ? 0 : log.rfind('\n', at) + 1, 200);
    }
}

} // namespace
} // namespace reliability
