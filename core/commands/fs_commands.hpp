/*
 * Declares the reply records and the command types for fiscal-storage operations. A command whose
 * request is only the password is an alias of TemplatePasswordCommand bound to a command code and
 * a record type. A command with its own request fields derives from PasswordCommand, overrides
 * serialize, and hands parsing to quenor::parseResponse with its nested record type and its code.
 * Each record has a static fillFields that reads in wire order, which is not always the member
 * order declared here. Every member default is zero or empty, so on a fresh record a field that
 * the parser skips reads as zero or empty.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/command.hpp"
#include "core/commands/response.hpp"
#include "core/commands/status_commands.hpp"

namespace quenor {

// Fiscal-storage status (0xFF01).
struct GetFsStatusCommandFields : BaseResponse {
    // Returns false and leaves the body unread when the header check fails.
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetFsStatusCommandFields& record);

    uint8_t phase = 0;
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint8_t shiftState = 0;
    uint8_t warningFlags = 0;
    FsDateTime dateTime{};
    // Read from a fixed 16-byte window with trailing padding removed by rtrim.
    std::string serialNumber;
    // Read from 4 bytes on the wire.
    uint32_t documentNumber = 0;
};

// Fiscal-storage validity (0xFF03).
struct GetFsDurationCommandFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetFsDurationCommandFields& record);

    // Read as an array through wire::readArray and followed by two single bytes.
    DeviceDate validUntil{};
    uint8_t byte3 = 0;
    uint8_t byte4 = 0;
};

// Results of the last registration (0xFF09), in a short or a long form.
struct FsFiscalResultsResponse : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, FsFiscalResultsResponse& record);

    // Replies up to this many bytes after the result byte have the short form.
    static constexpr std::size_t shortFormMaximum = 48;

    FsDateTime dateTime{};
    // The two texts are read from fixed 12-byte and 20-byte windows and then trimmed.
    std::string inn;
    std::string registrationNumber;
    uint8_t taxSystems = 0;
    uint8_t workMode = 0;
    // Filled only from the short form, and set to zero after a long reply.
    uint8_t registrationReason = 0;
    uint32_t documentNumber = 0;
    uint32_t fiscalSign = 0;
    // True when more than shortFormMaximum bytes followed the header when parsing began.
    bool isLongForm = false;
    // This field, ofdInn and registrationReasons are filled only from the long form, and are zero
    // or empty after a short reply.
    uint8_t workModeEx = 0;
    std::string ofdInn;
    uint32_t registrationReasons = 0;
};

// OFD data waiting in the fiscal storage (0xFF30); no operator number in the reply.
struct GetFsBufferDataCommandFields : BaseOperatorNumberResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetFsBufferDataCommandFields& record);

    // The data size is 2 bytes on the wire and the block size is 1 byte.
    uint16_t dataSize = 0;
    uint8_t blockSize = 0;
};

struct GetInfoExchangeStatusCommandFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetInfoExchangeStatusCommandFields& record);

    uint8_t byte0 = 0;
    uint8_t byte1 = 0;
    // Two bytes here, unlike the 4-byte unsent count in the found-document and calculation-report
    // replies.
    uint16_t unsentCount = 0;
    uint32_t firstUnsentNumber = 0;
    FsDateTime firstUnsentDateTime{};
};

struct GetSessionParametrsCommandFields : BaseResponse {
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GetSessionParametrsCommandFields& record);

    uint8_t byte0 = 0;
    // Read from 2 bytes on the wire.
    uint16_t shiftNumber = 0;
    uint16_t word3 = 0;
};

using GetFsStatusCommand = TemplatePasswordCommand<0xFF01, GetFsStatusCommandFields>;
using GetFsDurationCommand = TemplatePasswordCommand<0xFF03, GetFsDurationCommandFields>;
// Cancels the document open in the fiscal storage.
using CancelFsDocumentCommand = TemplatePasswordCommand<0xFF08, BaseResponse>;
using GetFsFiscalResultsCommand = TemplatePasswordCommand<0xFF09, FsFiscalResultsResponse>;
using GetFsBufferDataCommand = TemplatePasswordCommand<0xFF30, GetFsBufferDataCommandFields>;
using GetInfoExchangeStatusCommand = TemplatePasswordCommand<0xFF39, GetInfoExchangeStatusCommandFields>;
using GetSessionParametrsCommand = TemplatePasswordCommand<0xFF40, GetSessionParametrsCommandFields>;

// A fiscal document found by its number (0xFF0A).
class FindFiscalDocOnNumberCommand : public PasswordCommand {
public:
    // Holds the fields of every document-type layout at once. fillFields fills only the group that
    // documentType selects, so the other groups keep their prior values.
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint8_t documentType = 0;
        uint8_t ofdAcknowledged = 0;
        FsDateTime dateTime{};
        uint32_t documentNumber = 0;
        uint32_t fiscalSign = 0;
        // The INN and the registration number are raw 12-byte and 20-byte windows and are not
        // trimmed by this parser.
        std::string inn;
        std::string registrationNumber;
        uint8_t taxSystems = 0;
        uint8_t workMode = 0;
        // workModeEx and ofdInn come only from types 1 and 11 with their longer tails.
        // registrationReason comes only from the 1-byte tail of type 11, and registrationReasons
        // only from its 17-byte tail.
        uint8_t workModeEx = 0;
        std::string ofdInn;
        uint8_t registrationReason = 0;
        uint32_t registrationReasons = 0;
        uint16_t shiftNumber = 0;
        uint8_t operationType = 0;
        // Read from 5 bytes on the wire.
        uint64_t amount = 0;
        // Read from 4 bytes, and only for type 21.
        uint32_t unsentCount = 0;
        DeviceDate firstUnsentDate{};
        // The two trailing bytes are present only when exactly two bytes follow the first unsent
        // date of type 21.
        uint8_t byte22 = 0;
        uint8_t byte23 = 0;
    };
    using Response = Fields;

    // The document number is sent as 4 bytes after the password part.
    FindFiscalDocOnNumberCommand(uint32_t password, uint32_t documentNumber)
        : PasswordCommand(0xFF0A, password), documentNumber(documentNumber)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint32_t documentNumber;
};

// Fiscal TLVs of the whole document.
class FsDocTLVWriteCommand : public BaseFsWriteTlvCommand {
public:
    // The TLV bytes are moved into the base class, so the caller's vector is emptied unless the
    // caller passes a copy or gets the bytes back some other way.
    FsDocTLVWriteCommand(uint32_t password, std::vector<uint8_t> tlvData)
        : BaseFsWriteTlvCommand(0xFF0C, password, std::move(tlvData))
    {
    }
};

// Fiscal TLVs of one receipt position.
class FsOperationTLVWriteCommand : public BaseFsWriteTlvCommand {
public:
    FsOperationTLVWriteCommand(uint32_t password, std::vector<uint8_t> tlvData)
        : BaseFsWriteTlvCommand(0xFF4D, password, std::move(tlvData))
    {
    }
};

// A block of the OFD data waiting in the fiscal storage (0xFF31).
class GetFsBufferBlockCommand : public PasswordCommand {
public:
    // Holds only the header and the raw block; there is no fillFields because parsing lives in
    // parseResponse.
    struct Fields : BaseResponse {
        std::vector<uint8_t> data;
    };
    using Response = Fields;

    // Because size is one byte, a block is at most 255 bytes.
    GetFsBufferBlockCommand(uint32_t password, uint16_t offset, uint8_t size)
        : PasswordCommand(0xFF31, password), offset(offset), size(size)
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    // Exactly `size` bytes after the header.
    Response parseResponse(ByteStream& in) const;

    // The offset is sent as 2 bytes and the size as 1 byte.
    uint16_t offset;
    uint8_t size;
};

// Announces an OFD reply of `size` bytes (0xFF32).
class StartWriteFsDataCommand : public PasswordCommand {
public:
    // Its reply adds one byte after the header, the block size.
    struct Fields : BaseOperatorNumberResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint8_t blockSize = 0;
    };
    using Response = Fields;

    // The announced size is sent as 2 bytes.
    StartWriteFsDataCommand(uint32_t password, uint16_t size) : PasswordCommand(0xFF32, password), size(size) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint16_t size;
};

// Writes a block of the OFD reply (0xFF33).
class WriteFsDataCommand : public PasswordCommand {
public:
    using Response = BaseResponse;

    // size is sent exactly as given and travels separately from the bytes in data.
    WriteFsDataCommand(uint32_t password, uint16_t offset, uint8_t size, std::vector<uint8_t> data)
        : PasswordCommand(0xFF33, password), offset(offset), size(size), data(std::move(data))
    {
    }

    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint16_t offset;
    uint8_t size;
    std::vector<uint8_t> data;
};

// Report on the current state of settlements (0xFF38).
class GenerateFsCalculationReportCommand : public PasswordCommand {
public:
    // The document number, fiscal sign and unsent count are each read from 4 bytes, followed by
    // the date.
    struct Fields : BaseResponse {
        static bool fillFields(ByteStream& in, uint16_t expectedCode, Fields& record);

        uint32_t documentNumber = 0;
        uint32_t fiscalSign = 0;
        uint32_t unsentCount = 0;
        DeviceDate firstUnsentDate{};
    };
    using Response = Fields;

    // There is no serialize override, so the request holds only what PasswordCommand writes.
    explicit GenerateFsCalculationReportCommand(uint32_t password) : PasswordCommand(0xFF38, password) {}

    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }
};

} // namespace quenor
