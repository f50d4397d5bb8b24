/*
 * Declares the receipt and shift commands. Plain password commands are aliases that bind a code to
 * a reply type, while cash moves and the receipt-close and correction-receipt templates carry
 * fields of their own. Each concrete class fixes only the command code and the count of sums.
 * Every serialize lets PasswordCommand write its header first, then appends its own fields in a
 * fixed order and width. Every parseResponse returns the reply record whatever its result, so the
 * caller must check result.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/commands/command.hpp"
#include "core/commands/response.hpp"
#include "core/commands/status_commands.hpp"

namespace quenor {

// Daily report without clearing (X report).
using ReportWithoutCleaningCommand = TemplatePasswordCommand<0x40, BaseOperatorNumberResponse>;
// Daily report with clearing: closes the shift.
using ReportWithCleaningCommand = TemplatePasswordCommand<0x41, BaseOperatorNumberResponse>;
// Cancels the open receipt.
using CancelCheckCommand = TemplatePasswordCommand<0x88, BaseOperatorNumberResponse>;
using OpenShiftCommand = TemplatePasswordCommand<0xE0, BaseOperatorNumberResponse>;
// Begins a correction receipt of the old road.
using StartCorrectionReceiptCommand = TemplatePasswordCommand<0xFF35, BaseResponse>;
// Begins closing the shift.
using StartShiftClosingCommand = TemplatePasswordCommand<0xFF42, BaseResponse>;

// Cash in (0x50) and cash out (0x51): the amount in hundredths, 5 bytes.
template <uint16_t Code>
class CashMoveCommand : public PasswordCommand {
public:
    using Response = BaseOperatorDocumentNumberResponse;

    // Code comes from the template argument, so 0x50 and 0x51 share this encoding and differ only
    // in the code sent.
    CashMoveCommand(uint32_t password, uint64_t amount) : PasswordCommand(Code, password), amount(amount) {}

    void serialize(ByteStream& out, const DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        // The amount follows the password header as a 5-byte integer; 150.00 is passed as 15000.
        out.writeInt(amount, 5);
    }
    // The record comes back even when result is non-zero; the caller checks it, for example with
    // throwIfError.
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint64_t amount;
};

class CashInCommand : public CashMoveCommand<0x50> {
public:
    CashInCommand(uint32_t password, uint64_t amount) : CashMoveCommand(password, amount) {}
};

class CashOutCommand : public CashMoveCommand<0x51> {
public:
    CashOutCommand(uint32_t password, uint64_t amount) : CashMoveCommand(password, amount) {}
};

class FinishDocumentCommand : public OneBytePasswordCommand<0x53, BaseOperatorNumberResponse> {
public:
    FinishDocumentCommand(uint32_t password, uint8_t parameter) : OneBytePasswordCommand(password, parameter) {}
};

class OpenCheckCommand : public OneBytePasswordCommand<0x8D, BaseOperatorNumberResponse> {
public:
    OpenCheckCommand(uint32_t password, uint8_t receiptType) : OneBytePasswordCommand(password, receiptType) {}
};

// What the device answers to a receipt close (0xFF45, 0xFF76).
struct CloseFsCheckFields : BaseResponse {
    // After the common header it reads five bytes of amount, four of document number and four of
    // fiscal sign; false on a header mismatch.
    static bool fillFields(ByteStream& in, uint16_t expectedCode, CloseFsCheckFields& record);

    uint64_t amount = 0;
    uint32_t documentNumber = 0;
    uint32_t fiscalSign = 0;
};

// Closes the receipt: sixteen payment sums, one byte, the tax sums, the
// taxation system bit and a text of at most 64 bytes (device code page).
template <uint16_t Code, std::size_t TaxCount>
class CloseFsCheckCommand : public PasswordCommand {
public:
    using Fields = CloseFsCheckFields;
    using Response = Fields;

    // Upper bound of the text size range; the range starts at 0, so an empty text is allowed.
    static constexpr std::size_t maxText = 64;

    // The text is taken by value and moved into the member, so a temporary string is not copied a
    // second time.
    CloseFsCheckCommand(uint32_t password, const std::array<uint64_t, 16>& sums, uint8_t byte80,
                        const std::array<uint64_t, TaxCount>& taxSums, uint8_t taxSystem, std::string text)
        : PasswordCommand(Code, password), sums(sums), byte80(byte80), taxSums(taxSums), taxSystem(taxSystem),
          text(std::move(text))
    {
    }

    // Body after the password header: 16 sums of 5 bytes, one byte, TaxCount sums of 5 bytes and
    // one byte, then the text. With 6 tax sums (0xFF45) that is 80 + 1 + 30 + 1 = 112 bytes before
    // the text; with 10 tax sums (0xFF76) it is 132.
    void serialize(ByteStream& out, const DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        // Every sum is written even when it is zero, so each field after the sums sits at a fixed
        // offset.
        for (uint64_t sum : sums) {
            out.writeInt(sum, 5);
        }
        out.writeInt(byte80, 1);
        for (uint64_t sum : taxSums) {
            out.writeInt(sum, 5);
        }
        out.writeInt(taxSystem, 1);
        out.setSizeRange(ByteStream::SizeRange(0, maxText));
        out.writeString(text);
    }
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    std::array<uint64_t, 16> sums;
    uint8_t byte80;
    std::array<uint64_t, TaxCount> taxSums;
    uint8_t taxSystem;
    std::string text;
};

// Inherits the constructors, so the sixteen sums, byte80, six tax sums, taxSystem and text are
// passed exactly as to the template.
class CloseFsCheckExCommand : public CloseFsCheckCommand<0xFF45, 6> {
public:
    using CloseFsCheckCommand::CloseFsCheckCommand;
};

// Same layout with ten tax sums instead of six.
class CloseFsCheckEx3Command : public CloseFsCheckCommand<0xFF76, 10> {
public:
    using CloseFsCheckCommand::CloseFsCheckCommand;
};

// One receipt position (0xFF46).
class OperateV2Command : public PasswordCommand {
public:
    using Response = BaseResponse;

    // Twice the text room of a receipt close; serialize applies it as the upper bound of the text.
    static constexpr std::size_t maxText = 128;

    OperateV2Command(uint32_t password, uint8_t operationType, uint64_t quantity, uint64_t price, uint64_t amount,
                     uint64_t taxAmount, uint8_t tax, uint8_t department, uint8_t paymentMethod, uint8_t paymentItem,
                     std::string text)
        : PasswordCommand(0xFF46, password), operationType(operationType), quantity(quantity), price(price),
          amount(amount), taxAmount(taxAmount), tax(tax), department(department), paymentMethod(paymentMethod),
          paymentItem(paymentItem), text(std::move(text))
    {
    }

    // Writes operationType, a 6-byte quantity, 5-byte price, amount and taxAmount, four single
    // bytes and the text: 1 + 6 + 15 + 4 = 26 bytes before the text.
    void serialize(ByteStream& out, const DeviceContext* context) const override;
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }

    uint8_t operationType;
    uint64_t quantity;
    uint64_t price;
    uint64_t amount;
    uint64_t taxAmount;
    uint8_t tax;
    uint8_t department;
    uint8_t paymentMethod;
    uint8_t paymentItem;
    std::string text;
};

// What the device answers to a one-command correction receipt (0xFF4A, 0xFF77);
// the operator number is not in this reply.
struct GenerateFsCorrectionReceiptFields : BaseOperatorNumberResponse {
    // Reads word0 (2 bytes), documentNumber (4) and fiscalSign (4) after the common header.
    static bool fillFields(ByteStream& in, uint16_t expectedCode, GenerateFsCorrectionReceiptFields& record);

    uint16_t word0 = 0;
    uint32_t documentNumber = 0;
    uint32_t fiscalSign = 0;
};

template <uint16_t Code, std::size_t SumCount>
class GenerateFsCorrectionReceiptCommand : public PasswordCommand {
public:
    using Fields = GenerateFsCorrectionReceiptFields;
    using Response = Fields;

    // The array type makes the sum count match at compile time: 12 for 0xFF4A, 16 for 0xFF77.
    GenerateFsCorrectionReceiptCommand(uint32_t password, uint8_t correctionType, uint8_t operationType,
                                       const std::array<uint64_t, SumCount>& sums, uint8_t taxSystem)
        : PasswordCommand(Code, password), correctionType(correctionType), operationType(operationType), sums(sums),
          taxSystem(taxSystem)
    {
    }

    // Body after the password header: two type bytes, SumCount 5-byte sums and taxSystem. Twelve
    // sums give 1 + 1 + 60 + 1 = 63 bytes, and sixteen give 83. Unlike the receipt close, no text
    // follows.
    void serialize(ByteStream& out, const DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        out.writeInt(correctionType, 1);
        out.writeInt(operationType, 1);
        for (uint64_t sum : sums) {
            out.writeInt(sum, 5);
        }
        out.writeInt(taxSystem, 1);
    }
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Fields>(in, code); }

    uint8_t correctionType;
    uint8_t operationType;
    std::array<uint64_t, SumCount> sums;
    uint8_t taxSystem;
};

// Inherits the constructors; it takes exactly twelve sums.
class GenerateFsCorrectionReceipt2Command : public GenerateFsCorrectionReceiptCommand<0xFF4A, 12> {
public:
    using GenerateFsCorrectionReceiptCommand::GenerateFsCorrectionReceiptCommand;
};

// Inherits the constructors; it takes exactly sixteen sums.
class GenerateFsCorrectionReceipt3Command : public GenerateFsCorrectionReceiptCommand<0xFF77, 16> {
public:
    using GenerateFsCorrectionReceiptCommand::GenerateFsCorrectionReceiptCommand;
};

} // namespace quenor
