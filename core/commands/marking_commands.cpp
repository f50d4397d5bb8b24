/*
 * Encodes the marking-code requests and decodes their replies. The check reply and the assign
 * reply share one tail, which readMarkingAnswer reads after the caller has stored answerLength.
 * The length and the answer code together decide which of answerCode, answerFlags and the TLV
 * bytes are present. isValid reports whether each variable-length part fits the single length byte
 * it travels with.
 */
#include "core/commands/marking_commands.hpp"

#include "core/commands/status_commands.hpp"

namespace quenor {

namespace {

// answerCode, answerFlags and the TLVs, each present as the length and the code say.
template <typename Record>
void readMarkingAnswer(ByteStream& in, Record& r)
{
    // A zero length means there are no answer bytes, so nothing past it is read and the answer
    // fields keep their values.
    if (r.answerLength == 0) {
        return;
    }
    in.readInt(r.answerCode, 1);
    // Flags follow only for code 0 or 0x20, and only when the length leaves room past the code
    // byte.
    if (r.answerLength > 1 && (r.answerCode == 0x20 || r.answerCode == 0)) {
        in.readInt(r.answerFlags, 1);
    }
    if (r.answerLength > 2 && r.answerCode == 0) {
        // The TLV block takes every byte left in the stream, not a count derived from
        // answerLength.
        r.answerTlv = wire::readRestBytes(in);
    }
}

} // namespace

bool CheckMarkingItemCommand::isValid(const DeviceContext*) const
{
    return markingCode.size() <= maxPart && tlvData.size() <= maxPart;
}

void CheckMarkingItemCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(plannedStatus, 1);
    out.writeInt(checkMode, 1);
    // Both lengths go before both byte blocks. For example, a 31-byte code with no TLVs gives
    // length bytes 31 and 0, followed by the 31 code bytes.
    out.writeInt(markingCode.size(), 1);
    out.writeInt(tlvData.size(), 1);
    out.writeBytes(markingCode);
    out.writeBytes(tlvData);
}

bool CheckMarkingItemCommand::FFD_1_2_Answer::fillFields(ByteStream& in, uint16_t expectedCode, FFD_1_2_Answer& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.localCheckResult, 1);
    in.readInt(r.byte1, 1);
    in.readInt(r.byte2, 1);
    in.readInt(r.answerLength, 1);
    readMarkingAnswer(in, r);
    return true;
}

bool AssignMarkCommand::isValid(const DeviceContext*) const { return text.size() <= maxText; }

void AssignMarkCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(text.size(), 1);
    out.write(text.data(), text.size());
    // Only whether flag is nonzero reaches the device: a nonzero flag appends a single 0xFF byte,
    // and zero appends nothing.
    if (flag != 0) {
        out.writeInt(uint8_t{0xFF}, 1);
    }
}

bool AssignMarkCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.word0, 2);
    in.readInt(r.byte2, 1);
    // Four bytes are needed after the first three: localCheckResult, byte4, byte5 and
    // answerLength. With fewer than four, hasAnswer is left unchanged and no answer field is read.
    if (in.remaining() < 4) {
        return true;
    }
    r.hasAnswer = 1;
    in.readInt(r.localCheckResult, 1);
    in.readInt(r.byte4, 1);
    in.readInt(r.byte5, 1);
    in.readInt(r.answerLength, 1);
    readMarkingAnswer(in, r);
    return true;
}

void AcceptOrDeclineMarkingCodeCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(accept, 1);
}

bool AcceptOrDeclineMarkingCodeCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.byte0, 1);
    return true;
}

} // namespace quenor
