/*
 * The project's configuration with MBEDTLS_SSL_KEEP_PEER_CERTIFICATE off:
 * the handshake then keeps only the peer's public key, not its chain. Only
 * the tests that must hold under both settings are built with it.
 */
#ifndef NO_PEER_CRT_CONFIG_H
#define NO_PEER_CRT_CONFIG_H

#include "tee_mbedtls_config.h"

#undef MBEDTLS_SSL_KEEP_PEER_CERTIFICATE

#endif /* NO_PEER_CRT_CONFIG_H */
