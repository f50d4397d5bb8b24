/*
 * TLS client stream over TCP built on mbed TLS. open_impl sets up fresh contexts, seeds the random
 * generator, loads the CA file, connects, configures and handshakes under one deadline, then
 * accepts or rejects the peer certificate according to verify_. read_some and write_some each
 * bound one transfer by the layer's timeout. sendBounded and receiveBounded are the socket
 * callbacks mbed TLS calls, waiting for readiness against deadline_ or the configured read
 * timeout. The contexts live between initContexts and freeContexts, and contextsReady_ keeps the
 * freeing from running twice across close, failure and destruction.
 */
#include "toolkit/io/ssl_socket_io.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <mbedtls/error.h>

#include "toolkit/io/tls_library.hpp"
#include "toolkit/io/tls_net.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed personalisation of the random generator, the same for every connection.
constexpr unsigned char personalisation[] = "ostrel_client";
// The length handed to the seed leaves out the terminating null that the array also holds.
static_assert(sizeof(personalisation) - 1 == 13);

std::string mbedtlsErrorText(int code)
{
    // The lookup gives null for codes with no high-level part, and the log then shows an empty
    // reason.
    const char* text = mbedtls_high_level_strerr(code);
    return text ? text : "";
}

} // namespace

std::string windowsDefaultCaPath()
{
    // No path: open_impl then loads no CA file and, with verification on, refuses to connect.
    return "";
}

std::string androidDefaultCaPath()
{
    return "/etc/ssl/cert.pem";
}

// Both flags given to the base come from the trafficDump log flag, one true exactly when the other
// is false.
SslSocketIO::SslSocketIO(const std::string& host, uint16_t port, const std::string& caPath, bool verify,
                         const std::string& certificateHost)
    : IoLayer(getLogger(fmt::format("SslSocketIO_{}", static_cast<const void*>(this))),
              (logFlags() & log_flag::trafficDump) == 0, (logFlags() & log_flag::trafficDump) != 0),
      host_(host),
      port_(port),
      caPath_(caPath),
      verify_(verify),
      certificateHost_(certificateHost)
{
}

SslSocketIO::~SslSocketIO()
{
    // freeContexts returns at once if the close already freed the contexts, so they are never
    // freed twice.
    close();
    freeContexts();
}

bool SslSocketIO::isPlainTransferSupported() const
{
    return true;
}

void SslSocketIO::initContexts()
{
    // All contexts are initialised together, so freeContexts may free every one of them however
    // far open_impl got.
    mbedtls_net_init(&net_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_x509_crt_init(&caChain_);
    contextsReady_ = true;
}

void SslSocketIO::freeContexts()
{
    // This guard makes repeated calls harmless, since close, the failure paths and the destructor
    // may each call here.
    if (!contextsReady_) {
        return;
    }
    mbedtls_net_free(&net_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    contextsReady_ = false;
}

int64_t SslSocketIO::millisecondsLeft() const
{
    // The result goes negative once the deadline has passed, and callers treat zero or less as out
    // of time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
}

bool SslSocketIO::open_impl()
{
    if (connected_) {
        logger()->warn("already connected!?");
        return true;
    }
    // Verification needs a CA chain, so without a path only an unverified connection can go ahead.
    if (caPath_.empty() && verify_) {
        logger()->error("empty/invalid ca_cert path");
        return false;
    }
    // Connect and handshake share one deadline: a peer that accepts and then
    // says nothing must not hold the caller longer than the timeout.
    deadline_ = Clock::now() + std::chrono::milliseconds(boundedWait(timeout()));
    // Contexts left from an earlier connection are released, so each open starts from freshly
    // initialised state.
    freeContexts();
    initContexts();
    // Each failure below frees the contexts, which also closes the socket once net_.fd is set.
    auto failed = [this] {
        freeContexts();
        return false;
    };

    int result = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, personalisation,
                                       sizeof(personalisation) - 1);
    if (result != 0) {
        logger()->error("mbedtls_ctr_drbg_seed failed: {}", mbedtlsErrorText(result));
        return failed();
    }
    if (!caPath_.empty()) {
        result = mbedtls_x509_crt_parse_file(&caChain_, caPath_.c_str());
        // Negative results are errors. A positive one counts certificates that could not be parsed
        // while the rest loaded, and is let through.
        if (result < 0) {
            logger()->error("mbedtls_x509_crt_parse failed: {}", mbedtlsErrorText(result));
            // Without verification the chain is never consulted; a missing
            // default bundle must not stop a connection made with skip.
            if (verify_) {
                return failed();
            }
        }
    }

    logger()->debug("Connecting to ssl://{}:{}...", host_, port_);
    // Pending standard output is flushed before the connect, which may take long.
    std::fflush(stdout);
    int fd = -1;
    // The connect gets only what remains of the shared deadline, in milliseconds.
    result = tlsnet::connectBounded(host_, port_, millisecondsLeft(), fd);
    if (result != 0) {
        logger()->error("mbedtls_net_connect failed {}", mbedtlsErrorText(result));
        return failed();
    }
    // Handing the descriptor to net_ puts it under mbedtls_net_free, which closes it when the
    // contexts are freed.
    net_.fd = fd;

    result = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        logger()->error("mbedtls_ssl_config_defaults failed {}", mbedtlsErrorText(result));
        return failed();
    }
    tlslib::requireTls12OrNewer(config_);
    // Optional mode lets the handshake finish even when the chain does not verify. The decision is
    // then made below from verify_, with the reason logged.
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_ca_chain(&config_, &caChain_, nullptr);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_dbg(&config_, &SslSocketIO::debugCallback, this);

    result = mbedtls_ssl_setup(&ssl_, &config_);
    if (result != 0) {
        logger()->error("mbedtls_ssl_setup failed {}", mbedtlsErrorText(result));
        return failed();
    }
    // The name checked against the certificate and sent to the server is certificateHost_ when
    // given, otherwise the host connected to.
    result = mbedtls_ssl_set_hostname(&ssl_, certificateHost_.empty() ? host_.c_str() : certificateHost_.c_str());
    if (result != 0) {
        logger()->error("mbedtls_ssl_set_hostname failed {}", mbedtlsErrorText(result));
        return failed();
    }

    // No plain receive callback is given, so mbed TLS always uses receiveBounded, which gets the
    // read timeout configured for each step.
    mbedtls_ssl_set_bio(&ssl_, this, &SslSocketIO::sendBounded, nullptr, &SslSocketIO::receiveBounded);
    for (;;) {
        // Each pass re-arms the read timeout with what is left: after 1.5 s of a 4 s budget a pass
        // may wait 2.5 s. Larger values are capped at UINT32_MAX.
        const int64_t left = millisecondsLeft();
        if (left <= 0) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        mbedtls_ssl_conf_read_timeout(&config_, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
        result = mbedtls_ssl_handshake(&ssl_);
        // Only the want-read and want-write results loop; success or any other error ends the
        // handshake.
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) {
            break;
        }
    }
    if (result != 0) {
        logger()->error("mbedtls_ssl_handshake failed {}", mbedtlsErrorText(result));
        return failed();
    }

    // Nonzero flags give the reasons verification failed; in optional mode they do not stop the
    // handshake by themselves.
    const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
    if (flags != 0) {
        if (verify_) {
            char description[512] = {};
            mbedtls_x509_crt_verify_info(description, sizeof(description), "", flags);
            std::string text(description);
            // The description is line-based; its trailing newlines and spaces are trimmed so it
            // fits a single log line.
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
                text.pop_back();
            }
            logger()->error("unable to verify peer cert: {}", text);
            return failed();
        }
        logger()->warn("unable to verify peer cert failed, verification=skip, continue anyway");
    }
    logger()->debug("ssl handshake done!");
    // Which version the peer and this build agreed on is the first question
    // when a server is reached with one library build and not with another.
    logger()->info("negotiated {}", mbedtls_ssl_get_version(&ssl_));
    // Set last, so read_some and write_some refuse to transfer until the handshake and the
    // certificate check have passed.
    connected_ = true;
    return true;
}

void SslSocketIO::close_impl()
{
    // Freeing the contexts also closes the socket.
    freeContexts();
    connected_ = false;
}

int64_t SslSocketIO::read_some(void* data, std::size_t size)
{
    // The loops of the base reach here without the open check of `read`.
    if (!connected_) {
        logger()->warn("read() called, but IO closed");
        return -1;
    }
    // A zero-length request returns 0 without touching the session.
    if (size == 0) {
        return 0;
    }
    // left is the layer's full timeout in milliseconds, not time remaining from an earlier step.
    const int64_t left = timeout();
    if (left <= 0) {
        logger()->error("timeout...");
        return -1;
    }
    // deadline_ bounds any send mbed TLS makes while reading; the receive side uses the read
    // timeout set next.
    deadline_ = Clock::now() + std::chrono::milliseconds(boundedWait(left));
    mbedtls_ssl_conf_read_timeout(&config_, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
    const int result = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(data), size);
    // Nothing can be returned yet; the session stays open and the caller may try again.
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return -1;
    }
    // The peer ended the session in order. An alert goes back and the layer is closed, so later
    // calls fail at the connected_ check.
    if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        logger()->error("peer closing connection...");
        mbedtls_ssl_close_notify(&ssl_);
        close();
        return -1;
    }
    if (result < 0) {
        logger()->error("mbedtls_ssl_read failed {}", mbedtlsErrorText(result));
        return -1;
    }
    // Zero from mbedtls_ssl_read means the connection ended without an alert; the layer is closed
    // the same way.
    if (result == 0) {
        logger()->error("peer closed connection");
        close();
        return -1;
    }
    return result;
}

int64_t SslSocketIO::write_some(const void* data, std::size_t size)
{
    if (!connected_) {
        logger()->warn("write() called, but IO closed");
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    // sendBounded waits against this deadline, so the whole write, retries included, fits in one
    // timeout.
    deadline_ = Clock::now() + std::chrono::milliseconds(boundedWait(timeout()));
    int result = 0;
    // The write is retried while the library wants more I/O and time is left; sendBounded itself
    // returns a timeout error once the deadline passes.
    do {
        result = mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(data), size);
    } while ((result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) && millisecondsLeft() > 0);
    // A positive result may be less than size; the caller gets the count actually accepted.
    if (result > 0) {
        return result;
    }
    // Running out of time while I/O is still wanted is reported as a timeout.
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) {
        result = MBEDTLS_ERR_SSL_TIMEOUT;
    }
    logger()->error("mbedtls_ssl_write failed {}", mbedtlsErrorText(result));
    if (result == MBEDTLS_ERR_SSL_TIMEOUT) {
        // Part of a record may be on the wire: the stream cannot carry on.
        close();
    }
    return -1;
}

int SslSocketIO::sendBounded(void* self, const unsigned char* data, std::size_t size)
{
    auto* layer = static_cast<SslSocketIO*>(self);
    // waitSocket yields 0 on timeout and a negative value on error, and the wait is what remains
    // of deadline_.
    const int ready = tlsnet::waitSocket(layer->net_.fd, true, layer->millisecondsLeft());
    if (ready == 0) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (ready < 0) {
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    return tlsnet::sendSocket(layer->net_.fd, data, size);
}

int SslSocketIO::receiveBounded(void* self, unsigned char* data, std::size_t size, uint32_t milliseconds)
{
    auto* layer = static_cast<SslSocketIO*>(self);
    // The wait comes from mbed TLS: the read timeout set before each handshake step or read.
    const int ready = tlsnet::waitSocket(layer->net_.fd, false, milliseconds);
    if (ready == 0) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (ready < 0) {
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    // Once the socket is readable, the plain receive returns the bytes or mbed TLS's error code.
    return mbedtls_net_recv(&layer->net_, data, size);
}

void SslSocketIO::debugCallback(void* self, int level, const char* file, int line, const char* text)
{
    // Library debug output goes to this layer's logger with its level, source location and text.
    static_cast<SslSocketIO*>(self)->logger()->debug("mbedtls {} {}:{}: {}", level, file, line, text);
}

} // namespace ostrel
