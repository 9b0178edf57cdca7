/*
 *  SM4 on many blocks at once with the x86-64 AES instructions
 *
 *  The SM4 S-box and the AES S-box are both an affine map around inversion
 *  in GF(2^8), in different polynomial bases, so
 *      sm4_sbox(x) = OUT(aes_sbox(IN(x)))
 *  with IN and OUT affine maps on bytes (tools/sm4_aes_maps.py derives them
 *  and checks the identity on all 256 bytes). AESENCLAST with a zero key is
 *  ShiftRows and then the AES S-box on each byte; the maps are two PSHUFB
 *  look-ups each, one per nibble. No table is indexed by data.
 *
 *  A register holds the same word of four blocks (one per 32-bit lane, in
 *  each 128-bit half), so the rounds run on four or eight blocks at once;
 *  two such groups are interleaved to hide the latencies.
 */

#include "common.h"

#if defined(MBEDTLS_SM4_C)

#include "sm4_x86.h"

#if defined(MBEDTLS_SM4_X86)

#include "mbedtls/fastpath.h"
#include "mbedtls/platform_util.h"

#include <immintrin.h>
#include <string.h>

/* IN and OUT as look-ups of the low nibble (with the map's constant) and
 * of the high nibble, from tools/sm4_aes_maps.py. */
static const uint8_t sm4_in_lo[16] = {
    0x3E, 0xB2, 0x0E, 0x82, 0xBB, 0x37, 0x8B, 0x07, 0xA1, 0x2D, 0x91, 0x1D, 0x24, 0xA8, 0x14, 0x98,
};
static const uint8_t sm4_in_hi[16] = {
    0x00, 0xDC, 0x2E, 0xF2, 0xC5, 0x19, 0xEB, 0x37, 0x08, 0xD4, 0x26, 0xFA, 0xCD, 0x11, 0xE3, 0x3F,
};
static const uint8_t sm4_out_lo[16] = {
    0x6C, 0xD4, 0xA6, 0x1E, 0x52, 0xEA, 0x98, 0x20, 0x0B, 0xB3, 0xC1, 0x79, 0x35, 0x8D, 0xFF, 0x47,
};
static const uint8_t sm4_out_hi[16] = {
    0x00, 0xE0, 0x50, 0xB0, 0x9D, 0x7D, 0xCD, 0x2D, 0xC0, 0x20, 0x90, 0x70, 0x5D, 0xBD, 0x0D, 0xED,
};
/* Byte shuffles: the inverse of ShiftRows (so that AESENCLAST leaves each
 * byte where it was), rotations of each 32-bit lane left by 8, 16 and 24
 * bits, and the byte swap of each lane (the words are big-endian). */
static const uint8_t sm4_inv_shift_rows[16] = {
    0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3,
};
static const uint8_t sm4_rotl8[16] = { 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14 };
static const uint8_t sm4_rotl16[16] = { 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13 };
static const uint8_t sm4_rotl24[16] = { 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12 };
static const uint8_t sm4_bswap32[16] = { 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12 };

/* ---- four blocks per 128-bit register ---- */

#define SM4_TARGET_128 __attribute__((target("aes,ssse3")))

typedef struct {
    __m128i in_lo, in_hi, out_lo, out_hi, isr, rot8, rot16, rot24, nib;
} sm4_consts128;

SM4_TARGET_128
static inline void sm4_consts128_load(sm4_consts128 *k)
{
    k->in_lo = _mm_loadu_si128((const __m128i *) sm4_in_lo);
    k->in_hi = _mm_loadu_si128((const __m128i *) sm4_in_hi);
    k->out_lo = _mm_loadu_si128((const __m128i *) sm4_out_lo);
    k->out_hi = _mm_loadu_si128((const __m128i *) sm4_out_hi);
    k->isr = _mm_loadu_si128((const __m128i *) sm4_inv_shift_rows);
    k->rot8 = _mm_loadu_si128((const __m128i *) sm4_rotl8);
    k->rot16 = _mm_loadu_si128((const __m128i *) sm4_rotl16);
    k->rot24 = _mm_loadu_si128((const __m128i *) sm4_rotl24);
    k->nib = _mm_set1_epi8(0x0F);
}

/* T of the rounds on four words: the S-box on each byte, then L. */
SM4_TARGET_128
static inline __m128i sm4_t128(const sm4_consts128 *k, __m128i x)
{
    __m128i lo = _mm_and_si128(x, k->nib);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), k->nib);
    x = _mm_xor_si128(_mm_shuffle_epi8(k->in_lo, lo), _mm_shuffle_epi8(k->in_hi, hi));
    x = _mm_shuffle_epi8(x, k->isr);
    x = _mm_aesenclast_si128(x, _mm_setzero_si128());
    lo = _mm_and_si128(x, k->nib);
    hi = _mm_and_si128(_mm_srli_epi16(x, 4), k->nib);
    x = _mm_xor_si128(_mm_shuffle_epi8(k->out_lo, lo), _mm_shuffle_epi8(k->out_hi, hi));

    /* L(b) = b ^ b<<<24 ^ (b ^ b<<<8 ^ b<<<16)<<<2 */
    __m128i t = _mm_xor_si128(x, _mm_xor_si128(_mm_shuffle_epi8(x, k->rot8),
                                               _mm_shuffle_epi8(x, k->rot16)));
    __m128i r = _mm_xor_si128(x, _mm_shuffle_epi8(x, k->rot24));
    t = _mm_or_si128(_mm_slli_epi32(t, 2), _mm_srli_epi32(t, 30));
    return _mm_xor_si128(r, t);
}

/* Four loaded blocks to their words (and back: the transpose is its own
 * inverse), each word byte-swapped to a number. */
SM4_TARGET_128
static inline void sm4_transpose128(__m128i *a, __m128i *b, __m128i *c, __m128i *d)
{
    __m128i t0 = _mm_unpacklo_epi32(*a, *b);
    __m128i t1 = _mm_unpacklo_epi32(*c, *d);
    __m128i t2 = _mm_unpackhi_epi32(*a, *b);
    __m128i t3 = _mm_unpackhi_epi32(*c, *d);
    *a = _mm_unpacklo_epi64(t0, t1);
    *b = _mm_unpackhi_epi64(t0, t1);
    *c = _mm_unpacklo_epi64(t2, t3);
    *d = _mm_unpackhi_epi64(t2, t3);
}

SM4_TARGET_128
static inline void sm4_load128(const unsigned char *in, __m128i bswap, __m128i x[4])
{
    int i;

    for (i = 0; i < 4; i++) {
        x[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) (in + 16 * i)), bswap);
    }
    sm4_transpose128(&x[0], &x[1], &x[2], &x[3]);
}

/* The output block is (X35, X34, X33, X32): the words in reverse order. */
SM4_TARGET_128
static inline void sm4_store128(unsigned char *out, __m128i bswap, __m128i x[4])
{
    __m128i a = x[3], b = x[2], c = x[1], d = x[0];

    sm4_transpose128(&a, &b, &c, &d);
    _mm_storeu_si128((__m128i *) out, _mm_shuffle_epi8(a, bswap));
    _mm_storeu_si128((__m128i *) (out + 16), _mm_shuffle_epi8(b, bswap));
    _mm_storeu_si128((__m128i *) (out + 32), _mm_shuffle_epi8(c, bswap));
    _mm_storeu_si128((__m128i *) (out + 48), _mm_shuffle_epi8(d, bswap));
}

#define SM4_ROUND128(k, x, rkv, i0, i1, i2, i3)                                     \
    x[i0] = _mm_xor_si128(x[i0], sm4_t128(k, _mm_xor_si128(                         \
        _mm_xor_si128(_mm_xor_si128(x[i1], x[i2]), rkv), x[i3])))

/* The 32 rounds on `groups` groups of four blocks, interleaved round by
 * round so that the latencies of one group hide behind the others. */
SM4_TARGET_128
static inline __attribute__((always_inline))
void sm4_rounds128(const uint32_t rk[32], __m128i x[][4], int groups)
{
    sm4_consts128 k;
    int i, g;

    sm4_consts128_load(&k);
    for (i = 0; i < 32; i += 4) {
        __m128i r0 = _mm_set1_epi32((int) rk[i]);
        __m128i r1 = _mm_set1_epi32((int) rk[i + 1]);
        __m128i r2 = _mm_set1_epi32((int) rk[i + 2]);
        __m128i r3 = _mm_set1_epi32((int) rk[i + 3]);
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND128(&k, x[g], r0, 0, 1, 2, 3);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND128(&k, x[g], r1, 1, 2, 3, 0);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND128(&k, x[g], r2, 2, 3, 0, 1);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND128(&k, x[g], r3, 3, 0, 1, 2);
        }
    }
}

/* Blocks from memory through the rounds and back, 4 * groups of them. */
SM4_TARGET_128
static inline __attribute__((always_inline))
void sm4_crypt_aesni(const uint32_t rk[32], const unsigned char *in, unsigned char *out, int groups)
{
    const __m128i bswap = _mm_loadu_si128((const __m128i *) sm4_bswap32);
    __m128i x[4][4];
    int g;

#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_load128(in + 64 * g, bswap, x[g]);
    }
    sm4_rounds128(rk, x, groups);
#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_store128(out + 64 * g, bswap, x[g]);
    }
}

/* The key stream of 4 * groups counter blocks: the first three words of
 * the counter block are w[0..2], the last word w[3] plus the block's
 * number, modulo 2^32. */
SM4_TARGET_128
static inline __attribute__((always_inline))
void sm4_ctr_aesni(const uint32_t rk[32], const uint32_t w[4], unsigned char *ks, int groups)
{
    const __m128i bswap = _mm_loadu_si128((const __m128i *) sm4_bswap32);
    const __m128i last = _mm_set1_epi32((int) w[3]);
    __m128i x[4][4];
    int g;

#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        x[g][0] = _mm_set1_epi32((int) w[0]);
        x[g][1] = _mm_set1_epi32((int) w[1]);
        x[g][2] = _mm_set1_epi32((int) w[2]);
        x[g][3] = _mm_add_epi32(last, _mm_setr_epi32(4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3));
    }
    sm4_rounds128(rk, x, groups);
#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_store128(ks + 64 * g, bswap, x[g]);
    }
}

SM4_TARGET_128
static void sm4_crypt16_aesni(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_aesni(rk, in, out, 4);
}

SM4_TARGET_128
static void sm4_crypt8_aesni(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_aesni(rk, in, out, 2);
}

SM4_TARGET_128
static void sm4_crypt4_aesni(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_aesni(rk, in, out, 1);
}

/* Key stream for up to 16 blocks, in as few groups as cover them. */
SM4_TARGET_128
static void sm4_ctr16_aesni(const uint32_t rk[32], const uint32_t w[4], unsigned char *ks, size_t blocks)
{
    if (blocks <= 4) {
        sm4_ctr_aesni(rk, w, ks, 1);
    } else if (blocks <= 8) {
        sm4_ctr_aesni(rk, w, ks, 2);
    } else {
        sm4_ctr_aesni(rk, w, ks, 4);
    }
}

/* ---- eight blocks per 256-bit register ---- */

#define SM4_TARGET_256 __attribute__((target("aes,vaes,avx2")))

typedef struct {
    __m256i in_lo, in_hi, out_lo, out_hi, isr, rot8, rot16, rot24, nib;
} sm4_consts256;

SM4_TARGET_256
static inline __m256i sm4_bcast256(const uint8_t table[16])
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) table));
}

SM4_TARGET_256
static inline void sm4_consts256_load(sm4_consts256 *k)
{
    k->in_lo = sm4_bcast256(sm4_in_lo);
    k->in_hi = sm4_bcast256(sm4_in_hi);
    k->out_lo = sm4_bcast256(sm4_out_lo);
    k->out_hi = sm4_bcast256(sm4_out_hi);
    k->isr = sm4_bcast256(sm4_inv_shift_rows);
    k->rot8 = sm4_bcast256(sm4_rotl8);
    k->rot16 = sm4_bcast256(sm4_rotl16);
    k->rot24 = sm4_bcast256(sm4_rotl24);
    k->nib = _mm256_set1_epi8(0x0F);
}

SM4_TARGET_256
static inline __m256i sm4_t256(const sm4_consts256 *k, __m256i x)
{
    __m256i lo = _mm256_and_si256(x, k->nib);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), k->nib);
    x = _mm256_xor_si256(_mm256_shuffle_epi8(k->in_lo, lo), _mm256_shuffle_epi8(k->in_hi, hi));
    x = _mm256_shuffle_epi8(x, k->isr);
    x = _mm256_aesenclast_epi128(x, _mm256_setzero_si256());
    lo = _mm256_and_si256(x, k->nib);
    hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), k->nib);
    x = _mm256_xor_si256(_mm256_shuffle_epi8(k->out_lo, lo), _mm256_shuffle_epi8(k->out_hi, hi));

    __m256i t = _mm256_xor_si256(x, _mm256_xor_si256(_mm256_shuffle_epi8(x, k->rot8),
                                                     _mm256_shuffle_epi8(x, k->rot16)));
    __m256i r = _mm256_xor_si256(x, _mm256_shuffle_epi8(x, k->rot24));
    t = _mm256_or_si256(_mm256_slli_epi32(t, 2), _mm256_srli_epi32(t, 30));
    return _mm256_xor_si256(r, t);
}

/* The 128-bit halves are transposed on their own: register i holds
 * blocks 2i and 2i+1, so the low halves carry blocks 0, 2, 4, 6 and the
 * high halves 1, 3, 5, 7; the way back restores the order. */
SM4_TARGET_256
static inline void sm4_transpose256(__m256i *a, __m256i *b, __m256i *c, __m256i *d)
{
    __m256i t0 = _mm256_unpacklo_epi32(*a, *b);
    __m256i t1 = _mm256_unpacklo_epi32(*c, *d);
    __m256i t2 = _mm256_unpackhi_epi32(*a, *b);
    __m256i t3 = _mm256_unpackhi_epi32(*c, *d);
    *a = _mm256_unpacklo_epi64(t0, t1);
    *b = _mm256_unpackhi_epi64(t0, t1);
    *c = _mm256_unpacklo_epi64(t2, t3);
    *d = _mm256_unpackhi_epi64(t2, t3);
}

SM4_TARGET_256
static inline void sm4_load256(const unsigned char *in, __m256i bswap, __m256i x[4])
{
    int i;

    for (i = 0; i < 4; i++) {
        x[i] = _mm256_shuffle_epi8(_mm256_loadu_si256((const __m256i *) (in + 32 * i)), bswap);
    }
    sm4_transpose256(&x[0], &x[1], &x[2], &x[3]);
}

SM4_TARGET_256
static inline void sm4_store256(unsigned char *out, __m256i bswap, __m256i x[4])
{
    __m256i a = x[3], b = x[2], c = x[1], d = x[0];

    sm4_transpose256(&a, &b, &c, &d);
    _mm256_storeu_si256((__m256i *) out, _mm256_shuffle_epi8(a, bswap));
    _mm256_storeu_si256((__m256i *) (out + 32), _mm256_shuffle_epi8(b, bswap));
    _mm256_storeu_si256((__m256i *) (out + 64), _mm256_shuffle_epi8(c, bswap));
    _mm256_storeu_si256((__m256i *) (out + 96), _mm256_shuffle_epi8(d, bswap));
}

#define SM4_ROUND256(k, x, rkv, i0, i1, i2, i3)                                     \
    x[i0] = _mm256_xor_si256(x[i0], sm4_t256(k, _mm256_xor_si256(                   \
        _mm256_xor_si256(_mm256_xor_si256(x[i1], x[i2]), rkv), x[i3])))

/* The 32 rounds on `groups` groups of eight blocks, interleaved round by
 * round so that the latencies of one group hide behind the others. */
SM4_TARGET_256
static inline __attribute__((always_inline))
void sm4_rounds256(const uint32_t rk[32], __m256i x[][4], int groups)
{
    sm4_consts256 k;
    int i, g;

    sm4_consts256_load(&k);
    for (i = 0; i < 32; i += 4) {
        __m256i r0 = _mm256_set1_epi32((int) rk[i]);
        __m256i r1 = _mm256_set1_epi32((int) rk[i + 1]);
        __m256i r2 = _mm256_set1_epi32((int) rk[i + 2]);
        __m256i r3 = _mm256_set1_epi32((int) rk[i + 3]);
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND256(&k, x[g], r0, 0, 1, 2, 3);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND256(&k, x[g], r1, 1, 2, 3, 0);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND256(&k, x[g], r2, 2, 3, 0, 1);
        }
#pragma GCC unroll 4
        for (g = 0; g < groups; g++) {
            SM4_ROUND256(&k, x[g], r3, 3, 0, 1, 2);
        }
    }
}

/* Blocks from memory through the rounds and back, 8 * groups of them. */
SM4_TARGET_256
static inline __attribute__((always_inline))
void sm4_crypt_vaes(const uint32_t rk[32], const unsigned char *in, unsigned char *out, int groups)
{
    const __m256i bswap = sm4_bcast256(sm4_bswap32);
    __m256i x[4][4];
    int g;

#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_load256(in + 128 * g, bswap, x[g]);
    }
    sm4_rounds256(rk, x, groups);
#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_store256(out + 128 * g, bswap, x[g]);
    }
    _mm256_zeroupper();
}

/* The key stream of 8 * groups counter blocks (see sm4_ctr_aesni). Slot j
 * of a low half is block 2j of its group, of a high half block 2j + 1. */
SM4_TARGET_256
static inline __attribute__((always_inline))
void sm4_ctr_vaes(const uint32_t rk[32], const uint32_t w[4], unsigned char *ks, int groups)
{
    const __m256i bswap = sm4_bcast256(sm4_bswap32);
    const __m256i last = _mm256_set1_epi32((int) w[3]);
    __m256i x[4][4];
    int g;

#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        const int b = 8 * g;
        x[g][0] = _mm256_set1_epi32((int) w[0]);
        x[g][1] = _mm256_set1_epi32((int) w[1]);
        x[g][2] = _mm256_set1_epi32((int) w[2]);
        x[g][3] = _mm256_add_epi32(last, _mm256_setr_epi32(b, b + 2, b + 4, b + 6,
                                                           b + 1, b + 3, b + 5, b + 7));
    }
    sm4_rounds256(rk, x, groups);
#pragma GCC unroll 4
    for (g = 0; g < groups; g++) {
        sm4_store256(ks + 128 * g, bswap, x[g]);
    }
    _mm256_zeroupper();
}

SM4_TARGET_256
static void sm4_crypt32_vaes(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_vaes(rk, in, out, 4);
}

SM4_TARGET_256
static void sm4_crypt16_vaes(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_vaes(rk, in, out, 2);
}

SM4_TARGET_256
static void sm4_crypt8_vaes(const uint32_t rk[32], const unsigned char *in, unsigned char *out)
{
    sm4_crypt_vaes(rk, in, out, 1);
}

/* Key stream for up to 32 blocks, in as few groups as cover them. */
SM4_TARGET_256
static void sm4_ctr32_vaes(const uint32_t rk[32], const uint32_t w[4], unsigned char *ks, size_t blocks)
{
    if (blocks <= 8) {
        sm4_ctr_vaes(rk, w, ks, 1);
    } else if (blocks <= 16) {
        sm4_ctr_vaes(rk, w, ks, 2);
    } else {
        sm4_ctr_vaes(rk, w, ks, 4);
    }
}

size_t mbedtls_sm4_x86_crypt_blocks(unsigned paths, const uint32_t rk[32], size_t blocks,
                                    const unsigned char *in, unsigned char *out)
{
    const size_t all = blocks;

    if (paths & MBEDTLS_FASTPATH_SM4_VAES) {
        for (; blocks >= 32; blocks -= 32, in += 512, out += 512) {
            sm4_crypt32_vaes(rk, in, out);
        }
        if (blocks >= 16) {
            sm4_crypt16_vaes(rk, in, out);
            blocks -= 16;
            in += 256;
            out += 256;
        }
        if (blocks >= 8) {
            sm4_crypt8_vaes(rk, in, out);
            blocks -= 8;
            in += 128;
            out += 128;
        }
    } else {
        for (; blocks >= 16; blocks -= 16, in += 256, out += 256) {
            sm4_crypt16_aesni(rk, in, out);
        }
        if (blocks >= 8) {
            sm4_crypt8_aesni(rk, in, out);
            blocks -= 8;
            in += 128;
            out += 128;
        }
    }
    if (blocks >= 4) {
        sm4_crypt4_aesni(rk, in, out);
        blocks -= 4;
        in += 64;
        out += 64;
    }
    if (blocks == 3) {
        /* Three blocks: through a padded group of four, which is still
         * faster than the table rounds. */
        unsigned char tail[64];

        memset(tail, 0, sizeof(tail));
        memcpy(tail, in, 48);
        sm4_crypt4_aesni(rk, tail, tail);
        memcpy(out, tail, 48);
        mbedtls_platform_zeroize(tail, sizeof(tail));
        blocks = 0;
    }
    return all - blocks;
}

/* out = in ^ ks over n bytes, a multiple of 16. */
SM4_TARGET_128
static void sm4_xor_stream(unsigned char *out, const unsigned char *in,
                           const unsigned char *ks, size_t n)
{
    size_t i;

    for (i = 0; i < n; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *) (in + i));
        __m128i y = _mm_loadu_si128((const __m128i *) (ks + i));
        _mm_storeu_si128((__m128i *) (out + i), _mm_xor_si128(x, y));
    }
}

/* The same 32 bytes at a time, so that a following 256-bit load of the
 * output (GHASH) finds it in one store. */
SM4_TARGET_256
static void sm4_xor_stream256(unsigned char *out, const unsigned char *in,
                              const unsigned char *ks, size_t n)
{
    size_t i;

    for (i = 0; i + 32 <= n; i += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i *) (in + i));
        __m256i y = _mm256_loadu_si256((const __m256i *) (ks + i));
        _mm256_storeu_si256((__m256i *) (out + i), _mm256_xor_si256(x, y));
    }
    if (i < n) {
        __m128i x = _mm_loadu_si128((const __m128i *) (in + i));
        __m128i y = _mm_loadu_si128((const __m128i *) (ks + i));
        _mm_storeu_si128((__m128i *) (out + i), _mm_xor_si128(x, y));
    }
    _mm256_zeroupper();
}

void mbedtls_sm4_x86_ctr32(unsigned paths, const uint32_t rk[32], size_t blocks,
                           const unsigned char counter[16], const unsigned char *in,
                           unsigned char *out, unsigned char last_stream[16])
{
    unsigned char ks[512];
    const int wide = (paths & MBEDTLS_FASTPATH_SM4_VAES) != 0;
    const size_t group = wide ? 32 : 16;
    uint32_t w[4];
    size_t n = 0;

    w[0] = MBEDTLS_GET_UINT32_BE(counter, 0);
    w[1] = MBEDTLS_GET_UINT32_BE(counter, 4);
    w[2] = MBEDTLS_GET_UINT32_BE(counter, 8);
    w[3] = MBEDTLS_GET_UINT32_BE(counter, 12);
    while (blocks > 0) {
        n = blocks < group ? blocks : group;
        if (wide) {
            sm4_ctr32_vaes(rk, w, ks, n);
            sm4_xor_stream256(out, in, ks, 16 * n);
        } else {
            sm4_ctr16_aesni(rk, w, ks, n);
            sm4_xor_stream(out, in, ks, 16 * n);
        }
        w[3] += (uint32_t) n;
        blocks -= n;
        in += 16 * n;
        out += 16 * n;
    }
    if (n > 0 && last_stream != NULL) {
        memcpy(last_stream, ks + 16 * (n - 1), 16);
    }
    mbedtls_platform_zeroize(ks, sizeof(ks));
}

#endif /* MBEDTLS_SM4_X86 */

#endif /* MBEDTLS_SM4_C */
