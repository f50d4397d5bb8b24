#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/device/device_context.hpp"
#include "core/device/device_properties.hpp"
#include "core/device/device_tables.hpp"

namespace quenor {

class FDOSenderService;

// One fiscal register as the add-in sees it: the shared command API, the
// device properties and tables, a cache of device error texts and the OFD
// sender.
class OrletFiscalPrinter : public DeviceContext {
public:
    // Initial passwords: the factory defaults of the cashier, the
    // administrator and operator 0; the add-in sets its own at connection time.
    static constexpr int32_t initialCashierPassword = 1;
    static constexpr int32_t initialAdminPassword = 30;
    static constexpr int32_t initialOperatorZeroPassword = 0;
    // The OFD sender's password until its configuration is set or read from the device.
    static constexpr int32_t initialServicePassword = 30;

    // The longest wait for a document to finish printing.
    static constexpr std::chrono::milliseconds printWaitLimit{std::chrono::minutes(3)};

    explicit OrletFiscalPrinter(std::unique_ptr<NativeFiscalPrinter> native);
    ~OrletFiscalPrinter() override;

    // A printer for a connection URI; the device is not contacted. Raises
    // Exception 51 "can't parse url" when no byte stream can be built.
    static std::unique_ptr<OrletFiscalPrinter> createFromURI(const std::string& uri);

    // The command API (reconnecting first when auto-reconnect is on and the
    // connection dropped).
    const std::shared_ptr<NativeFiscalPrinter>& nativePrinter() const;
    DeviceTables* tables() const { return tables_; }
    FDOSenderService& ofdSender() const { return *ofdSender_; }

    // The properties as far as they were loaded; the device is not asked.
    const DeviceProperties& loadedProperties() const { return properties_; }
    // The device's own description of the last error, where it has one; never throws.
    std::string describeLastError(int32_t code);
    // Polls the short status until the device leaves the printing submode:
    // 0 when printing ended, the failing result, or -50 when `limit` passed first.
    int32_t waitPrinting(std::chrono::milliseconds limit = printWaitLimit);

    uint64_t getTable8Number() override;
    std::string getCashierName() override;
    void setCashierName(const std::string& name) override;
    std::string getAdminName() override;
    void setAdminName(const std::string& name) override;
    bool openShiftIfClosed(int32_t source) override;
    std::string getTable5Text(uint8_t row) override;
    void setTable5Text(uint8_t row, const std::string& text) override;
    std::string getTable6Text(uint8_t row) override;
    void setTable6Text(uint8_t row, const std::string& text) override;
    uint64_t getTable6Number(uint8_t row) override;
    void setTable6Number(uint8_t row, uint16_t value) override;
    uint8_t getDeviceKind() override;
    void emptyHook() override;
    DeviceProperties& properties() override;
    bool startOfdSender(uint64_t intervalSeconds) override;
    void stopOfdSender() override;
    void setOfdConfig(const FDOSenderConfig& config) override;
    FDOSenderConfig ofdConfig() override;
    std::string errorDescription(int32_t code) override;
    void applyPassword() override;
    std::string fsTableValue() override;

private:
    std::string localErrorText(int32_t code) const;
    // Room for the text of a printed line after `fixedBytes` of the command.
    std::size_t printLineRoom(std::size_t fixedBytes);

    std::shared_ptr<NativeFiscalPrinter> native_;
    mutable DeviceProperties properties_;
    std::unique_ptr<DeviceTables> ownedTables_;
    DeviceTables* tables_;
    std::unordered_map<int32_t, std::string> errorTexts_;
    std::mutex errorTextsMutex_;
    std::unique_ptr<FDOSenderService> ofdSender_;
};

} // namespace quenor
