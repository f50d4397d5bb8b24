#pragma once

// The calls of the TLS layer whose form differs between the mbedtls releases we
// build with: 2.28 (Debian 12's, in the host and Windows builds; TLS 1.2) and
// 3.6 (the Android build's, with TLS 1.3). Everything else the layer uses reads
// the same on both.
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

namespace ostrel::tlslib {

// Offers nothing older than TLS 1.2, whatever the library build still carries;
// the newest version offered is the newest the build has.
inline void requireTls12OrNewer(mbedtls_ssl_config& config)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(&config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

} // namespace ostrel::tlslib
