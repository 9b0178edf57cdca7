/**
 * \file fastpath.h
 *
 * \brief The CPU-specific fast paths of the SM3, SM4 and GCM modules: which
 *        of them this CPU has, and a switch that turns them off.
 *
 *        Every fast path gives the same bytes as the portable code. They are
 *        chosen at run time from CPUID; the portable code is always there.
 *        The environment variable TEE_MBEDTLS_FASTPATH_OFF, read once,
 *        switches paths off: "all", or a comma-separated list of the names
 *        below. Tests may also call mbedtls_fastpath_set_off().
 */
#ifndef MBEDTLS_FASTPATH_H
#define MBEDTLS_FASTPATH_H

#ifdef __cplusplus
extern "C" {
#endif

/** SM4 on four blocks per 128-bit register (AES-NI, SSSE3): "sm4-aesni". */
#define MBEDTLS_FASTPATH_SM4_AESNI      (1u << 0)
/** SM4 on eight blocks per 256-bit register (VAES, AVX2): "sm4-vaes". */
#define MBEDTLS_FASTPATH_SM4_VAES       (1u << 1)
/** GHASH with carry-less multiplication, aggregated (PCLMULQDQ): "ghash-clmul". */
#define MBEDTLS_FASTPATH_GHASH_CLMUL    (1u << 2)
/** GHASH on two blocks per 256-bit register (VPCLMULQDQ, AVX2): "ghash-vclmul". */
#define MBEDTLS_FASTPATH_GHASH_VCLMUL   (1u << 3)

/** The SM3 compression with AVX and BMI2: "sm3-avx". */
#define MBEDTLS_FASTPATH_SM3_AVX        (1u << 4)

#define MBEDTLS_FASTPATH_ALL            (0x1Fu)

/**
 * \brief   The fast paths in use: those this CPU and the operating system
 *          support, less those switched off. A path that needs another
 *          (VAES beside AES-NI, VPCLMULQDQ beside PCLMULQDQ) is only
 *          reported with it.
 */
unsigned mbedtls_fastpath_get(void);

/**
 * \brief   Switch the given paths off (and every other path on, as far as
 *          the CPU has it), replacing what the environment said. Meant for
 *          tests, before the contexts under test are set up (a GCM context
 *          keeps the paths of its set-key time); not to be called while
 *          other threads use the library.
 *
 * \return  The mask that was in force before, to put it back.
 */
unsigned mbedtls_fastpath_set_off(unsigned mask);

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_FASTPATH_H */
