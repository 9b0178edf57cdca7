#include "taslin/thread_rng.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "tee/fatal.h"
#include "tee/unique_fd.h"

namespace taslin {
namespace {

constexpr const char* kRandomDevice = "/dev/urandom";

int read_random_device(unsigned char* out, size_t length) {
  const tee_base::UniqueFd fd(open(kRandomDevice, O_RDONLY | O_CLOEXEC));
  if (!fd) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd.get(), out + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return done == length ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

// The CTR-DRBG's entropy callback, for its seed and every reseed.
int os_entropy(void*, unsigned char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = getrandom(out + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      return read_random_device(out + done, length - done);
    } else if (n == 0 || errno != EINTR) {
      return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    }
  }
  return 0;
}

// One per thread, made on the thread's first request; the library reseeds
// it from os_entropy after its reseed interval.
class ThreadRng {
 public:
  ThreadRng() {
    mbedtls_ctr_drbg_init(&drbg_);
    // The library fills its AES tables (and probes for AES-NI) on first use
    // without a lock; seeding one generator at a time makes that first use
    // happen once, ordered before every other thread's use.
    static std::mutex seeding;
    std::lock_guard<std::mutex> one_at_a_time(seeding);
    if (const int rc = mbedtls_ctr_drbg_seed(&drbg_, os_entropy, nullptr, nullptr, 0); rc != 0)
      tee_base::fatalf("random generator: seeding failed (-0x{:04x})", -rc);
  }
  ~ThreadRng() { mbedtls_ctr_drbg_free(&drbg_); }
  ThreadRng(const ThreadRng&) = delete;
  ThreadRng& operator=(const ThreadRng&) = delete;

  void fill(std::span<unsigned char> out) {
    while (!out.empty()) {
      const size_t chunk = std::min<size_t>(out.size(), MBEDTLS_CTR_DRBG_MAX_REQUEST);
      if (const int rc = mbedtls_ctr_drbg_random(&drbg_, out.data(), chunk); rc != 0)
        tee_base::fatalf("random generator: drawing failed (-0x{:04x})", -rc);
      out = out.subspan(chunk);
    }
  }

 private:
  mbedtls_ctr_drbg_context drbg_;
};

}  // namespace

void fill_random(std::span<unsigned char> out) {
  static thread_local ThreadRng rng;
  rng.fill(out);
}

}  // namespace taslin
