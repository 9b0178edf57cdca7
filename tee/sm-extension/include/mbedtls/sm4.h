/**
 * \file sm4.h
 *
 * \brief The SM4 block cipher (GB/T 32907): 128-bit blocks, 128-bit keys,
 *        32 rounds; ECB, CBC and CTR modes.
 */
#ifndef MBEDTLS_SM4_H
#define MBEDTLS_SM4_H

#if !defined(MBEDTLS_CONFIG_FILE)
#include "mbedtls/config.h"
#else
#include MBEDTLS_CONFIG_FILE
#endif

#include <stddef.h>
#include <stdint.h>

#define MBEDTLS_SM4_ENCRYPT     1 /**< SM4 encryption. */
#define MBEDTLS_SM4_DECRYPT     0 /**< SM4 decryption. */

#define MBEDTLS_SM4_BLOCKSIZE   16 /**< SM4 block size in bytes. */
#define MBEDTLS_SM4_KEYSIZE     16 /**< SM4 key size in bytes. */
#define MBEDTLS_SM4_ROUNDS      32 /**< SM4 rounds. */

/** Invalid key length: SM4 takes 128-bit keys only. */
#define MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH      -0x006D
/** Invalid data input length, or a counter-mode stream offset above 15. */
#define MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH    -0x005F

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief          The SM4 context: the round keys in the order the rounds
 *                 use them. The key set into it decides the direction.
 */
typedef struct mbedtls_sm4_context {
    uint32_t rk[MBEDTLS_SM4_ROUNDS];    /*!< rk0..rk31 to encrypt, rk31..rk0 to decrypt. */
}
mbedtls_sm4_context;

/**
 * \brief          Initialize an SM4 context: every round key zero.
 *
 * \param ctx      The context. This must not be \c NULL.
 */
void mbedtls_sm4_init(mbedtls_sm4_context *ctx);

/**
 * \brief          Wipe an SM4 context.
 *
 * \param ctx      The context. This may be \c NULL, in which case this
 *                 function does nothing.
 */
void mbedtls_sm4_free(mbedtls_sm4_context *ctx);

/**
 * \brief          Set the encryption key.
 *
 * \param ctx      The context.
 * \param key      The 16-byte key.
 * \param keybits  The key length in bits: 128.
 *
 * \return         \c 0 on success.
 * \return         #MBEDTLS_ERR_SM4_INVALID_KEY_LENGTH for any other length;
 *                 the context is left as it was.
 */
int mbedtls_sm4_setkey_enc(mbedtls_sm4_context *ctx,
                           const unsigned char *key,
                           unsigned int keybits);

/**
 * \brief          Set the decryption key: the encryption round keys in
 *                 reverse order.
 *
 * \return         As mbedtls_sm4_setkey_enc().
 */
int mbedtls_sm4_setkey_dec(mbedtls_sm4_context *ctx,
                           const unsigned char *key,
                           unsigned int keybits);

/**
 * \brief          Encrypt or decrypt one block with the context's round
 *                 keys. The direction follows from the key that was set;
 *                 \p mode is not consulted. \p input and \p output may be
 *                 the same block.
 *
 * \return         \c 0.
 */
int mbedtls_sm4_crypt_ecb(mbedtls_sm4_context *ctx,
                          int mode,
                          const unsigned char input[MBEDTLS_SM4_BLOCKSIZE],
                          unsigned char output[MBEDTLS_SM4_BLOCKSIZE]);

/**
 * \brief          Encrypt or decrypt many independent blocks with the
 *                 context's round keys, as many calls of
 *                 mbedtls_sm4_crypt_ecb() would, but many blocks at once
 *                 where the CPU allows. \p input and \p output are the same
 *                 buffer or do not overlap.
 *
 * \param blocks   The number of 16-byte blocks.
 *
 * \return         \c 0.
 */
int mbedtls_sm4_crypt_ecb_blocks(mbedtls_sm4_context *ctx,
                                 size_t blocks,
                                 const unsigned char *input,
                                 unsigned char *output);

/**
 * \brief          The counter stream of GCM over whole blocks: block i of
 *                 \p output is block i of \p input xored with the
 *                 encryption of the counter block plus i, where the
 *                 addition is to its last 32-bit big-endian word only,
 *                 modulo 2^32. The counter block is left plus \p blocks.
 *                 The context holds the encryption key; \p input and
 *                 \p output are the same buffer or do not overlap.
 *
 * \return         \c 0.
 */
int mbedtls_sm4_crypt_ctr32_blocks(mbedtls_sm4_context *ctx,
                                   size_t blocks,
                                   unsigned char counter[MBEDTLS_SM4_BLOCKSIZE],
                                   const unsigned char *input,
                                   unsigned char *output);

#if defined(MBEDTLS_CIPHER_MODE_CBC)
/**
 * \brief          SM4 in CBC mode on whole blocks. The IV is updated, so a
 *                 following call goes on with the same stream. \p input
 *                 and \p output may be the same buffer.
 *
 * \param mode     #MBEDTLS_SM4_ENCRYPT (any non-zero value) or
 *                 #MBEDTLS_SM4_DECRYPT (0); the context must hold the key
 *                 for that direction.
 * \param length   A multiple of 16.
 *
 * \return         \c 0 on success.
 * \return         #MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH if \p length is not
 *                 a multiple of 16; nothing is written then.
 */
int mbedtls_sm4_crypt_cbc(mbedtls_sm4_context *ctx,
                          int mode,
                          size_t length,
                          unsigned char iv[MBEDTLS_SM4_BLOCKSIZE],
                          const unsigned char *input,
                          unsigned char *output);
#endif /* MBEDTLS_CIPHER_MODE_CBC */

#if defined(MBEDTLS_CIPHER_MODE_CTR)
/**
 * \brief          SM4 in counter mode, the same in both directions. The
 *                 context must hold the encryption key. The offset, the
 *                 counter block and the unused bytes of the stream block
 *                 carry over to the next call.
 *
 * \param nc_off   The offset in the current stream block, below 16; 0 at
 *                 the start of a stream.
 * \param nonce_counter  The 128-bit big-endian counter block.
 * \param stream_block   The saved key stream block.
 *
 * \return         \c 0 on success.
 * \return         #MBEDTLS_ERR_SM4_INVALID_INPUT_LENGTH if \p *nc_off is
 *                 above 15; nothing is written then.
 */
int mbedtls_sm4_crypt_ctr(mbedtls_sm4_context *ctx,
                          size_t length,
                          size_t *nc_off,
                          unsigned char nonce_counter[MBEDTLS_SM4_BLOCKSIZE],
                          unsigned char stream_block[MBEDTLS_SM4_BLOCKSIZE],
                          const unsigned char *input,
                          unsigned char *output);
#endif /* MBEDTLS_CIPHER_MODE_CTR */

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_SM4_H */
