/*
 *  SM4 on many blocks at once with the x86-64 AES instructions (internal)
 */
#ifndef MBEDTLS_SM4_X86_H
#define MBEDTLS_SM4_X86_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MBEDTLS_SM4_X86

/*
 * Both take paths with MBEDTLS_FASTPATH_SM4_AESNI and maybe
 * MBEDTLS_FASTPATH_SM4_VAES set, and write to out either the buffer at in
 * or one that does not overlap it.
 *
 * mbedtls_sm4_x86_crypt_blocks runs the 32 rounds with the round keys rk on
 * the blocks at in and writes them to out. It returns how many it did: all
 * but one or two at the end, which are faster on the table rounds.
 */
size_t mbedtls_sm4_x86_crypt_blocks(unsigned paths, const uint32_t rk[32], size_t blocks,
                                    const unsigned char *in, unsigned char *out);

/*
 * Counter mode over whole blocks: out = in ^ E(counter + i) for block i,
 * where the addition is to the last 32-bit word of the counter block only,
 * modulo 2^32. The last key stream block is copied to last_stream unless it
 * is NULL. The counter block itself is left as it was.
 */
void mbedtls_sm4_x86_ctr32(unsigned paths, const uint32_t rk[32], size_t blocks,
                           const unsigned char counter[16], const unsigned char *in,
                           unsigned char *out, unsigned char last_stream[16]);
#endif

#endif /* MBEDTLS_SM4_X86_H */
