/*
 *  GCM's GHASH with the x86-64 carry-less multiplication
 *
 *  A block read in reverse byte order is a 128-bit number whose bit 127 is
 *  the coefficient of x^0 (GCM puts x^0 in the top bit of the first byte):
 *  the polynomial bit-reflected. The carry-less product of two reflected
 *  numbers is the reflected 256-bit product shifted right by one, so it is
 *  shifted back and reduced modulo x^128 + x^7 + x^2 + x + 1 in the
 *  reflected order. Reduction is linear, so the products of eight blocks
 *  with H^8 .. H^1 are summed first and reduced once.
 */

#include "common.h"

#include "mbedtls/ghash_x86.h"

#if defined(MBEDTLS_GHASH_X86)

#include "mbedtls/fastpath.h"

#include <immintrin.h>

#define GHASH_TARGET __attribute__((target("pclmul,ssse3")))
#define GHASH_TARGET_WIDE __attribute__((target("pclmul,vpclmulqdq,avx2")))

#define GHASH_AGGREGATE 8

/* Key slot i (i < 8): H^(8 - i); slot 8 + i: its two halves xored, in
 * both halves, for the middle product of Karatsuba's method. */
#define GHASH_SLOT(key, i) ((const __m128i *) ((key) + 2 * (i)))

static const uint8_t ghash_reverse[16] = {
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
};

GHASH_TARGET
static inline __m128i ghash_load(const unsigned char *p)
{
    return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) p),
                            _mm_loadu_si128((const __m128i *) ghash_reverse));
}

GHASH_TARGET
static inline void ghash_store(unsigned char *p, __m128i x)
{
    _mm_storeu_si128((__m128i *) p,
                     _mm_shuffle_epi8(x, _mm_loadu_si128((const __m128i *) ghash_reverse)));
}

/*
 * The 256-bit product hi:lo of two reflected numbers to the reflected field
 * element. With D = (hi:lo) << 1, Dh its upper and R its lower 128 bits
 * (the coefficients of x^128 and up), x^128 = x^7 + x^2 + x + 1 gives
 *     result = Dh ^ f(R ^ g(R)),
 * f(V) = V ^ V >> 1 ^ V >> 2 ^ V >> 7 and g(R) = R << 127 ^ R << 126 ^
 * R << 121 (128-bit shifts; g carries the part of f(R) that falls off the
 * bottom back in).
 */
GHASH_TARGET
static inline __m128i ghash_reduce(__m128i lo, __m128i hi)
{
    __m128i r = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_srli_epi64(_mm_slli_si128(lo, 8), 63));
    __m128i dh = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1),
                                           _mm_srli_epi64(_mm_slli_si128(hi, 8), 63)),
                              _mm_srli_epi64(_mm_srli_si128(lo, 8), 63));
    __m128i g = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(r, 63), _mm_slli_epi64(r, 62)),
                              _mm_slli_epi64(r, 57));
    __m128i v = _mm_xor_si128(r, _mm_slli_si128(g, 8));
    __m128i vh = _mm_srli_si128(v, 8);
    __m128i f = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(v, 1), _mm_srli_epi64(v, 2)),
                              _mm_srli_epi64(v, 7));
    __m128i c = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(vh, 63), _mm_slli_epi64(vh, 62)),
                              _mm_slli_epi64(vh, 57));
    return _mm_xor_si128(dh, _mm_xor_si128(v, _mm_xor_si128(f, c)));
}

/* Adds a * h to the three Karatsuba sums; hk is h's halves xored. */
GHASH_TARGET
static inline void ghash_mul_add(__m128i a, __m128i h, __m128i hk,
                                 __m128i *lo, __m128i *hi, __m128i *mid)
{
    __m128i ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
    *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(a, h, 0x00));
    *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(a, h, 0x11));
    *mid = _mm_xor_si128(*mid, _mm_clmulepi64_si128(ak, hk, 0x00));
}

GHASH_TARGET
static inline __m128i ghash_finish(__m128i lo, __m128i hi, __m128i mid)
{
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return ghash_reduce(lo, hi);
}

GHASH_TARGET
static inline __m128i ghash_halves(__m128i h)
{
    return _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4E));
}

GHASH_TARGET
static void ghash_setkey_clmul(uint64_t key[MBEDTLS_GHASH_X86_KEY_WORDS], const unsigned char h[16])
{
    const __m128i h1 = ghash_load(h);
    const __m128i h1k = ghash_halves(h1);
    __m128i p = h1;
    int i;

    for (i = 1; i <= GHASH_AGGREGATE; i++) {
        __m128i pk = ghash_halves(p);
        _mm_storeu_si128((__m128i *) (key + 2 * (GHASH_AGGREGATE - i)), p);
        _mm_storeu_si128((__m128i *) (key + 2 * (2 * GHASH_AGGREGATE - i)), pk);
        if (i < GHASH_AGGREGATE) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
            ghash_mul_add(p, h1, h1k, &lo, &hi, &mid);
            p = ghash_finish(lo, hi, mid);
        }
    }
}

/* Up to eight blocks, the state added to the first: the k blocks take the
 * powers H^k .. H^1. */
GHASH_TARGET
static inline __m128i ghash_group(const uint64_t *key, __m128i x, const unsigned char *data, size_t k)
{
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
    size_t first = GHASH_AGGREGATE - k, j;

    for (j = 0; j < k; j++) {
        __m128i c = ghash_load(data + 16 * j);
        if (j == 0) {
            c = _mm_xor_si128(c, x);
        }
        ghash_mul_add(c, _mm_loadu_si128(GHASH_SLOT(key, first + j)),
                      _mm_loadu_si128(GHASH_SLOT(key, GHASH_AGGREGATE + first + j)),
                      &lo, &hi, &mid);
    }
    return ghash_finish(lo, hi, mid);
}

GHASH_TARGET
static void ghash_update_clmul(const uint64_t *key, unsigned char state[16],
                               const unsigned char *data, size_t blocks)
{
    __m128i x = ghash_load(state);

    for (; blocks >= GHASH_AGGREGATE; blocks -= GHASH_AGGREGATE, data += 16 * GHASH_AGGREGATE) {
        x = ghash_group(key, x, data, GHASH_AGGREGATE);
    }
    if (blocks > 0) {
        x = ghash_group(key, x, data, blocks);
    }
    ghash_store(state, x);
}

/* Eight blocks as four pairs, one pair per 256-bit register: the powers
 * lie in the key in the order the blocks need them. */
GHASH_TARGET_WIDE
static void ghash_update_vclmul(const uint64_t *key, unsigned char state[16],
                                const unsigned char *data, size_t blocks)
{
    const __m256i reverse = _mm256_broadcastsi128_si256(
        _mm_loadu_si128((const __m128i *) ghash_reverse));
    __m128i x = ghash_load(state);

    for (; blocks >= GHASH_AGGREGATE; blocks -= GHASH_AGGREGATE, data += 16 * GHASH_AGGREGATE) {
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        __m256i mid = _mm256_setzero_si256();
        int j;

        for (j = 0; j < GHASH_AGGREGATE / 2; j++) {
            __m256i c = _mm256_shuffle_epi8(
                _mm256_loadu_si256((const __m256i *) (data + 32 * j)), reverse);
            __m256i h = _mm256_loadu_si256((const __m256i *) (key + 4 * j));
            __m256i hk = _mm256_loadu_si256((const __m256i *) (key + 2 * GHASH_AGGREGATE + 4 * j));
            __m256i ck;
            if (j == 0) {
                c = _mm256_xor_si256(c, _mm256_inserti128_si256(_mm256_setzero_si256(), x, 0));
            }
            ck = _mm256_xor_si256(c, _mm256_shuffle_epi32(c, 0x4E));
            lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(c, h, 0x00));
            hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(c, h, 0x11));
            mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(ck, hk, 0x00));
        }
        x = ghash_finish(
            _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
            _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)),
            _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1)));
    }
    _mm256_zeroupper();
    if (blocks > 0) {
        x = ghash_group(key, x, data, blocks);
    }
    ghash_store(state, x);
}

void mbedtls_ghash_x86_setkey(unsigned paths, uint64_t key[MBEDTLS_GHASH_X86_KEY_WORDS],
                              const unsigned char h[16])
{
    (void) paths;
    ghash_setkey_clmul(key, h);
}

void mbedtls_ghash_x86_update(unsigned paths, const uint64_t key[MBEDTLS_GHASH_X86_KEY_WORDS],
                              unsigned char state[16], const unsigned char *data, size_t blocks)
{
    if ((paths & MBEDTLS_FASTPATH_GHASH_VCLMUL) && blocks >= GHASH_AGGREGATE) {
        ghash_update_vclmul(key, state, data, blocks);
    } else {
        ghash_update_clmul(key, state, data, blocks);
    }
}

#endif /* MBEDTLS_GHASH_X86 */
