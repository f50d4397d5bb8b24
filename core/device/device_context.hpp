#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ofd/fdo_sender_config.hpp"
#include "core/protocol/byte_stream.hpp"

namespace quenor {

class DeviceProperties;

// Operator numbers of the device: the administrator, the cashier, operator 0.
inline constexpr uint8_t adminOperator = 30;
inline constexpr uint8_t cashierOperator = 1;
inline constexpr uint8_t operatorZero = 0;

// The device as the add-in sees it: which operator the driver acts as, the
// operators' passwords, and the operations a device family implements.
//
// The operator and the passwords may be read from the OFD sender's thread
// while the host's thread sets them, hence the atomics.
class DeviceContext {
public:
    DeviceContext(uint8_t currentOperator, bool autoReconnect, uint64_t longSetting, int32_t intSetting,
                  uint8_t byteSetting, int32_t cashierPassword, int32_t adminPassword, int32_t operatorZeroPassword);
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    virtual uint64_t getTable8Number() = 0;
    virtual std::string getCashierName() = 0;
    virtual void setCashierName(const std::string& name) = 0;
    virtual std::string getAdminName() = 0;
    virtual void setAdminName(const std::string& name) = 0;
    // Opens the shift when the source (2: fiscal storage, 22: short status)
    // reports it closed; true only when this call opened it.
    virtual bool openShiftIfClosed(int32_t source) = 0;
    virtual uint8_t getOperator();
    // A different number is stored and the passwords applied again; the
    // current number changes nothing.
    virtual void setOperator(uint8_t number);
    virtual int32_t getPassword();
    virtual std::string getOperatorName();
    virtual bool getAutoReconnect();
    virtual void setAutoReconnect(bool value);
    virtual uint64_t getLongSetting();
    virtual void setLongSetting(uint64_t value);
    virtual int32_t getIntSetting();
    virtual void setIntSetting(int32_t value);
    virtual uint8_t getByteSetting();
    virtual void setByteSetting(uint8_t value);
    virtual std::string getTable5Text(uint8_t row) = 0;
    virtual void setTable5Text(uint8_t row, const std::string& text) = 0;
    virtual std::string getTable6Text(uint8_t row) = 0;
    virtual void setTable6Text(uint8_t row, const std::string& text) = 0;
    virtual uint64_t getTable6Number(uint8_t row) = 0;
    virtual void setTable6Number(uint8_t row, uint16_t value) = 0;
    virtual uint8_t getDeviceKind() = 0;
    virtual void emptyHook() = 0;
    // The device properties, loaded on first use.
    virtual DeviceProperties& properties() = 0;
    virtual bool startOfdSender(uint64_t intervalSeconds) = 0;
    virtual void stopOfdSender() = 0;
    virtual void setOfdConfig(const FDOSenderConfig& config) = 0;
    virtual FDOSenderConfig ofdConfig() = 0;
    // Text of a result code, from the device where it can describe it; never throws.
    virtual std::string errorDescription(int32_t code) = 0;
    // Chooses the operator from the passwords and hands its password to the
    // command API.
    virtual void applyPassword() = 0;
    // The first field of the fiscal-storage table; empty when unknown.
    virtual std::string fsTableValue() = 0;
    virtual ~DeviceContext();

    void setAdminPassword(int32_t password);
    void setOperatorPassword(int32_t password);
    int32_t adminPassword() const { return adminPassword_.load(); }
    int32_t cashierPassword() const { return cashierPassword_.load(); }
    int32_t operatorZeroPassword() const { return operatorZeroPassword_.load(); }
    int32_t passwordForOperator(uint8_t number) const;

    // Room left for a command being written into `stream` on this device.
    int64_t freeCommandSpace(const ByteStream& stream);
    // Room left in a command of which `written` bytes are already written.
    int64_t freeCommandSpace(std::size_t written);

    // Names of the machine's serial ports.
    static std::vector<std::string> availablePorts();

private:
    std::atomic<uint8_t> currentOperator_;
    std::atomic<bool> autoReconnect_;
    std::atomic<uint64_t> longSetting_;
    std::atomic<int32_t> intSetting_;
    std::atomic<uint8_t> byteSetting_;
    std::atomic<int32_t> cashierPassword_;
    std::atomic<int32_t> adminPassword_;
    std::atomic<int32_t> operatorZeroPassword_;
};

} // namespace quenor
