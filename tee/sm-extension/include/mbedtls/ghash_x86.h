/**
 * \file ghash_x86.h
 *
 * \brief GCM's GHASH with the x86-64 carry-less multiplication, eight
 *        blocks to one reduction (used by the GCM module).
 */
#ifndef MBEDTLS_GHASH_X86_H
#define MBEDTLS_GHASH_X86_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MBEDTLS_GHASH_X86

/** The key: H^8 .. H^1 and their Karatsuba halves, 16 bytes each. */
#define MBEDTLS_GHASH_X86_KEY_WORDS 32

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief   Precompute the powers of the hash key \p h (E(K, 0), as GCM
 *          defines it). \p paths holds MBEDTLS_FASTPATH_GHASH_CLMUL and
 *          maybe MBEDTLS_FASTPATH_GHASH_VCLMUL.
 */
void mbedtls_ghash_x86_setkey(unsigned paths, uint64_t key[MBEDTLS_GHASH_X86_KEY_WORDS],
                              const unsigned char h[16]);

/**
 * \brief   GHASH on: \p state = (..((state ^ d0) H ^ d1) H ..) H over the
 *          \p blocks 16-byte blocks at \p data, in GCM's byte order.
 */
void mbedtls_ghash_x86_update(unsigned paths, const uint64_t key[MBEDTLS_GHASH_X86_KEY_WORDS],
                              unsigned char state[16], const unsigned char *data, size_t blocks);

#ifdef __cplusplus
}
#endif

#endif /* x86-64 */

#endif /* MBEDTLS_GHASH_X86_H */
