#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "core/protocol/printer_protocol.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "toolkit/io/io_layer.hpp"

namespace quenor {

// The byte stream for a connection URI (a stub stream that never opens when
// the URI is unusable).
std::unique_ptr<ostrel::IoLayer> createIoLayer(const std::string& uri);

// The wire protocol the URI's query selects, over `io`; the device is not contacted.
std::unique_ptr<PrinterProtocol> getProtocolFromString(const std::string& uri, std::unique_ptr<ostrel::IoLayer> io);

// The first query value named exactly `key`, percent-decoded with '+' as a blank.
std::string getQueryValue(boost::urls::url_view uri, std::string_view key);
uint64_t getTimeout(boost::urls::url_view uri);
uint64_t getACKTimeout(boost::urls::url_view uri, uint64_t defaultMilliseconds);
CheckStateType getCheckStateType(boost::urls::url_view uri);
void applyConnectionParameters(ProtocolV1& protocol, boost::urls::url_view uri);

} // namespace quenor
