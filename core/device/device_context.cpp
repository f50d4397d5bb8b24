/*
 * Keeps the driver's current operator, its settings and the three operator passwords in atomics,
 * so that one thread can read them while another sets them. Changing the operator or a password
 * calls the subclass's applyPassword so that the chosen password follows the change.
 * passwordForOperator maps an operator number to its password. freeCommandSpace measures the room
 * left in a command against the device's maximum command length.
 */
#include "core/device/device_context.hpp"

#include "core/device/device_properties.hpp"

namespace quenor {

// The constructor only stores the starting values and does not call applyPassword.
DeviceContext::DeviceContext(uint8_t currentOperator, bool autoReconnect, uint64_t longSetting, int32_t intSetting,
                             uint8_t byteSetting, int32_t cashierPassword, int32_t adminPassword,
                             int32_t operatorZeroPassword)
    : currentOperator_(currentOperator), autoReconnect_(autoReconnect), longSetting_(longSetting),
      intSetting_(intSetting), byteSetting_(byteSetting), cashierPassword_(cashierPassword),
      adminPassword_(adminPassword), operatorZeroPassword_(operatorZeroPassword)
{
}

DeviceContext::~DeviceContext() = default;

uint8_t DeviceContext::getOperator() { return currentOperator_.load(); }

void DeviceContext::setOperator(uint8_t number)
{
    // exchange reads the old number and stores the new one in one step. applyPassword runs only
    // when the number actually changed.
    if (currentOperator_.exchange(number) != number) {
        applyPassword();
    }
}

int32_t DeviceContext::getPassword() { return passwordForOperator(getOperator()); }

std::string DeviceContext::getOperatorName()
{
    // Only operator 30 gets the administrator's name; every other number, 0 included, gets the
    // cashier's.
    return getOperator() == adminOperator ? getAdminName() : getCashierName();
}

bool DeviceContext::getAutoReconnect() { return autoReconnect_.load(); }
void DeviceContext::setAutoReconnect(bool value) { autoReconnect_.store(value); }
uint64_t DeviceContext::getLongSetting() { return longSetting_.load(); }
void DeviceContext::setLongSetting(uint64_t value) { longSetting_.store(value); }
int32_t DeviceContext::getIntSetting() { return intSetting_.load(); }
void DeviceContext::setIntSetting(int32_t value) { intSetting_.store(value); }
uint8_t DeviceContext::getByteSetting() { return byteSetting_.load(); }
void DeviceContext::setByteSetting(uint8_t value) { byteSetting_.store(value); }

void DeviceContext::setAdminPassword(int32_t password)
{
    // The password is stored before applyPassword runs, so the operator choice sees the new value.
    adminPassword_.store(password);
    applyPassword();
}

void DeviceContext::setOperatorPassword(int32_t password)
{
    cashierPassword_.store(password);
    applyPassword();
}

int32_t DeviceContext::passwordForOperator(uint8_t number) const
{
    // Operator 0 and operator 30 have their own passwords; any other number, the cashier's 1
    // included, uses the cashier password.
    switch (number) {
    case operatorZero:
        return operatorZeroPassword();
    case adminOperator:
        return adminPassword();
    default:
        return cashierPassword();
    }
}

int64_t DeviceContext::freeCommandSpace(const ByteStream& stream) { return freeCommandSpace(stream.endPosition()); }

int64_t DeviceContext::freeCommandSpace(std::size_t written)
{
    // properties() loads the device properties on first use.
    const uint16_t longest = properties().maxCommandLength();
    // A maximum of 255 or less gives 254 bytes of room. For example, a maximum of 200 gives 254,
    // and a maximum of 512 with 10 bytes written leaves 502. The result goes negative when more
    // has been written than fits.
    const int64_t room = longest > 255 ? longest : 254;
    return room - static_cast<int64_t>(written);
}

} // namespace quenor
