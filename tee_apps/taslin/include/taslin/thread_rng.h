// The calling thread's random generator: an mbedtls CTR-DRBG per thread,
// seeded and reseeded from getrandom (from "/dev/urandom" where that call is
// missing). A failing random source ends the calling thread fatally.
#pragma once

#include <span>

namespace taslin {

void fill_random(std::span<unsigned char> out);

}  // namespace taslin
