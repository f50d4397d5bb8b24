/*
 * Decodes the replies to a receipt close and to a one-command correction receipt, and encodes one
 * receipt position, each field as a fixed-width integer in stream order.
 */
#include "core/commands/receipt_commands.hpp"

namespace quenor {

bool CloseFsCheckFields::fillFields(ByteStream& in, uint16_t expectedCode, CloseFsCheckFields& r)
{
    // A wrong echoed code or a non-zero result stops here, so amount, documentNumber and
    // fiscalSign stay 0.
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.amount, 5);
    in.readInt(r.documentNumber, 4);
    in.readInt(r.fiscalSign, 4);
    return true;
}

void OperateV2Command::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(operationType, 1);
    out.writeInt(quantity, 6);
    out.writeInt(price, 5);
    out.writeInt(amount, 5);
    out.writeInt(taxAmount, 5);
    out.writeInt(tax, 1);
    out.writeInt(department, 1);
    out.writeInt(paymentMethod, 1);
    out.writeInt(paymentItem, 1);
    // The text is bounded to 0..maxText bytes, so an empty text is accepted.
    out.setSizeRange(ByteStream::SizeRange(0, maxText));
    out.writeString(text);
}

bool GenerateFsCorrectionReceiptFields::fillFields(ByteStream& in, uint16_t expectedCode,
                                                   GenerateFsCorrectionReceiptFields& r)
{
    // Only the common header is read, so operatorNumber keeps its default 0.
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.word0, 2);
    in.readInt(r.documentNumber, 4);
    in.readInt(r.fiscalSign, 4);
    return true;
}

} // namespace quenor
