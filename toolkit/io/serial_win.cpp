/*
 * Windows side of the serial layer. COM names get the device namespace prefix, system texts are
 * recoded from code page 1251, queued input is read through ClearCommError, and mark or space
 * parity is set in the port's DCB.
 */
#include "toolkit/io/serial_io.hpp"

#include <windows.h>

#include "toolkit/text/encodings.hpp"

namespace ostrel {

std::string normalizePortName(const std::string& name)
{
    return normalizeWindowsPortName(name);
}

std::string serialErrorText(const std::string& text)
{
    return cp1251ToUtf8(text);
}

std::size_t bytesWaiting(boost::asio::serial_port& port, boost::system::error_code& ec)
{
    DWORD errors = 0;
    COMSTAT status{};
    // ClearCommError also clears the port's error flags; cbInQue is the count of received bytes
    // not yet read.
    if (!::ClearCommError(port.native_handle(), &errors, &status)) {
        ec.assign(static_cast<int>(::GetLastError()), boost::system::system_category());
        return 0;
    }
    ec.clear();
    return status.cbInQue;
}

bool applyMarkSpaceParity(boost::asio::serial_port& port, Parity parity, std::string& error)
{
    DCB dcb{};
    // GetCommState needs the structure size filled in first.
    dcb.DCBlength = sizeof(dcb);
    if (!::GetCommState(port.native_handle(), &dcb)) {
        error = serialErrorText(
            boost::system::error_code(static_cast<int>(::GetLastError()), boost::system::system_category()).message());
        return false;
    }
    // Any value other than mark is set as space. No read-back follows, so a successful
    // SetCommState is taken as the driver's acceptance.
    dcb.fParity = TRUE;
    dcb.Parity = parity == MarkParity ? MARKPARITY : SPACEPARITY;
    if (!::SetCommState(port.native_handle(), &dcb)) {
        error = serialErrorText(
            boost::system::error_code(static_cast<int>(::GetLastError()), boost::system::system_category()).message());
        return false;
    }
    return true;
}

} // namespace ostrel
