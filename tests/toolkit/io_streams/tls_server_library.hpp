#pragma once

// The test TLS server's mbedtls calls whose form differs between 2.28 (host and
// Windows builds) and 3.6 (Android build).
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

namespace iotest {

inline int parseKeyFile(mbedtls_pk_context& key, const char* path, mbedtls_ctr_drbg_context& drbg)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pk_parse_keyfile(&key, path, nullptr, mbedtls_ctr_drbg_random, &drbg);
#else
    (void)drbg;
    return mbedtls_pk_parse_keyfile(&key, path, nullptr);
#endif
}

// Whether this mbedtls can still serve TLS 1.1 (3.x has nothing older than 1.2).
#if MBEDTLS_VERSION_MAJOR < 3 && defined(MBEDTLS_SSL_PROTO_TLS1_1)
inline constexpr bool serverCanOfferTls11 = true;
#else
inline constexpr bool serverCanOfferTls11 = false;
#endif

// Offers TLS 1.1 and nothing newer, where the build has it.
inline void offerOnlyTls11(mbedtls_ssl_config& config)
{
#if MBEDTLS_VERSION_MAJOR < 3 && defined(MBEDTLS_SSL_PROTO_TLS1_1)
    mbedtls_ssl_conf_min_version(&config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_max_version(&config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
#else
    (void)config;
#endif
}

} // namespace iotest
