/*
 * Project configuration of mbedtls 2.28, read after the library's default
 * config.h (as MBEDTLS_USER_CONFIG_FILE) and before check_config.h.
 */
#ifndef TEE_MBEDTLS_CONFIG_H
#define TEE_MBEDTLS_CONFIG_H

/* The TLS layer's CTR-DRBG is shared by every connection thread of the
 * manager daemon, so the library locks it itself. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD

/* No built-in self tests: with them the ECP module counts its operations in
 * unlocked static counters, a data race between concurrent handshakes. */
#undef MBEDTLS_SELF_TEST

/* The SM extension's modules. */
#define MBEDTLS_SM2_C
#define MBEDTLS_SM3_C
#define MBEDTLS_SM4_C

/* The SM2 curve, a TLS named curve and the last of the default curve list. */
#define MBEDTLS_ECP_DP_SM2P256R1_ENABLED

/* The default signature hashes of a TLS 1.2 handshake end with SHA-1, after
 * SM3, as peers of this system expect them (the default preset's
 * signature_algorithms extension is 36 bytes). */
#define MBEDTLS_TLS_DEFAULT_ALLOW_SHA1_IN_KEY_EXCHANGE

#endif /* TEE_MBEDTLS_CONFIG_H */
