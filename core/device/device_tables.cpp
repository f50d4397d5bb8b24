/*
 * Implements DeviceTables. Each read or write checks the table number, takes the named operator's
 * password through PasswordGuard and looks up the field's structure, asking the device for the
 * table and field structure the first time. It then sends the table command through
 * repeatTableCommand, which retries while the device reports that it is still printing.
 * FieldInfo::isNumber tells numbers from texts, and a value of the other kind is converted: a
 * number field read as text becomes decimal digits, and a text written into a number field is
 * parsed first.
 */
#include "core/device/device_tables.hpp"

#include <cctype>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/device/orlet_fiscal_printer.hpp"
#include "core/device/password_guard.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/helpers.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor {

namespace {

constexpr int32_t resultStillPrinting = 80;

// Runs `send` again while the device answers that it is still printing, with
// a pause between attempts, until the command's own timeout has passed since
// the first attempt; then any result but 0 is raised. A device stuck in
// printing thus costs the caller one command timeout, not the thread.
template <typename Send>
auto repeatTableCommand(NativeFiscalPrinter& native, uint16_t code, Send send)
{
    // Example: with a 1000 ms timeout and the device printing throughout, there is about one
    // attempt per 100 ms plus the command's time, stopping once less than 100 ms remain; the last
    // reply, still 80, is then raised.
    const Deadline deadline(native.protocol().timeoutForCommand(code));
    auto reply = send();
    while (reply.result == resultStillPrinting && deadline.remaining() > DeviceTables::busyPauseMilliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(DeviceTables::busyPauseMilliseconds));
        reply = send();
    }
    reply.throwIfError();
    return reply;
}

// Every public entry point calls this first, because cachedTableInfo indexes tables_ with table -
// 1, which for 0 would wrap to the largest index.
void checkTableNumber(uint8_t table)
{
    // Table numbers start at 1; a device that reports a table as 0 (a short
    // model-parameters reply) has no such table to ask for.
    if (table == 0) {
        throw OutOfRangeException("there is no device table 0");
    }
}

} // namespace

// fields_ starts with eight buckets and rehashes once it holds more than one entry per bucket.
DeviceTables::DeviceTables(const OrletFiscalPrinter& printer) : printer_(printer), fields_(8)
{
    fields_.max_load_factor(1.0f);
}

// Example: "  +42x" skips the spaces and the plus, reads 42 and stops at 'x'; "-5" and "" have no
// digit and raise -9. By the overflow test, 18446744073709551615 is accepted and
// 18446744073709551616 is not.
uint64_t DeviceTables::parseReadNumber(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    if (at < text.size() && text[at] == '+') {
        ++at;
    }
    uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            throw Exception(-9, "can't convert string to unsigned long");
        }
        value = value * 10 + digit;
    }
    if (digits == 0) {
        throw Exception(-9, "can't convert string to unsigned long");
    }
    return value;
}

uint64_t DeviceTables::parseWrittenNumber(const std::string& text)
{
    // A number field takes exactly what the text says: "12abc" or " 12" is not
    // the number 12, and a sign is not a digit.
    if (text.empty()) {
        throw OutOfRangeException("an empty text is not a number");
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            throw OutOfRangeException(fmt::format("`{}` is not a decimal number", ostrel::cp1251ToUtf8(text)));
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Same overflow test as parseReadNumber, but failures here raise OutOfRangeException with
        // the text shown in UTF-8.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            throw OutOfRangeException(fmt::format("`{}` does not fit a number field", ostrel::cp1251ToUtf8(text)));
        }
        value = value * 10 + digit;
    }
    return value;
}

// Returns a copy, because the cached entry may move once the lock is released.
TableInfo DeviceTables::tableInfo(uint8_t table)
{
    checkTableNumber(table);
    PasswordGuard password(*printer_.nativePrinter(), printer_.adminPassword());
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return cachedTableInfo(table);
}

const TableInfo& DeviceTables::cachedTableInfo(uint8_t table)
{
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    // A slot below tables_.size() can still be invalid when a higher table was read first and
    // resize made empty entries for the ones before it.
    if (table <= tables_.size() && tables_[table - 1].valid) {
        return tables_[table - 1].info;
    }
    const auto reply = repeatTableCommand(native, 0x2D, [&] { return native.tableStructure(table); });
    // Grows only to the asked number, so table n sits at index n - 1; growing may move earlier
    // entries.
    if (tables_.size() < table) {
        tables_.resize(table);
    }
    CachedTable& entry = tables_[table - 1];
    entry.info.number = table;
    entry.info.name = ostrel::cp1251ToUtf8(reply.name);
    entry.info.fieldCount = reply.fieldCount;
    entry.info.rowCount = reply.rowCount;
    entry.valid = true;
    return entry.info;
}

// Takes its own guard with the administrator's password, nested inside the operator's guard of the
// read and write methods; the table structure is asked first, so a table the device rejects fails
// before its field is asked.
const FieldInfo& DeviceTables::fieldInfo(uint8_t table, uint8_t field)
{
    checkTableNumber(table);
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    PasswordGuard password(native, printer_.adminPassword());
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    cachedTableInfo(table);
    const FieldKey key{table, field};
    if (auto found = fields_.find(key); found != fields_.end()) {
        return found->second;
    }
    const auto reply = repeatTableCommand(native, 0x2E, [&] { return native.tableFieldStructure(table, field); });
    FieldInfo info;
    info.table = table;
    info.field = field;
    info.name = ostrel::cp1251ToUtf8(reply.name);
    info.type = reply.type;
    info.size = reply.size;
    info.minValue = reply.minValue;
    info.maxValue = reply.maxValue;
    info.valid = true;
    return fields_.emplace(key, std::move(info)).first->second;
}

// A number field is read with flag 1 and returned as decimal digits, so the number 5 reads as "5";
// a text field is converted from CP1251.
std::string DeviceTables::readString(uint8_t table, uint16_t row, uint8_t field, uint8_t operatorNumber)
{
    checkTableNumber(table);
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    PasswordGuard password(native, printer_.passwordForOperator(operatorNumber));
    const FieldInfo& info = fieldInfo(table, field);
    const auto reply = repeatTableCommand(
        native, 0x1F, [&] { return native.readTable(table, row, field, info.isNumber() ? 1 : 0, info.size); });
    if (info.isNumber()) {
        return std::to_string(reply.number);
    }
    return ostrel::cp1251ToUtf8(reply.text);
}

// A text field is parsed by parseReadNumber, so the text " 12 kg" gives 12 and a text without
// leading digits raises -9.
uint64_t DeviceTables::readNumber(uint8_t table, uint16_t row, uint8_t field, uint8_t operatorNumber)
{
    checkTableNumber(table);
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    PasswordGuard password(native, printer_.passwordForOperator(operatorNumber));
    const FieldInfo& info = fieldInfo(table, field);
    const auto reply = repeatTableCommand(
        native, 0x1F, [&] { return native.readTable(table, row, field, info.isNumber() ? 1 : 0, info.size); });
    if (info.isNumber()) {
        return reply.number;
    }
    return parseReadNumber(ostrel::cp1251ToUtf8(reply.text));
}

void DeviceTables::writeString(uint8_t table, uint16_t row, uint8_t field, const std::string& utf8,
                               uint8_t operatorNumber)
{
    // The size limit later applies to the CP1251 bytes, one per Cyrillic letter, not to the UTF-8
    // input.
    writeCp1251String(table, row, field, ostrel::utf8ToCp1251(utf8, ' '), operatorNumber);
}

void DeviceTables::writeCp1251String(uint8_t table, uint16_t row, uint8_t field, const std::string& cp1251,
                                     uint8_t operatorNumber)
{
    checkTableNumber(table);
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    PasswordGuard password(native, printer_.passwordForOperator(operatorNumber));
    const FieldInfo& info = fieldInfo(table, field);
    // A number field gets the text parsed strictly and written by writeNumber as the
    // administrator; writeNumber sees the same cached field type and so does not call back here.
    if (info.isNumber()) {
        writeNumber(table, row, field, parseWrittenNumber(cp1251), adminOperator);
        return;
    }
    // Example: a 40-byte field takes up to 40 CP1251 bytes, and 41 raise before anything is sent.
    if (cp1251.size() > info.size) {
        throw OutOfRangeException(
            fmt::format("a text of {} bytes does not fit field {} of table {} ({} bytes)", cp1251.size(), field,
                        table, info.size));
    }
    repeatTableCommand(native, 0x1E, [&] { return native.writeTable(table, row, field, cp1251, info.size); });
}

void DeviceTables::writeNumber(uint8_t table, uint16_t row, uint8_t field, uint64_t value, uint8_t operatorNumber)
{
    checkTableNumber(table);
    NativeFiscalPrinter& native = *printer_.nativePrinter();
    PasswordGuard password(native, printer_.passwordForOperator(operatorNumber));
    const FieldInfo& info = fieldInfo(table, field);
    // A text field receives the decimal digits of value through writeCp1251String, which then
    // checks them against the field size.
    if (!info.isNumber()) {
        writeCp1251String(table, row, field, std::to_string(value), adminOperator);
        return;
    }
    // Example: a 2-byte field accepts 65535, while 65536 >> 16 is 1 and is refused; from 4 bytes
    // up the limit is 0xFFFFFFFF whatever the size. The shift is at most 24 bits, because sizes of
    // 4 and more skip it.
    const bool fits = value <= 0xFFFFFFFFULL && (info.size >= 4 || (value >> (8U * info.size)) == 0);
    if (!fits) {
        throw OutOfRangeException(
            fmt::format("{} does not fit field {} of table {} ({} bytes)", value, field, table, info.size));
    }
    repeatTableCommand(native, 0x1E, [&] { return native.writeTable(table, row, field, value, info.size); });
}

} // namespace quenor
