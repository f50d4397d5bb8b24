/*
 * Declares the three marking-code commands. Each is a PasswordCommand with a fixed code, its own
 * request fields, and a nested reply record parsed through quenor::parseResponse.
 * CheckMarkingItemCommand and AssignMarkCommand override isValid to keep every variable-length
 * part within the 255 that one length byte can express. Their replies end with the same answer
 * layout: a length, a code, optional flags and optional TLV bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/command.hpp"
#include "core/commands/response.hpp"

namespace quenor {

// Checks a marking code (0xFF61).
class CheckMarkingItemCommand : public PasswordCommand {
public:
    // answerCode, answerFlags and answerTlv stay at their defaults unless answerLength and
    // answerCode call for them.
    struct FFD_1_2_Answer : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, FFD_1_2_Answer& record);

        uint8_t localCheckResult = 0;
        uint8_t byte1 = 0;
        uint8_t byte2 = 0;
        // Zero means none of the three answer fields after it are read.
        uint8_t answerLength = 0;
        uint8_t answerCode = 0;
        uint8_t answerFlags = 0;
        std::vector<uint8_t> answerTlv;
    };
    using Response = FFD_1_2_Answer;

    // Both lengths travel in one byte each.
    static constexpr std::size_t maxPart = 0xFF;

    CheckMarkingItemCommand(uint32_t password, uint8_t plannedStatus, uint8_t checkMode,
                            std::vector<uint8_t> markingCode, std::vector<uint8_t> tlvData)
        : PasswordCommand(0xFF61, password), plannedStatus(plannedStatus), checkMode(checkMode),
          markingCode(std::move(markingCode)), tlvData(std::move(tlvData))
    {
    }

    // A code or TLV block longer than its length byte can say is never sent.
    bool isValid(const DeviceContext* context) const override;
    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    // Both are sent as one byte each, ahead of the two length bytes.
    uint8_t plannedStatus;
    uint8_t checkMode;
    std::vector<uint8_t> markingCode;
    std::vector<uint8_t> tlvData;
};

// Attaches a marking code to the current position (0xFF67).
class AssignMarkCommand : public PasswordCommand {
public:
    // Uses the same answer tail as the check reply, preceded by word0 and byte2, and read only
    // when hasAnswer becomes 1.
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint16_t word0 = 0;
        uint8_t byte2 = 0;
        // Set to 1 when at least 4 bytes follow byte2; the parser never sets it back to 0.
        uint8_t hasAnswer = 0;
        uint8_t localCheckResult = 0;
        uint8_t byte4 = 0;
        uint8_t byte5 = 0;
        uint8_t answerLength = 0;
        uint8_t answerCode = 0;
        uint8_t answerFlags = 0;
        std::vector<uint8_t> answerTlv;
    };
    using Response = Fields;

    // The text length travels in one byte.
    static constexpr std::size_t maxText = 0xFF;

    // text is sent byte for byte as given, with no code-page conversion in this class.
    AssignMarkCommand(uint32_t password, std::string text, uint8_t flag)
        : PasswordCommand(0xFF67, password), text(std::move(text)), flag(flag)
    {
    }

    // A text longer than its length byte can say is never sent.
    bool isValid(const DeviceContext* context) const override;
    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    std::string text;
    // Only zero versus nonzero matters when serializing.
    uint8_t flag;
};

// Accepts (or declines) the checked marking code (0xFF69).
class AcceptOrDeclineMarkingCodeCommand : public PasswordCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint8_t byte0 = 0;
    };
    using Response = Fields;

    // accept is sent as one byte after the password part.
    AcceptOrDeclineMarkingCodeCommand(uint32_t password, uint8_t accept)
        : PasswordCommand(0xFF69, password), accept(accept)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint8_t accept;
};

} // namespace quenor
