/*
 * Decodes the status, model, font, register, error-description and 2D-barcode replies, and encodes
 * the bodies of several printing, upload and query commands. Each fill operation first reads the
 * common header through its base record. On a wrong code or a non-zero result it returns false and
 * leaves the rest at defaults; otherwise it reads fixed-width fields in reply order. Where reply
 * length varies, the bytes remaining are tested before an optional tail is read, so a shorter
 * reply still parses. The wire helpers take text or bytes from the read position to the end of the
 * reply, or within a set width.
 */
#include "core/commands/status_commands.hpp"

#include <algorithm>

namespace quenor {

namespace wire {

// Copies everything between the read position and the end of the reply, then moves the read
// position to the end, so a later remaining() is 0. An empty tail gives an empty string.
std::string readRest(ByteStream& in)
{
    const auto& bytes = in.storage();
    std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(in.readPosition()),
                     bytes.begin() + static_cast<std::ptrdiff_t>(in.endPosition()));
    in.seekRead(in.endPosition());
    return text;
}

// The same as readRest, but it keeps the bytes as a vector rather than as text.
std::vector<uint8_t> readRestBytes(ByteStream& in)
{
    const auto& bytes = in.storage();
    std::vector<uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(in.readPosition()),
                              bytes.begin() + static_cast<std::ptrdiff_t>(in.endPosition()));
    in.seekRead(in.endPosition());
    return data;
}

// Reads one string under a size range of `width`, set on the stream just before the read.
std::string readWindow(ByteStream& in, std::size_t width)
{
    std::string text;
    in.setSizeRange(ByteStream::SizeRange(width));
    in.readString(text);
    return text;
}

} // namespace wire

namespace {

// Two version bytes read as "X.Y".
std::string readVersion(ByteStream& in)
{
    uint8_t bytes[2] = {};
    in.read(bytes, 2);
    std::string text;
    // Each byte is stored as the character it codes, not as its decimal value: bytes 0x31 and 0x35
    // give "1.5".
    text += static_cast<char>(bytes[0]);
    text += '.';
    text += static_cast<char>(bytes[1]);
    return text;
}

} // namespace

bool ReadShortStatusCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, ReadShortStatusCommandFields& r)
{
    if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.flags, 2);
    in.readInt(r.mode, 1);
    in.readInt(r.submode, 1);
    uint8_t counterLow = 0;
    in.readInt(counterLow, 1);
    uint8_t battery = 0;
    uint8_t power = 0;
    in.readInt(battery, 1);
    in.readInt(power, 1);
    // Scales the raw byte to volts: 255 gives 5.0, and 128 gives about 2.51.
    r.batteryVoltage = static_cast<float>(battery * 5.0 / 255);
    // A power byte of 216 gives 24.0 V, and 180 gives 20.0 V.
    r.powerVoltage = static_cast<float>(power * 24.0 / 216);
    in.readInt(r.byte8, 1);
    in.readInt(r.byte9, 1);
    uint8_t counterHigh = 0;
    in.readInt(counterHigh, 1);
    // The low byte came before the voltages and the high byte after byte9; low 10 and high 2 give
    // 522.
    r.operationCounter = static_cast<uint16_t>(counterLow + counterHigh * 256);
    wire::readArray(in, r.bytes11);
    // byte14 is read only when exactly one byte is left; otherwise it keeps its default.
    if (in.remaining() == 1) {
        in.readInt(r.byte14, 1);
    }
    return true;
}

bool ReadLongStatusCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, ReadLongStatusCommandFields& r)
{
    if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    r.firmwareVersion = readVersion(in);
    in.readInt(r.firmwareBuild, 2);
    wire::readArray(in, r.firmwareDate);
    in.readInt(r.byte8, 1);
    in.readInt(r.documentNumber, 2);
    in.readInt(r.flags, 2);
    in.readInt(r.mode, 1);
    in.readInt(r.submode, 1);
    in.readInt(r.byte15, 1);
    r.secondFirmwareVersion = readVersion(in);
    in.readInt(r.secondFirmwareBuild, 2);
    wire::readArray(in, r.secondFirmwareDate);
    wire::readArray(in, r.date);
    wire::readArray(in, r.time);
    in.readInt(r.byte29, 1);
    uint32_t serialLow = 0;
    // The low four bytes of the serial number, joined with the optional high part at the end.
    in.readInt(serialLow, 4);
    in.readInt(r.word34, 2);
    in.readInt(r.word36, 2);
    in.readInt(r.byte38, 1);
    in.readInt(r.byte39, 1);
    in.readInt(r.inn, 6);
    // The tail grew over firmware generations; an unknown longer layout keeps
    // the serial number out rather than guessing where its high part sits. A
    // three-byte tail carries only the two single bytes: reading the high part
    // there would run past the reply and lose the whole status.
    const std::size_t tail = in.remaining();
    if (tail > 5) {
        return true;
    }
    if (tail >= 1) {
        in.readInt(r.byte46, 1);
    }
    if (tail >= 2) {
        in.readInt(r.byte47, 1);
    }
    uint64_t serialHigh = 0;
    if (tail >= 4) {
        in.readInt(serialHigh, 2);
    }
    // With no high part read, the serial is the low part alone; low 1000 and high 1 give
    // 4294968296.
    r.serialNumber = serialLow + (serialHigh << 32);
    return true;
}

// A limit below minimumText is raised to it, so a limit of 0 still allows minimumText bytes of
// text.
PrintBasicLineCommand::PrintBasicLineCommand(uint32_t password, uint8_t flags, std::string text, std::size_t limit)
    : PasswordCommand(0x17, password), flags(flags), text(std::move(text)), limit(std::max(limit, minimumText))
{
}

void PrintBasicLineCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(flags, 1);
    // The text length must lie between minimumText and the limit fixed at construction.
    out.setSizeRange(ByteStream::SizeRange(minimumText, limit));
    out.writeString(text);
}

PrintBasicLineCommand::Response PrintBasicLineCommand::parseResponse(ByteStream& in) const
{
    return quenor::parseResponse<Response>(in, code);
}

bool CashRegisterRequestCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.value, 6);
    return true;
}

void CashRegisterRequestCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    // A register number above 255 is written in two bytes; any other takes one.
    out.writeInt(registerNumber, registerNumber > 0xFF ? 2 : 1);
}

CashRegisterRequestCommand::Response CashRegisterRequestCommand::parseResponse(ByteStream& in) const
{
    return quenor::parseResponse<Fields>(in, code);
}

bool ReadFontParametrsFields::fillFields(ByteStream& in, uint16_t expectedCode, ReadFontParametrsFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.printWidth, 2);
    in.readInt(r.charWidth, 1);
    in.readInt(r.charHeight, 1);
    in.readInt(r.fontCount, 1);
    return true;
}

bool GetErrorDescriptionCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // The description is the whole rest of the reply, whatever its length.
    r.description = wire::readRest(in);
    return true;
}

void GetErrorDescriptionCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    // Built on BaseCommand rather than PasswordCommand, so no password precedes the error code.
    BaseCommand::serialize(out, context);
    out.writeInt(errorCode, 1);
}

void PrintBarcodeCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    // The barcode value goes out as one 5-byte integer.
    out.writeInt(barcode, 5);
}

UploadDataCommand::UploadDataCommand(uint32_t password, uint8_t dataType, uint8_t blockNumber,
                                     std::vector<uint8_t> data)
    : TemplatePasswordCommand(password), dataType(dataType), blockNumber(blockNumber), data(std::move(data))
{
}

bool UploadDataCommand::isValid(const DeviceContext*) const
{
    // True only for at most maxBlockData bytes and a block number no greater than maxBlockNumber;
    // the context is not consulted.
    return data.size() <= maxBlockData && blockNumber <= maxBlockNumber;
}

void UploadDataCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(dataType, 1);
    out.writeInt(blockNumber, 1);
    // The data bytes are appended raw, with no length prefix written here.
    out.writeBytes(data);
}

bool Print2DBarcodeCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseOperatorNumberResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // A reply that ends after the header is accepted, with byte1 to word8 left at their defaults.
    if (in.remaining() == 0) {
        return true;
    }
    in.readInt(r.byte1, 1);
    in.readInt(r.byte2, 1);
    in.readInt(r.byte3, 1);
    in.readInt(r.byte4, 1);
    in.readInt(r.byte5, 1);
    in.readInt(r.word6, 2);
    in.readInt(r.word8, 2);
    return true;
}

void Print2DBarcodeCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(barcodeType, 1);
    out.writeInt(dataLength, 2);
    // The seven parameter bytes are copied as they are, after the type byte and the 2-byte length.
    out.write(parameters.data(), parameters.size());
}

bool GetDeviceModelWideCommandFields::fillFields(ByteStream& in, uint16_t expectedCode,
                                                 GetDeviceModelWideCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.flags, 8);
    in.readInt(r.font1Width, 1);
    in.readInt(r.font2Width, 1);
    in.readInt(r.firstDrawLine, 1);
    in.readInt(r.innDigitCount, 1);
    in.readInt(r.rnmDigitCount, 1);
    in.readInt(r.longRnmDigitCount, 1);
    in.readInt(r.longSerialDigitCount, 1);
    in.readInt(r.defaultTaxPassword, 4);
    in.readInt(r.defaultAdminPassword, 4);
    in.readInt(r.bluetoothTableNumber, 1);
    in.readInt(r.taxFieldNumber, 1);
    in.readInt(r.maxCmdLength, 2);
    in.readInt(r.maxDrawLineWidth, 1);
    in.readInt(r.maxDrawLineWidth512, 1);
    in.readInt(r.maxDrawLineCount512, 2);
    // Only as many of the five single-byte numbers as remain are read, in order. Three remaining
    // bytes fill FsTableNmb, OfdTableNmb and embeddedTableNmb and leave the two FFD fields
    // untouched.
    const std::size_t optional = in.remaining();
    uint8_t* const tail[] = {&r.FsTableNmb, &r.OfdTableNmb, &r.embeddedTableNmb, &r.FFDVersionTableNumber,
                             &r.FFDVersionFieldNumber};
    for (std::size_t i = 0; i < std::size(tail) && i < optional; ++i) {
        in.readInt(*tail[i], 1);
    }
    return true;
}

void GetDeviceModelWideCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    // Like the error description, it is sent without a password; requestType is the only body
    // byte.
    BaseCommand::serialize(out, context);
    out.writeInt(requestType, 1);
}

bool GetDeviceModelCommandFields::fillFields(ByteStream& in, uint16_t expectedCode, GetDeviceModelCommandFields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    in.readInt(r.byte0, 1);
    in.readInt(r.byte1, 1);
    in.readInt(r.byte2, 1);
    in.readInt(r.byte3, 1);
    in.readInt(r.model, 1);
    in.readInt(r.byte5, 1);
    // The model name takes every byte after byte5.
    r.name = wire::readRest(in);
    return true;
}

} // namespace quenor
