/*
 *  SM3 internals shared by the portable compression (sm3.c) and the
 *  x86-64 one (sm3_x86.c): the round constants, the boolean functions, the
 *  portable round and the frame of 64 rounds, which each compression fills
 *  with its own round and its own way of making the message schedule.
 */
#ifndef MBEDTLS_SM3_INTERNAL_H
#define MBEDTLS_SM3_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#define SM3_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

#define SM3_P0(x) ((x) ^ SM3_ROTL((x), 9) ^ SM3_ROTL((x), 17))
#define SM3_P1(x) ((x) ^ SM3_ROTL((x), 15) ^ SM3_ROTL((x), 23))

/* The boolean functions of rounds 0..15 and 16..63. */
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

/* The round constants T_j already rotated left by j mod 32. Indexed by
 * constants only, so the compiler folds them into the instructions. */
static const uint32_t sm3_k[64] = {
    0x79CC4519, 0xF3988A32, 0xE7311465, 0xCE6228CB,
    0x9CC45197, 0x3988A32F, 0x7311465E, 0xE6228CBC,
    0xCC451979, 0x988A32F3, 0x311465E7, 0x6228CBCE,
    0xC451979C, 0x88A32F39, 0x11465E73, 0x228CBCE6,
    0x9D8A7A87, 0x3B14F50F, 0x7629EA1E, 0xEC53D43C,
    0xD8A7A879, 0xB14F50F3, 0x629EA1E7, 0xC53D43CE,
    0x8A7A879D, 0x14F50F3B, 0x29EA1E76, 0x53D43CEC,
    0xA7A879D8, 0x4F50F3B1, 0x9EA1E762, 0x3D43CEC5,
    0x7A879D8A, 0xF50F3B14, 0xEA1E7629, 0xD43CEC53,
    0xA879D8A7, 0x50F3B14F, 0xA1E7629E, 0x43CEC53D,
    0x879D8A7A, 0x0F3B14F5, 0x1E7629EA, 0x3CEC53D4,
    0x79D8A7A8, 0xF3B14F50, 0xE7629EA1, 0xCEC53D43,
    0x9D8A7A87, 0x3B14F50F, 0x7629EA1E, 0xEC53D43C,
    0xD8A7A879, 0xB14F50F3, 0x629EA1E7, 0xC53D43CE,
    0x8A7A879D, 0x14F50F3B, 0x29EA1E76, 0x53D43CEC,
    0xA7A879D8, 0x4F50F3B1, 0x9EA1E762, 0x3D43CEC5,
};

/*
 * One round j on the working words, with W_j (w) and W'_j (wp). Instead
 * of shifting the eight words along, the caller names them in rotated
 * order, so a round only writes D (the new A), H (the new E) and rotates
 * B and F in place. X is work for later rounds (schedule words) that runs
 * beside the round's own dependency chain.
 */
#define SM3_ROUND(j, A, B, C, D, E, F, G, H, FF, GG, w, wp, X)         \
    do {                                                                \
        uint32_t a12 = SM3_ROTL((A), 12);                               \
        uint32_t ss1 = SM3_ROTL((a12 + sm3_k[(j)]) + (E), 7);           \
        uint32_t ss2 = ss1 ^ a12;                                       \
        X;                                                              \
        (D) = ((D) + (wp)) + FF((A), (B), (C)) + ss2;                   \
        (H) = ((H) + (w)) + GG((E), (F), (G)) + ss1;                    \
        (B) = SM3_ROTL((B), 9);                                         \
        (F) = SM3_ROTL((F), 19);                                        \
        (H) = SM3_P0((H));                                              \
    } while (0)

/* Four rounds from j with the round R (shaped like SM3_ROUND); WORD(i)
 * and WORDP(i) name W_i and W'_i, X(i) is the side work of round i. */
#define SM3_ROUND4(R, j, FF, GG, WORD, WORDP, X)                                \
    do {                                                                        \
        R((j) + 0, A, B, C, D, E, F, G, H, FF, GG,                              \
          WORD((j) + 0), WORDP((j) + 0), X((j) + 0));                           \
        R((j) + 1, D, A, B, C, H, E, F, G, FF, GG,                              \
          WORD((j) + 1), WORDP((j) + 1), X((j) + 1));                           \
        R((j) + 2, C, D, A, B, G, H, E, F, FF, GG,                              \
          WORD((j) + 2), WORDP((j) + 2), X((j) + 2));                           \
        R((j) + 3, B, C, D, A, F, G, H, E, FF, GG,                              \
          WORD((j) + 3), WORDP((j) + 3), X((j) + 3));                           \
    } while (0)

#define SM3_NO_WORK(i) ((void) 0)

/* The 64 rounds on A..H with the round R and the boolean functions FF0,
 * GG0 (rounds 0..15) and FF1, GG1 (16..63); the side work X starts at
 * round 12, where a schedule made as the rounds go needs W_16. */
#define SM3_ROUNDS64(R, FF0, GG0, FF1, GG1, WORD, WORDP, X)     \
    do {                                                        \
        SM3_ROUND4(R, 0, FF0, GG0, WORD, WORDP, SM3_NO_WORK);   \
        SM3_ROUND4(R, 4, FF0, GG0, WORD, WORDP, SM3_NO_WORK);   \
        SM3_ROUND4(R, 8, FF0, GG0, WORD, WORDP, SM3_NO_WORK);   \
        SM3_ROUND4(R, 12, FF0, GG0, WORD, WORDP, X);            \
        SM3_ROUND4(R, 16, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 20, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 24, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 28, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 32, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 36, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 40, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 44, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 48, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 52, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 56, FF1, GG1, WORD, WORDP, X);            \
        SM3_ROUND4(R, 60, FF1, GG1, WORD, WORDP, X);            \
    } while (0)

/* The working words A..H from the chaining value, and the chaining value
 * xored with them after the rounds. */
#define SM3_LOAD_STATE(state)                                   \
    do {                                                        \
        A = (state)[0];                                         \
        B = (state)[1];                                         \
        C = (state)[2];                                         \
        D = (state)[3];                                         \
        E = (state)[4];                                         \
        F = (state)[5];                                         \
        G = (state)[6];                                         \
        H = (state)[7];                                         \
    } while (0)

#define SM3_FOLD_STATE(state)                                   \
    do {                                                        \
        (state)[0] ^= A;                                        \
        (state)[1] ^= B;                                        \
        (state)[2] ^= C;                                        \
        (state)[3] ^= D;                                        \
        (state)[4] ^= E;                                        \
        (state)[5] ^= F;                                        \
        (state)[6] ^= G;                                        \
        (state)[7] ^= H;                                        \
    } while (0)

/* W_j of the message expansion from the sixteen words before it, in W[]. */
#define SM3_EXPAND(W, j)                                                \
    ((W)[(j)] = SM3_P1((W)[(j) - 16] ^ (W)[(j) - 9] ^ SM3_ROTL((W)[(j) - 3], 15)) \
                ^ SM3_ROTL((W)[(j) - 13], 7) ^ (W)[(j) - 6])

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MBEDTLS_SM3_X86
/* `blocks` compressions of `state`, one per 64 bytes of `data`; taken
 * where mbedtls_fastpath_get() reports MBEDTLS_FASTPATH_SM3_AVX (AVX, with
 * the YMM state saved by the OS, and BMI2). */
void mbedtls_sm3_x86_compress(uint32_t state[8], const unsigned char *data, size_t blocks);
#endif

#endif /* MBEDTLS_SM3_INTERNAL_H */
