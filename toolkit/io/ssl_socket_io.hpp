#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "toolkit/io/io_layer.hpp"

namespace ostrel {

// The byte stream over TLS on TCP (client only). Connect, handshake and every
// transfer are bounded by the layer's timeout.
class SslSocketIO : public IoLayer {
public:
    SslSocketIO(const std::string& host, uint16_t port, const std::string& caPath, bool verify,
                const std::string& certificateHost);
    ~SslSocketIO() override;

    bool isPlainTransferSupported() const override;

    int64_t write_some(const void* data, std::size_t size) override;
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::string& caPath() const { return caPath_; }
    bool verify() const { return verify_; }
    const std::string& certificateHost() const { return certificateHost_; }

protected:
    bool open_impl() override;
    void close_impl() override;

private:
    static int sendBounded(void* self, const unsigned char* data, std::size_t size);
    static int receiveBounded(void* self, unsigned char* data, std::size_t size, uint32_t milliseconds);
    static void debugCallback(void* self, int level, const char* file, int line, const char* text);

    void initContexts();
    void freeContexts();
    bool fail(const char* format, int code);
    int64_t millisecondsLeft() const;

    bool connected_ = false;
    std::string host_;
    uint16_t port_;
    std::string caPath_;
    bool verify_;
    std::string certificateHost_;
    mbedtls_net_context net_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config config_;
    mbedtls_x509_crt caChain_;
    bool contextsReady_ = false;
    // End of the operation under way; sends wait no longer than this.
    std::chrono::steady_clock::time_point deadline_;
};

// The CA file a TLS URI without "ca_path" uses: none on Windows, the
// system's bundle on Android.
std::string windowsDefaultCaPath();
std::string androidDefaultCaPath();
std::string defaultCaPath();

} // namespace ostrel
