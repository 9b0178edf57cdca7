/*
 *  Arithmetic dedicated to sm2p256r1: p = 2^256 - 2^224 - 2^96 + 2^64 - 1.
 *
 *  Field elements and scalars are four 64-bit limbs (least significant
 *  first) in Montgomery form, always fully reduced; points are Jacobian
 *  (X / Z^2, Y / Z^3), Z = 0 being the point at infinity.
 */

#include "common.h"

#if defined(MBEDTLS_SM2_C) && defined(MBEDTLS_ECP_DP_SM2P256R1_ENABLED)

#include "sm2p256.h"

#include "mbedtls/error.h"
#include "mbedtls/platform_util.h"

#include <string.h>

typedef struct {
    uint64_t m[4];    /* the modulus */
    uint64_t m0;      /* -m^-1 mod 2^64 */
    uint64_t one[4];  /* 2^256 mod m: 1 in Montgomery form */
    uint64_t r2[4];   /* 2^512 mod m */
} sm2p256_modulus;

static const sm2p256_modulus FP = {
    { UINT64_C(0xFFFFFFFFFFFFFFFF), UINT64_C(0xFFFFFFFF00000000),
      UINT64_C(0xFFFFFFFFFFFFFFFF), UINT64_C(0xFFFFFFFEFFFFFFFF) },
    UINT64_C(1),
    { UINT64_C(0x0000000000000001), UINT64_C(0x00000000FFFFFFFF),
      UINT64_C(0x0000000000000000), UINT64_C(0x0000000100000000) },
    { UINT64_C(0x0000000200000003), UINT64_C(0x00000002FFFFFFFF),
      UINT64_C(0x0000000100000001), UINT64_C(0x0000000400000002) },
};

static const sm2p256_modulus FN = {
    { UINT64_C(0x53BBF40939D54123), UINT64_C(0x7203DF6B21C6052B),
      UINT64_C(0xFFFFFFFFFFFFFFFF), UINT64_C(0xFFFFFFFEFFFFFFFF) },
    UINT64_C(0x327F9E8872350975),
    { UINT64_C(0xAC440BF6C62ABEDD), UINT64_C(0x8DFC2094DE39FAD4),
      UINT64_C(0x0000000000000000), UINT64_C(0x0000000100000000) },
    { UINT64_C(0x901192AF7C114F20), UINT64_C(0x3464504ADE6FA2FA),
      UINT64_C(0x620FC84C3AFFE0D4), UINT64_C(0x1EB5E412A22B3D3B) },
};

#include "sm2p256_table.h"

static int sm2p256_enabled = 1;

/*
 * Limb arithmetic. a * b + c + carry never overflows 128 bits.
 */
#if defined(__SIZEOF_INT128__)
typedef unsigned __int128 sm2p256_u128;

static inline uint64_t mac(uint64_t a, uint64_t b, uint64_t c, uint64_t *carry)
{
    sm2p256_u128 t = (sm2p256_u128) a * b + c + *carry;
    *carry = (uint64_t) (t >> 64);
    return (uint64_t) t;
}
#else
/* Compilers without a 128-bit type: the product from 32-bit halves. */
static inline uint64_t mac(uint64_t a, uint64_t b, uint64_t c, uint64_t *carry)
{
    const uint64_t al = a & 0xFFFFFFFF, ah = a >> 32;
    const uint64_t bl = b & 0xFFFFFFFF, bh = b >> 32;
    const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFF) + (hl & 0xFFFFFFFF);
    uint64_t lo = (ll & 0xFFFFFFFF) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);

    lo += c;
    hi += lo < c;
    lo += *carry;
    hi += lo < *carry;
    *carry = hi;
    return lo;
}
#endif

#if defined(__SIZEOF_INT128__)
static inline uint64_t adc(uint64_t a, uint64_t b, uint64_t *carry)
{
    sm2p256_u128 t = (sm2p256_u128) a + b + *carry;
    *carry = (uint64_t) (t >> 64);
    return (uint64_t) t;
}

static inline uint64_t sbb(uint64_t a, uint64_t b, uint64_t *borrow)
{
    sm2p256_u128 t = (sm2p256_u128) a - b - *borrow;
    *borrow = (uint64_t) (t >> 64) & 1;
    return (uint64_t) t;
}
#else
static inline uint64_t adc(uint64_t a, uint64_t b, uint64_t *carry)
{
    uint64_t t = a + *carry;
    uint64_t c = t < a;

    t += b;
    c += t < b;
    *carry = c;
    return t;
}

static inline uint64_t sbb(uint64_t a, uint64_t b, uint64_t *borrow)
{
    uint64_t t = a - b;
    uint64_t c = a < b;
    uint64_t u = t - *borrow;

    c += t < *borrow;
    *borrow = c;
    return u;
}
#endif

/* All ones when x is 0, else 0. */
static inline uint64_t mask_zero(uint64_t x)
{
    return ((x | (0 - x)) >> 63) - 1;
}

static inline uint64_t mask_eq(uint64_t a, uint64_t b)
{
    return mask_zero(a ^ b);
}

static inline uint64_t limbs_zero(const uint64_t a[4])
{
    return mask_zero(a[0] | a[1] | a[2] | a[3]);
}

/* r = mask ? a : r */
static inline void limbs_cmov(uint64_t r[4], const uint64_t a[4], uint64_t mask)
{
    int i;
    for (i = 0; i < 4; i++) {
        r[i] = (r[i] & ~mask) | (a[i] & mask);
    }
}

/* r = (c:t) - m when that is not negative, else (c:t); (c:t) < 2m.
 * Written out limb by limb: compilers keep it in registers. */
static inline void reduce_once(uint64_t r[4], const uint64_t t[4], uint64_t c,
                               const uint64_t m[4])
{
    uint64_t bw = 0, mask;
    const uint64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3];
    const uint64_t d0 = sbb(t0, m[0], &bw);
    const uint64_t d1 = sbb(t1, m[1], &bw);
    const uint64_t d2 = sbb(t2, m[2], &bw);
    const uint64_t d3 = sbb(t3, m[3], &bw);

    (void) sbb(c, 0, &bw);
    mask = 0 - bw;
    r[0] = (t0 & mask) | (d0 & ~mask);
    r[1] = (t1 & mask) | (d1 & ~mask);
    r[2] = (t2 & mask) | (d2 & ~mask);
    r[3] = (t3 & mask) | (d3 & ~mask);
}

/*
 * r = a * b / 2^256 mod m (CIOS, one round per limb of b, unrolled so that
 * everything stays in registers); a, b < m. M0..M3 are the limbs of m and
 * MINV is -m^-1 mod 2^64.
 */
#define MONT_ROUND(bi, M0, M1, M2, M3, MINV)                \
    do {                                                    \
        uint64_t c = 0, c2 = 0, t5, u;                      \
        t0 = mac(a0, (bi), t0, &c);                         \
        t1 = mac(a1, (bi), t1, &c);                         \
        t2 = mac(a2, (bi), t2, &c);                         \
        t3 = mac(a3, (bi), t3, &c);                         \
        t4 = adc(t4, c, &c2);                               \
        t5 = c2;                                            \
        u = t0 * (MINV);                                    \
        c = 0;                                              \
        (void) mac(u, (M0), t0, &c);                        \
        t0 = mac(u, (M1), t1, &c);                          \
        t1 = mac(u, (M2), t2, &c);                          \
        t2 = mac(u, (M3), t3, &c);                          \
        c2 = 0;                                             \
        t3 = adc(t4, c, &c2);                               \
        t4 = t5 + c2;                                       \
    } while (0)

#define MONT_MUL_BODY(M, MINV)                                              \
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];              \
    const uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];              \
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;                        \
    uint64_t t[4];                                                          \
    MONT_ROUND(b0, M[0], M[1], M[2], M[3], MINV);                           \
    MONT_ROUND(b1, M[0], M[1], M[2], M[3], MINV);                           \
    MONT_ROUND(b2, M[0], M[1], M[2], M[3], MINV);                           \
    MONT_ROUND(b3, M[0], M[1], M[2], M[3], MINV);                           \
    t[0] = t0;                                                              \
    t[1] = t1;                                                              \
    t[2] = t2;                                                              \
    t[3] = t3;                                                              \
    reduce_once(r, t, t4, M)

/*
 * r = a^2 / 2^256 mod m: the square with each cross product taken once,
 * then four reduction rounds on its low half, which stays below 2^256 each
 * time, and the high half added at the end; a < m.
 */
#define REDC_ROUND(M, MINV)                                 \
    do {                                                    \
        uint64_t rc = 0;                                    \
        const uint64_t u = t0 * (MINV);                     \
        (void) mac(u, (M)[0], t0, &rc);                     \
        t0 = mac(u, (M)[1], t1, &rc);                       \
        t1 = mac(u, (M)[2], t2, &rc);                       \
        t2 = mac(u, (M)[3], t3, &rc);                       \
        t3 = rc;                                            \
    } while (0)

/* (hi:lo) += ai^2 with the carry c in and out. */
#define ADD_SQUARE(ai, lo, hi)                              \
    do {                                                    \
        uint64_t sh = 0;                                    \
        const uint64_t sl = mac((ai), (ai), 0, &sh);        \
        lo = adc(lo, sl, &c);                               \
        hi = adc(hi, sh, &c);                               \
    } while (0)

#define MONT_SQR_BODY(M, MINV)                                              \
    const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];              \
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c = 0;                         \
    uint64_t t[4];                                                          \
    /* the cross products */                                                \
    t1 = mac(a0, a1, 0, &c);                                                \
    t2 = mac(a0, a2, 0, &c);                                                \
    t3 = mac(a0, a3, 0, &c);                                                \
    t4 = c;                                                                 \
    c = 0;                                                                  \
    t3 = mac(a1, a2, t3, &c);                                               \
    t4 = mac(a1, a3, t4, &c);                                               \
    t5 = c;                                                                 \
    c = 0;                                                                  \
    t5 = mac(a2, a3, t5, &c);                                               \
    t6 = c;                                                                 \
    /* doubled */                                                           \
    t7 = t6 >> 63;                                                          \
    t6 = (t6 << 1) | (t5 >> 63);                                            \
    t5 = (t5 << 1) | (t4 >> 63);                                            \
    t4 = (t4 << 1) | (t3 >> 63);                                            \
    t3 = (t3 << 1) | (t2 >> 63);                                            \
    t2 = (t2 << 1) | (t1 >> 63);                                            \
    t1 = t1 << 1;                                                           \
    /* plus the squares */                                                  \
    t0 = 0;                                                                 \
    c = 0;                                                                  \
    ADD_SQUARE(a0, t0, t1);                                                 \
    ADD_SQUARE(a1, t2, t3);                                                 \
    ADD_SQUARE(a2, t4, t5);                                                 \
    ADD_SQUARE(a3, t6, t7);                                                 \
    REDC_ROUND(M, MINV);                                                    \
    REDC_ROUND(M, MINV);                                                    \
    REDC_ROUND(M, MINV);                                                    \
    REDC_ROUND(M, MINV);                                                    \
    c = 0;                                                                  \
    t[0] = adc(t0, t4, &c);                                                 \
    t[1] = adc(t1, t5, &c);                                                 \
    t[2] = adc(t2, t6, &c);                                                 \
    t[3] = adc(t3, t7, &c);                                                 \
    reduce_once(r, t, c, M)

static void mont_sqr_p(uint64_t r[4], const uint64_t a[4])
{
    MONT_SQR_BODY(FP.m, FP.m0);
}

static void mont_sqr_n(uint64_t r[4], const uint64_t a[4])
{
    MONT_SQR_BODY(FN.m, FN.m0);
}

static void mont_mul_p(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    MONT_MUL_BODY(FP.m, FP.m0);
}

static void mont_mul_n(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    MONT_MUL_BODY(FN.m, FN.m0);
}

static void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                     const sm2p256_modulus *M)
{
    if (M == &FP) {
        mont_mul_p(r, a, b);
    } else {
        mont_mul_n(r, a, b);
    }
}

static void mont_sqr(uint64_t r[4], const uint64_t a[4], const sm2p256_modulus *M)
{
    if (M == &FP) {
        mont_sqr_p(r, a);
    } else {
        mont_sqr_n(r, a);
    }
}


static inline void mod_add_inline(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                  const sm2p256_modulus *M)
{
    uint64_t t[4], c = 0;

    t[0] = adc(a[0], b[0], &c);
    t[1] = adc(a[1], b[1], &c);
    t[2] = adc(a[2], b[2], &c);
    t[3] = adc(a[3], b[3], &c);
    reduce_once(r, t, c, M->m);
}

static inline void mod_sub_inline(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                  const sm2p256_modulus *M)
{
    uint64_t bw = 0, c = 0, mask;
    const uint64_t t0 = sbb(a[0], b[0], &bw);
    const uint64_t t1 = sbb(a[1], b[1], &bw);
    const uint64_t t2 = sbb(a[2], b[2], &bw);
    const uint64_t t3 = sbb(a[3], b[3], &bw);

    mask = 0 - bw;
    r[0] = adc(t0, M->m[0] & mask, &c);
    r[1] = adc(t1, M->m[1] & mask, &c);
    r[2] = adc(t2, M->m[2] & mask, &c);
    r[3] = adc(t3, M->m[3] & mask, &c);
}

static void fe_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    mod_add_inline(r, a, b, &FP);
}

static void fe_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    mod_sub_inline(r, a, b, &FP);
}

static void mod_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                    const sm2p256_modulus *M)
{
    mod_add_inline(r, a, b, M);
}

static void mod_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                    const sm2p256_modulus *M)
{
    mod_sub_inline(r, a, b, M);
}

/* r = a^e with a public exponent e, Montgomery form: 4-bit windows. */
static void mont_pow(uint64_t r[4], const uint64_t a[4], const uint64_t e[4],
                     const sm2p256_modulus *M)
{
    uint64_t tbl[16][4], acc[4];
    int i, j;

    memcpy(tbl[0], M->one, sizeof(tbl[0]));
    memcpy(tbl[1], a, sizeof(tbl[1]));
    for (i = 2; i < 16; i++) {
        mont_mul(tbl[i], tbl[i - 1], a, M);
    }
    memcpy(acc, M->one, sizeof(acc));
    for (i = 63; i >= 0; i--) {
        const unsigned w = (unsigned) (e[i / 16] >> (4 * (i % 16))) & 15;
        for (j = 0; j < 4; j++) {
            mont_sqr(acc, acc, M);
        }
        mont_mul(acc, acc, tbl[w], M);
    }
    memcpy(r, acc, sizeof(acc));
    mbedtls_platform_zeroize(tbl, sizeof(tbl));
}

/* r = a^-1 = a^(m - 2) mod m (0 for 0), Montgomery form; the low limb of
 * either modulus is at least 2. */
static void mont_inv(uint64_t r[4], const uint64_t a[4], const sm2p256_modulus *M)
{
    const uint64_t e[4] = { M->m[0] - 2, M->m[1], M->m[2], M->m[3] };

    mont_pow(r, a, e, M);
}

/* Big-endian bytes to limbs, as they are. */
static void limbs_load(uint64_t r[4], const unsigned char b[32])
{
    int i, j;

    for (i = 0; i < 4; i++) {
        r[i] = 0;
        for (j = 0; j < 8; j++) {
            r[i] |= (uint64_t) b[31 - 8 * i - j] << (8 * j);
        }
    }
}

/* Big-endian bytes to limbs, reduced modulo m (any 256-bit input < 2m). */
static void limbs_from_bytes(uint64_t r[4], const unsigned char b[32], const uint64_t m[4])
{
    uint64_t t[4];

    limbs_load(t, b);
    reduce_once(r, t, 0, m);
}

static void limbs_to_bytes(unsigned char b[32], const uint64_t a[4])
{
    int i, j;

    for (i = 0; i < 4; i++) {
        for (j = 0; j < 8; j++) {
            b[31 - 8 * i - j] = (unsigned char) (a[i] >> (8 * j));
        }
    }
}

static void to_mont(uint64_t r[4], const unsigned char b[32], const sm2p256_modulus *M)
{
    uint64_t t[4];

    limbs_from_bytes(t, b, M->m);
    mont_mul(r, t, M->r2, M);
    mbedtls_platform_zeroize(t, sizeof(t));
}

static void from_mont(unsigned char b[32], const uint64_t a[4], const sm2p256_modulus *M)
{
    static const uint64_t one[4] = { 1, 0, 0, 0 };
    uint64_t t[4];

    mont_mul(t, a, one, M);
    limbs_to_bytes(b, t);
    mbedtls_platform_zeroize(t, sizeof(t));
}

/* Field shorthands modulo p. */
#define fmul(r, a, b) mont_mul_p((r), (a), (b))
#define fsqr(r, a)    mont_sqr_p((r), (a))
#define fadd(r, a, b) fe_add((r), (a), (b))
#define fsub(r, a, b) fe_sub((r), (a), (b))

typedef struct {
    uint64_t x[4], y[4], z[4];
} sm2p256_jac;

typedef struct {
    uint64_t x[4], y[4];
} sm2p256_aff;

static void jac_cmov(sm2p256_jac *r, const sm2p256_jac *a, uint64_t mask)
{
    limbs_cmov(r->x, a->x, mask);
    limbs_cmov(r->y, a->y, mask);
    limbs_cmov(r->z, a->z, mask);
}

/* 2P with a = -3: delta = Z^2, gamma = Y^2, beta = X * gamma,
 * alpha = 3 (X - delta)(X + delta). r may be p. */
static void pt_dbl(sm2p256_jac *r, const sm2p256_jac *p)
{
    uint64_t delta[4], gamma[4], beta[4], alpha[4], t1[4], t2[4];

    fsqr(delta, p->z);
    fsqr(gamma, p->y);
    fmul(beta, p->x, gamma);
    fsub(t1, p->x, delta);
    fadd(t2, p->x, delta);
    fmul(alpha, t1, t2);
    fadd(t1, alpha, alpha);
    fadd(alpha, t1, alpha);

    /* Z3 = (Y + Z)^2 - gamma - delta */
    fadd(t1, p->y, p->z);
    fsqr(t1, t1);
    fsub(t1, t1, gamma);
    fsub(r->z, t1, delta);

    /* X3 = alpha^2 - 8 beta */
    fadd(beta, beta, beta);
    fadd(beta, beta, beta);
    fsqr(t1, alpha);
    fadd(t2, beta, beta);
    fsub(r->x, t1, t2);

    /* Y3 = alpha (4 beta - X3) - 8 gamma^2 */
    fsub(t1, beta, r->x);
    fmul(t1, alpha, t1);
    fsqr(t2, gamma);
    fadd(t2, t2, t2);
    fadd(t2, t2, t2);
    fadd(t2, t2, t2);
    fsub(r->y, t1, t2);
}

/*
 * P + Q by the general formulas, valid when neither is the point at
 * infinity and P != +-Q; q_z NULL means Z2 = 1 (mixed addition). The masks
 * tell when H = U2 - U1 and R = S2 - S1 are zero (P = +-Q). r may be p.
 */
static void pt_add_formula(sm2p256_jac *r, const sm2p256_jac *p,
                           const uint64_t q_x[4], const uint64_t q_y[4], const uint64_t *q_z,
                           uint64_t *h_zero, uint64_t *r_zero)
{
    uint64_t z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4];
    uint64_t h[4], rr[4], hh[4], hhh[4], v[4], t[4];
    sm2p256_jac out;

    fsqr(z1z1, p->z);
    if (q_z != NULL) {
        fsqr(z2z2, q_z);
        fmul(u1, p->x, z2z2);
        fmul(s1, p->y, q_z);
        fmul(s1, s1, z2z2);
    } else {
        memcpy(u1, p->x, sizeof(u1));
        memcpy(s1, p->y, sizeof(s1));
    }
    fmul(u2, q_x, z1z1);
    fmul(s2, q_y, p->z);
    fmul(s2, s2, z1z1);
    fsub(h, u2, u1);
    fsub(rr, s2, s1);
    *h_zero = limbs_zero(h);
    *r_zero = limbs_zero(rr);

    fsqr(hh, h);
    fmul(hhh, hh, h);
    fmul(v, u1, hh);
    /* X3 = R^2 - H^3 - 2 V */
    fsqr(t, rr);
    fsub(t, t, hhh);
    fsub(t, t, v);
    fsub(out.x, t, v);
    /* Y3 = R (V - X3) - S1 H^3 */
    fsub(t, v, out.x);
    fmul(t, rr, t);
    fmul(s1, s1, hhh);
    fsub(out.y, t, s1);
    /* Z3 = Z1 Z2 H */
    if (q_z != NULL) {
        fmul(t, p->z, q_z);
        fmul(out.z, t, h);
    } else {
        fmul(out.z, p->z, h);
    }
    *r = out;
}

/*
 * P + Q in constant time where the callers rule out P = +-Q for finite
 * points (see the scalar multiplications); either may be at infinity.
 */
static void pt_add_ct(sm2p256_jac *r, const sm2p256_jac *p, const sm2p256_jac *q)
{
    const uint64_t p_inf = limbs_zero(p->z), q_inf = limbs_zero(q->z);
    sm2p256_jac sum, keep_p = *p;
    uint64_t hz, rz;

    pt_add_formula(&sum, p, q->x, q->y, q->z, &hz, &rz);
    jac_cmov(&sum, q, p_inf);
    jac_cmov(&sum, &keep_p, q_inf);
    *r = sum;
}

/* P + Q with Q affine, constant time; q_inf: all ones when Q is the point
 * at infinity. */
static void pt_madd_ct(sm2p256_jac *r, const sm2p256_jac *p, const sm2p256_aff *q,
                       uint64_t q_inf)
{
    const uint64_t p_inf = limbs_zero(p->z);
    sm2p256_jac sum, keep_p = *p, qj;
    uint64_t hz, rz;

    pt_add_formula(&sum, p, q->x, q->y, NULL, &hz, &rz);
    memcpy(qj.x, q->x, sizeof(qj.x));
    memcpy(qj.y, q->y, sizeof(qj.y));
    memcpy(qj.z, FP.one, sizeof(qj.z));
    jac_cmov(&sum, &qj, p_inf);
    jac_cmov(&sum, &keep_p, q_inf);
    *r = sum;
}

/* P + Q for public finite points (q_z as in pt_add_formula), with the
 * cases P = Q (the double) and P = -Q (the point at infinity). r may be p. */
static void pt_add_finite_vt(sm2p256_jac *r, const sm2p256_jac *p, const uint64_t q_x[4],
                             const uint64_t q_y[4], const uint64_t *q_z)
{
    uint64_t hz, rz;
    sm2p256_jac sum;

    pt_add_formula(&sum, p, q_x, q_y, q_z, &hz, &rz);
    if (hz) {
        if (rz) {
            pt_dbl(r, p);
        } else {
            memset(r, 0, sizeof(*r));
        }
        return;
    }
    *r = sum;
}

/* P + Q for public points: every case. */
static void pt_add_vt(sm2p256_jac *r, const sm2p256_jac *p, const sm2p256_jac *q)
{
    if (limbs_zero(p->z)) {
        *r = *q;
        return;
    }
    if (limbs_zero(q->z)) {
        *r = *p;
        return;
    }
    pt_add_finite_vt(r, p, q->x, q->y, q->z);
}

/* r = -a mod p. */
static void fe_neg(uint64_t r[4], const uint64_t a[4])
{
    static const uint64_t zero[4] = { 0, 0, 0, 0 };

    fsub(r, zero, a);
}

static void pt_neg(sm2p256_jac *r, const sm2p256_jac *p)
{
    *r = *p;
    fe_neg(r->y, p->y);
}

/* Affine x || y as big-endian bytes; returns 1 (and zeros) for infinity. */
static int pt_to_bytes(unsigned char out[64], const sm2p256_jac *p)
{
    uint64_t zi[4], zi2[4], t[4];
    const uint64_t inf = limbs_zero(p->z);

    mont_inv(zi, p->z, &FP);
    fsqr(zi2, zi);
    fmul(t, p->x, zi2);
    from_mont(out, t, &FP);
    fmul(zi2, zi2, zi);
    fmul(t, p->y, zi2);
    from_mont(out + 32, t, &FP);
    return (int) (inf & 1);
}

static void pt_from_bytes(sm2p256_jac *r, const unsigned char in[64])
{
    to_mont(r->x, in, &FP);
    to_mont(r->y, in + 32, &FP);
    memcpy(r->z, FP.one, sizeof(r->z));
}

/* k mod n as limbs (not in Montgomery form). */
static void scalar_from_bytes(uint64_t k[4], const unsigned char b[32])
{
    limbs_from_bytes(k, b, FN.m);
}

static unsigned scalar_nibble(const uint64_t k[4], int i)
{
    return (unsigned) (k[i / 16] >> (4 * (i % 16))) & 15;
}

/*
 * [k]G, k < n, constant time: one mixed addition per 4-bit digit d of
 * window w from the table of d * 16^w * G, read whole for every digit. The
 * partial sum c G before window w has c < 16^w, and c + d 16^w <= k < n:
 * the two terms are never equal or opposite unless one is 0.
 */
static void mul_base_ct(sm2p256_jac *r, const uint64_t k[4])
{
    sm2p256_jac acc;
    sm2p256_aff sel;
    int w, j, i;

    memset(&acc, 0, sizeof(acc));
    for (w = 0; w < 64; w++) {
        const uint64_t d = scalar_nibble(k, w);

        memset(&sel, 0, sizeof(sel));
        for (j = 0; j < 15; j++) {
            const uint64_t mask = mask_eq(d, (uint64_t) j + 1);
            for (i = 0; i < 4; i++) {
                sel.x[i] |= sm2p256_base_table[w][j][i] & mask;
                sel.y[i] |= sm2p256_base_table[w][j][4 + i] & mask;
            }
        }
        pt_madd_ct(&acc, &acc, &sel, mask_zero(d));
    }
    *r = acc;
    mbedtls_platform_zeroize(&acc, sizeof(acc));
    mbedtls_platform_zeroize(&sel, sizeof(sel));
}

/*
 * [k]P, k < n, P of order n, constant time: 4-bit fixed windows over a table
 * of 0..15 times P, read whole for every digit. The sum 16 c P + d P never
 * has 16 c = +-d (mod n) for finite terms, since 16 c + d <= k < n.
 */
static void mul_point_ct(sm2p256_jac *r, const uint64_t k[4], const sm2p256_jac *p)
{
    sm2p256_jac tbl[16], acc, sel;
    int w, j;

    memset(&tbl[0], 0, sizeof(tbl[0]));
    tbl[1] = *p;
    pt_dbl(&tbl[2], p);
    for (j = 3; j < 16; j++) {
        pt_add_vt(&tbl[j], &tbl[j - 1], p);
    }

    memset(&acc, 0, sizeof(acc));
    for (w = 63; w >= 0; w--) {
        const uint64_t d = scalar_nibble(k, w);

        if (w != 63) {
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
            pt_dbl(&acc, &acc);
        }
        memset(&sel, 0, sizeof(sel));
        for (j = 0; j < 16; j++) {
            jac_cmov(&sel, &tbl[j], mask_eq(d, (uint64_t) j));
        }
        pt_add_ct(&acc, &acc, &sel);
    }
    *r = acc;
    mbedtls_platform_zeroize(&acc, sizeof(acc));
    mbedtls_platform_zeroize(&sel, sizeof(sel));
    mbedtls_platform_zeroize(tbl, sizeof(tbl));
}

/* Width-5 NAF of k < 2^256: digits odd in [-15, 15] or 0; returns the
 * number of digits. Variable time. */
#define SM2P256_WNAF_LEN 258
static int wnaf5(signed char out[SM2P256_WNAF_LEN], const uint64_t k_in[4])
{
    uint64_t k[5] = { k_in[0], k_in[1], k_in[2], k_in[3], 0 };
    int len = 0, i;

    while ((k[0] | k[1] | k[2] | k[3] | k[4]) != 0) {
        int d = 0;
        if (k[0] & 1) {
            uint64_t c = 0;
            d = (int) (k[0] & 31);
            if (d >= 16) {
                d -= 32;
                /* k -= d: k += -d */
                k[0] = adc(k[0], (uint64_t) -d, &c);
                for (i = 1; i < 5; i++) {
                    k[i] = adc(k[i], 0, &c);
                }
            } else {
                k[0] -= (uint64_t) d;
            }
        }
        out[len++] = (signed char) d;
        for (i = 0; i < 4; i++) {
            k[i] = (k[i] >> 1) | (k[i + 1] << 63);
        }
        k[4] >>= 1;
    }
    return len;
}

/* The odd multiples P, 3P, ..., 15P. */
static void odd_multiples(sm2p256_jac tbl[8], const sm2p256_jac *p)
{
    sm2p256_jac p2;
    int i;

    pt_dbl(&p2, p);
    tbl[0] = *p;
    for (i = 1; i < 8; i++) {
        pt_add_vt(&tbl[i], &tbl[i - 1], &p2);
    }
}

/* P + Q with a public affine Q, -Q when neg: every case. */
static void pt_madd_vt(sm2p256_jac *r, const sm2p256_jac *p, const uint64_t q_x[4],
                       const uint64_t q_y[4], int neg)
{
    uint64_t y[4];

    if (neg) {
        fe_neg(y, q_y);
    } else {
        memcpy(y, q_y, sizeof(y));
    }
    if (limbs_zero(p->z)) {
        memcpy(r->x, q_x, sizeof(r->x));
        memcpy(r->y, y, sizeof(r->y));
        memcpy(r->z, FP.one, sizeof(r->z));
        return;
    }
    pt_add_finite_vt(r, p, q_x, y, NULL);
}

/* acc += [digit]P for an odd digit of a NAF (0: nothing): from the odd
 * multiples in tbl, or from the fixed table's first row when P is G. */
static void add_naf_digit(sm2p256_jac *acc, int digit, const sm2p256_jac tbl[8], int is_g)
{
    const int idx = digit < 0 ? -digit : digit;
    sm2p256_jac t;

    if (digit == 0) {
        return;
    }
    if (is_g) {
        pt_madd_vt(acc, acc, sm2p256_base_table[0][idx - 1],
                   sm2p256_base_table[0][idx - 1] + 4, digit < 0);
    } else if (digit > 0) {
        pt_add_vt(acc, acc, &tbl[idx / 2]);
    } else {
        pt_neg(&t, &tbl[idx / 2]);
        pt_add_vt(acc, acc, &t);
    }
}

/* [a]P + [b]Q, variable time: interleaved width-5 NAFs; P or Q NULL is G,
 * whose odd multiples the fixed table holds in affine form. */
static void muladd_vt(sm2p256_jac *r, const uint64_t a[4], const sm2p256_jac *p,
                      const uint64_t b[4], const sm2p256_jac *q)
{
    signed char na[SM2P256_WNAF_LEN], nb[SM2P256_WNAF_LEN];
    sm2p256_jac tp[8], tq[8], acc;
    const int la = wnaf5(na, a), lb = wnaf5(nb, b);
    int i;

    if (p != NULL) {
        odd_multiples(tp, p);
    }
    if (q != NULL) {
        odd_multiples(tq, q);
    }
    memset(&acc, 0, sizeof(acc));
    for (i = (la > lb ? la : lb) - 1; i >= 0; i--) {
        if (!limbs_zero(acc.z)) {
            pt_dbl(&acc, &acc);
        }
        if (i < la) {
            add_naf_digit(&acc, na[i], tp, p == NULL);
        }
        if (i < lb) {
            add_naf_digit(&acc, nb[i], tq, q == NULL);
        }
    }
    *r = acc;
}

int mbedtls_sm2p256_mul_core(unsigned char out[64], const unsigned char k[32],
                             const unsigned char p[64])
{
    uint64_t s[4];
    sm2p256_jac r, pt;
    int inf;

    scalar_from_bytes(s, k);
    if (p == NULL) {
        mul_base_ct(&r, s);
    } else {
        pt_from_bytes(&pt, p);
        mul_point_ct(&r, s, &pt);
    }
    inf = pt_to_bytes(out, &r);
    mbedtls_platform_zeroize(s, sizeof(s));
    mbedtls_platform_zeroize(&r, sizeof(r));
    return inf;
}

int mbedtls_sm2p256_muladd_core(unsigned char out[64],
                                const unsigned char a[32], const unsigned char p[64],
                                const unsigned char b[32], const unsigned char q[64])
{
    uint64_t sa[4], sb[4];
    sm2p256_jac r, pp, qq;

    scalar_from_bytes(sa, a);
    scalar_from_bytes(sb, b);
    if (p != NULL) {
        pt_from_bytes(&pp, p);
    }
    if (q != NULL) {
        pt_from_bytes(&qq, q);
    }
    muladd_vt(&r, sa, p != NULL ? &pp : NULL, sb, q != NULL ? &qq : NULL);
    return pt_to_bytes(out, &r);
}

int mbedtls_sm2p256_sign_s_core(unsigned char s[32], const unsigned char d[32],
                                const unsigned char k[32], const unsigned char r[32],
                                const unsigned char b[32])
{
    uint64_t md[4], mk[4], mr[4], mb[4], t[4], inv[4];
    uint64_t no_inverse;

    to_mont(md, d, &FN);
    to_mont(mk, k, &FN);
    to_mont(mr, r, &FN);
    to_mont(mb, b, &FN);

    /* ((1 + d) b)^-1 b = (1 + d)^-1 */
    mod_add(t, FN.one, md, &FN);
    mont_mul(t, t, mb, &FN);
    no_inverse = limbs_zero(t);
    mont_inv(inv, t, &FN);
    mont_mul(inv, inv, mb, &FN);

    /* s = (1 + d)^-1 (k - r d) */
    mont_mul(t, mr, md, &FN);
    mod_sub(t, mk, t, &FN);
    mont_mul(t, inv, t, &FN);
    from_mont(s, t, &FN);

    mbedtls_platform_zeroize(md, sizeof(md));
    mbedtls_platform_zeroize(mk, sizeof(mk));
    mbedtls_platform_zeroize(mb, sizeof(mb));
    mbedtls_platform_zeroize(t, sizeof(t));
    mbedtls_platform_zeroize(inv, sizeof(inv));
    return (int) (no_inverse & 1);
}

void mbedtls_sm2p256_scalar_muladd_core(unsigned char r[32], const unsigned char a[32],
                                        const unsigned char b[32], const unsigned char c[32])
{
    uint64_t ma[4], mb[4], mc[4];

    to_mont(ma, a, &FN);
    to_mont(mb, b, &FN);
    to_mont(mc, c, &FN);
    mont_mul(mb, mb, mc, &FN);
    mod_add(ma, ma, mb, &FN);
    from_mont(r, ma, &FN);
    mbedtls_platform_zeroize(ma, sizeof(ma));
    mbedtls_platform_zeroize(mb, sizeof(mb));
    mbedtls_platform_zeroize(mc, sizeof(mc));
}

void mbedtls_sm2p256_scalar_inv(unsigned char r[32], const unsigned char a[32])
{
    uint64_t t[4];

    to_mont(t, a, &FN);
    mont_inv(t, t, &FN);
    from_mont(r, t, &FN);
    mbedtls_platform_zeroize(t, sizeof(t));
}

void mbedtls_sm2p256_field_op(unsigned char r[32], char op,
                              const unsigned char a[32], const unsigned char b[32])
{
    uint64_t x[4], y[4];

    to_mont(x, a, &FP);
    to_mont(y, b, &FP);
    switch (op) {
        case '+': fadd(x, x, y); break;
        case '-': fsub(x, x, y); break;
        case '*': fmul(x, x, y); break;
        case 's': fsqr(x, x); break;
        default:  mont_inv(x, x, &FP); break;
    }
    from_mont(r, x, &FP);
}

int mbedtls_sm2p256_point_op(unsigned char out[64], int dbl,
                             const unsigned char p[64], const unsigned char q[64])
{
    sm2p256_jac a, b, r;

    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    if (p != NULL) {
        pt_from_bytes(&a, p);
    }
    if (q != NULL) {
        pt_from_bytes(&b, q);
    }
    if (dbl) {
        pt_dbl(&r, &a);
    } else {
        pt_add_vt(&r, &a, &b);
    }
    return pt_to_bytes(out, &r);
}

/*
 * The library-facing layer: numbers and points of the ecp module.
 */

int mbedtls_sm2p256_applies(const mbedtls_ecp_group *grp)
{
    return sm2p256_enabled && grp != NULL && grp->id == MBEDTLS_ECP_DP_SM2P256R1;
}

void mbedtls_sm2p256_set_enabled(int enabled)
{
    sm2p256_enabled = enabled;
}

/* A non-negative number of at most 32 bytes into b. */
static int mpi_to_32(const mbedtls_mpi *X, unsigned char b[32])
{
    if (X->s < 0 && mbedtls_mpi_cmp_int(X, 0) != 0) {
        return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
    }
    if (mbedtls_mpi_write_binary(X, b, 32) != 0) {
        return MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
    }
    return 0;
}

/* The affine point of out (x || y), or the point at infinity. */
static int point_from_out(mbedtls_ecp_point *R, const unsigned char out[64], int inf)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    if (inf) {
        return mbedtls_ecp_set_zero(R);
    }
    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&R->X, out, 32));
    MBEDTLS_MPI_CHK(mbedtls_mpi_read_binary(&R->Y, out + 32, 32));
    MBEDTLS_MPI_CHK(mbedtls_mpi_lset(&R->Z, 1));

cleanup:
    return ret;
}

/* A valid public point as x || y. */
static int point_to_in(const mbedtls_ecp_group *grp, const mbedtls_ecp_point *P,
                       unsigned char in[64])
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;

    MBEDTLS_MPI_CHK(mbedtls_ecp_check_pubkey(grp, P));
    MBEDTLS_MPI_CHK(mbedtls_mpi_write_binary(&P->X, in, 32));
    MBEDTLS_MPI_CHK(mbedtls_mpi_write_binary(&P->Y, in + 32, 32));

cleanup:
    return ret;
}

static int is_generator(const mbedtls_ecp_group *grp, const mbedtls_ecp_point *P)
{
    return mbedtls_mpi_cmp_mpi(&P->X, &grp->G.X) == 0 &&
           mbedtls_mpi_cmp_mpi(&P->Y, &grp->G.Y) == 0;
}

/* 1 <= k < n, as the library's private-key check, over limbs without an
 * early exit. */
static int scalar_in_range(const unsigned char k[32])
{
    uint64_t t[4], bw = 0, nonzero;
    int i;

    limbs_load(t, k);
    for (i = 0; i < 4; i++) {
        (void) sbb(t[i], FN.m[i], &bw);
    }
    nonzero = ~limbs_zero(t);
    mbedtls_platform_zeroize(t, sizeof(t));
    return (int) (bw & nonzero & 1);
}

int mbedtls_sm2p256_mul(const mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                        const mbedtls_mpi *k, const mbedtls_ecp_point *P)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char kb[32], in[64], out[64];
    int inf;

    if (mpi_to_32(k, kb) != 0 || !scalar_in_range(kb)) {
        ret = MBEDTLS_ERR_ECP_INVALID_KEY;
        goto cleanup;
    }
    MBEDTLS_MPI_CHK(point_to_in(grp, P, in));
    inf = mbedtls_sm2p256_mul_core(out, kb, is_generator(grp, P) ? NULL : in);
    ret = point_from_out(R, out, inf);

cleanup:
    mbedtls_platform_zeroize(kb, sizeof(kb));
    mbedtls_platform_zeroize(out, sizeof(out));
    return ret;
}

/*
 * A scalar of the multiply-and-add as 32 bytes, with the library's checks:
 * 0, 1 and -1 pass (as 0, 1 and n - 1), others must lie in [1, n - 1].
 */
static int muladd_scalar(const mbedtls_mpi *m, unsigned char b[32])
{
    if (mbedtls_mpi_cmp_int(m, -1) == 0) {
        /* n - 1: the low limb of n is odd. */
        uint64_t t[4] = { FN.m[0] - 1, FN.m[1], FN.m[2], FN.m[3] };
        limbs_to_bytes(b, t);
        return 0;
    }
    if (mpi_to_32(m, b) != 0) {
        return MBEDTLS_ERR_ECP_INVALID_KEY;
    }
    if (mbedtls_mpi_cmp_int(m, 0) == 0 || mbedtls_mpi_cmp_int(m, 1) == 0) {
        return 0;
    }
    return scalar_in_range(b) ? 0 : MBEDTLS_ERR_ECP_INVALID_KEY;
}

int mbedtls_sm2p256_muladd(const mbedtls_ecp_group *grp, mbedtls_ecp_point *R,
                           const mbedtls_mpi *m, const mbedtls_ecp_point *P,
                           const mbedtls_mpi *n, const mbedtls_ecp_point *Q)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char mb[32], nb[32], pin[64], qin[64], out[64];
    int inf;

    /* The order of the library's checks: m and P, then n and Q. */
    MBEDTLS_MPI_CHK(point_to_in(grp, P, pin));
    MBEDTLS_MPI_CHK(muladd_scalar(m, mb));
    MBEDTLS_MPI_CHK(point_to_in(grp, Q, qin));
    MBEDTLS_MPI_CHK(muladd_scalar(n, nb));
    inf = mbedtls_sm2p256_muladd_core(out, mb, is_generator(grp, P) ? NULL : pin,
                                      nb, is_generator(grp, Q) ? NULL : qin);
    ret = point_from_out(R, out, inf);

cleanup:
    return ret;
}

int mbedtls_sm2p256_sign_s(mbedtls_mpi *s, const mbedtls_mpi *d, const mbedtls_mpi *k,
                           const mbedtls_mpi *r, const mbedtls_mpi *b)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char db[32], kb[32], rb[32], bb[32], sb[32];

    if (mpi_to_32(d, db) != 0 || mpi_to_32(k, kb) != 0 ||
        mpi_to_32(r, rb) != 0 || mpi_to_32(b, bb) != 0) {
        ret = MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
        goto cleanup;
    }
    if (mbedtls_sm2p256_sign_s_core(sb, db, kb, rb, bb) != 0) {
        ret = MBEDTLS_ERR_MPI_NOT_ACCEPTABLE;
        goto cleanup;
    }
    ret = mbedtls_mpi_read_binary(s, sb, sizeof(sb));

cleanup:
    mbedtls_platform_zeroize(db, sizeof(db));
    mbedtls_platform_zeroize(kb, sizeof(kb));
    mbedtls_platform_zeroize(bb, sizeof(bb));
    mbedtls_platform_zeroize(sb, sizeof(sb));
    return ret;
}

int mbedtls_sm2p256_scalar_muladd(mbedtls_mpi *r, const mbedtls_mpi *a,
                                  const mbedtls_mpi *b, const mbedtls_mpi *c)
{
    int ret = MBEDTLS_ERR_ERROR_CORRUPTION_DETECTED;
    unsigned char ab[32], bb[32], cb[32], rb[32];

    if (mpi_to_32(a, ab) != 0 || mpi_to_32(b, bb) != 0 || mpi_to_32(c, cb) != 0) {
        ret = MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE;
        goto cleanup;
    }
    mbedtls_sm2p256_scalar_muladd_core(rb, ab, bb, cb);
    ret = mbedtls_mpi_read_binary(r, rb, sizeof(rb));

cleanup:
    mbedtls_platform_zeroize(ab, sizeof(ab));
    mbedtls_platform_zeroize(cb, sizeof(cb));
    mbedtls_platform_zeroize(rb, sizeof(rb));
    return ret;
}

#endif /* MBEDTLS_SM2_C && MBEDTLS_ECP_DP_SM2P256R1_ENABLED */
