/*
 * Turns a connection URI into a wire protocol object and its settings. getProtocolFromString
 * parses the URI and builds protocol V2 only when the query has protocol=v2. Otherwise it builds
 * V1 and lets applyConnectionParameters set the timeout, the state-check mode, the ACK timeout and
 * the plain-transfer mode from the query. Every query read goes through getQueryValue, and each
 * getter falls back to a default when the URI is empty or its value cannot be used.
 */
#include "core/protocol/connection_parameters.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>

#include "core/errors/messages.hpp"
#include "core/protocol/protocol_v2.hpp"
#include "toolkit/io/uri_factory.hpp"
#include "toolkit/log/logging.hpp"

namespace quenor {

namespace {

// Milliseconds, used when the URI is empty or its timeout cannot be parsed.
constexpr uint64_t defaultTimeout = 15000;

// Decimal in the standard conversions' manner (leading white space, trailing
// characters ignored). A minus sign is refused: the conversion would wrap it
// into a huge budget.
bool parseMilliseconds(const std::string& text, uint64_t& value)
{
    const char* begin = text.c_str();
    const char* p = begin;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    if (*p == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(p, &end, 10);
    // Values above the largest int64_t are refused, so the casts to int64_t in
    // applyConnectionParameters stay non-negative.
    if (end == p || errno == ERANGE || parsed > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

std::unique_ptr<ostrel::IoLayer> createIoLayer(const std::string& uri) { return ostrel::IoLayer::createFromURI(uri); }

std::string getQueryValue(boost::urls::url_view uri, std::string_view key)
{
    // With an empty buffer every getter below receives an empty value and takes its default.
    if (uri.buffer().empty()) {
        return {};
    }
    // The factory's own reader, so both sides of a URI read its query alike.
    return ostrel::uri::getUriParam(uri, key);
}

uint64_t getTimeout(boost::urls::url_view uri)
{
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::getTimeout");
    if (uri.buffer().empty()) {
        return defaultTimeout;
    }
    uint64_t value = 0;
    // An absent or empty timeout also fails the parse; it takes the logged path below and returns
    // the default.
    if (parseMilliseconds(getQueryValue(uri, "timeout"), value)) {
        log->info("timeout: {}", value);
        return value;
    }
    const auto language = getMessagesLanguage();
    log->error("{}", Localizer::getCommonMessage(FmtMessage::BadTimeout, language, "???"));
    log->error("{}", Localizer::getCommonMessage(FmtMessage::UsingDefault, language, defaultTimeout));
    return defaultTimeout;
}

uint64_t getACKTimeout(boost::urls::url_view uri, uint64_t defaultMilliseconds)
{
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::getACKTimeout");
    if (uri.buffer().empty()) {
        return defaultMilliseconds;
    }
    const std::string text = getQueryValue(uri, "ack_timeout");
    if (text.empty()) {
        return defaultMilliseconds;
    }
    uint64_t value = 0;
    if (!parseMilliseconds(text, value)) {
        log->error("invalid ack_timeout value");
        return defaultMilliseconds;
    }
    log->info("ack_timeout: {}", value);
    return value;
}

CheckStateType getCheckStateType(boost::urls::url_view uri)
{
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::getCheckStateType");
    if (uri.buffer().empty()) {
        return CheckStateType::Auto;
    }
    const std::string mode = getQueryValue(uri, "enq_mode");
    // Only a first character of '1' enforces the mode, so "10" enforces it while "0", "true" or no
    // value leave it automatic.
    const bool enforced = !mode.empty() && mode[0] == '1';
    log->info("enq_mode: {}", enforced ? "enforced" : "auto");
    return enforced ? CheckStateType::Enforced : CheckStateType::Auto;
}

void applyConnectionParameters(ProtocolV1& protocol, boost::urls::url_view uri)
{
    // The timeout has to be set before the ACK timeout, because the ACK timeout's default is read
    // back from it, clamped at zero.
    protocol.setTimeout(static_cast<int64_t>(getTimeout(uri)));
    protocol.setCheckStateType(getCheckStateType(uri));
    protocol.setAckTimeout(
        static_cast<int64_t>(getACKTimeout(uri, static_cast<uint64_t>(protocol.timeout() < 0 ? 0 : protocol.timeout()))));
    const std::string plain = getQueryValue(uri, "plain_transfer");
    // "auto" leaves the mode to requestPlainTransfer(true); "force" or "on" fixes it on; any other
    // value, absent included, fixes it off.
    if (plain == "auto") {
        protocol.requestPlainTransfer(true);
    } else if (plain == "force" || plain == "on") {
        protocol.requestPlainTransfer(false);
        protocol.setPlainTransferMode(true);
    } else {
        protocol.requestPlainTransfer(false);
        protocol.setPlainTransferMode(false);
    }
}

std::unique_ptr<PrinterProtocol> getProtocolFromString(const std::string& text, std::unique_ptr<ostrel::IoLayer> io)
{
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::getProtocolFromString");
    const auto parsed = boost::urls::parse_uri(text);
    // Text that is not a URI still gets protocol V1, but without any query parameters applied.
    if (!parsed) {
        log->info("fallback to protocol v1");
        return std::make_unique<ProtocolV1>(std::move(io));
    }
    const boost::urls::url_view uri = *parsed;
    if (!getQueryValue(uri, "byte_timeout").empty()) {
        log->warn("byte_timeout deprecated, only timeout used");
    }
    if (getQueryValue(uri, "protocol") == "v2") {
        log->info("protocol v2");
        auto protocol = std::make_unique<ProtocolV2>(std::move(io));
        // Only the timeout applies to V2; the other query parameters are not read for it.
        protocol->setTimeout(static_cast<int64_t>(getTimeout(uri)));
        return protocol;
    }
    log->info("protocol v1");
    auto protocol = std::make_unique<ProtocolV1>(std::move(io));
    applyConnectionParameters(*protocol, uri);
    return protocol;
}

} // namespace quenor
