/*
 * Decodes the fiscal-storage replies and encodes the requests that carry their own parameters.
 * Each fillFields first lets BaseResponse::fillFields check the header against the expected
 * command code, and returns false at once if that fails. Otherwise it reads the body in wire order
 * with fixed byte widths and returns true. Several replies come in more than one length, so their
 * parsers choose a layout from in.remaining(), before or while reading. Each serialize writes the
 * password part through PasswordCommand::serialize and then appends the command's own fields.
 */
#include "core/commands/fs_commands.hpp"

#include "core/protocol/helpers.hpp"

namespace quenor {

namespace {

// Takes exactly width bytes, so the next field starts at the right offset whatever padding the
// text holds, and then trims the copy it returns.
std::string readTrimmed(ByteStream& in, std::size_t width)
{
    std::string text = wire::readWindow(in, width);
    trim(text);
    return text;
}

} // namespace

bool GetFsStatusCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, GetFsStatusCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.phase, 1);
    in.readInt(r.byte1, 1);
    in.readInt(r.byte2, 1);
    in.readInt(r.shiftState, 1);
    in.readInt(r.warningFlags, 1);
    wire::readArray(in, r.dateTime);
    // The serial number always consumes a fixed 16-byte window, and only rtrim is applied to it.
    r.serialNumber = wire::readWindow(in, 16);
    rtrim(r.serialNumber);
    in.readInt(r.documentNumber, 4);
    return true;
}

bool GetFsDurationCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, GetFsDurationCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    wire::readArray(in, r.validUntil);
    in.readInt(r.byte3, 1);
    in.readInt(r.byte4, 1);
    return true;
}

bool FsFiscalResultsResponse::fillFields(ByteStream& in, uint16_t expectedCode, FsFiscalResultsResponse& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // The form must be decided before anything is read, because every read lowers remaining(). The
    // short layout is the date-time plus 43 bytes (12 + 20 + 1 + 1 + 1 + 4 + 4). The long layout
    // replaces the 1-byte reason with 17 bytes (1 + 12 + 4), which is 16 bytes more in all.
    const bool longForm = in.remaining() > shortFormMaximum;
    wire::readArray(in, r.dateTime);
    r.inn = readTrimmed(in, 12);
    r.registrationNumber = readTrimmed(in, 20);
    in.readInt(r.taxSystems, 1);
    in.readInt(r.workMode, 1);
    r.isLongForm = longForm;
    // The fields that belong only to the other form are reset, so the record never keeps a value
    // left over from a reply of the other layout.
    if (longForm) {
        r.registrationReason = 0;
        in.readInt(r.workModeEx, 1);
        r.ofdInn = readTrimmed(in, 12);
        in.readInt(r.registrationReasons, 4);
    } else {
        in.readInt(r.registrationReason, 1);
        r.workModeEx = 0;
        r.ofdInn.clear();
        r.registrationReasons = 0;
    }
    // Both forms end with the document number and the fiscal sign, which are read after the
    // variable part.
    in.readInt(r.documentNumber, 4);
    in.readInt(r.fiscalSign, 4);
    return true;
}

bool GetFsBufferDataCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, GetFsBufferDataCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.dataSize, 2);
    in.readInt(r.blockSize, 1);
    return true;
}

bool GetInfoExchangeStatusCommandFields::fillFields(ByteStream& in, uint16_t expectedCode,
                                                    GetInfoExchangeStatusCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.byte0, 1);
    in.readInt(r.byte1, 1);
    in.readInt(r.unsentCount, 2);
    in.readInt(r.firstUnsentNumber, 4);
    wire::readArray(in, r.firstUnsentDateTime);
    return true;
}

bool GetSessionParametrsCommandFields::fillFields(ByteStream& in, uint16_t expectedCode,
                                                  GetSessionParametrsCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.byte0, 1);
    in.readInt(r.shiftNumber, 2);
    in.readInt(r.word3, 2);
    return true;
}

void FindFiscalDocOnNumberCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(documentNumber, 4);
}

bool FindFiscalDocOnNumberCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // The fixed head (type, acknowledgement, date-time, number and sign) is read for every
    // document type. Everything after it depends on documentType.
    in.readInt(r.documentType, 1);
    in.readInt(r.ofdAcknowledged, 1);
    wire::readArray(in, r.dateTime);
    in.readInt(r.documentNumber, 4);
    in.readInt(r.fiscalSign, 4);
    // A type not listed falls to default and reads nothing past the head. Fields that belong to
    // other types are not touched by any branch.
    switch (r.documentType) {
    case 1:
    case 11:
        r.inn = wire::readWindow(in, 12);
        r.registrationNumber = wire::readWindow(in, 20);
        in.readInt(r.taxSystems, 1);
        in.readInt(r.workMode, 1);
        // Type 1 carries the extension only when exactly 13 bytes remain, that is 1 for workModeEx
        // plus 12 for ofdInn. Any other count clears both fields.
        if (r.documentType == 1) {
            if (in.remaining() == 13) {
                in.readInt(r.workModeEx, 1);
                r.ofdInn = wire::readWindow(in, 12);
            } else {
                r.workModeEx = 0;
                r.ofdInn.clear();
            }
        } else if (in.remaining() == 1) {
            in.readInt(r.registrationReason, 1);
            r.workModeEx = 0;
            r.ofdInn.clear();
            r.registrationReasons = 0;
        } else if (in.remaining() == 17) {
            in.readInt(r.workModeEx, 1);
            r.ofdInn = wire::readWindow(in, 12);
            in.readInt(r.registrationReasons, 4);
            r.registrationReason = 0;
        }
        break;
    case 2:
    case 5:
        in.readInt(r.shiftNumber, 2);
        break;
    case 3:
    case 4:
    case 31:
        in.readInt(r.operationType, 1);
        // The amount is a 5-byte integer, which is why it is stored in a 64-bit field.
        in.readInt(r.amount, 5);
        break;
    case 6:
        r.inn = wire::readWindow(in, 12);
        r.registrationNumber = wire::readWindow(in, 20);
        break;
    case 21:
        in.readInt(r.unsentCount, 4);
        wire::readArray(in, r.firstUnsentDate);
        // The two trailing bytes are read only when exactly two bytes remain after the date.
        if (in.remaining() == 2) {
            in.readInt(r.byte22, 1);
            in.readInt(r.byte23, 1);
        }
        break;
    default:
        break;
    }
    return true;
}

void GetFsBufferBlockCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    // The request carries the offset as 2 bytes and then the block size as 1 byte.
    out.writeInt(offset, 2);
    out.writeInt(size, 1);
}

GetFsBufferBlockCommand::Response GetFsBufferBlockCommand::parseResponse(ByteStream& in) const
{
    Fields record;
    // Data is read only when the header check passes; otherwise the record is returned with data
    // empty. The read length is the size this command asked for, at most 255 because size is one
    // byte. It is not a length taken from the reply.
    if (BaseResponse::fillFields(in, code, record)) {
        std::vector<uint8_t> data(size);
        in.read(data.data(), data.size());
        record.data = std::move(data);
    }
    return record;
}

void StartWriteFsDataCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(size, 2);
}

bool StartWriteFsDataCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.blockSize, 1);
    return true;
}

void WriteFsDataCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    // The size byte is written from the size field, separately from the bytes in data that follow
    // it.
    out.writeInt(offset, 2);
    out.writeInt(size, 1);
    out.writeBytes(data);
}

bool GenerateFsCalculationReportCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // The document number, fiscal sign and unsent count are each 4 bytes and are followed by the
    // first unsent date.
    in.readInt(r.documentNumber, 4);
    in.readInt(r.fiscalSign, 4);
    in.readInt(r.unsentCount, 4);
    wire::readArray(in, r.firstUnsentDate);
    return true;
}

} // namespace quenor
