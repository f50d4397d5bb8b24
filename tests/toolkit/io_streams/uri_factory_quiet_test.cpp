// Without log flag 0x10 the factory's loggers are switched off: bad URIs and
// defaulted values leave no line (run with QUENOR_LOG_FLAGS=1).
#include <gtest/gtest.h>

#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/io/tcp_socket_io.hpp"

using namespace iotest;

TEST(FactoryQuiet, FunctionLoggersOffWithoutFlag)
{
    ASSERT_EQ(ostrel::logFlags(), 1u);
    for (const char* uri : {"COM3", "foo://x", "serial://COM3?baudrate=abc&parity=x", "tcp://10.0.0.1"}) {
        LogRecords::instance().clear();
        auto layer = ostrel::IoLayer::createFromURI(uri);
        ASSERT_NE(layer, nullptr);
        for (const auto& record : LogRecords::instance().records()) {
            EXPECT_FALSE(fromFactory(record)) << uri << ": " << record.text;
        }
    }
    auto tcp = ostrel::IoLayer::createFromURI("tcp://10.0.0.1");
    EXPECT_EQ(dynamic_cast<ostrel::TcpSocketIO*>(tcp.get())->port(), 7778);
}
