/*
 * Builds and decodes the table commands: writing a field (0x1E), reading one (0x1F), and reading
 * the structure of a table (0x2D) or of a field (0x2E). Each request writes the password, then the
 * table address or numbers. Reply parsers first run BaseResponse::fillFields and read their own
 * fields only when it succeeds. Field sizes and number limits are checked in check(), which
 * serialize calls before writing any byte. ReadTableCommand's reply carries no layout, so
 * parseResponse passes the command's kind and size to the parser.
 */
#include "core/commands/table_commands.hpp"

#include "core/commands/status_commands.hpp"

namespace quenor {

namespace {

constexpr const char* badSizeText = "table field size out of range";
constexpr const char* badValueText = "value does not fit the table field";

// The address is the table in 1 byte, the row in 2 bytes and the field in 1 byte, in that order
// after the password.
void writeAddress(ByteStream& out, uint8_t table, uint16_t row, uint8_t field)
{
    out.writeInt(table, 1);
    out.writeInt(row, 2);
    out.writeInt(field, 1);
}

} // namespace

WriteTableCommand::WriteTableCommand(uint32_t password, uint8_t table, uint16_t row, uint8_t field, std::string text,
                                     int size)
    : PasswordCommand(0x1E, password), table(table), row(row), field(field), isNumber(false), text(std::move(text)),
      size(size)
{
}

WriteTableCommand::WriteTableCommand(uint32_t password, uint8_t table, uint16_t row, uint8_t field, uint64_t value,
                                     int size)
    : PasswordCommand(0x1E, password), table(table), row(row), field(field), isNumber(true), value(value), size(size)
{
}

// A number needs a size of 1 to 8 and a value within it. For example, size 2 with value 70000
// throws, because 70000 >> 16 is 1. A text refuses only a negative size, so size 0 passes.
void WriteTableCommand::check() const
{
    if (isNumber) {
        if (!isTableNumberSize(size)) {
            throw OutOfRangeException(badSizeText);
        }
        if (!fitsTableNumber(value, size)) {
            throw OutOfRangeException(badValueText);
        }
    } else if (size < 0) {
        throw OutOfRangeException(badSizeText);
    }
}

void WriteTableCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    // Checking first means a refused command throws before the password or address reaches the
    // stream.
    check();
    PasswordCommand::serialize(out, context);
    writeAddress(out, table, row, field);
    if (isNumber) {
        out.writeInt(value, static_cast<std::size_t>(size));
    } else {
        // The size range set from `size` decides how writeString fits the text into the field.
        out.setSizeRange(ByteStream::SizeRange(static_cast<std::size_t>(size)));
        out.writeString(text);
    }
}

void ReadTableCommand::check() const
{
    // A text field is refused only for a negative size, as in WriteTableCommand::check.
    if (isNumber ? !isTableNumberSize(size) : size < 0) {
        throw OutOfRangeException(badSizeText);
    }
}

void ReadTableCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    check();
    PasswordCommand::serialize(out, context);
    writeAddress(out, table, row, field);
}

ReadTableCommand::Response ReadTableCommand::parseResponse(ByteStream& in) const
{
    // The reply has no kind or length, so the command's own kind and size decide how it is
    // decoded. The record is returned whatever fillFields reports.
    Fields record;
    record.isStringField = isNumber ? 0 : 1;
    record.size = size;
    Fields::fillFields(in, code, record);
    return record;
}

bool ReadTableCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    if (!r.isString()) {
        if (!isTableNumberSize(r.size)) {
            throw OutOfRangeException(badSizeText);
        }
        in.readInt(r.number, static_cast<std::size_t>(r.size));
        return true;
    }
    // Reads the text straight from the storage at the read position. It stops after `size` bytes,
    // at the end of the stream, or at a zero byte, which is left unread. For example, size 5 and
    // bytes 'A','B',0 give "AB".
    const auto& bytes = in.storage();
    for (int i = 0; i < r.size && in.remaining() > 0; ++i) {
        const uint8_t byte = bytes[in.readPosition()];
        if (byte == 0) {
            break;
        }
        r.text += static_cast<char>(byte);
        in.seekRead(in.readPosition() + 1);
    }
    return true;
}

void TableStructureCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(table, 1);
}

bool TableStructureCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    // The name takes a 40-byte window, and the 2-byte row count and 1-byte field count follow it.
    r.name = wire::readWindow(in, 40);
    in.readInt(r.rowCount, 2);
    in.readInt(r.fieldCount, 1);
    return true;
}

void TableFieldStructureCommand::serialize(ByteStream& out, const DeviceContext* context) const
{
    PasswordCommand::serialize(out, context);
    out.writeInt(table, 1);
    out.writeInt(field, 1);
}

bool TableFieldStructureCommand::Fields::fillFields(ByteStream& in, uint16_t expectedCode, Fields& r)
{
    if (!BaseResponse::fillFields(in, expectedCode, r)) {
        return false;
    }
    r.name = wire::readWindow(in, 40);
    in.readInt(r.type, 1);
    in.readInt(r.size, 1);
    // Limits follow only when the type is not 1 and the size is 1, 2 or 4. Otherwise minValue and
    // maxValue stay 0 and nothing more is read.
    if (r.type != 1 && (r.size == 1 || r.size == 2 || r.size == 4)) {
        in.readInt(r.minValue, r.size);
        in.readInt(r.maxValue, r.size);
    }
    return true;
}

} // namespace quenor
