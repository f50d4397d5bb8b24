#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/fwd.h>

#include "core/commands/status_commands.hpp"

namespace quenor {

class OrletFiscalPrinter;

// What a fiscal register reports about itself, asked once per printer: the
// model parameters (0xF7), the model bytes and name (0xFC), the firmware date
// (0x11), the font metrics (0x26) and the unique number from a device table.
// A command the model lacks (result 55) is answered from built-in values.
class DeviceProperties {
public:
    // Bits of the loaded flags, one per group of commands.
    static constexpr uint32_t modelParametersLoaded = 0x1;
    static constexpr uint32_t deviceModelLoaded = 0x2;
    static constexpr uint32_t firmwareDateLoaded = 0x4;
    static constexpr uint32_t fontsLoaded = 0x8;
    static constexpr uint32_t allLoaded = 0xF;

    struct Font {
        uint16_t printWidth = 0;
        uint8_t charWidth = 0;
        uint8_t charHeight = 0;
    };

    DeviceProperties() = default;
    DeviceProperties(const DeviceProperties&) = delete;
    DeviceProperties& operator=(const DeviceProperties&) = delete;

    // Loads the groups not cached yet. Raises BadCommandResultException when
    // one of the commands answers anything but 0 and 55; the groups finished
    // before stay cached.
    void loadProperties(const OrletFiscalPrinter& printer);
    bool isLoaded(uint32_t mask) const;

    uint8_t model() const { return deviceModel_; }
    // 0, 1 or 2.
    int modelFamily() const;
    bool flagBit23() const { return (flags_ & (1ULL << 23)) != 0; }
    bool supportsErrorDescription() const { return (flags_ & (1ULL << 36)) != 0; }
    bool supportsEoD() const { return (flags_ & (1ULL << 44)) != 0; }
    uint8_t fsTableNumber() const { return fsTableNmb_; }
    uint8_t ofdTableNumber() const { return ofdTableNmb_; }
    uint8_t embeddedTableNumber() const { return embeddedTableNmb_ == 0 ? 24 : embeddedTableNmb_; }
    uint16_t maxCommandLength() const { return maxCmdLength_; }

    // Kept for the log and for inspection.
    uint64_t flags() const { return flags_; }
    const std::string& name() const { return name_; }
    const std::vector<Font>& fonts() const { return fonts_; }
    uint8_t font1Width() const { return font1Width_; }
    uint8_t font2Width() const { return font2Width_; }
    int64_t firmwareDate() const { return firmwareDate_; }
    // The factory number from the long status: which device answers at a connection.
    uint64_t serialNumber() const { return serialNumber_; }
    const std::string& uin() const { return uin_; }
    bool isUM() const { return isUM_; }

    // The family of a model code with the given model-parameter bits.
    static int modelFamilyOf(uint8_t model, uint64_t flags);
    // Whether a unique number marks the device as one of the UM line.
    static bool isUMNumber(const std::string& uin);

    // Built-in answers of a model that lacks the command (result 55).
    static void builtInModelParameters(GetDeviceModelWideCommandFields& reply);
    static void builtInDeviceModel(GetDeviceModelCommandFields& reply);
    static void builtInLongStatus(ReadLongStatusCommandFields& reply);
    static void builtInFont(uint8_t fontNumber, ReadFontParametrsCommand::Fields& reply);

private:
    void logCached(spdlog::logger& logger) const;
    void readUniqueNumber(const OrletFiscalPrinter& printer, spdlog::logger& logger);

    std::atomic<uint32_t> loaded_{0};
    mutable std::recursive_mutex mutex_;
    std::vector<Font> fonts_;
    uint8_t byte0_ = 0;
    int64_t firmwareDate_ = 0;
    uint64_t serialNumber_ = 0;
    uint8_t byte1_ = 0;
    uint8_t byte2_ = 0;
    uint8_t byte3_ = 0;
    uint8_t deviceModel_ = 0;
    uint8_t byte5_ = 0;
    std::string name_;
    uint64_t flags_ = 0;
    uint8_t font1Width_ = 0;
    uint8_t font2Width_ = 0;
    uint8_t firstDrawLine_ = 0;
    uint8_t innDigitCount_ = 0;
    uint8_t rnmDigitCount_ = 0;
    uint8_t longRnmDigitCount_ = 0;
    uint8_t longSerialDigitCount_ = 0;
    uint32_t defaultTaxPassword_ = 0;
    uint32_t defaultAdminPassword_ = 0;
    uint8_t bluetoothTableNumber_ = 0;
    uint8_t taxFieldNumber_ = 0;
    uint16_t maxCmdLength_ = 0;
    uint8_t maxDrawLineWidth_ = 0;
    uint8_t maxDrawLineWidth512_ = 0;
    uint16_t maxDrawLineCount512_ = 0;
    uint8_t fsTableNmb_ = 0;
    uint8_t ofdTableNmb_ = 0;
    uint8_t embeddedTableNmb_ = 0;
    uint8_t ffdVersionTableNumber_ = 0;
    uint8_t ffdVersionFieldNumber_ = 0;
    std::string uin_;
    bool isUM_ = false;
};

} // namespace quenor
