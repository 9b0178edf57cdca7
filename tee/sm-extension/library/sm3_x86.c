/*
 *  SM3 compression for x86-64 with AVX and BMI2: the message schedule is
 *  made four words at a time in vector registers (128-bit, VEX-encoded),
 *  the rounds run on the general registers with BMI2's non-destructive
 *  rotations (rorx).
 *
 *  Built only for x86-64; every function that uses the instructions
 *  carries its own target attribute, so the file compiles for any x86-64
 *  and sm3.c takes this path only where CPUID reports them.
 */

#include "common.h"

#if defined(MBEDTLS_SM3_C)

#include "sm3_internal.h"

#if defined(MBEDTLS_SM3_X86)

#include "mbedtls/platform_util.h"

#include <immintrin.h>

#define SM3_X86_TARGET __attribute__((target("avx,bmi2")))

#define SM3_VROTL(x, n) \
    _mm_or_si128(_mm_slli_epi32((x), (n)), _mm_srli_epi32((x), 32 - (n)))

/* (x <<< 15) ^ (x <<< 23), the part of P1 beside x: the second rotation
 * is the first one's bytes turned by one, a single shuffle. */
#define SM3_VROTL8 _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14)
#define SM3_VP1_PART(x) \
    sm3_vp1_part(SM3_VROTL((x), 15))

SM3_X86_TARGET
static inline __m128i sm3_vp1_part(__m128i r15)
{
    return _mm_xor_si128(r15, _mm_shuffle_epi8(r15, SM3_VROTL8));
}

/*
 * W_j..W_{j+3} from the four vectors before them, x0 = W_{j-16..j-13} to
 * x3 = W_{j-4..j-1}:
 *   W_i = P1(W_{i-16} ^ W_{i-9} ^ (W_{i-3} <<< 15)) ^ (W_{i-13} <<< 7) ^ W_{i-6}.
 * W_{j+3} needs W_j, made in the same step: its lane is first computed
 * with 0 in place of W_j, and as P1 is linear over GF(2), the missing
 * P1(W_j <<< 15) is xored in once W_j is known.
 */
SM3_X86_TARGET
static inline __m128i sm3_x86_expand4(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i w16 = x0;
    const __m128i w13 = _mm_alignr_epi8(x1, x0, 12);
    const __m128i w9 = _mm_alignr_epi8(x2, x1, 12);
    const __m128i w6 = _mm_alignr_epi8(x3, x2, 8);
    const __m128i w3 = _mm_srli_si128(x3, 4);       /* W_j itself is 0 here */
    __m128i t, w, last;

    t = _mm_xor_si128(_mm_xor_si128(w16, w9), SM3_VROTL(w3, 15));
    w = _mm_xor_si128(_mm_xor_si128(t, SM3_VP1_PART(t)), _mm_xor_si128(SM3_VROTL(w13, 7), w6));

    last = SM3_VROTL(_mm_slli_si128(w, 12), 15);     /* W_j <<< 15 in the last lane */
    return _mm_xor_si128(_mm_xor_si128(w, last), SM3_VP1_PART(last));
}

/*
 * The rounds keep the new E in two pieces, E = U ^ V with U = x ^ (x <<< 9)
 * and V = x <<< 17 (x = TT2, E = P0(x)), so that GG of the next round,
 * which is linear in E, starts one step before E is whole: the round's
 * dependency chain through E gets one operation shorter. GG1 reads U and
 * V of the enclosing compression (GG0, a plain xor, is as quick on E
 * whole); E itself is still made, for SS1 and for F, G and H of later
 * rounds.
 */
#define SM3X_GG0(e, f, g) (((f) ^ (g)) ^ (e))
#define SM3X_GG1(e, f, g) (((((f) ^ (g)) & V) ^ (g)) ^ (((f) ^ (g)) & U))

/* Makes the compiler form x as written, so that it does not regroup the
 * additions around it and lengthen the chain through the late operand. */
#define SM3X_KEEP(x) __asm__ ("" : "+r" (x))

#define SM3X_ROUND(j, A, B, C, D, E, F, G, H, FF, GG, w, wp, X)        \
    do {                                                                \
        uint32_t a12 = SM3_ROTL((A), 12);                               \
        uint32_t a12k = a12 + sm3_k[(j)];                               \
        uint32_t ss1, ss2, tt1, tt2, x;                                 \
        SM3X_KEEP(a12k);                                                \
        ss1 = SM3_ROTL(a12k + (E), 7);                                  \
        ss2 = ss1 ^ a12;                                                \
        X;                                                              \
        tt1 = ((D) + (wp)) + FF((A), (B), (C));                         \
        SM3X_KEEP(tt1);                                                 \
        (D) = tt1 + ss2;                                                \
        tt2 = ((H) + (w)) + GG((E), (F), (G));                          \
        SM3X_KEEP(tt2);                                                 \
        x = tt2 + ss1;                                                  \
        (B) = SM3_ROTL((B), 9);                                         \
        (F) = SM3_ROTL((F), 19);                                        \
        U = x ^ SM3_ROTL(x, 9);                                         \
        V = SM3_ROTL(x, 17);                                            \
        (H) = U ^ V;                                                    \
    } while (0)

/*
 * The schedule of the next block is made in vector registers while the
 * rounds of this one run: its latency (each step waits for the one
 * before) then hides behind the rounds. The words of this block are read
 * from the schedule made during the previous block; the first block makes
 * its own as its rounds go, on the general registers (a lone block thus
 * needs no vector work at all).
 */
typedef struct {
    uint32_t w[68] __attribute__((aligned(16)));
    uint32_t wp[64] __attribute__((aligned(16)));
} sm3_x86_schedule;

#define SM3X_BSWAP32 _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)

/* W_0..W_15 of the block at p into the vectors and the next schedule. */
#define SM3X_NEXT_START(p)                                                              \
    do {                                                                                \
        nx0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) ((p) + 0)), bswap);    \
        nx1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) ((p) + 16)), bswap);   \
        nx2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) ((p) + 32)), bswap);   \
        nx3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) ((p) + 48)), bswap);   \
        _mm_store_si128((__m128i *) (next->w + 0), nx0);                                \
        _mm_store_si128((__m128i *) (next->w + 4), nx1);                                \
        _mm_store_si128((__m128i *) (next->w + 8), nx2);                                \
        _mm_store_si128((__m128i *) (next->w + 12), nx3);                               \
    } while (0)

/* At round i = 12, 16, .., 60: W_{i+4..i+7} and W'_{i-12..i-9} of the
 * next block. */
#define SM3X_NEXT_STEP(i)                                                       \
    do {                                                                        \
        if ((i) % 4 == 0) {                                                     \
            __m128i nx4 = sm3_x86_expand4(nx0, nx1, nx2, nx3);                  \
            _mm_store_si128((__m128i *) (next->w + (i) + 4), nx4);              \
            _mm_store_si128((__m128i *) (next->wp + (i) - 12),                  \
                            _mm_xor_si128(nx0, nx1));                           \
            nx0 = nx1;                                                          \
            nx1 = nx2;                                                          \
            nx2 = nx3;                                                          \
            nx3 = nx4;                                                          \
        }                                                                       \
    } while (0)

/* After round 63: W'_52..W'_63 of the next block from W_52..W_67. */
#define SM3X_NEXT_FINISH()                                                                  \
    do {                                                                                    \
        _mm_store_si128((__m128i *) (next->wp + 52), _mm_xor_si128(nx0, nx1));              \
        _mm_store_si128((__m128i *) (next->wp + 56), _mm_xor_si128(nx1, nx2));              \
        _mm_store_si128((__m128i *) (next->wp + 60), _mm_xor_si128(nx2, nx3));              \
    } while (0)

/* The first block: its schedule on the general registers as it goes;
 * W_0..W_15 straight from the block (as in the portable code, so that the
 * rounds do not wait for the stores of the copy that the expansion
 * reads). */
#define SM3X_FIRST_W(i)                                                 \
    ((i) < 16 ? MBEDTLS_GET_UINT32_BE(data, 4 * (i)) : cur->w[(i)])
#define SM3X_FIRST_WP(i)    (SM3X_FIRST_W(i) ^ SM3X_FIRST_W((i) + 4))
#define SM3X_FIRST_WORK(i)                                      \
    do {                                                        \
        SM3_EXPAND(cur->w, (i) + 4);                            \
        if (blocks > 1) {                                       \
            SM3X_NEXT_STEP(i);                                  \
        }                                                       \
    } while (0)

/* Every later block: its schedule made during the block before. */
#define SM3X_W(i)           cur->w[(i)]
#define SM3X_WP(i)          cur->wp[(i)]

/* A..H, and E as its two pieces U = E, V = 0. */
#define SM3X_LOAD_STATE()                                       \
    do {                                                        \
        SM3_LOAD_STATE(state);                                  \
        U = E;                                                  \
        V = 0;                                                  \
    } while (0)

SM3_X86_TARGET
void mbedtls_sm3_x86_compress(uint32_t state[8], const unsigned char *data, size_t blocks)
{
    /* Two records: the schedules, written through pointers, and the
     * working words, which the compiler then keeps in registers (it could
     * not if a store through those pointers might reach them). Both are
     * wiped at the end. */
    sm3_x86_schedule sched[2];
    struct {
        uint32_t A, B, C, D, E, F, G, H, U, V;
    } work;
    const __m128i bswap = SM3X_BSWAP32;
    /* Set before use whenever a next block exists; zero only so that
     * the compiler sees them set on every path. */
    __m128i nx0 = _mm_setzero_si128(), nx1 = nx0, nx2 = nx0, nx3 = nx0;
    sm3_x86_schedule *cur = &sched[0];
    sm3_x86_schedule *next = &sched[1];
    sm3_x86_schedule *spare;
    size_t wiped;
    unsigned int i;

    if (blocks == 0) {
        return;
    }

#define A work.A
#define B work.B
#define C work.C
#define D work.D
#define E work.E
#define F work.F
#define G work.G
#define H work.H
#define U work.U
#define V work.V
    for (i = 0; i < 16; i++) {
        cur->w[i] = MBEDTLS_GET_UINT32_BE(data, 4 * i);
    }
    if (blocks > 1) {
        SM3X_NEXT_START(data + 64);
    }
    SM3X_LOAD_STATE();
    SM3_ROUNDS64(SM3X_ROUND, SM3_FF0, SM3X_GG0, SM3_FF1, SM3X_GG1,
                 SM3X_FIRST_W, SM3X_FIRST_WP, SM3X_FIRST_WORK);
    if (blocks > 1) {
        SM3X_NEXT_FINISH();
    }
    SM3_FOLD_STATE(state);

    wiped = blocks > 1 ? sizeof(sched) : sizeof(sched[0]);
    for (blocks--, data += 64; blocks > 0; blocks--, data += 64) {
        spare = cur;
        cur = next;
        next = spare;
        /* After the last block the next schedule is made of that block
         * again and left unused: cheaper than a test in every round. */
        SM3X_NEXT_START(blocks > 1 ? data + 64 : data);
        SM3X_LOAD_STATE();
        SM3_ROUNDS64(SM3X_ROUND, SM3_FF0, SM3X_GG0, SM3_FF1, SM3X_GG1,
                     SM3X_W, SM3X_WP, SM3X_NEXT_STEP);
        SM3X_NEXT_FINISH();
        SM3_FOLD_STATE(state);
    }
#undef A
#undef B
#undef C
#undef D
#undef E
#undef F
#undef G
#undef H
#undef U
#undef V

    /* The schedules and the working words depend on the message. */
    mbedtls_platform_zeroize(sched, wiped);
    mbedtls_platform_zeroize(&work, sizeof(work));
}

#endif /* MBEDTLS_SM3_X86 */

#endif /* MBEDTLS_SM3_C */
