#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/commands/response.hpp"
#include "core/protocol/byte_stream.hpp"

namespace quenor {

// The device as the commands see it while they serialise themselves; the
// printer object implements it. It may be absent (no printer registered).
class DeviceContext;

// Appends the command code: one byte below 0x100, else the high byte first.
void writeCommandCode(ByteStream& out, uint16_t code);
// Bytes the code takes on the wire.
inline std::size_t commandCodeSize(uint16_t code) { return code > 0xFF ? 2 : 1; }

// A device command. Every concrete command also names its reply record type
// `Response` and offers `Response parseResponse(ByteStream&) const`; the
// executor is a template over the command type.
class BaseCommand {
public:
    explicit BaseCommand(uint16_t code) : code(code) {}
    virtual ~BaseCommand() = default;

    // Whether the command may be sent at all; a refused command is never framed.
    virtual bool isValid(const DeviceContext* context) const;
    // Appends the frame body: the code, then whatever the command adds.
    virtual void serialize(ByteStream& out, const DeviceContext* context) const;

    uint16_t code;
};

class PasswordCommand : public BaseCommand {
public:
    PasswordCommand(uint16_t code, uint32_t password) : BaseCommand(code), password(password) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;

    uint32_t password;
};

// Bytes of the request body `command` serialises to: its code, any password
// and its fields, which is what a wire protocol must carry of it.
std::size_t requestBodyLength(const BaseCommand& command, const DeviceContext* context);
// Whether `command` can be sent where a request body holds at most `maxBody`
// bytes: it does not refuse itself and its body is no longer. For a caller
// that must not begin what one of its commands could not finish.
bool fitsRequestBody(const BaseCommand& command, std::size_t maxBody, const DeviceContext* context);

// A command with a fixed code and no password.
template <uint16_t Code, typename Record>
class TemplateBaseCommand : public BaseCommand {
public:
    using Response = Record;

    TemplateBaseCommand() : BaseCommand(Code) {}

    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Record>(in, code); }
};

// A command with a fixed code and the password only.
template <uint16_t Code, typename Record>
class TemplatePasswordCommand : public PasswordCommand {
public:
    using Response = Record;

    explicit TemplatePasswordCommand(uint32_t password) : PasswordCommand(Code, password) {}

    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Record>(in, code); }
};

// Code, password, then the TLV bytes as they are (no length prefix).
class BaseFsWriteTlvCommand : public PasswordCommand {
public:
    using Response = BaseResponse;

    BaseFsWriteTlvCommand(uint16_t code, uint32_t password, std::vector<uint8_t> tlvData)
        : PasswordCommand(code, password), tlvData(std::move(tlvData))
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    std::vector<uint8_t> tlvData;
};

// A raw command: the caller's bytes, code (and any password) included, sent unchanged.
class ProtocolRiderCommand : public BaseCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        std::vector<uint8_t> data;
    };
    using Response = Fields;

    // Raises BadCommandResultException(126) for no bytes or a lone 0xFF.
    ProtocolRiderCommand(const uint8_t* bytes, std::size_t length);

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    std::vector<uint8_t> data;
};

// Switches a protocol V1 device to plain transfer.
class PlainTransferModeOnCommand : public BaseCommand {
public:
    using Response = BaseResponse;

    PlainTransferModeOnCommand() : BaseCommand(0xFE) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }
};

// Offset of the operator password within the frame body of `command`, or -1
// when it carries none; the protocols mask those four bytes in the traffic
// dump. Raw commands long enough to hold one are taken to carry it after the code.
int passwordOffset(const BaseCommand& command);

// Byte ranges {offset, length} of a frame body.
using BodyRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// The secrets in the serialised body of `command`, which the protocols mask
// in the traffic dump: the operator password and, in a write of the
// operators' passwords (table 2, field 1), the value written. Into `secrets`:
// its ranges are replaced, its room kept.
void requestSecrets(BodyRanges& secrets, const BaseCommand& command, const uint8_t* body, std::size_t size);

// The secrets in the reply to the request `body`: the value read from the
// operators' passwords, and the model's factory passwords (0xF7). A range may
// reach past a short reply; only what the reply holds of it counts.
BodyRanges replySecrets(const uint8_t* body, std::size_t size);

// The command code an answer body echoes (one byte, or two after 0xFF); none
// for a body too short to tell.
std::optional<uint16_t> echoedCode(const uint8_t* body, std::size_t size);

// Version of the driver core.
std::string getVersion();

} // namespace quenor
