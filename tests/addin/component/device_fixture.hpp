#pragma once

// A component whose settings point at a device simulator on 127.0.0.1, and the
// helpers the device tests share.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/simulator.hpp"
#include "tests/addin/component/harness_fixture.hpp"

namespace componenttest {

// Points a component's settings at a simulator on 127.0.0.1.
inline void connectTo(Component& c, uint16_t port, kktsim::Protocol protocol = kktsim::Protocol::V1)
{
    const std::vector<std::pair<const char*, Value>> settings = {
        {"ConnectionType", Value::integer(1)},
        {"IPAddress", Value::string("127.0.0.1")},
        {"TCPPort", Value::integer(port)},
        {"Timeout", Value::integer(3000)},
        {"ProtocolType", Value::integer(protocol == kktsim::Protocol::V2 ? 1 : 0)},
        {"AdminPassword", Value::integer(30)},
    };
    for (const auto& [name, value] : settings) {
        ASSERT_TRUE(c.call("SetParameter", {Value::string(name), value}).result.isTrue()) << name;
    }
}

inline std::string openDevice(Component& c)
{
    const CallOutcome opened = c.call("Open", {Value::out()});
    EXPECT_TRUE(opened.result.isTrue()) << c.lastError().text;
    return opened.params.empty() ? std::string() : opened.params[0].text;
}

// The value of the first attribute `name` in an XML text, or "(absent)".
inline std::string attributeOf(std::string_view xml, std::string_view name)
{
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t start = xml.find(key);
    if (start == std::string_view::npos) {
        return "(absent)";
    }
    const std::size_t from = start + key.size();
    return std::string(xml.substr(from, xml.find('"', from) - from));
}

// Command 0x11 (long status) with the administrator's password 30.
inline const char* const longStatusCommand = "ER4AAAA=";

class DeviceCallTest : public ComponentTest {
protected:
    void SetUp() override
    {
        port = sim.startTcp(kktsim::Protocol::V1);
        connectTo(make(), port);
    }

    kktsim::Simulator sim;
    uint16_t port = 0;
};

} // namespace componenttest
