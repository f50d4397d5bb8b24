#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/commands/command.hpp"
#include "core/commands/status_commands.hpp"
#include "core/commands/table_commands.hpp"
#include "core/protocol/protocol_v2.hpp"
#include "tests/core/protocol/protocol_support.hpp"

namespace {

using namespace prototest;

using Op = ScriptedIoLayer::Op;
using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;

const bool installed = (LogCapture::install(), true);

struct Request {
    uint16_t number;
    Bytes body;
    bool handshake;
};

// Parses the host's packets; `reply` decides what to feed back.
class V2Device {
public:
    explicit V2Device(ScriptedIoLayer& io)
    {
        io.setResponder([this](ScriptedIoLayer& layer, const Bytes& chunk) { onWrite(layer, chunk); });
    }
    std::function<void(ScriptedIoLayer&, const Request&)> reply = [](ScriptedIoLayer& io, const Request& r) {
        io.feed(v2Packet(r.handshake ? 7 : r.number, r.handshake ? Bytes{} : okAnswer(r.body)));
    };
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void onWrite(ScriptedIoLayer& io, const Bytes& chunk)
    {
        std::unique_lock lock(mutex_);
        raw_.insert(raw_.end(), chunk.begin(), chunk.end());
        for (;;) {
            while (!raw_.empty() && raw_[0] != 0x8F) {
                raw_.erase(raw_.begin());
            }
            // Unescape what follows the start byte until the packet is whole.
            Bytes content;
            std::size_t used = 1;
            while (used < raw_.size()) {
                uint8_t b = raw_[used];
                if (b == 0x9F) {
                    if (used + 1 >= raw_.size()) {
                        break;
                    }
                    b = raw_[used + 1] == 0x81 ? 0x8F : 0x9F;
                    used += 2;
                } else {
                    used += 1;
                }
                content.push_back(b);
                if (content.size() >= 2 && content.size() == 4u + (content[0] | (content[1] << 8))) {
                    break;
                }
            }
            if (content.size() < 2 || content.size() < 4u + (content[0] | (content[1] << 8))) {
                return;
            }
            raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(used));
            const std::size_t len = content[0] | (content[1] << 8);
            const uint16_t c = static_cast<uint16_t>(content[len + 2] | (content[len + 3] << 8));
            EXPECT_EQ(c, v2Crc(Bytes(content.begin(), content.begin() + 2 + static_cast<std::ptrdiff_t>(len))));
            Request r{0, {}, len == 0};
            if (len >= 2) {
                r.number = static_cast<uint16_t>(content[2] | (content[3] << 8));
                r.body.assign(content.begin() + 4, content.begin() + 2 + static_cast<std::ptrdiff_t>(len));
            }
            requests_.push_back(r);
            auto handler = reply;
            lock.unlock();
            handler(io, r);
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    Bytes raw_;
    std::vector<Request> requests_;
};

struct Fixture {
    explicit Fixture(int64_t timeout = 1000, bool dump = false)
    {
        auto owned = std::make_unique<ScriptedIoLayer>(false, dump);
        io = owned.get();
        device = std::make_unique<V2Device>(*io);
        protocol = std::make_unique<quenor::ProtocolV2>(std::move(owned));
        protocol->setTimeout(timeout);
    }
    ScriptedIoLayer* io;
    std::unique_ptr<V2Device> device;
    std::unique_ptr<quenor::ProtocolV2> protocol;
};

TEST(ProtocolV2, CrcAndEscaping)
{
    const char* check = "123456789";
    EXPECT_EQ(quenor::crc16Ccitt(reinterpret_cast<const uint8_t*>(check), reinterpret_cast<const uint8_t*>(check) + 9,
                                 0xFFFF),
              0x29B1);
    const uint8_t zeros[2] = {0, 0};
    EXPECT_EQ(quenor::crc16Ccitt(zeros, zeros + 2, 0xFFFF), 0x1D0F);

    struct Case {
        const char* name;
        Bytes in;
        int64_t count;
        Bytes out;
    } cases[] = {
        {"empty", {}, 0, {}},
        {"plain", {1, 2, 3}, 3, {1, 2, 3}},
        {"escaped start", {0x9F, 0x81, 0x01}, 2, {0x8F, 0x01}},
        {"escaped escape", {0x9F, 0x83}, 1, {0x9F}},
        {"bad escape", {0x9F, 0x84, 0x01}, -1, {}},
        {"bare start", {0x01, 0x8F, 0x01}, -1, {}},
        {"trailing escape", {0x01, 0x9F}, -1, {}},
        {"trailing start", {0x01, 0x8F}, -1, {}},
    };
    for (auto c : cases) {
        const int64_t n = quenor::unstuffBytes(c.in.data(), c.in.data() + c.in.size());
        EXPECT_EQ(n, c.count) << c.name;
        if (n >= 0) {
            EXPECT_EQ(Bytes(c.in.begin(), c.in.begin() + n), c.out) << c.name;
        }
    }
}

TEST(ProtocolV2, GoldenHandShakeAndCommand)
{
    Fixture f;
    ASSERT_TRUE(f.protocol->connect());
    ASSERT_FALSE(f.io->writes().empty());
    EXPECT_EQ(f.io->writes()[0], (Bytes{0x8F, 0x00, 0x00, 0x0F, 0x1D}));
    // The hand-shake answer carried number 7: the host follows the device.
    EXPECT_EQ(f.protocol->packetNumber(), 8);
    const std::size_t before = f.io->writes().size();
    const auto reply = f.protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 30);
    EXPECT_EQ(f.io->writes()[before], (Bytes{0x8F, 0x07, 0x00, 0x08, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00, 0xD3, 0x87}));
    EXPECT_EQ(f.protocol->packetNumber(), 9);

    // Golden bytes for packet number 1, built independently.
    const Bytes one = v2Packet(1, {0x10, 0x1E, 0, 0, 0});
    EXPECT_EQ(one, (Bytes{0x8F, 0x07, 0x00, 0x01, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x1F, 0xAC}));
    ASSERT_EQ(one.size(), 12u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 10), (Bytes{0x8F, 0x07, 0x00, 0x01, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00}));
    const uint8_t content[9] = {0x07, 0x00, 0x01, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00};
    const uint16_t c = quenor::crc16Ccitt(content, content + 9, 0xFFFF);
    EXPECT_EQ(one[10], static_cast<uint8_t>(c));
    EXPECT_EQ(one[11], static_cast<uint8_t>(c >> 8));
}

TEST(ProtocolV2, EscapedBodiesBothWays)
{
    Fixture f;
    ASSERT_TRUE(f.protocol->connect());
    f.device->reply = [](ScriptedIoLayer& io, const Request& r) {
        io.feed(concat(Bytes{0x00, 0x11, 0x8F}, v2Packet(r.number, {0x10, 0x00, 0x9F})));
    };
    const std::size_t before = f.io->writes().size();
    const auto reply = f.protocol->execute(Status(0x9F8F));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 0x9F);
    const Bytes sent = f.io->writes()[before];
    const Bytes expected = {0x10, 0x9F, 0x81, 0x9F, 0x83, 0x00, 0x00};
    EXPECT_NE(std::search(sent.begin(), sent.end(), expected.begin(), expected.end()), sent.end());
}

TEST(ProtocolV2, BadCrcAndShortLengthAreRetried)
{
    Fixture f;
    ASSERT_TRUE(f.protocol->connect());
    int calls = 0;
    f.device->reply = [&](ScriptedIoLayer& io, const Request& r) {
        ++calls;
        if (calls == 1) {
            Bytes bad = v2Packet(r.number, okAnswer(r.body));
            bad[bad.size() - 1] ^= 0x01;
            io.feed(bad);
        } else if (calls == 2) {
            io.feed(v2Packet(r.number, {}, 1)); // LEN 1 with a matching CRC
        } else if (calls == 3) {
            io.feed(v2Packet(r.number, {}, 0)); // LEN 0
        } else {
            io.feed(v2Packet(r.number, okAnswer(r.body)));
        }
    };
    const uint16_t number = f.protocol->packetNumber();
    const auto reply = f.protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    const auto requests = f.device->requests();
    ASSERT_GE(requests.size(), 4u);
    for (std::size_t i = requests.size() - 4; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].number, number) << "a repeated request keeps its number";
    }
}

// A whole packet that answers another request (another number) or another
// command (another code) is an answer come late: dropped and logged, never
// taken, never a reason to send the request again at once, and its number is
// not the one the next request follows.
TEST(ProtocolV2, ForeignAnswersAreDroppedWithoutSendingAgain)
{
    struct Case {
        const char* name;
        std::function<Bytes(const Request&)> foreign;
        const char* logged;
    } cases[] = {
        {"an earlier number", [](const Request& r) { return v2Packet(static_cast<uint16_t>(r.number - 1), {0x11, 0x00, 0x1E}); },
         " to 11 dropped while waiting for answer "},
        {"a later number", [](const Request& r) { return v2Packet(static_cast<uint16_t>(r.number + 7), okAnswer(r.body)); },
         " to 10 dropped while waiting for answer "},
        {"its number, another code", [](const Request& r) { return v2Packet(r.number, {0x11, 0x00, 0x1E}); },
         " to 11 dropped while waiting for answer "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(400);
        ASSERT_TRUE(f.protocol->connect());
        f.device->reply = [&](ScriptedIoLayer& io, const Request& r) {
            io.feed(concat(c.foreign(r), v2Packet(r.number, okAnswer(r.body))));
        };
        LogCapture::clear();
        const std::size_t before = f.device->requests().size();
        const uint16_t number = f.protocol->packetNumber();
        const auto reply = f.protocol->execute(Status(30));
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.operatorNumber, 30);
        EXPECT_EQ(f.device->requests().size() - before, 1u);
        EXPECT_EQ(f.protocol->packetNumber(), static_cast<uint16_t>(number + 1));
        EXPECT_TRUE(LogCapture::containsPart(c.logged));

        // The device answered the wrong request and then nothing: asked again
        // once the line has stayed quiet, it answers the repeat.
        int calls = 0;
        f.device->reply = [&](ScriptedIoLayer& io, const Request& r) {
            io.feed(++calls == 1 ? c.foreign(r) : v2Packet(r.number, okAnswer(r.body)));
        };
        std::size_t sent = f.device->requests().size();
        EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
        EXPECT_EQ(f.device->requests().size() - sent, 2u);

        // Only foreign packets: the command fails at its deadline, each
        // repeat of its request only after the line stayed quiet for the
        // guard (half the 400 ms budget).
        f.device->reply = [&](ScriptedIoLayer& io, const Request& r) { io.feed(c.foreign(r)); };
        sent = f.device->requests().size();
        EXPECT_EQ(f.protocol->execute(Status(30)).result, -1);
        EXPECT_LE(f.device->requests().size() - sent, 3u);
    }
}

// After one late answer the line settles: the stale answer is read and
// dropped, and from then on each request is sent once and takes its own
// answer. The device answers every packet it receives, in order, and a
// repeated request with the same answer again, so each repeat would leave one
// more answer for the next command to read first.
TEST(ProtocolV2, AfterALateAnswerEachRequestIsSentOnce)
{
    Fixture f;
    ASSERT_TRUE(f.protocol->connect());
    std::map<std::pair<uint16_t, Bytes>, uint8_t> answers;
    f.device->reply = [&answers](ScriptedIoLayer& io, const Request& r) {
        const auto key = std::make_pair(r.number, r.body);
        if (answers.find(key) == answers.end()) {
            answers[key] = static_cast<uint8_t>(answers.size() + 1);
        }
        io.feed(v2Packet(r.number, {r.body.at(0), 0x00, answers[key]}));
    };
    // The answer to the request before these, come late.
    f.io->feed(v2Packet(static_cast<uint16_t>(f.protocol->packetNumber() - 1), {0x10, 0x00, 0xEE}));
    for (uint8_t i = 1; i <= 6; ++i) {
        SCOPED_TRACE(int(i));
        const std::size_t before = f.device->requests().size();
        const auto reply = f.protocol->execute(Status(30));
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.operatorNumber, i);
        EXPECT_EQ(f.device->requests().size() - before, 1u) << "the request was sent again";
    }
    EXPECT_EQ(f.io->pendingInput(), 0u);
}

TEST(ProtocolV2, FailedExchangeMovesToTheNextNumber)
{
    Fixture f(300);
    ASSERT_TRUE(f.protocol->connect());
    f.device->reply = [](ScriptedIoLayer&, const Request&) {};
    const uint16_t number = f.protocol->packetNumber();
    EXPECT_EQ(f.protocol->execute(Status(30)).result, -1);
    // The device may still answer that request; the next one must not look like it.
    f.device->reply = [](ScriptedIoLayer& io, const Request& r) { io.feed(v2Packet(r.number, okAnswer(r.body))); };
    f.io->feed(v2Packet(number, {0x10, 0x00, 0x01}));
    const auto reply = f.protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 30);
    EXPECT_EQ(f.device->requests().back().number, static_cast<uint16_t>(number + 1));
}

TEST(ProtocolV2, OversizedRequestIsRefusedBeforeSending)
{
    Fixture f;
    ASSERT_TRUE(f.protocol->connect());
    const std::size_t before = f.io->writes().size();
    Bytes big(0xFFFE, 0x01);
    big[0] = 0x10;
    EXPECT_EQ(f.protocol->execute(quenor::ProtocolRiderCommand(big.data(), big.size())).result,
              quenor::requestTooLong);
    EXPECT_EQ(f.io->writes().size(), before);
    EXPECT_TRUE(f.protocol->isConnected());
    big.resize(0xFFFD);
    EXPECT_EQ(f.protocol->execute(quenor::ProtocolRiderCommand(big.data(), big.size())).result, 0);
}

TEST(ProtocolV2, SilentDeviceFailsConnectWithinBudget)
{
    Fixture f(300);
    f.device->reply = [](ScriptedIoLayer&, const Request&) {};
    LogCapture::clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.protocol->connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(LogCapture::containsPart("can't synchronize packets in "));
}

// Every wait of an exchange is bounded by what is left of the command's own
// budget, not by the stream timeout set at connect: a 200 ms command on a
// silent device ends near 200 ms.
TEST(ProtocolV2, StepsWaitNoLongerThanTheCommandsBudget)
{
    Fixture f(3000);
    ASSERT_TRUE(f.protocol->connect());
    f.device->reply = [](ScriptedIoLayer&, const Request&) {};
    f.protocol->setTimeoutForCommand(0x10, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.protocol->execute(Status(30)).result, -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(180));
    // Well before the 3 s timeout set at connect.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// A hand-shake that failed leaves nothing open: the next connect opens the
// stream again and hand-shakes before any command goes out.
TEST(ProtocolV2, FailedHandShakeClosesTheStream)
{
    Fixture f(300);
    f.device->reply = [](ScriptedIoLayer&, const Request&) {};
    EXPECT_FALSE(f.protocol->connect());
    EXPECT_FALSE(f.io->isOpen());
    EXPECT_EQ(f.io->closes(), 1);

    f.device->reply = [](ScriptedIoLayer& io, const Request& r) {
        io.feed(v2Packet(r.handshake ? 40 : r.number, r.handshake ? Bytes{} : okAnswer(r.body)));
    };
    const std::size_t before = f.device->requests().size();
    ASSERT_TRUE(f.protocol->connect());
    EXPECT_EQ(f.io->opens(), 2);
    const auto requests = f.device->requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_TRUE(requests[before].handshake);
    // The next command follows the device's numbering from the new hand-shake.
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(f.device->requests().back().number, 41);
}

// The dump lines of the exchanges run by `run`, in order.
std::vector<std::string> dumpOf(const std::function<void()>& run)
{
    LogCapture::clear();
    run();
    std::vector<std::string> dump;
    for (const auto& line : LogCapture::all()) {
        if (line.rfind("-> ", 0) == 0 || line.rfind("<- ", 0) == 0) {
            dump.push_back(line);
        }
    }
    return dump;
}

// The password and the CRC over it are masked, and shown as four and two masks
// whatever the escaping made of them: neither the bytes nor the count of masks
// tells which password it was (the CRC alone gives any password below 65536).
TEST(ProtocolV2, PasswordAndChecksumAreMaskedWhateverTheEscaping)
{
    std::vector<std::string> first;
    for (uint32_t password : {1u, 4321u, 0x8F9F1234u, 0x9F9F8F8Fu}) {
        for (std::size_t cut : {0, 5, 6, 7, 9}) {
            Fixture f(1000, true);
            ASSERT_TRUE(f.protocol->connect());
            if (cut != 0)
                f.io->faultAt(Op::Write, 1, ostrel::testing::Fault::shortTransfer(cut));
            const auto dump = dumpOf([&] { EXPECT_EQ(f.protocol->execute(Status(password)).result, 0); });
            std::string sent;
            for (const auto& line : dump) {
                if (line.rfind("-> ", 0) == 0) {
                    if (!sent.empty())
                        sent += ' ';
                    sent.append(line, 3);
                }
            }
            EXPECT_EQ(sent, "8F 07 00 08 00 10 ** ** ** ** ** **") << password << " cut after " << cut;
            if (first.empty()) {
                first = dump;
            } else if (cut == 0) {
                EXPECT_EQ(dump, first) << password;
            }
        }
    }
}

// The operators' passwords (table 2, field 1) are masked in both directions,
// and so are the model's factory passwords; escaped bytes among them change
// nothing in the dump.
TEST(ProtocolV2, TablePasswordsAreMaskedBothWays)
{
    std::vector<std::vector<std::string>> dumps;
    for (const Bytes& value : {Bytes{0x0D, 0x0C, 0x0B, 0x0A}, Bytes{0x8F, 0x9F, 0x8F, 0x9F}}) {
        Fixture f(1000, true);
        f.device->reply = [value](ScriptedIoLayer& io, const Request& r) {
            Bytes body = okAnswer(r.body);
            if (!r.handshake && r.body[0] == 0x1F && r.body[8] == 1) {
                body = concat(Bytes{0x1F, 0x00}, value);
            } else if (!r.handshake && r.body[0] == 0xF7) {
                body = {0xF7, 0x00};
                body.resize(17, 0x01);
                body = concat(body, concat(value, value));
                body.resize(body.size() + 12, 0x05);
            }
            io.feed(v2Packet(r.handshake ? 7 : r.number, r.handshake ? Bytes{} : body));
        };
        ASSERT_TRUE(f.protocol->connect());
        uint64_t number = 0;
        for (std::size_t i = 0; i < value.size(); ++i)
            number |= uint64_t{value[i]} << (8 * i);
        dumps.push_back(dumpOf([&] {
            EXPECT_EQ(f.protocol->execute(quenor::WriteTableCommand(30, 2, 1, 1, number, 4)).result, 0);
            EXPECT_EQ(f.protocol->execute(quenor::ReadTableCommand(30, 2, 1, 1, 1, 4)).number, number);
            EXPECT_EQ(f.protocol->execute(quenor::GetDeviceModelWideCommand()).result, 0);
        }));
    }
    EXPECT_EQ(dumps[1], dumps[0]);
    for (const auto& line : dumps[0]) {
        EXPECT_EQ(line.find("0D 0C 0B 0A"), std::string::npos) << line;
    }
    const auto has = [&](const std::string& line) {
        return std::find(dumps[0].begin(), dumps[0].end(), line) != dumps[0].end();
    };
    EXPECT_TRUE(has("-> 8F 0F 00 08 00 1E ** ** ** ** 02 01 00 01 ** ** ** ** ** **"));
    // A held reply is one line.
    EXPECT_TRUE(has("<- 8F 08 00 09 00 1F 00 ** ** ** ** ** **"));
    EXPECT_TRUE(has("<- 8F 27 00 0A 00 F7 00 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 ** ** ** ** ** ** ** ** 05 05 05 "
                    "05 05 05 05 05 05 05 05 05 ** **"));
}

// An operator's password read from table 2 whose answer comes after the
// command gave up: the next command reads that packet first (and drops it for
// its number); the value stays out of the dump.
TEST(ProtocolV2, LatePasswordAnswerIsMaskedWhenTheNextCommandReadsIt)
{
    // The handshake and the next command are answered at once: a generous
    // timeout keeps a slow machine (an emulator on a busy host) from failing
    // them. Only the command whose answer never comes waits out a short one.
    Fixture f(10000, true);
    ASSERT_TRUE(f.protocol->connect());
    const uint16_t number = f.protocol->packetNumber();
    f.device->reply = [](ScriptedIoLayer&, const Request&) {};
    const auto dump = dumpOf([&] {
        f.protocol->setTimeout(300);
        EXPECT_EQ(f.protocol->execute(quenor::ReadTableCommand(30, 2, 1, 1, 1, 4)).result, -1);
        f.protocol->setTimeout(10000);
        f.device->reply = [](ScriptedIoLayer& io, const Request& r) { io.feed(v2Packet(r.number, okAnswer(r.body))); };
        f.io->feed(v2Packet(number, {0x1F, 0x00, 0x0D, 0x0C, 0x0B, 0x0A}));
        EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    });
    bool lateShown = false;
    for (const auto& line : dump) {
        EXPECT_EQ(line.find("0D 0C 0B 0A"), std::string::npos) << line;
        lateShown = lateShown || line.find("1F 00 ** ** ** **") != std::string::npos;
    }
    EXPECT_TRUE(lateShown) << "the late answer is dumped, masked";
}

TEST(ProtocolV2, FailMatrixRecovers)
{
    using ostrel::testing::Fault;
    const Fault faults[] = {Fault::fail(), Fault::nothing(), Fault::shortTransfer(2)};
    for (const auto& fault : faults) {
        // Every stream operation of one command in turn.
        std::size_t perCommand = 0;
        {
            Fixture f(300);
            ASSERT_TRUE(f.protocol->connect());
            const std::size_t before = f.io->operations();
            ASSERT_EQ(f.protocol->execute(Status(30)).result, 0);
            perCommand = f.io->operations() - before;
            ASSERT_GE(perCommand, 2u);
        }
        for (std::size_t n = 1; n <= perCommand; ++n) {
            Fixture f(300);
            ASSERT_TRUE(f.protocol->connect());
            f.io->faultAtOperation(n, fault);
            const auto first = f.protocol->execute(Status(30));
            EXPECT_TRUE(first.result == 0 || first.result == -1) << first.result;
            const auto next = f.protocol->execute(Status(30));
            EXPECT_EQ(next.result, 0) << "fault " << static_cast<int>(fault.kind) << " at " << n;
            EXPECT_EQ(next.operatorNumber, 30);
        }
    }
}

} // namespace
