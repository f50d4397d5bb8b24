// The TLS byte stream against a real TLS server: mbedtls on a test thread,
// listening on 127.0.0.1, with certificates of a throw-away test CA
// (tls/ca.pem issued tls/server.pem for "localhost"; tls/other_ca.pem issued
// nothing we use).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <spdlog/sinks/base_sink.h>

#include "tests/toolkit/io_streams/local_peer.hpp"
#include "tests/toolkit/io_streams/log_records.hpp"
#include "tests/toolkit/io_streams/tls_server_library.hpp"
#include "toolkit/io/ssl_socket_io.hpp"

using namespace iotest;
using ostrel::SslSocketIO;

namespace {

const std::string fixtures = IO_TLS_FIXTURES;

enum class Mode {
    Echo,        // handshake, then send back whatever arrives
    CloseNotify, // handshake, then the close notification
    Silent,      // handshake, then neither read nor write
    Stall,       // accept the TCP connection and never answer
    Tls11Only,   // offer nothing newer than TLS 1.1
};

// A TLS server for `connections` connections in turn; every wait is bounded
// and the destructor stops it.
class TlsPeer {
public:
    explicit TlsPeer(Mode mode, int connections = 1)
        : mode_(mode), connections_(connections), listener_(AF_INET, 16, mode == Mode::Silent ? 4096 : 0)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~TlsPeer()
    {
        stop_ = true;
        thread_.join();
    }

    uint16_t port() const { return listener_.port(); }

private:
    bool stopped() const { return stop_.load() || Clock::now() > giveUp_; }

    void run()
    {
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_x509_crt certificate;
        mbedtls_pk_context key;
        mbedtls_ssl_config config;
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&certificate);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&config);
        const bool ready =
            mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_x509_crt_parse_file(&certificate, (fixtures + "/server.pem").c_str()) == 0 &&
            parseKeyFile(key, (fixtures + "/server.key").c_str(), drbg) == 0 &&
            mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
            mbedtls_ssl_conf_own_cert(&config, &certificate, &key) == 0;
        EXPECT_TRUE(ready) << "test server set-up";
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_read_timeout(&config, 50);
        if (mode_ == Mode::Tls11Only) {
            offerOnlyTls11(config);
        }
        for (int served = 0; ready && served < connections_ && !stopped(); ++served) {
            SocketHandle fd = noSocket;
            while (fd == noSocket && !stopped()) {
                fd = listener_.accept(50);
            }
            if (fd == noSocket) {
                break;
            }
            serve(config, fd);
        }
        mbedtls_ssl_config_free(&config);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&certificate);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }

    void serve(mbedtls_ssl_config& config, SocketHandle fd)
    {
        mbedtls_net_context net;
        mbedtls_net_init(&net);
        // mbedtls keeps Windows sockets in an int as well.
        net.fd = static_cast<int>(fd);
        if (mode_ == Mode::Stall) {
            while (!stopped()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            mbedtls_net_free(&net);
            return;
        }
        mbedtls_ssl_context ssl;
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_setup(&ssl, &config);
        mbedtls_ssl_set_bio(&ssl, &net, &TlsPeer::send, nullptr, mbedtls_net_recv_timeout);
        int result = 0;
        do {
            result = mbedtls_ssl_handshake(&ssl);
        } while ((result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE ||
                  result == MBEDTLS_ERR_SSL_TIMEOUT) &&
                 !stopped());
        if (result == 0) {
            switch (mode_) {
            case Mode::Echo: echo(ssl); break;
            case Mode::CloseNotify: mbedtls_ssl_close_notify(&ssl); break;
            default:
                while (!stopped()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            }
        }
        mbedtls_ssl_free(&ssl);
        mbedtls_net_free(&net);
    }

    // The server's own sends must not raise SIGPIPE either, or a crash of the
    // test process could hide one of the client.
    static int send(void* context, const unsigned char* data, std::size_t size)
    {
        const long sent = sendSome(static_cast<SocketHandle>(static_cast<mbedtls_net_context*>(context)->fd), data, size);
        return sent >= 0 ? static_cast<int>(sent) : MBEDTLS_ERR_NET_SEND_FAILED;
    }

    void echo(mbedtls_ssl_context& ssl)
    {
        unsigned char buffer[4096];
        while (!stopped()) {
            const int n = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer));
            if (n == MBEDTLS_ERR_SSL_TIMEOUT || n == MBEDTLS_ERR_SSL_WANT_READ) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            int sent = 0;
            while (sent < n) {
                const int w = mbedtls_ssl_write(&ssl, buffer + sent, static_cast<std::size_t>(n - sent));
                if (w <= 0) {
                    return;
                }
                sent += w;
            }
        }
    }

    Mode mode_;
    int connections_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    const Clock::time_point giveUp_ = Clock::now() + std::chrono::seconds(30);
    std::thread thread_;
};

std::unique_ptr<ostrel::IoLayer> tlsFromUri(const TlsPeer& peer, const std::string& host, const std::string& query)
{
    auto layer = ostrel::IoLayer::createFromURI("tls://" + host + ":" + std::to_string(peer.port()) + query);
    layer->setTimeout(3000);
    return layer;
}

bool echoes(ostrel::IoLayer& layer, const std::string& text)
{
    if (layer.write(text.data(), text.size()) != static_cast<int64_t>(text.size())) {
        return false;
    }
    std::string back(text.size(), '\0');
    std::size_t received = 0;
    return layer.read_all(back.data(), back.size(), received) && back == text;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override { LogRecords::instance().clear(); }
    LogRecords& log() { return LogRecords::instance(); }
};

TEST_F(Tls, VerifiedWithTheRightCa)
{
    TlsPeer peer(Mode::Echo);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_NE(dynamic_cast<SslSocketIO*>(layer.get()), nullptr);
    EXPECT_TRUE(layer->isPlainTransferSupported());
    ASSERT_TRUE(layer->open());
    EXPECT_TRUE(log().has("ssl handshake done!", debug));
    // Both ends are this build's mbedtls: they agree on the newest it has.
#if defined(MBEDTLS_SSL_PROTO_TLS1_3)
    EXPECT_TRUE(log().has("negotiated TLSv1.3", info));
#else
    EXPECT_TRUE(log().has("negotiated TLSv1.2", info));
#endif
    EXPECT_TRUE(log().texts(warn).empty());
    EXPECT_TRUE(echoes(*layer, "ping over tls"));
    const std::string text(100000, 'x');
    std::size_t written = 0;
    EXPECT_TRUE(layer->write_all(text.data(), text.size(), written));
    std::string back(text.size(), '\0');
    std::size_t received = 0;
    EXPECT_TRUE(layer->read_all(back.data(), back.size(), received));
    EXPECT_EQ(back, text);
}

TEST_F(Tls, WrongCaRefused)
{
    TlsPeer peer(Mode::Echo);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/other_ca.pem");
    EXPECT_FALSE(layer->open());
    EXPECT_TRUE(log().hasPrefix("unable to verify peer cert: ", error));
    EXPECT_TRUE(log().has("open() false", warn));
    EXPECT_FALSE(layer->isOpen());
}

// The certificate names localhost: reached by address it fails unless the
// certificate host name says localhost.
TEST_F(Tls, CertificateHostName)
{
    {
        TlsPeer peer(Mode::Echo);
        auto layer = tlsFromUri(peer, "127.0.0.1", "?ca_path=" + fixtures + "/ca.pem");
        EXPECT_FALSE(layer->open());
        EXPECT_TRUE(log().hasPrefix("unable to verify peer cert: ", error));
    }
    {
        log().clear();
        TlsPeer peer(Mode::Echo);
        auto layer = tlsFromUri(peer, "127.0.0.1", "?ca_path=" + fixtures + "/ca.pem&cn_host=localhost");
        ASSERT_TRUE(layer->open());
        EXPECT_TRUE(echoes(*layer, "by address"));
    }
    {
        log().clear();
        TlsPeer peer(Mode::Echo);
        auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem&cn_host=other.example");
        EXPECT_FALSE(layer->open());
        EXPECT_TRUE(log().hasPrefix("unable to verify peer cert: ", error));
    }
}

// Skipping verification connects to anyone, and says so on every connection.
TEST_F(Tls, VerificationSkipWarnsOnEveryConnection)
{
    TlsPeer peer(Mode::Echo, 3);
    const std::string warning = "unable to verify peer cert failed, verification=skip, continue anyway";
    for (const char* query : {"?verification=skip", "?verification=ignore&ca_path=" IO_TLS_FIXTURES "/other_ca.pem"}) {
        auto layer = tlsFromUri(peer, "127.0.0.1", query);
        auto* tls = dynamic_cast<SslSocketIO*>(layer.get());
        ASSERT_NE(tls, nullptr);
        EXPECT_FALSE(tls->verify());
        ASSERT_TRUE(layer->open()) << query;
        EXPECT_TRUE(echoes(*layer, query));
    }
    EXPECT_EQ(log().count(warning, warn), 2u);

    // The same layer again after a close: a new connection, a new warning.
    auto layer = tlsFromUri(peer, "127.0.0.1", "?verification=skip");
    log().clear();
    ASSERT_TRUE(layer->open());
    EXPECT_EQ(log().count(warning, warn), 1u);
}

TEST_F(Tls, OpenCloseOpenMakesANewConnection)
{
    TlsPeer peer(Mode::Echo, 2);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    EXPECT_TRUE(echoes(*layer, "first"));
    layer->close();
    EXPECT_FALSE(layer->isOpen());
    ASSERT_TRUE(layer->open());
    EXPECT_EQ(log().count("ssl handshake done!", debug), 2u);
    EXPECT_TRUE(echoes(*layer, "second"));
}

TEST_F(Tls, VerificationWithoutCaPathRefusedBeforeConnecting)
{
    Listener listener;
    SslSocketIO layer("127.0.0.1", listener.port(), "", true, "");
    EXPECT_FALSE(layer.open());
    EXPECT_TRUE(log().has("empty/invalid ca_cert path", error));
    EXPECT_EQ(listener.accept(100), noSocket);
}

TEST_F(Tls, UnreadableCaFileFailsVerifiedOpen)
{
    Listener listener;
    SslSocketIO layer("127.0.0.1", listener.port(), fixtures + "/missing.pem", true, "");
    EXPECT_FALSE(layer.open());
    EXPECT_TRUE(log().hasPrefix("mbedtls_x509_crt_parse failed: ", error));
    EXPECT_EQ(listener.accept(100), noSocket);
}

TEST_F(Tls, RefusedConnect)
{
    uint16_t port = 0;
    {
        Listener closed;
        port = closed.port();
    }
    SslSocketIO layer("127.0.0.1", port, fixtures + "/ca.pem", true, "");
    layer.setTimeout(5000);
    EXPECT_FALSE(withinSeconds(5, [&] { return layer.open(); }));
    EXPECT_TRUE(log().hasPrefix("mbedtls_net_connect failed", error));
}

TEST_F(Tls, PeerCloseNotifyClosesTheLayer)
{
    TlsPeer peer(Mode::CloseNotify);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    char byte = 0;
    EXPECT_EQ(layer->read(&byte, 1), -1);
    EXPECT_TRUE(log().has("peer closing connection...", error));
    EXPECT_FALSE(layer->isOpen());
    EXPECT_EQ(layer->read(&byte, 1), -1);
    EXPECT_TRUE(log().has("read() called, but IO closed", warn));
}

// Reads time out with -1 and leave the layer open; a timeout of 0 reads nothing.
TEST_F(Tls, ReadTimeout)
{
    TlsPeer peer(Mode::Silent);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    layer->setTimeout(200);
    char buffer[8];
    EXPECT_EQ(withinSeconds(5, [&] { return layer->read(buffer, sizeof(buffer)); }), -1);
    EXPECT_TRUE(log().has("mbedtls_ssl_read failed SSL - The operation timed out", error));
    EXPECT_TRUE(layer->isOpen());

    layer->setTimeout(0);
    log().clear();
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(log().has("timeout...", error));
    EXPECT_TRUE(layer->isOpen());
}

// A peer that accepts TCP and then says nothing must not hold open past the timeout.
TEST_F(Tls, StalledHandshakeBoundedByTimeout)
{
    TlsPeer peer(Mode::Stall);
    auto layer = tlsFromUri(peer, "127.0.0.1", "?verification=skip");
    layer->setTimeout(300);
    const auto start = Clock::now();
    EXPECT_FALSE(withinSeconds(5, [&] { return layer->open(); }));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_TRUE(log().has("mbedtls_ssl_handshake failed SSL - The operation timed out", error));
}

// A peer that stops reading: writing everything ends at the deadline and
// reports what went out.
TEST_F(Tls, WritesBoundedByTimeout)
{
    TlsPeer peer(Mode::Silent);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    layer->setTimeout(300);
    const Bytes data = pattern(64 << 20);

    // The loop as a whole ends at its time limit, whichever of its own limit
    // and a single write's comes first.
    std::size_t written = 0;
    EXPECT_FALSE(withinSeconds(10, [&] { return layer->write_all(data.data(), data.size(), written); }));
    EXPECT_LT(written, data.size());
}

// Single writes into a peer that never reads: once its buffers are full one
// of them times out, which ends the connection (part of a record may be out).
TEST_F(Tls, AWriteThatTimesOutClosesTheLayer)
{
    // More than the peer's 4 KiB window and the largest send buffer can take;
    // made before the peer starts, whose time is bounded (slow under an
    // emulator).
    const Bytes data = pattern(16 << 20);
    TlsPeer peer(Mode::Silent);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    layer->setTimeout(300);
    int64_t result = 0;
    std::size_t offset = 0;
    // The loop ends with the data at the latest; how long it takes is the
    // machine's speed (each record is encrypted), so only each write is
    // bounded: by its own timeout and the encryption of one record, which
    // takes milliseconds even under an emulator.
    std::chrono::steady_clock::duration slowest{};
    while (offset < data.size()) {
        const auto start = std::chrono::steady_clock::now();
        result = layer->write(data.data() + offset, 16384);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        if (result <= 0) {
            break;
        }
        offset += static_cast<std::size_t>(result);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(300) + std::chrono::seconds(5)) << "a write ran past its timeout";
    EXPECT_LT(offset, data.size()) << "the peer's buffers never filled";
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log().has("mbedtls_ssl_write failed SSL - The operation timed out", error));
    EXPECT_FALSE(layer->isOpen());
}

// Writing to a peer that has gone fails the write; it never raises SIGPIPE,
// which would end the host process.
TEST_F(Tls, WriteToAPeerThatLeftFailsQuietly)
{
    TlsPeer peer(Mode::CloseNotify);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    ASSERT_TRUE(layer->open());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Bytes data = pattern(4096);
    int64_t result = 0;
    for (int attempt = 0; attempt < 20 && result >= 0; ++attempt) {
        result = layer->write(data.data(), data.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log().hasPrefix("mbedtls_ssl_write failed", error));
}

TEST_F(Tls, NothingOlderThanTls12)
{
    if (!serverCanOfferTls11) {
        GTEST_SKIP() << "this mbedtls serves nothing older than TLS 1.2; the OpenSSL server test covers it";
    }
    TlsPeer peer(Mode::Tls11Only);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    EXPECT_FALSE(layer->open());
    EXPECT_TRUE(log().hasPrefix("mbedtls_ssl_handshake failed", error));
}

// A timeout of any size is a wait, not a deadline in the past: connect,
// handshake, writes and reads still wait for the peer.
TEST_F(Tls, HugeTimeoutStillWaits)
{
    TlsPeer peer(Mode::Echo);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    layer->setTimeout(std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(withinSeconds(10, [&] { return layer->open(); }));
    EXPECT_TRUE(withinSeconds(10, [&] { return echoes(*layer, "a year of patience"); }));
}

// The transport's own operations answer -1 on a layer that has no connection
// (never opened, or closed and its contexts freed) instead of touching them.
TEST_F(Tls, TransfersWithoutAConnectionTouchNothing)
{
    TlsPeer peer(Mode::Echo);
    SslSocketIO layer("localhost", peer.port(), fixtures + "/ca.pem", true, "");
    layer.setTimeout(3000);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    for (int round = 0; round < 2; ++round) {
        log().clear();
        EXPECT_EQ(layer.read_some(buffer, sizeof(buffer)), -1);
        EXPECT_EQ(layer.write_some(buffer, sizeof(buffer)), -1);
        std::size_t count = 99;
        EXPECT_FALSE(layer.read_all(buffer, sizeof(buffer), count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(log().count("read() called, but IO closed", warn), 2u);
        EXPECT_EQ(log().count("write() called, but IO closed", warn), 1u);
        if (round == 0) {
            ASSERT_TRUE(layer.open());
            EXPECT_TRUE(echoes(layer, "open between"));
            layer.close();
        }
    }
}

// Collects the lines of one layer's logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

// The dump of the plaintext masks what the caller marked secret, and never
// merges: one line per transfer.
TEST_F(Tls, DumpMasksSecretBytes)
{
    TlsPeer peer(Mode::Echo);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    auto sink = std::make_shared<CaptureSink>();
    layer->logger()->sinks().push_back(sink);
    ASSERT_TRUE(layer->open());
    const uint8_t frame[] = {0x02, 0x1E, 0x31, 0x32, 0x33, 0x34, 0x05};
    layer->markSecret({{2, 4}});
    ASSERT_EQ(layer->write(frame, sizeof(frame)), 7);
    uint8_t back[7];
    std::size_t received = 0;
    ASSERT_TRUE(layer->read_all(back, sizeof(back), received));
    std::vector<std::string> dump;
    for (const auto& line : sink->lines) {
        if (line.starts_with("-> ") || line.starts_with("<- ")) {
            dump.push_back(line);
        }
    }
    ASSERT_FALSE(dump.empty());
    EXPECT_TRUE(dump.front().starts_with("-> 02 1E")) << dump.front();
    EXPECT_EQ(dump.front().find("31 32 33 34"), std::string::npos) << dump.front();
    EXPECT_NE(dump.front().find("**"), std::string::npos) << dump.front();
}

// A read that brings fewer bytes than asked is written at once: the TLS dump
// keeps one line per transfer even where the log flags let other layers merge.
TEST_F(Tls, DumpWritesEveryTransferOnItsOwnLine)
{
    TlsPeer peer(Mode::Echo);
    auto layer = tlsFromUri(peer, "localhost", "?ca_path=" + fixtures + "/ca.pem");
    auto sink = std::make_shared<CaptureSink>();
    layer->logger()->sinks().push_back(sink);
    ASSERT_TRUE(layer->open());
    const uint8_t ping[] = {0x0A, 0x0B, 0x0C};
    ASSERT_EQ(layer->write(ping, sizeof(ping)), 3);
    uint8_t back[16];
    int64_t got = 0;
    for (int attempt = 0; attempt < 5 && got == 0; ++attempt) {
        got = layer->read(back, sizeof(back));
    }
    ASSERT_EQ(got, 3);
    std::vector<std::string> dump;
    for (const auto& line : sink->lines) {
        if (line.starts_with("-> ") || line.starts_with("<- ")) {
            dump.push_back(line);
        }
    }
    EXPECT_EQ(dump, (std::vector<std::string>{"-> 0A 0B 0C", "<- 0A 0B 0C"}));
}

TEST(TlsDefaults, CaPathOfEachPlatform)
{
    EXPECT_EQ(ostrel::windowsDefaultCaPath(), "");
    EXPECT_EQ(ostrel::androidDefaultCaPath(), "/etc/ssl/cert.pem");
#if defined(QUENOR_WINDOWS)
    EXPECT_EQ(ostrel::defaultCaPath(), ostrel::windowsDefaultCaPath());
#else
    EXPECT_EQ(ostrel::defaultCaPath(), ostrel::androidDefaultCaPath());
#endif
}

} // namespace
