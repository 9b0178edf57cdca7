/*
 *  SM3 hash function (GB/T 32905)
 */

#include "common.h"

#if defined(MBEDTLS_SM3_C)

#include "mbedtls/sm3.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/error.h"

#include <string.h>

/* Computes 32-byte SM3 digests, either in one call or streamed through a context that holds a byte
   count, eight chaining words and a block buffer. A stream needs the starts call first, then
   updates in pieces of any size, then finish. Update passes whole 64-byte blocks straight to the
   compression function and keeps the remainder in the buffer. Finish pads that remainder,
   compresses the last one or two blocks and writes out the chaining words. A non-zero result from
   the compression function is passed up at once. */
#define SM3_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

/* Applied to the new E at the end of each round; P1 below serves only the message expansion. */
#define SM3_P0(x) ((x) ^ SM3_ROTL((x), 9) ^ SM3_ROTL((x), 17))
#define SM3_P1(x) ((x) ^ SM3_ROTL((x), 15) ^ SM3_ROTL((x), 23))

/* The boolean functions of rounds 0..15 and 16..63. */
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
/* Majority: a result bit is 1 when at least two of the three inputs have it set. */
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
/* Choice: takes the bit of y where x is 1 and the bit of z where x is 0, without needing a
   complement. With x=1, y=1, z=0 it gives ((1^0)&1)^0 = 1. */
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

/* The round constants T_j already rotated left by j mod 32. */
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

/* Zeroing does not make the context ready to hash: the chaining words get their initial value only
   in mbedtls_sm3_starts_ret. */
void mbedtls_sm3_init(mbedtls_sm3_context *ctx)
{
    memset(ctx, 0, sizeof(mbedtls_sm3_context));
}

void mbedtls_sm3_free(mbedtls_sm3_context *ctx)
{
    if (ctx == NULL) {
        return;
    }

    /* A plain memset on memory that is about to die may be optimised away; this call is not. */
    mbedtls_platform_zeroize(ctx, sizeof(mbedtls_sm3_context));
}

/* Copies count, chaining words and buffered bytes, so a common prefix can be hashed once and then
   continued in two ways. */
void mbedtls_sm3_clone(mbedtls_sm3_context *dst,
                       const mbedtls_sm3_context *src)
{
    *dst = *src;
}

/* Begins a new message, also on a context that has already finished one. The buffer needs no
   clearing: a zero count means that no byte in it is taken as pending. */
int mbedtls_sm3_starts_ret(mbedtls_sm3_context *ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;

    ctx->state[0] = 0x7380166F;
    ctx->state[1] = 0x4914B2B9;
    ctx->state[2] = 0x172442D7;
    ctx->state[3] = 0xDA8A0600;
    ctx->state[4] = 0xA96F30BC;
    ctx->state[5] = 0x163138AA;
    ctx->state[6] = 0xE38DEE4D;
    ctx->state[7] = 0xB0FB0E4E;

    return 0;
}

/* W[j] of the message expansion from the sixteen words before it. */
#define SM3_EXPAND(j)                                                   \
    (W[(j)] = SM3_P1(W[(j) - 16] ^ W[(j) - 9] ^ SM3_ROTL(W[(j) - 3], 15)) \
              ^ SM3_ROTL(W[(j) - 13], 7) ^ W[(j) - 6])

/*
 * One round j on the working words. Instead of shifting the eight words
 * along, the caller names them in rotated order, so a round only writes D
 * (the new A), H (the new E) and rotates B and F in place. The expansion
 * of a later word (X) runs beside the round's own dependency chain.
 */
#define SM3_ROUND(j, A, B, C, D, E, F, G, H, FF, GG, X)                \
    do {                                                                \
        uint32_t a12 = SM3_ROTL((A), 12);                               \
        uint32_t ss1 = SM3_ROTL((a12 + sm3_k[(j)]) + (E), 7);           \
        uint32_t ss2 = ss1 ^ a12;                                       \
        X;                                                              \
        (D) = ((D) + (W[(j)] ^ W[(j) + 4])) + FF((A), (B), (C)) + ss2;  \
        (H) = ((H) + W[(j)]) + GG((E), (F), (G)) + ss1;                 \
        (B) = SM3_ROTL((B), 9);                                         \
        (F) = SM3_ROTL((F), 19);                                        \
        (H) = SM3_P0((H));                                              \
    } while (0)

/* Four rounds from j. */
#define SM3_ROUND4(j, FF, GG)                                               \
    do {                                                                    \
        SM3_ROUND((j) + 0, A, B, C, D, E, F, G, H, FF, GG, (void) 0);       \
        SM3_ROUND((j) + 1, D, A, B, C, H, E, F, G, FF, GG, (void) 0);       \
        SM3_ROUND((j) + 2, C, D, A, B, G, H, E, F, FF, GG, (void) 0);       \
        SM3_ROUND((j) + 3, B, C, D, A, F, G, H, E, FF, GG, (void) 0);       \
    } while (0)

/* Four rounds from j that first extend the schedule up to W[j + 7]. */
#define SM3_ROUND4_EXPAND(j, FF, GG)                                              \
    do {                                                                          \
        SM3_ROUND((j) + 0, A, B, C, D, E, F, G, H, FF, GG, SM3_EXPAND((j) + 4));  \
        SM3_ROUND((j) + 1, D, A, B, C, H, E, F, G, FF, GG, SM3_EXPAND((j) + 5));  \
        SM3_ROUND((j) + 2, C, D, A, B, G, H, E, F, FF, GG, SM3_EXPAND((j) + 6));  \
        SM3_ROUND((j) + 3, B, C, D, A, F, G, H, E, FF, GG, SM3_EXPAND((j) + 7));  \
    } while (0)

/* Folds one 64-byte block into ctx->state. It leaves the byte count and the buffer alone, so
   callers do the counting and may pass ctx->buffer itself as data. */
int mbedtls_internal_sm3_process(mbedtls_sm3_context *ctx,
                                 const unsigned char data[64])
{
    /* One record, so that the wipe below covers the schedule and the
     * working words alike. */
    struct {
        /* Round j reads W[j] and W[j + 4], so the last round, 63, needs W[67]: 68 words rather
           than 64. */
        uint32_t W[68];
        uint32_t A, B, C, D, E, F, G, H;
    } local;
    uint32_t *W = local.W;
    unsigned int i;

    /* Words are read big-endian whatever the host order: the bytes 61 62 63 80 become 0x61626380. */
    for (i = 0; i < 16; i++) {
        W[i] = MBEDTLS_GET_UINT32_BE(data, 4 * i);
    }

/* The four-round macros use the bare names A to H, which these defines map to the record. They
   must come after the struct declaration, or its member names would be replaced too. */
#define A local.A
#define B local.B
#define C local.C
#define D local.D
#define E local.E
#define F local.F
#define G local.G
#define H local.H
    A = ctx->state[0];
    B = ctx->state[1];
    C = ctx->state[2];
    D = ctx->state[3];
    E = ctx->state[4];
    F = ctx->state[5];
    G = ctx->state[6];
    H = ctx->state[7];

    /* Rounds 0 to 11 read no further than W[15], so the words loaded from the block are enough. */
    SM3_ROUND4(0, SM3_FF0, SM3_GG0);
    SM3_ROUND4(4, SM3_FF0, SM3_GG0);
    SM3_ROUND4(8, SM3_FF0, SM3_GG0);
    /* Round 12 is the first to need an expanded word, W[16]. SM3_ROUND evaluates its X argument
       before the line that reads W[j + 4], so each word exists just in time. */
    SM3_ROUND4_EXPAND(12, SM3_FF0, SM3_GG0);
    /* From round 16 on, the majority and choice functions replace the plain xor. */
    SM3_ROUND4_EXPAND(16, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(20, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(24, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(28, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(32, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(36, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(40, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(44, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(48, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(52, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(56, SM3_FF1, SM3_GG1);
    SM3_ROUND4_EXPAND(60, SM3_FF1, SM3_GG1);

    /* Each group of four rounds brings the rotated names back to their starting order, so A to H
       line up with state[0] to state[7] here. The xor with the old state keeps the compression
       from being run backwards. */
    ctx->state[0] ^= A;
    ctx->state[1] ^= B;
    ctx->state[2] ^= C;
    ctx->state[3] ^= D;
    ctx->state[4] ^= E;
    ctx->state[5] ^= F;
    ctx->state[6] ^= G;
    ctx->state[7] ^= H;
#undef A
#undef B
#undef C
#undef D
#undef E
#undef F
#undef G
#undef H

    /* The schedule and the working words depend on the message. */
    mbedtls_platform_zeroize(&local, sizeof(local));

    return 0;
}

int mbedtls_sm3_update_ret(mbedtls_sm3_context *ctx,
                           const unsigned char *input,
                           size_t ilen)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t fill;
    uint32_t left;

    /* Returns before input is looked at, so a null pointer is fine with a zero length. */
    if (ilen == 0) {
        return 0;
    }

    /* The number of buffered bytes is not stored; it is the total modulo 64. So left is 0 to 63
       and fill is 1 to 64. */
    left = ctx->total[0] & 0x3F;
    fill = 64 - left;

    ctx->total[0] += (uint32_t) ilen;
    if (ctx->total[0] < (uint32_t) ilen) {
        ctx->total[1]++;
    }

    /* Completes a partly filled buffer first. With 60 bytes pending and 10 arriving, 4 fill the
       block, it is compressed, and the other 6 go to the start of the buffer. */
    if (left && ilen >= fill) {
        memcpy(ctx->buffer + left, input, fill);
        if ((ret = mbedtls_internal_sm3_process(ctx, ctx->buffer)) != 0) {
            return ret;
        }
        input += fill;
        ilen  -= fill;
        left = 0;
    }

    /* Pending bytes cannot be overtaken here: if left is still non-zero, ilen is below fill and so
       below 64, and the loop does not run. */
    while (ilen >= 64) {
        if ((ret = mbedtls_internal_sm3_process(ctx, input)) != 0) {
            return ret;
        }
        input += 64;
        ilen  -= 64;
    }

    /* At most 63 bytes are pending after this copy; a full block never waits in the buffer. */
    if (ilen > 0) {
        memcpy(ctx->buffer + left, input, ilen);
    }

    return 0;
}

/* Padding and the final blocks change the chaining words, so the context needs
   mbedtls_sm3_starts_ret before it takes another message. */
int mbedtls_sm3_finish_ret(mbedtls_sm3_context *ctx,
                           unsigned char output[32])
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    uint32_t used;
    uint32_t high, low;
    unsigned int i;

    used = ctx->total[0] & 0x3F;
    /* At most 63 bytes are pending, so there is always room for the 0x80 marker. */
    ctx->buffer[used++] = 0x80;

    /* The length takes bytes 56 to 63. With 55 pending bytes, used is now 56 and one block
       suffices; with 56 it is 57 and a second block is needed. */
    if (used <= 56) {
        memset(ctx->buffer + used, 0, 56 - used);
    } else {
        /* No room for the length: it goes into a block of its own. */
        memset(ctx->buffer + used, 0, 64 - used);
        if ((ret = mbedtls_internal_sm3_process(ctx, ctx->buffer)) != 0) {
            return ret;
        }
        memset(ctx->buffer, 0, 56);
    }

    /* Turns the byte count into a 64-bit bit count; the top three bits of the low word move into
       the high one. A count of 0x20000000 bytes gives high = 1 and low = 0. */
    high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    low  = (ctx->total[0] << 3);
    MBEDTLS_PUT_UINT32_BE(high, ctx->buffer, 56);
    MBEDTLS_PUT_UINT32_BE(low,  ctx->buffer, 60);

    if ((ret = mbedtls_internal_sm3_process(ctx, ctx->buffer)) != 0) {
        return ret;
    }

    for (i = 0; i < 8; i++) {
        MBEDTLS_PUT_UINT32_BE(ctx->state[i], output, 4 * i);
    }

    return 0;
}

int mbedtls_sm3_ret(const unsigned char *input,
                    size_t ilen,
                    unsigned char output[32])
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    mbedtls_sm3_context ctx;

    mbedtls_sm3_init(&ctx);

    if ((ret = mbedtls_sm3_starts_ret(&ctx)) != 0) {
        goto exit;
    }
    if ((ret = mbedtls_sm3_update_ret(&ctx, input, ilen)) != 0) {
        goto exit;
    }
    if ((ret = mbedtls_sm3_finish_ret(&ctx, output)) != 0) {
        goto exit;
    }

/* Success and failure both end here, so the context on the stack is wiped on each path. */
exit:
    mbedtls_sm3_free(&ctx);

    return ret;
}

#endif /* MBEDTLS_SM3_C */
