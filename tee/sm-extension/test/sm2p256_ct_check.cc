// Constant-time check of the sm2p256r1 paths that take secret scalars, run
// under valgrind's memcheck: the secrets are marked undefined, so every
// branch or memory index that depends on them is reported as the use of an
// uninitialised value (valgrind_ct.sh turns reports into a failure). The
// results are marked defined again before they are compared.
//
// With --leak the program branches on a secret on purpose: the check must
// catch that.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "sm2p256.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

void secret(Bytes& b) { VALGRIND_MAKE_MEM_UNDEFINED(b.data(), b.size()); }
void declassify(void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

int failures = 0;

void expect_same(const char* what, const Bytes& tainted, const Bytes& clean) {
  if (tainted != clean) {
    std::fprintf(stderr, "sm2p256_ct_check: %s differs without the secret marks\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937 rng(0x5a5a);
  if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
    Bytes k = random_bytes(rng, 32);
    secret(k);
    volatile int odd = 0;
    if (k[31] & 1) odd = 1;
    return odd * 0;
  }

  // A public point of the curve: [5]G.
  Bytes five(32, 0), point(64);
  five[31] = 5;
  mbedtls_sm2p256_mul_core(point.data(), five.data(), nullptr);

  // The edges of the scalar range beside random scalars.
  std::vector<Bytes> scalars = {Bytes(32, 0), Bytes(32, 0xFF)};
  for (int i = 0; i < 4; ++i) scalars.push_back(random_bytes(rng, 32));

  for (const Bytes& k_clean : scalars) {
    for (int base = 0; base < 2; ++base) {
      const unsigned char* p = base ? point.data() : nullptr;
      Bytes clean(64), out(64), k = k_clean;
      mbedtls_sm2p256_mul_core(clean.data(), k_clean.data(), p);
      secret(k);
      volatile int inf = mbedtls_sm2p256_mul_core(out.data(), k.data(), p);
      declassify(out.data(), out.size());
      declassify(const_cast<int*>(&inf), sizeof(inf));
      expect_same(base ? "[k]P" : "[k]G", out, clean);
    }

    Bytes clean(32), out(32), a = k_clean;
    mbedtls_sm2p256_scalar_inv(clean.data(), k_clean.data());
    secret(a);
    mbedtls_sm2p256_scalar_inv(out.data(), a.data());
    declassify(out.data(), out.size());
    expect_same("k^-1 mod n", out, clean);
  }

  // The sign equation with secret d, k and blinding b (r is public).
  for (int i = 0; i < 3; ++i) {
    Bytes d = random_bytes(rng, 32), k = random_bytes(rng, 32), b = random_bytes(rng, 32);
    const Bytes r = random_bytes(rng, 32);
    Bytes clean(32), out(32);
    mbedtls_sm2p256_sign_s_core(clean.data(), d.data(), k.data(), r.data(), b.data());
    secret(d);
    secret(k);
    secret(b);
    volatile int no_inverse = mbedtls_sm2p256_sign_s_core(out.data(), d.data(), k.data(), r.data(), b.data());
    declassify(out.data(), out.size());
    declassify(const_cast<int*>(&no_inverse), sizeof(no_inverse));
    expect_same("s", out, clean);
  }

  // The key exchange's t = (d_static + x_bar * d) mod n, x_bar public.
  for (int i = 0; i < 3; ++i) {
    Bytes ds = random_bytes(rng, 32), d = random_bytes(rng, 32);
    const Bytes x_bar = random_bytes(rng, 32);
    Bytes clean(32), out(32);
    mbedtls_sm2p256_scalar_muladd_core(clean.data(), ds.data(), x_bar.data(), d.data());
    secret(ds);
    secret(d);
    mbedtls_sm2p256_scalar_muladd_core(out.data(), ds.data(), x_bar.data(), d.data());
    declassify(out.data(), out.size());
    expect_same("t", out, clean);
  }

  if (failures == 0) std::puts("sm2p256_ct_check: done");
  return failures == 0 ? 0 : 1;
}
