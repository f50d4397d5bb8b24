#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/commands/command.hpp"
#include "core/commands/response.hpp"

namespace quenor {

// Number fields of the device tables are 1 to 8 bytes wide; other sizes are
// refused before anything is sent.
constexpr bool isTableNumberSize(int size) { return size >= 1 && size <= 8; }
// Whether `value` fits a number field of `size` bytes (a valid size).
constexpr bool fitsTableNumber(uint64_t value, int size)
{
    return size >= 8 || (value >> (8 * static_cast<unsigned>(size))) == 0;
}

// Writes a table field (0x1E), as a text or as a number.
class WriteTableCommand : public PasswordCommand {
public:
    using Response = BaseResponse;

    // Text form: `text` (device code page) in exactly `size` bytes, cut or zero-padded.
    WriteTableCommand(uint32_t password, uint8_t table, uint16_t row, uint8_t field, std::string text, int size);
    // Number form: the low `size` bytes of `value`, least significant first.
    WriteTableCommand(uint32_t password, uint8_t table, uint16_t row, uint8_t field, uint64_t value, int size);

    // Raises OutOfRangeException (-9) for a size the field cannot have or a
    // number that does not fit it.
    void check() const;
    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint8_t table;
    uint16_t row;
    uint8_t field;
    bool isNumber;
    std::string text;
    uint64_t value = 0;
    int size;
};

// Reads a table field (0x1F); the field's kind and size decode the reply.
class ReadTableCommand : public PasswordCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        bool isString() const { return isStringField != 0; }

        std::string text;
        uint64_t number = 0;
        uint8_t isStringField = 0;
        int32_t size = 0;
    };
    using Response = Fields;

    ReadTableCommand(uint32_t password, uint8_t table, uint16_t row, uint8_t field, uint8_t isNumber, int size)
        : PasswordCommand(0x1F, password), table(table), row(row), field(field), isNumber(isNumber), size(size)
    {
    }

    // Raises OutOfRangeException (-9) for a number field of an impossible size.
    void check() const;
    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const;

    uint8_t table;
    uint16_t row;
    uint8_t field;
    uint8_t isNumber;
    int size;
};

// Structure of a table (0x2D).
class TableStructureCommand : public PasswordCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        std::string name;
        uint16_t rowCount = 0;
        uint8_t fieldCount = 0;
    };
    using Response = Fields;

    TableStructureCommand(uint32_t password, uint8_t table) : PasswordCommand(0x2D, password), table(table) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint8_t table;
};

// Structure of a table field (0x2E).
class TableFieldStructureCommand : public PasswordCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        std::string name;
        uint8_t type = 0;
        uint8_t size = 0;
        uint64_t minValue = 0;
        uint64_t maxValue = 0;
    };
    using Response = Fields;

    TableFieldStructureCommand(uint32_t password, uint8_t table, uint8_t field)
        : PasswordCommand(0x2E, password), table(table), field(field)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint8_t table;
    uint8_t field;
};

} // namespace quenor
