/*
 *  SM3 hash function (GB/T 32905)
 */

#include "common.h"

#if defined(MBEDTLS_SM3_C)

#include "mbedtls/sm3.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/error.h"
#include "mbedtls/fastpath.h"

#include <string.h>

#include "sm3_internal.h"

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

/* The portable schedule is made as the rounds go: round i makes W_{i+4},
 * the last word that W'_i needs. The rounds read W_0..W_15 from the block
 * itself: the copy in W[] (for the expansion) may be written with wider
 * stores than the rounds' loads, and a load that has to wait for such a
 * store to reach the cache would hold up the rounds. */
#define SM3_PORTABLE_W(i)                                               \
    ((i) < 16 ? MBEDTLS_GET_UINT32_BE(data, 4 * (i)) : W[(i)])
#define SM3_PORTABLE_WP(i)      (SM3_PORTABLE_W(i) ^ SM3_PORTABLE_W((i) + 4))
#define SM3_PORTABLE_AHEAD(i)   SM3_EXPAND(W, (i) + 4)

static void sm3_compress_portable(uint32_t state[8],
                                  const unsigned char *data,
                                  size_t blocks)
{
    /* One record, so that the wipe below covers the schedule and the
     * working words alike. */
    struct {
        uint32_t W[68];
        uint32_t A, B, C, D, E, F, G, H;
    } local;
    uint32_t *W = local.W;
    unsigned int i;

#define A local.A
#define B local.B
#define C local.C
#define D local.D
#define E local.E
#define F local.F
#define G local.G
#define H local.H
    for (; blocks > 0; blocks--, data += 64) {
        for (i = 0; i < 16; i++) {
            W[i] = MBEDTLS_GET_UINT32_BE(data, 4 * i);
        }

        SM3_LOAD_STATE(state);
        SM3_ROUNDS64(SM3_ROUND, SM3_FF0, SM3_GG0, SM3_FF1, SM3_GG1,
                     SM3_PORTABLE_W, SM3_PORTABLE_WP, SM3_PORTABLE_AHEAD);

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

    /* The schedule and the working words depend on the message. */
    mbedtls_platform_zeroize(&local, sizeof(local));
}

/* `blocks` compressions of the chaining value, one per 64 bytes. */
static void sm3_compress(uint32_t state[8], const unsigned char *data, size_t blocks)
{
#if defined(MBEDTLS_SM3_X86)
    if (mbedtls_fastpath_get() & MBEDTLS_FASTPATH_SM3_AVX) {
        mbedtls_sm3_x86_compress(state, data, blocks);
        return;
    }
#endif
    sm3_compress_portable(state, data, blocks);
}

int mbedtls_internal_sm3_process(mbedtls_sm3_context *ctx,
                                 const unsigned char data[64])
{
    sm3_compress(ctx->state, data, 1);

    return 0;
}

int mbedtls_sm3_update_ret(mbedtls_sm3_context *ctx,
                           const unsigned char *input,
                           size_t ilen)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    size_t fill;
    uint32_t left;

    if (ilen == 0) {
        return 0;
    }

    left = ctx->total[0] & 0x3F;
    fill = 64 - left;

    ctx->total[0] += (uint32_t) ilen;
    if (ctx->total[0] < (uint32_t) ilen) {
        ctx->total[1]++;
    }

    if (left && ilen >= fill) {
        memcpy(ctx->buffer + left, input, fill);
        if ((ret = mbedtls_internal_sm3_process(ctx, ctx->buffer)) != 0) {
            return ret;
        }
        input += fill;
        ilen  -= fill;
        left = 0;
    }

    if (ilen >= 64) {
        /* Every whole block straight from the input, in one call. */
        size_t whole = ilen & ~(size_t) 63;
        sm3_compress(ctx->state, input, whole / 64);
        input += whole;
        ilen  -= whole;
    }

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
