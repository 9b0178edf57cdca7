/**
 * \file sm3.h
 *
 * \brief The SM3 cryptographic hash function (GB/T 32905): 256-bit digests
 *        of messages processed in 64-byte blocks.
 */
#ifndef MBEDTLS_SM3_H
#define MBEDTLS_SM3_H

#if !defined(MBEDTLS_CONFIG_FILE)
#include "mbedtls/config.h"
#else
#include MBEDTLS_CONFIG_FILE
#endif

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief          The SM3 context structure.
 */
typedef struct mbedtls_sm3_context {
    uint32_t total[2];          /*!< Bytes hashed since the last start, low word first. */
    uint32_t state[8];          /*!< The chaining value V.                              */
    unsigned char buffer[64];   /*!< The part of the block not yet compressed.          */
}
mbedtls_sm3_context;

/**
 * \brief          Initialize an SM3 context: every field zero. The initial
 *                 chaining value is set by mbedtls_sm3_starts_ret().
 *
 * \param ctx      The context to initialize. This must not be \c NULL.
 */
void mbedtls_sm3_init(mbedtls_sm3_context *ctx);

/**
 * \brief          Wipe an SM3 context.
 *
 * \param ctx      The context to clear. This may be \c NULL, in which case
 *                 this function does nothing.
 */
void mbedtls_sm3_free(mbedtls_sm3_context *ctx);

/**
 * \brief          Copy the state of an SM3 context; the copy then goes on
 *                 independently of the original.
 *
 * \param dst      The destination context.
 * \param src      The context to copy.
 */
void mbedtls_sm3_clone(mbedtls_sm3_context *dst,
                       const mbedtls_sm3_context *src);

/**
 * \brief          Start a new SM3 computation.
 *
 * \return         \c 0.
 */
int mbedtls_sm3_starts_ret(mbedtls_sm3_context *ctx);

/**
 * \brief          Feed bytes into an SM3 computation.
 *
 * \param ctx      A started context.
 * \param input    The bytes. This may be \c NULL if \p ilen is \c 0.
 * \param ilen     The number of bytes; less than 2^32 per call.
 *
 * \return         \c 0.
 */
int mbedtls_sm3_update_ret(mbedtls_sm3_context *ctx,
                           const unsigned char *input,
                           size_t ilen);

/**
 * \brief          Finish an SM3 computation and write the digest. The
 *                 context must be started again for a new message.
 *
 * \param output   The 32-byte digest.
 *
 * \return         \c 0.
 */
int mbedtls_sm3_finish_ret(mbedtls_sm3_context *ctx,
                           unsigned char output[32]);

/**
 * \brief          One compression of the chaining value with a block.
 *                 For the library's internal use.
 *
 * \return         \c 0.
 */
int mbedtls_internal_sm3_process(mbedtls_sm3_context *ctx,
                                 const unsigned char data[64]);

/**
 * \brief          The SM3 digest of a buffer in one call.
 *
 * \param input    The bytes. This may be \c NULL if \p ilen is \c 0.
 * \param ilen     The number of bytes.
 * \param output   The 32-byte digest.
 *
 * \return         \c 0.
 */
int mbedtls_sm3_ret(const unsigned char *input,
                    size_t ilen,
                    unsigned char output[32]);

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_SM3_H */
