#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/command.hpp"
#include "core/commands/response.hpp"

namespace quenor {

// Day, month, year minus 2000 (dates) or hour, minute, second (times).
using DeviceDate = std::array<uint8_t, 3>;
// Year minus 2000, month, day, hour, minute of fiscal-storage records.
using FsDateTime = std::array<uint8_t, 5>;

// Short status (0x10).
struct ReadShortStatusCommandFields : BaseOperatorNumberResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, ReadShortStatusCommandFields& record);

    uint16_t flags = 0;
    uint8_t mode = 0;
    uint8_t submode = 0;
    uint16_t operationCounter = 0;
    float batteryVoltage = 0;
    float powerVoltage = 0;
    uint8_t byte8 = 0;
    uint8_t byte9 = 0;
    std::array<uint8_t, 3> bytes11{};
    uint8_t byte14 = 0;
};

// Long status (0x11).
struct ReadLongStatusCommandFields : BaseOperatorNumberResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, ReadLongStatusCommandFields& record);

    std::string firmwareVersion;
    uint16_t firmwareBuild = 0;
    DeviceDate firmwareDate{};
    uint8_t byte8 = 0;
    uint16_t documentNumber = 0;
    uint16_t flags = 0;
    uint8_t mode = 0;
    uint8_t submode = 0;
    uint8_t byte15 = 0;
    std::string secondFirmwareVersion;
    uint16_t secondFirmwareBuild = 0;
    DeviceDate secondFirmwareDate{};
    DeviceDate date{};
    DeviceDate time{};
    uint8_t byte29 = 0;
    uint64_t serialNumber = 0;
    uint16_t word34 = 0;
    uint16_t word36 = 0;
    uint8_t byte38 = 0;
    uint8_t byte39 = 0;
    uint64_t inn = 0;
    uint8_t byte46 = 0;
    uint8_t byte47 = 0;
};

using ReadShortStatusCommand = TemplatePasswordCommand<0x10, ReadShortStatusCommandFields>;
using ReadLongStatusCommand = TemplatePasswordCommand<0x11, ReadLongStatusCommandFields>;
// Continue printing after the paper was replaced.
using ContinuePrintCommand = TemplatePasswordCommand<0xB0, BaseOperatorNumberResponse>;

// Prints one line (0x17). The room for the text is fixed when the command is
// built: serialising it must not consult the device, because that would load
// device properties while the command lock is already held.
class PrintBasicLineCommand : public PasswordCommand {
public:
    using Response = BaseOperatorNumberResponse;

    static constexpr std::size_t minimumText = 40;
    static constexpr std::size_t defaultLimit = 64;

    // `text` is in the device code page; it is padded to 40 bytes and cut at `limit`
    // (a limit below 40 is raised to 40).
    PrintBasicLineCommand(uint32_t password, uint8_t flags, std::string text, std::size_t limit = defaultLimit);

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const;

    // Bytes before the text: code, password and flags.
    static constexpr std::size_t fixedSize = 1 + 4 + 1;

    uint8_t flags;
    std::string text;
    std::size_t limit;
};

// Reads a device register (0x1A).
class CashRegisterRequestCommand : public PasswordCommand {
public:
    struct Fields : BaseOperatorNumberResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint64_t value = 0;
    };
    using Response = Fields;

    CashRegisterRequestCommand(uint32_t password, uint16_t registerNumber)
        : PasswordCommand(0x1A, password), registerNumber(registerNumber)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const;

    uint16_t registerNumber;
};

// Sets the clock (0x21), the date (0x22) or confirms the date (0x23): three
// bytes after the password.
template <uint16_t Code>
class ThreeBytesCommand : public PasswordCommand {
public:
    using Response = BaseResponse;

    ThreeBytesCommand(uint32_t password, const DeviceDate& bytes) : PasswordCommand(Code, password), value(bytes) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        out.write(value.data(), value.size());
    }
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    DeviceDate value;
};

class TimeProgrammCommand : public ThreeBytesCommand<0x21> {
public:
    TimeProgrammCommand(uint32_t password, const DeviceDate& time) : ThreeBytesCommand(password, time) {}
};

class DateProgrammCommand : public ThreeBytesCommand<0x22> {
public:
    DateProgrammCommand(uint32_t password, const DeviceDate& date) : ThreeBytesCommand(password, date) {}
};

class DateConfirmationCommand : public ThreeBytesCommand<0x23> {
public:
    DateConfirmationCommand(uint32_t password, const DeviceDate& date) : ThreeBytesCommand(password, date) {}
};

// A command with the password and one byte argument.
template <uint16_t Code, typename Record>
class OneBytePasswordCommand : public PasswordCommand {
public:
    using Response = Record;

    OneBytePasswordCommand(uint32_t password, uint8_t argument) : PasswordCommand(Code, password), argument(argument) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        out.writeInt(argument, 1);
    }
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Record>(in, code); }

    uint8_t argument;
};

// Font parameters (0x26).
struct ReadFontParametrsFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, ReadFontParametrsFields& record);

    uint16_t printWidth = 0;
    uint8_t charWidth = 0;
    uint8_t charHeight = 0;
    uint8_t fontCount = 0;
};

class ReadFontParametrsCommand : public OneBytePasswordCommand<0x26, ReadFontParametrsFields> {
public:
    using Fields = ReadFontParametrsFields;

    ReadFontParametrsCommand(uint32_t password, uint8_t fontNumber) : OneBytePasswordCommand(password, fontNumber) {}
};

class OpenCashDrawerCommand : public OneBytePasswordCommand<0x28, BaseOperatorNumberResponse> {
public:
    OpenCashDrawerCommand(uint32_t password, uint8_t drawerNumber) : OneBytePasswordCommand(password, drawerNumber) {}
};

// Description of a device result (0x6B); no password.
class GetErrorDescriptionCommand : public BaseCommand {
public:
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        // In the device code page.
        std::string description;
    };
    using Response = Fields;

    explicit GetErrorDescriptionCommand(uint8_t errorCode) : BaseCommand(0x6B), errorCode(errorCode) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint8_t errorCode;
};

// 0x6B without an argument: the device describes its last error.
using GetLastErrorDescriptionCommand = TemplateBaseCommand<0x6B, GetErrorDescriptionCommand::Fields>;

// Prints a linear barcode (0xC2): the number as a 5-byte integer.
class PrintBarcodeCommand : public PasswordCommand {
public:
    using Response = BaseOperatorNumberResponse;

    PrintBarcodeCommand(uint32_t password, uint64_t barcode) : PasswordCommand(0xC2, password), barcode(barcode) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint64_t barcode;
};

// Uploads one block of data for a two-dimensional code (0xDD).
class UploadDataCommand : public TemplatePasswordCommand<0xDD, BaseOperatorNumberResponse> {
public:
    static constexpr std::size_t maxBlockData = 64;
    static constexpr uint8_t maxBlockNumber = 0x7F;

    UploadDataCommand(uint32_t password, uint8_t dataType, uint8_t blockNumber, std::vector<uint8_t> data);

    bool isValid(const DeviceContext* context) const override;
    void serialize(ByteStream& out, const DeviceContext* context) const override;

    uint8_t dataType;
    uint8_t blockNumber;
    std::vector<uint8_t> data;
};

// Prints the uploaded two-dimensional code (0xDE).
class Print2DBarcodeCommand : public PasswordCommand {
public:
    struct Fields : BaseOperatorNumberResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint8_t byte1 = 0;
        uint8_t byte2 = 0;
        uint8_t byte3 = 0;
        uint8_t byte4 = 0;
        uint8_t byte5 = 0;
        uint16_t word6 = 0;
        uint16_t word8 = 0;
    };
    using Response = Fields;

    Print2DBarcodeCommand(uint32_t password, uint8_t barcodeType, uint16_t dataLength,
                          const std::array<uint8_t, 7>& parameters)
        : PasswordCommand(0xDE, password), barcodeType(barcodeType), dataLength(dataLength), parameters(parameters)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint8_t barcodeType;
    uint16_t dataLength;
    std::array<uint8_t, 7> parameters;
};

// Model parameters (0xF7).
struct GetDeviceModelWideCommandFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetDeviceModelWideCommandFields& record);

    uint64_t flags = 0;
    uint8_t font1Width = 0;
    uint8_t font2Width = 0;
    uint8_t firstDrawLine = 0;
    uint8_t innDigitCount = 0;
    uint8_t rnmDigitCount = 0;
    uint8_t longRnmDigitCount = 0;
    uint8_t longSerialDigitCount = 0;
    uint32_t defaultTaxPassword = 0;
    uint32_t defaultAdminPassword = 0;
    uint8_t bluetoothTableNumber = 0;
    uint8_t taxFieldNumber = 0;
    uint16_t maxCmdLength = 0;
    uint8_t maxDrawLineWidth = 0;
    uint8_t maxDrawLineWidth512 = 0;
    uint16_t maxDrawLineCount512 = 0;
    uint8_t FsTableNmb = 0;
    uint8_t OfdTableNmb = 0;
    uint8_t embeddedTableNmb = 0;
    uint8_t FFDVersionTableNumber = 0;
    uint8_t FFDVersionFieldNumber = 0;
};

class GetDeviceModelWideCommand : public TemplateBaseCommand<0xF7, GetDeviceModelWideCommandFields> {
public:
    GetDeviceModelWideCommand() = default;

    void serialize(ByteStream& out, const DeviceContext* context) const override;

    uint8_t requestType = 1;
};

// Device model (0xFC).
struct GetDeviceModelCommandFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetDeviceModelCommandFields& record);

    uint8_t byte0 = 0;
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint8_t byte3 = 0;
    uint8_t model = 0;
    uint8_t byte5 = 0;
    // In the device code page.
    std::string name;
};

using GetDeviceModelCommand = TemplateBaseCommand<0xFC, GetDeviceModelCommandFields>;

// Helpers shared by the reply parsers.
namespace wire {
// Every byte from the read position to the end, as text (no conversion).
std::string readRest(ByteStream& in);
std::vector<uint8_t> readRestBytes(ByteStream& in);
// A text window of `width` bytes: characters up to the first zero byte.
std::string readWindow(ByteStream& in, std::size_t width);
template <std::size_t N>
void readArray(ByteStream& in, std::array<uint8_t, N>& value)
{
    in.read(value.data(), N);
}
} // namespace wire

} // namespace quenor
