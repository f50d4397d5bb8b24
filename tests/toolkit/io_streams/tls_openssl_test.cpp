// The TLS byte stream against an independent TLS server: OpenSSL's s_server
// as a child process on 127.0.0.1, limited to one protocol version, with the
// test CA's certificate for "localhost" (tls/). The versions reached are
// those of the mbedtls this build links: a server that speaks only TLS 1.3 is
// reached with 3.6 (always in the Android build) and refused with 2.28; TLS 1.2
// is reached with both; TLS 1.1 never.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/ssl.h>

#include "tests/toolkit/io_streams/local_peer.hpp"
#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/ssl_socket_io.hpp"

extern char** environ;

using namespace iotest;

namespace {

const std::string fixtures = IO_TLS_FIXTURES;

// The Android build must reach TLS 1.3 servers; the others reach them when
// their mbedtls has TLS 1.3.
#if defined(QUENOR_ANDROID) || defined(MBEDTLS_SSL_PROTO_TLS1_3)
constexpr bool reachesTls13 = true;
#else
constexpr bool reachesTls13 = false;
#endif

// `openssl s_server` in line-reversing mode for one connection. Its standard
// output (where it reports the version it agreed on) is collected through a
// pipe; every wait is bounded and the destructor ends the process.
class OpensslServer {
public:
    explicit OpensslServer(const std::vector<std::string>& versionArguments)
    {
        std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                              "-rev", "-cert", fixtures + "/server.pem", "-key",
                                              fixtures + "/server.key"};
        arguments.insert(arguments.end(), versionArguments.begin(), versionArguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        output_ = pipe[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int spawned = ::posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "openssl s_server did not start: " << std::strerror(spawned)
                          << " (scripts/install-deps.sh installs openssl)";
            return;
        }
        // "ACCEPT 127.0.0.1:PORT" once it listens.
        const std::string line = waitForLine("ACCEPT ", 10000);
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << "openssl s_server is not listening; it wrote: " << text_;
            return;
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }

    ~OpensslServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto giveUp = Clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > giveUp) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    uint16_t port() const { return port_; }

    // The first output line that starts with `prefix`, waiting at most
    // `milliseconds` for it; empty when none came.
    std::string waitForLine(const std::string& prefix, int milliseconds)
    {
        const auto giveUp = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
                if (text_.compare(start, prefix.size(), prefix) == 0) {
                    return text_.substr(start, end - start);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
            if (left <= 0 || output_ < 0) {
                return "";
            }
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof(buffer));
            if (n <= 0) {
                ::close(output_);
                output_ = -1;
                continue;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    const std::string& text() const { return text_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
    std::string text_;
};

const std::vector<std::string> tls13Only = {"-tls1_3"};
const std::vector<std::string> tls12Only = {"-tls1_2"};
// OpenSSL 3 refuses TLS 1.1's SHA-1 signatures above security level 0.
const std::vector<std::string> tls11Only = {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"};

enum class Outcome {
    Reached,            // open, verified, data both ways
    ReachedUnverified,  // open with the "continue anyway" warning
    VersionRefused,     // no version in common: the handshake fails
    CertificateRefused, // verification fails
};

struct Case {
    const char* name;
    const std::vector<std::string>* server;
    const char* version; // the version the server speaks, as mbedtls names it
    std::string host;
    std::string query;
    Outcome outcome;
    const char* reason = ""; // a text the refusal must contain
};

// Names the case in failure messages instead of its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

Outcome needsTls13(Outcome outcome)
{
    return reachesTls13 ? outcome : Outcome::VersionRefused;
}

std::string caFile(const char* name)
{
    return "?ca_path=" + fixtures + "/" + name;
}

const char* const nameMismatch = "The certificate Common Name (CN) does not match with the expected CN";
const char* const notTrusted = "The certificate is not correctly signed by the trusted CA";

std::vector<Case> cases()
{
    return {
        {"Tls13Verified", &tls13Only, "TLSv1.3", "localhost", caFile("ca.pem"), needsTls13(Outcome::Reached)},
        {"Tls12Verified", &tls12Only, "TLSv1.2", "localhost", caFile("ca.pem"), Outcome::Reached},
        {"Tls13ByAddressWithCertificateHost", &tls13Only, "TLSv1.3", "127.0.0.1",
         caFile("ca.pem") + "&cn_host=localhost", needsTls13(Outcome::Reached)},
        {"Tls12ByAddressWithCertificateHost", &tls12Only, "TLSv1.2", "127.0.0.1",
         caFile("ca.pem") + "&cn_host=localhost", Outcome::Reached},
        {"Tls13WrongName", &tls13Only, "TLSv1.3", "localhost", caFile("ca.pem") + "&cn_host=other.example",
         needsTls13(Outcome::CertificateRefused), nameMismatch},
        {"Tls12WrongName", &tls12Only, "TLSv1.2", "localhost", caFile("ca.pem") + "&cn_host=other.example",
         Outcome::CertificateRefused, nameMismatch},
        {"Tls13AddressIsNotTheName", &tls13Only, "TLSv1.3", "127.0.0.1", caFile("ca.pem"),
         needsTls13(Outcome::CertificateRefused), nameMismatch},
        {"Tls12AddressIsNotTheName", &tls12Only, "TLSv1.2", "127.0.0.1", caFile("ca.pem"),
         Outcome::CertificateRefused, nameMismatch},
        {"Tls13WrongCa", &tls13Only, "TLSv1.3", "localhost", caFile("other_ca.pem"),
         needsTls13(Outcome::CertificateRefused), notTrusted},
        {"Tls13VerificationSkipped", &tls13Only, "TLSv1.3", "127.0.0.1", "?verification=skip",
         needsTls13(Outcome::ReachedUnverified)},
        {"Tls12VerificationSkipped", &tls12Only, "TLSv1.2", "127.0.0.1", "?verification=skip",
         Outcome::ReachedUnverified},
        {"Tls11Refused", &tls11Only, "TLSv1.1", "localhost", caFile("ca.pem"), Outcome::VersionRefused},
    };
}

class TlsAgainstOpenssl : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { LogRecords::instance().clear(); }
    LogRecords& log() { return LogRecords::instance(); }
};

TEST_P(TlsAgainstOpenssl, VersionAndNameDecideTheConnection)
{
    const Case& c = GetParam();
    OpensslServer server(*c.server);
    ASSERT_NE(server.port(), 0);
    auto layer = ostrel::IoLayer::createFromURI("tls://" + c.host + ":" + std::to_string(server.port()) + c.query);
    ASSERT_NE(dynamic_cast<ostrel::SslSocketIO*>(layer.get()), nullptr);
    layer->setTimeout(10000);
    const bool opened = withinSeconds(30, [&] { return layer->open(); });
    const std::string negotiated = std::string("negotiated ") + c.version;
    const std::string warning = "unable to verify peer cert failed, verification=skip, continue anyway";

    switch (c.outcome) {
    case Outcome::Reached:
    case Outcome::ReachedUnverified: {
        ASSERT_TRUE(opened) << server.text();
        EXPECT_TRUE(log().has(negotiated, info));
        EXPECT_EQ(log().has(warning, warn), c.outcome == Outcome::ReachedUnverified);
        // The server's own word on the version, and a line there and back.
        EXPECT_EQ(server.waitForLine("Protocol version: ", 5000), std::string("Protocol version: ") + c.version);
        const std::string line = "fiscal data 123\n";
        ASSERT_EQ(layer->write(line.data(), line.size()), static_cast<int64_t>(line.size()));
        std::string back(line.size(), '\0');
        std::size_t received = 0;
        ASSERT_TRUE(layer->read_all(back.data(), back.size(), received)) << server.text();
        EXPECT_EQ(back, "321 atad lacsif\n");
        break;
    }
    case Outcome::VersionRefused:
        EXPECT_FALSE(opened);
        EXPECT_TRUE(log().hasPrefix("mbedtls_ssl_handshake failed", error));
        EXPECT_FALSE(log().hasPrefix("negotiated ", info));
        break;
    case Outcome::CertificateRefused: {
        EXPECT_FALSE(opened);
        bool explained = false;
        for (const auto& text : log().texts(error)) {
            explained = explained ||
                        (text.starts_with("unable to verify peer cert: ") && text.find(c.reason) != std::string::npos);
        }
        EXPECT_TRUE(explained) << "no refusal naming \"" << c.reason << "\"";
        EXPECT_FALSE(log().hasPrefix("negotiated ", info));
        break;
    }
    }
    EXPECT_EQ(layer->isOpen(), opened);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsAgainstOpenssl, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
