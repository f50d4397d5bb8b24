/*
 * Tests that pin how commands are written as bytes and how reply bytes are read back. The
 * serialized and answer helpers connect each command or parser to a ByteStream. The tests cover
 * the code and password layout on the wire, reply-header checks and the fields they fill, raw
 * commands built from bytes, and the helpers that turn a result into an exception or a fallback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/commands/command.hpp"
#include "core/errors/exception.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the command into a fresh stream and copies out only the bytes up to endPosition, so that
// unused storage past the command never enters the comparison.
Bytes serialized(const quenor::BaseCommand& command)
{
    ByteStream s(0);
    s.reset(false);
    command.serialize(s, nullptr);
    return Bytes(s.storage().begin(), s.storage().begin() + static_cast<std::ptrdiff_t>(s.endPosition()));
}

// Overwrites the stream with the given reply bytes and returns that same stream, so one stream can
// be reused for several parses, as ShortReplyRaisesOutOfRange does.
ByteStream& answer(ByteStream& s, const Bytes& bytes)
{
    s.reset(false);
    s.write(bytes.data(), bytes.size());
    return s;
}

// Reads a two-byte little-endian flags field after the base operator-number header. When the base
// fillFields rejects the header, it returns false before the read, so flags stays 0. For example,
// 10 00 1E 34 12 gives result 0, operator 30 and flags 0x1234.
struct StatusRecord : quenor::BaseOperatorNumberResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, StatusRecord& record)
    {
        if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, record)) {
            return false;
        }
        in.readInt(record.flags, 2);
        return true;
    }
    uint16_t flags = 0;
};

// A code up to 0xFF is written as one byte, and a longer code as two bytes with the high byte
// first. The password that follows is four bytes in little-endian order, so 0x01020304 becomes 04
// 03 02 01.
TEST(CommandFramework, CodesAndPasswordsOnTheWire)
{
    struct Case {
        const char* name;
        Bytes bytes;
        Bytes expected;
    } cases[] = {
        {"short code", serialized(quenor::BaseCommand(0x10)), {0x10}},
        {"long code", serialized(quenor::BaseCommand(0xFF01)), {0xFF, 0x01}},
        {"password", serialized(quenor::PasswordCommand(0x11, 0x01020304)), {0x11, 0x04, 0x03, 0x02, 0x01}},
        {"template password", serialized(quenor::TemplatePasswordCommand<0xFF03, quenor::BaseResponse>(30)),
         {0xFF, 0x03, 30, 0, 0, 0}},
        {"template base", serialized(quenor::TemplateBaseCommand<0xFC, quenor::BaseResponse>()), {0xFC}},
        {"tlv", serialized(quenor::BaseFsWriteTlvCommand(0xFF0C, 1, {0xAA, 0xBB})), {0xFF, 0x0C, 1, 0, 0, 0, 0xAA, 0xBB}},
        {"plain transfer", serialized(quenor::PlainTransferModeOnCommand()), {0xFE, 0x05, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bytes, c.expected) << c.name;
    }
    // passwordOffset is the index of the password in the serialized bytes: 1 after a one-byte
    // code, 2 after a two-byte code, and -1 for commands that carry no password.
    EXPECT_EQ(quenor::passwordOffset(quenor::PasswordCommand(0x11, 1)), 1);
    EXPECT_EQ(quenor::passwordOffset(quenor::PasswordCommand(0xFF01, 1)), 2);
    EXPECT_EQ(quenor::passwordOffset(quenor::BaseCommand(0x10)), -1);
    EXPECT_EQ(quenor::passwordOffset(quenor::PlainTransferModeOnCommand()), -1);
}

// A nonzero result byte, such as 0x50 = 80, is returned as the result and leaves the operator and
// flags at 0. A code echo that differs from the expected code gives -11 and keeps the echoed code,
// whether the echo is one byte or two.
TEST(CommandFramework, ReplyHeaders)
{
    struct Case {
        const char* name;
        uint16_t expectedCode;
        Bytes bytes;
        int32_t result;
        uint16_t code;
        uint8_t operatorNumber;
        uint16_t flags;
    } cases[] = {
        {"ok", 0x10, {0x10, 0x00, 0x1E, 0x34, 0x12}, 0, 0x10, 30, 0x1234},
        {"refused: fields untouched", 0x10, {0x10, 0x50, 0x1E, 0x34, 0x12}, 80, 0x10, 0, 0},
        {"long code ok", 0xFF01, {0xFF, 0x01, 0x00, 0x05, 0x01, 0x00}, 0, 0xFF01, 5, 1},
        {"one byte echo for a long code", 0xFF01, {0x10, 0x00, 0x1E}, -11, 0x10, 0, 0},
        {"long echo for another long code", 0xFF01, {0xFF, 0x02, 0x00}, -11, 0xFF02, 0, 0},
        {"one byte mismatch", 0x11, {0x10, 0x00, 0x1E}, -11, 0x10, 0, 0},
    };
    for (const auto& c : cases) {
        ByteStream s(0);
        const auto r = quenor::parseResponse<StatusRecord>(answer(s, c.bytes), c.expectedCode);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.operatorNumber, c.operatorNumber) << c.name;
        EXPECT_EQ(r.flags, c.flags) << c.name;
    }
}

// Too few bytes for the header or its fields throws OutOfRangeException rather than returning a
// result. The same reused stream still parses a complete document reply afterwards, with 02 01
// read as 0x0102.
TEST(CommandFramework, ShortReplyRaisesOutOfRange)
{
    ByteStream s(0);
    EXPECT_THROW(quenor::parseResponse<StatusRecord>(answer(s, {0x10, 0x00}), 0x10), quenor::OutOfRangeException);
    EXPECT_THROW(quenor::parseResponse<quenor::BaseResponse>(answer(s, {0xFF}), 0xFF01), quenor::OutOfRangeException);
    const auto doc = quenor::parseResponse<quenor::BaseOperatorDocumentNumberResponse>(
        answer(s, {0x50, 0x00, 0x1E, 0x02, 0x01}), 0x50);
    EXPECT_EQ(doc.documentNumber, 0x0102);
    EXPECT_EQ(doc.operatorNumber, 30);
}

// A raw command takes its code from the first byte, or from the first two when the first is 0xFF.
// A lone 0xFF or an empty buffer throws with code 126, and the bytes are serialized back
// unchanged.
TEST(CommandFramework, RawCommand)
{
    const uint8_t lone[] = {0xFF};
    try {
        quenor::ProtocolRiderCommand c(lone, 1);
        FAIL();
    } catch (const quenor::BadCommandResultException& e) {
        EXPECT_EQ(e.code, 126);
    }
    EXPECT_THROW(quenor::ProtocolRiderCommand(lone, 0), quenor::BadCommandResultException);

    const uint8_t longCode[] = {0xFF, 0x01};
    quenor::ProtocolRiderCommand fs(longCode, 2);
    EXPECT_EQ(fs.code, 0xFF01);
    EXPECT_EQ(serialized(fs), (Bytes{0xFF, 0x01}));

    const uint8_t status[] = {0x10, 0x1E, 0, 0, 0};
    quenor::ProtocolRiderCommand raw(status, sizeof status);
    EXPECT_EQ(raw.code, 0x10);
    EXPECT_EQ(serialized(raw), Bytes(status, status + 5));
    EXPECT_EQ(quenor::passwordOffset(raw), 1);
    const uint8_t model[] = {0xFC};
    EXPECT_EQ(quenor::passwordOffset(quenor::ProtocolRiderCommand(model, 1)), -1);
    ByteStream s(0);
    // The reply data is everything after the code and result bytes, so 10 00 1E 01 02 yields 1E 01
    // 02.
    const auto r = raw.parseResponse(answer(s, {0x10, 0x00, 0x1E, 0x01, 0x02}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.data, (Bytes{0x1E, 0x01, 0x02}));
}

// throwIfError throws the result as the exception's code whenever it is nonzero.
TEST(CommandFramework, ThrowIfErrorAndFallback)
{
    quenor::BaseResponse ok;
    ok.result = 0;
    EXPECT_NO_THROW(ok.throwIfError());
    quenor::BaseResponse refused;
    refused.result = 80;
    try {
        refused.throwIfError();
        FAIL();
    } catch (const quenor::BadCommandResultException& e) {
        EXPECT_EQ(e.code, 80);
    }

    // replyOrFallback returns the reply untouched on result 0, runs the fill function on result
    // 55, and throws on any other nonzero result. An empty function at 55 raises
    // bad_function_call, which shows that the fallback really is invoked.
    std::function<void(StatusRecord&)> fill = [](StatusRecord& r) { r.flags = 7; };
    StatusRecord r;
    r.result = 0;
    r.flags = 1;
    EXPECT_EQ(quenor::replyOrFallback(r, fill).flags, 1);
    r.result = 55;
    EXPECT_EQ(quenor::replyOrFallback(r, fill).flags, 7);
    r.result = 56;
    EXPECT_THROW(quenor::replyOrFallback(r, fill), quenor::BadCommandResultException);
    r.result = 55;
    EXPECT_THROW(quenor::replyOrFallback(r, std::function<void(StatusRecord&)>()), std::bad_function_call);
}

TEST(CommandFramework, Version) { EXPECT_EQ(quenor::getVersion(), "1.6.5.1146"); }

} // namespace
