/*
 * Turns a connection URI into the matching IoLayer. The text is parsed with Boost.URL, the scheme
 * picks the layer, and query parameters, host and port fill in its settings. Missing or unreadable
 * settings fall back to defaults with a logged message. Empty text, "stub", an unparsable URI, a
 * tcpfd layer that stays closed and an unknown scheme all give a StubIoLayer. createPlatformLayer
 * is asked after serial and before the tcp and TLS schemes.
 */
#include "toolkit/io/uri_factory.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "toolkit/io/io_layer.hpp"
#include "toolkit/io/platform_layers.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/io/ssl_socket_io.hpp"
#include "toolkit/io/tcp_socket_io.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {

namespace {

// Used when the baudrate parameter is empty or cannot be read.
constexpr unsigned defaultBaudrate = 4800;
// Used for tcp and TLS URIs whose port is absent or bad, except https without a port, which gets
// 443.
constexpr uint16_t defaultPort = 7778;

// Leading decimal digits (after blanks and an optional '+'), as the standard
// unsigned conversions read them; false when there are none or the value
// exceeds `limit`.
bool readLeadingNumber(std::string_view text, uint64_t limit, uint64_t& value)
{
    std::size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    if (position < text.size() && text[position] == '+') {
        ++position;
    }
    const std::size_t first = position;
    uint64_t number = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[position] - '0');
        // Checked before multiplying so the number can never pass the limit. With limit 65535,
        // 6553 followed by 6 is refused because 6553 > (65535-6)/10 = 6552, while a following 5 is
        // accepted.
        if (number > (limit - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
        ++position;
    }
    // Text with no digit at all, such as "fast" or "+", fails. Text after the digits is ignored,
    // so "9600baud" reads as 9600.
    if (position == first) {
        return false;
    }
    value = number;
    return true;
}

unsigned getUriBaudrate(boost::urls::url_view uri, const std::shared_ptr<spdlog::logger>& log)
{
    const std::string text = uri::getUriParam(uri, "baudrate");
    if (text.empty()) {
        log->warn("Empty baudrate, using default: {} ", defaultBaudrate);
        return defaultBaudrate;
    }
    uint64_t value = 0;
    // Values above the unsigned maximum fall back to the default; 0 is accepted as it is.
    if (!readLeadingNumber(text, std::numeric_limits<unsigned>::max(), value)) {
        log->error("Empty/bad baudrate `{}`", text);
        log->warn("Using default `{}`", defaultBaudrate);
        return defaultBaudrate;
    }
    return static_cast<unsigned>(value);
}

// The target of a tcpfd URI as a socket handle of this platform. A number
// that does not fit the handle type is out of range like any other.
NativeSocketHandle socketHandleFromText(const std::string& text)
{
    // stoull throws on text without a leading number, and that exception leaves createFromURI.
    const unsigned long long value = std::stoull(text);
    // On POSIX the handle is int, so a value such as 2147483648 is refused here.
    if (value > static_cast<unsigned long long>(std::numeric_limits<NativeSocketHandle>::max())) {
        throw std::out_of_range("tcpfd: handle does not fit the native socket type");
    }
    return static_cast<NativeSocketHandle>(value);
}

// A key or value of the query, percent-decoded, '+' read as a blank.
std::string decodeQueryPart(std::string_view part)
{
    // A part with a malformed percent escape is returned as written, without decoding.
    const auto valid = boost::urls::make_pct_string_view(part);
    if (!valid) {
        return std::string(part);
    }
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    return valid->decode(options);
}

} // namespace

namespace uri {

std::string getUriParam(boost::urls::url_view uri, std::string_view key)
{
    // The query is split here rather than through Boost.URL's parameter view,
    // whose iterator (1.81) runs away on an empty query before a fragment
    // ("serial://COM1?#x").
    const std::string_view query = uri.encoded_query();
    std::size_t start = 0;
    // Using <= lets an empty query, or a trailing '&', still yield one empty parameter to compare.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view param = query.substr(start, end - start);
        const std::size_t equals = param.find('=');
        // Keys are compared after decoding, so an encoded key matches its plain form. The first
        // match wins: "a=1&a=2" gives "1". A key without '=' gives an empty value.
        if (decodeQueryPart(param.substr(0, equals)) == key) {
            return equals == std::string_view::npos ? std::string() : decodeQueryPart(param.substr(equals + 1));
        }
        start = end + 1;
    }
    return {};
}

boost::system::result<boost::urls::url_view> parseConnectionUri(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (parsed && parsed->has_authority()) {
        const auto path = parsed->encoded_path();
        // A URI with an authority whose path does not start with '/' is refused, reported as
        // leftover text.
        if (!path.empty() && path.front() != '/') {
            return boost::urls::grammar::error::leftover;
        }
    }
    return parsed;
}

std::string getUriTarget(boost::urls::url_view uri)
{
    if (uri.has_authority() && !uri.encoded_host().empty()) {
        return uri.host_address();
    }
    return uri.path();
}

std::pair<std::string, uint16_t> getUriHostPort(boost::urls::url_view uri)
{
    auto& log = OSTREL_FUNCTION_LOGGER("`anonymous-namespace'::getUriHostPort");
    std::string host = uri.host_address();
    if (uri.has_port()) {
        uint64_t value = 0;
        const auto text = uri.port();
        // An empty or non-numeric port, or one above 65535, falls through to the default of 7778,
        // as does a missing port on any scheme but https.
        if (!text.empty() && readLeadingNumber(text, 65535, value) && value <= 65535) {
            return {host, static_cast<uint16_t>(value)};
        }
    } else if (uri.scheme() == "https") {
        return {host, 443};
    }
    log->error("Empty/bad port value. Using default `{}`", defaultPort);
    return {host, defaultPort};
}

StopBits getUriStopBits(boost::urls::url_view uri, const std::shared_ptr<spdlog::logger>& log)
{
    const std::string value = getUriParam(uri, "stopbits");
    // An absent parameter means one stop bit; only the exact spellings listed are accepted.
    if (value.empty() || value == "1" || value == "one") {
        return OneStop;
    }
    if (value == "2" || value == "two") {
        return TwoStop;
    }
    if (value == "1.5" || value == "one-half") {
        return OneAndHalfStop;
    }
    log->error("Bad stopbits `{}`", value);
    log->error("Using default `{}`", "one");
    return OneStop;
}

Parity getUriParity(boost::urls::url_view uri, const std::shared_ptr<spdlog::logger>& log)
{
    const std::string value = getUriParam(uri, "parity");
    if (value.empty() || value == "none") {
        return NoParity;
    }
    if (value == "even") {
        return EvenParity;
    }
    if (value == "odd") {
        return OddParity;
    }
    if (value == "space") {
        return SpaceParity;
    }
    if (value == "mark") {
        return MarkParity;
    }
    log->error("Bad parity `{}`", value);
    log->error("Using default `{}`", "none");
    return NoParity;
}

} // namespace uri

std::unique_ptr<IoLayer> IoLayer::createFromURI(const std::string& text)
{
    auto& log = OSTREL_FUNCTION_LOGGER("ostrel::IoLayer::createFromURI");
    // Empty text and "stub" choose the stub quietly, without logging an error.
    if (text.empty() || text == "stub") {
        return std::make_unique<StubIoLayer>();
    }
    const auto parsed = uri::parseConnectionUri(text);
    if (!parsed) {
        log->error("io_url looks bad: {}", text);
        return std::make_unique<StubIoLayer>();
    }
    const boost::urls::url_view uri = *parsed;
    log->debug("io_url looks good: {}", text);
    const std::string target = uri::getUriTarget(uri);
    const auto scheme = uri.scheme();

    // Serial always uses 8 data bits and no flow control; it is decided before the platform hook
    // sees the scheme.
    if (scheme == "serial") {
        const unsigned baudrate = getUriBaudrate(uri, log);
        const StopBits stopBits = uri::getUriStopBits(uri, log);
        const Parity parity = uri::getUriParity(uri, log);
        return std::make_unique<SerialIO>(target, baudrate, 8, stopBits, parity, NoFlowControl);
    }
    // A null result means the platform has no layer for this scheme, so the shared schemes are
    // tried next.
    if (auto layer = createPlatformLayer(scheme, uri, log)) {
        return layer;
    }
    if (scheme == "tcp") {
        const auto [host, port] = uri::getUriHostPort(uri);
        return std::make_unique<TcpSocketIO>(host, port);
    }
    if (scheme == "ssl" || scheme == "tls" || scheme == "https") {
        const auto [host, port] = uri::getUriHostPort(uri);
        const std::string verification = uri::getUriParam(uri, "verification");
        // Verification stays on unless the value is exactly "skip" or "ignore"; an absent
        // parameter verifies.
        const bool verify = verification != "skip" && verification != "ignore";
        std::string caPath = uri::getUriParam(uri, "ca_path");
        if (caPath.empty()) {
            caPath = defaultCaPath();
        }
        // cn_host is passed even when it is empty.
        return std::make_unique<SslSocketIO>(host, port, caPath, verify, uri::getUriParam(uri, "cn_host"));
    }
    if (scheme == "tcpfd") {
        // A target that is not a number or does not fit the handle type throws from here rather
        // than giving a stub.
        auto layer = std::make_unique<TcpSocketIO>(socketHandleFromText(target));
        if (!layer->isOpen()) {
            // The layer said why; a closed one would later try to connect to
            // an empty host name.
            return std::make_unique<StubIoLayer>();
        }
        return layer;
    }
    // Any scheme not matched above, including https-like spellings not listed, ends here with a
    // stub.
    log->error("invalid uri scheme: {}, returning stub iolayer", scheme);
    return std::make_unique<StubIoLayer>();
}

} // namespace ostrel
