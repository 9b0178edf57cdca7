/*
 *  The CPU-specific fast paths: detection and the switch that turns them off
 */

#include "common.h"

#include "mbedtls/fastpath.h"

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define FASTPATH_X86
#endif

/* fastpath_available is set once, with FASTPATH_KNOWN (0 means "not
 * yet"); fastpath_off once from the environment, then by tests. Both are
 * read without a lock; atomics keep the first readers of several threads
 * from racing on them. */
static unsigned fastpath_available;
static unsigned fastpath_off;
#define FASTPATH_KNOWN (1u << 31)

static unsigned fastpath_detect(void)
{
    unsigned paths = 0;
#if defined(FASTPATH_X86)
    unsigned a, b, c, d;
    unsigned long long xcr0 = 0;
    int ymm = 0;

    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return 0;
    }
    const int ssse3 = (c >> 9) & 1, pclmul = (c >> 1) & 1, aes = (c >> 25) & 1;
    const int osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (osxsave && avx) {
        unsigned lo, hi;
        __asm__ volatile ("xgetbv" : "=a" (lo), "=d" (hi) : "c" (0));
        xcr0 = ((unsigned long long) hi << 32) | lo;
        ymm = (xcr0 & 0x6) == 0x6; /* the OS saves the XMM and YMM state */
    }
    if (aes && ssse3) {
        paths |= MBEDTLS_FASTPATH_SM4_AESNI;
    }
    if (pclmul && ssse3) {
        paths |= MBEDTLS_FASTPATH_GHASH_CLMUL;
    }
    if (ymm && __get_cpuid_max(0, NULL) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        const int avx2 = (b >> 5) & 1, bmi2 = (b >> 8) & 1;
        const int vaes = (c >> 9) & 1, vpclmul = (c >> 10) & 1;
        if (avx2 && vaes) {
            paths |= MBEDTLS_FASTPATH_SM4_VAES;
        }
        if (avx2 && vpclmul) {
            paths |= MBEDTLS_FASTPATH_GHASH_VCLMUL;
        }
        if (bmi2) {
            paths |= MBEDTLS_FASTPATH_SM3_AVX;
        }
    }
#endif
    return paths;
}

static unsigned fastpath_off_from_env(void)
{
    static const struct {
        const char *name;
        unsigned bit;
    } names[] = {
        { "all", MBEDTLS_FASTPATH_ALL },
        { "sm4-aesni", MBEDTLS_FASTPATH_SM4_AESNI },
        { "sm4-vaes", MBEDTLS_FASTPATH_SM4_VAES },
        { "ghash-clmul", MBEDTLS_FASTPATH_GHASH_CLMUL },
        { "ghash-vclmul", MBEDTLS_FASTPATH_GHASH_VCLMUL },
        { "sm3-avx", MBEDTLS_FASTPATH_SM3_AVX },
    };
    const char *p = getenv("TEE_MBEDTLS_FASTPATH_OFF");
    unsigned off = 0;

    while (p != NULL && *p != '\0') {
        size_t len = strcspn(p, ",");
        size_t i;
        int known = 0;

        for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
            if (strlen(names[i].name) == len && memcmp(p, names[i].name, len) == 0) {
                off |= names[i].bit;
                known = 1;
            }
        }
        if (!known && len > 0) {
            /* A misspelt name must not leave the fast paths on unnoticed. */
            off |= MBEDTLS_FASTPATH_ALL;
        }
        p += len;
        if (*p == ',') {
            p++;
        }
    }
    return off;
}

static void fastpath_init(void)
{
    if (__atomic_load_n(&fastpath_available, __ATOMIC_ACQUIRE) & FASTPATH_KNOWN) {
        return;
    }
    __atomic_store_n(&fastpath_off, fastpath_off_from_env(), __ATOMIC_RELAXED);
    __atomic_store_n(&fastpath_available, fastpath_detect() | FASTPATH_KNOWN, __ATOMIC_RELEASE);
}

unsigned mbedtls_fastpath_get(void)
{
    unsigned paths;

    fastpath_init();
    paths = __atomic_load_n(&fastpath_available, __ATOMIC_ACQUIRE) &
            ~__atomic_load_n(&fastpath_off, __ATOMIC_RELAXED) & MBEDTLS_FASTPATH_ALL;
    /* The wide paths are only taken beside their narrow ones. */
    if (!(paths & MBEDTLS_FASTPATH_SM4_AESNI)) {
        paths &= ~MBEDTLS_FASTPATH_SM4_VAES;
    }
    if (!(paths & MBEDTLS_FASTPATH_GHASH_CLMUL)) {
        paths &= ~MBEDTLS_FASTPATH_GHASH_VCLMUL;
    }
    return paths;
}

unsigned mbedtls_fastpath_set_off(unsigned mask)
{
    fastpath_init();
    return __atomic_exchange_n(&fastpath_off, mask & MBEDTLS_FASTPATH_ALL, __ATOMIC_RELAXED);
}
