/**
 * \file sm2.h
 *
 * \brief SM2 key-exchange context as the TLS handshake holds it.
 *
 * Every TLS handshake carries an 8-byte user identity of each side in its
 * hellos. The hello code records both here, in the handshake's `sm2_ctx`;
 * the SM2 key exchange is the only reader (it hashes them into the Z values
 * of both parties). Every other key exchange carries the identities and
 * never reads them.
 */
#ifndef MBEDTLS_SM2_H
#define MBEDTLS_SM2_H

#if !defined(MBEDTLS_CONFIG_FILE)
#include "mbedtls/config.h"
#else
#include MBEDTLS_CONFIG_FILE
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief SM2 key-exchange context.
 *
 * The holder clears it to zero before use; there is no init function.
 * `own_id` is this side's configured user identity (mbedtls_ssl_conf_user_id()),
 * copied when this side writes its hello; `peer_id` is the identity read from
 * the peer's hello. On the wire both travel least significant byte first.
 */
typedef struct mbedtls_sm2_context {
    uint64_t own_id;    /*!< this side's user identity */
    uint64_t peer_id;   /*!< the peer's user identity, from its hello */
} mbedtls_sm2_context;

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_SM2_H */
