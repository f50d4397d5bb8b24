/*
 * Fills DeviceProperties once per printer by sending the model-parameter, model, long-status and
 * font commands through the native printer, with a built-in reply standing in for a command the
 * model lacks. It then reads the unique number from a device table. A bit in loaded_ is set after
 * each group of commands, so a load that throws keeps the finished groups and the next call sends
 * only the rest. The static helpers classify a model code into a family and a unique number into
 * the UM line. The header's accessors read the cached fields.
 */
#include "core/device/device_properties.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/commands/response.hpp"
#include "core/device/device_tables.hpp"
#include "core/device/orlet_fiscal_printer.hpp"
#include "core/device/password_guard.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/helpers.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor {

namespace {

// Model codes of family 1 (45 stands three times in the list the devices were
// sorted by; a repeat changes nothing).
constexpr std::array<uint8_t, 22> familyOneModels{16, 19, 20, 21, 27, 28, 29, 30, 32, 33, 34,
                                                  35, 36, 38, 39, 40, 41, 42, 45, 45, 45, 46};
// Model codes of family 0.
constexpr std::array<uint8_t, 50> familyZeroModels{0,   1,   2,   3,   4,   5,   6,   7,   8,   9,
                                                   10,  11,  12,  14,  15,  17,  18,  22,  23,  24,
                                                   25,  26,  31,  37,  43,  44,  47,  50,  51,  52,
                                                   53,  54,  55,  56,  57,  150, 151, 200, 238, 239,
                                                   240, 243, 244, 248, 249, 250, 251, 252, 254, 255};

// Linear search over a short unsorted list; a repeated code simply matches at its first place.
template <std::size_t N>
bool listed(const std::array<uint8_t, N>& list, uint8_t model)
{
    return std::find(list.begin(), list.end(), model) != list.end();
}

// Where the unique number of the device is kept.
constexpr uint8_t uinTable = 23;
// Row 1, field 11 of table 23, read by readUniqueNumber as operator adminOperator.
constexpr uint16_t uinRow = 1;
constexpr uint8_t uinField = 11;

// Stands for the factory passwords in the log.
constexpr const char* maskedSecret = "********";

} // namespace

// Bit 23 of the model-parameter flags puts any model in family 1; otherwise the lists decide, and
// a code in neither list is family 2. Examples: model 13 with bit 23 clear is in no list and gives
// 2; model 0 gives 0; model 0 with bit 23 set gives 1, since the bit is tested first.
int DeviceProperties::modelFamilyOf(uint8_t model, uint64_t flags)
{
    if ((flags & (1ULL << 23)) != 0 || listed(familyOneModels, model)) {
        return 1;
    }
    return listed(familyZeroModels, model) ? 0 : 2;
}

// Meaningful only once the model parameters and the model are loaded; before that both inputs are
// zero and the answer is family 0.
int DeviceProperties::modelFamily() const { return modelFamilyOf(deviceModel_, flags_); }

// Checks only the first three characters against five prefixes, so "0012345" and "001" both pass
// and "01" fails on length; the rest of the number is not inspected.
bool DeviceProperties::isUMNumber(const std::string& uin)
{
    if (uin.size() < 3) {
        return false;
    }
    const std::string prefix = uin.substr(0, 3);
    return prefix == "101" || prefix == "001" || prefix == "002" || prefix == "801" || prefix == "802";
}

// True only when every bit of mask is set, so isLoaded(allLoaded) needs all four groups and a mask
// of 0 is always true. The acquire load pairs with the release fetch_or in loadProperties, so a
// group's fields are visible once its bit is.
bool DeviceProperties::isLoaded(uint32_t mask) const { return (loaded_.load(std::memory_order_acquire) & mask) == mask; }

// Sets every field that loadProperties copies, so a model without the wide model command still
// gets table numbers, widths and limits; result and code get -1 and 0xFFFF as in the other
// built-in replies.
void DeviceProperties::builtInModelParameters(GetDeviceModelWideCommandFields& r)
{
    r.result = -1;
    r.code = 0xFFFF;
    r.flags = 0x00006C200740A05AULL;
    r.font1Width = 12;
    r.font2Width = 24;
    r.firstDrawLine = 1;
    r.innDigitCount = 12;
    r.rnmDigitCount = 16;
    r.longRnmDigitCount = 0;
    r.longSerialDigitCount = 0;
    // The factory passwords of the tax inspector and the administrator on the
    // models that cannot report them; nothing sends them to the device.
    r.defaultTaxPassword = 0;
    r.defaultAdminPassword = 30;
    r.bluetoothTableNumber = 0;
    r.taxFieldNumber = 6;
    r.maxCmdLength = 255;
    r.maxDrawLineWidth = 64;
    r.maxDrawLineWidth512 = 64;
    r.maxDrawLineCount512 = 950;
    r.FsTableNmb = 18;
    r.OfdTableNmb = 19;
    r.embeddedTableNmb = 0;
    r.FFDVersionTableNumber = 0;
    r.FFDVersionFieldNumber = 0;
}

// With model 0 as the fallback, modelFamilyOf puts such a device in family 0 unless bit 23 of the
// flags is set.
void DeviceProperties::builtInDeviceModel(GetDeviceModelCommandFields& r)
{
    r.result = -1;
    r.code = 0xFFFF;
    r.byte0 = 0;
    r.byte1 = 0;
    r.byte2 = 1;
    r.byte3 = 14;
    r.model = 0;
    r.byte5 = 0;
    r.name = "unknown";
}

// Resets the whole reply first, so the serial number and every field not set here are zero.
void DeviceProperties::builtInLongStatus(ReadLongStatusCommandFields& r)
{
    r = ReadLongStatusCommandFields{};
    r.result = -1;
    r.code = 0xFFFF;
    r.firmwareDate = {1, 1, 20};
}

// Fonts 0 and 1 get 12 by 16, any other number 22 by 22; fontCount 2 makes the load loop ask for
// font 2 as well, which falls back in the same way if the device lacks the command.
void DeviceProperties::builtInFont(uint8_t fontNumber, ReadFontParametrsCommand::Fields& r)
{
    r.result = -1;
    r.code = 0xFFFF;
    r.printWidth = 504;
    r.charWidth = fontNumber <= 1 ? 12 : 22;
    r.charHeight = fontNumber <= 1 ? 16 : 22;
    r.fontCount = 2;
}

void DeviceProperties::loadProperties(const OrletFiscalPrinter& printer)
{
    // Once everything is cached the answer needs no lock at all, so callers
    // that already hold the command lock cannot invert the lock order here.
    if (isLoaded(allLoaded)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Checked again under the lock: another thread may have finished the load while this one
    // waited.
    if (isLoaded(allLoaded)) {
        return;
    }
    NativeFiscalPrinter& native = *printer.nativePrinter();
    // Every command below goes out under this guard with the administrator's password.
    PasswordGuard password(native, printer.adminPassword());
    // One logger per object, named by its address, so two printers in one process log apart.
    auto logger = ostrel::getLogger(fmt::format("DeviceProperties_{}", static_cast<const void*>(this)));

    // Each group copies its reply and then sets its bit; if a later command throws, the groups
    // done so far are not asked again on the next call.
    if (!isLoaded(modelParametersLoaded)) {
        const auto r = replyOrFallback<GetDeviceModelWideCommandFields>(native.getDeviceModelWide(),
                                                                        builtInModelParameters);
        flags_ = r.flags;
        font1Width_ = r.font1Width;
        font2Width_ = r.font2Width;
        firstDrawLine_ = r.firstDrawLine;
        innDigitCount_ = r.innDigitCount;
        rnmDigitCount_ = r.rnmDigitCount;
        longRnmDigitCount_ = r.longRnmDigitCount;
        longSerialDigitCount_ = r.longSerialDigitCount;
        defaultTaxPassword_ = r.defaultTaxPassword;
        defaultAdminPassword_ = r.defaultAdminPassword;
        bluetoothTableNumber_ = r.bluetoothTableNumber;
        taxFieldNumber_ = r.taxFieldNumber;
        maxCmdLength_ = r.maxCmdLength;
        maxDrawLineWidth_ = r.maxDrawLineWidth;
        maxDrawLineWidth512_ = r.maxDrawLineWidth512;
        maxDrawLineCount512_ = r.maxDrawLineCount512;
        fsTableNmb_ = r.FsTableNmb;
        ofdTableNmb_ = r.OfdTableNmb;
        embeddedTableNmb_ = r.embeddedTableNmb;
        ffdVersionTableNumber_ = r.FFDVersionTableNumber;
        ffdVersionFieldNumber_ = r.FFDVersionFieldNumber;
        loaded_.fetch_or(modelParametersLoaded, std::memory_order_release);
    }

    if (!isLoaded(deviceModelLoaded)) {
        const auto r = replyOrFallback<GetDeviceModelCommandFields>(native.getDeviceModel(), builtInDeviceModel);
        byte0_ = r.byte0;
        byte1_ = r.byte1;
        byte2_ = r.byte2;
        byte3_ = r.byte3;
        deviceModel_ = r.model;
        byte5_ = r.byte5;
        // The device sends its name in CP1251; it is cached as UTF-8.
        name_ = ostrel::cp1251ToUtf8(r.name);
        loaded_.fetch_or(deviceModelLoaded, std::memory_order_release);
    }

    if (!isLoaded(firmwareDateLoaded)) {
        const auto r = replyOrFallback<ReadLongStatusCommandFields>(native.readLongStatus(), builtInLongStatus);
        firmwareDate_ = deviceDateToTime(r.firmwareDate[0], r.firmwareDate[1], r.firmwareDate[2]);
        serialNumber_ = r.serialNumber;
        loaded_.fetch_or(firmwareDateLoaded, std::memory_order_release);
    }

    if (!isLoaded(fontsLoaded)) {
        // The fonts are collected aside and kept only when every font was
        // read, so that a load repeated after a failure does not list a font twice.
        std::vector<Font> fonts;
        const auto first = replyOrFallback<ReadFontParametrsCommand::Fields>(
            native.readFontParametrs(1), [](ReadFontParametrsCommand::Fields& r) { builtInFont(1, r); });
        fonts.push_back({first.printWidth, first.charWidth, first.charHeight});
        // The count comes from font 1's reply, and a count of 0 or 1 reads font 1 alone. Example:
        // fontCount 3 also reads fonts 2 and 3, leaving three entries in fonts_.
        for (unsigned number = 2; number <= first.fontCount; ++number) {
            const auto font = static_cast<uint8_t>(number);
            const auto r = replyOrFallback<ReadFontParametrsCommand::Fields>(
                native.readFontParametrs(font), [font](ReadFontParametrsCommand::Fields& f) { builtInFont(font, f); });
            fonts.push_back({r.printWidth, r.charWidth, r.charHeight});
        }
        // A zero width from the model parameters is taken from the font metrics: font1Width_ from
        // font 1, and font2Width_ from font 2 only if that font was read.
        if (font1Width_ == 0) {
            font1Width_ = fonts[0].charWidth;
        }
        if (font2Width_ == 0 && fonts.size() >= 2) {
            font2Width_ = fonts[1].charWidth;
        }
        fonts_ = std::move(fonts);
        loaded_.fetch_or(fontsLoaded, std::memory_order_release);
    }

    // The block of cached values is always written; its secrets are masked.
    logger->set_level(spdlog::level::debug);
    logger->debug("device properties cached");
    logCached(*logger);

    // With bit 23 the device is never UM; in family 1 isUM_ keeps its value; any other family
    // decides by the unique number.
    if (flagBit23()) {
        isUM_ = false;
    } else if (modelFamily() != 1) {
        readUniqueNumber(printer, *logger);
    }

    logger->debug("isUM: {}", isUM_);
    // Stored after the unique-number attempt whatever its outcome, so later calls do not retry a
    // failed read.
    loaded_.store(allLoaded, std::memory_order_release);
}

// Any failure is logged and swallowed: uin_ and isUM_ keep their previous values, and
// loadProperties still completes.
void DeviceProperties::readUniqueNumber(const OrletFiscalPrinter& printer, spdlog::logger& logger)
{
    try {
        uin_ = printer.tables()->readString(uinTable, uinRow, uinField, adminOperator);
        logger.info("UIN: {}", uin_);
        isUM_ = isUMNumber(uin_);
    } catch (const Exception& e) {
        logger.error("unable to get UIN: {}", e.what());
    } catch (...) {
        logger.error("unable to get UIN: unknown error");
    }
}

// Writes every cached model parameter at debug level but only the number of fonts, not their
// metrics.
void DeviceProperties::logCached(spdlog::logger& logger) const
{
    logger.debug("name: {}", name_);
    logger.debug("flags: {}", flags_);
    logger.debug("font1Width: {}", font1Width_);
    logger.debug("font2Width: {}", font2Width_);
    logger.debug("firstDrawLine: {}", firstDrawLine_);
    logger.debug("innDigitCount: {}", innDigitCount_);
    logger.debug("rnmDigitCount: {}", rnmDigitCount_);
    logger.debug("longRnmDigitCount: {}", longRnmDigitCount_);
    logger.debug("longSerialDigitCount: {}", longSerialDigitCount_);
    // The factory passwords are secrets: the log shows that they were read, not their value.
    logger.debug("defaultTaxPassword: {}", maskedSecret);
    logger.debug("defaultAdminPassword: {}", maskedSecret);
    logger.debug("bluetoothTableNumber: {}", bluetoothTableNumber_);
    logger.debug("taxFieldNumber: {}", taxFieldNumber_);
    logger.debug("maxCmdLength: {}", maxCmdLength_);
    logger.debug("maxDrawLineWidth: {}", maxDrawLineWidth_);
    logger.debug("maxDrawLineWidth512: {}", maxDrawLineWidth512_);
    logger.debug("maxDrawLineCount512: {}", maxDrawLineCount512_);
    logger.debug("FsTableNmb: {}", fsTableNmb_);
    logger.debug("OfdTableNmb: {}", ofdTableNmb_);
    logger.debug("embeddedTableNmb: {}", embeddedTableNmb_);
    logger.debug("FFDVersionTableNumber: {}", ffdVersionTableNumber_);
    logger.debug("FFDVersionFieldNumber: {}", ffdVersionFieldNumber_);
    logger.debug("fonts: {}", fonts_.size());
}

} // namespace quenor
