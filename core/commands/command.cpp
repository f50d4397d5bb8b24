/*
 * Builds the request bodies of device commands, reads the common head of their replies and finds
 * the byte ranges that the protocols mask in the traffic dump. Each serialize first calls its base
 * class, so the code comes first, then any password, then the command's own bytes;
 * requestBodyLength runs that same chain into a scratch stream to measure it. Replies are read by
 * a chain of fillFields calls: BaseResponse reads the echoed code and the result, and derived
 * records read their own fields only after that succeeded. passwordOffset, requestSecrets and
 * replySecrets locate passwords in the serialised bodies.
 */
#include "core/commands/command.hpp"

#include <cstdint>

#include "toolkit/log/logging.hpp"

namespace quenor {

// For example, 0xFF01 is written as FF 01 and 0x10 as a single 10.
void writeCommandCode(ByteStream& out, uint16_t code)
{
    if (code > 0xFF) {
        out.writeInt(static_cast<uint8_t>(code >> 8), 1);
    }
    out.writeInt(static_cast<uint8_t>(code & 0xFF), 1);
}

bool BaseCommand::isValid(const DeviceContext*) const { return true; }

void BaseCommand::serialize(ByteStream& out, const DeviceContext*) const { writeCommandCode(out, code); }

// Serialises the command into a scratch stream and takes its end position as the length, so the
// result always matches what serialize writes.
std::size_t requestBodyLength(const BaseCommand& command, const DeviceContext* context)
{
    ByteStream body(0);
    body.reset(false);
    command.serialize(body, context);
    return body.endPosition();
}

bool fitsRequestBody(const BaseCommand& command, std::size_t maxBody, const DeviceContext* context)
{
    return command.isValid(context) && requestBodyLength(command, context) <= maxBody;
}

void PasswordCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    BaseCommand::serialize(out, context);
    out.writeInt(password, 4);
}

void BaseFsWriteTlvCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeBytes(tlvData);
}

// The code is read from the bytes themselves: FF 45 gives 0xFF45, while 10 gives 0x10. The whole
// buffer, code included, is kept in data and sent unchanged.
ProtocolRiderCommand::ProtocolRiderCommand(const uint8_t* bytes, std::size_t length) : BaseCommand(0)
{
    if (length == 0 || (bytes[0] == 0xFF && length < 2)) {
        throw BadCommandResultException(126);
    }
    code = bytes[0] == 0xFF ? static_cast<uint16_t>(0xFF00 | bytes[1]) : bytes[0];
    data.assign(bytes, bytes + length);
}

void ProtocolRiderCommand::serialize(ByteStream& out, const DeviceContext*) const { out.writeBytes(data); }

// After the common head, the rest of the reply is copied into data and the read position is moved
// to the end, so no bytes are left unread.
bool ProtocolRiderCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& record)
{
    if (!BaseResponse::fillFields(in, expectedCode, record)) {
        return false;
    }
    record.data.assign(in.storage().begin() + static_cast<std::ptrdiff_t>(in.readPosition()),
                       in.storage().begin() + static_cast<std::ptrdiff_t>(in.endPosition()));
    in.seekRead(in.endPosition());
    return true;
}

void PlainTransferModeOnCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    BaseCommand::serialize(out, context);
    const uint8_t tail[5] = {0x05, 0, 0, 0, 0};
    out.write(tail, sizeof tail);
}

int passwordOffset(const BaseCommand& command)
{
    const int afterCode = static_cast<int>(commandCodeSize(command.code));
    if (dynamic_cast<const PasswordCommand*>(&command) != nullptr) {
        return afterCode;
    }
    // Raw bytes come from the caller, who puts the password where every
    // password command has it; the few commands without one lose four bytes of
    // the dump, which is better than a password in the log.
    if (const auto* raw = dynamic_cast<const ProtocolRiderCommand*>(&command)) {
        // A raw command with a one-byte code needs at least 5 bytes for offset 1 to be returned; a
        // 4-byte raw command gives -1.
        return raw->data.size() >= static_cast<std::size_t>(afterCode) + 4 ? afterCode : -1;
    }
    return -1;
}

namespace {

// The operators' passwords: table 2, field 1 (one row per operator).
constexpr uint8_t passwordTable = 2;
constexpr uint8_t passwordField = 1;
// Body of a table command: code, password (4), table, row (2), field, value.
constexpr std::size_t tableOffset = 5;
constexpr std::size_t fieldOffset = 8;
constexpr std::size_t valueOffset = 9;

// size > 8 guarantees that body[8] can be read. The check compares the code byte, the table byte
// at offset 5 and the field byte at offset 8.
bool touchesOperatorPasswords(uint8_t code, const uint8_t* body, std::size_t size)
{
    return size > fieldOffset && body[0] == code && body[tableOffset] == passwordTable &&
           body[fieldOffset] == passwordField;
}

} // namespace

void requestSecrets(BodyRanges& secrets, const BaseCommand& command, const uint8_t* body, std::size_t size)
{
    secrets.clear();
    const int offset = passwordOffset(command);
    if (offset >= 0) {
        secrets.emplace_back(static_cast<std::size_t>(offset), 4);
    }
    // Everything from the value to the end of the body is masked: in a 13-byte body, that is bytes
    // 9 to 12.
    if (touchesOperatorPasswords(0x1E, body, size) && size > valueOffset) {
        secrets.emplace_back(valueOffset, size - valueOffset);
    }
}

BodyRanges replySecrets(const uint8_t* body, std::size_t size)
{
    // Reply: echoed code, result byte, fields.
    constexpr std::size_t firstField = 2;
    if (touchesOperatorPasswords(0x1F, body, size)) {
        // Masks from the first field to the end of any reply. The length SIZE_MAX - firstField
        // keeps offset plus length from overflowing.
        return {{firstField, SIZE_MAX - firstField}};
    }
    // The passwords start at 2 + 8 + 7 = 17 and take 8 bytes.
    if (size >= 1 && body[0] == 0xF7) {
        // Flags (8), seven one-byte fields, then the tax inspector's and the
        // administrator's factory passwords (4 each).
        return {{firstField + 8 + 7, 8}};
    }
    return {};
}

std::optional<uint16_t> echoedCode(const uint8_t* body, std::size_t size)
{
    // {FF} alone gives none, while {FF, 12} gives 0xFF12.
    if (size == 0 || (body[0] == 0xFF && size < 2)) {
        return std::nullopt;
    }
    return body[0] == 0xFF ? static_cast<uint16_t>(0xFF00 | body[1]) : uint16_t{body[0]};
}

std::string getVersion() { return "1.6.5.1146"; }

// Returns true only when the echoed code matches and the result byte is 0. A nonzero device result
// returns false without logging, and record.result keeps the device's value. On a mismatch, the
// result byte is not used, -11 is stored and the event is logged. For example, expecting 0xFF01
// and getting a single byte 01 is a mismatch.
bool BaseResponse::fillFields(ByteStream& in, uint16_t expectedCode, BaseResponse& record)
{
    int32_t byte = 0;
    in.readByte(byte);
    uint16_t echoed = static_cast<uint16_t>(byte);
    bool matched = true;
    if (byte == 0xFF) {
        in.readByte(byte);
        echoed = static_cast<uint16_t>(0xFF00 | byte);
        record.code = echoed;
        matched = echoed == expectedCode;
    } else {
        record.code = echoed;
    }
    if (matched) {
        in.readByte(record.result);
        if (echoed == expectedCode) {
            return record.result == 0;
        }
    }
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::BaseResponse::fillFields");
    log->error("expected command code {:02X}, got {:02X}", expectedCode, echoed);
    record.result = -11;
    return false;
}

void BaseResponse::throwIfError() const
{
    if (result != 0) {
        throw BadCommandResultException(result);
    }
}

// The operator number (1 byte) is read only once the head was accepted; the document-number record
// then adds 2 bytes after it.
bool BaseOperatorNumberResponse::fillFields(ByteStream& in, uint16_t expectedCode, BaseOperatorNumberResponse& record)
{
    if (!BaseResponse::fillFields(in, expectedCode, record)) {
        return false;
    }
    in.readInt(record.operatorNumber, 1);
    return true;
}

bool BaseOperatorDocumentNumberResponse::fillFields(ByteStream& in, uint16_t expectedCode,
                                                    BaseOperatorDocumentNumberResponse& record)
{
    if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, record)) {
        return false;
    }
    in.readInt(record.documentNumber, 2);
    return true;
}

} // namespace quenor
